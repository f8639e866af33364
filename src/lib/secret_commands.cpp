/*
 * Registers the commands that read and change the shared secret store. Each handler takes the
 * store's mutex for its whole body, building the JSON answer included, so two calls never see or
 * leave a half-made change. The work is done by the store's own functions or directly on
 * `store->secrets`, and the changing commands share one helper that turns their outcome into an
 * answer.
 */
#include "lib/secret_commands.hpp"

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "framework/app.hpp"
#include "lib/secret_store.hpp"

namespace lib {

using framework::arg;
using framework::CommandResult;
using framework::json;
using framework::state;

namespace {

using Store = std::shared_ptr<SecretStore>;

// Success has no value to report and answers JSON null; a failure answers the error's display
// text, so the caller gets a message and not the store's error type.
CommandResult null_or_error(const std::expected<void, SecretStoreError>& r) {
    if (!r) return std::unexpected(r.error().display());
    return json(nullptr);
}

}  // namespace

void register_secret_commands(framework::CommandTable& table) {
    table.sync("secret_get", state<SecretStore>(), arg<std::string>("key"),
               [](const Store& store, const std::string& key) -> CommandResult {
                   std::lock_guard lock(store->mutex);
                   auto value = lookup_secret(store->secrets, key);
                   // A missing key is no error: it answers null, while a key stored with an empty
                   // value answers "".
                   return value ? json(std::move(*value)) : json(nullptr);
               });

    table.sync("secret_set", state<SecretStore>(), arg<std::string>("key"), arg<std::string>("value"),
               [](const Store& store, const std::string& key, const std::string& value) -> CommandResult {
                   std::lock_guard lock(store->mutex);
                   return null_or_error(set_secret(store->secrets, key, value));
               });

    table.sync("secret_delete", state<SecretStore>(), arg<std::string>("key"),
               [](const Store& store, const std::string& key) -> CommandResult {
                   std::lock_guard lock(store->mutex);
                   return null_or_error(delete_secret(store->secrets, key));
               });

    table.sync("secret_has", state<SecretStore>(), arg<std::string>("key"),
               [](const Store& store, const std::string& key) -> CommandResult {
                   std::lock_guard lock(store->mutex);
                   return json(store->secrets.entries.contains(key));
               });

    table.sync("secret_list", state<SecretStore>(), [](const Store& store) -> CommandResult {
        std::lock_guard lock(store->mutex);
        json names = json::array();
        // Only the names are copied out; each value has to be asked for with `secret_get`.
        for (const auto& [name, value] : store->secrets.entries) names.push_back(name);
        return names;
    });

    table.sync("secret_failed_keys", state<SecretStore>(), [](const Store& store) -> CommandResult {
        std::lock_guard lock(store->mutex);
        return json(store->secrets.failed_keys);
    });

    // `knownKeys` must be given, but everything the store holds is removed.
    table.sync("secret_clear_all", state<SecretStore>(), arg<std::vector<std::string>>("knownKeys"),
               [](const Store& store, const std::vector<std::string>&) -> CommandResult {
                   std::lock_guard lock(store->mutex);
                   return null_or_error(clear_secrets(store->secrets));
               });
}

}  // namespace lib
