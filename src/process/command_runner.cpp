#include "process/command_runner.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "platform/text.hpp"
#include "platform/thread.hpp"

namespace lib {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

nlohmann::json CommandOutput::to_json() const {
    return nlohmann::json{{"stdout", stdout_text}, {"stderr", stderr_text}, {"code", code}};
}

std::string truncation_line() { return fmt::format("[truncated: exceeded {} lines]", kLineCap); }

std::string_view line_cut_marker() {
    static const std::string marker = fmt::format(" [line cut: longer than {} bytes]", kMaxLineBytes);
    return marker;
}

// --- the pipe readers -----------------------------------------------------------------

namespace {

// The lines of one stream, shared between its reader and the runner.
struct OutputLines {
    std::mutex mutex;
    std::vector<std::string> lines;
};

// What the runner knows of one reader thread.
struct ReaderState {
    std::mutex mutex;
    std::condition_variable cv;
    bool done = false;
    std::atomic<bool> store{true};   // false once nobody reads the lines any more
    platform::StreamReader::Handle pipe;

    bool finished() {
        std::lock_guard lock(mutex);
        return done;
    }
};

// Splits bytes into lines: a line ends at "\n", which goes together with a
// "\r" right before it; a line longer than kMaxLineBytes is cut there and the
// rest of it dropped.
class LineAssembler {
public:
    template <class Emit>
    bool feed(std::string_view bytes, Emit& emit) {
        while (!bytes.empty()) {
            auto nl = bytes.find('\n');
            std::string_view chunk = bytes.substr(0, nl);
            append(chunk);
            if (nl == std::string_view::npos) return true;
            bytes.remove_prefix(nl + 1);
            if (!emit(finish(true))) return false;
        }
        return true;
    }
    bool pending() const { return !partial_.empty() || cut_; }
    std::string finish(bool at_newline) {
        std::string line = std::move(partial_);
        partial_.clear();
        bool cut = std::exchange(cut_, false);
        if (cut) {
            platform::drop_incomplete_utf8_tail(line);
        } else if (at_newline && !line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        std::string text = platform::to_valid_utf8(line);
        if (cut) text += line_cut_marker();
        return text;
    }

private:
    void append(std::string_view chunk) {
        if (cut_) return;
        std::size_t room = kMaxLineBytes - partial_.size();
        if (chunk.size() > room) {
            partial_.append(chunk.substr(0, room));
            cut_ = true;
        } else {
            partial_.append(chunk);
        }
    }
    std::string partial_;
    bool cut_ = false;
};

// The pipe reader (one thread per stream): reads 8,192 bytes at a time, stores
// each line until the cap, then the truncation line, and closes the pipe.
// Once nobody reads the lines any more it only drains the pipe.
void collect_lines(platform::StreamReader reader, OutputStream which, std::shared_ptr<OutputLines> out,
                   std::shared_ptr<ReaderState> state, LineObserver observer) {
    LineAssembler lines;
    auto emit = [&](std::string line) -> bool {
        if (!state->store.load()) return true;
        if (observer) observer(which, line);
        std::lock_guard lock(out->mutex);
        if (out->lines.size() < kLineCap) {
            out->lines.push_back(std::move(line));
            return true;
        }
        out->lines.push_back(truncation_line());
        return false;
    };
    std::array<char, 8192> buf;
    for (;;) {
        auto n = reader.read(buf);
        if (!n) break;   // a read error ends the reader; stored lines stay
        if (*n == 0) {
            if (lines.pending()) emit(lines.finish(false));
            break;
        }
        if (!lines.feed(std::string_view(buf.data(), *n), emit)) break;
    }
    reader.close();
    std::lock_guard lock(state->mutex);
    state->done = true;
    state->cv.notify_all();
}

void collect_stdout_lines(platform::StreamReader reader, std::shared_ptr<OutputLines> out,
                          std::shared_ptr<ReaderState> state, LineObserver observer) {
    collect_lines(std::move(reader), OutputStream::out, std::move(out), std::move(state), std::move(observer));
}

void collect_stderr_lines(platform::StreamReader reader, std::shared_ptr<OutputLines> out,
                          std::shared_ptr<ReaderState> state, LineObserver observer) {
    collect_lines(std::move(reader), OutputStream::err, std::move(out), std::move(state), std::move(observer));
}

std::string joined(OutputLines& lines) {
    std::lock_guard lock(lines.mutex);
    std::string s;
    for (std::size_t i = 0; i < lines.lines.size(); ++i) {
        if (i) s += '\n';
        s += lines.lines[i];
    }
    return s;
}

// One started process with its two readers.
class Run {
public:
    static std::expected<Run, std::string> start(const platform::ProcessSpec& process, LineObserver observer) {
        auto child = platform::ChildProcess::spawn(process);
        if (!child) return std::unexpected(fmt::format("Failed to spawn command: {}", child.error()));
        Run run(std::move(*child));
        try {
            run.start_reader(run.child_.take_stdout(), run.out_, collect_stdout_lines, observer);
            run.start_reader(run.child_.take_stderr(), run.err_, collect_stderr_lines, observer);
        } catch (...) {
            run.child_.kill_group();
            run.release();
            throw;
        }
        return run;
    }

    Run(Run&&) = default;
    ~Run() { release(); }

    platform::ChildProcess& child() { return child_; }

    // After the process has ended: lets the readers store what is still in
    // the pipes, then answers both streams. A reader has settled at the end
    // of its pipe or, once `grace` has passed, when it has taken all there
    // is and waits for more (a process that outlived the run holds the pipe).
    // A reader that gets no time to run is waited for up to kSettleLimit.
    std::pair<std::string, std::string> settle(std::chrono::milliseconds grace) {
        constexpr auto kSettleLimit = 10s;
        auto start = Clock::now();
        for (auto& s : states_) {
            for (;;) {
                {
                    std::unique_lock lock(s->mutex);
                    if (s->cv.wait_for(lock, 2ms, [&] { return s->done; })) break;
                }
                auto waited = Clock::now() - start;
                if ((waited >= grace && s->pipe.idle()) || waited >= kSettleLimit) break;
            }
        }
        auto result = std::pair{joined(*out_), joined(*err_)};
        release();
        return result;
    }

    // The lines stored so far; the readers go on draining the pipes unread.
    std::pair<std::string, std::string> snapshot() {
        auto result = std::pair{joined(*out_), joined(*err_)};
        release();
        return result;
    }

private:
    explicit Run(platform::ChildProcess child)
        : child_(std::move(child)), out_(std::make_shared<OutputLines>()), err_(std::make_shared<OutputLines>()) {}

    using Collector = void (*)(platform::StreamReader, std::shared_ptr<OutputLines>, std::shared_ptr<ReaderState>,
                               LineObserver);

    void start_reader(platform::UniqueFd fd, std::shared_ptr<OutputLines> lines, Collector collect,
                      const LineObserver& observer) {
        if (!fd) return;   // a stream without a pipe gets no reader
        auto reader = platform::StreamReader::open(std::move(fd));
        if (!reader) throw std::system_error(std::make_error_code(std::errc::too_many_files_open), reader.error());
        auto state = std::make_shared<ReaderState>();
        state->pipe = reader->handle();
        threads_.push_back(platform::spawn_thread(
            "command-output", [collect, reader = std::move(*reader), lines = std::move(lines), state, observer]() mutable {
                collect(std::move(reader), std::move(lines), std::move(state), std::move(observer));
            }));
        states_.push_back(std::move(state));
    }

    // Readers that have finished are joined; the others stop storing and
    // run on detached until their pipe ends (a process that outlived the
    // run still holds it).
    void release() {
        for (std::size_t i = 0; i < threads_.size(); ++i) {
            bool done = states_[i]->finished();
            states_[i]->store = false;
            if (done) threads_[i].join();
            else threads_[i].detach();
        }
        threads_.clear();
        states_.clear();
    }

    platform::ChildProcess child_;
    std::shared_ptr<OutputLines> out_, err_;
    std::vector<std::thread> threads_;
    std::vector<std::shared_ptr<ReaderState>> states_;
};

constexpr auto kGrace = 100ms;

std::int32_t code_of(const platform::ExitStatus& st) { return st.exited ? st.code : -1; }

Clock::time_point deadline_after(std::uint64_t seconds) {
    constexpr std::uint64_t kTenYears = 10ull * 365 * 24 * 3600;
    return Clock::now() + std::chrono::seconds(std::min(seconds, kTenYears));
}

std::chrono::milliseconds until(Clock::time_point t) {
    auto now = Clock::now();
    if (t <= now) return 0ms;
    return std::chrono::ceil<std::chrono::milliseconds>(t - now);
}

// --- cancellation ---------------------------------------------------------------------

// The stop request of one running command. The thread that waits for the
// command looks at it between waits and does the killing itself, so the
// process is never signalled after it has been reaped.
struct StopRequest {
    std::atomic<bool> requested{false};
    std::atomic<bool> quitting{false};   // the application quits: SIGTERM first, then SIGKILL
};

// How long a command stopped at quit has between SIGTERM and SIGKILL.
constexpr auto kQuitGrace = 2s;

// How often a run looks at its stop request.
constexpr auto kStopPoll = 50ms;

// The commands running under each cancel id (and those without one), and
// the ids cancelled lately.
class CancelRegistry {
public:
    // Left alive at exit: detached command threads may still leave it then.
    static CancelRegistry& instance() {
        static auto* registry = new CancelRegistry;
        return *registry;
    }

    // Registers a run under `id` (none: only where quitting finds it);
    // nothing when the id was cancelled lately.
    std::shared_ptr<StopRequest> enter(const std::optional<std::string>& id) {
        std::lock_guard lock(mutex_);
        forget_old(Clock::now());
        if (id) {
            for (const auto& c : cancelled_)
                if (c.id == *id) return nullptr;
        }
        auto stop = std::make_shared<StopRequest>();
        if (stopping_all_) stop->quitting = true;
        if (id) running_[*id].push_back(stop);
        all_.push_back(stop);
        return stop;
    }

    void leave(const std::optional<std::string>& id, const std::shared_ptr<StopRequest>& stop) {
        std::lock_guard lock(mutex_);
        std::erase(all_, stop);
        if (all_.empty()) all_gone_.notify_all();
        if (!id) return;
        auto it = running_.find(*id);
        if (it == running_.end()) return;
        std::erase(it->second, stop);
        if (it->second.empty()) running_.erase(it);
    }

    // Asks every run to stop as at quit and waits (bounded) until all have
    // ended and been reaped; runs that start meanwhile are stopped as well.
    std::size_t stop_all(std::chrono::milliseconds bound) {
        std::unique_lock lock(mutex_);
        const std::size_t count = all_.size();
        stopping_all_ = true;
        for (const auto& stop : all_) stop->quitting = true;
        all_gone_.wait_for(lock, bound, [this] { return all_.empty(); });
        stopping_all_ = false;
        return count;
    }

    bool cancel(const std::string& id) {
        std::lock_guard lock(mutex_);
        auto now = Clock::now();
        forget_old(now);
        cancelled_.push_back({id, now});
        if (cancelled_.size() > kCancelledIdsKept) cancelled_.pop_front();
        auto it = running_.find(id);
        if (it == running_.end()) return false;
        for (const auto& stop : it->second) stop->requested = true;
        return true;
    }

private:
    struct Cancelled {
        std::string id;
        Clock::time_point at;
    };

    void forget_old(Clock::time_point now) {
        while (!cancelled_.empty() && now - cancelled_.front().at > kCancelledIdMemory) cancelled_.pop_front();
    }

    std::mutex mutex_;
    std::condition_variable all_gone_;
    std::unordered_map<std::string, std::vector<std::shared_ptr<StopRequest>>> running_;
    std::vector<std::shared_ptr<StopRequest>> all_;   // every run, with an id or without
    bool stopping_all_ = false;
    std::deque<Cancelled> cancelled_;   // oldest first
};

// A run's place in the registry, for as long as the run lasts.
class Registration {
public:
    explicit Registration(std::optional<std::string> id) : id_(std::move(id)) {
        stop_ = CancelRegistry::instance().enter(id_);
    }
    ~Registration() {
        if (stop_) CancelRegistry::instance().leave(id_, stop_);
    }
    Registration(const Registration&) = delete;
    Registration& operator=(const Registration&) = delete;

    // The id was cancelled before the run could start.
    bool refused() const { return !stop_; }
    bool stop_requested() const { return stop_ && stop_->requested.load(); }
    bool quitting() const { return stop_ && stop_->quitting.load(); }

private:
    std::optional<std::string> id_;
    std::shared_ptr<StopRequest> stop_;
};

}  // namespace

bool cancel_commands(const std::string& cancel_id) { return CancelRegistry::instance().cancel(cancel_id); }

std::size_t stop_running_commands() {
    // The grace, then the SIGKILL, the reaping and the last output.
    return CancelRegistry::instance().stop_all(std::chrono::duration_cast<std::chrono::milliseconds>(kQuitGrace + 3s));
}

std::expected<CommandOutput, std::string> run_command_with_timeout(const platform::ProcessSpec& process,
                                                                   std::uint64_t timeout_seconds,
                                                                   LineObserver observer,
                                                                   std::optional<std::string> cancel_id) {
    Registration registration(std::move(cancel_id));
    if (registration.refused()) return CommandOutput{{}, {}, -1};
    auto run = Run::start(process, std::move(observer));
    if (!run) return std::unexpected(run.error());
    auto deadline = deadline_after(timeout_seconds);
    for (;;) {
        auto wait = std::min(until(deadline), std::chrono::milliseconds(kStopPoll));
        auto st = run->child().wait_for(wait);
        if (!st) return std::unexpected(fmt::format("Error checking process status: {}", st.error()));
        if (*st) {
            auto [out, err] = run->settle(kGrace);
            return CommandOutput{std::move(out), std::move(err), code_of(**st)};
        }
        if (registration.quitting()) {
            // The application quits: the group gets a short grace to end itself.
            run->child().terminate_group(std::chrono::duration_cast<std::chrono::milliseconds>(kQuitGrace));
            (void)run->child().wait();
            auto [out, err] = run->settle(kGrace);
            return CommandOutput{std::move(out), std::move(err), -1};
        }
        const bool stopped = registration.stop_requested();
        if (!stopped && Clock::now() < deadline) continue;
        // Time-out or cancel: the whole process group goes, not only the direct child.
        run->child().kill_group();
        (void)run->child().wait();
        auto [out, err] = run->settle(kGrace);
        if (!stopped) err += fmt::format("\n[Command timed out after {}s and was killed]", timeout_seconds);
        return CommandOutput{std::move(out), std::move(err), -1};
    }
}

std::expected<CommandOutput, std::string> run_in_background(const platform::ProcessSpec& process) {
    auto run = Run::start(process, {});
    if (!run) return std::unexpected(run.error());
    // The first poll at which more than two whole seconds have passed.
    auto window = Clock::now() + 3s;
    for (;;) {
        auto st = run->child().wait_for(until(window));
        if (!st) return std::unexpected(fmt::format("Error checking process status: {}", st.error()));
        if (*st) {
            auto [out, err] = run->settle(kGrace);
            return CommandOutput{std::move(out), std::move(err), code_of(**st)};
        }
        if (Clock::now() >= window) break;
    }
    auto [out, err] = run->snapshot();
    if (out.empty() && err.empty()) out = std::string(kBackgroundStarted);
    // The process runs on; the reaper collects it when it ends.
    return CommandOutput{std::move(out), std::move(err), 0};
}

}  // namespace lib
