// The bridge of the real host under malformed, oversized and hostile input:
// every request gets an error text and the host keeps answering.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "framework/app.hpp"
#include "framework/plugins/plugins.hpp"
#include "host_process.hpp"
#include "app/command_table.hpp"

using tarnix_test::ServeHost;
using tarnix_test::TempDir;

namespace {

// The names come from the command table instead of a fixed list, so a newly registered command of
// these two groups is tested without a change here.
std::vector<std::string> registered_commands() {
    // The own commands and those of the event plugin, which every application runs.
    std::vector<std::string> names;
    for (const auto& entry : lib::command_table()) {
        if (entry.plugin().empty() || entry.plugin() == "event") names.emplace_back(entry.name);
    }
    return names;
}

// Plugin command names contain ':' and '|', which are escaped for the request path. The high four
// bits come first: '|' is 0x7C, so hex[7] and hex[12] give "%7C".
std::string percent_encode(const std::string& s) {
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    // The bytes are read as unsigned because isalnum is undefined for negative values other than
    // EOF, and a negative c would give a negative index into hex.
    for (unsigned char c : s) {
        if (std::isalnum(c) || c == '_' || c == '-' || c == '.') out.push_back(static_cast<char>(c));
        else {
            out.push_back('%');
            out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 15]);
        }
    }
    return out;
}

// Called at the end of a test, with a well-formed request whose exact answer is known. It shows
// that the input before it has neither ended the host nor left it unable to serve. On a wrong
// status the host's stderr is printed, which is where a crash would leave its traces.
void expect_still_answering(const ServeHost& host) {
    auto r = host.invoke("greet", R"({"name":"still here"})");
    ASSERT_EQ(r.status, 200) << host.stderr_text();
    EXPECT_EQ(r.body, R"("Hello, still here! Welcome to JUX.")");
}

TEST(HostileInput, EveryCommandRefusesBadArgumentsWithAnErrorText) {
    // Declared before the host so that it is destroyed after it: the process is killed first, then
    // its home folder is removed.
    TempDir home;
    ServeHost host(home.path);
    ASSERT_TRUE(host.ready()) << host.stderr_text();

    // Wrong types under every key a command of ours reads, plus shapes that are not objects.
    const std::vector<std::string> bodies = {
        R"({"name":5,"path":[],"recursive":"yes","event":{},"eventId":-1,"target":7,"payload":null})",
        R"({"name":null,"path":null,"recursive":null,"event":null,"eventId":1.5,"target":null})",
        R"({"name":{"a":[1,{"b":2}]},"path":true,"recursive":0,"event":123,"eventId":"1","target":[]})",
        R"([])", R"("text")", R"(42)", R"(true)",
    };
    // One host serves all commands and bodies in turn, so damage done by one request can show up
    // in a later one.
    for (const auto& command : registered_commands()) {
        if (command == "app_exit") continue;  // ends the host it is asked of, by design
        // A command with required arguments refuses an empty object; such a
        // command must refuse every hostile body too. One without arguments
        // may answer them, but only a non-object is refused by every command.
        const bool takes_arguments = host.invoke(percent_encode(command), "{}").status == 400;
        for (const auto& body : bodies) {
            auto r = host.invoke(percent_encode(command), body);
            // The first character is enough to tell the objects apart, as none of the bodies
            // starts with a space.
            const bool object = body.front() == '{';
            if (takes_arguments || !object) {
                EXPECT_EQ(r.status, 400) << command << " " << body << " -> " << r.body;
                EXPECT_FALSE(r.body.empty()) << command << " " << body;
            } else {
                // Such a command may ignore the keys or refuse a wrong type. Any other status
                // fails, including the 0 that raw gives when no answer came.
                EXPECT_TRUE(r.status == 200 || r.status == 400) << command << " " << body << " -> " << r.status;
            }
        }
    }
    expect_still_answering(host);
}

TEST(HostileInput, MalformedTruncatedDeepAndHugeBodies) {
    TempDir home;
    ServeHost host(home.path);
    ASSERT_TRUE(host.ready()) << host.stderr_text();

    struct Case {
        std::string name, body;
        int status;
        // Only the beginning of the answer is compared, so neither the parser's full message nor
        // the long greeting has to be spelled out.
        std::string starts;
    };
    // The two deep cases never close what they open, yet the expected text is the one about
    // nesting: the depth must be refused before the missing ends are noticed. The 8 MiB name is
    // the counterpart, a large but valid body that must be answered.
    std::vector<Case> cases = {
        {"truncated", R"({"name":"Ad)", 400, "invalid JSON"},
        {"garbage", "\x01\x02\xff\xfe not json", 400, "invalid JSON"},
        {"invalid utf-8 in a string", "{\"name\":\"\xc3\x28\"}", 400, "invalid JSON"},
        {"deep arrays", std::string(100000, '['), 400, "invalid JSON: nested deeper"},
        {"deep objects", [] {
             // Each round opens one more object inside the last, which makes 5000 levels.
             std::string s;
             for (int i = 0; i < 5000; ++i) s += "{\"a\":";
             return s;
         }(), 400, "invalid JSON: nested deeper"},
        {"trailing bytes", R"({"name":"Ada"} extra)", 400, "invalid JSON"},
        {"a byte-order mark in front", "\xEF\xBB\xBF{\"name\":\"Ada\"}", 400, "invalid JSON"},
        {"a long name is answered", R"({"name":")" + std::string(8 * 1024 * 1024, 'x') + R"("})", 200, "\"Hello, xxx"},
    };
    for (const auto& c : cases) {
        auto r = host.invoke("greet", c.body);
        // The answer to the long name is over 8 MiB, so a failure message shows just its first 200
        // bytes.
        EXPECT_EQ(r.status, c.status) << c.name << " -> " << r.body.substr(0, 200);
        EXPECT_TRUE(r.body.starts_with(c.starts)) << c.name << " -> " << r.body.substr(0, 200);
    }

    // A body over the limit is refused without being read to the end.
    std::string huge = "POST /ipc/greet HTTP/1.1\r\nHost: " + host.host_header() +
                       "\r\nAuthorization: Bearer " + host.token() +
                       "\r\nContent-Length: 200000000\r\nConnection: close\r\n\r\n" + std::string(1 << 20, ' ');
    // The header announces 200000000 bytes but only 1 MiB follows, so the refusal has to come from
    // the announced length. invoke could not send this, as it writes the true length. raw still
    // reads the answer if the host closes before taking everything.
    auto big = host.raw(huge);
    EXPECT_EQ(big.status, 413);
    EXPECT_EQ(big.body, "request body too large");
    expect_still_answering(host);
}

// The requests are written out by hand because invoke adds a matching Host and token to each one.
// Most cases depart from a valid request in one point, so the status tells which check refused it:
// 401 for the token, 403 for a foreign host or origin, 405 for the method and 400 for a malformed
// request.
TEST(HostileInput, BrokenHttpAndRefusedRequests) {
    TempDir home;
    ServeHost host(home.path);
    ASSERT_TRUE(host.ready()) << host.stderr_text();
    const std::string auth = "Authorization: Bearer " + host.token();

    struct Case {
        std::string name, request;
        int status;
    };
    // A valid token in a cookie is not enough without an Origin header and gets 403, not 401. A
    // repeated Host header is refused even when both values are the same and correct.
    std::vector<Case> cases = {
        {"not http", "\x16\x03\x01\x02\x00garbage\r\n\r\n", 400},
        {"no token", "POST /ipc/greet HTTP/1.1\r\nHost: " + host.host_header() + "\r\nContent-Length: 2\r\n\r\n{}", 401},
        {"wrong token", "POST /ipc/greet HTTP/1.1\r\nHost: " + host.host_header() +
                            "\r\nAuthorization: Bearer 00\r\nContent-Length: 2\r\n\r\n{}", 401},
        {"rebinding host", "POST /ipc/greet HTTP/1.1\r\nHost: attacker.example:80\r\n" + auth + "\r\nContent-Length: 2\r\n\r\n{}", 403},
        {"foreign origin", "POST /ipc/greet HTTP/1.1\r\nHost: " + host.host_header() + "\r\n" + auth +
                               "\r\nOrigin: http://attacker.example\r\nContent-Length: 2\r\n\r\n{}", 403},
        {"cookie without origin", "POST /ipc/greet HTTP/1.1\r\nHost: " + host.host_header() + "\r\nCookie: tarnix_token_" +
                                      std::to_string(host.port()) + "=" + host.token() + "\r\nContent-Length: 2\r\n\r\n{}", 403},
        {"GET on a command", "GET /ipc/greet HTTP/1.1\r\nHost: " + host.host_header() + "\r\n" + auth + "\r\n\r\n", 405},
        {"bad escape in path", "POST /ipc/gr%zzeet HTTP/1.1\r\nHost: " + host.host_header() + "\r\n" + auth + "\r\nContent-Length: 2\r\n\r\n{}", 400},
        {"NUL in path", "POST /ipc/greet%00 HTTP/1.1\r\nHost: " + host.host_header() + "\r\n" + auth + "\r\nContent-Length: 2\r\n\r\n{}", 400},
        {"bad window label", "POST /ipc/greet HTTP/1.1\r\nHost: " + host.host_header() + "\r\n" + auth +
                                 "\r\nTarnix-Window: ../../main\r\nContent-Length: 2\r\n\r\n{}", 400},
        {"oversized headers", "GET / HTTP/1.1\r\nHost: " + host.host_header() + "\r\nX-Big: " + std::string(100000, 'a') + "\r\n\r\n", 400},
        {"two Host headers", "POST /ipc/greet HTTP/1.1\r\nHost: " + host.host_header() + "\r\nHost: attacker.example:80\r\n" +
                                 auth + "\r\nContent-Length: 14\r\n\r\n{\"name\":\"Ada\"}", 400},
        {"the same Host header twice", "GET / HTTP/1.1\r\nHost: " + host.host_header() + "\r\nHost: " + host.host_header() +
                                           "\r\n" + auth + "\r\n\r\n", 400},
        // Refused from the header alone: the body the request announces never comes.
        {"no token, a body that never comes", "POST /ipc/greet HTTP/1.1\r\nHost: " + host.host_header() +
                                                  "\r\nContent-Length: 50000000\r\n\r\n", 401},
        {"rebinding host, a body that never comes", "POST /ipc/greet HTTP/1.1\r\nHost: attacker.example:80\r\n" + auth +
                                                        "\r\nContent-Length: 50000000\r\n\r\n", 403},
    };
    for (const auto& c : cases) {
        // raw waits 10 seconds by default. A host that waited for an announced body that never
        // comes would leave the status at 0, and the case would fail.
        auto r = host.raw(c.request);
        EXPECT_EQ(r.status, c.status) << c.name << " -> " << r.body;
    }
    // A client that sends half a request and goes away costs nothing.
    host.raw("POST /ipc/greet HTTP/1.1\r\nHost: " + host.host_header() + "\r\nContent-Length: 100\r\n\r\n{\"na", 200);
    // The request above sent 4 of its 100 announced bytes, and raw closed the connection after at
    // most about 200 ms. The host must cope with the missing 96 and go on serving.
    expect_still_answering(host);
}

// A NUL byte ends a path at every system call: "plain.conf\0.json" would be
// "plain.conf". Every command that takes a path refuses it whole, before it
// touches anything.
TEST(HostileInput, EveryPathArgumentRefusesANulByte) {
    namespace fs = std::filesystem;
    using nlohmann::json;
    TempDir home;
    const std::string work = home.path + "/work";
    fs::create_directories(work);
    const std::string backup = work + "/.plain.conf.backup.1700000000000";
    std::ofstream(backup) << "old";
    // An age of 48 hours puts the backup well past a ttlHours of 0, so a cleanup that took the
    // folder name only up to its NUL would have something to delete.
    fs::last_write_time(backup, fs::file_time_type::clock::now() - std::chrono::hours(48));
    ServeHost host(home.path);
    ASSERT_TRUE(host.ready()) << host.stderr_text();

    // The explicit length keeps the bytes after the NUL, where a plain literal would end: 11 for
    // "/plain.conf", 1 for the NUL and 5 for ".json" make 17.
    const std::string nul_file = work + std::string("/plain.conf\0.json", 17);
    // Cut at the NUL, this names the work folder itself, which exists. A command that used the
    // short form would therefore run there and leave its file behind.
    const std::string nul_folder = work + std::string("\0/sub", 5);
    struct Case {
        std::string command;
        json args;
        std::string key;  // the argument refused
    };
    // Each case has a NUL in one argument and usable values in the others, so that argument is the
    // reason for the refusal. Some run commands appear both with sandboxEnabled false and without
    // that key, to cover both settings.
    const std::vector<Case> cases = {
        {"atomic_write_text", {{"path", nul_file}, {"content", "x"}}, "path"},
        {"atomic_write_with_backup", {{"path", nul_file}, {"content", "x"}}, "path"},
        {"restore_from_backup", {{"target", nul_file}, {"backup", backup}}, "target"},
        {"restore_from_backup", {{"target", work + "/plain.conf"}, {"backup", backup + std::string("\0x", 2)}}, "backup"},
        {"cleanup_old_backups", {{"dir", nul_folder}, {"ttlHours", 0}}, "dir"},
        {"run_shell_command", {{"command", "echo x > made"}, {"cwd", nul_folder}}, "cwd"},
        {"run_shell_command", {{"command", "echo x > made"}, {"cwd", nul_folder}, {"sandboxEnabled", false}}, "cwd"},
        {"run_shell_command",
         {{"command", "echo x > " + work + "/made"}, {"extraWritablePaths", {work + std::string("\0/x", 3)}}},
         "extraWritablePaths"},
        {"run_argv_command", {{"program", "/bin/sh"}, {"args", {"-c", "echo x > made"}}, {"cwd", nul_folder}}, "cwd"},
        {"run_argv_command",
         {{"program", "/bin/sh"}, {"args", {"-c", "echo x > made"}}, {"cwd", nul_folder}, {"sandboxEnabled", false}},
         "cwd"},
        {"run_argv_command",
         {{"program", std::string("/bin/sh\0junk", 12)},
          {"args", {"-c", "echo x > made"}},
          {"cwd", work},
          {"sandboxEnabled", false}},
         "program"},
        {"run_shell_command_streaming", {{"command", "echo x > made"}, {"cwd", nul_folder}, {"eventId", "e"}}, "cwd"},
        {"allow_fs_path", {{"path", nul_file}, {"recursive", false}}, "path"},
        {"plugin:fs|write_text_file", {{"path", nul_file}, {"data", "x"}}, "path"},
        {"plugin:fs|mkdir", {{"path", nul_folder}}, "path"},
        {"plugin:fs|copy_file", {{"fromPath", backup}, {"toPath", nul_file}}, "toPath"},
        {"plugin:path|resolve", {{"paths", {nul_file}}}, "paths"},
    };
    // Escapes just the two special characters these command names contain: "plugin:fs|mkdir"
    // becomes "plugin%3Afs%7Cmkdir".
    auto encoded = [](const std::string& name) {
        std::string out;
        for (char c : name) out += c == ':' ? "%3A" : c == '|' ? "%7C" : std::string(1, c);
        return out;
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command + " " + c.key);
        auto r = host.invoke(encoded(c.command), c.args.dump());
        EXPECT_EQ(r.status, 400) << r.body;
        // The whole text is compared, so a refusal for another reason or of another argument does
        // not pass.
        EXPECT_EQ(r.body, "invalid args `" + c.key + "` for command `" + c.command + "`: path contains a NUL byte");
        // Nothing was written, under the cut-short name or anywhere.
        EXPECT_FALSE(fs::exists(work + "/plain.conf"));
        // The relative "made" of the run commands would land here too, as their cwd cut at the NUL
        // is the work folder.
        EXPECT_FALSE(fs::exists(work + "/made"));
        EXPECT_FALSE(fs::exists(work + "/sub"));
        EXPECT_TRUE(fs::exists(backup));
        // The backup is the one entry allowed. Counting also catches files under names not checked
        // above, such as a temporary file left by a half-done write; names with a leading dot are
        // counted as well.
        std::size_t entries = 0;
        for ([[maybe_unused]] const auto& e : fs::directory_iterator(work)) ++entries;
        EXPECT_EQ(entries, 1u);
    }
    expect_still_answering(host);
}

}  // namespace
