#pragma once
// Starting the running program again in the same process.
#include <string>

namespace platform {

// Replaces the process with a fresh start of its own executable (found
// through /proc/self/exe), with the same arguments and environment. File
// descriptors other than the standard streams do not reach the new start,
// and it begins with no signal blocked. Returns only when that failed, with
// the reason.
std::string exec_self();

}  // namespace platform
