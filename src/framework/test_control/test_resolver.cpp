// The test host's resolver for the HTTP client. This machine and the test
// machines have no DNS: with TARNIX_TEST_RESOLVE set to entries in curl's
// "HOST:PORT:ADDRESS" form, separated by ";", those names resolve to those
// addresses for every request, e.g.
//   TARNIX_TEST_RESOLVE="metadata.google.internal:80:169.254.169.254;intranet.test:8080:10.0.0.1"
// Only the test host (tarnix-test) and the native tests link this file; the
// shipped host never reads the variable.
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "framework/http_client.hpp"

namespace framework {

std::vector<std::string> test_resolver_entries() {
    std::vector<std::string> entries;
    const char* value = std::getenv("TARNIX_TEST_RESOLVE");
    if (!value) return entries;
    std::string_view rest(value);
    while (!rest.empty()) {
        const auto end = rest.find(';');
        std::string_view entry = rest.substr(0, end);
        while (!entry.empty() && entry.front() == ' ') entry.remove_prefix(1);
        while (!entry.empty() && entry.back() == ' ') entry.remove_suffix(1);
        if (!entry.empty()) entries.emplace_back(entry);
        if (end == std::string_view::npos) break;
        rest.remove_prefix(end + 1);
    }
    return entries;
}

}  // namespace framework
