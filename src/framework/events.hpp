#pragma once
// Host events: what the host sends the pages without being asked. Each is
// declared once, beside the code that sends it (its name or name pattern,
// its payload's TypeScript type, the windows it reaches), and sending takes
// the declaration, never a bare name: a page can listen only to what the
// typed events client knows, and that client is written from the same
// declarations.
#include <cstddef>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "framework/commands.hpp"

namespace framework {

// Which windows an event reaches.
enum class EventReach {
    main_window,    // the main window only
    all_windows,    // every window that listens to it
    asking_window,  // the one window it concerns (that took a shortcut, that a file is dragged over)
};

// Who sends it: the host, or a page to the others (relayed by the event plugin).
enum class EventSender { host, page };

class EventName;

// A declared event. `pattern` is its name with its parameters in braces:
// "mcp-msg-{id}" is a family of events, one per id.
class Event {
public:
    Event(std::string pattern, std::string payload_ts, EventReach reach, EventSender sender);

    const std::string& pattern() const { return pattern_; }
    const std::string& payload_ts() const { return payload_ts_; }
    EventReach reach() const { return reach_; }
    EventSender sender() const { return sender_; }
    // The parameter names, in order ("{id}" -> "id").
    const std::vector<std::string>& params() const { return params_; }

    // The name of one event of the declaration, its parameters filled in
    // order; as many values as parameters.
    EventName operator()(std::initializer_list<std::string_view> values = {}) const;

private:
    std::string pattern_;
    std::string payload_ts_;
    EventReach reach_;
    EventSender sender_;
    std::vector<std::string> params_;
};

// One event's name with the declaration it belongs to: what App::emit takes.
class EventName {
public:
    const Event& event() const { return *event_; }
    const std::string& name() const { return name_; }
    // Whether the event system accepts the name (a parameter may hold what it refuses).
    bool valid() const;

private:
    friend class Event;
    EventName(const Event& event, std::string name) : event_(&event), name_(std::move(name)) {}
    const Event* event_;
    std::string name_;
};

// Declares an event the host sends, with the payload type P (rendered to
// TypeScript as the commands' types are):
//   const Event kCloseRequested = host_event<Null>("close-requested", EventReach::main_window);
template <class P>
Event host_event(std::string pattern, EventReach reach) {
    return Event(std::move(pattern), ts_type<P>(), reach, EventSender::host);
}

// Declares an event one page sends the others.
template <class P>
Event page_event(std::string pattern) {
    return Event(std::move(pattern), ts_type<P>(), EventReach::all_windows, EventSender::page);
}

}  // namespace framework
