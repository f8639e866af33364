// The host sends only declared events, each to the windows its declaration
// names, and every declaration is in the event table the typed client is
// written from.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <functional>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "framework/app.hpp"
#include "framework/events.hpp"
#include "framework/plugins/global_shortcut_plugin.hpp"
#include "app/command_table.hpp"
#include "mcp/mcp_outflow.hpp"
#include "app/permissions.hpp"
#include "desktop/window_control.hpp"
#include "test_app.hpp"

namespace {

namespace fs = std::filesystem;
using framework::json;

// A C++ source with its comments blanked and the contents of its string
// literals (raw ones included) replaced by their numbers: "0", "1", ...;
// line breaks stay where they were.
struct Stripped {
    // The number between the quotes is an index into strings: emit("x") becomes emit("0"), with
    // "x" at place 0. Patterns can thus match a literal as an argument without ever matching its
    // contents.
    std::string code;
    // Contents are kept as written in the source, so escapes stay with their backslash.
    std::vector<std::string> strings;
};

// The cast is needed because isalnum is undefined for negative values, which bytes outside ASCII
// have where char is signed.
bool word_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

// Walks through the text once, and the order of the branches matters: comments come first, then
// raw strings, then ordinary quotes. A quote inside a comment therefore opens nothing, and a
// comment mark inside a string stays text.
Stripped strip(const std::string& s) {
    Stripped out;
    std::size_t i = 0;
    // Copies just the line breaks of a skipped stretch, so that positions in the stripped code
    // still give the line numbers of the source.
    auto keep_lines = [&](std::size_t from, std::size_t to) {
        for (std::size_t k = from; k < to && k < s.size(); ++k)
            if (s[k] == '\n') out.code += '\n';
    };
    // The number is taken before the text is added, so it equals the place the text is about to
    // get.
    auto literal = [&](std::string text) {
        out.code += '"' + std::to_string(out.strings.size()) + '"';
        out.strings.push_back(std::move(text));
    };
    while (i < s.size()) {
        const char c = s[i];
        // At the last character a NUL stands in for the next one, which avoids reading past the
        // end.
        const char next = i + 1 < s.size() ? s[i + 1] : '\0';
        if (c == '/' && next == '/') {
            while (i < s.size() && s[i] != '\n') ++i;
        } else if (c == '/' && next == '*') {
            // A comment that is never closed runs to the end of the text.
            auto end = s.find("*/", i + 2);
            end = end == std::string::npos ? s.size() : end + 2;
            keep_lines(i, end);
            i = end;
        } else if (c == 'R' && next == '"' && (i == 0 || !word_char(s[i - 1]))) {
            // The delimiter stands between the quote and the parenthesis. For
            // R"JS(bus.relay("x"))JS" it is JS, so the search is for )JS" and the quotes inside do
            // not end the string.
            const auto open = s.find('(', i + 2);
            const std::string close = ")" + s.substr(i + 2, open - i - 2) + "\"";
            auto end = s.find(close, open);
            end = end == std::string::npos ? s.size() : end;
            literal(s.substr(open + 1, end - open - 1));
            keep_lines(open, end);
            i = end + close.size();
        } else if (c == '"' || c == '\'') {
            std::string text;
            ++i;
            // A line end stops the search too, so a lone quote hides at most the rest of its line.
            while (i < s.size() && s[i] != c && s[i] != '\n') {
                // A backslash is taken together with the character after it, so an escaped quote
                // does not end the literal.
                if (s[i] == '\\' && i + 1 < s.size()) text += s[i++];
                text += s[i++];
            }
            ++i;
            // Character literals get no number; a blank one takes their place, and the numbering
            // of the strings is not disturbed.
            if (c == '"') literal(std::move(text));
            else out.code += "' '";
        } else {
            out.code += c;
            ++i;
        }
    }
    return out;
}

// Counts the line breaks before the position and adds one, so the first line is 1.
int line_at(const std::string& code, std::ptrdiff_t at) {
    return 1 + static_cast<int>(std::count(code.begin(), code.begin() + at, '\n'));
}

// Every way a source (at `path`, relative to the repository) sends an event
// around the declarations, or declares one the table does not list.
std::vector<std::string> sending_faults(const std::string& path, const std::string& text,
                                        const std::set<std::string>& listed) {
    std::vector<std::string> faults;
    const auto [code, strings] = strip(text);
    auto where = [&](const std::smatch& m) { return path + ":" + std::to_string(line_at(code, m.position(0))); };
    // Runs the handler on each match in the stripped code, not in the original text; where()
    // depends on that, as its positions belong to the same string.
    auto each = [&](const std::regex& re, auto&& on) {
        for (std::sregex_iterator it(code.begin(), code.end(), re), end; it != end; ++it) on(*it);
    };
    // Turns a matched "12", quotes included, back into the text at place 12.
    auto string_of = [&](const std::string& quoted) { return strings.at(std::stoul(quoted.substr(1, quoted.size() - 2))); };

    // Takes the literal that is the first argument of a declaration. It is compared as a pattern,
    // placeholder included, so "mcp-msg-{id}" has to stand in the table in just that form.
    each(std::regex(R"(\b(?:host_event|page_event)\s*<[^;()]*>\s*\(\s*("\d+"))"), [&](const std::smatch& m) {
        const auto pattern = string_of(m[1]);
        if (!listed.contains(pattern)) faults.push_back(where(m) + ": declares \"" + pattern + "\", not in the event table");
    });
    // Names travel bare only on the way out: the event plugin relaying what
    // pages send, the application and the front ends delivering.
    static const std::set<std::string> delivery = {
        "src/framework/plugins/plugins.cpp", "src/framework/app.cpp", "src/framework/app.hpp",
        "src/framework/desktop/desktop_frontend.cpp", "src/framework/serve/serve_frontend.cpp"};
    if (!delivery.contains(path)) {
        // A dot or arrow is required in front, so a method's own declaration does not count. The
        // arguments do not matter: outside the files above, any such call is a fault.
        each(std::regex(R"((?:\.|->)\s*(relay|relay_to|deliver|deliver_event)\s*\()"), [&](const std::smatch& m) {
            faults.push_back(where(m) + ": sends a bare event name through " + m[1].str());
        });
    }
    // Finds a literal as the first argument, or as the second after one plain argument, which
    // covers emit("x") and emit_to(window, "x"). A sending such as emit(kMcpMessageEvent({id}),
    // ...) has no literal there and passes.
    each(std::regex(R"(\b(emit|emit_to)\s*\((?:[^,;()]*,)?\s*"\d+")"), [&](const std::smatch& m) {
        faults.push_back(where(m) + ": " + m[1].str() + " of a bare event name");
    });
    return faults;
}

std::set<std::string> listed_patterns() {
    std::set<std::string> out;
    for (const auto* e : lib::event_table()) out.insert(e->pattern());
    return out;
}

std::string read_text(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

TEST(Events, TheHostSendsOnlyThroughDeclarations) {
    const fs::path root = TARNIX_SOURCE_DIR;
    const auto listed = listed_patterns();
    std::vector<std::string> faults;
    for (const auto& entry : fs::recursive_directory_iterator(root / "src")) {
        const auto ext = entry.path().extension();
        if (!entry.is_regular_file() || (ext != ".cpp" && ext != ".hpp")) continue;
        const auto text = read_text(entry.path());
        // The path is made relative and given forward slashes because the delivery list is
        // compared with it as text.
        const auto rel = fs::relative(entry.path(), root).generic_string();
        for (auto& f : sending_faults(rel, text, listed)) faults.push_back(std::move(f));
    }
    // All faults are joined into one message, so a failing run names every place at once.
    std::string all;
    for (const auto& f : faults) all += f + "\n";
    EXPECT_TRUE(faults.empty()) << all;
}

TEST(Events, ReadingSourcesForEventsSentAroundTheDeclarations) {
    const std::set<std::string> listed = {"close-requested", "mcp-msg-{id}"};
    struct Case {
        const char* what;
        const char* path;
        const char* text;
        std::size_t faults;
    };
    // The path takes part in the rules: the same kind of relay call counts as a fault in a.cpp and
    // as none in the event plugin's own file.
    const Case cases[] = {
        {"a listed declaration", "src/app/a.cpp",
         R"src(const Event k = host_event<Null>("close-requested", EventReach::main_window);)src", 0},
        {"a declaration the table misses", "src/app/a.cpp",
         R"src(const Event k = host_event<std::string>("mcp-new-{id}", EventReach::all_windows);)src", 1},
        {"a page event the table misses", "src/app/a.cpp", R"src(const Event k = page_event<Null>("pet-x");)src", 1},
        {"a bare name relayed by the host", "src/app/a.cpp", R"src(app.relay("x", nullptr);)src", 1},
        {"a bare name delivered to a window", "src/app/a.cpp", R"src(app->relay_to(label, name, payload);)src", 1},
        {"the event plugin relaying a page's event", "src/framework/plugins/plugins.cpp", R"src(inv.app.relay(event, payload);)src", 0},
        {"a bare name to emit", "src/app/a.cpp", R"src(app.emit("close-requested", nullptr);)src", 1},
        {"a bare name to emit_to", "src/app/a.cpp", R"src(app.emit_to(window, "x", payload);)src", 1},
        {"a declaration sent", "src/app/a.cpp", R"src(app.emit(kMcpMessageEvent({id}), json(line));)src", 0},
        {"sending in a comment", "src/app/a.cpp", "// app.relay(\"x\", nullptr);\n/* app.emit(\"y\", 1); */", 0},
        {"sending in a string", "src/app/a.cpp", R"src(const char* js = "x.relay(1); emit(\"y\")";)src", 0},
        {"sending in a raw string", "src/app/a.cpp", "const char* js = R\"JS(bus.relay(\"x\"))JS\";", 0},
        {"a declaration in a comment", "src/app/a.cpp", R"src(// host_event<Null>("gone", EventReach::all_windows))src", 0},
    };
    for (const auto& c : cases) EXPECT_EQ(sending_faults(c.path, c.text, listed).size(), c.faults) << c.what;
    EXPECT_EQ(sending_faults("src/app/a.cpp", "\n/* a\n b */\napp.relay(name, 1);", listed),
              std::vector<std::string>{"src/app/a.cpp:4: sends a bare event name through relay"});
}

// An application whose windows "main" and "pet" listen to every event sent below.
struct Listening {
    // Shared with the frontend, which is moved into the builder; this copy is how the test reads
    // the deliveries afterwards.
    std::shared_ptr<std::vector<tarnix_test::Delivered>> sink = std::make_shared<std::vector<tarnix_test::Delivered>>();
    std::unique_ptr<framework::App> app;

    explicit Listening(const std::vector<std::string>& names) {
        framework::Builder b;
        b.commands(lib::command_table());
        b.frontend(std::make_unique<tarnix_test::RecordingFrontend>(sink));
        framework::AppContext ctx;
        ctx.permissions = lib::build_capability_table();
        auto built = b.build(std::move(ctx));
        EXPECT_TRUE(built.has_value());
        app = std::move(*built);
        // Both windows listen to each name, so when one gets nothing, the reason is the event's
        // declaration and not a missing listener.
        for (const auto& name : names)
            for (const char* window : {"main", "pet"}) app->add_page_listener(window, name);
    }
    // Gives "window event" for each delivery in the order it happened, so a comparison also
    // notices a delivery too many.
    std::vector<std::string> reached() const {
        std::vector<std::string> out;
        for (const auto& d : *sink) out.push_back(d.label + " " + d.event);
        return out;
    }
};

TEST(Events, EachReachesTheWindowsItsDeclarationNames) {
    struct Case {
        const char* what;
        std::function<void(framework::App&)> send;
        std::vector<std::string> reached;
    };
    const std::vector<Case> cases = {
        {"the main window only", [](framework::App& a) { a.emit(lib::kCloseRequestedEvent(), nullptr); },
         {"main close-requested"}},
        {"every window listening, under its parameter",
         [](framework::App& a) { a.emit(lib::kMcpMessageEvent({"s1"}), json("{}")); },
         {"main mcp-msg-s1", "pet mcp-msg-s1"}},
        {"the window it concerns",
         [](framework::App& a) { a.emit_to("pet", framework::kGlobalShortcutEvent(), json::object()); },
         {"pet tarnix://global-shortcut"}},
    };
    // Each case gets a fresh application, and with it an empty sink.
    for (const auto& c : cases) {
        Listening l({"close-requested", "mcp-msg-s1", "tarnix://global-shortcut"});
        c.send(*l.app);
        EXPECT_EQ(l.reached(), c.reached) << c.what;
    }
}

TEST(Events, ASendingThatDoesNotFitItsDeclarationIsRefused) {
    // "mcp-msg-" is what the event's name would be with an empty parameter; listening to it would
    // bring such a sending to light.
    Listening l({"close-requested", "tarnix://global-shortcut", "mcp-msg-"});
    // The four refusals are: an event for one window sent without naming it, a main-window event
    // aimed at "pet", a missing parameter, and a parameter the pattern has no place for.
    EXPECT_THROW(l.app->emit(framework::kGlobalShortcutEvent(), json::object()), std::logic_error);
    EXPECT_THROW(l.app->emit_to("pet", lib::kCloseRequestedEvent(), nullptr), std::logic_error);
    EXPECT_THROW(lib::kMcpMessageEvent(), std::logic_error);
    EXPECT_THROW(lib::kCloseRequestedEvent({"extra"}), std::logic_error);
    // Throwing is not enough: the refusal has to come before anything has been delivered.
    EXPECT_TRUE(l.reached().empty());
}

}  // namespace
