#pragma once
// The built-in application configuration and the context the host is built from.
#include <expected>
#include <string>

#include "framework/context.hpp"
#include "identity/identity.hpp"

namespace lib {

inline constexpr const char* kProductName = "Tarnix";
inline constexpr const char* kVersion = "2.0.1";
// The product's own folder in the home folder (skills, agents, memory, ...).
inline constexpr const char* kHomeFolder = ".tarnix";

// The configured content-security policy (six directives).
std::string content_security_policy();

// The configuration, permission table and embedded files as one record.
std::expected<framework::AppContext, std::string> generate_context(framework::EmbeddedAssets assets);

}  // namespace lib
