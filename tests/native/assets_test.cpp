// The embedded interface files: request-path resolution, content types, the
// content-security policy with fresh nonces, and robustness against stored
// bytes that do not decompress.
#include "framework/assets.hpp"
#include "framework/grants.hpp"
#include "framework/random.hpp"
#include "app/embedded.hpp"
#include "app/mapped_files.hpp"

#include <brotli/encode.h>
#include <gtest/gtest.h>

#include <stdlib.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace {

using framework::AssetResponse;
using framework::CspConfig;
using framework::EmbeddedAssets;
using framework::EmbeddedFile;
using namespace std::string_literals;
using namespace std::string_view_literals;

// Compresses in one call into a buffer of the library's worst-case size. size goes in as that
// capacity and comes back as the stream's length, and the string must be cut to it: the unused
// tail would otherwise follow the stream as extra bytes, which EmbeddedAssets is expected to
// refuse.
std::string brotli(std::string_view plain) {
    std::string out(BrotliEncoderMaxCompressedSize(plain.size()), '\0');
    std::size_t size = out.size();
    const bool ok = BrotliEncoderCompress(9, 22, BROTLI_MODE_GENERIC, plain.size(),
                                          reinterpret_cast<const std::uint8_t*>(plain.data()), &size,
                                          reinterpret_cast<std::uint8_t*>(out.data()));
    EXPECT_TRUE(ok);
    out.resize(size);
    return out;
}

// A stream of `n` zero bytes, compressed chunk by chunk so the plain text
// never exists in memory.
std::string brotli_zeros(std::size_t n) {
    BrotliEncoderState* state = BrotliEncoderCreateInstance(nullptr, nullptr, nullptr);
    BrotliEncoderSetParameter(state, BROTLI_PARAM_QUALITY, 1);
    const std::string chunk(1 << 20, '\0');
    std::string out;
    std::uint8_t buffer[1 << 16];
    std::size_t left = n;
    bool finished = false;
    while (!finished) {
        const std::size_t take = std::min(left, chunk.size());
        std::size_t available_in = take;
        const auto* next_in = reinterpret_cast<const std::uint8_t*>(chunk.data());
        // The round that takes all that is left must end the stream. For 2.5 MiB the rounds take
        // 1, 1 and 0.5 MiB, and only the third has take == left. With n of 0 the first round
        // already finishes, giving a valid empty stream.
        const BrotliEncoderOperation op = take == left ? BROTLI_OPERATION_FINISH : BROTLI_OPERATION_PROCESS;
        // One call may leave input unread or output waiting when the 64 KiB buffer fills, so the
        // call repeats until the input is used up and nothing is pending. Leaving earlier would
        // lose bytes, since the next round replaces next_in and available_in.
        do {
            std::size_t available_out = sizeof buffer;
            std::uint8_t* next_out = buffer;
            BrotliEncoderCompressStream(state, op, &available_in, &next_in, &available_out, &next_out, nullptr);
            out.append(reinterpret_cast<const char*>(buffer), sizeof buffer - available_out);
        } while (available_in > 0 || BrotliEncoderHasMoreOutput(state));
        left -= take;
        finished = op == BROTLI_OPERATION_FINISH && BrotliEncoderIsFinished(state);
    }
    BrotliEncoderDestroyInstance(state);
    return out;
}

// A file table owned by the test: paths and stored bytes live as long as it.
class Table {
public:
    // Files given as plain text, compressed here.
    Table(std::initializer_list<std::pair<std::string_view, std::string_view>> files) {
        for (const auto& [path, plain] : files) add_raw(path, brotli(plain));
    }
    Table() = default;

    Table& add_raw(std::string_view path, std::string stored) {
        paths_.emplace_back(path);
        bytes_.push_back(std::move(stored));
        // The table entry must point at the string inside the deque, not at the parameter, which
        // is gone after the return. This is why the address is taken after the move.
        const std::string& b = bytes_.back();
        files_.push_back({paths_.back(), {reinterpret_cast<const unsigned char*>(b.data()), b.size()}});
        return *this;
    }

    // The entries handed over point into this Table's strings, so the Table has to outlive the
    // result; the tests keep both as locals, Table first.
    EmbeddedAssets assets() const { return EmbeddedAssets(files_); }

private:
    // With a vector, growth would move the strings, and a short string commonly keeps its
    // characters inside the object itself, so the pointers in files_ would dangle.
    std::deque<std::string> paths_;  // deque: elements never move
    std::deque<std::string> bytes_;
    std::vector<EmbeddedFile> files_;
};

// policy_with_style_sources looks up the style-src text of this constant word for word, so the two
// must be edited together.
constexpr auto kPolicy =
    "default-src 'self'; "
    "script-src 'self' 'unsafe-inline' https://cdn.one.example https://cdn.two.example "
    "https://cdn.three.example https://esm.example; "
    "connect-src 'self' https: http:; "
    "style-src 'self' 'unsafe-inline' https://fonts.example; "
    "font-src 'self' data: https://fontfiles.example; "
    "img-src 'self' data: blob: asset: https://asset.localhost http://asset.localhost"sv;

const CspConfig& configured_csp() {
    static const CspConfig csp{std::string(kPolicy), {"script-src"}};
    return csp;
}

// The configured policy with these sources added to style-src.
std::string policy_with_style_sources(std::string_view extra) {
    std::string policy(kPolicy);
    const std::string directive = "style-src 'self' 'unsafe-inline' https://fonts.example";
    // The added sources go at the end of the directive, before its semicolon: with 'nonce-5' as
    // the extra text, style-src ends in 'nonce-5' and font-src follows unchanged. If the directive
    // text were not found, find would give npos and replace would throw.
    policy.replace(policy.find(directive), directive.size(), directive + " " + std::string(extra));
    return policy;
}

constexpr auto kIndex =
    "<!doctype html><html><head><title>Tarnix</title>"
    "<script type=\"module\" src=\"/assets/main-1a2b3c4d.js\"></script></head>"
    "<body><div id=\"root\"></div></body></html>"sv;
constexpr auto kOverlay =
    "<!doctype html><html><head><style nonce=\"__QUENOR_STYLE_NONCE__\">body{margin:0}</style></head>"
    "<body><script>window.__TARNIX__.event.listen('cu-border')</script></body></html>"sv;
constexpr auto kPet =
    "<!doctype html><html><head><style nonce=\"__QUENOR_STYLE_NONCE__\">#pet-root{}</style>"
    "<style nonce=\"__QUENOR_STYLE_NONCE__\">.bubble{}</style></head>"
    "<body><div id=\"pet-root\"></div></body></html>"sv;
// The sv suffix keeps the length: the first byte is zero, so as a plain C string this would be
// empty. The bytes are the WebAssembly signature followed by version 1.
constexpr auto kWasm = "\0asm\x01\0\0\0"sv;

// The Table is built directly in the caller's variable; a copy's files_ would still point into the
// original's strings.
Table interface_table() {
    return Table{
        {"/index.html", kIndex},
        {"/overlay.html", kOverlay},
        {"/pet.html", kPet},
        {"/docs/index.html", "<!doctype html><p>docs</p>"},
        {"/guide.html", "<!doctype html><p>guide page</p>"},
        {"/guide/index.html", "<!doctype html><p>guide folder</p>"},
        {"/assets/main-1a2b3c4d.js", "import './x.js'; console.log(1);"},
        {"/assets/main-5e6f7a8b.css", "body{color:red}"},
        {"/pdf.worker.min.mjs", "self.onmessage = () => {};"},
        {"/logo.svg", "<?xml version=\"1.0\"?><svg xmlns=\"http://www.w3.org/2000/svg\"/>"},
        {"/assets/module.bin", kWasm},
    };
}

// Every nonce="..." value of the page, in page order.
std::vector<std::string> nonces_in_page(std::string_view html) {
    std::vector<std::string> nonces;
    constexpr auto marker = "nonce=\""sv;
    // Each search resumes at the value just read. A page without markers gives an empty list; a
    // value with no closing quote runs to the end of the page, because substr clamps the length.
    for (std::size_t at = html.find(marker); at != std::string_view::npos; at = html.find(marker, at)) {
        at += marker.size();
        nonces.emplace_back(html.substr(at, html.find('"', at) - at));
    }
    return nonces;
}

// True for text such as 0 or 18446744073709551615, the largest 64-bit value; 18446744073709551616
// fails on overflow, 12a because parsing stops before the end, and empty text because there is
// nothing to parse.
bool is_u64_decimal(std::string_view text) {
    std::uint64_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    return !text.empty() && ec == std::errc{} && end == text.data() + text.size() &&
           std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Puts each value in place of the first occurrence still left, so the values land in page order.
// There must be at least as many occurrences as values: a find that gives npos makes replace
// throw. Extra occurrences stay in the text.
std::string replace_all(std::string text, std::string_view from, const std::vector<std::string>& to) {
    for (const std::string& value : to) text.replace(text.find(from), from.size(), value);
    return text;
}

// --- resolution ---------------------------------------------------------------

TEST(AssetResolve, RequestPathsFindTheirFile) {
    const Table table = interface_table();
    const EmbeddedAssets assets = table.assets();
    // The cases follow a request through the exact name, the name with .html, the index.html of
    // the folder, and last the main page. A missing script also gets the main page with status
    // 200, so the path, not the status, tells what was found. The request with a zero byte needs
    // its sv suffix: cut at the zero it would read /overlay and find a page.
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"", "/index.html"},
        {"/", "/index.html"},
        {"/index.html", "/index.html"},
        {"/settings/providers", "/index.html"},  // a screen of the client-side router
        {"/chat/3f2a/", "/index.html"},
        {"/overlay", "/overlay.html"},
        {"/overlay.html", "/overlay.html"},
        {"overlay", "/overlay.html"},
        {"/pet", "/pet.html"},
        {"/docs", "/docs/index.html"},
        {"/docs/", "/docs/index.html"},
        {"/guide", "/guide.html"},  // the ".html" step comes before the folder's index
        {"/guide/", "/guide/index.html"},
        {"/assets/main-1a2b3c4d.js", "/assets/main-1a2b3c4d.js"},
        {"/pdf.worker.min.mjs", "/pdf.worker.min.mjs"},
        {"/assets/main-00000000.js", "/index.html"},
        {"/assets/../overlay.html", "/index.html"},  // no normalisation of ".."
        {"/overlay\0.html"sv, "/index.html"},
        {"//overlay.html", "/index.html"},  // only one leading "/" is dropped
    };
    // Both directives exempt, so every page is served exactly as stored.
    const CspConfig no_nonces{std::string(kPolicy), {"script-src", "style-src"}};
    for (const auto& [request, served] : cases) {
        SCOPED_TRACE(std::string(request));
        const AssetResponse response = framework::resolve_asset(assets, request, no_nonces);
        EXPECT_EQ(response.status, 200);
        EXPECT_EQ(response.path, served);
        EXPECT_EQ(response.body, *assets.get(served));
    }
}

// The second request could reach the stored file only by way of the .html step, so the rule has to
// hold for that step too. Two dots at the start of a longer name are no reason to refuse: ..x is
// an ordinary name and is found.
TEST(AssetResolve, PathWithDotDotComponentIsNeverServed) {
    // Even a table that carried such a name does not hand it out.
    const Table table{{"/index.html", kIndex}, {"/a/../secret.html", "secret"}, {"/a/..x.html", "fine"}};
    const EmbeddedAssets assets = table.assets();
    EXPECT_EQ(framework::resolve_asset(assets, "/a/../secret.html", configured_csp()).path, "/index.html");
    EXPECT_EQ(framework::resolve_asset(assets, "/a/../secret", configured_csp()).path, "/index.html");
    EXPECT_EQ(framework::resolve_asset(assets, "/a/..x", configured_csp()).path, "/a/..x.html");
}

// The main page is the last resort of a lookup, so without it even the empty path and / are
// unknown. The final request shows that the rest of the table is still served.
TEST(AssetResolve, WithoutIndexPageUnknownPathsAreNotFound) {
    const Table table{{"/overlay.html", kOverlay}};
    const EmbeddedAssets assets = table.assets();
    for (const std::string_view request : {""sv, "/"sv, "/index.html"sv, "/settings"sv}) {
        SCOPED_TRACE(std::string(request));
        const AssetResponse response = framework::resolve_asset(assets, request, configured_csp());
        EXPECT_EQ(response.status, 404);
        EXPECT_TRUE(response.body.empty());
        EXPECT_FALSE(response.csp.has_value());
    }
    EXPECT_EQ(framework::resolve_asset(assets, "/overlay", configured_csp()).status, 200);
}

TEST(AssetResolve, EmptyTableIsNotFound) {
    const EmbeddedAssets assets;
    EXPECT_EQ(framework::resolve_asset(assets, "/", configured_csp()).status, 404);
}

// --- content types ------------------------------------------------------------

TEST(AssetResolve, ServedFilesCarryTheirContentType) {
    const Table table = interface_table();
    const EmbeddedAssets assets = table.assets();
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"/", "text/html"},
        {"/overlay", "text/html"},
        {"/assets/main-1a2b3c4d.js", "text/javascript"},
        {"/pdf.worker.min.mjs", "text/javascript"},  // the PDF preview starts its worker from it
        {"/assets/main-5e6f7a8b.css", "text/css"},
        {"/logo.svg", "image/svg+xml"},
        {"/assets/module.bin", "application/wasm"},
    };
    for (const auto& [request, type] : cases) {
        SCOPED_TRACE(std::string(request));
        EXPECT_EQ(framework::resolve_asset(assets, request, configured_csp()).mime_type, type);
    }
}

TEST(MimeType, SvgNameThenBinarySignatureThenExtension) {
    // The order matters where two rules apply: an .svg name wins over PNG bytes, and a WebAssembly
    // signature wins over .js. RIFF alone decides nothing; the bytes after the four size bytes
    // must be WEBP, so the WAVE file falls through to the default. Bytes without a known signature
    // leave the choice to the extension, as with a.png.
    const std::pair<std::pair<std::string_view, std::string_view>, std::string_view> cases[] = {
        {{"/logo.svg", "<svg/>"}, "image/svg+xml"},
        {{"/logo.svg", "\x89PNG\r\n\x1a\n...."}, "image/svg+xml"},
        {{"/module.bin", kWasm}, "application/wasm"},
        {{"/looks-like.js", kWasm}, "application/wasm"},
        {{"/a.dat", "\x89PNG\r\n\x1a\n...."}, "image/png"},
        {{"/a.dat", "\xFF\xD8\xFF\xE0...."}, "image/jpeg"},
        {{"/a.dat", "GIF89a...."}, "image/gif"},
        {{"/a.dat", "RIFF\x10\0\0\0WEBPVP8 "sv}, "image/webp"},
        {{"/a.dat", "RIFF\x10\0\0\0WAVEfmt "sv}, "application/octet-stream"},
        {{"/a.dat", "wOFF\0\1\0\0"sv}, "font/woff"},
        {{"/a.dat", "wOF2\0\1\0\0"sv}, "font/woff2"},
        {{"/a.dat", "%PDF-1.7\n"}, "application/pdf"},
        {{"/index.html", "<!doctype html>"}, "text/html"},
        {{"/a.js", "export {}"}, "text/javascript"},
        {{"/a.mjs", "export {}"}, "text/javascript"},
        {{"/a.css", "a{}"}, "text/css"},
        {{"/a.json", "{}"}, "application/json"},
        {{"/a.js.map", "{}"}, "application/json"},
        {{"/a.png", "not really a png"}, "image/png"},
        {{"/favicon.ico", "\0\0\1\0"sv}, "image/x-icon"},
        {{"/robots.txt", "User-agent: *"}, "text/plain"},
        {{"/a.xyz", "hello"}, "application/octet-stream"},
        {{"/noextension", ""}, "application/octet-stream"},
    };
    for (const auto& [input, type] : cases) {
        SCOPED_TRACE(std::string(input.first));
        EXPECT_EQ(framework::mime_type_for(input.first, input.second), type);
    }
}

// --- content-security policy --------------------------------------------------

TEST(AssetCsp, MainPagePolicyIsTheConfiguredTextUnchanged) {
    const Table table = interface_table();
    const EmbeddedAssets assets = table.assets();
    const AssetResponse response = framework::resolve_asset(assets, "/", configured_csp());
    ASSERT_TRUE(response.csp.has_value());
    EXPECT_EQ(*response.csp, kPolicy);
    EXPECT_EQ(response.body, kIndex);
}

TEST(AssetCsp, EachOverlayRequestGetsAFreshStyleNonceMatchingItsHeader) {
    const Table table = interface_table();
    const EmbeddedAssets assets = table.assets();
    std::vector<std::string> seen;
    // Both requests go to the same assets object, so a page kept with its nonces after the first
    // request would show up as equal nonces at the end.
    for (int request = 0; request < 2; ++request) {
        const AssetResponse response = framework::resolve_asset(assets, "/overlay.html", configured_csp());
        const std::vector<std::string> nonces = nonces_in_page(response.body);
        ASSERT_EQ(nonces.size(), 1u);
        const std::string& nonce = nonces.front();
        EXPECT_TRUE(is_u64_decimal(nonce)) << nonce;
        EXPECT_EQ(response.body, replace_all(std::string(kOverlay), framework::kStyleNoncePlaceholder, nonces));
        // script-src is exempt and keeps 'unsafe-inline' for the inline script.
        ASSERT_TRUE(response.csp.has_value());
        EXPECT_EQ(*response.csp, policy_with_style_sources("'nonce-" + nonce + "'"));
        seen.push_back(nonce);
    }
    EXPECT_NE(seen[0], seen[1]);
}

TEST(AssetCsp, EveryPlaceholderOfAPageGetsItsOwnNonce) {
    const Table table = interface_table();
    const EmbeddedAssets assets = table.assets();
    const AssetResponse response = framework::resolve_asset(assets, "/pet", configured_csp());
    const std::vector<std::string> nonces = nonces_in_page(response.body);
    ASSERT_EQ(nonces.size(), 2u);
    EXPECT_NE(nonces[0], nonces[1]);
    EXPECT_EQ(response.body, replace_all(std::string(kPet), framework::kStyleNoncePlaceholder, nonces));
    ASSERT_TRUE(response.csp.has_value());
    // The policy must list the nonces in page order, each as its own source: swapping them would
    // mean the same to a browser but fails here.
    EXPECT_EQ(*response.csp, policy_with_style_sources("'nonce-" + nonces[0] + "' 'nonce-" + nonces[1] + "'"));
}

TEST(AssetCsp, OnlyHtmlResponsesCarryAPolicy) {
    const Table table = interface_table();
    const EmbeddedAssets assets = table.assets();
    for (const std::string_view request :
         {"/assets/main-1a2b3c4d.js"sv, "/pdf.worker.min.mjs"sv, "/logo.svg"sv, "/assets/module.bin"sv}) {
        SCOPED_TRACE(std::string(request));
        EXPECT_FALSE(framework::resolve_asset(assets, request, configured_csp()).csp.has_value());
    }
}

// The policy rewrite on its own, with "N1", "N2", ... standing for the numbers
// written into the page, in page order; an exempt placeholder stays as it is.
TEST(AssetCsp, NoncesAreAddedToTheDirectivesThatAreNotExempt) {
    const std::string style = "<style nonce=\"" + std::string(framework::kStyleNoncePlaceholder) + "\">";
    const std::string script = "<script nonce=\"" + std::string(framework::kScriptNoncePlaceholder) + "\">";
    struct Case {
        std::string_view name;
        CspConfig csp;
        std::string page;
        std::string expected;  // with N1, N2 for the nonces found in the page
    };
    // Numbers follow the page, not the policy: in the second case the style tag comes first, so
    // style-src gets N1 although script-src stands earlier in the policy. An absent directive
    // starts from 'self', not from a copy of default-src. The odd spacing and last semicolon of
    // the final case show that a policy which needs no nonce is not rebuilt from its parts.
    const Case cases[] = {
        {"configured exemption",
         {"script-src 'self' 'unsafe-inline'; style-src 'self'", {"script-src"}},
         script + style,
         "script-src 'self' 'unsafe-inline'; style-src 'self' 'nonce-N1'"},
        {"nothing exempt: scripts get nonces too",
         {"script-src 'self'; style-src 'self'", {}},
         style + script,
         "script-src 'self' 'nonce-N2'; style-src 'self' 'nonce-N1'"},
        {"style-src exempt: page and policy untouched",
         {"style-src 'self' 'unsafe-inline'", {"style-src"}},
         style,
         "style-src 'self' 'unsafe-inline'"},
        {"directive without 'self' gets it before the nonce",
         {"default-src 'self'; style-src https://fonts.example", {"script-src"}},
         style,
         "default-src 'self'; style-src https://fonts.example 'self' 'nonce-N1'"},
        {"absent directive is appended",
         {"default-src 'self'; img-src data:", {"script-src"}},
         style,
         "default-src 'self'; img-src data:; style-src 'self' 'nonce-N1'"},
        {"empty policy",
         {"", {"script-src"}},
         style,
         "style-src 'self' 'nonce-N1'"},
        {"no placeholder keeps the policy byte for byte",
         {"default-src  'self' ;style-src x;", {"script-src"}},
         "<style>a{}</style>",
         "default-src  'self' ;style-src x;"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name));
        // apply_csp_nonces rewrites the page it is given, so it gets a copy of the case's page.
        std::string page = c.page;
        const std::string policy = framework::apply_csp_nonces(page, c.csp);
        std::vector<std::string> nonces;  // the numbers written into the page
        for (std::string& value : nonces_in_page(page)) {
            // An exempt placeholder is still in the page and must not be counted, or N1 would be
            // matched with the placeholder instead of the first number written.
            if (value == framework::kStyleNoncePlaceholder || value == framework::kScriptNoncePlaceholder) continue;
            EXPECT_TRUE(is_u64_decimal(value)) << value;
            nonces.push_back(std::move(value));
        }
        std::string expected = c.expected;
        // Turns N1 and N2 into the numbers found in the page: a page with 7 and 9 makes 'nonce-N1'
        // into 'nonce-7'. Values hold digits only, so an inserted one cannot be taken for a later
        // token. N1 would also match the start of N10, so a case must stay below ten nonces.
        for (std::size_t i = 0; i < nonces.size(); ++i) {
            const std::string token = "N" + std::to_string(i + 1);
            const std::size_t at = expected.find(token);
            if (at != std::string::npos) expected.replace(at, token.size(), nonces[i]);
        }
        EXPECT_EQ(policy, expected);
        EXPECT_EQ(expected.find("'nonce-N"), std::string::npos) << "fewer nonces in the page than expected";
    }
}

// --- stored bytes that do not decompress ----------------------------------------

TEST(EmbeddedAssets, StoredBytesThatDoNotDecompressGiveNothing) {
    const std::string good = brotli("export const answer = 42; // padding padding padding padding");
    // Four of the files fail in different ways: no brotli stream, a stream cut in half, a whole
    // stream with three bytes after it, and no bytes at all. The s suffix keeps the zero byte
    // inside the garbage.
    Table table;
    table.add_raw("/good.js", good)
        .add_raw("/garbage.js", "this is not a brotli stream \xff\xfe\x00\x01"s)
        .add_raw("/truncated.js", good.substr(0, good.size() / 2))
        .add_raw("/trailing.js", good + "xyz")
        .add_raw("/empty.js", "");
    const EmbeddedAssets assets = table.assets();
    EXPECT_EQ(assets.get("/good.js"), "export const answer = 42; // padding padding padding padding");
    for (const std::string_view path : {"/garbage.js"sv, "/truncated.js"sv, "/trailing.js"sv, "/empty.js"sv}) {
        SCOPED_TRACE(std::string(path));
        EXPECT_TRUE(assets.contains(path));
        EXPECT_FALSE(assets.get(path).has_value());
        EXPECT_EQ(framework::resolve_asset(assets, path, configured_csp()).status, 404);
    }
    EXPECT_FALSE(assets.get("/absent.js").has_value());
}

// The request for /settings falls back to the main page, whose bytes are broken. The answer must
// be 404, not a 200 with an empty body.
TEST(EmbeddedAssets, CorruptIndexPageIsNotFound) {
    Table table;
    table.add_raw("/index.html", "\x1b\x00\x00\x00garbage"s);
    const EmbeddedAssets assets = table.assets();
    EXPECT_EQ(framework::resolve_asset(assets, "/settings", configured_csp()).status, 404);
}

TEST(EmbeddedAssets, StreamLargerThanTheCapIsRefused) {
    Table table;
    // One byte over the cap is the smallest plain size that must be refused. Zeros compress to
    // very little, so the limit has to apply to the decompressed bytes, not the stored ones.
    table.add_raw("/bomb.js", brotli_zeros(framework::kMaxEmbeddedFileBytes + 1));
    const EmbeddedAssets assets = table.assets();
    EXPECT_FALSE(assets.get("/bomb.js").has_value());
}

// --- the table built into this program by embed_assets --------------------------

TEST(EmbeddedInterface, BuiltInTableHoldsTheMainPageAndEveryFileDecompresses) {
    const std::span<const EmbeddedFile> files = lib::embedded_interface_files();
    ASSERT_FALSE(files.empty());
    for (std::size_t i = 0; i < files.size(); ++i) {
        SCOPED_TRACE(std::string(files[i].path));
        EXPECT_TRUE(files[i].path.starts_with("/"));
        EXPECT_EQ(files[i].path.find('\\'), std::string_view::npos);
        if (i > 0) {
            EXPECT_LT(files[i - 1].path, files[i].path);  // sorted, no duplicates
        }
    }
    const EmbeddedAssets assets(files);
    for (const EmbeddedFile& file : files) {
        EXPECT_TRUE(assets.get(file.path).has_value()) << file.path;
    }
    const AssetResponse main_page = framework::resolve_asset(assets, "/", configured_csp());
    EXPECT_EQ(main_page.status, 200);
    EXPECT_EQ(main_page.path, "/index.html");
    EXPECT_EQ(main_page.mime_type, "text/html");
}

TEST(EmbeddedInterface, PdfWorkerIsServedAsAScript) {
    // The PDF preview starts pdf.js's worker from this address, as a module.
    const EmbeddedAssets assets(lib::embedded_interface_files());
    const AssetResponse response = framework::resolve_asset(assets, "/pdf.worker.min.mjs", configured_csp());
    EXPECT_EQ(response.status, 200);
    // The status alone proves little, since an unknown path would get the main page with 200 too.
    EXPECT_EQ(response.path, "/pdf.worker.min.mjs");
    EXPECT_EQ(response.mime_type, "text/javascript");
    EXPECT_FALSE(response.csp.has_value());
    // An exact count ties the test to one build of the worker: replacing the package means
    // updating this number.
    EXPECT_EQ(response.body.size(), 1'046'214u);  // pdfjs-dist 5.4.296's build, unchanged
}

TEST(EmbeddedInterface, EveryBuiltFileIsServedUnderItsOwnPathWithItsOwnType) {
    const EmbeddedAssets assets(lib::embedded_interface_files());
    for (const EmbeddedFile& file : lib::embedded_interface_files()) {
        SCOPED_TRACE(std::string(file.path));
        const AssetResponse response = framework::resolve_asset(assets, file.path, configured_csp());
        EXPECT_EQ(response.status, 200);
        EXPECT_EQ(response.path, file.path);
        const auto dot = file.path.rfind('.');
        ASSERT_NE(dot, std::string_view::npos);
        const std::string_view extension = file.path.substr(dot);
        // An extension outside these four yields a text that equals no content type, so the check
        // fails until the new kind of file is added to this list.
        const std::string expected = extension == ".html"                      ? "text/html"
                                     : extension == ".js" || extension == ".mjs" ? "text/javascript"
                                     : extension == ".css"                     ? "text/css"
                                                                               : "a known type";
        EXPECT_EQ(response.mime_type, expected);
    }
}

// --- the embedding tool against the host's mapped files ----------------------------

struct EmbedRun {
    // The raw result of std::system: 0 when the tool succeeded, non-zero when it failed, and -1
    // also when the temporary folder could not be made.
    int status;
    std::string errors;
};

// Runs embed_assets on a folder holding `files` (relative paths).
EmbedRun embed_folder(const std::vector<std::string>& files) {
    namespace fs = std::filesystem;
    char tmpl[] = "/var/tmp/tarnix-embed-test-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) return {-1, "mkdtemp failed"};
    const fs::path base(tmpl);
    for (const auto& relative : files) {
        fs::create_directories((base / "dist" / relative).parent_path());
        // The stream is a temporary that closes at the end of the statement, so the file is
        // written out in full before the tool reads it. Its folder must exist first, as ofstream
        // creates none.
        std::ofstream(base / "dist" / relative) << "<!doctype html><p>" << relative << "</p>\n";
    }
    fs::create_directories(base / "dist");
    // The paths stand unquoted in a shell command, so they must be free of spaces. The output and
    // the error text go inside base, beside dist, so neither ends up among the files the tool
    // reads.
    const std::string command = std::string(EMBED_ASSETS) + " " + (base / "dist").string() + " " +
                                (base / "out").string() + " fixture_table >/dev/null 2>" +
                                (base / "errors.txt").string();
    const int status = std::system(command.c_str());
    std::ifstream in(base / "errors.txt");
    // The error text has to be read before remove_all deletes it. The error_code form keeps a
    // failed clean-up from throwing and losing the result.
    EmbedRun run{status, std::string(std::istreambuf_iterator<char>(in), {})};
    std::error_code ec;
    fs::remove_all(base, ec);
    return run;
}

TEST(EmbedAssetsTool, HoldsTheBuiltFolderToTheMappedFiles) {
    struct Case {
        const char* name;
        std::vector<std::string> files;
        const char* fault;  // nullptr when the build passes
    };
    // An owed file may be missing, as the first case shows without pet.html, but must not be built
    // while it is still listed as owed.
    const Case cases[] = {
        {"the main page, the worker and modules, the owed files missing",
         {"index.html", "pdf.worker.min.mjs", "assets/main-1a2b3c4d.js"}, nullptr},
        {"no main page", {"pdf.worker.min.mjs", "assets/main-1a2b3c4d.js"},
         "the host maps /index.html, which the interface build did not produce"},
        {"no PDF worker", {"index.html", "assets/main-1a2b3c4d.js"},
         "the host maps /pdf.worker.min.mjs, which the interface build did not produce"},
        {"an owed page that is built", {"index.html", "pdf.worker.min.mjs", "pet.html"},
         "/pet.html is built now: take it off the owed files (owed by the desktop pet window)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const EmbedRun run = embed_folder(c.files);
        if (!c.fault) {
            EXPECT_EQ(run.status, 0) << run.errors;
        } else {
            EXPECT_NE(run.status, 0);
            // A non-zero status could also come from a folder that was never made or a tool that
            // did not start; the fault text shows that the tool refused for the expected reason.
            EXPECT_NE(run.errors.find(c.fault), std::string::npos) << run.errors;
        }
    }
}

TEST(MappedFiles, EveryPageHasItsWindowAndEveryWindowItsPage) {
    std::set<std::string_view> windows;
    for (const auto& file : lib::kMappedFiles) {
        EXPECT_TRUE(file.path.starts_with("/")) << file.path;
        // Files with an empty window name are only held to the leading slash and take no part in
        // the comparison below.
        if (file.window.empty()) continue;
        EXPECT_TRUE(file.path.ends_with(".html")) << file.path;
        EXPECT_TRUE(windows.insert(file.window).second) << file.window;
    }
    // A repeated window has already failed at the insert above, so no window has two pages. Equal
    // sets then give both directions: a window without a page is missing on the left, a page for
    // an unknown window is extra there.
    EXPECT_EQ(windows, std::set<std::string_view>(std::begin(framework::kWindows), std::end(framework::kWindows)));
}

// --- random values ----------------------------------------------------------------

TEST(Random, HexHasTwoLowerCaseDigitsPerByteAndDiffersEachTime) {
    EXPECT_EQ(framework::random_hex(0), "");
    const std::string a = framework::random_hex(32);
    const std::string b = framework::random_hex(32);
    EXPECT_EQ(a.size(), 64u);
    EXPECT_TRUE(std::all_of(a.begin(), a.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }))
        << a;
    EXPECT_NE(a, b);
}

TEST(Random, DecimalNumbersAreUnsigned64BitAndDiffer) {
    std::set<std::string> seen;
    for (int i = 0; i < 16; ++i) {
        const std::string n = framework::random_decimal_u64();
        EXPECT_TRUE(is_u64_decimal(n)) << n;
        seen.insert(n);
    }
    // Sixteen draws form 120 pairs, so uniform 64-bit numbers would collide by chance in about 120
    // of 2^64 runs. A repeat therefore points to the generator.
    EXPECT_EQ(seen.size(), 16u);
}

}  // namespace
