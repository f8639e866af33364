#pragma once
// The shell plugin's rules: what its open operation accepts.
#include <string_view>

namespace framework {

// Whether `text` may be opened: it must match ^((mailto:\w+)|(tel:\w+)|(https?://\w+)).+
// (a word character right after the scheme, then at least one more character
// on the same line). Checked by hand, in one pass over the text: a regular
// expression engine that backtracks recursively would exhaust the stack on a
// long hostile text.
bool shell_open_allowed(std::string_view text);

}  // namespace framework
