// The opener plugin: addresses and files handed to other applications, and
// files shown in the file manager. Addresses must match the plugin's address
// scope, paths the open_path scope; launching runs on the blocking pool.
#include <memory>
#include <optional>

#include <fmt/format.h>

#include "framework/plugins/fs_plugin_scope.hpp"
#include "framework/plugins/plugins.hpp"
#include "platform/opener.hpp"

namespace framework {
namespace {

// Owns the state that the command factories read. The folder roots sit behind a shared pointer, so
// the plugin and the open_path handler look at one object.
class OpenerPlugin : public NamedPlugin, public PluginState<OpenerPluginState> {
public:
    OpenerPlugin() : NamedPlugin("opener") {}

    // Assigns through the pointer instead of replacing it: open_path keeps its own copy of the
    // pointer, and a handler built before init would otherwise go on using the old roots.
    void init(App&) override { *state_.roots = ScopeRoots::current(); }
    const OpenerPluginState& command_state() const override { return state_; }

private:
    OpenerPluginState state_;
};

}  // namespace

namespace opener_commands {

// Also within the plugin-wide address scope of the opener.
Command open_url(const OpenerPluginState&) {
    return async_command("plugin:opener|open_url", returns<Null>(), arg<std::string>("url"), opt<std::string>("with"),
                         [](Invocation& inv, const std::string& url, const std::optional<std::string>& with) {
                             // Checked before any work is queued, so a refused address never
                             // reaches the pool.
                             if (!inv.scope.allows_url(url))
                                 return CommandResult(
                                     std::unexpected(fmt::format("url not allowed on the configured scope: {}", url)));
                             // `url` and `with` are captured by value because the launch runs
                             // later on another thread, when the handler's reference arguments may
                             // be gone.
                             return respond_from_pool(inv, [url, with] { return platform::open_url(url, with); });
                         })
        .allow({kMainWindow});
}

// The open_path scope alone decides; grants of the file plugin do not widen it.
Command open_path(const OpenerPluginState& state) {
    std::shared_ptr<const ScopeRoots> roots = state.roots;
    return async_command(
               "plugin:opener|open_path", returns<Null>(), arg<Path>("path"), opt<std::string>("with"),
               [roots](Invocation& inv, const std::string& path, const std::optional<std::string>& with) {
                   // Holds its own copy of the scope, since the predicate is used again on the
                   // pool after this handler has returned.
                   PathAllowed allowed = [scope = inv.scope](std::string_view p) { return scope.allows_path(p); };
                   // First of two checks, on the path as written; it also yields the normalised
                   // form that is used from here on.
                   auto normal = check_written_path(allowed, path);
                   if (!normal) return CommandResult(std::unexpected(normal.error()));
                   return respond_from_pool(
                       inv, [allowed, roots, path, normal = *normal, with]() -> std::expected<void, std::string> {
                           // The second check runs on the pool just before the launch, with the
                           // same predicate, and a refusal ends the job with nothing opened. Both
                           // checks must pass.
                           if (auto refused = check_real_path(allowed, *roots, normal, path, FinalLink::follow))
                               return std::unexpected(std::move(*refused));
                           // Opens the normalised path that was checked, not the text the page
                           // sent.
                           return platform::open_path(normal, with);
                       });
               })
        .allow({kMainWindow}, Scope::opener_open_path);
}

Command reveal_item_in_dir(const OpenerPluginState&) {
    return async_command("plugin:opener|reveal_item_in_dir", returns<Null>(), arg<std::vector<Path>>("paths"),
                         [](Invocation& inv, const std::vector<std::string>& paths) {
                             if (paths.empty())
                                 return CommandResult(std::unexpected(std::string("no paths to reveal")));
                             // One path that fails refuses the whole list, before anything is
                             // shown.
                             for (const auto& p : paths) {
                                 if (!p.starts_with('/') || p.find('\0') != std::string::npos)
                                     return CommandResult(std::unexpected(fmt::format("path must be absolute: {}", p)));
                             }
                             return respond_from_pool(inv, [paths] { return platform::reveal_in_file_manager(paths); });
                         })
        .allow({kMainWindow});
}

}  // namespace opener_commands

CommandResult respond_from_pool(Invocation& inv, std::function<std::expected<void, std::string>()> launch) {
    // The responder is taken while the invocation is still at hand and then moved into the job,
    // which answers from the pool. `launch` therefore has to own all it uses.
    auto respond = inv.defer();
    inv.app.runtime().spawn_blocking([respond = std::move(respond), launch = std::move(launch)] {
        auto r = launch();
        // A launch that succeeds has no value to give, so the page gets null.
        respond(r ? CommandResult(json(nullptr)) : CommandResult(std::unexpected(std::move(r.error()))));
    });
    return json(nullptr);
}

std::unique_ptr<Plugin> opener_plugin() { return std::make_unique<OpenerPlugin>(); }

}  // namespace framework
