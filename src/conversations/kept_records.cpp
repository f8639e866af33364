/*
 * Keeps named text records in memory and mirrors them in one JSON file. load_kept_records builds
 * the shared KeptRecords, and the set and remove commands change it from the blocking pool. A
 * change is made on a copy of the map under the mutex, and commit writes that copy to disk before
 * it takes the place of the map in memory, so a failed write leaves the records as they were. When
 * loading finds a file it can neither use nor move away, the stored refusal makes later commits
 * fail. The page script reads the same map under the same mutex.
 */
#include "conversations/kept_records.hpp"

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>

#include <fmt/format.h>

#include "atomic_write/atomic_write.hpp"
#include "framework/app.hpp"
#include "framework/runtime.hpp"
#include "framework/grants.hpp"
#include "platform/file_io.hpp"

namespace lib {

using framework::arg;
using framework::CommandResult;
using framework::json;
using framework::state;

namespace {

constexpr int kFormat = 1;

// The first character is held to letters and digits. That also refuses "__proto__", which would
// set the prototype instead of adding a property in the object literal that
// kept_records_page_script writes.
bool name_char(char c, bool first) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
    return !first && (c == '.' || c == '_' || c == ':' || c == '-');
}

// Applied to names from the commands and to names found in the file alike, so an edited file
// cannot bring in a name that set_kept_record would refuse. The size is in bytes, which equals
// characters here because the accepted ones take one byte each.
std::expected<void, std::string> check_name(const KeptRecordLimits& limits, const std::string& name) {
    if (name.empty() || name.size() > limits.max_name)
        return std::unexpected(fmt::format("a record name has 1 to {} characters", limits.max_name));
    for (std::size_t i = 0; i < name.size(); ++i)
        if (!name_char(name[i], i == 0))
            return std::unexpected(std::string(
                "a record name is letters, digits, '.', '_', ':' or '-', and begins with a letter or digit"));
    return {};
}

// The replace handler writes bytes that are not valid UTF-8 as U+FFFD; the library's default
// handler would throw instead.
std::string file_text(const std::map<std::string, std::string>& records) {
    return json{{"format", kFormat}, {"records", records}}.dump(-1, ' ', false, json::error_handler_t::replace);
}

// The records of a file's text, or why it cannot be used.
std::expected<std::map<std::string, std::string>, std::string> parse_file(const KeptRecordLimits& limits,
                                                                          const std::string& text) {
    // With exceptions turned off, broken text comes back as a discarded value, which the next line
    // tests.
    json doc = json::parse(text, nullptr, false);
    if (doc.is_discarded()) return std::unexpected(std::string("it is not JSON"));
    if (!doc.is_object() || !doc.contains("records") || !doc["records"].is_object())
        return std::unexpected(std::string("it holds no object of records"));
    // One bad record refuses the whole file: nothing is loaded in part, and the caller sets the
    // file aside with its content intact.
    std::map<std::string, std::string> out;
    std::size_t total = 0;
    for (auto& [name, value] : doc["records"].items()) {
        if (auto ok = check_name(limits, name); !ok) return std::unexpected(fmt::format("record {}: {}", json(name).dump(-1, ' ', false, json::error_handler_t::replace), ok.error()));
        if (!value.is_string()) return std::unexpected(fmt::format("record {} is not text", name));
        const auto& v = value.get_ref<const std::string&>();
        if (v.size() > limits.max_value) return std::unexpected(fmt::format("record {} is too large", name));
        // Counted as total_of counts it, without quotes or escapes, so the limit means the same
        // here as in set_kept_record.
        total += name.size() + v.size();
        out.emplace(name, v);
    }
    if (out.size() > limits.max_count) return std::unexpected(std::string("it holds too many records"));
    if (total > limits.max_total) return std::unexpected(std::string("its records are too large"));
    return out;
}

// Name bytes plus value bytes: the records a = "xy" and bc = "" give 3 + 2 = 5.
std::size_t total_of(const std::map<std::string, std::string>& records) {
    std::size_t total = 0;
    for (const auto& [name, value] : records) total += name.size() + value.size();
    return total;
}

// Moves an unusable file out of the way under a name of its own.
std::expected<std::string, std::string> set_aside(const std::string& path) {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                  std::chrono::system_clock::now().time_since_epoch())
                  .count();
    // The first try has no counter, later ones end in .1 to .99, for the case that the name with
    // this millisecond is taken.
    for (int n = 0; n < 100; ++n) {
        std::string to = n == 0 ? fmt::format("{}.damaged.{}", path, ms) : fmt::format("{}.damaged.{}.{}", path, ms, n);
        auto moved = platform::move_path_to_free_name(path, to);
        if (moved) return to;
        // Only a taken name is worth another try; a different error would meet the next name too.
        if (moved.error() != EEXIST) return std::unexpected(platform::os_error_text(moved.error()));
    }
    return std::unexpected(std::string("no free name beside it"));
}

// Writes the records as they would be after a change, then takes them.
std::expected<void, std::string> commit(KeptRecords& kept, std::map<std::string, std::string> next) {
    // Tested before the write, since a refusal means that an unusable file still stands at the
    // path and must not be replaced.
    if (kept.refusal) return std::unexpected(*kept.refusal);
    if (!kept.path.empty()) {
        if (auto written = atomic_write::atomic_write_bytes(kept.path, file_text(next)); !written)
            return std::unexpected(fmt::format("the records cannot be kept: {}", written.error()));
    }
    // Reached only once the write has succeeded or there is no path. The total is taken before the
    // map is moved from.
    kept.total = total_of(next);
    kept.records = std::move(next);
    return {};
}

}  // namespace

std::shared_ptr<KeptRecords> load_kept_records(const std::string& path, KeptRecordLimits limits) {
    auto kept = std::make_shared<KeptRecords>();
    kept->path = path;
    kept->limits = limits;
    // Without a file the defaults stand: no records, a total of 0 and no refusal, so the first
    // change writes the file.
    if (path.empty() || !platform::path_exists(path, platform::Links::refuse)) return kept;

    std::string problem;
    // JSON escapes make at most six bytes of one ("\u00XX").
    const std::uint64_t max_file = static_cast<std::uint64_t>(limits.max_total) * 6 + 64 * limits.max_count + 4096;
    // The size is looked at first so that an oversized file is not read into memory. With the
    // default limits the bound is 10485760 * 6 + 64 * 512 + 4096 = 62951424 bytes.
    auto details = platform::file_details(path, platform::Links::refuse);
    // Begins as an error only so that the chain below can assign it. Each failing branch leaves
    // its reason in `problem`, and the last branch returns the loaded records.
    std::expected<std::string, std::string> text = std::unexpected(std::string());
    if (details && details->kind == platform::FileKind::regular && details->size > max_file) {
        problem = "it is too large";
    } else if (text = platform::read_whole_file(path, platform::Links::refuse); !text) {
        problem = fmt::format("it cannot be read: {}", text.error());
    } else if (auto records = parse_file(limits, *text); !records) {
        problem = records.error();
    } else {
        kept->records = std::move(*records);
        kept->total = total_of(kept->records);
        return kept;
    }

    if (auto aside = set_aside(path)) {
        std::fprintf(stderr, "[records] The kept records in %s cannot be used (%s): set aside as %s; starting empty.\n",
                     path.c_str(), problem.c_str(), aside->c_str());
    } else {
        // The records start empty, so without this refusal the next change would overwrite the
        // file that could not be moved.
        kept->refusal = fmt::format("the kept records in {} cannot be used and are left as they are", path);
        std::fprintf(stderr,
                     "[records] The kept records in %s cannot be used (%s) nor set aside (%s): starting empty, "
                     "and nothing is kept this run.\n",
                     path.c_str(), problem.c_str(), aside.error().c_str());
    }
    return kept;
}

std::expected<void, std::string> set_kept_record(KeptRecords& kept, const std::string& name, const std::string& value) {
    std::lock_guard lock(kept.mutex);
    const auto& limits = kept.limits;
    if (auto ok = check_name(limits, name); !ok) return ok;
    if (value.size() > limits.max_value)
        return std::unexpected(fmt::format("the record {} is larger than {} bytes", name, limits.max_value));
    // The count limit applies to new names only; a record that exists can still be changed when
    // the store is full.
    auto old = kept.records.find(name);
    if (old == kept.records.end() && kept.records.size() >= limits.max_count)
        return std::unexpected(fmt::format("no room for the record {}: {} records are kept already", name, limits.max_count));
    // The old record is taken off before the new one is added. With a total of 100, changing "ab"
    // from 10 bytes to 4 gives 100 - 12 + 2 + 4 = 94. The subtraction cannot wrap, because the old
    // record is part of the total.
    std::size_t total = kept.total - (old == kept.records.end() ? 0 : name.size() + old->second.size()) + name.size() + value.size();
    if (total > limits.max_total)
        return std::unexpected(fmt::format("no room for the record {}: the records would pass {} bytes", name, limits.max_total));
    // An unchanged value succeeds without rewriting the file.
    if (old != kept.records.end() && old->second == value) return {};
    auto next = kept.records;
    next[name] = value;
    return commit(kept, std::move(next));
}

std::expected<void, std::string> remove_kept_record(KeptRecords& kept, const std::string& name) {
    std::lock_guard lock(kept.mutex);
    if (auto ok = check_name(kept.limits, name); !ok) return ok;
    // Removing a name that is not there counts as success and writes nothing.
    if (!kept.records.contains(name)) return {};
    auto next = kept.records;
    next.erase(name);
    return commit(kept, std::move(next));
}

std::string kept_records_page_script(KeptRecords& kept) {
    std::string object;
    {
        std::lock_guard lock(kept.mutex);
        // The map is serialised under the lock; the escaping below works on this private text and
        // needs no lock.
        object = json(kept.records).dump(-1, ' ', false, json::error_handler_t::replace);
    }
    // '<' stands only inside strings here: escaped, no "</script" or "<!--" can end or bend the script.
    std::string safe;
    safe.reserve(object.size());
    for (char c : object) {
        if (c == '<') safe += "\\u003c";
        else safe += c;
    }
    // Freezing is shallow, which is enough because the values are strings. The object is a
    // snapshot: later changes do not show in it.
    return "Object.defineProperty(window,'__TARNIX_KEPT_RECORDS__',{value:Object.freeze(" + safe +
           "),writable:false,configurable:false});";
}

namespace kept_record_commands {

using framework::Invocation;
using Kept = std::shared_ptr<KeptRecords>;
using Change = std::move_only_function<std::expected<void, std::string>()>;

// Every change rewrites the whole file, so it runs on the blocking pool, never
// on the main thread; the records' mutex keeps the changes one at a time.
CommandResult on_blocking_pool(Invocation& inv, Change change) {
    // The task owns the answer and the change, and does not capture `inv`, which is only a
    // reference here.
    inv.app.runtime().spawn_blocking(
        [answer = framework::OnceAnswer(inv.defer(), "the record was not kept: the host is stopping"),
         change = std::move(change)]() mutable {
            std::expected<void, std::string> done;
            try {
                done = change();
            } catch (const std::exception& e) {
                // Copying the map or building the file text can throw, for example when memory
                // runs out; the page then gets an error as its answer.
                done = std::unexpected(fmt::format("the record was not kept: {}", e.what()));
            }
            answer(done ? CommandResult(json(nullptr)) : CommandResult(std::unexpected(std::move(done.error()))));
        });
    // The outcome travels through `answer`; this value does not carry it.
    return json(nullptr);
}

framework::Command kept_record_set() {
    return framework::async_command("kept_record_set", framework::returns<framework::Null>(), state<KeptRecords>(),
                                    arg<std::string>("name"), arg<std::string>("value"),
                                    [](Invocation& inv, Kept kept, std::string name, std::string value) {
                                        // The closure holds its own shared pointer, so the records
                                        // outlive the task whatever happens to other holders.
                                        return on_blocking_pool(inv, [kept = std::move(kept), name = std::move(name),
                                                                      value = std::move(value)] {
                                            return set_kept_record(*kept, name, value);
                                        });
                                    })
        .allow({framework::kMainWindow});
}

framework::Command kept_record_remove() {
    return framework::async_command("kept_record_remove", framework::returns<framework::Null>(), state<KeptRecords>(),
                                    arg<std::string>("name"),
                                    [](Invocation& inv, Kept kept, std::string name) {
                                        return on_blocking_pool(inv, [kept = std::move(kept), name = std::move(name)] {
                                            return remove_kept_record(*kept, name);
                                        });
                                    })
        .allow({framework::kMainWindow});
}

}  // namespace kept_record_commands

}  // namespace lib
