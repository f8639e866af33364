// The removals of conversation files through the real command bridge, on real
// files in a temporary home folder: each takes away exactly its own entry of
// the application-data folder, whatever the argument says and whatever links
// stand in the way, and leaves everything else byte for byte as it was.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <string>
#include <vector>

#include "env_override.hpp"
#include "framework/app.hpp"
#include "host_process.hpp"
#include "app/command_table.hpp"
#include "test_app.hpp"

namespace fs = std::filesystem;
using framework::json;

namespace {

// Makes the missing parent folders first, so cases can write at any depth. The stream is a
// temporary that closes at the end of the statement, so the text is in the file before the next
// step looks at it.
void write_text(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
}

// A file that cannot be opened reads as empty here, without an error.
std::string read_text(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Everything below a folder, links not followed: a path (relative) to what
// stands there ("dir", "file:" and its content, "link:" and its target).
std::map<std::string, std::string> tree_of(const fs::path& root) {
    std::map<std::string, std::string> tree;
    // By default this iterator lists a link to a folder but does not go into it, so a link to the
    // outside folder adds one entry and not a second copy of that tree.
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
        const auto& p = it->path();
        // Worked out from the text of the paths alone, so no link is resolved on the way.
        const auto rel = p.lexically_relative(root).string();
        // Has to come first: is_directory follows links and would record a link to a folder as
        // "dir", and a link to a file would be read as that file. A link swapped for its target
        // would then go unnoticed.
        if (fs::is_symlink(it->symlink_status())) tree[rel] = "link:" + fs::read_symlink(p).string();
        else if (it->is_directory()) tree[rel] = "dir";
        else tree[rel] = "file:" + read_text(p);
    }
    return tree;
}

// Sends one command as the main window and waits for its answer, turning the callback into a plain
// return value.
framework::CommandResult call(framework::App& app, const std::string& command, json args) {
    // Shared with the callback, so an answer that arrives after the wait has given up still finds
    // a living promise.
    auto promise = std::make_shared<std::promise<framework::CommandResult>>();
    auto answer = promise->get_future();
    app.invoke(framework::Request{command, std::move(args), "main",
                                  [promise](framework::CommandResult r) { promise->set_value(std::move(r)); }});
    // A command that never answers becomes an error with a text of its own. It fails a case that
    // expects success, and also one that expects an error, because the expected words are not in
    // it.
    if (answer.wait_for(std::chrono::seconds(20)) != std::future_status::ready)
        return std::unexpected(std::string("<no answer within 20 s>"));
    return answer.get();
}

// One call of a removal command: how the folders are changed beforehand, what it must answer and
// which entries must be gone. An error and removed entries can stand together, as a call may fail
// in one place and still remove in another.
struct RemovalCase {
    const char* name;
    std::function<void(const fs::path& data, const fs::path& outside)> before;  // beyond the common layout
    const char* command;
    json args;
    const char* error;                  // a part of the error text; nullptr: answers null
    std::vector<std::string> removed;   // what goes, relative to the home folder (with all below it)
};

// Runs the real commands in an application whose home is a temporary folder. lay_out puts the same
// files there before each case, and tree_of(home()) taken before and after the call shows
// everything the call changed.
class ConversationFiles : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(home_.path.empty());
        // Set before the application is built, so neither building it nor a later command can see
        // the real home folder and remove files there.
        env_.set("HOME", home_.path);
        framework::Builder b;
        // Only the command table is registered; the removals need none of the plugins.
        b.commands(lib::command_table());
        b.frontend(std::make_unique<tarnix_test::RecordingFrontend>(
            std::make_shared<std::vector<tarnix_test::Delivered>>()));
        framework::AppContext ctx;
        // Names the application's data folder. It has to agree with data() and with the three path
        // constants below, or the commands would work on a folder the tests never fill.
        ctx.config.identifier = "com.tarnix.app";
        auto app = b.build(std::move(ctx));
        ASSERT_TRUE(app.has_value()) << app.error();
        app_ = std::move(*app);
    }
    // Ends the application while its home folder and HOME are still in place.
    void TearDown() override { app_.reset(); }

    fs::path home() const { return home_.path; }
    fs::path data() const { return home() / "Library/Application Support/com.tarnix.app"; }
    // Outside the data folder but inside home, so a command that strays into it changes the
    // compared tree.
    fs::path outside() const { return home() / "outside"; }

    // Two conversations with every kind of file they hold, their session
    // folders, the index and its copies, and a folder outside the data folder.
    void lay_out() {
        // Also clears what earlier cases left, such as folders they renamed within the data
        // folder. remove_all deletes links without following them; outside is emptied separately
        // because a case may have written there.
        fs::remove_all(data());
        fs::remove_all(outside());
        const auto conv = data() / "conversations";
        for (const std::string id : {"abc123", "zz9"}) {
            write_text(conv / id / "messages.jsonl", "{\"id\":\"m1\"}\n");
            write_text(conv / id / "checkpoint.json", "{\"turnCount\":1}");
            write_text(conv / id / "results/call_1.txt", "long result of " + id);
            write_text(conv / id / "outputs/images/a.png", "png");
            write_text(conv / id / "outputs/files/deep/er/b.txt", "snapshot");
            write_text(data() / "sessions" / id / "state", "s");
        }
        write_text(conv / "index.json", "{\"version\":1,\"entries\":{}}");
        write_text(data() / "backups/index.2026-01-02.json", "{}");
        // Lies beside a real copy, so a removal by name has something it must refuse.
        write_text(data() / "backups/notes.txt", "not a copy of the index");
        write_text(data() / "logs/2026-01-01.log", "log");
        write_text(outside() / "keep.txt", "outside");
        write_text(outside() / "sub/keep.txt", "outside, deeper");
        // Has the same name as a conversation: if conversations is replaced by a link to outside,
        // a command that follows it finds an abc123 to destroy.
        write_text(outside() / "abc123/messages.jsonl", "another program's file");
        // The same trap for checkpoints: a conversation folder that is a link to outside would
        // lead to this file.
        write_text(outside() / "checkpoint.json", "outside checkpoint");
    }

    tarnix_test::TempDir home_;
    tarnix_test::EnvOverride env_;
    // Declared last, so it is also destroyed first should TearDown not have released it.
    std::unique_ptr<framework::App> app_;
};

// These paths are relative to home and use plain slashes, because they are compared with the keys
// of tree_of(home()).
const char* const kConv = "Library/Application Support/com.tarnix.app/conversations/";
const char* const kSessions = "Library/Application Support/com.tarnix.app/sessions/";
const char* const kBackups = "Library/Application Support/com.tarnix.app/backups/";

// conv("abc123") gives the key of that conversation's folder, and conv("abc123/checkpoint.json")
// that of a file in it.
std::string conv(const std::string& rest) { return kConv + rest; }

// One application serves all cases, but the files are laid out anew for each, so cases can be
// added or reordered freely.
TEST_F(ConversationFiles, EachRemovalTakesOnlyItsOwnEntry) {
    const auto link_to = [](const fs::path& target, const fs::path& at) {
        fs::create_directories(at.parent_path());
        // The target is stored as given and not resolved, which lets a case make a relative link.
        fs::create_symlink(target, at);
    };
    // Grouped by command. Ids and names of the wrong shape expect an error and an unchanged tree;
    // entries that are missing expect null, so a removal can be repeated.
    const std::vector<RemovalCase> cases = {
        // --- a conversation's folders
        {"a conversation goes with results, outputs, checkpoint and session", nullptr, "delete_conversation_files",
         {{"conversationId", "abc123"}}, nullptr, {conv("abc123"), std::string(kSessions) + "abc123"}},
        {"another conversation's id takes only that one", nullptr, "delete_conversation_files",
         {{"conversationId", "zz9"}}, nullptr, {conv("zz9"), std::string(kSessions) + "zz9"}},
        {"..", nullptr, "delete_conversation_files", {{"conversationId", ".."}}, "not a conversation id", {}},
        {".", nullptr, "delete_conversation_files", {{"conversationId", "."}}, "not a conversation id", {}},
        {"/", nullptr, "delete_conversation_files", {{"conversationId", "/"}}, "not a conversation id", {}},
        {"empty", nullptr, "delete_conversation_files", {{"conversationId", ""}}, "not a conversation id", {}},
        {"an absolute path", nullptr, "delete_conversation_files", {{"conversationId", "/tmp"}},
         "not a conversation id", {}},
        {"a path that climbs", nullptr, "delete_conversation_files", {{"conversationId", "abc123/../zz9"}},
         "not a conversation id", {}},
        {"upper case", nullptr, "delete_conversation_files", {{"conversationId", "ABC123"}}, "not a conversation id",
         {}},
        {"too long", nullptr, "delete_conversation_files", {{"conversationId", std::string(65, 'a')}},
         "not a conversation id", {}},
        {"not text", nullptr, "delete_conversation_files", {{"conversationId", 42}}, "invalid args `conversationId`",
         {}},
        {"links inside to a folder and a file outside go as links",
         [&](const fs::path& d, const fs::path& o) {
             link_to(o, d / "conversations/abc123/outputs/files/folder-link");
             link_to(o / "keep.txt", d / "conversations/abc123/results/file-link.txt");
             // Relative to outputs, the folder holding the link: six steps up pass abc123,
             // conversations, com.tarnix.app, Application Support and Library and end in home, so
             // the link really reaches outside/sub.
             link_to("../../../../../../outside/sub", d / "conversations/abc123/outputs/relative-link");
         },
         "delete_conversation_files", {{"conversationId", "abc123"}}, nullptr,
         {conv("abc123"), std::string(kSessions) + "abc123"}},
        {"a link in place of the folder goes as a link",
         [&](const fs::path& d, const fs::path& o) { link_to(o, d / "conversations/q1"); }, "delete_conversation_files",
         {{"conversationId", "q1"}}, nullptr, {conv("q1")}},
        {"a file where the folder should be goes",
         [](const fs::path& d, const fs::path&) { write_text(d / "conversations/q2", "a file"); },
         "delete_conversation_files", {{"conversationId", "q2"}}, nullptr, {conv("q2")}},
        {"a missing folder is no error", nullptr, "delete_conversation_files", {{"conversationId", "nothere"}}, nullptr,
         {}},
        {"a link in place of conversations is not followed",
         [&](const fs::path& d, const fs::path& o) {
             // The real folder is kept under another name, so the tree also shows that its content
             // was left alone. The path conversations/abc123 now leads to outside/abc123, which
             // must survive.
             fs::rename(d / "conversations", d / "moved");
             link_to(o, d / "conversations");
         },
         "delete_conversation_files", {{"conversationId", "abc123"}}, "could not remove conversations/abc123",
         // the session folder, which is no link, still goes
         {std::string(kSessions) + "abc123"}},

        // --- a run's checkpoint
        {"a checkpoint goes, nothing else of its conversation", nullptr, "remove_checkpoint",
         {{"conversationId", "abc123"}}, nullptr, {conv("abc123/checkpoint.json")}},
        {"a checkpoint id that climbs", nullptr, "remove_checkpoint", {{"conversationId", "../abc123"}},
         "not a conversation id", {}},
        {"a missing checkpoint is no error", nullptr, "remove_checkpoint", {{"conversationId", "nothere"}}, nullptr, {}},
        {"a checkpoint that is a link goes as a link",
         [&](const fs::path& d, const fs::path& o) {
             // The file has to go first, as a link cannot be created where something already
             // stands.
             fs::remove(d / "conversations/abc123/checkpoint.json");
             link_to(o / "checkpoint.json", d / "conversations/abc123/checkpoint.json");
         },
         "remove_checkpoint", {{"conversationId", "abc123"}}, nullptr, {conv("abc123/checkpoint.json")}},
        {"a folder named checkpoint.json stays",
         [](const fs::path& d, const fs::path&) {
             fs::remove(d / "conversations/abc123/checkpoint.json");
             // Writing a file below it turns checkpoint.json into a folder with content. The
             // command removes a file only and must refuse this one.
             write_text(d / "conversations/abc123/checkpoint.json/inner", "x");
         },
         "remove_checkpoint", {{"conversationId", "abc123"}}, "could not remove conversations/abc123/checkpoint.json",
         {}},
        {"a link in place of the conversation's folder is not followed",
         [&](const fs::path& d, const fs::path& o) {
             // Through this link conversations/q3/checkpoint.json would be
             // outside/checkpoint.json, so the refusal concerns a file that does exist.
             link_to(o, d / "conversations/q3");
         },
         "remove_checkpoint", {{"conversationId", "q3"}}, "could not remove conversations/q3/checkpoint.json", {}},

        // --- daily copies of the index
        {"an index copy goes", nullptr, "remove_index_backup", {{"name", "index.2026-01-02.json"}}, nullptr,
         {std::string(kBackups) + "index.2026-01-02.json"}},
        {"a name of another shape", nullptr, "remove_index_backup", {{"name", "notes.txt"}}, "not an index backup",
         {}},
        {"a name that climbs", nullptr, "remove_index_backup", {{"name", "../conversations/index.json"}},
         "not an index backup", {}},
        {"a name with a path", nullptr, "remove_index_backup", {{"name", "index.2026-01-02.json/x"}},
         "not an index backup", {}},
        {"a date that is no date", nullptr, "remove_index_backup", {{"name", "index.2026-1-02x.json"}},
         "not an index backup", {}},
        {"a missing copy is no error", nullptr, "remove_index_backup", {{"name", "index.2025-12-31.json"}}, nullptr,
         {}},
        {"a link in place of backups is not followed",
         [&](const fs::path& d, const fs::path& o) {
             // A copy with the very name asked for, so that following the link would find
             // something to remove and not pass as a missing copy.
             write_text(o / "index.2026-01-02.json", "outside copy");
             fs::rename(d / "backups", d / "moved-backups");
             link_to(o, d / "backups");
         },
         "remove_index_backup", {{"name", "index.2026-01-02.json"}}, "could not remove backups/index.2026-01-02.json",
         {}},
    };

    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        lay_out();
        if (c.before) c.before(data(), outside());
        // Taken after the case's own changes, so only what the command does can make a difference.
        const auto before = tree_of(home());

        const auto answer = call(*app_, c.command, c.args);
        if (c.error) {
            // An assertion that fails here ends the whole test, so the cases after it do not run;
            // a failed EXPECT lets them go on.
            ASSERT_FALSE(answer.has_value()) << answer->dump();
            EXPECT_NE(answer.error().find(c.error), std::string::npos) << answer.error();
        } else {
            ASSERT_TRUE(answer.has_value()) << answer.error();
            EXPECT_EQ(*answer, json(nullptr));
        }

        // What is left is what was there, less exactly the removed entries.
        auto expected = before;
        for (const auto& gone : c.removed) {
            // Guards the table itself: a misspelt path would erase nothing from the expectation
            // and so demand the wrong thing.
            ASSERT_TRUE(before.contains(gone)) << gone << " was not there to remove";
            // The slash keeps the match to whole names: with abc123 gone, abc123/results goes too,
            // but a neighbour such as abc1234 would stay.
            std::erase_if(expected, [&](const auto& entry) {
                return entry.first == gone || entry.first.starts_with(gone + "/");
            });
        }
        // Compared after errors as well, so a refused call must also have left everything in place
        // apart from the entries its case lists.
        EXPECT_EQ(tree_of(home()), expected);
    }
}

// Like RemovalCase, but with pairs of old and new places. The command is the same for all cases,
// so it is not a field.
struct MoveCase {
    const char* name;
    std::function<void(const fs::path& data, const fs::path& outside)> before;  // beyond the common layout
    json args;
    const char* error;  // a part of the error text; nullptr: answers null
    std::vector<std::pair<std::string, std::string>> moved;  // from, to (with all below), relative to home
};

// The expected tree is the earlier one with some paths renamed, so lost content, leftovers under
// the old id and changes elsewhere all fail.
TEST_F(ConversationFiles, AMoveTakesAConversationsFoldersToTheNewIdAndNothingElse) {
    const auto link_to = [](const fs::path& target, const fs::path& at) {
        fs::create_directories(at.parent_path());
        fs::create_symlink(target, at);
    };
    const std::string sessions = kSessions;
    // Both ids are tried with bad shapes, each time with the other one valid, so the error has to
    // name the argument at fault. A target that exists, or equals the source, must be refused with
    // both conversations intact.
    const std::vector<MoveCase> cases = {
        {"results, outputs, images and session go to the new id", nullptr, {{"fromId", "abc123"}, {"toId", "new1"}},
         nullptr, {{conv("abc123"), conv("new1")}, {sessions + "abc123", sessions + "new1"}}},
        {"without a session folder only the conversation's folder moves",
         [](const fs::path& d, const fs::path&) { fs::remove_all(d / "sessions/zz9"); },
         {{"fromId", "zz9"}, {"toId", "k2"}}, nullptr, {{conv("zz9"), conv("k2")}}},
        {"a missing conversation is no error", nullptr, {{"fromId", "nothere"}, {"toId", "k3"}}, nullptr, {}},
        {"an existing id is never replaced", nullptr, {{"fromId", "abc123"}, {"toId", "zz9"}}, "could not move", {}},
        {"the same id", nullptr, {{"fromId", "abc123"}, {"toId", "abc123"}}, "already there", {}},
        {"a target that climbs", nullptr, {{"fromId", "abc123"}, {"toId", "../../outside/x"}},
         "invalid args `toId`", {}},
        {"a source that climbs", nullptr, {{"fromId", "../../outside"}, {"toId", "k4"}}, "invalid args `fromId`", {}},
        {"an absolute target", nullptr, {{"fromId", "abc123"}, {"toId", "/tmp/x"}}, "invalid args `toId`", {}},
        {"not text", nullptr, {{"fromId", "abc123"}, {"toId", 7}}, "invalid args `toId`", {}},
        {"a link in place of the folder is not moved",
         [&](const fs::path& d, const fs::path& o) { link_to(o, d / "conversations/q1"); },
         {{"fromId", "q1"}, {"toId", "k5"}}, "could not move conversations/q1", {}},
        {"a link in place of conversations is not followed",
         [&](const fs::path& d, const fs::path& o) {
             // As in the removals, outside has an abc123 of its own, which a move through the link
             // would carry off.
             fs::rename(d / "conversations", d / "moved");
             link_to(o, d / "conversations");
         },
         {{"fromId", "abc123"}, {"toId", "k6"}}, "could not move conversations/abc123", {}},
    };

    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        lay_out();
        if (c.before) c.before(data(), outside());
        const auto before = tree_of(home());

        const auto answer = call(*app_, "move_conversation_files", c.args);
        if (c.error) {
            ASSERT_FALSE(answer.has_value()) << answer->dump();
            EXPECT_NE(answer.error().find(c.error), std::string::npos) << answer.error();
        } else {
            ASSERT_TRUE(answer.has_value()) << answer.error();
            EXPECT_EQ(*answer, json(nullptr));
        }

        // What is left is what was there, with exactly the moved entries under their new names.
        std::map<std::string, std::string> expected;
        for (const auto& [path, what] : before) {
            std::string at = path;
            // For abc123 to new1, a path ending in abc123/results/call_1.txt keeps its rest,
            // "/results/call_1.txt", behind the new name; the folder itself has an empty rest. The
            // test looks at the old path and not at the changed one, so one move cannot feed the
            // next.
            for (const auto& [from, to] : c.moved)
                if (path == from || path.starts_with(from + "/")) at = to + path.substr(from.size());
            expected[at] = what;
        }
        // A source missing from the layout would rename nothing, and the case would then pass for
        // a command that moved nothing.
        for (const auto& [from, to] : c.moved) ASSERT_TRUE(before.contains(from)) << from << " was not there to move";
        EXPECT_EQ(tree_of(home()), expected);
    }
}

}  // namespace
