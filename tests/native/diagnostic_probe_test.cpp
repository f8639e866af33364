// The removal of the diagnostics page's probe files through the real command
// bridge, on real files: only a file of the probe's name goes, wherever the
// folder is; folders, other names and links on the way are left alone.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>

#include "framework/app.hpp"
#include "app/command_table.hpp"
#include "host_process.hpp"
#include "test_app.hpp"

namespace fs = std::filesystem;
using framework::json;

namespace {

// An ofstream creates no folders, so they are made first. The temporary stream closes at the end
// of its statement, and the file is complete when the function returns.
void write_text(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
}

// Sends the removal as the main window and turns the callback into a return value. The promise is
// shared, so an answer that arrives after the 20 seconds still has somewhere to go.
framework::CommandResult call(framework::App& app, json args) {
    auto promise = std::make_shared<std::promise<framework::CommandResult>>();
    auto answer = promise->get_future();
    app.invoke(framework::Request{"remove_diagnostic_probe", std::move(args), "main",
                                  [promise](framework::CommandResult r) { promise->set_value(std::move(r)); }});
    if (answer.wait_for(std::chrono::seconds(20)) != std::future_status::ready)
        return std::unexpected(std::string("<no answer within 20 s>"));
    return answer.get();
}

class DiagnosticProbe : public testing::Test {
protected:
    void SetUp() override {
        // With an empty path root_ would be empty too, and the tests would write and remove files
        // relative to the working directory.
        ASSERT_FALSE(dir_.path.empty());
        framework::Builder b;
        b.commands(lib::command_table());
        b.frontend(std::make_unique<tarnix_test::RecordingFrontend>(
            std::make_shared<std::vector<tarnix_test::Delivered>>()));
        auto app = b.build(framework::AppContext{});
        ASSERT_TRUE(app.has_value()) << app.error();
        app_ = std::move(*app);
        root_ = fs::path(dir_.path);
    }
    // Ends the application while the temporary folder, a member of the fixture, still exists.
    void TearDown() override { app_.reset(); }

    tarnix_test::TempDir dir_;
    std::unique_ptr<framework::App> app_;
    fs::path root_;
};

TEST_F(DiagnosticProbe, RemovesOnlyAProbeFile) {
    write_text(root_ / "work/tarnix-diag-1700000000000.tmp", "tarnix-diag-test");
    // A neighbour in the same folder shows that the removal takes the named file and nothing
    // around it.
    write_text(root_ / "work/keep.txt", "keep");
    auto removed = call(*app_, {{"path", (root_ / "work/tarnix-diag-1700000000000.tmp").string()}});
    ASSERT_TRUE(removed.has_value()) << removed.error();
    EXPECT_FALSE(fs::exists(root_ / "work/tarnix-diag-1700000000000.tmp"));
    EXPECT_TRUE(fs::exists(root_ / "work/keep.txt"));
    // Gone already: no error.
    EXPECT_TRUE(call(*app_, {{"path", (root_ / "work/tarnix-diag-1700000000000.tmp").string()}}).has_value());
}

TEST_F(DiagnosticProbe, RefusesEverythingElse) {
    write_text(root_ / "work/keep.txt", "keep");
    write_text(root_ / "work/tarnix-diag-12.tmp.bak", "keep");
    write_text(root_ / "other/tarnix-diag-5.tmp", "behind a link");
    // The name is a valid probe name, so this path passes the name check and fails only at the
    // removal itself. The folder inside must survive, which rules out a recursive delete.
    fs::create_directories(root_ / "work/tarnix-diag-7.tmp/inner");
    fs::create_directory_symlink(root_ / "other", root_ / "work/link");
    const std::string work = (root_ / "work").string();
    // The error is a part of the message that tells which check refused the path. The climbing
    // path is absolute and leads to an existing file with a proper probe name; it is refused for
    // its ".." alone, with the same words as a relative path.
    struct Case {
        const char* name;
        std::string path;
        const char* error;
    } cases[] = {
        {"another name", work + "/keep.txt", "not a diagnostic probe file"},
        {"a longer name", work + "/tarnix-diag-12.tmp.bak", "not a diagnostic probe file"},
        {"letters for the time", work + "/tarnix-diag-abc.tmp", "not a diagnostic probe file"},
        {"no time", work + "/tarnix-diag-.tmp", "not a diagnostic probe file"},
        {"a relative path", "work/tarnix-diag-1.tmp", "not an absolute path"},
        {"a path that climbs", work + "/../other/tarnix-diag-5.tmp", "not an absolute path"},
        {"a folder of the probe's name", work + "/tarnix-diag-7.tmp", "could not remove"},
    };
    for (const auto& c : cases) {
        auto r = call(*app_, {{"path", c.path}});
        ASSERT_FALSE(r.has_value()) << c.name;
        EXPECT_NE(r.error().find(c.error), std::string::npos) << c.name << ": " << r.error();
    }
    // An error answer alone would not show that the disk was left untouched, so the files are
    // looked up as well.
    EXPECT_TRUE(fs::exists(root_ / "work/keep.txt"));
    EXPECT_TRUE(fs::exists(root_ / "work/tarnix-diag-12.tmp.bak"));
    EXPECT_TRUE(fs::exists(root_ / "work/tarnix-diag-7.tmp/inner"));
    EXPECT_TRUE(fs::exists(root_ / "other/tarnix-diag-5.tmp"));
}

}  // namespace
