#pragma once
// The application's identifier. The host's data folder is named after it and
// a sandbox profile names that folder again, so it sits below both.

namespace lib {

inline constexpr const char* kIdentifier = "com.tarnix.app";

}  // namespace lib
