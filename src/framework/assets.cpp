/*
 * Answers interface requests from a table of brotli-compressed files held in memory. A request
 * path becomes an ordered list of table keys; the first key in the index is decompressed in full,
 * given a content type and, for HTML, passed through the nonce step, which edits the body and
 * produces the matching policy. The index holds only views into the caller's table, and each
 * lookup decompresses afresh, so nothing is cached between requests. Content type must be settled
 * before the nonce step, since only "text/html" bodies get a policy.
 */
#include "framework/assets.hpp"

#include "framework/random.hpp"

#include <brotli/decode.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <memory>

namespace framework {
namespace {

struct DecoderDeleter {
    void operator()(BrotliDecoderState* state) const { BrotliDecoderDestroyInstance(state); }
};

// One whole brotli stream, nothing before or after it, at most
// kMaxEmbeddedFileBytes of output.
std::optional<std::string> decompress(std::span<const unsigned char> input) {
    std::unique_ptr<BrotliDecoderState, DecoderDeleter> decoder(
        BrotliDecoderCreateInstance(nullptr, nullptr, nullptr));
    if (!decoder) return std::nullopt;

    // One byte beyond the cap lets a stream of exactly the cap finish while
    // anything longer is caught.
    constexpr std::size_t kBufferLimit = kMaxEmbeddedFileBytes + 1;
    std::string out;
    // The first guess is four times the input, held between 64 KiB and the limit: 10,000 bytes of
    // input start at 65,536 and 100,000 start at 400,000.
    out.resize(std::clamp<std::size_t>(input.size() * 4, 64 * 1024, kBufferLimit));

    std::size_t available_in = input.size();
    const std::uint8_t* next_in = input.data();
    std::size_t produced = 0;
    for (;;) {
        std::size_t available_out = out.size() - produced;
        // Worked out anew on each pass, because the resize below may move the buffer and leave an
        // older pointer dangling.
        auto* next_out = reinterpret_cast<std::uint8_t*>(out.data()) + produced;
        const BrotliDecoderResult result = BrotliDecoderDecompressStream(
            decoder.get(), &available_in, &next_in, &available_out, &next_out, nullptr);
        produced = out.size() - available_out;
        // Checked before the result is looked at, so even a stream that ends successfully is
        // refused when it went over the cap.
        if (produced > kMaxEmbeddedFileBytes) return std::nullopt;
        switch (result) {
            case BROTLI_DECODER_RESULT_SUCCESS:
                if (available_in != 0) return std::nullopt;  // bytes after the stream
                out.resize(produced);
                return out;
            case BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT:
                if (out.size() >= kBufferLimit) return std::nullopt;
                // Doubling keeps the number of copies low. From 64 KiB, twelve doublings reach 256
                // MiB exactly, and the next step adds only the one extra byte of the limit.
                out.resize(std::min(out.size() * 2, kBufferLimit));
                break;
            case BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT:  // all input was given: truncated
            case BROTLI_DECODER_RESULT_ERROR:
            default:
                return std::nullopt;
        }
    }
}

// Folds ASCII letters only and ignores the locale; bytes of multi-byte characters pass through
// unchanged.
char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool iequals(std::string_view a, std::string_view b) {
    // The length test must come first: this form of std::equal takes no end for the second range
    // and would read past a shorter b.
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(),
                      [](char x, char y) { return ascii_lower(x) == ascii_lower(y); });
}

bool ends_with_ci(std::string_view text, std::string_view suffix) {
    // Without the size test the unsigned subtraction would wrap for a text shorter than the
    // suffix.
    return text.size() >= suffix.size() && iequals(text.substr(text.size() - suffix.size()), suffix);
}

// A relative request path that may name a file of the table: no NUL byte and
// no ".." component. Anything else goes straight to the main page.
bool may_name_file(std::string_view path) {
    if (path.find('\0') != std::string_view::npos) return false;
    std::size_t start = 0;
    // Whole components are compared, so "a/../b" is refused while "a..b" and "..." pass. The "<="
    // lets the empty piece after a final slash be looked at; start then becomes size + 1 and the
    // loop ends.
    while (start <= path.size()) {
        std::size_t end = path.find('/', start);
        if (end == std::string_view::npos) end = path.size();
        if (path.substr(start, end - start) == "..") return false;
        start = end + 1;
    }
    return true;
}

// Table keys begin with a slash while relative paths had theirs removed: "a.js" gives "/a.js" and
// the empty path gives "/".
std::string table_key(std::string_view relative) {
    std::string key;
    key.reserve(relative.size() + 1);
    key.push_back('/');
    key.append(relative);
    return key;
}

// relative + "/index.html", without doubling a slash the path already ends in
// (so "x/" finds "x/index.html") and without one for the empty root path.
std::string directory_index(std::string_view relative) {
    std::string key = table_key(relative);
    // back() is valid here because table_key returns at least the slash.
    if (key.back() != '/') key.push_back('/');
    key.append("index.html");
    return key;
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

std::string_view trim(std::string_view text) {
    while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
    while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
    return text;
}

// The words are views into text, so the string behind it must stay alive and unchanged while they
// are used.
std::vector<std::string_view> split_words(std::string_view text) {
    std::vector<std::string_view> words;
    std::size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && is_space(text[i])) ++i;
        const std::size_t start = i;
        while (i < text.size() && !is_space(text[i])) ++i;
        // Trailing spaces leave start at the end of the text; this test keeps them from adding an
        // empty word.
        if (i > start) words.push_back(text.substr(start, i - start));
    }
    return words;
}

// The policy's directives as written, trimmed, empty ones dropped.
std::vector<std::string> split_directives(std::string_view policy) {
    std::vector<std::string> directives;
    std::size_t start = 0;
    // Runs once more when the policy ends in ";" and once for an empty policy; the empty pieces
    // are dropped, so "a; ;b;" gives "a" and "b". Each directive returned therefore holds at least
    // one word, which the callers of split_words rely on.
    while (start <= policy.size()) {
        std::size_t end = policy.find(';', start);
        if (end == std::string_view::npos) end = policy.size();
        const std::string_view directive = trim(policy.substr(start, end - start));
        if (!directive.empty()) directives.emplace_back(directive);
        start = end + 1;
    }
    return directives;
}

// Replaces every occurrence of the placeholder with its own fresh number and
// returns the numbers in page order.
std::vector<std::string> fill_placeholders(std::string& html, std::string_view placeholder) {
    std::vector<std::string> nonces;
    std::size_t at = html.find(placeholder);
    while (at != std::string::npos) {
        std::string nonce = random_decimal_u64();
        html.replace(at, placeholder.size(), nonce);
        // The search goes on after the inserted number, so replaced text is never scanned again.
        const std::size_t next = at + nonce.size();
        nonces.push_back(std::move(nonce));
        at = html.find(placeholder, next);
    }
    return nonces;
}

// Rebuilds a directive with single spaces between its words, then adds 'self' if it is absent and
// one source for each nonce. "script-src  https:" with the nonce 7 becomes "script-src https:
// 'self' 'nonce-7'". The directive must hold at least one word.
std::string with_nonces(std::string_view directive, const std::vector<std::string>& nonces) {
    const std::vector<std::string_view> words = split_words(directive);
    std::string out;
    for (const std::string_view word : words) {
        if (!out.empty()) out.push_back(' ');
        out.append(word);
    }
    // Starts after the first word, which is the directive's name and not a source.
    const bool has_self = std::any_of(words.begin() + 1, words.end(),
                                      [](std::string_view w) { return iequals(w, "'self'"); });
    if (!has_self) out.append(" 'self'");
    for (const std::string& nonce : nonces) {
        out.append(" 'nonce-");
        out.append(nonce);
        out.push_back('\'');
    }
    return out;
}

bool has_prefix(std::string_view content, std::string_view prefix) {
    // substr shortens the count when content is smaller than the prefix, so short or empty files
    // simply compare unequal.
    return content.substr(0, prefix.size()) == prefix;
}

// Types recognised from the first bytes of a file.
std::optional<std::string_view> sniff_binary(std::string_view content) {
    using namespace std::string_view_literals;
    // The sv suffix keeps the leading NUL as part of the literal. Read as a C string it would be
    // empty, and an empty prefix matches every file.
    if (has_prefix(content, "\0asm"sv)) return "application/wasm";
    if (has_prefix(content, "\x89PNG\r\n\x1a\n"sv)) return "image/png";
    if (has_prefix(content, "\xFF\xD8\xFF"sv)) return "image/jpeg";
    if (has_prefix(content, "GIF87a"sv) || has_prefix(content, "GIF89a"sv)) return "image/gif";
    // Bytes 4 to 7 hold the RIFF chunk size and vary, so they are skipped. The size test comes
    // first because substr throws when its start lies beyond the end.
    if (content.size() >= 12 && has_prefix(content, "RIFF"sv) && content.substr(8, 4) == "WEBP"sv)
        return "image/webp";
    if (has_prefix(content, "wOFF"sv)) return "font/woff";
    if (has_prefix(content, "wOF2"sv)) return "font/woff2";
    if (has_prefix(content, "%PDF-"sv)) return "application/pdf";
    return std::nullopt;
}

struct ExtensionType {
    std::string_view extension;
    std::string_view type;
};

// ".svg" is decided before any sniffing, in mime_type_for.
constexpr std::array<ExtensionType, 9> kExtensionTypes{{
    {".html", "text/html"},
    {".js", "text/javascript"},
    {".mjs", "text/javascript"},
    {".css", "text/css"},
    {".json", "application/json"},
    {".map", "application/json"},
    {".png", "image/png"},
    {".ico", "image/x-icon"},
    {".txt", "text/plain"},
}};

AssetResponse not_found() {
    AssetResponse response;
    response.status = 404;
    response.mime_type = "text/plain";
    return response;
}

}  // namespace

EmbeddedAssets::EmbeddedAssets(std::span<const EmbeddedFile> files) {
    index_.reserve(files.size());
    // emplace keeps the entry already there, so when a path occurs twice in the table the first
    // one is served.
    for (const EmbeddedFile& file : files) index_.emplace(file.path, file.data);
}

std::optional<std::string> EmbeddedAssets::get(std::string_view path) const {
    const auto it = index_.find(path);
    if (it == index_.end()) return std::nullopt;
    return decompress(it->second);
}

// Looks only at the index and decompresses nothing, so get may still return nothing for a path
// reported here.
bool EmbeddedAssets::contains(std::string_view path) const { return index_.contains(path); }

// The bytes outrank the extension except for ".svg": a file named "a.txt" that starts with the PNG
// signature is sent as image/png. Extensions match in either case, and unknown ones end as a plain
// byte stream.
std::string mime_type_for(std::string_view path, std::string_view content) {
    if (ends_with_ci(path, ".svg")) return "image/svg+xml";
    if (const auto sniffed = sniff_binary(content)) return std::string(*sniffed);
    for (const ExtensionType& entry : kExtensionTypes) {
        if (ends_with_ci(path, entry.extension)) return std::string(entry.type);
    }
    return "application/octet-stream";
}

std::string apply_csp_nonces(std::string& html, const CspConfig& csp) {
    struct NonceTarget {
        std::string_view directive;
        std::string_view placeholder;
    };
    static constexpr std::array<NonceTarget, 2> kTargets{{
        {"script-src", kScriptNoncePlaceholder},
        {"style-src", kStyleNoncePlaceholder},
    }};

    std::optional<std::vector<std::string>> directives;  // split on the first change only
    for (const NonceTarget& target : kTargets) {
        const bool exempt = std::any_of(csp.nonce_exempt.begin(), csp.nonce_exempt.end(),
                                        [&](const std::string& d) { return iequals(trim(d), target.directive); });
        // The placeholders of an exempt directive stay in the page as written.
        if (exempt) continue;
        const std::vector<std::string> nonces = fill_placeholders(html, target.placeholder);
        if (nonces.empty()) continue;

        if (!directives) directives = split_directives(csp.policy);
        const auto it = std::find_if(directives->begin(), directives->end(), [&](const std::string& d) {
            const std::vector<std::string_view> words = split_words(d);
            return iequals(words.front(), target.directive);
        });
        // Only the first directive of that name receives the nonces; browsers ignore later repeats
        // of a directive.
        if (it != directives->end()) {
            *it = with_nonces(*it, nonces);
        } else {
            // The policy lacks this directive, so one is added with 'self' and the nonces, for
            // example "style-src 'self' 'nonce-7'".
            directives->push_back(with_nonces(target.directive, nonces));
        }
    }
    // No placeholder was replaced, so the configured text goes out exactly as written and is not
    // rejoined.
    if (!directives) return csp.policy;

    std::string policy;
    for (const std::string& directive : *directives) {
        if (!policy.empty()) policy.append("; ");
        policy.append(directive);
    }
    return policy;
}

AssetResponse resolve_asset(const EmbeddedAssets& assets, std::string_view request_path,
                            const CspConfig& csp) {
    std::string_view relative = request_path;
    if (relative.empty()) {
        relative = "index.html";
    } else if (relative.front() == '/') {
        relative.remove_prefix(1);
    }

    // For "docs" the keys are "/docs", "/docs.html", "/docs/index.html" and "/index.html", in that
    // order. For "/" the relative path is empty, and the third key is already the main page.
    std::vector<std::string> candidates;
    if (may_name_file(relative)) {
        candidates.push_back(table_key(relative));
        candidates.push_back(table_key(relative) + ".html");
        candidates.push_back(directory_index(relative));
    }
    candidates.emplace_back("/index.html");

    const auto hit = std::find_if(candidates.begin(), candidates.end(),
                                  [&](const std::string& key) { return assets.contains(key); });
    if (hit == candidates.end()) return not_found();

    // Only the chosen file is decompressed, and a failure ends in 404 without trying the later
    // candidates.
    std::optional<std::string> body = assets.get(*hit);
    if (!body) {
        std::fprintf(stderr, "[assets] stored file does not decompress: %s\n", hit->c_str());
        return not_found();
    }

    AssetResponse response;
    response.path = *hit;
    // Uses the path of the file served, not the one requested, so an unknown route that falls back
    // to the main page is still HTML. It reads the body and so must come before the move below.
    response.mime_type = mime_type_for(response.path, *body);
    response.body = std::move(*body);
    if (response.mime_type == "text/html") response.csp = apply_csp_nonces(response.body, csp);
    return response;
}

}  // namespace framework
