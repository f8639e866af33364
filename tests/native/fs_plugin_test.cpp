// The file, path and opener plugins through the real command bridge and the
// real permission table, on real files in a temporary folder that stands in
// for the home folder.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <optional>
#include <tuple>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "env_override.hpp"
#include "framework/app.hpp"
#include "framework/plugins/plugins.hpp"
#include "app/command_table.hpp"
#include "app/permissions.hpp"
#include "platform/os.hpp"
#include "test_app.hpp"

namespace fs = std::filesystem;
using framework::json;

namespace {

using tarnix_test::EnvOverride;

// Reads the bytes unchanged, with no newline translation. A file that is missing or cannot be
// opened gives an empty string, so a comparison with non-empty text also fails when the file is
// gone.
std::string read_text(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Makes the missing parent folders first, so a test can name a deep path in one step. An existing
// file is truncated. The unnamed stream is destroyed at the end of its statement, which flushes
// and closes the file before the command under test looks at it.
void write_text(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
}

// POSIX gives no way to read the umask without setting it, so it is set and put back at once. The
// mask belongs to the whole process. Tests use it to work out expected modes: 0644 becomes 0644
// under 022 and 0600 under 077.
unsigned current_umask() {
    const mode_t old = ::umask(022);
    ::umask(old);
    return old;
}

// Waits (bounded) for the answer of a command that may answer on another thread.
framework::CommandResult call(framework::App& app, const std::string& command, json args,
                              const std::string& window = "main") {
    // The promise is shared between this function and the callback. If the wait below gives up, a
    // late answer still finds a live promise to fill, although this stack frame is gone.
    auto promise = std::make_shared<std::promise<framework::CommandResult>>();
    auto answer = promise->get_future();
    // The callback may run before invoke returns or later on another thread; the future covers
    // both. It must run at most once, because a second set_value on the same promise throws.
    app.invoke(framework::Request{command, std::move(args), window,
                                  [promise](framework::CommandResult r) { promise->set_value(std::move(r)); }});
    // A command that does not answer becomes an ordinary error result, so the test fails with a
    // readable text instead of hanging the whole run.
    if (answer.wait_for(std::chrono::seconds(10)) != std::future_status::ready)
        return std::unexpected(std::string("<no answer within 10 s>"));
    return answer.get();
}

// A home folder of its own (and an unrelated folder beside it that no scope
// names), with the application built after HOME points there.
class FsPluginTest : public testing::Test {
protected:
    // The order matters: the folders exist and the environment names them before a test can ask
    // for the application. A fatal assertion here makes GoogleTest skip the test body, so no test
    // runs against the real home folder.
    void SetUp() override {
        // mkdtemp replaces the X characters in place, so this has to be a writable array and not a
        // pointer to a literal. After the call it holds the folder's real name.
        char tmpl[] = "/var/tmp/tarnix-fs-test-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        base_ = fs::path(tmpl);
        home_ = base_ / "home";
        // A sibling of the home folder, not a child. Tests put files here that a refused command
        // must leave alone, and use it as the target of links that lead out of home.
        outside_ = base_ / "outside";
        fs::create_directories(home_);
        fs::create_directories(outside_);
        env_.set("HOME", home_.string());
        // A setting inherited from the developer's session would otherwise decide where the
        // user-dirs file is looked up. PathDirectories sets its own value.
        env_.set("XDG_CONFIG_HOME", std::nullopt);
        // The user's temporary folder is not /tmp, as on macOS.
        fs::create_directories(base_ / "tmp");
        env_.set("TMPDIR", (base_ / "tmp").string());
    }
    // The application goes first, while the folders it may still use exist. The error_code
    // overloads keep a failed clean-up from throwing out of TearDown.
    void TearDown() override {
        app_.reset();
        std::error_code ec;
        // Gives the owner full rights on the base folder again, since remove_all cannot list or
        // empty a folder without them.
        fs::permissions(base_, fs::perms::owner_all, fs::perm_options::add, ec);
        fs::remove_all(base_, ec);
    }

    // Built at the first use, not in SetUp, so a test can still change HOME or the fixture before
    // the application starts. Later calls in the same test get the same instance, which is why a
    // grant given by one command is seen by the next.
    framework::App& app() {
        if (!app_) app_ = make_app();
        return *app_;
    }

    // `adjust` changes the product's permission table first.
    static std::unique_ptr<framework::App> make_app(
        const std::function<void(framework::CapabilityTable&)>& adjust = {}) {
        // Assembles the application from the file and opener plugins, the product's command table
        // and a recording front end, so commands pass through the product's own permission table
        // without a window.
        framework::Builder b;
        b.plugin(framework::fs_plugin()).plugin(framework::opener_plugin());
        b.commands(lib::command_table());
        b.frontend(std::make_unique<tarnix_test::RecordingFrontend>(
            std::make_shared<std::vector<tarnix_test::Delivered>>()));
        framework::AppContext ctx;
        ctx.config.identifier = "com.tarnix.app";
        ctx.permissions = lib::build_capability_table();
        // The product's table grants no lstat; it is checked here with the
        // grant stat has.
        ctx.permissions.allowed["plugin:fs|lstat"] = {framework::CommandGrant{10, "main"}};
        // Runs after the table is complete, the added lstat grant included, and before build takes
        // the table over. A caller can therefore remove or change any entry, as
        // ReadDirFilesNeedsTheGrantsOfTheStepsItTakes does.
        if (adjust) adjust(ctx.permissions);
        auto app = b.build(std::move(ctx));
        // An ASSERT cannot be used here, because it expands to a plain return and this function
        // has a return value.
        EXPECT_TRUE(app.has_value());
        return std::move(*app);
    }

    // Gives the absolute path of a name below the home folder, as the text a page would send.
    // Nothing is normalised: "..", "." and a trailing slash stay in the string, which the path
    // cases rely on.
    std::string h(const std::string& rel) const { return (home_ / rel).string(); }

    // Members are destroyed in reverse order, so being declared first makes the overrides outlive
    // the application, which is declared last.
    EnvOverride env_;
    fs::path base_, home_, outside_;
    std::unique_ptr<framework::App> app_;
};

// ---------------------------------------------------------------------------
// Scope decisions through the real commands
// ---------------------------------------------------------------------------

struct ScopeCase {
    // Goes into SCOPED_TRACE, so a failure inside the shared loop tells which row it came from.
    const char* name;
    const char* window;
    const char* command;
    std::string path;                   // "rel:" marks a path sent as written, without the prefix
    // Left null by an empty initialiser. The loop then starts from an empty object, and the path
    // is added in both cases.
    json extra;                         // further arguments
    // Decides which branch the loop takes. An empty optional means a refusal is expected;
    // json(nullptr) is a present value and means the command succeeds and answers null, as remove
    // does.
    std::optional<json> answer;         // expected result when allowed
    // Must be set whenever answer is empty, because the loop dereferences it there without asking.
    std::optional<std::string> error;   // expected text when refused ("{path}" = the path sent)
};

// Runs a table of paths through one application. Two kinds of refusal are told apart: "forbidden
// path" comes from a command's path scope, and "not allowed by ACL" means the window has no grant
// for the command at all.
TEST_F(FsPluginTest, ScopeDecisions) {
    write_text(home_ / ".tarnix/SOUL.md", "soul");
    write_text(home_ / ".ssh/x", "key");
    write_text(home_ / "Documents/a.txt", "doc");
    write_text(home_ / ".tarnix/.trash/old.md", "old");
    write_text(home_ / "projects/p/.tarnix/notes.md", "p");
    // Hidden names under a skill are not treated alike: the history folder and the backup file are
    // readable, while the .env beside them is refused. The three files give one row for each of
    // these outcomes.
    write_text(home_ / ".tarnix/skills/s/.history/index.jsonl", "{}");
    write_text(home_ / ".tarnix/skills/s/.SKILL.md.backup.17", "old");
    write_text(home_ / ".tarnix/skills/s/.env", "SECRET=1");
    write_text(home_ / ".agents/skills/a/SKILL.md", "shared");
    write_text(home_ / ".agents/config.json", "{}");
    write_text(outside_ / "o.txt", "outside");
    fs::create_directory_symlink("/etc", home_ / "etc-link");
    fs::create_symlink(home_ / ".ssh/x", home_ / "innocent.txt");
    // The target does not exist yet. A write that followed the link would create it in the outside
    // folder, which is what the check after the loop looks for.
    fs::create_symlink(outside_ / "created-through-link.txt", home_ / "dangling");
    // A relative target counts from the folder that holds the link: from home/projects, two steps
    // up is the base folder, so the link leads to base/outside.
    fs::create_symlink("../../outside", home_ / "projects/rel-link");

    // The pet window is refused write_file as a command, before its path matters. Its read_file
    // row gets a path refusal instead, so that window does hold a grant for reading, with a
    // narrower scope.
    const std::string acl_write = "Command plugin:fs|write_file not allowed by ACL";
    // Columns follow ScopeCase: name, window, command, path, extra arguments, answer, error. The
    // parent-component rows show that ".." is refused as written, even where
    // Documents/../Documents/a.txt would end in a place that is allowed.
    const std::vector<ScopeCase> cases = {
        {"product folder read", "main", "plugin:fs|read_text_file", h(".tarnix/SOUL.md"), {}, json("soul"), {}},
        {"project product folder", "main", "plugin:fs|read_text_file", h("projects/p/.tarnix/notes.md"), {},
         json("p"), {}},
        {"hidden folder no pattern names", "main", "plugin:fs|read_text_file", h(".ssh/x"), {}, {},
         "forbidden path: {path}"},
        {"a skill's change history", "main", "plugin:fs|read_text_file", h(".tarnix/skills/s/.history/index.jsonl"),
         {}, json("{}"), {}},
        {"a backup beside a skill's file", "main", "plugin:fs|read_text_file", h(".tarnix/skills/s/.SKILL.md.backup.17"),
         {}, json("old"), {}},
        {"another hidden file of a skill", "main", "plugin:fs|read_text_file", h(".tarnix/skills/s/.env"), {}, {},
         "forbidden path: {path}"},
        {"the shared skill folder", "main", "plugin:fs|read_text_file", h(".agents/skills/a/SKILL.md"), {},
         json("shared"), {}},
        {"the shared tools' other files", "main", "plugin:fs|read_text_file", h(".agents/config.json"), {}, {},
         "forbidden path: {path}"},
        {"writing into the shared skill folder", "main", "plugin:fs|write_text_file", h(".agents/skills/a/x.md"),
         {{"data", "x"}}, {}, "forbidden path: {path}"},
        {"exists in a hidden folder", "main", "plugin:fs|exists", h(".ssh/x"), {}, {}, "forbidden path: {path}"},
        {"remove outside the product folder", "main", "plugin:fs|remove", h("Documents/a.txt"), {}, {},
         "forbidden path: {path}"},
        {"remove inside .trash", "main", "plugin:fs|remove", h(".tarnix/.trash/old.md"), {}, json(nullptr), {}},
        {"link inside home to /etc", "main", "plugin:fs|read_text_file", h("etc-link/passwd"), {}, {},
         "forbidden path: {path}"},
        {"listing through the link", "main", "plugin:fs|read_dir", h("etc-link"), {}, {}, "forbidden path: {path}"},
        {"link to a hidden file", "main", "plugin:fs|read_file", h("innocent.txt"), {}, {}, "forbidden path: {path}"},
        {"relative link out of home", "main", "plugin:fs|read_text_file", h("projects/rel-link/o.txt"), {}, {},
         "forbidden path: {path}"},
        {"write through a dangling link", "main", "plugin:fs|write_text_file", h("dangling"), {{"data", "x"}}, {},
         "forbidden path: {path}"},
        {"parent component", "main", "plugin:fs|read_text_file", h(".tarnix/../.ssh/x"), {}, {},
         "forbidden path: {path}"},
        {"parent component in an allowed place", "main", "plugin:fs|exists", h("Documents/../Documents/a.txt"), {},
         {}, "forbidden path: {path}"},
        {"relative path", "main", "plugin:fs|read_text_file", "rel:notes.txt", {}, {}, "forbidden path: {path}"},
        {"empty path", "main", "plugin:fs|exists", "rel:", {}, {}, "forbidden path: {path}"},
        {"folder outside every scope", "main", "plugin:fs|read_text_file", (outside_ / "o.txt").string(), {}, {},
         "forbidden path: {path}"},
        {"mkdir in /tmp", "main", "plugin:fs|mkdir", "/tmp/tarnix-fs-test-never", {}, {}, "forbidden path: {path}"},
        {"pet window writes", "pet", "plugin:fs|write_file", h("pet.bin"), {{"data", json::array({1})}}, {},
         acl_write},
        {"pet window reads the product folder", "pet", "plugin:fs|read_file", h(".tarnix/SOUL.md"), {}, {},
         "forbidden path: {path}"},
    };
    // The rows share one application and one folder tree and run in order, so a row that changes
    // files affects those after it. The removal inside .trash is such a row.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string path = c.path;
        // Drops the four characters of the marker: "rel:notes.txt" is sent as "notes.txt", and
        // "rel:" alone as the empty string.
        if (path.starts_with("rel:")) path = path.substr(4);
        // The extra arguments are copied, so adding the path leaves the table untouched.
        json args = c.extra.is_object() ? c.extra : json::object();
        args["path"] = path;
        auto r = call(app(), c.command, args, c.window);
        if (c.answer) {
            // The text after << is evaluated only when the assertion fails. That makes r.error()
            // valid here, as there is no error to read when the call succeeded. An ASSERT also
            // ends the test, so later rows do not run.
            ASSERT_TRUE(r.has_value()) << r.error();
            EXPECT_EQ(*r, *c.answer);
        } else {
            ASSERT_FALSE(r.has_value()) << r->dump();
            std::string expected = *c.error;
            // Six is the length of "{path}". The path goes in as it was sent, not as resolved, so
            // for the link to /etc the expected text names home/etc-link/passwd. The ACL text has
            // no placeholder and stays as it is.
            if (auto at = expected.find("{path}"); at != std::string::npos) expected.replace(at, 6, path);
            EXPECT_EQ(r.error(), expected);
        }
    }
    // Refusals changed nothing.
    EXPECT_EQ(read_text(home_ / "Documents/a.txt"), "doc");
    // exists follows links, so the path to ask about is the target in the outside folder, not the
    // link in the home folder.
    EXPECT_FALSE(fs::exists(outside_ / "created-through-link.txt"));
    EXPECT_FALSE(fs::exists(home_ / "pet.bin"));
    EXPECT_FALSE(fs::exists("/tmp/tarnix-fs-test-never"));
    // Not a refusal: this is the one removal in the table that was allowed, and its effect is
    // checked here.
    EXPECT_FALSE(fs::exists(home_ / ".tarnix/.trash/old.md"));
}

// Both commands take two paths, and a permitted one must not carry a forbidden one along. The loop
// tries each command with only the target outside and then with only the source hidden.
TEST_F(FsPluginTest, RenameAndCopyCheckBothPaths) {
    write_text(home_ / "Documents/a.txt", "doc");
    const std::string src = h("Documents/a.txt");
    const std::string out = (outside_ / "a.txt").string();

    for (const char* command : {"plugin:fs|rename", "plugin:fs|copy_file"}) {
        SCOPED_TRACE(command);
        const bool is_rename = std::string(command) == "plugin:fs|rename";
        // The two commands name their arguments differently, so the keys are chosen along with the
        // command.
        const char* from_key = is_rename ? "oldPath" : "fromPath";
        const char* to_key = is_rename ? "newPath" : "toPath";
        auto to_outside = call(app(), command, {{from_key, src}, {to_key, out}});
        ASSERT_FALSE(to_outside.has_value());
        EXPECT_EQ(to_outside.error(), "forbidden path: " + out);
        // No .ssh/id is ever created in this test. That the answer is "forbidden path" and not "No
        // such file or directory" shows that the scope is judged before the file is looked for.
        auto from_hidden = call(app(), command, {{from_key, h(".ssh/id")}, {to_key, h("Documents/id")}});
        ASSERT_FALSE(from_hidden.has_value());
        EXPECT_EQ(from_hidden.error(), "forbidden path: " + h(".ssh/id"));
    }
    // Tells a refused rename from one that moved the file and then reported an error: the source
    // still has its content and the target was never made.
    EXPECT_EQ(read_text(home_ / "Documents/a.txt"), "doc");
    EXPECT_FALSE(fs::exists(outside_ / "a.txt"));
}

// Asks for the same file before and after the grant, so the change of answer can come from nothing
// but allow_fs_path.
TEST_F(FsPluginTest, AllowFsPathWidensTheScopeToAFolderOutsideIt) {
    write_text(outside_ / "data/in.txt", "granted");
    const std::string file = (outside_ / "data/in.txt").string();
    auto before = call(app(), "plugin:fs|read_text_file", {{"path", file}});
    ASSERT_FALSE(before.has_value());
    EXPECT_EQ(before.error(), "forbidden path: " + file);

    // The grant is held by the running application. The later calls see it because app() hands out
    // the same instance; a fresh one from make_app would not be the one that was told.
    ASSERT_TRUE(call(app(), "allow_fs_path", {{"path", (outside_ / "data").string()}, {"recursive", true}}));
    auto after = call(app(), "plugin:fs|read_text_file", {{"path", file}});
    ASSERT_TRUE(after.has_value()) << after.error();
    EXPECT_EQ(*after, json("granted"));
    // The grant covers writing as well as reading, and a file that did not exist when it was
    // given.
    auto write = call(app(), "plugin:fs|write_text_file",
                      {{"path", (outside_ / "data/sub.txt").string()}, {"data", "new"}});
    ASSERT_TRUE(write.has_value()) << write.error();
    EXPECT_EQ(read_text(outside_ / "data/sub.txt"), "new");
    // The grant covers that folder, not its neighbours.
    auto neighbour = call(app(), "plugin:fs|exists", {{"path", (outside_ / "other").string()}});
    ASSERT_FALSE(neighbour.has_value());
    EXPECT_EQ(neighbour.error(), "forbidden path: " + (outside_ / "other").string());
}

// With HOME itself a link, the path as written and the resolved path differ from their first
// components on. The scope has to hold in that case without becoming so loose that a link below
// home leads out.
TEST_F(FsPluginTest, HomeReachedThroughALinkKeepsItsScope) {
    fs::create_directory_symlink(home_, base_ / "home-link");
    // Must come before the first app() call of the test, since the application is built there and
    // the fixture promises one built after HOME is set.
    env_.set("HOME", (base_ / "home-link").string());
    write_text(home_ / ".tarnix/SOUL.md", "soul");
    fs::create_directory_symlink("/etc", home_ / "etc-link");

    const std::string soul = (base_ / "home-link/.tarnix/SOUL.md").string();
    auto r = call(app(), "plugin:fs|read_text_file", {{"path", soul}});
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(*r, json("soul"));
    // The same home link followed by a second link that leaves home. The error names the path as
    // sent, so the resolved /etc/passwd does not appear in it.
    const std::string escape = (base_ / "home-link/etc-link/passwd").string();
    auto refused = call(app(), "plugin:fs|read_text_file", {{"path", escape}});
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), "forbidden path: " + escape);
}

// real_path is judged by the path as written, while its answer may lie outside the scope. A page
// thus learns where a link leads, which is not the same as being allowed to read there.
TEST_F(FsPluginTest, RealPathFollowsTheLinksOnTheWayButNotTheLastOne) {
    write_text(home_ / "real/ws/a.txt", "a");
    write_text(home_ / ".ssh/x", "key");
    write_text(outside_ / "o.txt", "outside");
    // Links to folders stand on the way to a file and are resolved; innocent.txt below is a link
    // in the last place and is returned as it is.
    fs::create_directory_symlink(home_ / "real", home_ / "linked");
    fs::create_directory_symlink("/etc", home_ / "etc-link");
    fs::create_directory_symlink(home_ / ".ssh", home_ / "keys");
    fs::create_symlink(home_ / ".ssh/x", home_ / "innocent.txt");
    fs::create_directories(home_ / "projects");
    fs::create_symlink("../../outside", home_ / "projects/rel-link");
    // A link that names itself can never be resolved. It must give an error rather than an endless
    // walk, and the text names the path that was sent.
    fs::create_symlink(home_ / "loop", home_ / "loop");

    const std::string forbidden = "forbidden path: ";
    // Columns are the name, the path sent, the answer if one is expected, and the error otherwise.
    // For linked/ws/new/deeper.txt, "linked" becomes "real", and "new/deeper.txt", which does not
    // exist, is added unchanged, giving real/ws/new/deeper.txt.
    const std::vector<std::tuple<const char*, std::string, std::optional<std::string>, std::string>> cases = {
        {"a file through a linked folder", h("linked/ws/a.txt"), h("real/ws/a.txt"), ""},
        {"a missing rest is appended as written", h("linked/ws/new/deeper.txt"), h("real/ws/new/deeper.txt"), ""},
        {"a trailing slash and '.' go", h("linked/./ws/"), h("real/ws"), ""},
        {"no link at all", h("real/ws/a.txt"), h("real/ws/a.txt"), ""},
        {"the last component stays a link", h("innocent.txt"), h("innocent.txt"), ""},
        {"a linked folder into a hidden one", h("keys/id_rsa"), h(".ssh/id_rsa"), ""},
        {"a link out of the scope", h("etc-link/passwd"), std::string("/etc/passwd"), ""},
        {"a relative link", h("projects/rel-link/o.txt"), (outside_ / "o.txt").string(), ""},
        {"a link loop", h("loop/x"), std::nullopt,
         "real_path " + h("loop/x") + ": its symbolic links cannot be followed"},
        {"written outside the scope", (outside_ / "o.txt").string(), std::nullopt,
         forbidden + (outside_ / "o.txt").string()},
        {"written into a hidden folder", h(".ssh/x"), std::nullopt, forbidden + h(".ssh/x")},
        {"a parent component", h("real/../real/ws"), std::nullopt, forbidden + h("real/../real/ws")},
        {"a relative path", "real/ws", std::nullopt, forbidden + "real/ws"},
    };
    for (const auto& [name, path, answer, error] : cases) {
        SCOPED_TRACE(name);
        auto r = call(app(), "plugin:fs|real_path", {{"path", path}});
        // An absent answer means a refusal is expected; the error column is an empty string for
        // the rows that succeed and is not looked at there.
        if (answer) {
            ASSERT_TRUE(r.has_value()) << r.error();
            EXPECT_EQ(*r, json(*answer));
        } else {
            ASSERT_FALSE(r.has_value()) << r->dump();
            EXPECT_EQ(r.error(), error);
        }
    }
    // The path is one the main window got an answer for, so this refusal is due to the window
    // alone.
    auto pet = call(app(), "plugin:fs|real_path", {{"path", h("real/ws/a.txt")}}, "pet");
    ASSERT_FALSE(pet.has_value());
    EXPECT_EQ(pet.error(), "Command plugin:fs|real_path not allowed by ACL");
}

// ---------------------------------------------------------------------------
// File work
// ---------------------------------------------------------------------------

TEST_F(FsPluginTest, TextWritesAppendsAndReads) {
    const std::string path = h(".tarnix/notes/today.md");
    // Made by the test itself, so the writes below need to create the file but not its folder.
    fs::create_directories(home_ / ".tarnix/notes");

    ASSERT_TRUE(call(app(), "plugin:fs|write_text_file", {{"path", path}, {"data", "first\n"}}));
    // The second write must leave the first line in place. The text has characters of more than
    // one byte, so the read below also checks that UTF-8 passes through both directions unharmed.
    ASSERT_TRUE(call(app(), "plugin:fs|write_text_file",
                     {{"path", path}, {"data", "zweite Zeile ✓\n"}, {"options", {{"append", true}}}}));
    auto text = call(app(), "plugin:fs|read_text_file", {{"path", path}});
    ASSERT_TRUE(text.has_value()) << text.error();
    EXPECT_EQ(*text, json("first\nzweite Zeile ✓\n"));

    // A plain write replaces the content.
    ASSERT_TRUE(call(app(), "plugin:fs|write_text_file", {{"path", path}, {"data", "only"}}));
    EXPECT_EQ(read_text(path), "only");
    // A new file gets 0644 less the umask: 0644 under 022, 0640 under 027. The mask is read at run
    // time because the test may be started under any.
    EXPECT_EQ(fs::status(path).permissions() & fs::perms::all,
              static_cast<fs::perms>(0644 & ~current_umask()));

    // create: false does not make a new file.
    const std::string missing = h(".tarnix/notes/missing.md");
    // With create switched off, the missing file is an error from the system, and the text carries
    // the command, the path and the error number.
    auto no_create = call(app(), "plugin:fs|write_text_file",
                          {{"path", missing}, {"data", "x"}, {"options", {{"create", false}}}});
    ASSERT_FALSE(no_create.has_value());
    EXPECT_EQ(no_create.error(), "write_text_file " + missing + ": No such file or directory (os error 2)");
    EXPECT_FALSE(fs::exists(missing));

    // A wrongly typed option is refused while the arguments are read, before the file is opened.
    // Had the file been truncated first, the check for "only" below would fail.
    auto bad_option = call(app(), "plugin:fs|write_text_file",
                           {{"path", path}, {"data", "lost?"}, {"options", {{"append", "yes"}}}});
    ASSERT_FALSE(bad_option.has_value());
    EXPECT_EQ(bad_option.error(),
              "invalid args `options` for command `plugin:fs|write_text_file`: field `append`: invalid type: "
              "string \"yes\", expected a boolean");
    EXPECT_EQ(read_text(path), "only");

    auto missing_read = call(app(), "plugin:fs|read_text_file", {{"path", missing}});
    ASSERT_FALSE(missing_read.has_value());
    EXPECT_EQ(missing_read.error(), "read_text_file " + missing + ": No such file or directory (os error 2)");
}

// Covers bytes that are awkward as text: a zero, a newline and two values above 127.
TEST_F(FsPluginTest, BinaryWritesAndReads) {
    const std::string path = h("Pictures/tiny.bin");
    fs::create_directories(home_ / "Pictures");
    // The page sends the bytes as a JSON array of numbers. The answer of read_file is a binary
    // value instead, so the two directions do not have the same form.
    ASSERT_TRUE(call(app(), "plugin:fs|write_file", {{"path", path}, {"data", {0, 255, 10, 128}}}));
    auto bytes = call(app(), "plugin:fs|read_file", {{"path", path}});
    ASSERT_TRUE(bytes.has_value()) << bytes.error();
    ASSERT_TRUE(bytes->is_binary());
    EXPECT_EQ(bytes->get_binary(), (std::vector<std::uint8_t>{0, 255, 10, 128}));

    // Reading the same file as text fails because byte 255 can occur nowhere in valid UTF-8. It is
    // reported and not replaced by a substitute character.
    auto as_text = call(app(), "plugin:fs|read_text_file", {{"path", path}});
    ASSERT_FALSE(as_text.has_value());
    EXPECT_EQ(as_text.error(), "read_text_file " + path + ": stream did not contain valid UTF-8");

    // An element has to be an integer from 0 to 255, so 256 and -1 are the nearest values beyond
    // either end. The last row shows that a string is not accepted in place of the sequence.
    const std::vector<std::pair<json, std::string>> bad = {
        {json::array({1, 256}), "invalid value: integer `256`, expected u8"},
        {json::array({1, -1}), "invalid value: integer `-1`, expected u8"},
        {json::array({1, "2"}), "invalid type: string \"2\", expected u8"},
        {json::array({1.5}), "invalid type: floating point `1.5`, expected u8"},
        {json("AAEC"), "invalid type: string \"AAEC\", expected a sequence"},
    };
    for (const auto& [data, reason] : bad) {
        auto r = call(app(), "plugin:fs|write_file", {{"path", path}, {"data", data}});
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error(), "invalid args `data` for command `plugin:fs|write_file`: " + reason);
    }
    // The length is given because the text starts with a NUL byte, at which a plain C string would
    // end. The old content shows that no refused write had opened the file, also where the first
    // element was valid.
    EXPECT_EQ(read_text(path), std::string("\x00\xff\x0a\x80", 4));

    auto folder = call(app(), "plugin:fs|read_file", {{"path", h("Pictures")}});
    ASSERT_FALSE(folder.has_value());
    EXPECT_EQ(folder.error(), "read_file " + h("Pictures") + ": Is a directory (os error 21)");
}

// An import writes a script with its execute bits: the mode given is the
// file's, less the umask, also over a file that was there; a mode that would
// make a set-id, sticky or group- or other-writable file is refused.
TEST_F(FsPluginTest, BinaryWritesTakeAGivenMode) {
    fs::create_directories(home_ / "skills/s/scripts");
    // perms::all covers the nine read, write and execute bits, so set-id and sticky bits do not
    // show in the result. status follows links.
    const auto mode = [](const fs::path& p) { return static_cast<unsigned>(fs::status(p).permissions() & fs::perms::all); };
    // Taken once for the whole test. The umask is changed for one call further down and put back,
    // so this value still holds at the end.
    const unsigned mask = current_umask();
    // One write: the state before it, the mode argument and the bits expected afterwards.
    struct Case {
        const char* name;
        std::optional<unsigned> before;  // the file's bits before the write; none: no file
        // None means that the request has no mode key at all, which is not the same as sending a
        // null.
        std::optional<unsigned> given;
        unsigned after;
    };
    // Under a umask of 022, a given 0755 stays 0755; under 077 it becomes 0700. The mask applies
    // to a new and to an existing file alike when a mode is given. Without one, an existing 0750
    // is left exactly so, and a new file starts from 0644.
    const Case cases[] = {
        {"new script", std::nullopt, 0755, 0755 & ~mask},
        {"new plain file", std::nullopt, 0644, 0644 & ~mask},
        {"new owner-only file", std::nullopt, 0600, 0600 & ~mask},
        {"plain file becomes a script", 0644, 0755, 0755 & ~mask},
        {"script becomes a plain file", 0755, 0644, 0644 & ~mask},
        {"no mode: an existing file keeps its bits", 0750, std::nullopt, 0750},
        {"no mode: a new file", std::nullopt, std::nullopt, 0644 & ~mask},
    };
    int n = 0;
    for (const auto& c : cases) {
        // A new name for each row, f0.sh, f1.sh and so on, so no row inherits the bits that an
        // earlier one left.
        const fs::path file = home_ / "skills/s/scripts" / fmt::format("f{}.sh", n++);
        if (c.before) {
            write_text(file, "old");
            // Set by chmod, which ignores the umask, so the starting bits are exact whatever mask
            // the test runs under.
            fs::permissions(file, static_cast<fs::perms>(*c.before));
        }
        // The two bytes are the characters "#!", the start of a script, which is what the read
        // below compares with.
        json args = {{"path", file.string()}, {"data", {0x23, 0x21}}};
        if (c.given) args["mode"] = *c.given;
        auto r = call(app(), "plugin:fs|write_file", args);
        ASSERT_TRUE(r.has_value()) << c.name << ": " << r.error();
        EXPECT_EQ(read_text(file), "#!") << c.name;
        EXPECT_EQ(mode(file), c.after) << c.name;
    }

    const fs::path kept = home_ / "skills/s/kept.sh";
    write_text(kept, "kept");
    fs::permissions(kept, static_cast<fs::perms>(0644));
    // JSON has no octal, so an octal literal arrives as a decimal number and the error shows it
    // that way: 0755 is 493, and 04755 is 2048 more, 2541. The first three rows set a set-id or
    // sticky bit; the next three let the group, others or both write.
    const std::vector<std::pair<json, std::string>> refused = {
        {04755, "invalid value: integer `2541`"},
        {02755, "invalid value: integer `1517`"},
        {01755, "invalid value: integer `1005`"},
        {0775, "invalid value: integer `509`"},
        {0757, "invalid value: integer `495`"},
        {0777, "invalid value: integer `511`"},
        {-1, "invalid value: integer `-1`, expected u32"},
        {json(493.5), "invalid type: floating point `493.5`, expected u32"},
        {"0755", "invalid type: string \"0755\", expected u32"},
    };
    // Each refused mode is tried on an existing file and on a missing one, because a late check
    // could change the first or leave an empty second behind.
    for (const auto& [given, reason] : refused) {
        auto r = call(app(), "plugin:fs|write_file", {{"path", kept.string()}, {"data", {1}}, {"mode", given}});
        ASSERT_FALSE(r.has_value()) << given.dump();
        // Compares the start only, as some rows of the table give just the first part of the
        // message.
        EXPECT_TRUE(r.error().starts_with("invalid args `mode` for command `plugin:fs|write_file`: " + reason)) << r.error();
        auto missing = call(app(), "plugin:fs|write_file",
                            {{"path", h("skills/s/never.sh")}, {"data", {1}}, {"mode", given}});
        ASSERT_FALSE(missing.has_value());
    }
    EXPECT_EQ(read_text(kept), "kept");
    EXPECT_EQ(mode(kept), 0644u);
    EXPECT_FALSE(fs::exists(home_ / "skills/s/never.sh"));

    // The umask counts over a file that was there too.
    const mode_t old_mask = ::umask(077);
    // The mask is 077 during this call, so 0755 ends as 0700. It is put back before the
    // assertions, since a failing ASSERT returns at once and would leave the narrow mask to the
    // tests that follow.
    auto narrowed = call(app(), "plugin:fs|write_file", {{"path", kept.string()}, {"data", {1}}, {"mode", 0755}});
    ::umask(old_mask);
    ASSERT_TRUE(narrowed.has_value()) << narrowed.error();
    EXPECT_EQ(mode(kept), 0700u);

    // In the data folder the owner's bits only.
    const fs::path data = home_ / "Library/Application Support/com.tarnix.app";
    fs::create_directories(data);
    // Here two limits meet: the data folder keeps the owner's bits of 0755, which is 0700, and the
    // umask is taken off after that.
    ASSERT_TRUE(call(app(), "plugin:fs|write_file", {{"path", (data / "tool.sh").string()}, {"data", {1}}, {"mode", 0755}}));
    EXPECT_EQ(mode(data / "tool.sh"), 0700u & ~mask);
}

TEST_F(FsPluginTest, ReadsAreCapped) {
    const auto big = home_ / "big.iso";
    {
        // The inner block closes the stream, so the file exists and is closed before its size is
        // changed.
        std::ofstream touch(big);
    }
    // 256 shifted left by 20 is 268435456 bytes, and one more makes the smallest size over the
    // limit. A file of exactly 256 MiB is not tried here.
    fs::resize_file(big, (std::uintmax_t{256} << 20) + 1);  // sparse: costs no space
    auto r = call(app(), "plugin:fs|read_file", {{"path", big.string()}});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), "read_file " + big.string() + ": the file is larger than 256 MiB");
}

TEST_F(FsPluginTest, FoldersAreMadeListedAndRemoved) {
    const std::string deep = h(".tarnix/a/b/c");
    // Not even .tarnix exists at this point, so the recursive call has four folders to make.
    auto made = call(app(), "plugin:fs|mkdir", {{"path", deep}, {"options", {{"recursive", true}}}});
    ASSERT_TRUE(made.has_value()) << made.error();
    EXPECT_TRUE(fs::is_directory(deep));
    // Looks at a folder made on the way and not at the last one: those in between get the usual
    // 0755 less the umask too.
    EXPECT_EQ(fs::status(h(".tarnix/a")).permissions() & fs::perms::all,
              static_cast<fs::perms>(0755 & ~current_umask()));
    // Repeating a recursive mkdir is no error, while the plain one below reports that the folder
    // exists. Callers can use the recursive form to make sure of a folder.
    EXPECT_TRUE(call(app(), "plugin:fs|mkdir", {{"path", deep}, {"options", {{"recursive", true}}}}));
    auto again = call(app(), "plugin:fs|mkdir", {{"path", deep}});
    ASSERT_FALSE(again.has_value());
    EXPECT_EQ(again.error(), "mkdir " + deep + ": File exists (os error 17)");
    // Without the recursive option the missing parent x is an error and is not made.
    auto orphan = call(app(), "plugin:fs|mkdir", {{"path", h(".tarnix/x/y")}});
    ASSERT_FALSE(orphan.has_value());
    EXPECT_EQ(orphan.error(), "mkdir " + h(".tarnix/x/y") + ": No such file or directory (os error 2)");

    write_text(home_ / ".tarnix/a/file.md", "f");
    write_text(outside_ / "keep.txt", "keep");
    // A link to a folder with a file in it. It serves twice: as an entry in the listing, and as
    // the thing a recursive removal must not walk into.
    fs::create_directory_symlink(outside_, home_ / ".tarnix/a/out-link");
    auto listing = call(app(), "plugin:fs|read_dir", {{"path", h(".tarnix/a")}});
    ASSERT_TRUE(listing.has_value()) << listing.error();
    // Collected by name because a folder listing comes in no fixed order. The count of three then
    // covers b, file.md and out-link.
    std::map<std::string, json> by_name;
    for (const auto& e : *listing) by_name[e["name"].get<std::string>()] = e;
    ASSERT_EQ(by_name.size(), 3u);
    EXPECT_EQ(by_name["b"], json({{"name", "b"}, {"isDirectory", true}, {"isFile", false}, {"isSymlink", false}}));
    EXPECT_EQ(by_name["file.md"],
              json({{"name", "file.md"}, {"isDirectory", false}, {"isFile", true}, {"isSymlink", false}}));
    // The entry describes the link itself: it is neither a folder nor a file, although it leads to
    // a folder. A page that wants the target's kind has to ask stat.
    EXPECT_EQ(by_name["out-link"],
              json({{"name", "out-link"}, {"isDirectory", false}, {"isFile", false}, {"isSymlink", true}}));

    // Needs the recursive option to go further, and fails without having removed anything. The
    // number 39 is the one Linux uses for this error.
    auto not_empty = call(app(), "plugin:fs|remove", {{"path", h(".tarnix/a")}});
    ASSERT_FALSE(not_empty.has_value());
    EXPECT_EQ(not_empty.error(), "remove " + h(".tarnix/a") + ": Directory not empty (os error 39)");
    EXPECT_TRUE(fs::exists(home_ / ".tarnix/a/file.md"));

    // A recursive removal takes links away without following them.
    auto removed = call(app(), "plugin:fs|remove", {{"path", h(".tarnix/a")}, {"options", {{"recursive", true}}}});
    ASSERT_TRUE(removed.has_value()) << removed.error();
    EXPECT_FALSE(fs::exists(home_ / ".tarnix/a"));
    EXPECT_EQ(read_text(outside_ / "keep.txt"), "keep");

    // The recursive option does not turn a missing folder into a success, so a second removal
    // reports it.
    auto gone = call(app(), "plugin:fs|remove", {{"path", h(".tarnix/a")}, {"options", {{"recursive", true}}}});
    ASSERT_FALSE(gone.has_value());
    EXPECT_EQ(gone.error(), "remove " + h(".tarnix/a") + ": No such file or directory (os error 2)");
}

// What the pages make in the application's own data folder is this user's
// alone, also a file an older build left readable to others; elsewhere the
// usual modes stay.
TEST_F(FsPluginTest, FilesAndFoldersInTheDataFolderAreTheUsersAlone) {
    const fs::path data = home_ / "Library/Application Support/com.tarnix.app";
    fs::create_directories(data);
    const fs::path left = data / "settings.json";
    write_text(left, "{}");
    // Set explicitly so that the file is readable by others under any umask; otherwise the
    // narrowing checked below might have nothing to narrow.
    fs::permissions(left, static_cast<fs::perms>(0644));
    // Its path begins with the data folder's whole path as text, but it is a neighbour and not
    // inside. A comparison of bare strings without a separator would take it for part of the
    // folder.
    const fs::path beside = home_ / "Library/Application Support/com.tarnix.app-notes.txt";

    const auto mode = [](const fs::path& p) { return static_cast<unsigned>(fs::status(p).permissions() & fs::perms::all); };
    ASSERT_TRUE(call(app(), "plugin:fs|mkdir",
                     {{"path", (data / "conversations/2026").string()}, {"options", {{"recursive", true}}}}));
    ASSERT_TRUE(call(app(), "plugin:fs|write_text_file",
                     {{"path", (data / "conversations/2026/index.json").string()}, {"data", "[]"}}));
    ASSERT_TRUE(call(app(), "plugin:fs|write_file", {{"path", (data / "logs.bin").string()}, {"data", {1, 2}}}));
    // Writing to a file that is already there narrows it to 0600. This differs from other places,
    // where a write without a mode leaves an existing file's bits alone.
    ASSERT_TRUE(call(app(), "plugin:fs|write_text_file",
                     {{"path", left.string()}, {"data", "{\"a\":1}"}, {"options", {{"append", false}}}}));
    ASSERT_TRUE(call(app(), "plugin:fs|write_text_file", {{"path", beside.string()}, {"data", "n"}}));

    EXPECT_EQ(mode(data / "conversations"), 0700u);
    // Both folders made by the one recursive call have to be closed to others, not just the first.
    EXPECT_EQ(mode(data / "conversations/2026"), 0700u);
    EXPECT_EQ(mode(data / "conversations/2026/index.json"), 0600u);
    EXPECT_EQ(mode(data / "logs.bin"), 0600u);
    EXPECT_EQ(mode(left), 0600u);
    EXPECT_EQ(read_text(left), "{\"a\":1}");
    // The neighbour gets the ordinary mode, 0644 less the umask, which shows that the rule stops
    // at the data folder's edge.
    EXPECT_EQ(mode(beside), 0644u & ~current_umask());
}

// Removal acts on the link, so what counts is where the link lies and not where it leads. Reading
// through a link that leaves the scope is refused, as ScopeDecisions shows.
TEST_F(FsPluginTest, RemovingALinkToOutsideRemovesOnlyTheLink) {
    write_text(outside_ / "target.txt", "keep");
    fs::create_directories(home_ / ".tarnix");
    fs::create_symlink(outside_ / "target.txt", home_ / ".tarnix/link.txt");
    auto r = call(app(), "plugin:fs|remove", {{"path", h(".tarnix/link.txt")}});
    ASSERT_TRUE(r.has_value()) << r.error();
    // Asks is_symlink and not exists, because exists would look at the target and say nothing
    // about the link.
    EXPECT_FALSE(fs::is_symlink(home_ / ".tarnix/link.txt"));
    EXPECT_EQ(read_text(outside_ / "target.txt"), "keep");
}

// Follows one skill file through a copy and a move of its folder, then asks for it at its new
// place through copy_file.
TEST_F(FsPluginTest, CopyAndRenameIntoTrash) {
    write_text(home_ / ".tarnix/skills/s/SKILL.md", "skill");
    // An unusual mode, so that the check after the copy can tell the source's bits from those of
    // the file that was there before.
    fs::permissions(home_ / ".tarnix/skills/s/SKILL.md", static_cast<fs::perms>(0600));
    fs::create_directories(home_ / ".tarnix/.trash");

    // The target exists with longer content. Had the copy not truncated it, the end of the old
    // text would remain behind "skill".
    write_text(home_ / "Documents/copy.md", "old content");
    auto copied = call(app(), "plugin:fs|copy_file",
                       {{"fromPath", h(".tarnix/skills/s/SKILL.md")}, {"toPath", h("Documents/copy.md")}});
    ASSERT_TRUE(copied.has_value()) << copied.error();
    EXPECT_EQ(read_text(home_ / "Documents/copy.md"), "skill");
    EXPECT_EQ(read_text(home_ / ".tarnix/skills/s/SKILL.md"), "skill");
    EXPECT_EQ(fs::status(home_ / "Documents/copy.md").permissions() & fs::perms::all, static_cast<fs::perms>(0600));

    // Renames a whole folder. The .trash folder was made beforehand, as a rename does not create
    // the target's parent.
    auto moved = call(app(), "plugin:fs|rename",
                      {{"oldPath", h(".tarnix/skills/s")}, {"newPath", h(".tarnix/.trash/s")}});
    ASSERT_TRUE(moved.has_value()) << moved.error();
    EXPECT_EQ(read_text(home_ / ".tarnix/.trash/s/SKILL.md"), "skill");
    EXPECT_FALSE(fs::exists(home_ / ".tarnix/skills/s"));

    // Copying reaches no .trash folder.
    auto from_trash = call(app(), "plugin:fs|copy_file",
                           {{"fromPath", h(".tarnix/.trash/s/SKILL.md")}, {"toPath", h("Documents/back.md")}});
    ASSERT_FALSE(from_trash.has_value());
    EXPECT_EQ(from_trash.error(), "forbidden path: " + h(".tarnix/.trash/s/SKILL.md"));

    // Both paths are in scope, so the call reaches the system and its error comes back with both
    // names in it.
    auto missing = call(app(), "plugin:fs|rename", {{"oldPath", h("nothing")}, {"newPath", h("else")}});
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error(),
              "rename " + h("nothing") + " -> " + h("else") + ": No such file or directory (os error 2)");
}

// Asks both commands about the same link, so any difference between the answers comes from
// following it or not.
TEST_F(FsPluginTest, StatReportsTheFileAndLstatTheLink) {
    const auto file = home_ / "Documents/report.pdf";
    write_text(file, "12345");
    // Seconds and nanoseconds. The answer is in milliseconds: 1700000001 seconds and 123000000
    // nanoseconds give 1700000001123.
    const timespec times[2] = {{1700000000, 250'000'000}, {1700000001, 123'000'000}};  // atime, mtime
    ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
    // No write bit for anyone, which is what the readonly field is expected to report below.
    fs::permissions(file, static_cast<fs::perms>(0444));
    fs::create_symlink(file, home_ / "Documents/report-link");

    // Asked through the link, the size, times and mode are those of the target, and isSymlink is
    // false.
    auto st = call(app(), "plugin:fs|stat", {{"path", h("Documents/report-link")}});
    ASSERT_TRUE(st.has_value()) << st.error();
    EXPECT_EQ((*st)["size"], 5);
    EXPECT_EQ((*st)["mtime"], 1700000001123LL);
    EXPECT_EQ((*st)["atime"], 1700000000250LL);
    // Not every file system records a creation time, so null is as good an answer as a number.
    EXPECT_TRUE((*st)["birthtime"].is_null() || (*st)["birthtime"].is_number_integer());
    EXPECT_EQ((*st)["isFile"], true);
    EXPECT_EQ((*st)["isDirectory"], false);
    EXPECT_EQ((*st)["isSymlink"], false);
    EXPECT_EQ((*st)["readonly"], true);
    // The mode is the full value from the system, with the file type bits beside the permissions,
    // and not just 0444.
    EXPECT_EQ((*st)["mode"], S_IFREG | 0444);

    auto lst = call(app(), "plugin:fs|lstat", {{"path", h("Documents/report-link")}});
    ASSERT_TRUE(lst.has_value()) << lst.error();
    EXPECT_EQ((*lst)["isSymlink"], true);
    EXPECT_EQ((*lst)["isFile"], false);

    auto dir = call(app(), "plugin:fs|stat", {{"path", h("Documents")}});
    ASSERT_TRUE(dir.has_value()) << dir.error();
    EXPECT_EQ((*dir)["isDirectory"], true);
    EXPECT_EQ((*dir)["readonly"], false);

    EXPECT_EQ(call(app(), "plugin:fs|exists", {{"path", h("Documents/report.pdf")}}), json(true));
    // Inside the scope a missing file is a plain false. Outside it the same command gives an
    // error, as ScopeDecisions checks.
    EXPECT_EQ(call(app(), "plugin:fs|exists", {{"path", h("Documents/none.pdf")}}), json(false));
}

// ---------------------------------------------------------------------------
// A folder's sub-folders and their named files in one call
// ---------------------------------------------------------------------------

// An answer as the page receives it: the front ends write answers with U+FFFD
// in place of bytes that are not UTF-8.
json as_received(const json& answer) {
    // Writes the answer as JSON with the substitute character and reads it back. A folder name
    // with byte 0xff in it thus turns into a different, valid name, just as it does for a page.
    // The default error handler would throw instead.
    return json::parse(answer.dump(-1, ' ', false, json::error_handler_t::replace));
}

// A file's outcome with the error texts left out: its text, or "<error>".
json text_or_error(const json& file) { return file.contains("text") ? file["text"] : json("<error>"); }

// What a page learns about `folder` through the one-by-one commands: the
// listing, the status of what each link leads to, and for each sub-folder
// each name's status (a regular file within `max_bytes`) and text.
json step_by_step(framework::App& app, const std::string& folder, const std::vector<std::string>& names,
                  std::uint64_t max_bytes) {
    // Each step is its own request and passes its own permission and scope check. The outcome is
    // the yardstick for the combined command.
    auto listing = call(app, "plugin:fs|read_dir", {{"path", folder}});
    if (!listing) return "<error>";
    json entries = json::array();
    // The listing is converted first, so the paths below are built from the names a page would
    // see. For a folder whose name is not UTF-8, that path does not exist, and its files all come
    // out as errors.
    for (const auto& entry : as_received(*listing)) {
        const std::string dir = folder + "/" + entry["name"].get<std::string>();
        if (!entry["isDirectory"].get<bool>()) {
            // A plain file is no sub-folder and gives no entry. A link might lead to a folder,
            // which the listing does not say, so stat decides.
            if (!entry["isSymlink"].get<bool>()) continue;
            auto st = call(app, "plugin:fs|stat", {{"path", dir}});
            // Drops links to files, dangling links, loops and links that leave the scope. They
            // leave no trace in the result, not even an error entry.
            if (!st || !(*st)["isDirectory"].get<bool>()) continue;
        }
        json files = json::array();
        for (const auto& name : names) {
            const std::string path = dir + "/" + name;
            auto st = call(app, "plugin:fs|stat", {{"path", path}});
            // The kind and size are checked before reading. That keeps the loop away from a FIFO,
            // where opening would wait for a writer, and from a device that never ends. A file of
            // exactly max_bytes still passes.
            if (!st || !(*st)["isFile"].get<bool>() || (*st)["size"].get<std::uint64_t>() > max_bytes) {
                files.push_back("<error>");
                continue;
            }
            auto text = call(app, "plugin:fs|read_text_file", {{"path", path}});
            // A file that passed stat can still fail here, for example when its bytes are not
            // valid text.
            files.push_back(text ? as_received(*text) : json("<error>"));
        }
        entries.push_back({{"name", entry["name"]}, {"files", std::move(files)}});
    }
    return entries;
}

// The same through read_dir_files, page after page.
json in_one_call(framework::App& app, const std::string& folder, const std::vector<std::string>& names,
                 std::uint64_t max_bytes, int* pages = nullptr) {
    json entries = json::array();
    // The place to go on from. The first request starts at 0; after that the value in "next" is
    // sent back untouched, and null ends the loop.
    json from = 0;
    for (int page = 1; !from.is_null(); ++page) {
        auto r = call(app, "plugin:fs|read_dir_files",
                      {{"path", folder}, {"names", names}, {"maxBytes", max_bytes}, {"from", from}});
        if (!r) return "<error>";
        const json answer = as_received(*r);
        for (const auto& entry : answer["entries"]) {
            json files = json::array();
            // Error texts differ between the combined command and the single ones, so both are
            // reduced to the same marker before they are compared.
            for (const auto& file : entry["files"]) files.push_back(text_or_error(file));
            entries.push_back({{"name", entry["name"]}, {"files", std::move(files)}});
        }
        from = answer["next"];
        // Written after each page, so it holds the number of pages fetched when the loop ends. It
        // stays untouched if the first call fails.
        if (pages) *pages = page;
    }
    return entries;
}

// Builds one folder with a sub-folder for each awkward situation and demands that the combined
// command gives the same result as the separate steps. The shared expectation is itself checked
// first, since two equally empty results would agree too.
TEST_F(FsPluginTest, ReadDirFilesAnswersWhatTheCommandsOneByOneWould) {
    const fs::path skills = home_ / ".tarnix/skills";
    const std::string skill = "---\nname: s\n---\nbody\n";
    write_text(skills / "plain/SKILL.md", skill);
    write_text(skills / "plain/references/guide.md", "guide");
    write_text(skills / "lower/skill.md", skill);
    write_text(skills / "both/SKILL.md", "# not a skill");
    write_text(skills / "both/skill.md", skill);
    fs::create_directories(skills / "empty");
    // Exactly at the limit of 1024 bytes passed below, and the next one is a single byte over it.
    write_text(skills / "exact/SKILL.md", std::string(1024, 'x'));
    write_text(skills / "over/SKILL.md", std::string(1025, 'x'));
    write_text(skills / "bytes/SKILL.md", "\xff\xfe not text");
    write_text(skills / "a file.md", "not a folder");
    write_text(skills / "spaces, ünïcode and a\nline break/SKILL.md", skill);
    // Byte 0xff is never valid in UTF-8, and the name after this one ends in the middle of a
    // two-byte character. Both are legal file names on Linux.
    write_text(skills / "odd-\xff-name/SKILL.md", skill);
    write_text(skills / "fold\xc3/SKILL.md", skill);
    fs::create_directories(skills / "fifo");
    // Has the right name but no writer on its other end, so an implementation that opened it in
    // the ordinary way would block until the call's ten seconds are over.
    ASSERT_EQ(::mkfifo((skills / "fifo/SKILL.md").c_str(), 0644), 0);
    fs::create_directories(skills / "device");
    fs::create_symlink("/dev/zero", skills / "device/SKILL.md");
    write_text(home_ / "mine/own/SKILL.md", skill);
    fs::create_directory_symlink(home_ / "mine/own", skills / "linked");
    write_text(home_ / ".ssh/id", "private key");
    fs::create_directory_symlink(home_ / ".ssh", skills / "to-hidden");
    fs::create_directories(skills / "file-links");
    // The two names in this folder take different ways: SKILL.md leads to a hidden file and must
    // give an error, while skill.md leads to a readable one and gives its text.
    fs::create_symlink(home_ / ".ssh/id", skills / "file-links/SKILL.md");
    fs::create_symlink(home_ / "mine/own/SKILL.md", skills / "file-links/skill.md");
    write_text(outside_ / "o/SKILL.md", skill);
    fs::create_directory_symlink(outside_ / "o", skills / "to-outside");
    fs::create_directory_symlink("/etc", skills / "to-etc");
    fs::create_symlink(home_ / "mine/own/SKILL.md", skills / "to-a-file");
    fs::create_symlink("/nowhere", skills / "dangling");
    fs::create_symlink("loop", skills / "loop");

    const std::vector<std::string> names = {"SKILL.md", "skill.md"};
    // Also builds the application, which happens after the whole fixture is in place.
    const json expected = step_by_step(app(), skills.string(), names, 1024);
    // The fixture reaches every case: the linked folder is read, the hidden,
    // outside and odd-named ones answer nothing but errors.
    ASSERT_TRUE(expected.is_array());
    std::map<std::string, json> by_name;
    for (const auto& e : expected) by_name[e["name"].get<std::string>()] = e["files"];
    EXPECT_EQ(by_name["plain"], json({skill, "<error>"}));
    EXPECT_EQ(by_name["linked"], json({skill, "<error>"}));
    EXPECT_EQ(by_name["file-links"], json({"<error>", skill}));
    // The three bytes are U+FFFD in UTF-8, in the place where the folder's real name has 0xff.
    EXPECT_EQ(by_name["odd-\xef\xbf\xbd-name"], json({"<error>", "<error>"}));
    // Uses contains because operator[] would insert the missing name and so change the count
    // checked below.
    EXPECT_FALSE(by_name.contains("to-hidden"));
    EXPECT_FALSE(by_name.contains("to-outside"));
    // Twelve real folders (plain, lower, both, empty, exact, over, bytes, the one with spaces, the
    // two with odd names, fifo and device) would be two short: file-links and the link "linked"
    // make fourteen. The plain file and the other links give no entry.
    EXPECT_EQ(by_name.size(), 14u);

    // Arrays compare in order, so the combined command has to list the sub-folders in the same
    // order as read_dir does.
    EXPECT_EQ(in_one_call(app(), skills.string(), names, 1024), expected);
    // No folder has a file of this name, so each entry must still appear with an error in it and
    // not be left out.
    EXPECT_EQ(in_one_call(app(), skills.string(), {"AGENT.md"}, 1024 * 1024),
              step_by_step(app(), skills.string(), {"AGENT.md"}, 1024 * 1024));
}

// The arguments are checked one at a time against rows that are otherwise valid, so each expected
// text points to a single cause.
TEST_F(FsPluginTest, ReadDirFilesRefusals) {
    write_text(home_ / ".tarnix/skills/s/SKILL.md", "s");
    write_text(home_ / ".ssh/s/SKILL.md", "key");
    write_text(outside_ / "s/SKILL.md", "outside");
    fs::create_directory_symlink(outside_, home_ / "out-link");
    const std::string skills = h(".tarnix/skills");
    const json names = {"SKILL.md"};
    // Filled with the argument's name, the value found and what was expected. It is a run-time
    // string, and fmt checks format strings while compiling, hence the fmt::runtime around it.
    const std::string invalid = "invalid args `{}` for command `plugin:fs|read_dir_files`: invalid value: {}, expected {}";
    const std::string plain_name = "a file name without \"/\" or NUL, not \".\" or \"..\"";
    // The names must be single components, because they are joined to each sub-folder:
    // "../s/SKILL.md" would climb out again. The length 10 in the NUL row keeps the zero byte and
    // the x behind it. The size limit is 8 shifted left by 20, 8388608, and the row above it asks
    // for one more.
    const std::vector<std::tuple<const char*, const char*, json, std::string>> cases = {
        {"a folder outside every scope", "main", {{"path", outside_.string()}, {"names", names}, {"maxBytes", 1024}},
         "forbidden path: " + outside_.string()},
        {"a folder through a link out of the scope", "main",
         {{"path", h("out-link")}, {"names", names}, {"maxBytes", 1024}}, "forbidden path: " + h("out-link")},
        {"a hidden folder no pattern names", "main", {{"path", h(".ssh")}, {"names", names}, {"maxBytes", 1024}},
         "forbidden path: " + h(".ssh")},
        {"a parent component", "main",
         {{"path", h(".tarnix/skills/../../.ssh")}, {"names", names}, {"maxBytes", 1024}},
         "forbidden path: " + h(".tarnix/skills/../../.ssh")},
        {"the pet window", "pet", {{"path", skills}, {"names", names}, {"maxBytes", 1024}},
         "Command plugin:fs|read_dir_files not allowed by ACL"},
        {"a missing folder", "main", {{"path", h(".tarnix/none")}, {"names", names}, {"maxBytes", 1024}},
         "read_dir_files " + h(".tarnix/none") + ": No such file or directory (os error 2)"},
        {"a name that climbs", "main", {{"path", skills}, {"names", {"../s/SKILL.md"}}, {"maxBytes", 1024}},
         fmt::format(fmt::runtime(invalid), "names", "string \"../s/SKILL.md\"", plain_name)},
        {"a name with a slash", "main", {{"path", skills}, {"names", {"s/SKILL.md"}}, {"maxBytes", 1024}},
         fmt::format(fmt::runtime(invalid), "names", "string \"s/SKILL.md\"", plain_name)},
        {"a name that is the parent", "main", {{"path", skills}, {"names", {"SKILL.md", ".."}}, {"maxBytes", 1024}},
         fmt::format(fmt::runtime(invalid), "names", "string \"..\"", plain_name)},
        {"an empty name", "main", {{"path", skills}, {"names", {""}}, {"maxBytes", 1024}},
         fmt::format(fmt::runtime(invalid), "names", "string \"\"", plain_name)},
        {"a name with a NUL byte", "main",
         {{"path", skills}, {"names", {std::string("SKILL.md\0x", 10)}}, {"maxBytes", 1024}},
         fmt::format(fmt::runtime(invalid), "names", "string \"SKILL.md\\u0000x\"", plain_name)},
        {"no names", "main", {{"path", skills}, {"names", json::array()}, {"maxBytes", 1024}},
         fmt::format(fmt::runtime(invalid), "names", "sequence", "one to 4 file names")},
        {"five names", "main", {{"path", skills}, {"names", {"a", "b", "c", "d", "e"}}, {"maxBytes", 1024}},
         fmt::format(fmt::runtime(invalid), "names", "sequence", "one to 4 file names")},
        {"no bytes", "main", {{"path", skills}, {"names", names}, {"maxBytes", 0}},
         fmt::format(fmt::runtime(invalid), "maxBytes", "integer `0`", "a size of 1 to 8388608 bytes")},
        {"more than a page may ask", "main", {{"path", skills}, {"names", names}, {"maxBytes", (8 << 20) + 1}},
         fmt::format(fmt::runtime(invalid), "maxBytes", "integer `8388609`", "a size of 1 to 8388608 bytes")},
    };
    for (const auto& [name, window, args, error] : cases) {
        SCOPED_TRACE(name);
        // The window is taken from the row, as the pet window's refusal concerns the command and
        // not the path, which is a valid one.
        auto r = call(app(), "plugin:fs|read_dir_files", args, window);
        ASSERT_FALSE(r.has_value()) << r->dump();
        EXPECT_EQ(r.error(), error);
    }
}

// The call reads nothing the window could not read through stat and
// read_text_file: without either grant it is refused as a whole.
TEST_F(FsPluginTest, ReadDirFilesNeedsTheGrantsOfTheStepsItTakes) {
    write_text(home_ / ".tarnix/skills/s/SKILL.md", "s");
    const json args = {{"path", h(".tarnix/skills")}, {"names", {"SKILL.md"}}, {"maxBytes", 1024}};
    // The full grant comes first, to show that the arguments are good. The refusals below can then
    // come from nothing but the missing entry.
    auto granted = call(app(), "plugin:fs|read_dir_files", args);
    ASSERT_TRUE(granted.has_value()) << granted.error();
    EXPECT_EQ((*granted)["entries"], json::parse(R"([{"name": "s", "files": [{"text": "s"}]}])"));
    for (const char* step : {"plugin:fs|stat", "plugin:fs|read_text_file"}) {
        SCOPED_TRACE(step);
        // Needs an application of its own, since the one behind app() already has its table. The
        // grant for read_dir_files stays in place; a single step is taken away.
        auto narrowed = make_app([step](framework::CapabilityTable& t) { t.allowed.erase(step); });
        auto r = call(*narrowed, "plugin:fs|read_dir_files", args);
        ASSERT_FALSE(r.has_value()) << r->dump();
        // The text names the step that is missing and not the command that was called, so a
        // maintainer sees which grant to look at.
        EXPECT_EQ(r.error(), fmt::format("Command {} not allowed by ACL", step));
    }
}

TEST_F(FsPluginTest, ReadDirFilesAnswersAreBounded) {
    // A huge file is refused by its size, without being read.
    const fs::path huge = home_ / ".tarnix/huge/big/SKILL.md";
    write_text(huge, "");
    // 5 GiB, far above the 1 MiB asked for below.
    fs::resize_file(huge, std::uintmax_t{5} << 30);  // sparse: costs no space
    auto big = call(app(), "plugin:fs|read_dir_files",
                    {{"path", h(".tarnix/huge")}, {"names", {"SKILL.md"}}, {"maxBytes", 1 << 20}});
    ASSERT_TRUE(big.has_value()) << big.error();
    // A file that is too large is an error inside its entry. The call as a whole succeeds, so the
    // other sub-folders' files would still arrive.
    EXPECT_EQ((*big)["entries"][0]["files"][0],
              json({{"error", huge.string() + " is larger than 1048576 bytes"}}));

    // Many sub-folders come in pages, every one of them once.
    const fs::path many = home_ / ".tarnix/many";
    // One more than an answer holds, so the second page has a single entry, the smallest one that
    // tests the seam.
    constexpr int kFolders = 10001;
    for (int i = 0; i < kFolders; ++i) fs::create_directories(many / std::to_string(i));
    // A plain file among the folders must not be counted as an entry or shift the place where the
    // second page starts.
    write_text(many / "plain-file", "");
    const json args = {{"path", many.string()}, {"names", {"SKILL.md"}}, {"maxBytes", 1024}};
    auto first = call(app(), "plugin:fs|read_dir_files", args);
    ASSERT_TRUE(first.has_value()) << first.error();
    EXPECT_EQ((*first)["entries"].size(), 10000u);
    ASSERT_TRUE((*first)["next"].is_number_unsigned());
    int pages = 0;
    // Starts again at 0 and does not go on from the answer above, so the count of pages covers the
    // whole folder.
    const json all = in_one_call(app(), many.string(), {"SKILL.md"}, 1024, &pages);
    EXPECT_EQ(pages, 2);
    std::set<std::string> seen;
    for (const auto& e : all) seen.insert(e["name"].get<std::string>());
    EXPECT_EQ(seen.size(), static_cast<std::size_t>(kFolders));
    // Together with the set this rules out both mistakes: a skipped folder would make the set
    // smaller than 10001, and a repeated one would make the list longer.
    EXPECT_EQ(all.size(), static_cast<std::size_t>(kFolders));

    // Texts beyond one answer's share go to the next answer.
    const fs::path large = home_ / ".tarnix/large";
    // 8 MiB, the largest size the command accepts, so that a few files are enough to fill an
    // answer.
    constexpr std::uintmax_t kFile = 8 << 20;
    for (const char* name : {"a", "b", "c"}) {
        write_text(large / name / "SKILL.md", "");
        fs::resize_file(large / name / "SKILL.md", kFile);  // zeros: valid text
    }
    const json large_args = {{"path", large.string()}, {"names", {"SKILL.md"}}, {"maxBytes", kFile}};
    auto share = call(app(), "plugin:fs|read_dir_files", large_args);
    ASSERT_TRUE(share.has_value()) << share.error();
    // Two texts of 8 MiB fit, 16 MiB together, and the third waits for the next answer, although
    // far fewer than 10000 entries were given.
    EXPECT_EQ((*share)["entries"].size(), 2u);
    ASSERT_FALSE((*share)["next"].is_null());
    json rest_args = large_args;
    // The value is handed back as it came; the test takes no view of what it counts.
    rest_args["from"] = (*share)["next"];
    auto rest = call(app(), "plugin:fs|read_dir_files", rest_args);
    ASSERT_TRUE(rest.has_value()) << rest.error();
    ASSERT_EQ((*rest)["entries"].size(), 1u);
    // get_ref gives access to the string inside the JSON value without copying 8 MiB.
    EXPECT_EQ((*rest)["entries"][0]["files"][0]["text"].get_ref<const std::string&>().size(), kFile);
    EXPECT_TRUE((*rest)["next"].is_null());
}

// ---------------------------------------------------------------------------
// Path plugin
// ---------------------------------------------------------------------------

TEST_F(FsPluginTest, PathDirectories) {
    const auto config = base_ / "config";
    // The three entries cover a path below home, an absolute path with a space and a closing
    // slash, and one that names the home folder itself.
    write_text(config / "user-dirs.dirs",
               "# written by xdg-user-dirs-update\n"
               "XDG_DESKTOP_DIR=\"$HOME/Schreibtisch\"\n"
               "XDG_DOWNLOAD_DIR=\"/data/Down loads/\"\n"
               "XDG_DOCUMENTS_DIR=\"$HOME/\"\n");
    env_.set("XDG_CONFIG_HOME", config.string());
    env_.set("TMPDIR", (base_ / "tmp").string());
    const std::string home = home_.string();

    // Exactly one of answer and error is set; the loop looks at answer first and dereferences
    // error without asking when it is empty.
    struct DirCase {
        json args;
        std::optional<std::string> answer;
        std::optional<std::string> error;
    };
    // A few results are less obvious: the temp folder alone keeps a closing slash, while with a
    // path added "x//y/./z" is tidied to x/y/z. The download entry loses its closing slash. "a/.."
    // is refused although it would stay inside the folder, as the rule is about the component and
    // not the result.
    const std::vector<DirCase> cases = {
        {{{"directory", "home"}}, home, {}},
        {{{"directory", "appData"}}, home + "/Library/Application Support/com.tarnix.app", {}},
        {{{"directory", "appData"}, {"path", "logs"}}, home + "/Library/Application Support/com.tarnix.app/logs", {}},
        {{{"directory", "desktop"}}, home + "/Schreibtisch", {}},
        {{{"directory", "download"}}, "/data/Down loads", {}},
        // an entry naming the home folder itself stands for "none"
        {{{"directory", "document"}}, home + "/Documents", {}},
        {{{"directory", "temp"}}, (base_ / "tmp").string() + "/", {}},
        {{{"directory", "temp"}, {"path", "x//y/./z"}}, (base_ / "tmp/x/y/z").string(), {}},
        {{{"directory", "resource"}, {"path", "builtin-skills"}}, platform::resource_dir() + "/builtin-skills", {}},
        {{{"directory", "home"}, {"path", "../etc"}}, {}, "path must not contain \"..\": ../etc"},
        {{{"directory", "home"}, {"path", "a/.."}}, {}, "path must not contain \"..\": a/.."},
        {{{"directory", "home"}, {"path", "/etc"}}, {}, "path must be relative: /etc"},
        {{{"directory", "cache"}},
         {},
         "unknown directory `cache`: expected appData, home, desktop, document, download, temp or resource"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.dump());
        auto r = call(app(), "plugin:path|resolve_directory", c.args);
        if (c.answer) {
            ASSERT_TRUE(r.has_value()) << r.error();
            EXPECT_EQ(*r, json(*c.answer));
        } else {
            ASSERT_FALSE(r.has_value()) << r->dump();
            EXPECT_EQ(r.error(), *c.error);
        }
    }

    // Without a user-dirs file the macOS folders stand in.
    env_.set("XDG_CONFIG_HOME", (base_ / "no-config").string());
    EXPECT_EQ(call(app(), "plugin:path|resolve_directory", {{"directory", "desktop"}}), json(home + "/Desktop"));
    EXPECT_EQ(call(app(), "plugin:path|resolve_directory", {{"directory", "download"}}), json(home + "/Downloads"));
}

// The parts are joined from left to right, as a shell would change folders, and tidied by their
// text: the folders named here are not created.
TEST_F(FsPluginTest, PathResolveAgainstTheCurrentFolder) {
    // Relative lists depend on where the test program was started, so the expectation is worked
    // out from the process's own folder.
    const std::string cwd = fs::current_path().string();
    // In the first row "a" is undone by "../b", which leaves b/c below the current folder. In the
    // second, "/z" is absolute and discards /x/y before it. Going above the root stays at the
    // root, an empty part changes nothing, and an empty list gives the current folder.
    const std::vector<std::pair<json, std::string>> cases = {
        {json::array({"a", "../b", "./c/"}), (fs::path(cwd) / "b/c").lexically_normal().string()},
        {json::array({"/x", "y", "/z", "w"}), "/z/w"},
        {json::array({"/a/b/../../.."}), "/"},
        {json::array({"/a//b/", "", "c"}), "/a/b/c"},
        {json::array(), cwd},
    };
    for (const auto& [paths, expected] : cases) {
        SCOPED_TRACE(paths.dump());
        auto r = call(app(), "plugin:path|resolve", {{"paths", paths}});
        ASSERT_TRUE(r.has_value()) << r.error();
        EXPECT_EQ(*r, json(expected));
    }
}

// ---------------------------------------------------------------------------
// Opener plugin (refusals come before anything is launched)
// ---------------------------------------------------------------------------

TEST_F(FsPluginTest, OpenerRefusals) {
    // Without either variable there is no desktop session, so even the permitted requests at the
    // end of the table stop before a program starts.
    env_.set("DISPLAY", std::nullopt);
    env_.set("WAYLAND_DISPLAY", std::nullopt);
    write_text(home_ / ".ssh/x", "key");
    write_text(home_ / "Documents/a.txt", "doc");
    write_text(outside_ / "o.txt", "o");
    // The link lies in a readable folder but leads outside. Its row expects a refusal, so the
    // target counts and not just the place of the link.
    fs::create_symlink(outside_ / "o.txt", home_ / "Documents/o-link");

    struct OpenCase {
        const char* command;
        json args;
        std::string error;
    };
    // The last three rows pass the scope checks and fail later with "no desktop session". This
    // different text shows that the refusals above come from the checks and not from the missing
    // session. reveal_item_in_dir has its own texts for a relative path and an empty list.
    const std::vector<OpenCase> cases = {
        {"plugin:opener|open_url", {{"url", "file:///etc/passwd"}},
         "url not allowed on the configured scope: file:///etc/passwd"},
        {"plugin:opener|open_url", {{"url", "javascript:alert(1)"}},
         "url not allowed on the configured scope: javascript:alert(1)"},
        {"plugin:opener|open_url", {{"url", "https://exa mple.com/"}},
         "url not allowed on the configured scope: https://exa mple.com/"},
        {"plugin:opener|open_path", {{"path", h(".ssh/x")}}, "forbidden path: " + h(".ssh/x")},
        {"plugin:opener|open_path", {{"path", (outside_ / "o.txt").string()}},
         "forbidden path: " + (outside_ / "o.txt").string()},
        {"plugin:opener|open_path", {{"path", h("Documents/o-link")}}, "forbidden path: " + h("Documents/o-link")},
        {"plugin:opener|open_path", {{"path", "Documents/a.txt"}}, "forbidden path: Documents/a.txt"},
        {"plugin:opener|reveal_item_in_dir", {{"paths", {"Documents/a.txt"}}}, "path must be absolute: Documents/a.txt"},
        {"plugin:opener|reveal_item_in_dir", {{"paths", json::array()}}, "no paths to reveal"},
        // Allowed, but there is no desktop session to open them in.
        {"plugin:opener|open_url", {{"url", "https://example.com/"}},
         "cannot open https://example.com/: no desktop session"},
        {"plugin:opener|open_path", {{"path", h("Documents/a.txt")}},
         "cannot open " + h("Documents/a.txt") + ": no desktop session"},
        {"plugin:opener|reveal_item_in_dir", {{"paths", {h("Documents/a.txt")}}},
         "cannot reveal " + h("Documents/a.txt") + ": no desktop session"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.dump());
        auto r = call(app(), c.command, c.args);
        // Each row expects an error, permitted requests included, so a success here would mean
        // that something was handed to the desktop.
        ASSERT_FALSE(r.has_value()) << r->dump();
        EXPECT_EQ(r.error(), c.error);
    }
}

}  // namespace
