/*
 * Carries the children's lines from their reader threads to events emitted on the main loop,
 * within one byte budget. Readers queue through `put_out`, which waits for room, and `put_err`,
 * which drops instead; queueing lists the child in a round and makes sure a delivery turn is
 * coming. A turn takes a few lines per child, emits them without the lock and posts another turn
 * when it reaches its limits. One mutex guards queues and counters, and helpers such as `share`,
 * `list` and `take_round` need it held.
 */
#include "mcp/mcp_outflow.hpp"

#include <algorithm>
#include <cstdio>
#include <utility>

#include "framework/app.hpp"
#include "framework/events.hpp"

namespace lib {

const framework::Event kMcpMessageEvent =
    framework::host_event<std::string>("mcp-msg-{id}", framework::EventReach::all_windows);
const framework::Event kMcpErrorEvent =
    framework::host_event<std::string>("mcp-err-{id}", framework::EventReach::all_windows);
const framework::Event kMcpCloseEvent =
    framework::host_event<std::string>("mcp-close-{id}", framework::EventReach::all_windows);

std::shared_ptr<McpOutput> McpOutflow::open(framework::App& app, const std::string& id) {
    auto output = std::make_shared<McpOutput>();
    output->id = id;
    // A name the event system refuses loses every event under it.
    output->named = kMcpMessageEvent({id}).valid() && kMcpErrorEvent({id}).valid() && kMcpCloseEvent({id}).valid();
    std::lock_guard lock(mutex_);
    app_ = &app;
    ++live_;
    return output;
}

// The budget is split evenly among live children: 100 bytes and four children give 25 each. The
// maximum with 1 avoids dividing by zero once none is live.
std::size_t McpOutflow::share() const { return kMcpQueuedBytes / std::max<std::size_t>(live_, 1); }

void McpOutflow::put_out(const std::shared_ptr<McpOutput>& output, bool is_err, std::string text) {
    McpOutput& o = *output;
    const std::size_t cost = text.size() + kMcpEventOverheadBytes;
    std::unique_lock lock(mutex_);
    if (!o.named) return;
    for (;;) {
        if (o.discarded) return;
        bool budget_only = false;
        // A child with no output line queued passes whatever its share; otherwise a line larger
        // than the share would wait for ever.
        if (o.out.empty() || o.out_bytes + o.err_bytes + cost <= share()) {
            // Room held for another child's waiting line counts as used. With a budget of 100, 70
            // queued and 40 held, a line costing 10 must wait; once 10 bytes are freed, the holder
            // fits exactly with 60 + 40.
            const std::size_t kept = holder_ && holder_ != &o ? held_ : 0;
            if (queued_ + kept + cost <= kMcpQueuedBytes) {
                if (holder_ == &o) {
                    holder_ = nullptr;
                    held_ = 0;
                    wake_waiters();
                }
                o.out.push_back({is_err, std::move(text)});
                o.out_bytes += cost;
                queued_ += cost;
                list(output);
                return;
            }
            // Only one line at a time can hold room. Without this, small lines of other children
            // could keep taking what is freed and a large line would never fit.
            if (!holder_) {
                holder_ = &o;
                held_ = cost;
            }
            budget_only = true;
        }
        o.reader_waits = true;
        o.waits_for_budget = budget_only;
        waiting_.push_back(&o);
        // No predicate is needed: after any wake-up, even a spurious one, the loop tests
        // everything again and enters the waiting list anew if there is still no room.
        o.room.wait(lock);
        waiting_.erase(std::find(waiting_.begin(), waiting_.end(), &o));
        o.reader_waits = false;
    }
}

void McpOutflow::put_err(const std::shared_ptr<McpOutput>& output, std::string line) {
    McpOutput& o = *output;
    const std::size_t cost = line.size() + kMcpEventOverheadBytes;
    std::lock_guard lock(mutex_);
    if (!o.named || o.discarded) return;
    // Within the child's share, at most half of it (a line alone may take
    // more), and never in the room held for a waiting output line.
    const std::size_t child_share = share();
    if (o.out_bytes + o.err_bytes + cost <= child_share && (o.err.empty() || o.err_bytes + cost <= child_share / 2) &&
        queued_ + held_ + cost <= kMcpQueuedBytes) {
        o.err.push_back(std::move(line));
        o.err_bytes += cost;
        ++o.err_queued;
        queued_ += cost;
        list(output);
        return;
    }
    ++o.err_dropped;
}

void McpOutflow::end_out(const std::shared_ptr<McpOutput>& output) {
    std::lock_guard lock(mutex_);
    output->out_ended = true;
    // Fixes which error lines go before the close event: those queued up to now. Later ones do not
    // delay it, so a standard error that stays open cannot hold the close back.
    output->close_after = output->err_queued;
    if (output->err_ended) leave_shares(*output);
    // Listed even with nothing queued, because the close event itself still needs a turn.
    if (output->named) list(output);
}

void McpOutflow::end_err(const std::shared_ptr<McpOutput>& output) {
    std::lock_guard lock(mutex_);
    output->err_ended = true;
    tell_drops(*output);
    if (output->out_ended) leave_shares(*output);
}

void McpOutflow::discard(McpOutput& o) {
    std::lock_guard lock(mutex_);
    if (o.discarded) return;
    o.discarded = true;
    queued_ -= o.out_bytes + o.err_bytes;
    o.out.clear();
    o.err.clear();
    o.out_bytes = o.err_bytes = 0;
    // Counts the cleared error lines as taken, so the condition on `close_after` holds and the
    // close event can still go out.
    o.err_taken = o.err_queued;
    if (holder_ == &o) {
        holder_ = nullptr;
        held_ = 0;
    }
    tell_drops(o);
    leave_shares(o);
    // A reader blocked in `put_out` wakes, sees `discarded` and returns, which lets its thread
    // finish.
    wake_waiters();
}

std::size_t McpOutflow::queued_bytes() const {
    std::lock_guard lock(mutex_);
    return queued_;
}

std::size_t McpOutflow::queued_bytes(const McpOutput& output) const {
    std::lock_guard lock(mutex_);
    return output.out_bytes + output.err_bytes;
}

// Puts the child in the round and, when no turn is coming, asks for one.
// Asked under the lock, which the turn takes first: what the main loop
// keeps of the request is then seen to be made before the turn runs.
void McpOutflow::list(const std::shared_ptr<McpOutput>& output) {
    if (!output->listed) {
        output->listed = true;
        round_.push_back(output);
    }
    if (turn_posted_) return;
    turn_posted_ = true;
    framework::App::post_to_next_turn([self = shared_from_this()] { self->deliver_turn(); });
}

// The shares of the others grow.
void McpOutflow::leave_shares(McpOutput& o) {
    // Both stream ends and `discard` can lead here; the flag makes the child leave the count just
    // once.
    if (!o.live) return;
    o.live = false;
    --live_;
    wake_waiters();
}

void McpOutflow::tell_drops(McpOutput& o) {
    if (o.drops_told || o.err_dropped == 0) return;
    o.drops_told = true;
    std::fprintf(stderr, "[MCP] %s: %llu standard-error lines dropped, written faster than they could be delivered\n",
                 o.id.c_str(), static_cast<unsigned long long>(o.err_dropped));
}

void McpOutflow::wake_waiters() {
    for (McpOutput* w : waiting_) w->room.notify_one();
}

// Takes the next child's lines, a few of each stream, and its end once it
// is due; the child goes to the back of the round while it has more.
bool McpOutflow::take_round(std::vector<Delivery>& into) {
    while (!round_.empty()) {
        std::shared_ptr<McpOutput> output = std::move(round_.front());
        round_.pop_front();
        McpOutput& o = *output;
        std::size_t freed = 0;
        for (std::size_t n = 0; n < kMcpLinesPerRound && !o.out.empty(); ++n) {
            McpOutput::Line& line = o.out.front();
            const std::size_t cost = line.text.size() + kMcpEventOverheadBytes;
            o.out_bytes -= cost;
            freed += cost;
            into.push_back({output, line.is_err ? Delivery::Kind::err : Delivery::Kind::msg, std::move(line.text)});
            o.out.pop_front();
        }
        for (std::size_t n = 0; n < kMcpLinesPerRound && !o.err.empty(); ++n) {
            const std::size_t cost = o.err.front().size() + kMcpEventOverheadBytes;
            o.err_bytes -= cost;
            freed += cost;
            into.push_back({output, Delivery::Kind::err, std::move(o.err.front())});
            o.err.pop_front();
            ++o.err_taken;
        }
        // The close is due when standard output is used up and the error lines counted at its end
        // have been taken; `close_taken` keeps it from being sent twice.
        if (o.out_ended && !o.close_taken && o.out.empty() && o.err_taken >= o.close_after) {
            o.close_taken = true;
            into.push_back({output, Delivery::Kind::close, {}});
        }
        queued_ -= freed;
        if (freed > 0) {
            // Freed bytes help the child they came from and those short of total budget. One
            // waiting only for its own share gains nothing from another child's bytes and is left
            // asleep.
            for (McpOutput* w : waiting_)
                if (w == &o || w->waits_for_budget) w->room.notify_one();
        }
        if (!o.out.empty() || !o.err.empty() || (o.out_ended && !o.close_taken)) round_.push_back(std::move(output));
        else o.listed = false;
        // A listed child may have nothing left, for instance after a discard; the loop then goes
        // on to the next one.
        if (!into.empty()) return true;
    }
    return false;
}

void McpOutflow::deliver_turn() {
    const auto start = std::chrono::steady_clock::now();
    std::size_t delivered = 0;
    std::vector<Delivery> batch;
    for (;;) {
        framework::App* app = nullptr;
        batch.clear();
        {
            std::lock_guard lock(mutex_);
            if (!take_round(batch)) {
                // The next line queued asks for a turn again.
                turn_posted_ = false;
                return;
            }
            app = app_;
        }
        // Emitting happens without the lock, so readers can queue meanwhile. A discard may
        // therefore fall between taking and emitting, which is why lines test `discarded` again;
        // the close goes out regardless.
        for (Delivery& d : batch) {
            McpOutput& o = *d.output;
            switch (d.kind) {
            case Delivery::Kind::msg:
                if (!o.discarded) app->emit(kMcpMessageEvent({o.id}), framework::json(std::move(d.text)));
                break;
            case Delivery::Kind::err:
                if (!o.discarded) app->emit(kMcpErrorEvent({o.id}), framework::json(std::move(d.text)));
                break;
            case Delivery::Kind::close:
                app->emit(kMcpCloseEvent({o.id}), framework::json(""));
                break;
            }
        }
        delivered += batch.size();
        // Checked after a whole batch, so the event limit can be passed by part of one. Stopping
        // here lets the main loop do other work.
        if (delivered >= kMcpEventsPerTurn || std::chrono::steady_clock::now() - start >= kMcpTurnTime) break;
    }
    // `turn_posted_` is still true here, so lines queued in between do not post a second turn
    // beside this one.
    framework::App::post_to_next_turn([self = shared_from_this()] { self->deliver_turn(); });
}

}  // namespace lib
