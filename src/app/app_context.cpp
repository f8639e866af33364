/*
 * Builds the single record the host starts from: configuration, package data, permission table,
 * page files and window icon. generate_context fills it in one pass, taking the window settings
 * from main_window, the policy text from content_security_policy and the pixels from default_icon.
 * It returns an error text instead of a record when the development address or the version fails
 * its check. The update server and the style and font hosts are macros the build may override,
 * while the script hosts have no default.
 */
#include "app/app_context.hpp"

#include <fmt/format.h>

#include "app/permissions.hpp"

// The build setting of the same name (CMakeLists.txt) gives the script hosts;
// the interface's widget frames allow the same ones.
#ifndef TARNIX_CSP_SCRIPT_HOSTS
#error "TARNIX_CSP_SCRIPT_HOSTS comes from the build setting of that name"
#endif
#ifndef TARNIX_CSP_FONT_STYLE_HOST
#define TARNIX_CSP_FONT_STYLE_HOST "https://fonts.googleapis.com"
#endif
#ifndef TARNIX_CSP_FONT_FILE_HOST
#define TARNIX_CSP_FONT_FILE_HOST "https://fonts.gstatic.com"
#endif
#ifndef TARNIX_UPDATE_SERVER
#define TARNIX_UPDATE_SERVER "https://updates.tarnix.app"
#endif
#ifndef TARNIX_UPDATER_PUBKEY
#define TARNIX_UPDATER_PUBKEY ""
#endif

namespace lib {

using framework::AppConfig;
using framework::AppContext;
using framework::WindowConfig;

std::string content_security_policy() {
    // The three gaps are filled by position: script hosts, style host, font file host. A policy
    // separates its sources by spaces, so one macro can carry several hosts.
    return fmt::format(
        "default-src 'self'; script-src 'self' 'unsafe-inline' {}; connect-src 'self' https: http:; "
        "style-src 'self' 'unsafe-inline' {}; font-src 'self' data: {}; "
        "img-src 'self' data: blob: asset: https://asset.localhost http://asset.localhost",
        TARNIX_CSP_SCRIPT_HOSTS, TARNIX_CSP_FONT_STYLE_HOST, TARNIX_CSP_FONT_FILE_HOST);
}

namespace {

WindowConfig main_window() {
    WindowConfig w;
    w.label = "main";
    w.url = "index.html";
    w.title = "";
    w.width = 1200;
    w.height = 800;
    w.min_width = 900;
    w.min_height = 600;
    w.center = true;
    w.title_bar_style = framework::TitleBarStyle::overlay;
    w.traffic_light_x = 20;
    w.traffic_light_y = 18;
    w.accept_first_mouse = true;
    return w;
}

// The default window icon: the product mark on a dark rounded square, 32 x 32 RGBA.
std::vector<std::uint8_t> default_icon(int size) {
    std::vector<std::uint8_t> px(static_cast<std::size_t>(size) * size * 4, 0);
    const double r = size * 0.22;
    auto inside_rounded = [&](double x, double y) {
        // Clamping the point to the inner square gives the nearest corner centre. At size 32, r is
        // 7.04: the centre (0.5, 0.5) has squared distance 85.5 against 49.6 and stays
        // transparent, while (0.5, 16.5) has 42.8 and is filled.
        double cx = std::min(std::max(x, r), size - r), cy = std::min(std::max(y, r), size - r);
        return (x - cx) * (x - cx) + (y - cy) * (y - cy) <= r * r;
    };
    for (int y = 0; y < size; ++y) {
        for (int x = 0; x < size; ++x) {
            auto* p = &px[(static_cast<std::size_t>(y) * size + x) * 4];
            double fx = x + 0.5, fy = y + 0.5;
            if (!inside_rounded(fx, fy)) continue;
            p[0] = 0x0A, p[1] = 0x16, p[2] = 0x28, p[3] = 0xFF;
            // the mark: a top bar and a dot, scaled from an 80-unit drawing
            double ux = fx * 80.0 / size, uy = fy * 80.0 / size;
            // At size 32 one pixel is 2.5 units, so the bar covers rows 5 and 6 and columns 6 to
            // 25. Row 5 lies exactly on 13.75, so the inclusive bound matters.
            bool bar = uy >= 13.75 && uy <= 18.25 && ux >= 14 && ux <= 66;
            bool dot = (ux - 40) * (ux - 40) + (uy - 32) * (uy - 32) <= 6.5 * 6.5;
            if (bar || dot) p[0] = p[1] = p[2] = 0xFF;
        }
    }
    return px;
}

}  // namespace

std::expected<AppContext, std::string> generate_context(framework::EmbeddedAssets assets) {
    AppContext ctx;
    AppConfig& c = ctx.config;
    c.product_name = kProductName;
    c.version = kVersion;
    c.identifier = kIdentifier;
    c.windows.push_back(main_window());
    c.security.csp = content_security_policy();
    // Browsers ignore 'unsafe-inline' in a directive that carries a nonce, so the inline scripts
    // script-src admits depend on it getting none.
    c.security.nonce_exempt = {"script-src"};
    c.security.asset_scope = {"**"};
    c.dev_url = "http://localhost:5173/";
    if (!c.dev_url.starts_with("http://")) return std::unexpected("the development address does not parse");
    c.frontend_dist = "../dist";
    c.bundle_icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.icns",
                      "icons/icon.ico"};
    c.minimum_macos_version = "10.13";
    c.macos_private_api = true;
    c.with_global_script = true;
    c.plugins["shell"] = {{"open", true}};
    c.plugins["updater"] = {{"endpoints", {std::string(TARNIX_UPDATE_SERVER) + "/version.json"}},
                            {"pubkey", TARNIX_UPDATER_PUBKEY}};

    ctx.package.name = kProductName;
    ctx.package.version_text = kVersion;
    if (!framework::parse_semver(kVersion, ctx.package.version))
        return std::unexpected(fmt::format("the version {} does not parse", kVersion));
    ctx.package.description = "A desktop AI assistant";
    ctx.package.short_name = "tarnix";

    ctx.permissions = build_capability_table();
    ctx.assets = std::move(assets);
    // Both sides must equal the size passed to default_icon, whose buffer holds 32 * 32 * 4 = 4096
    // bytes.
    ctx.default_window_icon_width = ctx.default_window_icon_height = 32;
    ctx.default_window_icon = default_icon(32);
    return ctx;
}

}  // namespace lib
