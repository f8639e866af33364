#include "framework/json_limits.hpp"

namespace framework {

std::size_t json_nesting_depth(std::string_view text, std::size_t limit) {
    std::size_t depth = 0, deepest = 0;
    bool in_string = false, escaped = false;
    for (char c : text) {
        if (in_string) {
            if (escaped) escaped = false;
            else if (c == '\\') escaped = true;
            else if (c == '"') in_string = false;
            continue;
        }
        if (c == '"') in_string = true;
        else if (c == '[' || c == '{') {
            if (++depth > deepest) deepest = depth;
            if (deepest > limit) return limit + 1;
        } else if ((c == ']' || c == '}') && depth > 0) {
            --depth;
        }
    }
    return deepest;
}

}  // namespace framework

#include <set>

#include <fmt/format.h>

namespace framework {

namespace {

// Notes every key repeated within one object, in text order.
class DuplicateFinder : public nlohmann::json_sax<nlohmann::json> {
public:
    std::vector<DuplicateKey> found;

    bool null() override { return value_done(); }
    bool boolean(bool) override { return value_done(); }
    bool number_integer(number_integer_t) override { return value_done(); }
    bool number_unsigned(number_unsigned_t) override { return value_done(); }
    bool number_float(number_float_t, const string_t&) override { return value_done(); }
    bool string(string_t&) override { return value_done(); }
    bool binary(binary_t&) override { return value_done(); }
    bool start_object(std::size_t) override {
        frames_.push_back(Frame{true, {}, {}, 0});
        return true;
    }
    bool key(string_t& k) override {
        auto& frame = frames_.back();
        if (!frame.keys.insert(k).second) found.push_back({path(), k});
        frame.key = k;
        return true;
    }
    bool end_object() override {
        frames_.pop_back();
        return value_done();
    }
    bool start_array(std::size_t) override {
        frames_.push_back(Frame{false, {}, {}, 0});
        return true;
    }
    bool end_array() override {
        frames_.pop_back();
        return value_done();
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

private:
    struct Frame {
        bool object;
        std::set<std::string> keys;
        std::string key;          // the member being read (objects)
        std::size_t index;        // the element being read (arrays)
    };

    // The place of the innermost open object or array: the member or element
    // each enclosing one is reading.
    std::vector<std::string> path() const {
        std::vector<std::string> p;
        for (std::size_t i = 0; i + 1 < frames_.size(); ++i)
            p.push_back(frames_[i].object ? frames_[i].key : std::to_string(frames_[i].index));
        return p;
    }
    // A value has been read: an enclosing array goes on to its next element.
    bool value_done() {
        if (!frames_.empty() && !frames_.back().object) ++frames_.back().index;
        return true;
    }

    std::vector<Frame> frames_;
};

}  // namespace

std::vector<DuplicateKey> duplicate_keys(std::string_view text) {
    DuplicateFinder finder;
    if (!nlohmann::json::sax_parse(text, &finder)) return {};
    return std::move(finder.found);
}

std::expected<nlohmann::json, std::string> parse_untrusted_json(std::string_view text) {
    std::size_t start = text.find_first_not_of(" \t\r\n");
    if (start == std::string_view::npos) return nlohmann::json(nullptr);
    // The parser would skip a byte-order mark; JSON on the wire has none.
    if (text.starts_with("\xEF\xBB\xBF")) return std::unexpected(std::string("invalid JSON: the text does not parse"));
    if (json_nesting_depth(text) > kMaxJsonDepth)
        return std::unexpected(fmt::format("invalid JSON: nested deeper than {} levels", kMaxJsonDepth));
    auto v = nlohmann::json::parse(text, nullptr, false);
    if (v.is_discarded()) return std::unexpected(std::string("invalid JSON: the text does not parse"));
    return v;
}

}  // namespace framework
