/*
 * Tries two files in a fixed order and returns the first trimmed, non-empty content as the
 * identifier. Each failed attempt leaves a reason naming its file, and the joined reasons are
 * returned only when both files fail.
 */
#include "platform/machine_id.hpp"

#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "platform/file_io.hpp"

namespace platform {
namespace {

std::string_view trim(std::string_view s) {
    constexpr std::string_view kBlank = " \t\r\n\v\f";
    auto first = s.find_first_not_of(kBlank);
    if (first == std::string_view::npos) return {};
    auto last = s.find_last_not_of(kBlank);
    return s.substr(first, last - first + 1);
}

std::expected<std::string, std::string> read_machine_id(const std::string& path) {
    auto text = read_whole_file(path, Links::follow);
    if (!text) return std::unexpected(fmt::format("{}: {}", path, text.error()));
    // A file holding just a newline trims to nothing and counts as a failure, so the next path
    // still gets its turn.
    auto id = trim(*text);
    if (id.empty()) return std::unexpected(fmt::format("empty machine id in {}", path));
    return std::string(id);
}

}  // namespace

std::expected<std::string, std::string> machine_uid() {
    std::vector<std::string> reasons;
    for (const char* path : {"/etc/machine-id", "/var/lib/dbus/machine-id"}) {
        auto id = read_machine_id(path);
        if (id) return id;
        reasons.push_back(std::move(id.error()));
    }
    return std::unexpected(fmt::format("{}", fmt::join(reasons, "; ")));
}

}  // namespace platform
