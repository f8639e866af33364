// What serve mode keeps from run to run in the data folder: the token, the
// port, and the records the page's stores keep; and what it does when one of
// them is damaged, tampered with or taken.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "host_process.hpp"
#include "app/host.hpp"
#include "conversations/kept_records.hpp"

using nlohmann::json;
using tarnix_test::ServeHost;
using tarnix_test::TempDir;

namespace {

// Hosts in these tests are started with home.path as their home folder. The path is spelled out
// here so that a test can plant a file in the data folder before a host starts and read what is
// left after it stops.
std::string data_dir(const TempDir& home) { return home.path + "/Library/Application Support/com.tarnix.app"; }

// A file that is missing or cannot be opened gives an empty string, not an error, so the mismatch
// shows up where the caller compares. json::parse, by contrast, throws on that empty text.
std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// The mode is set by chmod after the stream has closed, because the umask shapes the mode of a new
// file and an existing file keeps its old one.
void write_file(const std::string& path, const std::string& bytes, mode_t mode = 0600) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    { std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes; }
    ::chmod(path.c_str(), mode);
}

// lstat looks at a link itself, not at its target. The mask keeps the permission bits with setuid,
// setgid and sticky and drops the file type. A missing path gives 0, which matches no mode the
// tests expect.
unsigned mode_of(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// The records the host puts into its page, as the page would see them.
json page_records(const ServeHost& host) {
    auto page = host.get("/", {"Authorization: Bearer " + host.token()});
    const std::string marker = "'__TARNIX_KEPT_RECORDS__',{value:Object.freeze(";
    auto at = page.body.find(marker);
    // A page without the marker gives JSON null, which differs from the empty object of a page
    // that carries no records, so a comparison with json::object() also proves that the marker is
    // there.
    if (at == std::string::npos) return json();
    at += marker.size();
    // The cut ends at the first match after the marker, so no record a test writes may contain
    // this text. If it is not found, the rest of the page is parsed, fails, and comes back as a
    // discarded value instead of an exception.
    auto end = page.body.find("),writable:false", at);
    return json::parse(page.body.substr(at, end - at), nullptr, false);
}

// Building the body through json escapes quotes, slashes in markup and NUL bytes correctly. dump
// throws on text that is not valid UTF-8, so even hostile names have to be valid UTF-8 here.
std::string set_body(const std::string& name, const std::string& value) {
    return json{{"name", name}, {"value", value}}.dump();
}

// Holds a port of 127.0.0.1 the way another program would.
struct PortHolder {
    int fd = -1;
    // Port 0 lets the kernel choose a free port, which port() then reads back.
    explicit PortHolder(int port) {
        fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // Taken already (by another program) serves the test as well.
        if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) ::listen(fd, 1);
    }
    // Closing the socket frees the port, so the holder must outlive each host that is meant to
    // find the port taken.
    ~PortHolder() { ::close(fd); }
    // Asks the socket instead of remembering the constructor's argument, which is 0 when the
    // kernel made the choice.
    int port() const {
        sockaddr_in a{};
        socklen_t n = sizeof a;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
        return ntohs(a.sin_port);
    }
};

// The browser suite's restart test starts hosts on the default port and may
// run beside this suite: whoever needs that port holds this lock meanwhile.
struct DefaultPortLock {
    int fd = -1;
    // The lock file is created when missing and left in place, so all who need the port lock the
    // same file. If it cannot be opened, the test goes on without the lock.
    DefaultPortLock() {
        const auto file = std::filesystem::temp_directory_path() / "tarnix-default-serve-port.lock";
        fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
        // Blocks until the present holder has closed its descriptor.
        if (fd >= 0) ::flock(fd, LOCK_EX);
    }
    // Closing the descriptor releases the lock. That works because it was opened with O_CLOEXEC: a
    // host started meanwhile does not inherit it and so cannot keep the lock held.
    ~DefaultPortLock() {
        if (fd >= 0) ::close(fd);
    }
};

}  // namespace

TEST(ServeToken, IsKeptFromRunToRunUntilANewOneIsAskedFor) {
    TempDir home;
    const std::string file = data_dir(home) + "/serve-token";
    std::string first;
    {
        // The block ends this host before the next one starts on the same home, so the second can
        // know the token only from the file.
        ServeHost host(home.path);
        ASSERT_TRUE(host.ready()) << host.stderr_text();
        first = host.token();
        EXPECT_EQ(host.stop(), 0);
    }
    EXPECT_EQ(first.size(), 64u);
    // Exact equality: the file holds the 64 characters and nothing else, not even a line end.
    EXPECT_EQ(read_file(file), first);
    EXPECT_EQ(mode_of(file), 0600u);
    {
        ServeHost host(home.path);
        ASSERT_TRUE(host.ready()) << host.stderr_text();
        EXPECT_EQ(host.token(), first);
        EXPECT_EQ(host.invoke("greet", R"({"name":"Ada"})").status, 200);
        // A kept token in good order is taken up silently. The next test shows the line that
        // starts with [serve] when it is not.
        EXPECT_EQ(host.stderr_text().find("[serve]"), std::string::npos) << host.stderr_text();
    }
    ServeHost renewed(home.path, {}, 0, {"--port", "0", "--new-token"});
    ASSERT_TRUE(renewed.ready()) << renewed.stderr_text();
    EXPECT_NE(renewed.token(), first);
    // The new token must replace the old one in the file too, or the next ordinary run would bring
    // the old one back.
    EXPECT_EQ(read_file(file), renewed.token());
    // The old token opens nothing any more.
    auto old = renewed.raw("POST /ipc/greet HTTP/1.1\r\nHost: " + renewed.host_header() + "\r\nAuthorization: Bearer " +
                           first + "\r\nContent-Length: 2\r\nConnection: close\r\n\r\n{}");
    EXPECT_EQ(old.status, 401);
    renewed.stop();
    // Looked up after stop(), when the host can write no more to its log: the token must not have
    // been printed there.
    EXPECT_EQ(renewed.stderr_text().find(renewed.token()), std::string::npos);
}

TEST(ServeToken, ATamperedTokenFileGetsANewTokenAndTheReason) {
    // 32 + 32 = 64 hex characters, so the content is well formed. In the cases that plant it, only
    // the mode, the link or the owner can be the reason for refusal.
    const std::string planted = std::string(32, 'a') + std::string(32, 'b');
    struct Case {
        const char* name;
        std::function<void(const std::string& file, const std::string& folder)> plant;
        // The text expected between the brackets of the host's message.
        const char* reason;
    };
    const Case cases[] = {
        {"open to others", [&](const std::string& f, const std::string&) { write_file(f, planted, 0644); },
         "its mode is 0644, not 0600"},
        {"a link", [&](const std::string& f, const std::string& d) {
             // The link leads to a well-formed token with mode 0600, so nothing but the link
             // itself is at fault.
             write_file(d + "/elsewhere", planted);
             std::filesystem::create_symlink(d + "/elsewhere", f);
         }, "it is a symbolic link"},
        {"garbage", [&](const std::string& f, const std::string&) { write_file(f, "not a token at all\n"); },
         "it is not 64 hex characters"},
        {"upper-case hex", [&](const std::string& f, const std::string&) { write_file(f, std::string(64, 'A')); },
         "it is not 64 hex characters"},
        {"another user's", [&](const std::string& f, const std::string&) {
             write_file(f, planted);
             // Giving a file to another user takes root. A failed ASSERT returns only from this
             // lambda, so the case still runs on to its later checks.
             ASSERT_EQ(::chown(f.c_str(), 65534, 65534), 0) << "the tests run as root";
         }, "it is owned by another user"},
        {"a folder", [&](const std::string& f, const std::string&) { std::filesystem::create_directories(f); },
         "it is not a regular file"},
    };
    for (const auto& c : cases) {
        TempDir home;
        const std::string folder = data_dir(home);
        const std::string file = folder + "/serve-token";
        std::filesystem::create_directories(folder);
        ::chmod(folder.c_str(), 0700);
        c.plant(file, folder);
        ServeHost host(home.path);
        ASSERT_TRUE(host.ready()) << c.name << ": " << host.stderr_text();
        EXPECT_NE(host.token(), planted) << c.name;
        EXPECT_EQ(host.token().size(), 64u) << c.name;
        host.stop();
        const auto log = host.stderr_text();
        EXPECT_NE(log.find("[serve] The kept token in " + file + " is not used (" + c.reason + "): a new one is made."),
                  std::string::npos)
            << c.name << ": " << log;
        // Neither the refused token nor its replacement may show up in the log; the message names
        // only the file and the reason.
        EXPECT_EQ(log.find(planted), std::string::npos) << c.name;
        EXPECT_EQ(log.find(host.token()), std::string::npos) << c.name;
        // The host still starts with a fresh token, but the folder keeps the path, so the checks
        // of the file below do not apply.
        if (std::string(c.name) == "a folder") continue;   // a folder is not taken away
        EXPECT_EQ(mode_of(file), 0600u) << c.name;
        EXPECT_FALSE(std::filesystem::is_symlink(file)) << c.name;
        EXPECT_EQ(read_file(file), host.token()) << c.name;
        if (std::string(c.name) == "a link") {
            // Writing through the link would have overwritten its target. The link must be
            // replaced by a regular file and the target left as it was.
            EXPECT_EQ(read_file(folder + "/elsewhere"), planted);
        }
    }
}

TEST(ServePort, ATakenPortIsNamedWithTheWayOutAndTheStartFails) {
    // Made before the cases, which read its port number.
    PortHolder some_port(0);
    struct Case {
        const char* name;
        // Empty for the default port, so the host arrives at that number by itself.
        std::vector<std::string> args;
        int port;
    };
    const Case cases[] = {
        {"the default port", {}, lib::kDefaultServePort},
        {"an asked-for port", {"--port", std::to_string(some_port.port())}, some_port.port()},
    };
    // Declared before default_port and therefore destroyed after it: the port is free again before
    // the next one waiting for the lock goes on.
    DefaultPortLock lock;
    PortHolder default_port(lib::kDefaultServePort);
    for (const auto& c : cases) {
        TempDir home;
        ServeHost host(home.path, {}, 0, c.args);
        EXPECT_FALSE(host.ready()) << c.name;
        const int code = host.wait_for_exit(20000);
        EXPECT_NE(code, 0) << c.name;
        // Needed beside the check above, since -1 stands for a host that is still running and
        // would pass as a non-zero exit code.
        EXPECT_NE(code, -1) << c.name << ": the host did not end by itself";
        const auto log = host.stderr_text();
        EXPECT_NE(log.find("port " + std::to_string(c.port) + " of 127.0.0.1 is taken: another program or another "
                           "Tarnix holds it. Start with --port N to choose another port, or --port 0 for a free one."),
                  std::string::npos)
            << c.name << ": " << log;
    }
}

// Over the bridge, as the page sends them: records that would not fit or
// whose names are no plain names are refused, nothing is written for them,
// and nothing appears outside the data folder.
TEST(KeptRecords, HostileNamesAndOversizedValuesAreRefused) {
    TempDir home;
    ServeHost host(home.path);
    ASSERT_TRUE(host.ready()) << host.stderr_text();
    // One byte more than 5 MiB: 5,242,881 characters.
    const std::string big(5 * 1024 * 1024 + 1, 'x');
    struct Case {
        std::string name;
        // A pointer, so the large value is not copied into the table. Both strings outlive the
        // cases.
        const std::string* value;
        bool kept;
    };
    const std::string small = R"({"state":{"language":"zh-CN"},"version":26})";
    // The limits are tried from both sides: 128 characters pass and 129 do not, and dots and
    // dashes pass inside a name but not at its start. The NUL case gives its length, 8, because
    // the literal would otherwise end after "nul".
    const Case cases[] = {
        {"tarnix-settings", &small, true},
        {"tarnix-mcp-store", &small, true},
        {"a.b_c:d-1", &small, true},
        {std::string(128, 'n'), &small, true},
        {std::string(129, 'n'), &small, false},
        {"", &small, false},
        {"../../../../escaped", &small, false},
        {"/etc/passwd", &small, false},
        {"a/b", &small, false},
        {".hidden", &small, false},
        {"-flag", &small, false},
        {"name with space", &small, false},
        {std::string("nul\0name", 8), &small, false},
        {"caf\xc3\xa9", &small, false},
        {"big", &big, false},
    };
    for (const auto& c : cases) {
        auto r = host.invoke("kept_record_set", set_body(c.name, *c.value));
        // The name is cut to 40 characters and the body to 200 to keep a failure message readable.
        EXPECT_EQ(r.status, c.kept ? 200 : 400) << c.name.substr(0, 40) << ": " << r.body.substr(0, 200);
    }
    auto kept = json::parse(read_file(data_dir(home) + "/kept-records.json"))["records"];
    std::set<std::string> names;
    for (auto& [name, value] : kept.items()) names.insert(name);
    // Comparing the whole set proves both halves at once: each accepted name was written and no
    // refused one was.
    EXPECT_EQ(names, (std::set<std::string>{"tarnix-settings", "tarnix-mcp-store", "a.b_c:d-1", std::string(128, 'n')}));
    EXPECT_EQ(mode_of(data_dir(home) + "/kept-records.json"), 0600u);
    EXPECT_FALSE(std::filesystem::exists(home.path + "/escaped"));
    // Searches the names below the home for the word itself, so a file with an added prefix or
    // suffix is found as well.
    for (const auto& entry : std::filesystem::recursive_directory_iterator(home.path))
        EXPECT_EQ(entry.path().filename().string().find("escaped"), std::string::npos) << entry.path();
    // Removal checks names by the same standard as setting: a bad name is an error, not a record
    // that happens to be absent.
    EXPECT_EQ(host.invoke("kept_record_remove", R"({"name":"../x"})").status, 400);
}

// The count and total bounds, with small ones so that a few records pass them.
TEST(KeptRecords, TheCountAndTotalBoundsHoldAndARefusalChangesNothing) {
    TempDir dir;
    const std::string file = dir.path + "/kept.json";
    lib::KeptRecordLimits limits;
    limits.max_value = 10;
    // Names count towards the total along with values: "a" with ten characters takes 11, "b"
    // brings it to 22, and "c" with ten more would make 33.
    limits.max_total = 30;
    limits.max_count = 3;
    auto kept = lib::load_kept_records(file, limits);
    EXPECT_TRUE(lib::set_kept_record(*kept, "a", "0123456789").has_value());
    EXPECT_FALSE(lib::set_kept_record(*kept, "b", "0123456789x").has_value());   // value bound
    EXPECT_TRUE(lib::set_kept_record(*kept, "b", "0123456789").has_value());
    EXPECT_FALSE(lib::set_kept_record(*kept, "c", "0123456789").has_value());    // total: 33 > 30
    EXPECT_TRUE(lib::set_kept_record(*kept, "c", "0123").has_value());
    // The total would be 27 + 1 = 28 and fit, so only the count of three refuses this one.
    EXPECT_FALSE(lib::set_kept_record(*kept, "d", "").has_value());              // count
    // Replacing a record adds none, so it works with the count at its limit, and the total falls
    // from 27 to 19.
    EXPECT_TRUE(lib::set_kept_record(*kept, "a", "01").has_value());             // a smaller value fits
    EXPECT_TRUE(lib::remove_kept_record(*kept, "c").has_value());
    EXPECT_TRUE(lib::set_kept_record(*kept, "d", "").has_value());
    // Loaded afresh from the file: accepted changes are on disk without a separate save, and
    // refused ones left no trace.
    auto again = lib::load_kept_records(file, limits);
    EXPECT_EQ(again->records, (std::map<std::string, std::string>{{"a", "01"}, {"b", "0123456789"}, {"d", ""}}));
}

// A kept file that cannot be used never stops the start: it is reported, set
// aside as it was, and the records start empty and are kept again.
TEST(KeptRecords, ADamagedFileIsSetAsideAndTheStartGoesOn) {
    struct Case {
        const char* name;
        std::string bytes;   // empty: a folder stands at the path
        // A part of the message, enough to tell which check turned the file down.
        const char* reason;
    };
    const Case cases[] = {
        {"not JSON", "{\"records\":{\"tarnix-settings\":\"{\\\"sta", "it is not JSON"},
        {"no records", R"({"records":["a","b"]})", "it holds no object of records"},
        {"a record that is no text", R"({"records":{"tarnix-settings":{"state":{}}}})", "is not text"},
        {"a hostile name", R"({"records":{"../../x":"{}"}})", "a record name is letters"},
        {"a folder", "", "it cannot be read"},
    };
    for (const auto& c : cases) {
        TempDir home;
        const std::string folder = data_dir(home);
        const std::string file = folder + "/kept-records.json";
        if (c.bytes.empty()) {
            // The folder has something in it, so that setting it aside can be seen to carry its
            // contents along.
            std::filesystem::create_directories(file + "/inside");
        } else {
            write_file(file, c.bytes);
        }
        ServeHost host(home.path);
        ASSERT_TRUE(host.ready()) << c.name << ": " << host.stderr_text();
        // An empty object, not null: the page still gets its records, only none of them.
        EXPECT_EQ(page_records(host), json::object()) << c.name;
        EXPECT_EQ(host.invoke("kept_record_set", set_body("tarnix-settings", "{}")).status, 200) << c.name;
        host.stop();
        const auto log = host.stderr_text();
        EXPECT_NE(log.find("[records] The kept records in " + file + " cannot be used ("), std::string::npos)
            << c.name << ": " << log;
        EXPECT_NE(log.find(c.reason), std::string::npos) << c.name << ": " << log;
        std::vector<std::string> aside;
        for (const auto& entry : std::filesystem::directory_iterator(folder)) {
            const auto name = entry.path().filename().string();
            // The end of the name is not known beforehand, so the file is found by its prefix.
            if (name.starts_with("kept-records.json.damaged.")) aside.push_back(entry.path().string());
        }
        // Guards aside[0] below, and shows that the later write did not set a second file aside.
        ASSERT_EQ(aside.size(), 1u) << c.name;
        EXPECT_NE(log.find("set aside as " + aside[0]), std::string::npos) << c.name << ": " << log;
        if (c.bytes.empty()) {
            EXPECT_TRUE(std::filesystem::is_directory(aside[0] + "/inside")) << c.name;
        } else {
            EXPECT_EQ(read_file(aside[0]), c.bytes) << c.name;
        }
        // The fresh file holds the new record alone; nothing of the damaged one was carried over.
        EXPECT_EQ(json::parse(read_file(file))["records"], (json{{"tarnix-settings", "{}"}})) << c.name;
    }
}

// Records survive a restart and reach the next page; two writers at once
// leave a whole file in which every record holds one of the values written
// to it.
TEST(KeptRecords, SurviveARestartAndTwoWritersAtOnceCorruptNothing) {
    TempDir home;
    {
        ServeHost host(home.path);
        ASSERT_TRUE(host.ready()) << host.stderr_text();
        EXPECT_EQ(page_records(host), json::object());
        // Each thread sends 40 rounds of two writes, one to a record both write and one to its
        // own. It waits for each answer before it sends the next, so its own writes stay in order.
        auto writer = [&](const std::string& tab) {
            for (int i = 0; i < 40; ++i) {
                EXPECT_EQ(host.invoke("kept_record_set", set_body("shared", tab + std::to_string(i))).status, 200);
                EXPECT_EQ(host.invoke("kept_record_set", set_body("own-" + tab, std::to_string(i))).status, 200);
            }
        };
        std::thread a(writer, "a"), b(writer, "b");
        a.join();
        b.join();
        EXPECT_EQ(host.invoke("kept_record_set", set_body("gone", "1")).status, 200);
        EXPECT_EQ(host.invoke("kept_record_remove", R"({"name":"gone"})").status, 200);
        // The same kind of text is refused as a name but, in the next call, kept as a value:
        // values are free text.
        EXPECT_EQ(host.invoke("kept_record_set", set_body("</script><!--", "")).status, 400);
        EXPECT_EQ(host.invoke("kept_record_set", set_body("html", "</script><script>alert(1)</script><!--")).status, 200);
        EXPECT_EQ(host.stop(), 0);
    }
    // A new process, so all it knows of the records comes from the file.
    ServeHost host(home.path);
    ASSERT_TRUE(host.ready()) << host.stderr_text();
    auto records = page_records(host);
    ASSERT_TRUE(records.is_object()) << host.get("/", {"Authorization: Bearer " + host.token()}).body.substr(0, 2000);
    EXPECT_EQ(records["own-a"], "39");
    EXPECT_EQ(records["own-b"], "39");
    // The last write to "shared" must be the last one of either thread, as each sends its writes
    // in order. Which of the two wins is open.
    EXPECT_TRUE(records["shared"] == "a39" || records["shared"] == "b39") << records["shared"];
    EXPECT_FALSE(records.contains("gone"));
    // The value comes back unchanged from the page's JSON, although the page may not contain it
    // literally: a raw </script> would end the script element early. The search below checks for
    // that.
    EXPECT_EQ(records["html"], "</script><script>alert(1)</script><!--");
    auto page = host.get("/", {"Authorization: Bearer " + host.token()}).body;
    EXPECT_EQ(page.find("alert(1)</script>"), std::string::npos);
}

// A browser that opens a page without a valid token reads what to do; the
// bridge and other clients get the refusal as text.
TEST(ServeRefusal, APageLoadWithoutAValidTokenGetsAPlainPageOthersGetText) {
    TempDir home;
    ServeHost host(home.path);
    ASSERT_TRUE(host.ready()) << host.stderr_text();
    // Names text/html as a browser does when it loads a page, which sets these requests apart from
    // those of other clients.
    const std::string html = "Accept: text/html,application/xhtml+xml,*/*;q=0.8";
    struct Case {
        const char* name;
        std::string target;
        std::vector<std::string> headers;
        bool page;
    };
    // The Accept header alone does not decide: the event stream gets text even when it asks for
    // HTML. The cookie's name contains the port, so the case is built after the host is ready.
    const Case cases[] = {
        {"a stale address", "/?token=" + std::string(64, '0'), {html}, true},
        {"no token", "/", {html}, true},
        {"a stale cookie", "/index.html", {html, "Cookie: tarnix_token_" + std::to_string(host.port()) + "=00"}, true},
        {"a file, by a client asking for anything", "/", {"Accept: */*"}, false},
        {"the event stream", "/events?label=main", {html}, false},
    };
    for (const auto& c : cases) {
        auto r = host.get(c.target, c.headers);
        EXPECT_EQ(r.status, 401) << c.name;
        if (c.page) {
            EXPECT_EQ(r.header("content-type"), "text/html; charset=utf-8") << c.name;
            EXPECT_NE(r.header("content-security-policy").find("default-src 'none'"), std::string::npos) << c.name;
            EXPECT_NE(r.body.find("TARNIX_SERVE url="), std::string::npos) << c.name;
            EXPECT_EQ(r.body.find("<script"), std::string::npos) << c.name;
            // This page goes to someone who has shown no valid token, so it must not give the
            // token away.
            EXPECT_EQ(r.body.find(host.token()), std::string::npos) << c.name;
        } else {
            EXPECT_EQ(r.body, "request refused: missing or invalid token") << c.name;
        }
    }
    // Asks for HTML, but as a bridge call, not a page load, it still gets the refusal as text.
    auto post = host.raw("POST /ipc/greet HTTP/1.1\r\nHost: " + host.host_header() +
                         "\r\nAccept: text/html\r\nContent-Length: 2\r\nConnection: close\r\n\r\n{}");
    EXPECT_EQ(post.status, 401);
    EXPECT_EQ(post.body, "request refused: missing or invalid token");
}
