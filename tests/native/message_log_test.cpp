// A conversation's message log changed in place by the host, through the real
// command bridge on real files in a temporary home folder: appends keep every
// complete line and end a torn one first, replacements and removals act on
// the line of a message id as the page reads it, and nothing outside the
// log's own place is ever touched.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "env_override.hpp"
#include "framework/app.hpp"
#include "host_process.hpp"
#include "app/command_table.hpp"
#include "conversations/message_log.hpp"
#include "test_app.hpp"

namespace fs = std::filesystem;
using framework::json;

namespace {

// Parent folders are made on the way, so a case can write a log into an empty home. The stream is
// a temporary that closes at the end of the statement, so the bytes are in the file before the
// next command runs. Binary mode keeps torn characters and line ends exactly as given.
void write_text(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
}

// A file that is missing reads as an empty string, so a test that must tell "no log" from "empty
// log" has to ask fs::exists as well.
std::string read_text(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Turns the callback style of invoke into a plain return value, always speaking as the window
// "main". The promise is shared with the callback because an answer may arrive after the wait
// below has given up, and it must still find a live promise to set.
framework::CommandResult call(framework::App& app, const std::string& command, json args) {
    auto promise = std::make_shared<std::promise<framework::CommandResult>>();
    auto answer = promise->get_future();
    app.invoke(framework::Request{command, std::move(args), "main",
                                  [promise](framework::CommandResult r) { promise->set_value(std::move(r)); }});
    // A command that never answers becomes an ordinary error here, so the test fails with a
    // message and does not block for good.
    if (answer.wait_for(std::chrono::seconds(20)) != std::future_status::ready)
        return std::unexpected(std::string("<no answer within 20 s>"));
    return answer.get();
}

// dump() escapes line breaks inside the content, so the result is a single line. It carries no
// line end of its own; the append command adds that.
std::string line(const std::string& id, const std::string& content = "x") {
    return json{{"id", id}, {"role", "user"}, {"content", content}}.dump();
}

// Each test gets its own home folder and an application built on it. Members are destroyed in
// reverse order, so the folder, declared first, goes last.
class MessageLog : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(home_.path.empty());
        // HOME has to point at the temporary folder before the application is built and used,
        // since data() and log() expect its files below that path.
        env_.set("HOME", home_.path);
        framework::Builder b;
        b.commands(lib::command_table());
        b.own_command_policy(lib::own_command_allowed);
        b.frontend(std::make_unique<tarnix_test::RecordingFrontend>(
            std::make_shared<std::vector<tarnix_test::Delivered>>()));
        framework::AppContext ctx;
        // The identifier is also the last folder name in data(). The two must stay equal, or the
        // tests would read and write a different place from the one the commands use.
        ctx.config.identifier = "com.tarnix.app";
        auto app = b.build(std::move(ctx));
        ASSERT_TRUE(app.has_value()) << app.error();
        app_ = std::move(*app);
    }
    // The application ends here, while the changed HOME and the temporary folder are both still in
    // place.
    void TearDown() override { app_.reset(); }

    fs::path data() const { return fs::path(home_.path) / "Library/Application Support/com.tarnix.app"; }
    fs::path log(const std::string& id = "c1") const { return data() / "conversations" / id / "messages.jsonl"; }
    // Lies in the same home but not under data(), which makes it a target that links can point to
    // and no command may reach.
    fs::path outside() const { return fs::path(home_.path) / "outside"; }

    framework::CommandResult append(const std::vector<std::string>& lines, const std::string& id = "c1") {
        return call(*app_, "append_message_lines", {{"conversationId", id}, {"lines", lines}});
    }

    tarnix_test::TempDir home_;
    tarnix_test::EnvOverride env_;
    std::unique_ptr<framework::App> app_;
};

struct AppendCase {
    const char* name;
    const char* before;   // nullptr: no log yet
    const char* after;    // the log once "{"id":"n1",...}" and "{"id":"n2",...}" went in, with N for them
};

TEST_F(MessageLog, AnAppendKeepsEveryCompleteLineAndEndsATornOne) {
    // This is what one append of both lines must add to the log: each line followed by its own
    // line end.
    const std::string added = line("n1") + "\n" + line("n2") + "\n";
    // A torn line is neither repaired nor dropped; it only gets a line end, so that the new text
    // starts on its own line. The log {"id": thus becomes that same text, a line end, then the two
    // lines. A log that already ends in a line end gets no extra one, even after a blank line. The
    // bytes E4 B8 are the first two of a three-byte UTF-8 character and must survive unchanged.
    const std::vector<AppendCase> cases = {
        {"no log yet", nullptr, "N"},
        {"an empty log", "", "N"},
        {"a log whose last line is ended", "{\"id\":\"m1\"}\n", "{\"id\":\"m1\"}\nN"},
        {"a log whose last line was cut by a crash", "{\"id\":\"m1\"}\n{\"id\":\"m2\",\"ro", "{\"id\":\"m1\"}\n{\"id\":\"m2\",\"ro\nN"},
        {"a torn line cut inside a character", "{\"id\":\"m1\"}\n{\"id\":\"m2\",\"content\":\"\xE4\xB8",
         "{\"id\":\"m1\"}\n{\"id\":\"m2\",\"content\":\"\xE4\xB8\nN"},
        {"a log of one torn line", "{\"id\":", "{\"id\":\nN"},
        {"blank lines stay as they are", "{\"id\":\"m1\"}\n\n", "{\"id\":\"m1\"}\n\nN"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Removing the whole data folder, not just the log, means the case without a log also
        // checks that the append creates the folders it needs.
        fs::remove_all(data());
        if (c.before) write_text(log(), c.before);
        auto answer = append({line("n1"), line("n2")});
        ASSERT_TRUE(answer.has_value()) << answer.error();
        EXPECT_EQ(*answer, json(nullptr));
        std::string expected = c.after;
        // Only the first capital N is replaced, so an expected text must hold exactly that one.
        // Without it, find returns npos and replace throws.
        expected.replace(expected.find('N'), 1, added);
        EXPECT_EQ(read_text(log()), expected);
    }
}

TEST_F(MessageLog, ANewLogIsPrivateToTheUser) {
    ASSERT_TRUE(append({line("m1")}).has_value());
    struct stat st {};
    ASSERT_EQ(::stat(log().c_str(), &st), 0);
    // The mask drops the file type bits and leaves the permissions: 0600 is read and write for the
    // owner and nothing for anyone else.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(MessageLog, AppendsOneAfterAnotherStayInOrderAndConcurrentOnesNeverTearALine) {
    // Each append waits for its answer before the next one starts, so here the exact order of the
    // lines is part of the promise.
    for (int i = 0; i < 50; ++i) ASSERT_TRUE(append({line("s" + std::to_string(i))}).has_value());
    std::string expected;
    for (int i = 0; i < 50; ++i) expected += line("s" + std::to_string(i)) + "\n";
    EXPECT_EQ(read_text(log()), expected);

    // Many at once, of lines long enough to need several writes of a pipe-sized buffer.
    std::vector<std::future<framework::CommandResult>> pending;
    // std::launch::async gives each append a thread of its own; the default policy could put them
    // off until get() and run them one by one. All of them share one application and one log.
    for (int i = 0; i < 16; ++i)
        pending.push_back(std::async(std::launch::async, [this, i] {
            // Each task fills its line with one letter, from 'a' for 0 to 'p' for 15, at 200000
            // characters a line.
            return append({line("p" + std::to_string(i), std::string(200000, 'a' + static_cast<char>(i)))});
        }));
    for (auto& p : pending) ASSERT_TRUE(p.get().has_value());
    // The log is read only after every future has been collected, so no append is still under way.
    const auto text = read_text(log());
    std::size_t whole = 0;
    // Goes through the log one line end at a time. The order of the concurrent lines is left open;
    // what counts is that each piece is a complete record, and two appends mixed into one another
    // would not parse as such.
    for (std::size_t from = 0; from < text.size();) {
        const auto nl = text.find('\n', from);
        ASSERT_NE(nl, std::string::npos) << "the log does not end with a line end";
        EXPECT_TRUE(lib::line_message_id(std::string_view(text).substr(from, nl - from)).has_value());
        ++whole;
        from = nl + 1;
    }
    // The 50 appends made in order and the 16 concurrent ones give 66 lines, so none was lost and
    // none was split in two.
    EXPECT_EQ(whole, 66u);
}

// The before hook changes the prepared folders just ahead of the command and may be null. The
// error is a fragment to look for in the answer, not the full text. A null error marks the one
// case that is sent from another window and uses neither command nor args.
struct RefusedCase {
    const char* name;
    std::function<void(const fs::path& data, const fs::path& outside)> before;
    const char* command;
    json args;
    const char* error;
};

TEST_F(MessageLog, BadInputAndLinksAreRefusedAndLeaveEverythingAsItWas) {
    // The target does not have to exist for a link to be made, which is what allows the case of a
    // dangling link.
    const auto link_to = [](const fs::path& target, const fs::path& at) {
        fs::create_directories(at.parent_path());
        fs::create_symlink(target, at);
    };
    const std::string ok = line("m9");
    // The cases without a hook are refused for their arguments alone, the ones with a hook for
    // what stands in the file system. The NUL cases give the string length explicitly, since a
    // plain literal would end at the NUL. A single line of exactly kMaxMessageLinesBytes is
    // already too much.
    const std::vector<RefusedCase> cases = {
        {"an id that climbs", nullptr, "append_message_lines", {{"conversationId", "../c1"}, {"lines", {ok}}},
         "invalid args `conversationId` for command `append_message_lines`: not a conversation id"},
        {"an id with a slash", nullptr, "remove_message_lines", {{"conversationId", "c1/x"}, {"messageIds", {"m1"}}},
         "not a conversation id"},
        {"an absolute path for an id", nullptr, "replace_message_line",
         {{"conversationId", "/tmp"}, {"messageId", "m1"}, {"line", ok}}, "not a conversation id"},
        {"an empty id", nullptr, "append_message_lines", {{"conversationId", ""}, {"lines", {ok}}}, "not a conversation id"},
        {"an id too long", nullptr, "append_message_lines", {{"conversationId", std::string(129, 'a')}, {"lines", {ok}}},
         "not a conversation id"},
        {"a NUL in the id", nullptr, "append_message_lines", {{"conversationId", std::string("c1\0x", 4)}, {"lines", {ok}}},
         "not a conversation id"},
        {"a line break inside a line", nullptr, "append_message_lines",
         {{"conversationId", "c1"}, {"lines", {ok + "\n" + ok}}}, "invalid args `lines` for command `append_message_lines`: a line break inside a line"},
        {"a NUL inside a line", nullptr, "replace_message_line",
         {{"conversationId", "c1"}, {"messageId", "m1"}, {"line", std::string("{\"id\":\"m1\0\"}", 12)}},
         "a NUL byte inside a line"},
        {"an empty line", nullptr, "append_message_lines", {{"conversationId", "c1"}, {"lines", {""}}}, "an empty line"},
        {"lines over the size bound", nullptr, "append_message_lines",
         {{"conversationId", "c1"}, {"lines", {std::string(lib::kMaxMessageLinesBytes, 'x')}}}, "bytes"},
        {"an empty message id", nullptr, "replace_message_line", {{"conversationId", "c1"}, {"messageId", ""}, {"line", ok}},
         "an empty message id"},
        {"a link at the log", [&](const fs::path& d, const fs::path& o) {
             // The real log has to go first, because create_symlink fails on a path that is
             // already taken.
             fs::remove(d / "conversations/c1/messages.jsonl");
             link_to(o / "keep.jsonl", d / "conversations/c1/messages.jsonl");
         },
         "append_message_lines", {{"conversationId", "c1"}, {"lines", {ok}}},
         "could not append to conversations/c1/messages.jsonl: it is a symbolic link"},
        {"a dangling link at the log", [&](const fs::path& d, const fs::path& o) {
             fs::remove(d / "conversations/c1/messages.jsonl");
             link_to(o / "nothing-here.jsonl", d / "conversations/c1/messages.jsonl");
         },
         "append_message_lines", {{"conversationId", "c1"}, {"lines", {ok}}}, "it is a symbolic link"},
        {"a link in place of the conversation's folder", [&](const fs::path& d, const fs::path& o) {
             // An append that followed this link would create messages.jsonl in the outside
             // folder, which is what the last check of the loop looks for.
             link_to(o, d / "conversations/q1");
         },
         "append_message_lines", {{"conversationId", "q1"}, {"lines", {ok}}},
         "could not append to conversations/q1/messages.jsonl: a symbolic link or something other than a folder is in the way"},
        {"a link in place of conversations", [&](const fs::path& d, const fs::path& o) {
             // Here the link sits one level higher, above the conversation's folder, so checking
             // only the last folder of the path would not be enough.
             fs::rename(d / "conversations", d / "moved");
             link_to(o, d / "conversations");
         },
         "replace_message_line", {{"conversationId", "c1"}, {"messageId", "m1"}, {"line", ok}},
         "could not read conversations/c1/messages.jsonl: a symbolic link or something other than a folder"},
        {"a link at the log for a removal", [&](const fs::path& d, const fs::path& o) {
             fs::remove(d / "conversations/c1/messages.jsonl");
             link_to(o / "keep.jsonl", d / "conversations/c1/messages.jsonl");
         },
         "remove_message_lines", {{"conversationId", "c1"}, {"messageIds", {"m1"}}},
         "could not read conversations/c1/messages.jsonl: it is a symbolic link"},
        {"a folder at the log", [](const fs::path& d, const fs::path&) {
             fs::remove(d / "conversations/c1/messages.jsonl");
             fs::create_directories(d / "conversations/c1/messages.jsonl");
         },
         "append_message_lines", {{"conversationId", "c1"}, {"lines", {ok}}}, "it is a folder"},
        {"a file in place of the conversation's folder", [](const fs::path& d, const fs::path&) {
             write_text(d / "conversations/q2", "a file");
         },
         "append_message_lines", {{"conversationId", "q2"}, {"lines", {ok}}}, "other than a folder is in the way"},
        {"another window", nullptr, "", {}, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // remove_all deletes a link itself and not what it points to, so links left by the case
        // before do no harm. Both places are then filled anew, and no case depends on another.
        fs::remove_all(data());
        fs::remove_all(outside());
        write_text(log(), "{\"id\":\"m1\"}\n");
        write_text(outside() / "keep.jsonl", "{\"id\":\"m1\",\"outside\":true}\n");
        if (c.before) c.before(data(), outside());
        if (c.error == nullptr) {
            // Only the main window may change a log.
            auto promise = std::make_shared<std::promise<framework::CommandResult>>();
            auto answer = promise->get_future();
            // The helper call() always speaks as "main", so this request is built by hand. Its
            // arguments are well formed, which leaves the window "pet" as the only difference from
            // a permitted append.
            app_->invoke(framework::Request{"append_message_lines", {{"conversationId", "c1"}, {"lines", {ok}}}, "pet",
                                            [promise](framework::CommandResult r) { promise->set_value(std::move(r)); }});
            ASSERT_EQ(answer.wait_for(std::chrono::seconds(20)), std::future_status::ready);
            EXPECT_FALSE(answer.get().has_value());
        } else {
            auto answer = call(*app_, c.command, c.args);
            ASSERT_FALSE(answer.has_value()) << answer->dump();
            EXPECT_NE(answer.error().find(c.error), std::string::npos) << answer.error();
        }
        EXPECT_EQ(read_text(outside() / "keep.jsonl"), "{\"id\":\"m1\",\"outside\":true}\n");
        // A hook may have removed, replaced or moved the log, so its old content can be expected
        // only where no hook ran. The outside file is checked in every case.
        if (!c.before) {
            EXPECT_EQ(read_text(log()), "{\"id\":\"m1\"}\n");
        }
        EXPECT_FALSE(fs::exists(outside() / "messages.jsonl"));
    }
}

// The answer is a string for a replacement, "replaced" or "appended", and the number of removed
// lines for a removal. An after of "" means a log with nothing in it, unlike nullptr.
struct RewriteCase {
    const char* name;
    const char* before;   // nullptr: no log
    const char* command;
    json args;            // conversationId c1 added
    json answer;
    const char* after;    // nullptr: no log
};

TEST_F(MessageLog, ReplacementsAndRemovalsActOnTheLinesOfTheirIds) {
    const std::string r = "{\"id\":\"m2\",\"content\":\"new\"}";
    // A replacement changes one line, the first match or with last the final one; a removal takes
    // every match, so m2 and m3 give 3 when m2 occurs twice. Only a top-level id in a line that
    // parses is a match. A replacement also trims the end of the log: after m3, a blank line and a
    // line holding a space shrink to one line end, while the blank line before m3 stays. A removal
    // that finds nothing keeps even trailing spaces.
    const std::vector<RewriteCase> cases = {
        {"the first line of the id is replaced", "{\"id\":\"m1\"}\n{\"id\":\"m2\",\"v\":1}\n{\"id\":\"m2\",\"v\":2}\n",
         "replace_message_line", {{"messageId", "m2"}, {"line", r}}, "replaced",
         "{\"id\":\"m1\"}\n{\"id\":\"m2\",\"content\":\"new\"}\n{\"id\":\"m2\",\"v\":2}\n"},
        {"with last, the last line of the id", "{\"id\":\"m2\",\"v\":1}\n{\"id\":\"m2\",\"v\":2}\n{\"id\":\"m3\"}\n",
         "replace_message_line", {{"messageId", "m2"}, {"line", r}, {"last", true}}, "replaced",
         "{\"id\":\"m2\",\"v\":1}\n{\"id\":\"m2\",\"content\":\"new\"}\n{\"id\":\"m3\"}\n"},
        {"a missing id is appended", "{\"id\":\"m1\"}\n", "replace_message_line", {{"messageId", "m2"}, {"line", r}},
         "appended", "{\"id\":\"m1\"}\n{\"id\":\"m2\",\"content\":\"new\"}\n"},
        {"a missing id after a torn line is appended on a line of its own", "{\"id\":\"m1\"}\n{\"id\":\"m2\",\"co",
         "replace_message_line", {{"messageId", "m2"}, {"line", r}}, "appended",
         "{\"id\":\"m1\"}\n{\"id\":\"m2\",\"co\n{\"id\":\"m2\",\"content\":\"new\"}\n"},
        {"no log: the line starts one", nullptr, "replace_message_line", {{"messageId", "m2"}, {"line", r}}, "appended",
         "{\"id\":\"m2\",\"content\":\"new\"}\n"},
        {"the id only inside another field does not count",
         "{\"id\":\"m1\",\"content\":\"see \\\"m2\\\"\"}\n{\"id\":\"m2\"}\n", "replace_message_line",
         {{"messageId", "m2"}, {"line", r}}, "replaced",
         "{\"id\":\"m1\",\"content\":\"see \\\"m2\\\"\"}\n{\"id\":\"m2\",\"content\":\"new\"}\n"},
        {"an id nested deeper does not count", "{\"x\":{\"id\":\"m2\"}}\n{\"id\":\"m2\"}\n", "replace_message_line",
         {{"messageId", "m2"}, {"line", r}, {"last", false}}, "replaced",
         "{\"x\":{\"id\":\"m2\"}}\n{\"id\":\"m2\",\"content\":\"new\"}\n"},
        {"lines that do not parse stay untouched", "{\"id\":\"m2\",\n{\"id\":\"m2\"} x\n{\"id\":\"m2\"}\n",
         "replace_message_line", {{"messageId", "m2"}, {"line", r}}, "replaced",
         "{\"id\":\"m2\",\n{\"id\":\"m2\"} x\n{\"id\":\"m2\",\"content\":\"new\"}\n"},
        {"trailing whitespace is cut by a replacement, blank lines inside stay",
         "{\"id\":\"m2\"}\n\n{\"id\":\"m3\"}\n\n \n", "replace_message_line", {{"messageId", "m2"}, {"line", r}},
         "replaced", "{\"id\":\"m2\",\"content\":\"new\"}\n\n{\"id\":\"m3\"}\n"},
        {"removals take every line of the ids", "{\"id\":\"m1\"}\n{torn\n{\"id\":\"m2\"}\n{\"id\":\"m3\"}\n{\"id\":\"m2\"}\n",
         "remove_message_lines", {{"messageIds", {"m2", "m3"}}}, 3, "{\"id\":\"m1\"}\n{torn\n"},
        {"removing every line leaves an empty log", "{\"id\":\"m1\"}\n", "remove_message_lines",
         {{"messageIds", {"m1"}}}, 1, ""},
        {"removing an id that is not there writes nothing", "{\"id\":\"m1\"}\n\n  ", "remove_message_lines",
         {{"messageIds", {"m7"}}}, 0, "{\"id\":\"m1\"}\n\n  "},
        {"removing from no log", nullptr, "remove_message_lines", {{"messageIds", {"m1"}}}, 0, nullptr},
        {"an id written with escapes is the same id", "{\"\\u0069d\":\"m\\u0031\"}\n{\"id\":\"m2\"}\n",
         "remove_message_lines", {{"messageIds", {"m1"}}}, 1, "{\"id\":\"m2\"}\n"},
        {"the last of repeated id keys counts", "{\"id\":\"m1\",\"id\":\"m2\"}\n{\"id\":\"m2\",\"id\":5}\n",
         "remove_message_lines", {{"messageIds", {"m2"}}}, 1, "{\"id\":\"m2\",\"id\":5}\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(data());
        if (c.before) write_text(log(), c.before);
        // The case is const, so the conversation id goes into a copy. It is the same for all cases
        // and is left out of the table.
        json args = c.args;
        args["conversationId"] = "c1";
        auto answer = call(*app_, c.command, args);
        ASSERT_TRUE(answer.has_value()) << answer.error();
        EXPECT_EQ(*answer, c.answer);
        if (c.after) {
            EXPECT_EQ(read_text(log()), c.after);
        } else {
            // read_text would return "" for a missing file and for an empty one, so only exists()
            // can show that a removal without a log did not create one.
            EXPECT_FALSE(fs::exists(log()));
        }
    }
}

TEST(MessageLogLines, TheIdOfALineIsReadAsThePageReadsIt) {
    const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
        {R"({"id":"m1","role":"user"})", "m1"},
        {"  {\"id\" : \"m1\"}\r", "m1"},
        {R"({"role":"user","id":"m1"})", "m1"},
        {R"({"id":"\u4e2d\ud83d\ude00\n"})", "\xE4\xB8\xAD\xF0\x9F\x98\x80\n"},
        {R"({"id":"a","x":[1,-2.5e+3,{"id":"b"},[],{}],"y":null,"z":true})", "a"},
        {R"({"id":5})", std::nullopt},
        {R"({"id":"a","id":null})", std::nullopt},
        {R"({"x":{"id":"a"}})", std::nullopt},
        {R"(["id","a"])", std::nullopt},
        {R"("id")", std::nullopt},
        {R"({"id":"a"} {})", std::nullopt},
        {R"({"id":"a",})", std::nullopt},
        {R"({"id":"a\x"})", std::nullopt},
        {"{\"id\":\"a\tb\"}", std::nullopt},
        {R"({"id":"a","n":01})", std::nullopt},
        {R"({"id":"a","n":1.})", std::nullopt},
        {R"({"id":"a","n":.5})", std::nullopt},
        {R"({"id":"a","n":+1})", std::nullopt},
        {R"({"id":"a","t":tru})", std::nullopt},
        {R"({"id":"a")", std::nullopt},
        {"", std::nullopt},
        {std::string(100000, '[') + std::string(100000, ']'), std::nullopt},
        {"{\"id\":\"a\",\"deep\":" + std::string(100000, '[') + std::string(100000, ']') + "}", "a"},
    };
    for (const auto& [text, id] : cases) {
        // The deeply nested texts are over 200000 characters long, so a failure message shows just
        // the first 80.
        SCOPED_TRACE(text.substr(0, 80));
        EXPECT_EQ(lib::line_message_id(text), id);
    }
}

}  // namespace
