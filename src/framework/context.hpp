#pragma once
// The application context: the built-in configuration, the permission table
// and the embedded interface files, built once at start-up and read-only after.
#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "framework/acl.hpp"
#include "framework/assets.hpp"

namespace framework {

enum class TitleBarStyle { visible, transparent, overlay };

struct WindowConfig {
    std::string label;
    std::string url;             // application path served from the embedded files
    std::string title;
    int width = 800;
    int height = 600;
    int min_width = 0;           // 0 = none
    int min_height = 0;
    bool center = false;
    TitleBarStyle title_bar_style = TitleBarStyle::visible;
    int traffic_light_x = 0;
    int traffic_light_y = 0;
    bool accept_first_mouse = false;
    bool visible = true;
    bool focus = true;
    bool resizable = true;
    bool decorations = true;
    bool transparent = false;
    bool always_on_top = false;
    bool skip_taskbar = false;
    bool drag_drop = true;
};

struct SecurityConfig {
    std::string csp;
    std::vector<std::string> nonce_exempt;   // directives never given nonces
    std::vector<std::string> asset_scope;
};

struct SemVer {
    std::uint64_t major = 0, minor = 0, patch = 0;
    std::string pre;
};
// Strict "MAJOR.MINOR.PATCH[-PRE]"; false on anything else.
bool parse_semver(const std::string& text, SemVer& out);

struct PackageInfo {
    std::string name;
    SemVer version;
    std::string version_text;
    std::string description;
    std::string short_name;
};

struct AppConfig {
    std::string product_name;
    std::string version;
    std::string identifier;
    std::vector<WindowConfig> windows;
    SecurityConfig security;
    bool macos_private_api = false;
    bool with_global_script = false;
    std::string dev_url;
    std::string frontend_dist;
    std::vector<std::string> bundle_icons;
    std::string minimum_macos_version;
    nlohmann::json plugins = nlohmann::json::object();   // per-plugin settings
};

struct AppContext {
    AppConfig config;
    EmbeddedAssets assets;
    std::vector<std::uint8_t> default_window_icon;   // RGBA
    int default_window_icon_width = 0;
    int default_window_icon_height = 0;
    PackageInfo package;
    CapabilityTable permissions;
    std::vector<std::string> global_scripts;
};

}  // namespace framework
