#pragma once
// The token of serve mode, kept in the data folder so that a bookmark, a
// reload or an open tab still works after the host restarts.
#include <string>

namespace lib {

// The token kept at `path`: 64 lower-case hex characters in a regular file of
// this user's with mode 0600. A file that is missing, a link, of another
// owner or mode, or holding anything else is replaced by a new token (the
// reason goes to stderr, the token never does); so is every file when
// `renew`. When the new token cannot be kept it still holds for this run.
std::string kept_serve_token(const std::string& path, bool renew);

}  // namespace lib
