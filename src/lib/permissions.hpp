#pragma once
// The application's compiled permission table: which plugin commands each
// window may call and the path and address scopes that travel with them.
#include "framework/acl.hpp"

namespace lib {

// Built once with the application context; the framework's Acl works from it.
framework::CapabilityTable build_capability_table();

}  // namespace lib
