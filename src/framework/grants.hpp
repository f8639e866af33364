#pragma once
// The names the permission table is written in: the windows of the
// application and its scopes. A scope is a list of path or address patterns
// that travels with a permitted call; commands refer to it by id.
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "framework/acl.hpp"

namespace framework {

// Windows of the application. The companion windows of computer use (the
// screen-border overlay and its stop button) get event commands only.
inline constexpr std::string_view kMainWindow = "main";
inline constexpr std::string_view kPetWindow = "pet";
inline constexpr std::string_view kOverlayWindow = "cu-overlay";
inline constexpr std::string_view kStopButtonWindow = "cu-stop-btn";
inline constexpr std::string_view kWindows[] = {kMainWindow, kPetWindow, kOverlayWindow, kStopButtonWindow};

// Scope ids of the permission table, by the command (and window) they serve.
struct Scope {
    static constexpr std::uint64_t opener_open_path = 1;
    static constexpr std::uint64_t fs_read_text_file = 2;
    static constexpr std::uint64_t fs_read_file = 3;
    static constexpr std::uint64_t fs_write_text_file = 4;
    static constexpr std::uint64_t fs_write = 5;  // open, write, write_file
    static constexpr std::uint64_t fs_read_dir = 6;
    static constexpr std::uint64_t fs_exists = 7;
    static constexpr std::uint64_t fs_mkdir = 8;
    static constexpr std::uint64_t fs_remove = 9;
    static constexpr std::uint64_t fs_stat = 10;  // stat, lstat and real_path
    static constexpr std::uint64_t fs_copy_file = 11;
    static constexpr std::uint64_t fs_rename = 12;
    static constexpr std::uint64_t http_fetch = 13;
    static constexpr std::uint64_t http_fetch_cancel = 14;
    // 15 stays unused: ids never move, since the command descriptions the
    // build exports and the pinned capability table name scopes by number.
    static constexpr std::uint64_t http_fetch_read_body = 16;
    static constexpr std::uint64_t http_fetch_cancel_body = 17;
    static constexpr std::uint64_t fs_watch = 18;
    static constexpr std::uint64_t pet_fs_read_file = 19;
    static constexpr std::uint64_t pet_fs_stat = 20;
};

// Grants of plugin commands that pages may call but the host does not answer
// (such a call passes the permission check and then is not found).
struct GrantOnly {
    std::string name;  // "plugin:window|show"
    std::vector<CommandGrant> grants;
};

// Adds one grant per window to each of `commands` of `plugin`.
void grant_only(std::vector<GrantOnly>& out, std::string_view plugin, std::initializer_list<std::string_view> commands,
                std::initializer_list<std::string_view> windows, std::optional<std::uint64_t> scope = std::nullopt);

}  // namespace framework
