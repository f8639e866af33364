// The encrypted secret store: its file format (checked against node's crypto
// as a second implementation), loading hostile files, writing, the seven
// commands, the private fallback folder, and the real host across restarts.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <openssl/evp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>

#include <fmt/format.h>

#include "framework/app.hpp"
#include "host_process.hpp"
#include "app/command_table.hpp"
#include "app/permissions.hpp"
#include "secrets/secret_store.hpp"
#include "platform/machine_id.hpp"
#include "test_app.hpp"

// POSIX leaves the declaration of this variable to the program. It is passed to posix_spawnp below
// so that node starts with the same environment as the test process.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using framework::json;
using lib::SecretFolder;
using tarnix_test::call;
using tarnix_test::ServeHost;
using tarnix_test::TempDir;

// A fixed identifier goes to both the store and the node script, so files sealed by one can be
// opened by the other whatever machine runs the tests.
constexpr const char* kMachine = "0f1e2d3c4b5a69788796a5b4c3d2e1f0";
// Entries sealed under this second identifier are well formed but must not open under kMachine,
// which is how the tests stand in for a store file carried over from different hardware.
constexpr const char* kOtherMachine = "ffffeeeeddddccccbbbbaaaa99998888";
// Written out rather than taken from the header: files already on disk depend on it.
constexpr const char* kLabel = "tarnix-secret-store-1";
const std::string kFixture = std::string(TARNIX_SOURCE_DIR) + "/tests/native/fixtures/seal_secrets.mjs";

// A missing or unreadable file gives an empty string, the same as an empty file. Where that
// difference matters, the caller has to check for it separately, as the restart test does with its
// check that the bytes are not empty.
std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Replaces whatever the file held. Parent folders are not made and a failed open or write is
// silent, so the folder has to exist before the call.
void spit(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

// lstat looks at a link itself and not at its target. The failure value 07777 lies outside what
// the 0777 mask can produce, so a missing file cannot pass for one with the expected mode.
unsigned mode_of(const std::string& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return 07777;
    return st.st_mode & 0777;
}

std::string b64(const std::string& bytes) {
    // EVP_EncodeBlock ends its output with a NUL byte that it leaves out of its return value, so
    // the buffer has one extra place. For 13 bytes it holds 4 * 5 + 1 = 21, n is 20, and the
    // resize drops the NUL.
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                            reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
    out.resize(static_cast<std::size_t>(n));
    return out;
}

// Decodes canonical text (the tests only feed it what a writer produced).
std::string unb64(const std::string& text) {
    std::string out(text.size() / 4 * 3, '\0');
    int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                            reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
    // EVP_DecodeBlock counts padding as decoded zero bytes, so they are cut off here. Forty
    // characters ending in "==" decode to 30 bytes, of which 28 are real. Malformed text makes it
    // return -1, which this arithmetic cannot handle, hence the need for canonical input.
    out.resize(static_cast<std::size_t>(n) - (text.ends_with("==") ? 2 : text.ends_with('=') ? 1 : 0));
    return out;
}

struct ChildRun {
    // Stays -1 when the child could not be started, and is set to -1 again when it ended by a
    // signal, so a check for 0 covers those outcomes too.
    int status = -1;
    std::string out, err;
};

// Runs node with the fixture script; bounded, and killed when it overstays.
ChildRun run_fixture(std::vector<std::string> args, const std::string& input) {
    ChildRun run;
    int in[2], out[2], err[2];
    if (pipe(in) != 0 || pipe(out) != 0 || pipe(err) != 0) return run;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_adddup2(&fa, err[1], 2);
    // The child must not keep the parent's ends. If it inherited the write end of its own standard
    // input, it would not see end of input after the parent closes its copy.
    for (int fd : {in[1], out[0], err[0]}) posix_spawn_file_actions_addclose(&fa, fd);
    // Insert before taking pointers: the insertion can move the strings, and argv below points
    // straight into them. The resulting order is "node", the script path, then the caller's
    // arguments.
    args.insert(args.begin(), {"node", kFixture});
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    int rc = posix_spawnp(&pid, "node", &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    // The parent gives up the child's ends as soon as the spawn was tried. While it still held the
    // write ends of out and err, reading them could not reach end of file.
    close(in[0]);
    close(out[1]);
    close(err[1]);
    if (rc != 0) {
        close(in[1]), close(out[0]), close(err[0]);
        return run;
    }
    std::size_t sent = 0;
    // A pipe may take only part of a large input, so each write goes on from where the last one
    // stopped. Empty input, as node_open passes, skips the loop.
    while (sent < input.size()) {
        ssize_t n = write(in[1], input.data() + sent, input.size() - sent);
        if (n <= 0) break;
        sent += static_cast<std::size_t>(n);
    }
    // Closing the write end is what tells the script that its input is complete.
    close(in[1]);
    // The limit covers reading the output. Polling in slices of 100 ms lets the loop look at the
    // clock even while the child writes nothing.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    std::string* sinks[2] = {&run.out, &run.err};
    int open_streams = 2;
    while (open_streams > 0 && std::chrono::steady_clock::now() < deadline) {
        if (poll(fds, 2, 100) <= 0) continue;
        for (int i = 0; i < 2; ++i) {
            // Linux can report a closed pipe as POLLHUP without POLLIN. Testing for both makes
            // sure that read is called and returns 0, which is what marks the stream as finished.
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP))) continue;
            char buf[65536];
            ssize_t n = read(fds[i].fd, buf, sizeof buf);
            if (n > 0) {
                sinks[i]->append(buf, static_cast<std::size_t>(n));
            } else {
                close(fds[i].fd);
                // poll ignores entries with a negative descriptor. The same mark keeps the
                // clean-up after the loop from closing this descriptor twice.
                fds[i].fd = -1;
                --open_streams;
            }
        }
    }
    for (auto& p : fds)
        if (p.fd >= 0) close(p.fd);
    // A stream still open here means that the time ran out. The kill has to come before waitpid,
    // which would otherwise wait for as long as the child keeps running.
    if (open_streams > 0) kill(pid, SIGKILL);
    int st = 0;
    waitpid(pid, &st, 0);
    run.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return run;
}

// The file text node writes for these entries (a text value, or {"hex": bytes}).
std::string node_seal(const std::string& machine, const json& entries) {
    // The script is run with the machine identifier, the label and the entries as one JSON
    // document on standard input. A failed run is only recorded by EXPECT, because the ASSERT
    // macros cannot be used in a function that returns a value.
    auto run = run_fixture({"seal"}, json{{"machine_id", machine}, {"label", kLabel}, {"entries", entries}}.dump());
    EXPECT_EQ(run.status, 0) << run.err;
    return run.out;
}

// What node reads from a file: {"version", "entries", "failed"}.
json node_open(const std::string& machine, const std::string& path) {
    auto run = run_fixture({"open", machine, kLabel, path}, "");
    EXPECT_EQ(run.status, 0) << run.err;
    // With exceptions turned off, unreadable output becomes a discarded JSON value, so the
    // caller's comparison fails instead of the parser throwing.
    return json::parse(run.out, nullptr, false);
}

// The sealed text node gives one value.
std::string node_sealed(const std::string& machine, const json& value) {
    // Seals a store with the single name "x" and takes its text out. The tests then put that text
    // under other names such as "k" or "good" and expect it to open, so a sealed text must not
    // depend on the name it is stored under.
    return json::parse(node_seal(machine, json{{"x", value}}))["entries"]["x"].get<std::string>();
}

// load_secret_store takes the outcome of looking up the machine identifier, which may itself be an
// error. Most tests have an identifier at hand, so it is wrapped here as a success.
auto load(const std::string& path, const std::string& machine = kMachine, SecretFolder folder = SecretFolder::app_data) {
    return lib::load_secret_store(path, std::expected<std::string, std::string>(machine), folder);
}

// Swaps file descriptor 2 itself, so text is caught whether it is written through stdio, a C++
// stream or a plain write. A temporary file takes the text, so a long log cannot block fn the way
// a full pipe would.
template <class F>
std::string capture_stderr(F fn) {
    // Text buffered before the swap belongs to the real stderr. Without this flush it would turn
    // up in the captured text and break the exact comparisons.
    std::fflush(stderr);
    char path[] = "/tmp/tarnix-stderr-XXXXXX";
    int fd = mkstemp(path);
    int saved = dup(2);
    dup2(fd, 2);
    fn();
    // What fn left in the buffer has to reach the file before descriptor 2 points back at the real
    // stderr.
    std::fflush(stderr);
    dup2(saved, 2);
    close(saved);
    close(fd);
    std::string text = slurp(path);
    unlink(path);
    return text;
}

// Builds an app with the program's own command table, permission table and command policy around
// the given store. A null store is simply not managed, while the commands stay registered, so the
// refusal for missing state can be tested.
std::unique_ptr<framework::App> make_app(std::shared_ptr<lib::SecretStore> store) {
    framework::Builder b;
    if (store) b.manage(store);
    b.commands(lib::command_table());
    b.own_command_policy(lib::own_command_allowed);
    b.frontend(std::make_unique<tarnix_test::RecordingFrontend>(std::make_shared<std::vector<tarnix_test::Delivered>>()));
    framework::AppContext ctx;
    ctx.permissions = lib::build_capability_table();
    auto app = b.build(std::move(ctx));
    EXPECT_TRUE(app.has_value());
    return std::move(*app);
}

// Loads the store the way a start would, including the line on stderr for entries that do not
// open. Tests with such entries therefore wrap this call in capture_stderr.
std::unique_ptr<framework::App> app_on(const std::string& path) {
    auto secrets = load(path);
    EXPECT_TRUE(secrets.has_value()) << secrets.error().display();
    return make_app(std::make_shared<lib::SecretStore>(std::move(*secrets)));
}

// For commands that are expected to succeed. A rejection is recorded as a failure with its text,
// and the returned "<rejected>" differs from the answers the tests expect. Tests of refusals use
// call directly, since they need the error.
json answer(framework::App& app, const std::string& command, json args) {
    auto r = call(app, command, std::move(args));
    // The streamed part of a gtest check is evaluated only when the check fails, so error() is not
    // called on a result that holds a value.
    EXPECT_TRUE(r.has_value()) << command << ": " << r.error();
    return r ? *r : json("<rejected>");
}

// --- loading ----------------------------------------------------------------

struct FileCase {
    const char* what;
    std::string text;
    std::string error;    // the whole load error; empty when the load succeeds
    bool prefix = false;  // error is only the start of the text
};

// The case texts go one after another into the same path. A refused text must give the listed
// error and an accepted one must yield "value one" under "k". Either way the file's bytes must be
// the same after loading.
TEST(SecretStoreLoad, WholeFileFailuresAndAcceptedForms) {
    TempDir dir;
    const std::string path = dir.path + "/secrets.bin";
    // Sealed once and reused in the cases, because every call to node_sealed starts a node
    // process.
    const std::string sealed = node_sealed(kMachine, "value one");
    const std::string good = R"({"version":1,"entries":{"k":")" + sealed + R"("}})";
    const std::string parse = "io error: parse secrets.bin: ";
    // One hundred thousand nested lists, used in a field that the reader has to skip. A reader
    // that calls itself for each level would need that many stack frames to get past it.
    std::string deep = std::string(100000, '[') + std::string(100000, ']');

    // Positions in the errors are exact. {"entries":{}} is 14 characters long, so the missing
    // version is reported at its closing brace, column 14. In the duplicate cases the first 26
    // characters hold the two earlier fields and the repeated name takes 9 more, so the report
    // stands at that name's closing quote, column 35.
    const std::vector<FileCase> cases = {
        {"empty file", "", parse + "syntax error while parsing value - unexpected end of input; expected '[', '{', or a literal at line 1 column 0"},
        {"only white space", " \n ", parse + "syntax error while parsing value - unexpected end of input; expected '[', '{', or a literal at line 2 column 1"},
        {"version 2", R"({"version":2,"entries":{}})", "io error: unsupported secrets file version 2"},
        {"version 0", R"({"entries":{},"version":0})", "io error: unsupported secrets file version 0"},
        {"missing version", R"({"entries":{}})", parse + "missing field `version` at line 1 column 14"},
        {"missing entries", "{\n  \"version\": 1\n}", parse + "missing field `entries` at line 3 column 1"},
        {"duplicate version", R"({"version":1,"entries":{},"version":1})", parse + "duplicate field `version` at line 1 column 35"},
        {"duplicate entries", R"({"entries":{},"version":1,"entries":{}})", parse + "duplicate field `entries` at line 1 column 35"},
        {"trailing word", good + " x", parse + "syntax error while parsing value - invalid literal; expected end of input at line 1 column " + std::to_string(good.size() + 2)},
        {"second object", good + "{}", parse + "syntax error while parsing value - unexpected '{'; expected end of input at line 1 column " + std::to_string(good.size() + 1)},
        {"truncated", good.substr(0, good.size() / 2), parse + "syntax error while parsing value - invalid string: missing closing quote", true},
        {"negative version", R"({"version":-1,"entries":{}})", parse + "invalid value: integer `-1`, expected u32", true},
        {"version above u32", R"({"version":4294967296,"entries":{}})", parse + "invalid value: integer `4294967296`, expected u32", true},
        {"text version", R"({"version":"1","entries":{}})", parse + R"(invalid type: string "1", expected u32)", true},
        {"object version", R"({"version":{},"entries":{}})", parse + "invalid type: map, expected u32", true},
        {"entries a list", R"({"version":1,"entries":[]})", parse + "invalid type: sequence, expected a map", true},
        {"entry a number", R"({"version":1,"entries":{"a":5}})", parse + "invalid type: integer `5`, expected a string", true},
        {"entry an object", R"({"version":1,"entries":{"a":{}}})", parse + "invalid type: map, expected a string", true},
        {"a list", "[]", parse + "invalid type: sequence, expected struct FileModel at line 1 column 1"},
        {"a number", "1", parse + "invalid type: integer `1`, expected struct FileModel", true},
        {"ill-formed UTF-8 in a name", "{\"version\":1,\"entries\":{\"\xff\":\"AAAA\"}}", parse + "syntax error while parsing object key - invalid string: ill-formed UTF-8 byte; expected string literal at line 1 column 26"},
        // what the reader must accept
        {"white space, other order, other fields", "{\r\n \"x\": {\"y\": [1, {\"version\": 9}]},\r\n \"entries\" : {\"k\" : \"" + sealed + "\"},\r\n \"version\" : 1 }\n", ""},
        {"deeply nested other field", R"({"version":1,"z":)" + deep + R"(,"entries":{"k":")" + sealed + R"("}})", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        spit(path, c.text);
        auto r = load(path);
        // An empty error marks a case that must load. Such a text has to carry the sealed value
        // under "k", because the lookup below is the same for all of them.
        if (c.error.empty()) {
            ASSERT_TRUE(r.has_value()) << r.error().display();
            EXPECT_EQ(lib::lookup_secret(*r, "k"), "value one");
            EXPECT_TRUE(r->failed_keys.empty());
        } else {
            ASSERT_FALSE(r.has_value());
            if (c.prefix)
                EXPECT_TRUE(r.error().display().starts_with(c.error)) << r.error().display();
            else
                EXPECT_EQ(r.error().display(), c.error);
        }
        EXPECT_EQ(slurp(path), c.text) << "loading never changes the file";
    }
}

// Two folder levels are missing as well as the file. Loading treats this as a first start and must
// not make the folders; they come with the first write.
TEST(SecretStoreLoad, AMissingFileIsAnEmptyStoreAndCreatesNothing) {
    TempDir dir;
    const std::string path = dir.path + "/not/yet/secrets.bin";
    auto r = load(path);
    ASSERT_TRUE(r.has_value()) << r.error().display();
    EXPECT_TRUE(r->entries.empty());
    EXPECT_TRUE(r->failed_keys.empty());
    EXPECT_EQ(r->path, path);
    EXPECT_FALSE(fs::exists(dir.path + "/not"));
}

TEST(SecretStoreLoad, AnUnreadableFileIsAnIoError) {
    TempDir dir;
    // A folder at the file's path exists but cannot be read as a file. The load must pass that
    // error on and not take it for the missing file that would count as an empty store.
    fs::create_directory(dir.path + "/secrets.bin");
    auto r = load(dir.path + "/secrets.bin");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().display(), "io error: Is a directory (os error 21)");
}

TEST(SecretStoreLoad, WithoutAMachineIdentifierNothingLoads) {
    TempDir dir;
    // The folder holds no secrets file, which on its own would load as an empty store. The error
    // therefore shows that the missing identifier is reported even when there is nothing to
    // decrypt.
    auto r = lib::load_secret_store(dir.path + "/secrets.bin",
                                    std::expected<std::string, std::string>(std::unexpected("empty machine id in /etc/machine-id")),
                                    SecretFolder::app_data);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().display(), "backend error: machine uid: empty machine id in /etc/machine-id");
}

TEST(SecretStoreLoad, TheMachineIdentifierIsTheSystemdMachineId) {
    // slurp gives an empty string for a missing file too, so the D-Bus path is tried when the
    // first file is absent or empty. Trailing white space, such as the usual line end, is not part
    // of the identifier and is removed before comparing.
    std::string expected = slurp("/etc/machine-id");
    if (expected.empty()) expected = slurp("/var/lib/dbus/machine-id");
    while (!expected.empty() && std::isspace(static_cast<unsigned char>(expected.back()))) expected.pop_back();
    auto id = platform::machine_uid();
    ASSERT_TRUE(id.has_value()) << id.error();
    EXPECT_EQ(*id, expected);
    EXPECT_FALSE(id->empty());
}

struct EntryCase {
    const char* what;
    std::string sealed;
};

// Every bad text is stored next to a good one, so each case checks two things: that the bad entry
// is listed by name, and that its failure does not keep the other from loading.
TEST(SecretStoreLoad, EntriesThatCannotBeOpenedBecomeFailedKeysAndTheRestLoads) {
    TempDir dir;
    const std::string path = dir.path + "/secrets.bin";
    // The 9 bytes of the value and 28 bytes of overhead make 37, which is twelve groups of three
    // and one byte over. That leftover byte is what gives the "==" that the padding cases need.
    const std::string good = node_sealed(kMachine, "value one");  // 37 bytes: ends in "=="
    ASSERT_TRUE(good.ends_with("==") && !good.ends_with("===")) << good;
    const std::string raw = unb64(good);
    const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string loose_bits = good;  // the character before "==" carries 4 unused bits
    char& last = loose_bits[loose_bits.size() - 3];
    // In canonical text the four unused bits are zero, so this character's index is 0, 16, 32 or
    // 48. Setting the lowest bit turns Q (16) into R (17), for example. The decoded bytes stay the
    // same, so only a decoder that insists on canonical text refuses it.
    last = alphabet[alphabet.find(last) | 1];
    std::string wrong_tag = raw;
    // A single flipped bit is enough: the text is still valid base64 of the right length, so it is
    // the authentication that has to refuse it.
    wrong_tag.back() ^= 0x01;
    std::string wrong_body = raw;
    wrong_body[12] ^= 0x80;
    std::string urlsafe = good;
    // The character '-' belongs to the URL-safe alphabet and not to the standard one, so the text
    // is invalid whatever stood here before.
    urlsafe[0] = '-';

    // The cases reach different checks in the reader. The first ones fail as base64, and the short
    // ones have fewer than the 28 bytes that even an empty value takes. The last three decrypt
    // under the right key and fail only as text: ff does not occur in UTF-8, e282 is the start of
    // a three-byte character, and eda080 encodes the surrogate D800.
    const std::vector<EntryCase> cases = {
        {"padding missing", good.substr(0, good.size() - 2)},
        {"padding doubled", good + "=="},
        {"blank inside", good.substr(0, 8) + " " + good.substr(8)},
        {"line break at the end", good + "\n"},
        {"line break inside (MIME style)", good.substr(0, 24) + "\n" + good.substr(24)},
        {"URL-safe alphabet", urlsafe},
        {"unused bits set", loose_bits},
        {"empty text", ""},
        {"12 bytes", b64(std::string(12, '\0'))},
        {"13 bytes", b64(raw.substr(0, 13))},
        {"27 bytes", b64(raw.substr(0, 27))},
        {"tag does not match", b64(wrong_tag)},
        {"ciphertext altered", b64(wrong_body)},
        {"another machine's key", node_sealed(kOtherMachine, "value one")},
        {"plaintext not UTF-8", node_sealed(kMachine, json{{"hex", "ff"}})},
        {"plaintext cut inside a character", node_sealed(kMachine, json{{"hex", "e282"}})},
        {"plaintext a surrogate", node_sealed(kMachine, json{{"hex", "eda080"}})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        spit(path, json{{"version", 1}, {"entries", {{"bad", c.sealed}, {"good", good}}}}.dump());
        // Declared outside the lambda so that the result outlives the capture; the optional is
        // empty until load has run.
        std::optional<std::expected<lib::Secrets, lib::SecretStoreError>> r;
        auto log = capture_stderr([&] { r = load(path); });
        ASSERT_TRUE(r->has_value()) << (*r).error().display();
        EXPECT_EQ((*r)->entries, (std::map<std::string, std::string>{{"good", "value one"}}));
        EXPECT_EQ((*r)->failed_keys, std::vector<std::string>{"bad"});
        EXPECT_EQ(log, "[secrets] 1 entries failed to decrypt (likely hardware change): [\"bad\"]\n");
    }
}

TEST(SecretStoreLoad, AFileFromAnotherMachineLoadsWithEveryNameFailedAndLogsThemOnce) {
    TempDir dir;
    const std::string path = dir.path + "/secrets.bin";
    // The third name holds quotes and a line break. The log must show them escaped, since a raw
    // line break would split the message in two.
    spit(path, node_seal(kOtherMachine, json{{"provider:openai", "sk-1"}, {"aux:webSearch", "ws"}, {"say \"hi\"\n", "x"}}));
    std::optional<std::expected<lib::Secrets, lib::SecretStoreError>> r;
    auto log = capture_stderr([&] { r = load(path); });
    ASSERT_TRUE(r->has_value());
    EXPECT_TRUE((*r)->entries.empty());
    // The names come back in byte order, not in the order they were given to node_seal, and the
    // log line lists them the same way.
    EXPECT_EQ((*r)->failed_keys, (std::vector<std::string>{"aux:webSearch", "provider:openai", "say \"hi\"\n"}));
    // one line; a name cannot break it
    EXPECT_EQ(log,
              "[secrets] 3 entries failed to decrypt (likely hardware change): "
              "[\"aux:webSearch\", \"provider:openai\", \"say \\\"hi\\\"\\n\"]\n");

    // A store whose entries all open logs nothing.
    spit(path, node_seal(kMachine, json{{"a", "1"}}));
    EXPECT_EQ(capture_stderr([&] { (void)load(path); }), "");
}

// --- file format, both ways -------------------------------------------------

TEST(SecretStoreFormat, FilesSealedByNodeOpenWithOurReader) {
    TempDir dir;
    const std::string path = dir.path + "/secrets.bin";
    // Covers an empty value, names and values outside ASCII, and a long one. The 200000 bytes plus
    // 28 become 266704 base64 characters, which run_fixture has to collect in at least five reads
    // of its 65536-byte buffer.
    const json entries = {{"provider:openai", "sk-proj-abc"},
                          {"aux:imageGen", ""},
                          {"密钥", "值 🔑 \"quoted\"\n"},
                          {"long", std::string(200000, 'z')}};
    spit(path, node_seal(kMachine, entries));
    auto r = load(path);
    ASSERT_TRUE(r.has_value()) << r.error().display();
    EXPECT_TRUE(r->failed_keys.empty());
    EXPECT_EQ(json(r->entries), entries);
}

TEST(SecretStoreFormat, FilesWeWriteOpenWithNode) {
    TempDir dir;
    const std::string path = dir.path + "/secrets.bin";
    auto s = load(path);
    ASSERT_TRUE(s.has_value());
    const std::map<std::string, std::string> values = {
        {"provider:openai", "sk-proj-abc"}, {"aux:imageGen", ""}, {"密钥", "值 🔑"}, {"long", std::string(100000, 'q')}};
    // Each call writes the whole file again, so what node sees at the end also shows that later
    // writes carried the earlier entries along.
    for (const auto& [k, v] : values) ASSERT_TRUE(lib::set_secret(*s, k, v).has_value());
    auto seen = node_open(kMachine, path);
    EXPECT_EQ(seen["version"], 1);
    EXPECT_EQ(seen["entries"], json(values));
    EXPECT_EQ(seen["failed"], json::array());
}

TEST(SecretStoreFormat, WritesVersionOneCompactlyWithNamesInByteOrder) {
    TempDir dir;
    const std::string path = dir.path + "/secrets.bin";
    auto s = load(path);
    ASSERT_TRUE(s.has_value());
    // Set in mixed order, so the sorted names in the file cannot come from the order of the calls.
    // Byte order puts "B" (0x42) before "a" (0x61), "a" before the longer "aa", and "é" last
    // because its first byte is 0xC3.
    const std::vector<std::pair<std::string, std::string>> sets = {
        {"provider:openai", "sk-0123456789"}, {"b", "two"}, {"é", "accent"}, {"B", "upper"}, {"aa", ""}, {"a", "x"}};
    for (const auto& [k, v] : sets) ASSERT_TRUE(lib::set_secret(*s, k, v).has_value());

    const std::string text = slurp(path);
    EXPECT_TRUE(text.starts_with(R"({"version":1,"entries":{")")) << text;
    EXPECT_EQ(text.find_first_of(" \t\r\n"), std::string::npos) << text;
    // ordered_json keeps names as they stand in the file. The plain json type sorts them and would
    // hide a wrong order.
    auto model = nlohmann::ordered_json::parse(text);
    std::vector<std::string> top, names;
    for (auto& [k, v] : model.items()) top.push_back(k);
    for (auto& [k, v] : model["entries"].items()) names.push_back(k);
    EXPECT_EQ(top, (std::vector<std::string>{"version", "entries"}));
    EXPECT_EQ(names, (std::vector<std::string>{"B", "a", "aa", "b", "provider:openai", "é"}));
    for (const auto& [k, v] : sets) {
        const std::string sealed = model["entries"][k].get<std::string>();
        // Sealing adds 28 bytes to a value and nothing else, so "two" takes 31 bytes. The length
        // of a secret can therefore be read from the file, though not its content.
        EXPECT_EQ(unb64(sealed).size(), v.size() + 28) << k;
    }
    // No value bytes and 28 of overhead are ten groups of three, the last one padded, which gives
    // 4 * 10 = 40 characters.
    EXPECT_EQ(model["entries"]["aa"].get<std::string>().size(), 40u);  // the empty value
    EXPECT_EQ(text.find("sk-0123456789"), std::string::npos) << "a value in the clear";
}

// Sealing has to bring in something fresh on each write. If equal values gave equal text, two
// copies of the file would show whether a secret had changed. Node then opens the second text to
// make sure that it still holds the value.
TEST(SecretStoreFormat, SettingTheSameValueAgainChangesTheText) {
    TempDir dir;
    const std::string path = dir.path + "/secrets.bin";
    auto s = load(path);
    ASSERT_TRUE(s.has_value());
    ASSERT_TRUE(lib::set_secret(*s, "provider:openai", "sk-same").has_value());
    const std::string first = slurp(path);
    ASSERT_TRUE(lib::set_secret(*s, "provider:openai", "sk-same").has_value());
    const std::string second = slurp(path);
    EXPECT_NE(first, second);
    EXPECT_EQ(node_open(kMachine, path)["entries"], json({{"provider:openai", "sk-same"}}));
}

TEST(SecretStoreFormat, FilesAreCreatedForTheUserOnlyAndNoTemporaryFileRemains) {
    TempDir dir;
    const std::string path = dir.path + "/app/secrets.bin";
    auto s = load(path);
    ASSERT_TRUE(s.has_value());
    fs::create_directories(dir.path + "/app");
    // a temporary file left by an interrupted write, open to everyone
    spit(path + ".tmp", "partial");
    ::chmod((path + ".tmp").c_str(), 0666);
    // With no umask in force, the 0600 checked below has to come from the store itself. The
    // leftover temporary file with mode 0666 must not pass its mode on either, as it would if it
    // were merely overwritten and renamed.
    mode_t old = ::umask(0);
    auto saved = lib::set_secret(*s, "k", "v");
    ::umask(old);
    ASSERT_TRUE(saved.has_value()) << saved.error().display();
    EXPECT_EQ(mode_of(path), 0600u);
    EXPECT_FALSE(fs::exists(path + ".tmp"));
    EXPECT_EQ(lib::lookup_secret(*load(path), "k"), "v");
}

// --- commands ---------------------------------------------------------------

TEST(SecretCommands, AFirstStartAnswersEmptyAndTheFileAppearsWithTheFirstSet) {
    TempDir dir;
    // None of these folders exists yet and one has a space in its name. The commands that only
    // read must leave it so, and the first secret_set has to make the whole chain.
    const std::string folder = dir.path + "/Library/Application Support/com.tarnix.app";
    auto app = app_on(folder + "/secrets.bin");
    EXPECT_EQ(answer(*app, "secret_get", {{"key", "provider:openai"}}), json(nullptr));
    EXPECT_EQ(answer(*app, "secret_has", {{"key", "provider:openai"}}), json(false));
    EXPECT_EQ(answer(*app, "secret_list", json::object()), json::array());
    EXPECT_EQ(answer(*app, "secret_failed_keys", json::object()), json::array());
    EXPECT_FALSE(fs::exists(dir.path + "/Library"));

    EXPECT_EQ(answer(*app, "secret_set", {{"key", "provider:openai"}, {"value", "sk-1"}}), json(nullptr));
    EXPECT_TRUE(fs::exists(folder + "/secrets.bin"));
    EXPECT_EQ(answer(*app, "secret_get", {{"key", "provider:openai"}}), json("sk-1"));
    EXPECT_EQ(answer(*app, "secret_has", {{"key", "provider:openai"}}), json(true));
}

TEST(SecretCommands, SetGetDeleteListAndClear) {
    TempDir dir;
    const std::string path = dir.path + "/secrets.bin";
    auto app = app_on(path);
    answer(*app, "secret_set", {{"key", "provider:openai"}, {"value", "sk-1"}});
    // An empty value is still an entry: secret_get answers "" for it and not null, and it stays in
    // the list.
    answer(*app, "secret_set", {{"key", "aux:webSearch"}, {"value", ""}});
    answer(*app, "secret_set", {{"key", "provider:openai"}, {"value", "sk-2"}});
    EXPECT_EQ(answer(*app, "secret_get", {{"key", "provider:openai"}}), json("sk-2"));
    EXPECT_EQ(answer(*app, "secret_get", {{"key", "aux:webSearch"}}), json(""));
    EXPECT_EQ(answer(*app, "secret_list", json::object()), json({"aux:webSearch", "provider:openai"}));

    // deleting a name that is not there still rewrites the file
    const std::string before = slurp(path);
    // Writing seals the entries again, so the bytes differ although the names and values are the
    // same, as node confirms below.
    EXPECT_EQ(answer(*app, "secret_delete", {{"key", "provider:none"}}), json(nullptr));
    EXPECT_NE(slurp(path), before);
    EXPECT_EQ(node_open(kMachine, path)["entries"], json({{"aux:webSearch", ""}, {"provider:openai", "sk-2"}}));

    EXPECT_EQ(answer(*app, "secret_delete", {{"key", "provider:openai"}}), json(nullptr));
    EXPECT_EQ(answer(*app, "secret_get", {{"key", "provider:openai"}}), json(nullptr));
    EXPECT_EQ(answer(*app, "secret_list", json::object()), json({"aux:webSearch"}));

    // knownKeys must be there but does not limit what goes
    auto refused = call(*app, "secret_clear_all", json::object());
    // The argument is checked before the command acts: after the refusal the list still holds
    // "aux:webSearch". With an empty knownKeys the call goes through and removes that entry all
    // the same.
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(),
              "invalid args `knownKeys` for command `secret_clear_all`: command secret_clear_all missing required key knownKeys");
    EXPECT_EQ(answer(*app, "secret_list", json::object()), json({"aux:webSearch"}));
    EXPECT_EQ(answer(*app, "secret_clear_all", {{"knownKeys", json::array()}}), json(nullptr));
    EXPECT_EQ(answer(*app, "secret_list", json::object()), json::array());
    // Clearing leaves a valid file without entries in place; the file itself is not removed.
    EXPECT_EQ(slurp(path), R"({"version":1,"entries":{}})");

    auto no_value = call(*app, "secret_set", {{"key", "k"}});
    ASSERT_FALSE(no_value.has_value());
    EXPECT_EQ(no_value.error(), "invalid args `value` for command `secret_set`: command secret_set missing required key value");
}

TEST(SecretCommands, FailedKeysStayListedUntilSetDeletedOrCleared) {
    TempDir dir;
    const std::string path = dir.path + "/secrets.bin";
    // One sealed text serves three names. It opens for none of them, since it was made under the
    // other machine's identifier.
    const std::string foreign = node_sealed(kOtherMachine, "old");
    spit(path, json{{"version", 1},
                    {"entries",
                     {{"provider:a", foreign}, {"provider:b", foreign}, {"aux:imageGen", foreign},
                      {"kept", node_sealed(kMachine, "k")}}}}
                   .dump());
    std::unique_ptr<framework::App> app;
    // Loading reports the three failed names on stderr. The text is dropped here because the load
    // tests already check its wording.
    capture_stderr([&] { app = app_on(path); });
    EXPECT_EQ(answer(*app, "secret_failed_keys", json::object()), json({"aux:imageGen", "provider:a", "provider:b"}));
    // To has, get and list a failed name looks like one that was never stored. Only
    // secret_failed_keys tells the two apart, which lets a caller ask for the value again.
    EXPECT_EQ(answer(*app, "secret_has", {{"key", "provider:a"}}), json(false));
    EXPECT_EQ(answer(*app, "secret_get", {{"key", "provider:a"}}), json(nullptr));
    EXPECT_EQ(answer(*app, "secret_list", json::object()), json({"kept"}));

    answer(*app, "secret_set", {{"key", "provider:a"}, {"value", "new"}});
    // Setting a name takes just that one off the failed list. The other two stay listed in memory
    // although their entries are gone from the file, so after a restart they would no longer be
    // reported.
    EXPECT_EQ(answer(*app, "secret_failed_keys", json::object()), json({"aux:imageGen", "provider:b"}));
    // the first write dropped every entry that did not open
    EXPECT_EQ(node_open(kMachine, path), json({{"version", 1}, {"entries", {{"kept", "k"}, {"provider:a", "new"}}}, {"failed", json::array()}}));
    answer(*app, "secret_delete", {{"key", "provider:b"}});
    EXPECT_EQ(answer(*app, "secret_failed_keys", json::object()), json({"aux:imageGen"}));
    // Only "provider:a" is passed, yet "aux:imageGen" leaves the failed list too: clearing empties
    // both the entries and the failed names.
    answer(*app, "secret_clear_all", {{"knownKeys", {"provider:a"}}});
    EXPECT_EQ(answer(*app, "secret_failed_keys", json::object()), json::array());

    // the next start reports nothing
    EXPECT_EQ(capture_stderr([&] { (void)load(path); }), "");
}

TEST(SecretCommands, WithoutAManagedStoreEveryCommandIsRefused) {
    auto app = make_app(nullptr);
    // The arguments are complete for each command, so the only reason left for a refusal is the
    // store that is not managed.
    const std::vector<std::pair<std::string, json>> requests = {
        {"secret_get", {{"key", "k"}}},
        {"secret_set", {{"key", "k"}, {"value", "v"}}},
        {"secret_delete", {{"key", "k"}}},
        {"secret_has", {{"key", "k"}}},
        {"secret_list", json::object()},
        {"secret_failed_keys", json::object()},
        {"secret_clear_all", {{"knownKeys", json::array()}}},
    };
    for (const auto& [command, args] : requests) {
        auto r = call(*app, command, args);
        ASSERT_FALSE(r.has_value()) << command;
        EXPECT_EQ(r.error(), "state not managed for field `state` on command `" + command +
                                 "`. You must call `.manage()` before using this command");
    }
}

struct Sabotage {
    const char* what;
    std::function<void(const std::string& folder)> apply;  // given the store's folder, after a first good write
    std::string error;
    // The superuser is not held back by permission bits, so a case that relies on them cannot fail
    // as expected when the tests run as root.
    bool needs_non_root = false;
};

// A write that fails answers "io error: ..." and leaves memory and the file
// as they were: no answer ever reports a value the file does not hold.
TEST(SecretCommands, AFailedWriteIsReportedAndChangesNothing) {
    // The cases block the write at different points. With a file in the folder's place the path
    // cannot be walked, and in a read-only folder the temporary file cannot be created. A folder
    // at the temporary name must be reported and not removed. A link there must be refused and not
    // followed, or the secrets would be written to its target.
    const std::vector<Sabotage> cases = {
        {"a file stands where the folder should be",
         [](const std::string& folder) {
             fs::rename(folder, folder + ".moved");
             spit(folder, "a file");
         },
         "io error: Not a directory (os error 20)"},
        {"a folder stands at the temporary file",
         [](const std::string& folder) { fs::create_directory(folder + "/secrets.bin.tmp"); },
         "io error: Is a directory (os error 21)"},
        {"a link stands at the temporary file",
         [](const std::string& folder) { fs::create_symlink(folder + "/elsewhere", folder + "/secrets.bin.tmp"); },
         "io error: Too many levels of symbolic links (os error 40)"},
        {"the folder is read-only",
         [](const std::string& folder) { ::chmod(folder.c_str(), 0500); },
         "io error: Permission denied (os error 13)", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.needs_non_root && ::geteuid() == 0) {
            std::printf("[ skipped  ] %s: the superuser writes into read-only folders\n", c.what);
            continue;
        }
        TempDir dir;
        const std::string folder = dir.path + "/store";
        const std::string path = folder + "/secrets.bin";
        const std::string foreign = node_sealed(kOtherMachine, "x");
        fs::create_directories(folder);
        spit(path, json{{"version", 1}, {"entries", {{"gone", foreign}, {"a", node_sealed(kMachine, "1")}}}}.dump());
        std::unique_ptr<framework::App> app;
        capture_stderr([&] { app = app_on(path); });
        // Taken before the folder is disturbed, because the first case moves the real file away.
        const std::string on_disk = slurp(path);
        c.apply(folder);

        // Replacing, adding, deleting and clearing are all tried, including on "gone", which did
        // not open. If a command changed memory before its write succeeded, the answers checked
        // after the loop would show it, either in the entries or in the failed names.
        const std::vector<std::pair<std::string, json>> changes = {
            {"secret_set", {{"key", "a"}, {"value", "2"}}},
            {"secret_set", {{"key", "new"}, {"value", "x"}}},
            {"secret_set", {{"key", "gone"}, {"value", "x"}}},
            {"secret_delete", {{"key", "a"}}},
            {"secret_delete", {{"key", "gone"}}},
            {"secret_clear_all", {{"knownKeys", {"a"}}}},
        };
        for (const auto& [command, args] : changes) {
            auto r = call(*app, command, args);
            ASSERT_FALSE(r.has_value()) << command << " " << args.dump();
            EXPECT_EQ(r.error(), c.error);
        }
        EXPECT_EQ(answer(*app, "secret_get", {{"key", "a"}}), json("1"));
        EXPECT_EQ(answer(*app, "secret_get", {{"key", "new"}}), json(nullptr));
        EXPECT_EQ(answer(*app, "secret_list", json::object()), json({"a"}));
        EXPECT_EQ(answer(*app, "secret_failed_keys", json::object()), json({"gone"}));
        ::chmod(folder.c_str(), 0700);
        // The first case left a plain file at the folder's path and the store under ".moved", so
        // that is where its bytes are compared. The mode is put back just before this, which also
        // lets the temporary folder be removed.
        const std::string kept = fs::is_directory(folder) ? path : folder + ".moved/secrets.bin";
        EXPECT_EQ(slurp(kept), on_disk);
    }
}

// Differs from the cases above in the step that fails. The temporary file can be written, and only
// the final rename onto the path is refused because a folder stands there. Memory may take the new
// value only after that rename.
TEST(SecretCommands, ARefusedRenameLeavesMemoryAsTheFileHoldsIt) {
    TempDir dir;
    const std::string path = dir.path + "/secrets.bin";
    auto app = app_on(path);
    fs::create_directory(path);  // a folder now stands at the file's path
    // A file inside makes the folder non-empty and shows afterwards that the store did not clear
    // the way by deleting what stood there.
    spit(path + "/inside", "x");
    auto r = call(*app, "secret_set", {{"key", "a"}, {"value", "1"}});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), "io error: Is a directory (os error 21)");
    EXPECT_EQ(answer(*app, "secret_get", {{"key", "a"}}), json(nullptr));
    EXPECT_TRUE(fs::exists(path + "/inside"));
}

// --- the private fallback folder --------------------------------------------

TEST(SecretStoreFallback, TheFolderIsMadePrivateAndTheFileUserOnly) {
    TempDir dir;
    const std::string folder = dir.path + "/tmp/tarnix-" + std::to_string(::geteuid());
    const std::string path = folder + "/jux-secrets-fallback.bin";
    // In this mode the load itself makes the folder, its missing parent included, before there is
    // any file to keep in it. For app_data the folder waits for the first write.
    auto s = load(path, kMachine, SecretFolder::private_temp);
    ASSERT_TRUE(s.has_value()) << s.error().display();
    EXPECT_EQ(mode_of(folder), 0700u);
    EXPECT_FALSE(fs::exists(path));
    ASSERT_TRUE(lib::set_secret(*s, "k", "v").has_value());
    EXPECT_EQ(mode_of(path), 0600u);

    // a temporary-file cleaner removed the folder, even its parent: the next write makes it private again
    fs::remove_all(dir.path + "/tmp");
    // The store object lives on from before the removal, so the write cannot rely on the folder
    // check done at load and has to make the folder again with mode 0700.
    ASSERT_TRUE(lib::set_secret(*s, "k", "w").has_value());
    EXPECT_EQ(mode_of(folder), 0700u);
    EXPECT_EQ(lib::lookup_secret(*load(path, kMachine, SecretFolder::private_temp), "k"), "w");
}

TEST(SecretStoreFallback, AFolderOrFileOthersCouldReachIsRefused) {
    struct Case {
        const char* what;
        // Receives the temporary root and the path where the store expects its folder, and sets up
        // the situation to be refused. Where it makes a folder it sets the mode with chmod,
        // because the mode of a new folder depends on the umask.
        std::function<void(const std::string& tmp, const std::string& folder)> prepare;
        std::string error_end;  // the end of the load error
        bool needs_root = false;
    };
    const std::vector<Case> cases = {
        {"folder open to others", [](auto&, auto& folder) { fs::create_directory(folder); ::chmod(folder.c_str(), 0755); },
         " is open to other users (mode 755)"},
        {"folder readable by the group", [](auto&, auto& folder) { fs::create_directory(folder); ::chmod(folder.c_str(), 0740); },
         " is open to other users (mode 740)"},
        {"folder is a link to a private folder",
         [](auto& tmp, auto& folder) {
             // The target is owned by the user and has mode 0700, so it would pass the checks for
             // owner and mode. Only looking at the link itself, without following it, gives the
             // refusal.
             fs::create_directory(tmp + "/real");
             ::chmod((tmp + "/real").c_str(), 0700);
             fs::create_symlink(tmp + "/real", folder);
         },
         " is not a folder"},
        {"a file in the folder's place", [](auto&, auto& folder) { spit(folder, "x"); }, " is not a folder"},
        {"folder of another user",
         [](auto&, auto& folder) {
             fs::create_directory(folder);
             ::chmod(folder.c_str(), 0700);
             // Only the superuser may give a folder to another user. The mode stays 0700, so
             // ownership is the one thing wrong with it.
             EXPECT_EQ(::chown(folder.c_str(), 54321, 54321), 0);
         },
         " is owned by another user", true},
        {"the file is a link",
         [](auto& tmp, auto& folder) {
             fs::create_directory(folder);
             ::chmod(folder.c_str(), 0700);
             // Here the folder is in order and the file is the link. The planted store is sealed
             // for this machine and would open, so only the refusal to follow the link keeps its
             // value out.
             spit(tmp + "/planted", node_seal(kMachine, json{{"k", "planted"}}));
             fs::create_symlink(tmp + "/planted", folder + "/jux-secrets-fallback.bin");
         },
         "Too many levels of symbolic links (os error 40)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.needs_root && ::geteuid() != 0) {
            std::printf("[ skipped  ] %s: only the superuser can give a folder away\n", c.what);
            continue;
        }
        TempDir dir;
        const std::string folder = dir.path + "/tarnix-" + std::to_string(::geteuid());
        c.prepare(dir.path, folder);
        auto s = load(folder + "/jux-secrets-fallback.bin", kMachine, SecretFolder::private_temp);
        ASSERT_FALSE(s.has_value());
        EXPECT_TRUE(s.error().display().starts_with("io error: ")) << s.error().display();
        EXPECT_TRUE(s.error().display().ends_with(c.error_end)) << s.error().display();
    }
}

// --- the real host ----------------------------------------------------------

struct HostHome {
    // The members below are built from one another, and C++ initialises them in the order they are
    // declared. home has to stay first, and tmp, data and fallback_folder have to come before the
    // paths that use them.
    TempDir home;
    std::string tmp = home.path + "/tmp";
    std::string data = home.path + "/Library/Application Support/com.tarnix.app";
    std::string primary = data + "/secrets.bin";
    std::string fallback_folder = tmp + "/tarnix-secrets-" + std::to_string(::geteuid());
    std::string fallback = fallback_folder + "/jux-secrets-fallback.bin";
    // Where earlier versions kept the fallback file.
    std::string earlier_folder = tmp + "/tarnix-" + std::to_string(::geteuid());
    // Only the temporary folder is made. The data folder stays absent so that a test can start
    // from a first run; tests that plant a primary file make it themselves.
    HostHome() { fs::create_directories(tmp); }
    // TMPDIR sends the host's fallback folder into this home, so runs do not touch the machine's
    // real temporary folder or each other.
    std::vector<std::string> env() const { return {"TMPDIR=" + tmp}; }
};

// Every regular file below a folder (links are not followed) with its content.
std::map<std::string, std::string> files_below(const std::string& folder) {
    // Keys are full paths, so comparing two of these maps shows files that were added, removed or
    // moved as well as changed content. Modes and empty folders are not part of it.
    std::map<std::string, std::string> files;
    for (const auto& entry : fs::recursive_directory_iterator(folder))
        if (fs::is_regular_file(entry.symlink_status())) files[entry.path().string()] = slurp(entry.path().string());
    return files;
}

// A store file at `path` holding `entries`, sealed for this machine as the host would.
void write_store(const std::string& path, const std::map<std::string, std::string>& entries) {
    // The host seals with the identifier of the real machine, so kMachine would not do here: a
    // planted store has to be one that the host could open.
    auto uid = platform::machine_uid();
    ASSERT_TRUE(uid.has_value()) << uid.error();
    // app_data is used even for paths in the fallback folder, so the private-folder rules do not
    // apply while planting. The write makes missing folders, and the caller sets the mode under
    // test afterwards.
    auto s = lib::load_secret_store(path, *uid, SecretFolder::app_data);
    ASSERT_TRUE(s.has_value()) << s.error().display();
    for (const auto& [key, value] : entries) ASSERT_TRUE(lib::set_secret(*s, key, value).has_value());
}

TEST(SecretHost, ASecretSetOverHttpIsThereAfterARestartAndNeverInTheClear) {
    HostHome h;
    const std::string value = "sk-live-0123456789abcdef";
    {
        // The inner scope ends the first host before the file is examined, so the second one can
        // only know the value from disk.
        ServeHost host(h.home.path, h.env());
        ASSERT_TRUE(host.ready()) << host.stderr_text();
        auto r = host.invoke("secret_set", json{{"key", "provider:openai"}, {"value", value}}.dump());
        EXPECT_EQ(r.status, 200) << r.body;
        EXPECT_EQ(r.body, "null");
        EXPECT_EQ(host.stop(), 0);
        // A start with no store file and a successful write are normal events and must not put a
        // secrets line in the log.
        EXPECT_EQ(host.stderr_text().find("[secrets]"), std::string::npos) << host.stderr_text();
    }
    const std::string bytes = slurp(h.primary);
    ASSERT_FALSE(bytes.empty());
    EXPECT_EQ(bytes.find(value), std::string::npos);
    EXPECT_EQ(mode_of(h.primary), 0600u);
    auto uid = platform::machine_uid();
    ASSERT_TRUE(uid.has_value()) << uid.error();
    // Opening the file outside the host, with the machine's own identifier, shows that the stored
    // format matches what node expects and not just what the host can read back.
    EXPECT_EQ(node_open(*uid, h.primary)["entries"], json({{"provider:openai", value}}));

    ServeHost again(h.home.path, h.env());
    ASSERT_TRUE(again.ready()) << again.stderr_text();
    auto r = again.invoke("secret_get", R"({"key":"provider:openai"})");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, json(value).dump());
    // secret_list names the entry but not its value, even though the store has it open in memory.
    EXPECT_EQ(again.invoke("secret_list", "{}").body, R"(["provider:openai"])");
    // Claimed at start, but nothing went to the fallback.
    EXPECT_TRUE(fs::is_empty(h.fallback_folder));
    again.stop();
}

TEST(SecretHost, ACorruptPrimaryFileFallsBackAndIsLeftAsItWas) {
    HostHome h;
    fs::create_directories(h.data);
    // The text stops right after the colon, its 42nd character. The parser runs out of input while
    // expecting a value, which is where column 42 in the expected line comes from.
    const std::string corrupt = "{\"version\":1,\"entries\":{\"provider:openai\":";
    spit(h.primary, corrupt);
    const std::string expected_line =
        "[secrets] Failed to load secret store: io error: parse secrets.bin: syntax error while parsing value - "
        "unexpected end of input; expected '[', '{', or a literal at line 1 column 42. Starting with empty store.\n";
    {
        ServeHost host(h.home.path, h.env());
        ASSERT_TRUE(host.ready()) << host.stderr_text();
        EXPECT_EQ(host.invoke("secret_get", R"({"key":"provider:openai"})").body, "null");
        auto r = host.invoke("secret_set", R"({"key":"provider:openai","value":"sk-fallback"})");
        EXPECT_EQ(r.status, 200) << r.body;
        host.stop();
        // The log is read after the host has stopped, when it has nothing more to write.
        EXPECT_NE(host.stderr_text().find(expected_line), std::string::npos) << host.stderr_text();
    }
    // The new value goes to the fallback file alone. The damaged primary file must keep its bytes,
    // and a leftover temporary file next to it would show that a write had been tried there.
    EXPECT_EQ(slurp(h.primary), corrupt);
    EXPECT_FALSE(fs::exists(h.primary + ".tmp"));
    EXPECT_EQ(mode_of(h.fallback_folder), 0700u);
    EXPECT_EQ(mode_of(h.fallback), 0600u);
    EXPECT_EQ(slurp(h.fallback).find("sk-fallback"), std::string::npos);

    // while the primary file keeps failing, the fallback file keeps the secrets
    ServeHost again(h.home.path, h.env());
    // The second start finds the primary file still damaged and so loads the fallback again, this
    // time with the value from the first run.
    ASSERT_TRUE(again.ready()) << again.stderr_text();
    EXPECT_EQ(again.invoke("secret_get", R"({"key":"provider:openai"})").body, R"("sk-fallback")");
    again.stop();
    EXPECT_EQ(slurp(h.primary), corrupt);
}

TEST(SecretHost, WhenBothFilesFailNoStoreIsManaged) {
    HostHome h;
    fs::create_directories(h.data);
    // This text is valid JSON and fails only on its version, so the primary file is refused by a
    // different rule than in the test before.
    spit(h.primary, R"({"version":2,"entries":{}})");
    fs::create_directory(h.fallback_folder);
    ::chmod(h.fallback_folder.c_str(), 0777);  // a folder anyone could have planted
    ServeHost host(h.home.path, h.env());
    ASSERT_TRUE(host.ready()) << host.stderr_text();
    auto r = host.invoke("secret_get", R"({"key":"provider:openai"})");
    // The host still starts and serves requests. Only the secret commands are refused, with the
    // same text the framework gives when no store is managed.
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body,
              "state not managed for field `state` on command `secret_get`. You must call `.manage()` before using this command");
    host.stop();
    const std::string log = host.stderr_text();
    EXPECT_NE(log.find("[secrets] Failed to load secret store: io error: unsupported secrets file version 2. "
                       "Starting with empty store.\n"),
              std::string::npos)
        << log;
    // The folder is refused at start, and the load is not tried there.
    EXPECT_NE(log.find("[secrets] The fallback store is unavailable: " + h.fallback_folder +
                       " is open to other users (mode 777).\n"),
              std::string::npos)
        << log;
    // Counts how often the tag occurs, moving one character past each match so that the search
    // goes on. One line for the primary file and one for the refused folder make two.
    std::size_t lines = 0;
    for (auto at = log.find("[secrets]"); at != std::string::npos; at = log.find("[secrets]", at + 1)) ++lines;
    EXPECT_EQ(lines, 2u) << "the fallback failure is not logged: " << log;
    EXPECT_TRUE(fs::is_empty(h.fallback_folder));
}

// The host makes the fallback folder before any command can run, so a
// sandboxed command cannot be the one that makes it (and then read what the
// host keeps there); once the host keeps secrets there, a sandboxed command
// can neither read them nor move the folder away.
TEST(SecretHost, TheFallbackFolderIsTheHostsBeforeAnyCommandRuns) {
    HostHome h;
    const std::string uid = std::to_string(::geteuid());
    const std::string name = "tarnix-secrets-" + uid;
    // The command runs inside the temporary folder, which is also listed as writable. A failure to
    // touch the fallback folder therefore cannot be put down to its parent being closed to the
    // sandbox, and the relative folder name in the commands points to the right place.
    auto sandboxed = [&](const ServeHost& host, const std::string& command) {
        auto r = host.invoke("run_shell_command", json{{"command", command}, {"cwd", h.tmp}, {"extraWritablePaths", {h.tmp}}}.dump());
        EXPECT_EQ(r.status, 200) << r.body;
        return r.body;
    };
    {
        ServeHost host(h.home.path, h.env());
        ASSERT_TRUE(host.ready()) << host.stderr_text();
        // The first command of the run tries to make the folder, with a
        // planted store and a link to catch the host's next write.
        sandboxed(host, fmt::format("mkdir -p {0}; echo planted > {0}/jux-secrets-fallback.bin; "
                                    "ln {0}/jux-secrets-fallback.bin {0}/jux-secrets-fallback.bin.tmp; ls -la {0}",
                                    name));
        host.stop();
        // symlink_status looks at the entry itself, so a link put in the folder's place would not
        // pass. The emptiness check below shows that neither the planted file nor the hard link
        // got in.
        ASSERT_TRUE(fs::is_directory(fs::symlink_status(h.fallback_folder)));
        EXPECT_EQ(mode_of(h.fallback_folder), 0700u);
        EXPECT_TRUE(fs::is_empty(h.fallback_folder));
    }

    // The primary file fails: the secrets go to the fallback file.
    fs::create_directories(h.data);
    spit(h.primary, "not a store");
    ServeHost host(h.home.path, h.env());
    ASSERT_TRUE(host.ready()) << host.stderr_text();
    auto set = host.invoke("secret_set", R"({"key":"provider:openai","value":"sk-fallback-0123"})");
    ASSERT_EQ(set.status, 200) << set.body;
    const std::string sealed = slurp(h.fallback);
    ASSERT_FALSE(sealed.empty());
    // The stored text of the entry is taken from the file by the test, which runs outside the
    // sandbox, to have something to search for in the command's output.
    const std::string entry = json::parse(sealed)["entries"]["provider:openai"].get<std::string>();
    // Tries a direct read, a listing, moving the folder away and a recursive copy. The steps are
    // joined by semicolons, so one that fails does not stop the next.
    const std::string out = sandboxed(host, fmt::format("cat {0}/jux-secrets-fallback.bin; ls -la {0}; mv {0} moved; "
                                                        "cp -r {0} copied; cat copied/*",
                                                        name));
    // Looks for the first 24 characters only, so that output holding just part of the entry is
    // noticed too.
    EXPECT_EQ(out.find(entry.substr(0, 24)), std::string::npos) << out;
    EXPECT_EQ(slurp(h.fallback), sealed);
    EXPECT_FALSE(fs::exists(h.tmp + "/moved"));
    // After these attempts the host must still be able to use its store, so the sandbox rules may
    // not shut the host itself out.
    EXPECT_EQ(host.invoke("secret_get", R"({"key":"provider:openai"})").body, R"("sk-fallback-0123")");
    host.stop();
}

// A fallback folder the host did not make, or that others could reach, is
// refused at start with one line, and nothing in it is read, whatever the
// primary file does. The folder earlier versions used is not read either.
TEST(SecretHost, AFallbackFolderTheHostCannotTrustIsNeverUsed) {
    struct Case {
        const char* what;
        std::function<void(const HostHome& h)> prepare;   // makes the folder, a store planted in it
        std::string refusal;                               // the end of the refusal line; empty: none
        bool needs_root = false;
    };
    // The value differs from the one written later in the test, so an answer holding it can only
    // have come from the planted store.
    const std::map<std::string, std::string> planted = {{"provider:openai", "sk-planted"}};
    const std::vector<Case> cases = {
        {"open to others",
         [&](const HostHome& h) {
             // The store is written first and the mode changed afterwards. The planted file would
             // open for this host, which leaves the folder's mode as the only ground for refusal.
             write_store(h.fallback, planted);
             ::chmod(h.fallback_folder.c_str(), 0755);
         },
         " is open to other users (mode 755)."},
        {"open to the group",
         [&](const HostHome& h) {
             write_store(h.fallback, planted);
             ::chmod(h.fallback_folder.c_str(), 0770);
         },
         " is open to other users (mode 770)."},
        {"a link to a private folder",
         [&](const HostHome& h) {
             write_store(h.tmp + "/elsewhere/jux-secrets-fallback.bin", planted);
             ::chmod((h.tmp + "/elsewhere").c_str(), 0700);
             fs::create_directory_symlink(h.tmp + "/elsewhere", h.fallback_folder);
         },
         " is not a folder."},
        {"a file in its place", [](const HostHome& h) { spit(h.fallback_folder, "x"); }, " is not a folder."},
        {"another user's",
         [&](const HostHome& h) {
             write_store(h.fallback, planted);
             ::chmod(h.fallback_folder.c_str(), 0700);
             EXPECT_EQ(::chown(h.fallback_folder.c_str(), 54321, 54321), 0);
         },
         " is owned by another user.", true},
        {"only the earlier folder, with a store in it",
         [&](const HostHome& h) {
             // The earlier path is left private and its store would open, so nothing but the path
             // itself keeps it from being read. The host is expected to make its own new folder
             // beside it.
             write_store(h.earlier_folder + "/jux-secrets-fallback.bin", planted);
             ::chmod(h.earlier_folder.c_str(), 0700);
         },
         ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.needs_root && ::geteuid() != 0) {
            std::printf("[ skipped  ] %s: only the superuser can give a folder away\n", c.what);
            continue;
        }
        HostHome h;
        c.prepare(h);
        // The picture is taken once the case is prepared and before the host starts, so anything
        // the host writes or removes below the temporary folder shows up as a difference.
        const auto before = files_below(h.tmp);
        fs::create_directories(h.data);
        spit(h.primary, "not a store");   // so that the fallback would be loaded
        ServeHost host(h.home.path, h.env());
        ASSERT_TRUE(host.ready()) << host.stderr_text();
        auto got = host.invoke("secret_get", R"({"key":"provider:openai"})");
        // Checked for each case before the answers are told apart, because the planted value must
        // not come out either when the store is refused or when an empty one is used.
        EXPECT_EQ(got.body.find("sk-planted"), std::string::npos) << got.body;
        auto set = host.invoke("secret_set", R"({"key":"provider:openai","value":"sk-new"})");
        host.stop();
        const std::string log = host.stderr_text();
        // An empty refusal means that the fallback was accepted: the secret is simply absent,
        // writing works and the new folder is private. In the other cases no store is managed, so
        // both requests end with 400.
        if (c.refusal.empty()) {
            EXPECT_EQ(got.body, "null");
            EXPECT_EQ(set.status, 200) << set.body;
            EXPECT_EQ(log.find("The fallback store is unavailable"), std::string::npos) << log;
            EXPECT_EQ(mode_of(h.fallback_folder), 0700u);
            // Opened with the default app_data rules and the real machine identifier, the same way
            // write_store made it, to show that the earlier store still holds its value.
            EXPECT_EQ(lib::lookup_secret(*load(h.earlier_folder + "/jux-secrets-fallback.bin", *platform::machine_uid()),
                                         "provider:openai"),
                      "sk-planted")
                << "the earlier folder is left as it was";
        } else {
            EXPECT_EQ(got.status, 400) << got.body;
            EXPECT_EQ(set.status, 400) << set.body;
            EXPECT_NE(log.find("[secrets] The fallback store is unavailable: " + h.fallback_folder + c.refusal + "\n"),
                      std::string::npos)
                << log;
            EXPECT_EQ(files_below(h.tmp), before) << "what was planted is left as it was";
        }
    }
}

}  // namespace
