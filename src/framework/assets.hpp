#pragma once
// The interface files carried inside the program, brotli-compressed at build
// time, and how a request path is resolved and answered.
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace framework {

struct EmbeddedFile {
    std::string_view path;                 // "/index.html", "/assets/main-1a2b3c4d.js"
    std::span<const unsigned char> data;   // brotli stream
};

// Largest file the table hands out; a stored stream that decompresses to more
// is treated as corrupt.
inline constexpr std::size_t kMaxEmbeddedFileBytes = std::size_t{256} << 20;

// Index over a table of compressed files. The table (paths and bytes) is not
// copied and must outlive the index; the generated table is static data.
class EmbeddedAssets {
public:
    EmbeddedAssets() = default;
    explicit EmbeddedAssets(std::span<const EmbeddedFile> files);

    // Decompresses the entry on every call; nothing when the path is absent
    // or the stored bytes do not decompress (corrupt, truncated, trailing
    // bytes, or larger than kMaxEmbeddedFileBytes).
    std::optional<std::string> get(std::string_view path) const;
    bool contains(std::string_view path) const;
    std::size_t size() const { return index_.size(); }

private:
    std::unordered_map<std::string_view, std::span<const unsigned char>> index_;
};

struct AssetResponse {
    int status = 200;               // 200 or 404
    std::string path;               // the file that was served ("/index.html")
    std::string mime_type;
    std::string body;
    std::optional<std::string> csp; // Content-Security-Policy header, HTML only
};

struct CspConfig {
    std::string policy;                          // configured policy text
    std::vector<std::string> nonce_exempt;       // directives never given nonces ("script-src")
};

// Placeholder a page writes as the nonce attribute of its style element.
inline constexpr std::string_view kStyleNoncePlaceholder = "__QUENOR_STYLE_NONCE__";
// Placeholder for script elements, used the same way when script-src is not exempt.
inline constexpr std::string_view kScriptNoncePlaceholder = "__QUENOR_SCRIPT_NONCE__";

// Resolution order: empty -> "index.html"; one leading "/" dropped; then
// path, path + ".html", path + "/index.html", "index.html"; else 404.
// request_path is the path of the address (no query, no fragment). A path
// holding a NUL byte or a ".." component names no file and gets the main page.
// The first hit is served; if its bytes do not decompress the answer is 404.
AssetResponse resolve_asset(const EmbeddedAssets& assets, std::string_view request_path,
                            const CspConfig& csp);

// Content type from the path (and the bytes for known binary signatures).
std::string mime_type_for(std::string_view path, std::string_view content);

// Rewrites the placeholders of the non-exempt directives with fresh nonces and
// returns the policy to send with the page.
std::string apply_csp_nonces(std::string& html, const CspConfig& csp);

}  // namespace framework
