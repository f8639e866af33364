/*
 * Turns declared event patterns into the names of single events. The constructor parses the
 * parameter names once, and the call operator then puts values in by position. Filling in does not
 * check the result, so a caller that takes values from outside has to ask valid().
 */
#include "framework/events.hpp"

#include <stdexcept>

#include "framework/plugins/plugins.hpp"

namespace framework {

namespace {

// "mcp-msg-{id}" gives {"id"}. Throwing on an unclosed brace also lets the call operator rely on
// each "{" it finds having its "}".
std::vector<std::string> params_of(std::string_view pattern) {
    std::vector<std::string> out;
    for (std::size_t at = pattern.find('{'); at != std::string_view::npos; at = pattern.find('{', at)) {
        const auto end = pattern.find('}', at);
        if (end == std::string_view::npos)
            throw std::invalid_argument("unclosed parameter in event " + std::string(pattern));
        out.emplace_back(pattern.substr(at + 1, end - at - 1));
        at = end + 1;
    }
    return out;
}

}  // namespace

Event::Event(std::string pattern, std::string payload_ts, EventReach reach, EventSender sender)
    : pattern_(std::move(pattern)),
      payload_ts_(std::move(payload_ts)),
      reach_(reach),
      sender_(sender),
      params_(params_of(pattern_)) {}

EventName Event::operator()(std::initializer_list<std::string_view> values) const {
    // A wrong count is a mistake of the sending code, not of its input.
    if (values.size() != params_.size())
        throw std::logic_error("event " + pattern_ + " takes " + std::to_string(params_.size()) + " parameters");
    // With "mcp-msg-{id}" and "7", the text before the brace and then "7" are appended, `from`
    // becomes 12 and the tail is empty. Only the pattern is searched, so braces inside a value are
    // kept as text.
    std::string name;
    std::size_t from = 0;
    auto value = values.begin();
    for (std::size_t at = pattern_.find('{'); at != std::string::npos; at = pattern_.find('{', from)) {
        name.append(pattern_, from, at - from);
        name.append(*value++);
        from = pattern_.find('}', at) + 1;
    }
    name.append(pattern_, from);
    // The name points back to this Event, which must outlive it.
    return EventName(*this, std::move(name));
}

bool EventName::valid() const { return is_valid_event_name(name_); }

}  // namespace framework
