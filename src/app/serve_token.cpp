/*
 * Gives serve mode its token: the kept one if it can be read and has the right form, otherwise a
 * new random one that is written in its place. Trouble with the file is reported on stderr and
 * costs only the keeping, so the caller gets a token either way.
 */
#include "app/serve_token.hpp"

#include <algorithm>
#include <cstdio>

#include "atomic_write/atomic_write.hpp"
#include "framework/random.hpp"
#include "platform/file_io.hpp"

namespace lib {

namespace {

constexpr std::size_t kTokenBytes = 32;   // 256 bits
// Two hex digits for each byte: 32 bytes give 64 characters.
constexpr std::size_t kTokenLength = 2 * kTokenBytes;

// Strict on purpose of an exact match: upper-case digits or a trailing newline, which makes 65
// characters, fail the test.
bool is_token(const std::string& text) {
    return text.size() == kTokenLength &&
           std::ranges::all_of(text, [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

}  // namespace

std::string kept_serve_token(const std::string& path, bool renew) {
    if (renew) {
        std::fprintf(stderr, "[serve] A new token is made (--new-token): addresses printed before no longer work.\n");
    } else {
        auto kept = platform::read_owner_only_file(path, kTokenLength);
        // Two layers: an error means the file was refused and is reported below, while an empty
        // optional leads to a new token without a message.
        if (kept && *kept && is_token(**kept)) return **kept;
        if (!kept)
            std::fprintf(stderr, "[serve] The kept token in %s is not used (%s): a new one is made.\n", path.c_str(),
                         kept.error().c_str());
        else if (*kept)
            std::fprintf(stderr, "[serve] The kept token in %s is not used (it is not %zu hex characters): a new one is made.\n",
                         path.c_str(), kTokenLength);
    }
    std::string token = framework::random_hex(kTokenBytes);
    // Whatever stands there goes first (a link itself, not what it leads to),
    // so the new file is created afresh with mode 0600.
    if (platform::path_exists(path, platform::Links::refuse)) {
        // Needed before the write because atomic_write_bytes follows links and carries over the
        // mode of the file it replaces: a 0644 file left here would pass 0644 to the new token.
        if (auto removed = platform::remove_file(path); !removed) {
            std::fprintf(stderr, "[serve] The token cannot be kept (%s): it holds for this run only.\n",
                         removed.error().c_str());
            return token;
        }
    }
    if (auto written = atomic_write::atomic_write_bytes(path, token); !written)
        std::fprintf(stderr, "[serve] The token cannot be kept (%s): it holds for this run only.\n",
                     written.error().c_str());
    return token;
}

}  // namespace lib
