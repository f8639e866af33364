// Request bodies of bytes on the serve transport (a real host over a real
// socket), and the parsing of large JSON argument texts.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>

#include <nlohmann/json.hpp>

#include "framework/commands.hpp"
#include "framework/json_limits.hpp"
#include "host_process.hpp"

using nlohmann::json;
using tarnix_test::ServeHost;
using tarnix_test::TempDir;

namespace {

// Builds a 256-character string holding 0x00 to 0xFF in order. It contains NUL, CR, LF and bytes
// that are not valid UTF-8, so a text conversion on the way would show up as a difference. The
// counter is an int because an eight-bit one would wrap before it reached 256.
std::string all_byte_values() {
    std::string out;
    for (int i = 0; i < 256; ++i) out.push_back(static_cast<char>(i));
    return out;
}

// The tests fill this by position, so the order of the fields matters. Trailing fields left out
// keep their defaults.
struct ByteRequest {
    std::string args;
    std::string bytes;
    std::string args_length;    // the Tarnix-Args-Length value; the length of args when empty
    std::string bytes_at = "%5B%22data%22%5D";  // ["data"]
};

// Writes the request by hand, so its headers can contradict its body. Content-Length counts args
// plus bytes correctly in each request, which leaves the two Tarnix headers and the argument text
// as the things a test can get wrong.
tarnix_test::HttpResponse post_bytes(const ServeHost& host, const std::string& command, const ByteRequest& r) {
    const std::string body = r.args + r.bytes;
    const std::string length = r.args_length.empty() ? std::to_string(r.args.size()) : r.args_length;
    std::string req = "POST /ipc/" + command + " HTTP/1.1\r\nHost: " + host.host_header() +
                      "\r\nAuthorization: Bearer " + host.token() +
                      "\r\nContent-Type: application/octet-stream\r\nTarnix-Args-Length: " + length +
                      "\r\nTarnix-Bytes-At: " + r.bytes_at + "\r\nContent-Length: " + std::to_string(body.size()) +
                      "\r\nConnection: close\r\n\r\n" + body;
    return host.raw(req);
}

// A file that cannot be opened gives an empty string, not a failure, because reading from the
// failed stream ends at once. The malformed-request test relies on that for a file that was never
// made.
std::string file_text(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace

TEST(ByteBodies, EveryByteValueArrivesExactlyThroughTheServeTransport) {
    TempDir home;
    ServeHost host(home.path);
    ASSERT_TRUE(host.ready()) << host.stderr_text();
    const std::string path = home.path + "/bytes.bin";
    // A large body as well: it is read in large pieces, and arrives whole.
    std::string large;
    // 20,000 repeats of 256 bytes make a body of 5,120,000 bytes.
    for (int i = 0; i < 20000; ++i) large += all_byte_values();
    // The same path is written three times, the empty body last. That last round passes only if
    // the write replaces the 5 MB left by the round before.
    for (const std::string& bytes : {all_byte_values(), large, std::string()}) {
        // The path segment decodes to `plugin:fs|write_file`. The JSON part carries only `path`;
        // the default bytes_at puts the body bytes under `data`.
        auto r = post_bytes(host, "plugin%3Afs%7Cwrite_file", {json{{"path", path}}.dump(), bytes, ""});
        ASSERT_EQ(r.status, 200) << r.body;
        EXPECT_EQ(file_text(path), bytes) << bytes.size() << " bytes";
    }
}

TEST(ByteBodies, AMalformedByteRequestGetsAClearError) {
    TempDir home;
    ServeHost host(home.path);
    ASSERT_TRUE(host.ready()) << host.stderr_text();
    const std::string args = json{{"path", home.path + "/bytes.bin"}}.dump();
    struct Case {
        ByteRequest request;
        std::string error;
    };
    // The first case claims ten bytes beyond the arguments while only the three of "abc" follow,
    // so the body is seven short. The third place decodes to `["data`, a list left open. The
    // fourth names `path`, which the arguments already hold, and the fifth goes through `options`,
    // which they lack. The last has a correct length but a cut JSON text.
    const Case cases[] = {
        {{args, "abc", std::to_string(args.size() + 10)}, "invalid byte body: it is shorter"},
        {{args, "abc", "x1"}, "invalid byte body: Tarnix-Args-Length must give the length of the argument text"},
        {{args, "abc", "", "%5B%22data"}, "invalid byte body: Tarnix-Bytes-At must be a list of argument keys"},
        {{args, "abc", "", "%5B%22path%22%5D"}, "invalid byte body: the argument `path` is given twice"},
        {{args, "abc", "", "%5B%22options%22%2C%22data%22%5D"},
         "invalid byte body: its place is not an object member of the arguments"},
        {{"{\"path\":", "abc", ""}, "invalid JSON: the text does not parse"},
    };
    for (const auto& c : cases) {
        auto r = post_bytes(host, "plugin%3Afs%7Cwrite_file", c.request);
        EXPECT_EQ(r.status, 400) << c.error;
        EXPECT_TRUE(r.body.starts_with(c.error)) << r.body;
    }
    // Both a missing and an empty file pass here; what must not happen is that a refused request
    // still wrote its "abc".
    EXPECT_TRUE(file_text(home.path + "/bytes.bin").empty());
    EXPECT_TRUE(host.alive());
}

TEST(ByteBodies, PlacedOnlyWhereTheArgumentObjectsLead) {
    json args = {{"clientConfig", {{"url", "u"}}}};
    // The last key of the place is new, while the one before it must already lead to an object.
    // The bytes are the two ends of the range, 0 and 255.
    ASSERT_TRUE(framework::place_byte_body(args, json::array({"clientConfig", "data"}), {0, 255}).has_value());
    // A binary JSON value differs from the array [0,255], so this also checks the kind of value
    // stored.
    EXPECT_EQ(args["clientConfig"]["data"], json::binary({0, 255}));
    auto read = framework::ArgReader<framework::ByteBody>::read(args["clientConfig"]["data"]);
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(read->bytes, (std::vector<std::uint8_t>{0, 255}));
    // The refused places are an empty list, a key that is a number, a path that runs through the
    // string "u", and a bare string instead of a list.
    for (const json& at : {json::array(), json::array({1}), json::array({"clientConfig", "url", "x"}), json("data")})
        EXPECT_FALSE(framework::place_byte_body(args, at, {1}).has_value()) << at.dump();
}

// --- large texts ----------------------------------------------------------------------

TEST(ParseUntrustedJson, LongStringValuesParseAsThePlainParserReadsThem) {
    const std::string run(3000, 'a');
    const std::string texts[] = {
        "{\"content\":\"" + run + "\",\"path\":\"/x\"}",
        "{\"content\":\"" + run + "\\n\\t\\\"\\\\\\/\\b\\f\\r\\u00e9\\ud83d\\ude00 \xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\"}",
        "[\"" + run + "\",\"" + run + "b\",\"\",{\"" + run + "\":\"" + run + "c\"}]",
        "{\"a\":{\"b\":[1,\"" + run + "\",null,true]},\"c\":\"short\",\"d\":\"" + run + "\"}",
    };
    for (const auto& text : texts) {
        auto parsed = framework::parse_untrusted_json(text);
        ASSERT_TRUE(parsed.has_value()) << parsed.error();
        EXPECT_EQ(*parsed, json::parse(text));
    }
}

TEST(ParseUntrustedJson, LongStringsTheParserRefusesAreRefused) {
    const std::string run(3000, 'a');
    // Each text is well formed up to the end of the 3000-character run, so a reader that skims
    // long strings without checking their tail would accept some of them.
    const std::string texts[] = {
        "{\"content\":\"" + run + "\x01\"}",            // a raw control character
        "{\"content\":\"" + run + "\xc0\x80\"}",        // overlong UTF-8
        "{\"content\":\"" + run + "\xed\xa0\x80\"}",    // an encoded surrogate
        "{\"content\":\"" + run + "\\ud800\"}",         // a lone surrogate escape
        "{\"content\":\"" + run + "\\x\"}",             // an unknown escape
        "{\"content\":\"" + run + "\"",                 // cut short
        "{\"content\":\"" + run + "\" \"b\":1}",        // a missing comma
    };
    for (const auto& text : texts) {
        auto parsed = framework::parse_untrusted_json(text);
        // The run starts at offset 12, so cutting at 3000 leaves twelve of its letters and the
        // faulty tail in the failure message.
        ASSERT_FALSE(parsed.has_value()) << text.substr(3000);
        EXPECT_EQ(parsed.error(), "invalid JSON: the text does not parse");
    }
}

TEST(ParseUntrustedJson, RepeatedKeysAreFoundBesideLongValues) {
    const std::string run(3000, 'z');
    const std::string text = "{\"a\":\"" + run + "\",\"b\":{\"k\":1,\"k\":\"" + run + "\"},\"a\":2}";
    auto found = framework::duplicate_keys(text);
    ASSERT_EQ(found.size(), 2u);
    // The order follows the second appearance of a key: the second `k` stands before the second
    // `a`, although the first `a` opens the text. The empty object path of the second entry means
    // the top level.
    EXPECT_EQ(found[0].object, std::vector<std::string>{"b"});
    EXPECT_EQ(found[0].key, "k");
    EXPECT_TRUE(found[1].object.empty());
    EXPECT_EQ(found[1].key, "a");
}
