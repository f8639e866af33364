// The four atomic-write commands through the real command bridge, on real
// files in a temporary folder; and a crash test that kills a writing child
// process at random moments.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <limits>
#include <map>
#include <optional>
#include <random>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "atomic_write/atomic_write.hpp"
#include "framework/app.hpp"
#include "host_process.hpp"
#include "app/command_table.hpp"
#include "platform/child_process.hpp"
#include "test_app.hpp"

#include <fcntl.h>
#include <sys/stat.h>

namespace fs = std::filesystem;
using framework::json;
using tarnix_test::TempDir;

namespace {

// The iterators copy the bytes unchanged. A file that cannot be opened reads as an empty string,
// not as an error, so a comparison with non-empty text also shows that the file is there.
std::string read_text(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Missing parent folders are made first, since an output stream does not create them.
void write_text(const fs::path& p, const std::string& text, fs::perms mode = fs::perms(0644)) {
    fs::create_directories(p.parent_path());
    // The unnamed stream closes at the end of this statement, so the bytes are in the file before
    // the mode is changed.
    std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
    // The mode is set afterwards and explicitly, so the umask has no say in it and even a 0440
    // file can be filled first.
    fs::permissions(p, mode);
}

// Follows links, so for a link this is the mode of the file behind it. The mask 0777 drops the
// set-id and sticky bits.
unsigned mode_of(const fs::path& p) { return static_cast<unsigned>(fs::status(p).permissions()) & 0777; }

// Ten characters are ".tmp" plus six letters or digits: ".tmpAbC123" passes, ".tmpfoo" is too
// short and ".tmpAB-12c" fails on the hyphen.
bool is_temp_name(const std::string& name) {
    if (name.size() != 10 || !name.starts_with(".tmp")) return false;
    // The cast in the loop is needed because isalnum is undefined for negative values, which a
    // plain char holds for bytes above 127.
    for (char c : name.substr(4))
        if (!std::isalnum(static_cast<unsigned char>(c))) return false;
    return true;
}

// Lists one level only, with hidden files, folders and links included. A missing folder makes the
// iterator throw, so callers pass one that exists.
std::set<std::string> names_in(const fs::path& dir) {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
    return out;
}

// Looks at one folder and not below it; a test that expects temporaries in two folders must ask
// for both.
std::set<std::string> temp_files_in(const fs::path& dir) {
    std::set<std::string> out;
    for (const auto& n : names_in(dir))
        if (is_temp_name(n)) out.insert(n);
    return out;
}

// Looser than a real backup name, as ".backup." may stand at any position. The tests use it only
// in folders where they know what else can lie there.
std::vector<std::string> backups_in(const fs::path& dir) {
    std::vector<std::string> out;
    for (const auto& n : names_in(dir))
        if (n.find(".backup.") != std::string::npos) out.push_back(n);
    return out;
}

// Sends a request and waits (bounded) for its answer, which asynchronous
// commands give from another thread.
framework::CommandResult call(framework::App& app, const std::string& command, json args) {
    // The callback shares ownership of the promise because it may outlive this function: after a
    // timeout a late answer still finds a promise to fill, though nobody reads it.
    auto promise = std::make_shared<std::promise<framework::CommandResult>>();
    auto answer = promise->get_future();
    app.invoke(framework::Request{command, std::move(args), "main",
                                  [promise](framework::CommandResult r) { promise->set_value(std::move(r)); }});
    // A command that never answers becomes an error result here, so the test fails with a readable
    // text instead of hanging.
    if (answer.wait_for(std::chrono::seconds(20)) != std::future_status::ready)
        return std::unexpected(std::string("<no answer within 20 s>"));
    return answer.get();
}

// Uses the wall clock and not the steady one, because the result is compared with the milliseconds
// since 1970 in backup names.
std::uint64_t now_ms() {
    using namespace std::chrono;
    return static_cast<std::uint64_t>(duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count());
}

// Runs a program to its end (bounded); true when it exited with 0.
bool run_program(const std::string& program, std::vector<std::string> args) {
    platform::ProcessSpec spec;
    spec.program = program;
    spec.args = std::move(args);
    spec.pipe_stdout = false;
    spec.discard_stderr = true;
    auto child = platform::ChildProcess::spawn(spec);
    if (!child) return false;
    auto status = child->wait_for(std::chrono::seconds(10));
    // Two levels are tested: the wait itself may fail, or it may succeed with no status because
    // the program is still running. Both end in a kill and a second bounded wait to collect the
    // child.
    if (!status || !*status) {
        child->kill();
        (void)child->wait_for(std::chrono::seconds(5));
        return false;
    }
    // A program ended by a signal has no exit code of its own, so exited must be true before code
    // means anything.
    return (*status)->exited && (*status)->code == 0;
}

// A file the system refuses to replace or delete, even for root, for the
// life of the object.
class ImmutableFile {
public:
    // Setting the attribute takes a file system that supports it and enough rights. Where chattr
    // fails, set() stays false and the test is expected to skip.
    explicit ImmutableFile(fs::path p) : path_(std::move(p)) { set_ = run_program("chattr", {"+i", path_.string()}); }
    ~ImmutableFile() {
        // The attribute must go before the temporary folder is cleared, or the file could not be
        // deleted. A local object in the test body ends before the fixture's members, which gives
        // that order.
        if (set_) run_program("chattr", {"-i", path_.string()});
    }
    bool set() const { return set_; }

private:
    fs::path path_;
    bool set_ = false;
};

// Each test gets a new application with the full command table and its own temporary folder.
// Requests go through run() and so through argument checking as well as the command itself.
class AtomicWrite : public testing::Test {
protected:
    void SetUp() override {
        // With an empty path every p() would be relative, and the tests would write into the
        // working directory.
        ASSERT_FALSE(tmp_.path.empty());
        dir_ = fs::path(tmp_.path);
        framework::Builder b;
        b.commands(lib::command_table());
        b.frontend(std::make_unique<tarnix_test::RecordingFrontend>(
            std::make_shared<std::vector<tarnix_test::Delivered>>()));
        framework::AppContext ctx;
        ctx.config.identifier = "com.tarnix.app";
        auto app = b.build(std::move(ctx));
        // A fatal failure in SetUp keeps the test body from running, so run() can use app_ without
        // a null check.
        ASSERT_TRUE(app.has_value()) << app.error();
        app_ = std::move(*app);
    }
    // The application goes while the temporary folder still exists, since tmp_ is destroyed only
    // with the fixture itself.
    void TearDown() override { app_.reset(); }

    framework::CommandResult run(const std::string& command, json args) { return call(*app_, command, std::move(args)); }
    std::string p(const std::string& rel) const { return (dir_ / rel).string(); }

    TempDir tmp_;
    fs::path dir_;
    std::unique_ptr<framework::App> app_;
};

// ---------------------------------------------------------------------------
// atomic_write_text
// ---------------------------------------------------------------------------

struct WriteCase {
    // Printed by SCOPED_TRACE with each failure, as all cases share the same assertion lines.
    const char* name;
    std::function<void(const fs::path& dir)> before;   // what stands there already
    std::string path;                                  // relative to the test folder
    std::string content;
    // Differs from the path only for links, where the request names the link and the content
    // belongs in the file behind it.
    std::string written_file;                          // where the content must end up
    unsigned mode;                                     // its permission bits afterwards
    std::function<void(const fs::path& dir)> after;    // further checks
};

// Runs each row in a folder of its own, so files and links of one case cannot affect another. Rows
// without userFile in their request expect 0600 for a new file, while a replaced file keeps the
// mode it had.
TEST_F(AtomicWrite, WritesTheExactContent) {
    // Holds characters of two, three and four bytes, so a change of encoding or a cut inside a
    // character would show in the byte comparison.
    const std::string utf8 = "Grüße, 世界 🌍 — no newline added";
    const std::vector<WriteCase> cases = {
        {"new file in a missing folder chain", nullptr, "a/b/c/new.txt", "hello", "a/b/c/new.txt", 0600, nullptr},
        {"empty content gives an empty file", nullptr, "empty.txt", "", "empty.txt", 0600, nullptr},
        {"multi-byte text byte for byte", nullptr, "utf8.txt", utf8, "utf8.txt", 0600, nullptr},
        {"replaced file keeps 0644", [](const fs::path& d) { write_text(d / "keep.txt", "old old old"); },
         "keep.txt", "new", "keep.txt", 0644, nullptr},
        {"replaced read-only file keeps 0440",
         [](const fs::path& d) { write_text(d / "ro.txt", "old", fs::perms(0440)); }, "ro.txt", "new", "ro.txt", 0440,
         nullptr},
        {"a link's target is replaced, the link stays",
         [](const fs::path& d) {
             // 0640 is neither the 0600 of a new file nor the 0644 default of write_text, so
             // finding it afterwards proves that it was taken from the replaced file.
             write_text(d / "real/target.txt", "old", fs::perms(0640));
             // The link text is relative, so it must be resolved against the link's own folder and
             // not the process's working directory.
             fs::create_symlink("real/target.txt", d / "link.txt");
         },
         "link.txt", "through the link", "real/target.txt", 0640,
         [](const fs::path& d) {
             EXPECT_TRUE(fs::is_symlink(d / "link.txt"));
             EXPECT_EQ(fs::read_symlink(d / "link.txt"), "real/target.txt");
             // Both folders are checked because a temporary file could have been made beside the
             // link or beside its target.
             EXPECT_TRUE(temp_files_in(d).empty());
             EXPECT_TRUE(temp_files_in(d / "real").empty());
         }},
        {"a chain of two links ends at the file",
         [](const fs::path& d) {
             write_text(d / "deep/file.txt", "old");
             // One hop is absolute and the next relative, so both kinds of link text are resolved
             // in one chain.
             fs::create_symlink(d / "deep/file.txt", d / "hop2");
             fs::create_symlink("hop2", d / "hop1");
         },
         "hop1", "chained", "deep/file.txt", 0644,
         [](const fs::path& d) {
             EXPECT_TRUE(fs::is_symlink(d / "hop1"));
             EXPECT_TRUE(fs::is_symlink(d / "hop2"));
         }},
        {"a dangling link gets its target created",
         [](const fs::path& d) {
             fs::create_directories(d / "dst");
             // The folder dst exists but made.txt does not. The write must create the file there
             // with the mode of a new file and leave the link in place.
             fs::create_symlink("dst/made.txt", d / "dangling");
         },
         "dangling", "created", "dst/made.txt", 0600,
         [](const fs::path& d) { EXPECT_TRUE(fs::is_symlink(d / "dangling")); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir case_dir;
        const fs::path d(case_dir.path);
        // Must run before the request, as it sets up what the write is going to replace.
        if (c.before) c.before(d);
        auto r = run("atomic_write_text", {{"path", (d / c.path).string()}, {"content", c.content}});
        ASSERT_TRUE(r.has_value()) << r.error();
        // Success carries no data: the answer is a JSON null.
        EXPECT_EQ(*r, json(nullptr));
        EXPECT_EQ(read_text(d / c.written_file), c.content);
        EXPECT_EQ(mode_of(d / c.written_file), c.mode) << std::oct << mode_of(d / c.written_file);
        // Covers the folder named in the request. For a link that is the link's folder, so the
        // link cases look at the target's folder in their own checks where it matters.
        EXPECT_TRUE(temp_files_in(d / fs::path(c.path).parent_path()).empty());
        if (c.after) c.after(d);
    }
}

// Sets the process's umask for the life of the object.
class Umask {
public:
    // umask() sets the new mask and returns the old one in a single call; there is no way to read
    // it without setting it. The mask belongs to the whole process, so threads started meanwhile
    // see it too.
    explicit Umask(mode_t mask) : before_(::umask(mask)) {}
    ~Umask() { ::umask(before_); }
    // A copy would put the old mask back a second time, possibly over a mask set in between.
    Umask(const Umask&) = delete;
    Umask& operator=(const Umask&) = delete;

private:
    mode_t before_;
};

// A write of one of the user's files leaves nothing beside it, keeps the
// mode of the file it replaces and gives a new file the user's umask; the
// application's own files stay private whatever the umask.
TEST_F(AtomicWrite, UserFilesKeepTheirModeAndNewOnesFollowTheUmask) {
    struct ModeCase {
        const char* name;
        // Empty means that no file stands there, so the write creates one.
        std::optional<unsigned> existing;   // the mode of the file already there
        bool user_file;
        mode_t umask;
        unsigned mode;                      // its mode afterwards
    };
    // A new user file starts from 0666 without the umask's bits: 0666 under 022 gives 0644, under
    // 002 it gives 0664. An existing mode wins over the umask, so 0644 survives 077, which would
    // leave a new file only 0600.
    const std::vector<ModeCase> cases = {
        {"a user's 0755 script stays 0755", 0755, true, 022, 0755},
        {"a user's 0600 file stays 0600", 0600, true, 022, 0600},
        {"a user's 0644 file stays 0644 under umask 077", 0644, true, 077, 0644},
        {"a new user's file under umask 022 is 0644", std::nullopt, true, 022, 0644},
        {"a new user's file under umask 002 is 0664", std::nullopt, true, 002, 0664},
        {"the application's new file under umask 022 is 0600", std::nullopt, false, 022, 0600},
        {"the application's new file under umask 000 is 0600", std::nullopt, false, 000, 0600},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir case_dir;
        const fs::path d(case_dir.path);
        if (c.existing) write_text(d / "tool.sh", "#!/bin/sh\necho old\n", fs::perms(*c.existing));
        json args = {{"path", (d / "tool.sh").string()}, {"content", "#!/bin/sh\necho new\n"}};
        // The key is left out and not set to false for the application's own files, so those cases
        // also test the default.
        if (c.user_file) args["userFile"] = true;
        framework::CommandResult r;
        {
            // run() returns only after the answer, so the write happens under this mask. The setup
            // above and the checks below use the process's usual mask.
            Umask mask(c.umask);
            r = run("atomic_write_text", args);
        }
        ASSERT_TRUE(r.has_value()) << r.error();
        EXPECT_EQ(read_text(d / "tool.sh"), "#!/bin/sh\necho new\n");
        EXPECT_EQ(mode_of(d / "tool.sh"), c.mode) << std::oct << mode_of(d / "tool.sh");
        // Comparing the whole listing rules out a leftover temporary file and an unasked-for
        // backup at once.
        EXPECT_EQ(names_in(d), std::set<std::string>{"tool.sh"});
    }
}

struct ErrorCase {
    const char* name;
    // Path and message are functions because both contain the case's temporary folder, which is
    // not known until the case runs.
    std::function<void(const fs::path& dir)> before;
    std::function<std::string(const fs::path& dir)> path;
    std::function<std::string(const fs::path& dir)> error;
};

// Each failure must give its exact text and leave the folder's listing as it was. The rows fail at
// different steps: finding the parent, making the folders, and the final rename.
TEST_F(AtomicWrite, FailuresAnswerTheirTextAndLeaveTheTargetAlone) {
    const std::vector<ErrorCase> cases = {
        {"the root has no parent", nullptr, [](auto&) { return std::string("/"); },
         [](auto&) { return std::string("path has no parent: /"); }},
        {"an empty path has no parent", nullptr, [](auto&) { return std::string(); },
         [](auto&) { return std::string("path has no parent: "); }},
        {"a file stands where a folder must be made",
         [](const fs::path& d) { write_text(d / "plain", "I am a file"); },
         [](const fs::path& d) { return (d / "plain/sub/x.txt").string(); },
         [](const fs::path& d) {
             // The parent of plain/sub/x.txt is plain/sub, so that is the folder named in the
             // message. Error 20 is ENOTDIR, because plain is a file.
             return "create_dir_all(" + (d / "plain/sub").string() + ") failed: Not a directory (os error 20)";
         }},
        {"a folder stands at the path",
         [](const fs::path& d) { fs::create_directories(d / "folder/inside"); },
         [](const fs::path& d) { return (d / "folder").string(); },
         [](auto&) { return std::string("atomic rename failed: Is a directory (os error 21)"); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir case_dir;
        const fs::path d(case_dir.path);
        if (c.before) c.before(d);
        // Taken after the setup, so the files of the case itself are not counted as additions.
        const auto before = names_in(d);
        auto r = run("atomic_write_text", {{"path", c.path(d)}, {"content", "new"}});
        ASSERT_FALSE(r.has_value());
        // The whole text is compared, system error number included, so a change of wording in the
        // command fails here.
        EXPECT_EQ(r.error(), c.error(d));
        EXPECT_EQ(names_in(d), before);   // no temporary file left, nothing added
    }
    // What stood there is untouched.
    TempDir case_dir;
    const fs::path d(case_dir.path);
    write_text(d / "plain", "I am a file");
    // One level less than in the table: the parent is the file itself, and nothing is left to
    // create above it.
    ASSERT_FALSE(run("atomic_write_text", {{"path", (d / "plain/x").string()}, {"content", "new"}}).has_value());
    EXPECT_EQ(read_text(d / "plain"), "I am a file");
}

TEST_F(AtomicWrite, ArgumentsAreCheckedByTheTable) {
    // The missing content is found before the command runs, which is why x.txt must not exist at
    // the end of the test.
    auto r = run("atomic_write_text", {{"path", p("x.txt")}});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(),
              "invalid args `content` for command `atomic_write_text`: command atomic_write_text missing required key content");
    r = run("restore_from_backup", {{"backup", p("x")}});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(),
              "invalid args `target` for command `restore_from_backup`: command restore_from_backup missing required key target");
    EXPECT_FALSE(fs::exists(p("x.txt")));
}

TEST_F(AtomicWrite, ConcurrentWritesToOneFileLeaveOneWholeVersion) {
    // Twenty-four writers keep the fill characters within 'a' to 'x', one letter each.
    constexpr int writers = 24;
    std::vector<std::string> contents;
    // Each content has its own letter and its own length, from 65536 to 65559 bytes. A mix of two
    // writes, or a long one cut short, therefore equals none of them.
    for (int i = 0; i < writers; ++i) contents.push_back(std::string(64 * 1024 + i, static_cast<char>('a' + i)));
    std::vector<std::future<framework::CommandResult>> answers;
    // launch::async gives each write its own thread; a deferred task would only run inside get(),
    // one after the other. The content is captured by value, everything else by reference, which
    // holds because all answers are collected before the test ends.
    for (const auto& c : contents)
        answers.push_back(std::async(std::launch::async, [&, c] {
            return run("atomic_write_text", {{"path", p("shared.txt")}, {"content", c}});
        }));
    for (auto& a : answers) {
        auto r = a.get();
        EXPECT_TRUE(r.has_value()) << r.error();
    }
    const auto final_text = read_text(p("shared.txt"));
    // Which writer comes last is open, so the test asks only that the result is one of the
    // contents, whole.
    EXPECT_NE(std::find(contents.begin(), contents.end(), final_text), contents.end())
        << "torn content of " << final_text.size() << " bytes";
    EXPECT_TRUE(temp_files_in(dir_).empty());
    EXPECT_EQ(names_in(dir_), std::set<std::string>{"shared.txt"});
}

// ---------------------------------------------------------------------------
// atomic_write_with_backup
// ---------------------------------------------------------------------------

TEST_F(AtomicWrite, BackupOfAMissingFileIsNull) {
    // The folder is missing as well as the file, so the write has to create it and still report
    // that there was nothing to back up.
    auto r = run("atomic_write_with_backup", {{"path", p("skills/SKILL.md")}, {"content", "first"}});
    ASSERT_TRUE(r.has_value()) << r.error();
    // backup_path is present and null, not left out, so a caller can read the key without checking
    // for it.
    EXPECT_EQ(*r, (json{{"wrote", true}, {"backup_path", nullptr}}));
    EXPECT_EQ(read_text(p("skills/SKILL.md")), "first");
    EXPECT_EQ(names_in(dir_ / "skills"), std::set<std::string>{"SKILL.md"});
}

TEST_F(AtomicWrite, BackupCarriesTheOldContentAndMode) {
    // 0640 is not the mode of a new file, so it shows for both the backup and the new version that
    // the old mode was carried over.
    write_text(p("notes.txt"), "old content", fs::perms(0640));
    // The two clock readings enclose the write, so the time in the backup's name has to lie
    // between them.
    const auto before = now_ms();
    auto r = run("atomic_write_with_backup", {{"path", p("notes.txt")}, {"content", "new content"}});
    const auto after = now_ms();
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(r->at("wrote"), true);
    const auto backup = r->at("backup_path").get<std::string>();

    // The backup is hidden by a leading dot and lies in the same folder: notes.txt gives
    // .notes.txt.backup. and then the milliseconds.
    const std::string prefix = p(".notes.txt.backup.");
    ASSERT_TRUE(backup.starts_with(prefix)) << backup;
    const auto digits = backup.substr(prefix.size());
    // Milliseconds since 1970 have 13 digits from 2001 until the year 2286. The length check also
    // rules out a counter such as ".1" after them.
    ASSERT_EQ(digits.size(), 13u) << digits;
    const auto ms = std::stoull(digits);
    EXPECT_GE(ms, before);
    EXPECT_LE(ms, after);

    EXPECT_EQ(read_text(backup), "old content");
    EXPECT_EQ(mode_of(backup), 0640u);
    EXPECT_EQ(read_text(p("notes.txt")), "new content");
    EXPECT_EQ(mode_of(p("notes.txt")), 0640u);
    EXPECT_EQ(names_in(dir_), (std::set<std::string>{"notes.txt", fs::path(backup).filename().string()}));
}

TEST_F(AtomicWrite, BackupsInOneMillisecondNeverOverwriteEachOther) {
    write_text(p("notes.txt"), "v0");
    // Every name of the plain form until a few seconds after they are all
    // written is taken already (however slowly they are written), so the
    // backup must take a counter name and leave those files alone.
    const auto start = now_ms();
    // Always the next name to take: the names from start up to, but not including, end are
    // occupied.
    std::uint64_t end = start;
    // The names must get three seconds ahead of a clock that runs on meanwhile. At 0.1 ms per file
    // that takes about 3333 names; at 1 ms or more the lead never grows, and the loop gives up
    // after 600000.
    while (end < now_ms() + 3000 && end < start + 600'000)
        write_text(dir_ / (".notes.txt.backup." + std::to_string(end++)), "occupied");
    // Asks for less than the loop's three seconds, because the clock has moved on a little since
    // the loop ended.
    ASSERT_GE(end, now_ms() + 2000) << "the names could not be written ahead of the clock";
    auto r = run("atomic_write_with_backup", {{"path", p("notes.txt")}, {"content", "v1"}});
    ASSERT_TRUE(r.has_value()) << r.error();
    const auto backup = fs::path(r->at("backup_path").get<std::string>()).filename().string();
    // The name with the bare milliseconds is occupied, so the first counter, 1, must have been
    // added to it.
    EXPECT_TRUE(backup.starts_with(".notes.txt.backup.") && backup.ends_with(".1")) << backup;
    EXPECT_EQ(read_text(dir_ / backup), "v0");
    // Reads back every occupied name, as overwriting a single one would mean a lost backup. ASSERT
    // stops at the first, instead of reporting thousands.
    for (std::uint64_t ms = start; ms < end; ++ms)
        ASSERT_EQ(read_text(dir_ / (".notes.txt.backup." + std::to_string(ms))), "occupied") << ms;

    // And the counter form is a backup name like the first.
    auto restored = run("restore_from_backup", {{"target", p("notes.txt")}, {"backup", (dir_ / backup).string()}});
    ASSERT_TRUE(restored.has_value()) << restored.error();
    EXPECT_EQ(read_text(p("notes.txt")), "v0");
}

TEST_F(AtomicWrite, RapidBackupsEachKeepTheVersionBeforeThem) {
    write_text(p("doc.md"), "version 0");
    // Forty writes in a row can put several into one millisecond, which the backup names must
    // survive without a clash.
    constexpr int rounds = 40;
    std::set<std::string> paths;
    for (int i = 1; i <= rounds; ++i) {
        auto r = run("atomic_write_with_backup", {{"path", p("doc.md")}, {"content", "version " + std::to_string(i)}});
        ASSERT_TRUE(r.has_value()) << r.error();
        const auto backup = r->at("backup_path").get<std::string>();
        // insert() reports false in second when the path was already there, so a reused name is
        // caught in the round where it happens.
        EXPECT_TRUE(paths.insert(backup).second) << "backup path reused: " << backup;
        // Round i replaces what round i - 1 wrote: the backup of round 1 holds "version 0".
        EXPECT_EQ(read_text(backup), "version " + std::to_string(i - 1));
    }
    // Counting the files at the end shows that no later write removed an earlier backup.
    EXPECT_EQ(backups_in(dir_).size(), static_cast<std::size_t>(rounds));
}

TEST_F(AtomicWrite, ConcurrentBackupWritesToOneFileFormOneChain) {
    // Each write's backup holds exactly what the write replaced: every
    // version turns up once, as a backup or as the final content.
    write_text(p("chain.txt"), "v0");
    constexpr int writers = 16;
    std::vector<std::future<framework::CommandResult>> answers;
    for (int i = 1; i <= writers; ++i)
        answers.push_back(std::async(std::launch::async, [&, i] {
            return run("atomic_write_with_backup", {{"path", p("chain.txt")}, {"content", "v" + std::to_string(i)}});
        }));
    // A multiset keeps duplicates. If two writes both backed up v0, v0 would be in it twice and
    // another version would be missing, which a plain set would show less clearly.
    std::multiset<std::string> seen;
    for (auto& a : answers) {
        auto r = a.get();
        ASSERT_TRUE(r.has_value()) << r.error();
        seen.insert(read_text(r->at("backup_path").get<std::string>()));
    }
    // The last version was never replaced, so it is in no backup and has to come from the file.
    // With it there are 17 entries for v0 to v16.
    seen.insert(read_text(p("chain.txt")));
    std::multiset<std::string> expected;
    for (int i = 0; i <= writers; ++i) expected.insert("v" + std::to_string(i));
    EXPECT_EQ(seen, expected);
}

TEST_F(AtomicWrite, FailedWriteRemovesTheNewBackup) {
    write_text(p("locked.txt"), "old");
    // Declared after the file is written, because an immutable file cannot be written or given a
    // mode any more.
    ImmutableFile lock(p("locked.txt"));
    if (!lock.set()) GTEST_SKIP() << "chattr +i is not available here";
    auto r = run("atomic_write_with_backup", {{"path", p("locked.txt")}, {"content", "new"}});
    ASSERT_FALSE(r.has_value());
    // Error 1 is EPERM, which the kernel gives for a rename onto an immutable file.
    EXPECT_EQ(r.error(), "atomic rename failed: Operation not permitted (os error 1)");
    EXPECT_EQ(read_text(p("locked.txt")), "old");
    // Neither the temporary file nor the backup made for this write may stay behind once the
    // rename has failed.
    EXPECT_EQ(names_in(dir_), std::set<std::string>{"locked.txt"});
}

TEST_F(AtomicWrite, BackupOfALinkToANameThatIsNotText) {
    // The bytes FF and FE never occur in UTF-8, yet Linux accepts them in a file name.
    const std::string odd = "\xff\xfe.md";
    write_text(dir_ / odd, "old");
    // The request is JSON and needs text, so it names the link; the odd name turns up only when
    // the link is followed.
    fs::create_symlink(odd, dir_ / "link.md");
    auto r = run("atomic_write_with_backup", {{"path", p("link.md")}, {"content", "new"}});
    ASSERT_FALSE(r.has_value());
    // The message shows the resolved path, with each unreadable byte replaced by U+FFFD (EF BF BD
    // in UTF-8), hence two of them here.
    EXPECT_EQ(r.error(), "invalid filename: " + p("\xEF\xBF\xBD\xEF\xBF\xBD.md"));
    EXPECT_EQ(read_text(dir_ / odd), "old");
    EXPECT_TRUE(backups_in(dir_).empty());
}

TEST_F(AtomicWrite, BackupThroughALinkLiesBesideTheRealFile) {
    write_text(p("store/real.md"), "old");
    fs::create_symlink("store/real.md", dir_ / "view.md");
    auto r = run("atomic_write_with_backup", {{"path", p("view.md")}, {"content", "new"}});
    ASSERT_TRUE(r.has_value()) << r.error();
    const fs::path backup = r->at("backup_path").get<std::string>();
    // A backup beside the link would separate it from the file it belongs to, so both its folder
    // and its name come from the resolved path.
    EXPECT_EQ(backup.parent_path(), dir_ / "store");
    EXPECT_TRUE(backup.filename().string().starts_with(".real.md.backup.")) << backup;
    EXPECT_EQ(read_text(backup), "old");

    // Restoring through the link puts the old content back into the real file.
    auto restored = run("restore_from_backup", {{"target", p("view.md")}, {"backup", backup.string()}});
    ASSERT_TRUE(restored.has_value()) << restored.error();
    EXPECT_TRUE(fs::is_symlink(dir_ / "view.md"));
    EXPECT_EQ(read_text(p("store/real.md")), "old");
    // A restore uses up the backup: its file is gone afterwards.
    EXPECT_FALSE(fs::exists(backup));
}

// ---------------------------------------------------------------------------
// restore_from_backup
// ---------------------------------------------------------------------------

struct RestoreCase {
    const char* name;
    std::string target;        // relative
    std::string backup;        // relative; created with the text "backup" unless `missing`
    // True leaves the backup file out, so a valid name meets a file that is not there.
    bool missing;
    std::optional<std::string> error;   // "{target}" and "{backup}" stand for the full paths
};

// A backup is accepted by its folder and name alone: beside the target, a dot, the target's name,
// ".backup.", digits and perhaps a counter. The refused names exist on disk, so it is the name and
// not a missing file that is turned down.
TEST_F(AtomicWrite, RestoreAcceptsOnlyBackupsOfTheTarget) {
    const std::vector<RestoreCase> cases = {
        {"a backup of the target", "notes.txt", ".notes.txt.backup.1765800000000", false, std::nullopt},
        {"a second backup of one millisecond", "notes.txt", ".notes.txt.backup.1765800000000.3", false, std::nullopt},
        {"a backup from before 1970", "notes.txt", ".notes.txt.backup.0", false, std::nullopt},
        {"a missing backup", "notes.txt", ".notes.txt.backup.1765800000000", true, "backup not found: {backup}"},
        {"no leading dot", "notes.txt", "notes.txt.backup.1765800000000", false, "not a backup of {target}: {backup}"},
        {"no milliseconds", "notes.txt", ".notes.txt.backup.soon", false, "not a backup of {target}: {backup}"},
        {"a backup of another file", "notes.txt", ".other.txt.backup.1765800000000", false,
         "not a backup of {target}: {backup}"},
        {"a backup in another folder", "notes.txt", "elsewhere/.notes.txt.backup.1765800000000", false,
         "not a backup of {target}: {backup}"},
        {"an ordinary file", "notes.txt", "important.txt", false, "not a backup of {target}: {backup}"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir case_dir;
        const fs::path d(case_dir.path);
        // The two files differ in content and in mode, so the checks can tell that both came from
        // the backup.
        write_text(d / c.target, "current", fs::perms(0600));
        if (!c.missing) write_text(d / c.backup, "backup", fs::perms(0640));
        const auto target = (d / c.target).string();
        const auto backup = (d / c.backup).string();
        auto r = run("restore_from_backup", {{"target", target}, {"backup", backup}});
        if (!c.error) {
            ASSERT_TRUE(r.has_value()) << r.error();
            EXPECT_EQ(*r, json(nullptr));
            EXPECT_EQ(read_text(target), "backup");
            EXPECT_EQ(mode_of(target), 0640u);
            EXPECT_FALSE(fs::exists(backup));
            continue;
        }
        ASSERT_FALSE(r.has_value());
        auto text = *c.error;
        // Both placeholders are 8 characters long, which is the 8 in the two replace calls. A text
        // without a placeholder is left as it is.
        if (auto at = text.find("{target}"); at != std::string::npos) text.replace(at, 8, target);
        if (auto at = text.find("{backup}"); at != std::string::npos) text.replace(at, 8, backup);
        EXPECT_EQ(r.error(), text);
        // A refused restore must change neither file, so both are read again.
        EXPECT_EQ(read_text(target), "current");
        if (!c.missing) {
            EXPECT_EQ(read_text(backup), "backup");
        }
    }
}

// ---------------------------------------------------------------------------
// cleanup_old_backups
// ---------------------------------------------------------------------------

TEST_F(AtomicWrite, CleanupOfAMissingFolderIsZero) {
    // A missing folder has nothing to clean and is no error; even with a ttl of 0 the answer is a
    // count of zero.
    auto r = run("cleanup_old_backups", {{"dir", p("nowhere")}, {"ttlHours", 0}});
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(*r, json(0));
}

struct CleanupCase {
    const char* name;
    // Kept as JSON so that a row can hold small numbers as well as the largest unsigned 64-bit
    // one.
    json ttl;
    std::uint64_t deleted;
    std::set<std::string> remaining;   // of the backup-like names below
};

TEST_F(AtomicWrite, CleanupDeletesOnlyOldBackups) {
    using namespace std::chrono;
    // name -> age (negative: modified in the future)
    const std::map<std::string, seconds> backups = {
        {".notes.txt.backup.1", hours(5)},
        {".notes.txt.backup.2.1", hours(5)},
        {".SKILL.md.backup.1765800000000", hours(2)},
        {".fresh.md.backup.1765800000000", seconds(2)},
        {".future.md.backup.1", -hours(2)},
    };
    // Old files whose names are no backup names.
    const std::set<std::string> others = {"notes.backup.1", ".notes.txt.backup.x", ".notes.txt.backup.",
                                          "..backup.1", ".tmpAbC123", "notes.txt", ".config.backup.json"};
    // The expected rest when nothing is old enough, shared by the three rows with huge ttls.
    const std::set<std::string> all_backups = {".notes.txt.backup.1", ".notes.txt.backup.2.1",
                                               ".SKILL.md.backup.1765800000000", ".fresh.md.backup.1765800000000",
                                               ".future.md.backup.1"};
    // 2562048 hours are 9223372800000000000 ns, just above the signed limit of
    // 9223372036854775807. 5124096 hours pass the unsigned limit too; wrapped round they would be
    // only about 25 minutes, and the backups two and five hours old would be deleted.
    const std::vector<CleanupCase> cases = {
        {"ttl 0: every backup modified in the past", 0, 4, {".future.md.backup.1"}},
        {"ttl 1: those older than an hour", 1, 3, {".fresh.md.backup.1765800000000", ".future.md.backup.1"}},
        {"ttl 3: those older than three hours", 3, 2,
         {".SKILL.md.backup.1765800000000", ".fresh.md.backup.1765800000000", ".future.md.backup.1"}},
        {"ttl just past the signed nanosecond range", 2562048, 0, all_backups},
        {"ttl whose nanoseconds pass 64 unsigned bits", 5124096, 0, all_backups},
        {"ttl of the largest number", json(std::numeric_limits<std::uint64_t>::max()), 0, all_backups},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir case_dir;
        const fs::path d(case_dir.path);
        // One reading serves all files of the case, so their ages do not drift apart while they
        // are written.
        const auto now = fs::file_time_type::clock::now();
        for (const auto& [name, age] : backups) {
            write_text(d / name, "x");
            // A negative age moves the time forward: minus two hours gives a file dated two hours
            // from now. The time is set after the write, which would otherwise reset it.
            fs::last_write_time(d / name, now - age);
        }
        for (const auto& name : others) {
            write_text(d / name, "x");
            // Ten hours is past the small ttls of the table, so these files stay because of their
            // names and not their age.
            fs::last_write_time(d / name, now - hours(10));
        }
        // A folder and a link with backup names are no backups either.
        fs::create_directories(d / ".dir.backup.1");
        fs::last_write_time(d / ".dir.backup.1", now - hours(10));
        fs::create_symlink("notes.txt", d / ".link.backup.1");

        auto r = run("cleanup_old_backups", {{"dir", d.string()}, {"ttlHours", c.ttl}});
        ASSERT_TRUE(r.has_value()) << r.error();
        EXPECT_EQ(*r, json(c.deleted));
        // The names that are no backups, the folder and the link survive in every case, so they
        // are added here and not repeated in each row.
        std::set<std::string> expected = c.remaining;
        expected.insert(others.begin(), others.end());
        expected.insert({".dir.backup.1", ".link.backup.1"});
        EXPECT_EQ(names_in(d), expected);
    }
}

TEST_F(AtomicWrite, CleanupRefusesTtlThatIsNotAWholeNumber) {
    write_text(p(".a.backup.1"), "x");
    // Ten hours old, so if 1.5 or "1" were taken as a number of hours, this file would be deleted
    // and the last check would fail.
    fs::last_write_time(p(".a.backup.1"), fs::file_time_type::clock::now() - std::chrono::hours(10));
    for (const json& ttl : {json(-1), json(1.5), json("1")}) {
        SCOPED_TRACE(ttl.dump());
        auto r = run("cleanup_old_backups", {{"dir", dir_.string()}, {"ttlHours", ttl}});
        ASSERT_FALSE(r.has_value());
        // Only the start is compared, as the rest of the message may differ between a negative
        // number, a fraction and a string.
        EXPECT_TRUE(r.error().starts_with("invalid args `ttlHours` for command `cleanup_old_backups`: ")) << r.error();
    }
    EXPECT_TRUE(fs::exists(p(".a.backup.1")));
}

// ---------------------------------------------------------------------------
// Durability: the order of the system calls of one write, as strace sees
// them in a real child process.
// ---------------------------------------------------------------------------

TEST(AtomicWriteDurability, FileIsFlushedBeforeTheRenameAndTheFolderAfter) {
    TempDir tmp;
    const fs::path base(tmp.path);
    write_text(base / "a", "content A");
    write_text(base / "b", "content B");
    const fs::path target = base / "out/notes.json";
    // The log, like the two content files and the ready file, lies outside out/, so its own path
    // is not picked up by the filter below.
    const fs::path log = base / "strace.log";
    platform::ProcessSpec spec;
    spec.program = "strace";
    // -f also follows threads and child processes of the writer. Only the calls that open, flush,
    // rename or close are traced, which keeps the log short.
    spec.args = {"-f", "-e", "trace=openat,fsync,fdatasync,rename,renameat,renameat2,close", "-o", log.string(),
                 ATOMIC_WRITE_CRASH_CHILD, target.string(), (base / "a").string(), (base / "b").string(),
                 (base / "ready").string(), "once"};
    spec.pipe_stdout = false;
    spec.discard_stderr = true;
    auto child = platform::ChildProcess::spawn(spec);
    // A machine without strace skips the test; it says nothing about the write itself.
    if (!child) GTEST_SKIP() << "strace cannot be started: " << child.error();
    auto status = child->wait_for(std::chrono::seconds(20));
    if (!status || !*status) {
        child->kill();
        (void)child->wait_for(std::chrono::seconds(5));
        FAIL() << "strace did not finish";
    }
    // strace may start and still not be allowed to trace. Then its exit code or the missing log
    // shows it, and there is no order to judge.
    if (!(*status)->exited || (*status)->code != 0 || !fs::exists(log)) GTEST_SKIP() << "strace cannot trace here";
    ASSERT_EQ(read_text(target), "content A");

    // The calls that touch the target's folder, in order.
    std::vector<std::string> calls;
    std::istringstream lines(read_text(log));
    for (std::string line; std::getline(lines, line);) {
        // "PID  call": strace pads short process ids, so skip every blank.
        auto start = line.find_first_not_of(' ', line.find(' '));
        // Also true for a line with no blank at all: find() then gives npos, and the search from
        // there gives npos again.
        if (start == std::string::npos) continue;
        auto call = line.substr(start);
        // fsync and fdatasync show a descriptor number and no path, so all of them are kept here
        // and matched by number later.
        if (call.find((base / "out").string()) != std::string::npos || call.starts_with("fsync(") ||
            call.starts_with("fdatasync("))
            calls.push_back(call);
    }
    // O_EXCL and mode 0600 are part of the pattern: the temporary file must be new, and private
    // from its first moment. The group captures the descriptor that open returned.
    const std::regex temp_open(R"(^openat\(AT_FDCWD, ".*/out/\.tmp[A-Za-z0-9]{6}", O_RDWR\|O_CREAT\|O_EXCL.*, 0600\) = (\d+))");
    // The quote right after /out limits this to the folder itself; a file inside it does not
    // match.
    const std::regex folder_open(R"(^openat\(AT_FDCWD, ".*/out", O_RDONLY.*O_DIRECTORY.*\) = (\d+))");
    std::smatch m;
    std::optional<std::string> temp_fd, folder_fd;
    bool file_flushed = false, renamed = false, folder_flushed = false;
    for (const auto& call : calls) {
        // The branches form a sequence: temporary opened, flushed, renamed, folder opened, folder
        // flushed. Each waits for what an earlier one recorded, so the same calls in a wrong order
        // leave a flag unset. Only the first temporary file is followed.
        if (!temp_fd && std::regex_search(call, m, temp_open)) {
            temp_fd = m[1];
        } else if (temp_fd && !renamed && call.starts_with("fsync(" + *temp_fd + ")") && call.ends_with("= 0")) {
            // The check for !renamed matters because the system reuses descriptor numbers. If the
            // file had number 5 and was closed, the folder may get 5 as well, and its flush must
            // not count for the file.
            file_flushed = true;
        } else if (call.starts_with("rename") && call.find(target.string()) != std::string::npos &&
                   call.ends_with("= 0")) {
            EXPECT_TRUE(file_flushed) << "renamed before the file was flushed";
            renamed = true;
        } else if (renamed && std::regex_search(call, m, folder_open)) {
            folder_fd = m[1];
        } else if (folder_fd && call.starts_with("fsync(" + *folder_fd + ")") && call.ends_with("= 0")) {
            folder_flushed = true;
        }
    }
    // The filtered calls go into each failure message, as the flags alone do not show what order
    // was seen.
    std::string trace;
    for (const auto& c : calls) trace += c + "\n";
    EXPECT_TRUE(temp_fd.has_value()) << trace;
    EXPECT_TRUE(file_flushed) << trace;
    EXPECT_TRUE(renamed) << trace;
    EXPECT_TRUE(folder_flushed) << "the folder was not flushed after the rename:\n" << trace;
}

// ---------------------------------------------------------------------------
// Leftovers of writes cut short
// ---------------------------------------------------------------------------

// Sets the modification time of what stands at the path, a link itself included.
void set_mtime(const fs::path& p, std::chrono::system_clock::time_point t) {
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
    // Splits the nanoseconds into whole seconds and the rest: 1500000000 becomes 1 s and 500000000
    // ns. The first entry is the access time, the second the modification time.
    const timespec times[2] = {{ns / 1'000'000'000, ns % 1'000'000'000}, {ns / 1'000'000'000, ns % 1'000'000'000}};
    // Without AT_SYMLINK_NOFOLLOW the time of the link's target would change. A failed ASSERT
    // leaves only this helper; the calling test is marked as failed but runs on.
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << p;
}

// At start the host removes the temporary files that killed writes left in
// its data folder and in ~/.tarnix, and nothing else.
TEST(AtomicWriteLeftovers, HostStartRemovesOnlyOldTemporariesOfItsOwn) {
    TempDir home;
    const fs::path outside = fs::path(home.path) / "elsewhere";
    // Two hours and five seconds lie well on either side of the age limit, so a slow machine does
    // not blur the two groups.
    const auto old = std::chrono::system_clock::now() - std::chrono::hours(2);
    const auto young = std::chrono::system_clock::now() - std::chrono::seconds(5);
    // Sets the time after writing, because the write itself makes the file new. The content names
    // the file, so a later read shows which one it is.
    auto file = [&](const fs::path& p, std::chrono::system_clock::time_point t) {
        write_text(p, "left " + p.filename().string());
        set_mtime(p, t);
    };
    // These three have fitting names and are old, but lie outside both roots: two in a folder that
    // is reached only through a link, one directly in the home folder.
    std::vector<fs::path> removed, kept = {outside / ".tmpOutsd1", outside / ".tmpInLnk1",
                                           fs::path(home.path) / ".tmpHome12"};
    for (const auto& p : kept) file(p, old);
    const std::vector<fs::path> roots = {fs::path(home.path) / "Library/Application Support/com.tarnix.app",
                                         fs::path(home.path) / ".tarnix"};
    for (const auto& root : roots) {
        // Five files per root, from the top to four folders deep; this is the 5 expected in the
        // host's log line below. One lies in a folder that itself has a temporary name: the folder
        // stays, but what is in it is looked at.
        for (const auto& p : {root / ".tmpAbC123", root / "conversations/c1/.tmp000000", root / "a/b/c/d/.tmpZzZz9Z",
                              root / ".tmpFOLDER/.tmpInner1", root / "skills/s1/.hooks/.tmpHook01"}) {
            file(p, old);
            removed.push_back(p);
        }
        // Each name misses the pattern in one way: too short, too long, a hyphen, a blank, no dot,
        // capitals, or a prefix before the dot. The two young files fit the pattern and stay
        // because of their age alone.
        for (const auto& p : {root / ".tmpfoo", root / ".tmpABCDEFG", root / ".tmpAB-12c", root / ".tmpAB 12c",
                              root / "tmpABCDEF", root / ".TMPabcdef", root / "x.tmpABCDEF", root / ".tmpYoung1",
                              root / "skills/s1/.tmpYoung2", root / "notes.json",
                              root / ".notes.json.backup.1700000000000"}) {
            file(p, p.filename().string().starts_with(".tmpYoung") ? young : old);
            kept.push_back(p);
        }
        // Comes after the files, as creating .tmpInner1 inside gives the folder a new time. Left
        // like that, it might be kept for being young and not for being a folder.
        set_mtime(root / ".tmpFOLDER", old);                              // a folder with our name
        // The link and its target both have a fitting name and an old time, so deleting either
        // would show.
        fs::create_symlink(outside / ".tmpOutsd1", root / ".tmpLink12");  // a link with our name
        set_mtime(root / ".tmpLink12", old);
        fs::create_directory_symlink(outside, root / "linked");  // a folder reached through a link
        set_mtime(root / "linked", old);
        for (const char* name : {".tmpLink12", "linked", ".tmpFOLDER"}) kept.push_back(root / name);
    }

    // The host runs with the temporary home. The checks follow as soon as it is ready, so the
    // removal has to be finished by then.
    tarnix_test::ServeHost host(home.path);
    ASSERT_TRUE(host.ready()) << host.stderr_text();
    // symlink_status looks at the entry itself. Plain exists() would follow a link and answer for
    // its target.
    for (const auto& p : removed) EXPECT_FALSE(fs::exists(fs::symlink_status(p))) << p;
    for (const auto& p : kept) EXPECT_TRUE(fs::exists(fs::symlink_status(p))) << p;
    for (const auto& root : roots) {
        // Reading through the link proves that both the link and the file outside are still there.
        EXPECT_EQ(read_text(root / ".tmpLink12"), "left .tmpOutsd1");
        EXPECT_NE(host.stderr_text().find("[atomic_write] removed 5 leftover temporary files under " + root.string()),
                  std::string::npos)
            << host.stderr_text();
    }
}

// ---------------------------------------------------------------------------
// Crash test: a child writes one file over and over and is killed at random
// moments; the file is never torn, nor is any backup: every other round the
// child writes with backups.
// ---------------------------------------------------------------------------

std::string crash_content(char fill) {
    // The size is the same for both fills, so a file that mixes the two has the right length and
    // only a comparison of the whole text finds it. For 'A' the first line is "length 65536 fill
    // A".
    constexpr std::size_t size = 64 * 1024;
    return "length " + std::to_string(size) + " fill " + fill + "\n" + std::string(size, fill);
}

TEST(AtomicWriteCrash, KilledWritesNeverTearTheFile) {
    TempDir tmp;
    const fs::path base(tmp.path);
    // The target has a folder to itself, so whatever else turns up there was left by the child.
    const fs::path dir = base / "target";
    const fs::path target = dir / "conversation.json";
    const fs::path ready = base / "ready";
    const std::string a = crash_content('A'), b = crash_content('B');
    write_text(base / "a", a);
    write_text(base / "b", b);

    // How long one write takes here, to spread the kills over a few writes.
    fs::create_directories(base / "calibrate");
    const auto t0 = std::chrono::steady_clock::now();
    constexpr int calibration_writes = 20;
    for (int i = 0; i < calibration_writes; ++i)
        ASSERT_TRUE(atomic_write::atomic_write_bytes((base / "calibrate/f").string(), i % 2 ? a : b).has_value());
    // An average over 20 writes, so one slow write does not set the window alone.
    const auto per_write = (std::chrono::steady_clock::now() - t0) / calibration_writes;
    // Four writes long, but at least 300 us: at 100 us per write the window is 400 us, at 50 us it
    // is 300 and not 200.
    const auto window = std::max<std::chrono::nanoseconds>(per_write * 4, std::chrono::microseconds(300));
    // Writes with a backup do more work and are timed separately; with the shorter window, kills
    // would land too early to reach the later steps.
    const auto t1 = std::chrono::steady_clock::now();
    for (int i = 0; i < calibration_writes; ++i) {
        auto wrote = atomic_write::atomic_write_with_backup((base / "calibrate/f").string(), i % 2 ? a : b);
        ASSERT_TRUE(wrote.has_value());
        // Removed at once so that the backups do not pile up in the calibration folder.
        if (wrote->backup_path) fs::remove(*wrote->backup_path);
    }
    const auto per_backup_write = (std::chrono::steady_clock::now() - t1) / calibration_writes;
    const auto backup_window =
        std::max<std::chrono::nanoseconds>(per_backup_write * 4, std::chrono::microseconds(300));

    // The target exists before the first child starts, so each round has a whole version to read,
    // and a write with backup has something to back up.
    ASSERT_TRUE(atomic_write::atomic_write_bytes(target.string(), a).has_value());

    auto spawn_child = [&](std::string mode) {
        platform::ProcessSpec spec;
        spec.program = ATOMIC_WRITE_CRASH_CHILD;
        spec.args = {target.string(), (base / "a").string(), (base / "b").string(), ready.string()};
        // An empty mode adds no argument at all, and the child then writes without backups.
        if (!mode.empty()) spec.args.push_back(std::move(mode));
        spec.pipe_stdout = false;
        spec.pipe_stderr = false;
        return platform::ChildProcess::spawn(spec);
    };

    // Seeded anew for each run, so the kills fall at other moments each time.
    std::mt19937_64 random(std::random_device{}());
    constexpr int kills_wanted = 500;
    int kills = 0, mid_write = 0, backups_left = 0;
    std::size_t temps_before = 0;
    for (int round = 0; round < kills_wanted; ++round) {
        const bool with_backup = round % 2 == 1;
        // The ready file of the round before must go before the child starts, or the wait below
        // would end before this child has written anything.
        fs::remove(ready);
        auto child = spawn_child(with_backup ? "backup" : "");
        ASSERT_TRUE(child.has_value()) << child.error();
        // The child reports its first finished write; then it is killed at a
        // random moment within the next few writes.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        bool started = false;
        while (std::chrono::steady_clock::now() < deadline) {
            if (fs::exists(ready)) {
                started = true;
                break;
            }
            // A wait of zero only asks whether the child has ended. If it has, the loop stops
            // early and the test fails without using up the ten seconds.
            auto ended = child->wait_for(std::chrono::milliseconds(0));
            if (ended && *ended) break;
            std::this_thread::sleep_for(std::chrono::microseconds(50));
        }
        if (!started) {
            child->kill();
            (void)child->wait_for(std::chrono::seconds(5));
            FAIL() << "the child did not start writing";
        }
        // The range includes 0, so a kill may follow directly on the report of the first write.
        std::uniform_int_distribution<std::int64_t> pause(0, (with_backup ? backup_window : window).count());
        std::this_thread::sleep_for(std::chrono::nanoseconds(pause(random)));
        child->kill();
        // The child must be gone before the folder is read; otherwise a write still under way
        // could change it between two checks.
        auto status = child->wait_for(std::chrono::seconds(5));
        ASSERT_TRUE(status && *status) << "the killed child did not end";
        // A child that exited by itself was not cut off, so the round would have tested nothing.
        ASSERT_FALSE((*status)->exited) << "the child ended by itself with " << (*status)->code;
        ++kills;

        const auto text = read_text(target);
        // Either version is right, as a kill may land before or after the rename. Anything else,
        // an empty file included, is torn.
        ASSERT_TRUE(text == a || text == b) << "torn after kill " << kills << ": " << text.size() << " bytes, starts "
                                            << text.substr(0, 24);
        // A backup name only ever holds a whole copy; the test takes it away.
        const auto backups = backups_in(dir);
        for (const auto& name : backups) {
            const auto copy = read_text(dir / name);
            ASSERT_TRUE(copy == a || copy == b) << "backup " << name << " torn after kill " << kills << ": "
                                                << copy.size() << " bytes";
            // Taking the copies away lets each round count its own backups and keeps the listing
            // check below exact.
            fs::remove(dir / name);
        }
        if (!backups.empty()) ++backups_left;
        // Only the write that was cut off may leave its temporary file;
        // every finished write took its own away.
        const auto temps = temp_files_in(dir).size();
        // Nothing removes the temporaries between rounds, so the number grows: with 7 before, 7 or
        // 8 are allowed now, and 8 means that this kill hit a write.
        ASSERT_LE(temps, temps_before + 1) << "after kill " << kills;
        if (temps > temps_before) ++mid_write;
        temps_before = temps;
        // One more than the temporaries, for the target itself; the backups are deleted by now.
        ASSERT_EQ(names_in(dir).size(), temps + 1) << "unexpected files after kill " << kills;
    }

    // A write that runs to its end afterwards leaves no temporary file of its own.
    fs::remove(ready);
    auto last = spawn_child("once");
    ASSERT_TRUE(last.has_value()) << last.error();
    auto status = last->wait_for(std::chrono::seconds(10));
    // Ends a child that is still running before the assertion below leaves the test.
    if (!status || !*status) last->kill();
    ASSERT_TRUE(status && *status && (*status)->exited && (*status)->code == 0);
    // In its "once" mode the child writes the first content file, so the result is A and not just
    // one of the two.
    EXPECT_EQ(read_text(target), a);
    // Compared with the count after the last kill, because the temporaries of the killed writes
    // are still there.
    EXPECT_EQ(temp_files_in(dir).size(), temps_before);

    // The windows are counted in nanoseconds, so dividing by 1000 gives the microseconds shown.
    std::printf("[atomic_write] crash test: %d kills, %d of them during a write (temporary file left), "
                "%d with a backup left, kill window %lld us (%lld us with backups), file and backups never torn\n",
                kills, mid_write, backups_left, static_cast<long long>(window.count() / 1000),
                static_cast<long long>(backup_window.count() / 1000));
    EXPECT_EQ(kills, kills_wanted);
    // Unbroken files prove nothing if no kill hit a write, so the test also fails when its own
    // timing missed.
    EXPECT_GT(mid_write, 0) << "no kill landed during a write: the test did not test anything";
    EXPECT_GT(backups_left, 0) << "no kill landed between a backup and its write: backups were not tested";
}

}  // namespace
