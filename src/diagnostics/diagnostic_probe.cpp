/*
 * Deletes one probe file by absolute path and offers that as an asynchronous command. The path is
 * split by text into folder and last part, the last part must pass the name test, and only then is
 * the platform layer asked to remove anything. Each stage reports failure as text. The command's
 * handler passes this work to a blocking task, which delivers the result through a shared answer
 * object.
 */
#include "diagnostics/diagnostic_probe.hpp"

#include <exception>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "framework/app.hpp"
#include "platform/file_io.hpp"
#include "platform/os.hpp"

namespace lib {

namespace {

using framework::arg;
using framework::CommandResult;
using framework::Invocation;
using framework::json;

constexpr std::string_view kPrefix = "tarnix-diag-";
constexpr std::string_view kSuffix = ".tmp";
constexpr std::size_t kMaxPathChars = 4096;

// The path's folder and last part, or nothing when the path is not absolute
// or holds an empty, "." or ".." part or a NUL.
std::optional<std::pair<std::string, std::string>> split_probe_path(const std::string& path) {
    if (path.size() > kMaxPathChars || path.empty() || path.front() != '/' || path.find('\0') != std::string::npos)
        return std::nullopt;
    std::size_t from = 1;
    // The bound includes path.size() so that a trailing slash yields one more, empty part: "/a/"
    // ends with `from` at 3, equal to the size, and is refused, as is "/" alone.
    while (from <= path.size()) {
        auto to = path.find('/', from);
        if (to == std::string::npos) to = path.size();
        std::string_view part(path.data() + from, to - from);
        if (part.empty() || part == "." || part == "..") return std::nullopt;
        from = to + 1;
    }
    const auto slash = path.rfind('/');
    std::string folder = slash == 0 ? std::string("/") : path.substr(0, slash);
    return std::pair{std::move(folder), path.substr(slash + 1)};
}

}  // namespace

bool is_diagnostic_probe_name(const std::string& name) {
    // With a 12-character prefix and a 4-character suffix, accepted lengths run from 17 to 36. The
    // lower bound also keeps prefix and suffix from sharing characters and leaves at least one
    // character for the digit loop.
    if (name.size() <= kPrefix.size() + kSuffix.size() || name.size() > kPrefix.size() + 20 + kSuffix.size())
        return false;
    if (!name.starts_with(kPrefix) || !name.ends_with(kSuffix)) return false;
    for (std::size_t i = kPrefix.size(); i < name.size() - kSuffix.size(); ++i)
        if (name[i] < '0' || name[i] > '9') return false;
    return true;
}

std::expected<void, std::string> remove_diagnostic_probe_file(const std::string& path) {
    auto parts = split_probe_path(path);
    if (!parts) return std::unexpected(fmt::format("not an absolute path without \".\" or \"..\" parts: {}", path));
    auto& [folder, name] = *parts;
    if (!is_diagnostic_probe_name(name)) return std::unexpected(fmt::format("not a diagnostic probe file: {}", name));
    const std::vector<std::string> way;
    auto removed = platform::remove_beneath(folder, way, name, platform::Removable::not_a_folder);
    if (!removed) return std::unexpected(fmt::format("could not remove {}: {}", path, platform::os_error_text(removed.error())));
    return {};
}

namespace diagnostic_probe_commands {

framework::Command remove_diagnostic_probe() {
    return framework::async_command(
               "remove_diagnostic_probe", framework::returns<framework::Null>(), arg<std::string>("path"),
               [](Invocation& inv, std::string path) -> CommandResult {
                   auto answer = std::make_shared<framework::OnceAnswer>(inv.defer(), "the removal was cancelled");
                   // The closure owns the path and a share of `answer`. It leaves `inv` out,
                   // because that is a reference and the handler returns without waiting for the
                   // task.
                   inv.app.runtime().spawn_blocking([answer, path = std::move(path)] {
                       CommandResult result;
                       // A standard exception becomes an error result here, so the answer below is
                       // still given.
                       try {
                           auto removed = remove_diagnostic_probe_file(path);
                           result = removed ? CommandResult(json(nullptr))
                                            : CommandResult(std::unexpected(std::move(removed.error())));
                       } catch (const std::exception& e) {
                           result = std::unexpected(fmt::format("the removal failed: {}", e.what()));
                       }
                       (*answer)(std::move(result));
                   });
                   return json(nullptr);
               })
        .allow({framework::kMainWindow});
}

}  // namespace diagnostic_probe_commands

}  // namespace lib
