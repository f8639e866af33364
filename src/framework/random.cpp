#include "framework/random.hpp"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <vector>

namespace framework {
namespace {

// Fills the buffer from OpenSSL's CSPRNG or stops the program: a caller that
// asked for a secret must never get predictable bytes instead.
void fill_random(std::span<unsigned char> out) {
    while (!out.empty()) {
        const std::size_t chunk = std::min<std::size_t>(out.size(), INT_MAX);
        if (RAND_bytes(out.data(), static_cast<int>(chunk)) != 1) {
            std::fputs("[random] the system random source failed; stopping\n", stderr);
            std::abort();
        }
        out = out.subspan(chunk);
    }
}

}  // namespace

std::string random_hex(std::size_t n_bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::vector<unsigned char> bytes(n_bytes);
    fill_random(bytes);
    std::string hex;
    hex.reserve(n_bytes * 2);
    for (const unsigned char b : bytes) {
        hex.push_back(kDigits[b >> 4]);
        hex.push_back(kDigits[b & 0x0f]);
    }
    // The bytes are often a secret (invoke key, serve token): leave no copy.
    OPENSSL_cleanse(bytes.data(), bytes.size());
    return hex;
}

std::string random_decimal_u64() {
    std::array<unsigned char, 8> bytes{};
    fill_random(bytes);
    std::uint64_t value = 0;
    for (const unsigned char b : bytes) value = (value << 8) | b;
    return std::to_string(value);
}

}  // namespace framework
