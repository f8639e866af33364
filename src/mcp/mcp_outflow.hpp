#pragma once
// The MCP children's output lines on their way to the main thread, where
// they become the events "mcp-msg-{id}", "mcp-err-{id}" and "mcp-close-{id}".
// Each child has queues of its own; one budget bounds all of them together,
// an equal share of it each. A child over its share waits on standard output
// (the rest stays in its pipe: those lines are protocol messages) and loses
// lines on standard error, counted and told once. The main loop takes the
// queues in turns, a few lines of each child at a time, so that no child's
// flood holds up another's lines and the loop serves commands in between.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace framework {
class App;
class Event;
}

namespace lib {

// A child's standard-output lines, standard-error lines (and the notices of
// cut lines), and the end of its output: each a string to every window.
extern const framework::Event kMcpMessageEvent;
extern const framework::Event kMcpErrorEvent;
extern const framework::Event kMcpCloseEvent;

// All children's lines not yet delivered, together.
inline constexpr std::size_t kMcpQueuedBytes = 32 * 1024 * 1024;
// What one queued line costs beyond its text.
inline constexpr std::size_t kMcpEventOverheadBytes = 64;
// One turn of the main loop delivers at most this many events, and stops
// early once it has taken this long; the rest waits for the next turn.
inline constexpr std::size_t kMcpEventsPerTurn = 512;
inline constexpr std::chrono::microseconds kMcpTurnTime{1000};
// Lines of one stream of one child taken before the next child's turn.
inline constexpr std::size_t kMcpLinesPerRound = 32;

// One child's queues. Its id (which names its events) is fixed when it is opened and
// `discarded` is atomic; everything else is guarded by the lock of the
// outflow that opened it.
struct McpOutput {
    struct Line {
        bool is_err;   // an "mcp-err" event (standard error, or the notice of a cut output line)
        std::string text;
    };

    std::string id;
    bool named = false;   // the event names are valid; without them nothing is queued

    std::deque<Line> out;           // from the standard-output reader, in order
    std::deque<std::string> err;    // from the standard-error reader, in order
    std::size_t out_bytes = 0, err_bytes = 0;

    // The end of standard output is told after every standard-error line
    // queued before it: `err_taken` counts the lines taken (or dropped by a
    // kill), `close_after` how many had been queued when the output ended.
    std::uint64_t err_queued = 0, err_taken = 0, close_after = 0;
    bool out_ended = false, err_ended = false, close_taken = false;

    bool listed = false;       // in the outflow's round of children with something to deliver
    bool live = true;          // counts for the shares: neither killed nor at the end of both streams
    bool reader_waits = false;      // the standard-output reader waits for room
    bool waits_for_budget = false;  // for room in the budget, not in its share
    std::condition_variable room;

    std::uint64_t err_dropped = 0;
    bool drops_told = false;

    // Set by a kill: what is queued is dropped, nothing more is taken but the
    // end of output. Read on the main thread without the lock.
    std::atomic<bool> discarded{false};
};

class McpOutflow : public std::enable_shared_from_this<McpOutflow> {
public:
    // The queues of a new child, delivered on `app`'s main loop under its id.
    std::shared_ptr<McpOutput> open(framework::App& app, const std::string& id);

    // From the standard-output reader: a message line, or (is_err) the
    // notice of a line it could not take. Waits while the child is over its
    // share or the budget is taken, unless its standard-output queue is
    // empty (a line alone always goes once the budget has room for it).
    void put_out(const std::shared_ptr<McpOutput>& output, bool is_err, std::string text);
    // From the standard-error reader: queued within the child's share, of
    // which standard error takes at most half (so that the child's messages
    // keep room; a line alone may take more), else dropped and counted.
    void put_err(const std::shared_ptr<McpOutput>& output, std::string line);
    // The end of standard output: "mcp-close-{id}" follows the lines queued so far.
    void end_out(const std::shared_ptr<McpOutput>& output);
    // The end of standard error: the count of dropped lines is told, if any.
    void end_err(const std::shared_ptr<McpOutput>& output);
    // The child was killed: its queued lines are dropped, readers stop
    // waiting and what they read next is dropped; the end of its output is
    // still told once.
    void discard(McpOutput& output);

    // Bytes of lines not yet delivered: of all children, of one.
    std::size_t queued_bytes() const;
    std::size_t queued_bytes(const McpOutput& output) const;

private:
    struct Delivery {
        std::shared_ptr<McpOutput> output;
        enum class Kind { msg, err, close } kind;
        std::string text;
    };

    std::size_t share() const;   // under the lock
    void list(const std::shared_ptr<McpOutput>& output);
    void leave_shares(McpOutput& output);
    void tell_drops(McpOutput& output);
    void wake_waiters();
    bool take_round(std::vector<Delivery>& into);
    void deliver_turn();

    mutable std::mutex mutex_;
    framework::App* app_ = nullptr;
    std::size_t queued_ = 0;
    std::size_t live_ = 0;
    // Room kept for the first output line that waits for the budget alone,
    // so that lines from children within their shares cannot keep it out.
    const McpOutput* holder_ = nullptr;
    std::size_t held_ = 0;
    std::deque<std::shared_ptr<McpOutput>> round_;   // children with something to deliver
    std::vector<McpOutput*> waiting_;                 // outputs whose reader waits
    bool turn_posted_ = false;
};

}  // namespace lib
