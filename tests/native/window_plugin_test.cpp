// The window, webview, app and dialog commands as a page calls them: their
// answers in serve mode (no windows), the window they name, the arguments
// they refuse before any window or dialog is touched; and the local paths a
// dropped URI list gives.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "framework/plugins/dialog_options.hpp"
#include "framework/desktop/file_drop.hpp"
#include "framework/plugins/plugins.hpp"
#include "app/command_table.hpp"
#include "app/permissions.hpp"
#include "test_app.hpp"

using framework::json;
using tarnix_test::call;

namespace {

// The tests compare whole messages with this text, so a change of a single character in the
// command's wording has to be made here too.
constexpr const char* kServeWindows = "windows need the desktop window; serve mode has none";
constexpr const char* kServeDialogs = "the system file dialogs need the desktop window; serve mode has none";

// Builds the application with the host's own plugins, commands and permissions, so a call passes
// the same checks as in the program; only the front end and the configuration are the test's.
// Ownership of the front end goes to the builder, so a caller that wants to look at it later must
// keep a pointer before calling.
template <class Frontend>
std::unique_ptr<framework::App> make_app(std::unique_ptr<Frontend> fe) {
    framework::Builder b;
    for (auto& p : lib::host_plugins()) b.plugin(std::move(p));
    b.commands(lib::command_table());
    b.frontend(std::move(fe));
    auto ctx = tarnix_test::context_with_windows({"main", "pet"});
    // The application commands read these three values back, and
    // TheApplicationCommandsAnswerWithoutAWindow expects them word for word.
    ctx.config.product_name = "Tarnix";
    ctx.config.version = "1.2.3";
    ctx.config.identifier = "com.example.tarnix";
    // The capability table decides which window may call which command. It has to be in the
    // context before build() takes it; the refusal of set_size from main rests on it.
    ctx.permissions = lib::build_capability_table();
    auto app = b.build(std::move(ctx));
    // EXPECT records a failed build and goes on, so the next line still has to cope with an empty
    // result; it hands back null.
    EXPECT_TRUE(app.has_value());
    return app ? std::move(*app) : nullptr;
}

// No windows are created here, and the list of deliveries is not kept, since these tests look at
// answers alone.
std::unique_ptr<framework::App> serve_app() {
    return make_app(std::make_unique<tarnix_test::RecordingFrontend>(std::make_shared<std::vector<tarnix_test::Delivered>>()));
}

// The front end is a borrowed pointer: windowed_app gives the object itself away with the move
// into make_app. Use it only while the app lives.
struct WindowedApp {
    tarnix_test::StateFrontend* frontend = nullptr;
    std::unique_ptr<framework::App> app;
};

// An application whose windows keep their state only (no toolkit behind them).
WindowedApp windowed_app() {
    auto fe = std::make_unique<tarnix_test::StateFrontend>(std::make_shared<std::vector<tarnix_test::Delivered>>());
    WindowedApp out;
    // Taken before the move below, which leaves fe empty.
    out.frontend = fe.get();
    out.app = make_app(std::move(fe));
    // The labels are the same two the context was configured with, so the permissions written for
    // those windows apply to the ones created here.
    for (const auto& label : {"main", "pet"}) {
        framework::WindowConfig w;
        w.label = label;
        out.app->create_window(w);
    }
    return out;
}

// Turns either outcome into one string to compare. An answer where an error was expected shows up
// as, for example, "<answered true>", which matches no expected message and prints what came back
// instead.
std::string error_of(const framework::CommandResult& r) { return r ? "<answered " + r->dump() + ">" : r.error(); }

// One call to make. The window is the one the call comes from, which is separate from a "label"
// inside the arguments; it matters for permissions as well as for commands that name no window.
struct Case {
    std::string command;
    json args;
    std::string window = "main";
};

// The arguments are ones the commands accept, so the only thing left to refuse is the lack of
// windows. The resizing case comes from pet because main is not permitted set_size and would get
// the permission error instead.
TEST(WindowCommandsInServeMode, WindowBoundCommandsAnswerThatServeModeHasNoWindows) {
    auto app = serve_app();
    const std::vector<Case> cases = {
        {"plugin:window|set_title", {{"label", "main"}, {"value", "x"}}},
        {"plugin:window|title", json::object()},
        {"plugin:window|show", {{"label", "main"}}},
        {"plugin:window|close", json::object()},
        {"plugin:window|is_visible", json::object()},
        {"plugin:window|is_focused", json::object()},
        {"plugin:window|inner_size", json::object()},
        {"plugin:window|outer_position", json::object()},
        {"plugin:window|scale_factor", json::object()},
        {"plugin:window|current_monitor", json::object()},
        {"plugin:window|available_monitors", json::object()},
        {"plugin:window|monitor_from_point", {{"x", 1}, {"y", 2}}},
        {"plugin:window|cursor_position", json::object()},
        {"plugin:window|theme", json::object()},
        {"plugin:window|start_dragging", json::object()},
        {"plugin:window|internal_toggle_maximize", json::object()},
        {"plugin:window|set_badge_count", {{"value", 3}}},
        {"plugin:window|set_size", {{"value", {{"width", 100}, {"height", 80}}}}, "pet"},
        {"plugin:window|set_position", {{"value", {{"x", 10}, {"y", 20}}}}, "pet"},
        {"plugin:webview|webview_size", json::object()},
        {"plugin:webview|webview_hide", json::object(), "pet"},
    };
    for (const auto& c : cases) EXPECT_EQ(error_of(call(*app, c.command, c.args, c.window)), kServeWindows) << c.command;
}

// The options are all valid ones, with and without an "options" object and from both windows, so
// the missing desktop is what gets reported.
TEST(WindowCommandsInServeMode, DialogsAnswerThatServeModeHasNone) {
    auto app = serve_app();
    const std::vector<Case> cases = {
        {"plugin:dialog|open", {{"options", {{"multiple", true}}}}},
        {"plugin:dialog|open", json::object(), "pet"},
        {"plugin:dialog|save", {{"options", {{"defaultPath", "/tmp/a.txt"}}}}},
        {"plugin:dialog|message", {{"message", "hello"}, {"kind", "warning"}}},
    };
    for (const auto& c : cases) EXPECT_EQ(error_of(call(*app, c.command, c.args, c.window)), kServeDialogs) << c.command;
}

// These answers come from the configuration or are true without a desktop. Listing windows or
// webviews gives an empty array here, not the serve mode error, so a page can loop over the
// result.
TEST(WindowCommandsInServeMode, TheApplicationCommandsAnswerWithoutAWindow) {
    auto app = serve_app();
    EXPECT_EQ(call(*app, "plugin:app|name", json::object()), json("Tarnix"));
    EXPECT_EQ(call(*app, "plugin:app|version", json::object()), json("1.2.3"));
    EXPECT_EQ(call(*app, "plugin:app|identifier", json::object(), "pet"), json("com.example.tarnix"));
    EXPECT_EQ(call(*app, "plugin:app|supports_multiple_windows", json::object()), json(false));
    EXPECT_EQ(call(*app, "plugin:window|get_all_windows", json::object()), json::array());
    EXPECT_EQ(call(*app, "plugin:webview|get_all_webviews", json::object()), json::array());
}

// A "label" in the arguments picks the window; without one the command acts on the window that
// called. So hide with label pet changes pet alone, and is_visible without a label then gives
// false from pet and true from main.
TEST(WindowPluginCommands, NameTheirWindowOrTheCallingOne) {
    auto h = windowed_app();
    EXPECT_EQ(call(*h.app, "plugin:window|hide", {{"label", "pet"}}), json(nullptr));
    // Read from the front end's own state, so the effect is checked and not just the answer.
    EXPECT_FALSE(h.frontend->windows.at("pet")->visible);
    EXPECT_TRUE(h.frontend->windows.at("main")->visible);
    EXPECT_EQ(call(*h.app, "plugin:window|is_visible", json::object(), "pet"), json(false));
    EXPECT_EQ(call(*h.app, "plugin:window|is_visible", json::object(), "main"), json(true));
    EXPECT_EQ(call(*h.app, "plugin:window|show", json::object(), "pet"), json(nullptr));
    EXPECT_TRUE(h.frontend->windows.at("pet")->visible);

    EXPECT_EQ(error_of(call(*h.app, "plugin:window|show", {{"label", "nowhere"}})), "window not found: nowhere");
    // An unknown label is quoted in the error, so a label of 100000 bytes must be shortened there.
    // The checks below want the start of it kept and the whole message under 400 bytes.
    const std::string hostile(100000, 'x');
    const auto long_label = error_of(call(*h.app, "plugin:window|title", {{"label", hostile}}));
    EXPECT_TRUE(long_label.starts_with("window not found: xxx")) << long_label.substr(0, 80);
    EXPECT_LT(long_label.size(), 400u);

    EXPECT_EQ(call(*h.app, "plugin:window|get_all_windows", json::object()), json({"main", "pet"}));
    // The outer braces make an array and the inner ones objects, one per window, because only
    // pairs that begin with a string are read as object members.
    EXPECT_EQ(call(*h.app, "plugin:webview|get_all_webviews", json::object()),
              json({{{"label", "main"}, {"windowLabel", "main"}}, {{"label", "pet"}, {"windowLabel", "pet"}}}));
    // A window that only keeps its state knows no sizes: it says so rather than make one up.
    EXPECT_EQ(error_of(call(*h.app, "plugin:window|inner_size", json::object())), "not supported on this platform");
    EXPECT_EQ(error_of(call(*h.app, "plugin:window|activity_name", json::object())), "not supported on this platform");
    EXPECT_EQ(error_of(call(*h.app, "plugin:app|register_listener", json::object())), "not supported on this platform");
}

TEST(WindowPluginCommands, MenusImagesAndResourcesAnswerWhatHoldsHere) {
    auto app = serve_app();
    // The refused id is named in the message, while the tray lookup below answers null: finding
    // nothing is a result, not an error.
    EXPECT_EQ(error_of(call(*app, "plugin:resources|close", {{"rid", 42}})), "resource id 42 is invalid");
    EXPECT_EQ(call(*app, "plugin:tray|get_by_id", {{"id", "nowhere"}}, "pet"), json(nullptr));
    for (const auto* command : {"plugin:menu|new", "plugin:menu|popup", "plugin:tray|new", "plugin:image|from_bytes"})
        EXPECT_EQ(error_of(call(*app, command, json::object())), "not supported on this platform") << command;
}

TEST(WindowPluginCommands, RefuseTitlesSizesAndPositionsNoWindowCouldTake) {
    auto h = windowed_app();
    // The values lie outside the limits: 5000 bytes against 4096, 0 and 40000 against 1 to 32767,
    // -40000 against -32767. The length given with "a\0b" is needed, since a string built from the
    // literal alone would end at the NUL. The bytes ff and fe occur nowhere in valid UTF-8.
    const std::vector<std::pair<Case, std::string>> cases = {
        {{"plugin:window|set_title", {{"value", std::string("a\0b", 3)}}}, "the title contains a NUL byte"},
        {{"plugin:window|set_title", {{"value", std::string("\xff\xfe")}}}, "the title is not valid UTF-8"},
        {{"plugin:window|set_title", {{"value", std::string(5000, 't')}}}, "the title is longer than 4096 bytes"},
        {{"plugin:window|set_size", {{"value", {{"width", 0}, {"height", 10}}}}, "pet"},
         "a window size is 1 to 32767 pixels each way"},
        {{"plugin:window|set_size", {{"value", {{"width", 40000}, {"height", 10}}}}, "pet"},
         "a window size is 1 to 32767 pixels each way"},
        {{"plugin:window|set_position", {{"value", {{"x", -40000}, {"y", 0}}}}, "pet"},
         "a window position is -32767 to 32767 pixels each way"},
    };
    for (const auto& [c, error] : cases) EXPECT_EQ(error_of(call(*h.app, c.command, c.args, c.window)), error) << c.command;
    // Wrong kinds of values are refused by the argument readers, naming the field.
    const auto wrong = error_of(call(*h.app, "plugin:window|set_size", {{"value", {{"width", "wide"}, {"height", 1}}}}, "pet"));
    // Only the field name is looked for, which leaves the reader free to word the rest.
    EXPECT_NE(wrong.find("field `width`"), std::string::npos) << wrong;
    // set_size is the pet's only.
    EXPECT_EQ(error_of(call(*h.app, "plugin:window|set_size", {{"value", {{"width", 10}, {"height", 10}}}})),
              "Command plugin:window|set_size not allowed by ACL");
}

// Windows that keep only state make the order visible: valid options end in the error about
// needing a desktop window, as the last check shows, so any other message proves the options were
// examined first.
TEST(DialogCommands, RefuseOptionsNoDialogCouldShowBeforeLookingForAWindow) {
    auto h = windowed_app();
    // Both lists go well past the limit of 64, with 5000 filters and 1000 extensions. Each entry
    // is valid by itself, so the count is the only ground for refusal.
    json many_filters = json::array();
    for (int i = 0; i < 5000; ++i) many_filters.push_back({{"name", "f"}, {"extensions", {"txt"}}});
    json many_extensions = json::array();
    for (int i = 0; i < 1000; ++i) many_extensions.push_back("e" + std::to_string(i));
    // Each case breaks one rule. "\xc3" opens a two-byte UTF-8 sequence that never finishes, and
    // the 7 in the default path counts the five bytes of "/tmp/", the NUL and the x. An empty
    // button label is refused, though a dialog title may be empty and then falls back to a
    // default.
    const std::vector<std::pair<Case, std::string>> cases = {
        {{"plugin:dialog|open", {{"options", {{"title", std::string("a\0b", 3)}}}}}, "the title contains a NUL byte"},
        {{"plugin:dialog|open", {{"options", {{"title", std::string("bad \xc3")}}}}}, "the title is not valid UTF-8"},
        {{"plugin:dialog|open", {{"options", {{"defaultPath", std::string("/tmp/\0x", 7)}}}}},
         "the default path contains a NUL byte"},
        {{"plugin:dialog|save", {{"options", {{"defaultPath", std::string("/tmp/\xff.txt")}}}}},
         "the default path is not valid UTF-8"},
        {{"plugin:dialog|open", {{"options", {{"filters", many_filters}}}}}, "a dialog takes at most 64 filters"},
        {{"plugin:dialog|save", {{"options", {{"filters", {{{"name", "n"}, {"extensions", many_extensions}}}}}}}},
         "a filter takes at most 64 extensions"},
        {{"plugin:dialog|open", {{"options", {{"filters", {{{"name", std::string(300000, 'n')}, {"extensions", {"md"}}}}}}}}},
         "a filter name is longer than 256 bytes"},
        {{"plugin:dialog|open", {{"options", {{"filters", {{{"name", "n"}, {"extensions", json::array()}}}}}}}},
         "a filter needs at least one extension"},
        {{"plugin:dialog|open", {{"options", {{"filters", {{{"name", "n"}, {"extensions", {"../*"}}}}}}}}},
         "`../*` is not a file extension (letters without a dot, or `*`)"},
        {{"plugin:dialog|open", {{"options", {{"filters", {{{"name", "n"}, {"extensions", {"."}}}}}}}}},
         "`.` is not a file extension (letters without a dot, or `*`)"},
        {{"plugin:dialog|message", {{"message", std::string(70000, 'm')}}}, "the message is longer than 65536 bytes"},
        {{"plugin:dialog|message", {{"message", "hi"}, {"okLabel", ""}}}, "the button label is empty"},
        {{"plugin:dialog|message", {{"message", std::string("\0", 1)}}}, "the message contains a NUL byte"},
    };
    // The arguments are cut to 120 bytes in the failure message because some cases carry hundreds
    // of thousands.
    for (const auto& [c, error] : cases)
        EXPECT_EQ(error_of(call(*h.app, c.command, c.args, c.window)), error) << c.args.dump().substr(0, 120);

    const auto kind = error_of(call(*h.app, "plugin:dialog|message", {{"message", "hi"}, {"kind", "loud"}}));
    EXPECT_NE(kind.find("one of `info`, `warning`, `error`"), std::string::npos) << kind;
    const auto filters = error_of(call(*h.app, "plugin:dialog|open", {{"options", {{"filters", "txt"}}}}));
    EXPECT_NE(filters.find("field `filters`"), std::string::npos) << filters;
    // Good options get as far as the window, which here has no toolkit behind it.
    EXPECT_EQ(error_of(call(*h.app, "plugin:dialog|open",
                            {{"options", {{"multiple", true}, {"filters", {{{"name", "Docs"}, {"extensions", {"md", "*"}}}}}}}})),
              "the system dialogs need a window of the desktop");
}

// A title that is given and not empty wins, even for a folder dialog; otherwise the two flags
// choose the default, so an empty title with the second flag set gives "Save".
TEST(DialogOptions, TitlesAndFilterPatterns) {
    EXPECT_EQ(framework::dialog_title(std::nullopt, false, false), "Open");
    EXPECT_EQ(framework::dialog_title(std::nullopt, true, false), "Choose a folder");
    EXPECT_EQ(framework::dialog_title(std::string(""), false, true), "Save");
    EXPECT_EQ(framework::dialog_title(std::string("Pick"), true, false), "Pick");
    framework::DialogFilter f;
    f.name = "Images";
    // Each letter becomes a pair of both cases, so PNG turns into "*.[pP][nN][gG]" and matches
    // either case. Digits stay as they are, a leading dot is dropped so that ".md" does not give
    // two dots, the inner dot of "tar.gz" is kept, and "*" stays bare so that it also matches
    // names without an extension.
    f.extensions = {"PNG", ".md", "*", "tar.gz", "7z"};
    EXPECT_EQ(framework::filter_patterns(f),
              (std::vector<std::string>{"*.[pP][nN][gG]", "*.[mM][dD]", "*", "*.[tT][aA][rR].[gG][zZ]", "*.7[zZ]"}));
}

// Each line is judged alone: a bad one is left out and the rest keep their order. Lines may end in
// CRLF or LF, and spaces around them are ignored.
TEST(FileDrop, TakesTheLocalFilesOfAUriListAndNothingElse) {
    using framework::local_paths_of_uri_list;
    // Four of the eleven lines survive. The host must be empty or localhost and the path absolute;
    // escapes are decoded first and the result checked, so %00 and %FF drop their lines while
    // %E8%AE%A1%E5%88%92 becomes two characters.
    const std::string list =
        "# dragged from a file manager\r\n"
        "file:///home/u/plan%20one.md\r\n"
        "file://localhost/tmp/a.txt\r\n"
        "  file:///tmp/spaced.txt  \n"
        "https://example.com/x.txt\r\n"
        "file://elsewhere.example/etc/passwd\r\n"
        "file:relative.txt\r\n"
        "file:///tmp/nul%00byte\r\n"
        "file:///tmp/bad%FFbyte\r\n"
        "file:///tmp/%E8%AE%A1%E5%88%92.md\r\n"
        "/not/a/uri\r\n";
    EXPECT_EQ(local_paths_of_uri_list(list),
              (std::vector<std::string>{"/home/u/plan one.md", "/tmp/a.txt", "/tmp/spaced.txt", "/tmp/计划.md"}));
    EXPECT_TRUE(local_paths_of_uri_list("").empty());
    EXPECT_TRUE(local_paths_of_uri_list(std::string("file:///tmp/a\0b", 14)).empty());
}

TEST(FileDrop, AHugeUriListIsBounded) {
    using framework::local_paths_of_uri_list;
    std::string many;
    // The numbered names show which paths are kept: the last one must carry the limit minus one,
    // so it is the first paths that are taken, in order.
    for (int i = 0; i < 5000; ++i) many += "file:///tmp/f" + std::to_string(i) + "\r\n";
    const auto paths = local_paths_of_uri_list(many);
    // ASSERT ends the test here on a wrong count, so back() is not reached with an empty list.
    ASSERT_EQ(paths.size(), framework::kMaxDroppedPaths);
    EXPECT_EQ(paths.back(), "/tmp/f" + std::to_string(framework::kMaxDroppedPaths - 1));
    // One line longer than the bound: nothing of it is taken, and nothing breaks.
    const std::string one_long = "file:///tmp/" + std::string(framework::kMaxUriListBytes + 10, 'a');
    // The cut falls among the a's. Taking what is left would give a shorter path that nobody
    // dropped, so the line yields nothing.
    EXPECT_TRUE(local_paths_of_uri_list(one_long).empty());
    // A line cut by the bound is left out; the whole ones before it are taken.
    std::string cut = "file:///tmp/first\n" + one_long;
    EXPECT_EQ(local_paths_of_uri_list(cut), std::vector<std::string>{"/tmp/first"});
}

}  // namespace
