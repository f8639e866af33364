/*
 * Answers questions about the user's folders and the running executable from environment
 * variables, the password database and /proc. The lookups build on one another: app_data_dir
 * extends home_dir, and resource_dir takes the parent of executable_path.
 */
#include "platform/os.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <vector>

namespace platform {

std::string os_platform_value() { return "macos"; }

std::optional<std::string> home_dir() {
    if (const char* h = std::getenv("HOME"); h && h[0] == '/') return std::string(h);
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    // sysconf gives -1 when it names no size. The strings of `pw` point into this buffer, so the
    // folder is copied out before returning.
    std::vector<char> buf(size > 0 ? static_cast<std::size_t>(size) : 16384);
    passwd pw{};
    passwd* found = nullptr;
    if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found && found->pw_dir &&
        found->pw_dir[0] == '/')
        return std::string(found->pw_dir);
    return std::nullopt;
}

std::optional<std::string> app_data_dir(const std::string& identifier) {
    auto home = home_dir();
    if (!home) return std::nullopt;
    return *home + "/Library/Application Support/" + identifier;
}

std::string temp_dir() {
    if (const char* t = std::getenv("TMPDIR"); t && t[0] == '/') {
        // Trailing slashes go but a lone "/" stays: "/var/tmp//" gives "/var/tmp".
        std::string s(t);
        while (s.size() > 1 && s.back() == '/') s.pop_back();
        return s;
    }
    return "/tmp";
}

std::string executable_path() {
    std::error_code ec;
    auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
    return ec ? std::string() : p.string();
}

std::string resource_dir() {
    auto exe = executable_path();
    if (exe.empty()) return std::filesystem::current_path().string();
    return std::filesystem::path(exe).parent_path().string();
}

}  // namespace platform
