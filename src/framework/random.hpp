#pragma once
// Random values from the operating system's CSPRNG.
#include <cstddef>
#include <string>

namespace framework {

// n random bytes as lower-case hex (2n characters). Aborts if the system
// source fails: nothing here may fall back to a weak generator.
std::string random_hex(std::size_t n_bytes);

// A random unsigned 64-bit number in decimal, for nonces.
std::string random_decimal_u64();

}  // namespace framework
