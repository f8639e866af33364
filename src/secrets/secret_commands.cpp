/*
 * Builds the framework commands through which the main window reads and changes the secret store.
 * Each handler gets the managed SecretStore, locks its mutex for the whole call and works on
 * `store->secrets`. Lookups and lists answer from memory, while set, delete and clear also rewrite
 * the file before they return. The store's functions take no lock themselves, so the handler's
 * lock is what keeps two commands from mixing changes or writing the same temporary file at once.
 */
#include "secrets/secret_commands.hpp"

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "framework/app.hpp"
#include "framework/grants.hpp"
#include "secrets/secret_store.hpp"

namespace lib {

using framework::arg;
using framework::CommandResult;
using framework::json;
using framework::state;

namespace {

using Store = std::shared_ptr<SecretStore>;

// Gives JSON null on success, matching the declared Null return, or the error's display text,
// which starts with `io error: ` or `backend error: `.
CommandResult null_or_error(const std::expected<void, SecretStoreError>& r) {
    if (!r) return std::unexpected(r.error().display());
    return json(nullptr);
}

}  // namespace

namespace secret_commands {

framework::Command secret_get() {
    return framework::sync_command("secret_get", framework::returns<std::optional<std::string>>(), state<SecretStore>(),
                                   arg<std::string>("key"),
                                   [](const Store& store, const std::string& key) -> CommandResult {
                                       std::lock_guard lock(store->mutex);
                                       // The lookup returns a copy, so it can be moved into the
                                       // JSON without touching the store. A missing key answers
                                       // null, a stored empty string an empty string.
                                       auto value = lookup_secret(store->secrets, key);
                                       return value ? json(std::move(*value)) : json(nullptr);
                                   })
        .allow({framework::kMainWindow});
}

framework::Command secret_set() {
    return framework::sync_command(
               "secret_set", framework::returns<framework::Null>(), state<SecretStore>(), arg<std::string>("key"),
               arg<std::string>("value"),
               [](const Store& store, const std::string& key, const std::string& value) -> CommandResult {
                   std::lock_guard lock(store->mutex);
                   // The lock is held through the disk write too. When that write fails, memory is
                   // back in its earlier state before the error text is made.
                   return null_or_error(set_secret(store->secrets, key, value));
               })
        .allow({framework::kMainWindow});
}

framework::Command secret_delete() {
    return framework::sync_command("secret_delete", framework::returns<framework::Null>(), state<SecretStore>(),
                                   arg<std::string>("key"),
                                   [](const Store& store, const std::string& key) -> CommandResult {
                                       std::lock_guard lock(store->mutex);
                                       // A key that is not stored is no error: the same entries
                                       // are written again.
                                       return null_or_error(delete_secret(store->secrets, key));
                                   })
        .allow({framework::kMainWindow});
}

framework::Command secret_has() {
    return framework::sync_command("secret_has", framework::returns<bool>(), state<SecretStore>(),
                                   arg<std::string>("key"),
                                   [](const Store& store, const std::string& key) -> CommandResult {
                                       std::lock_guard lock(store->mutex);
                                       // Looks only at decrypted entries, so a key listed in
                                       // `failed_keys` answers false.
                                       return json(store->secrets.entries.contains(key));
                                   })
        .allow({framework::kMainWindow});
}

framework::Command secret_list() {
    return framework::sync_command("secret_list", framework::returns<std::vector<std::string>>(), state<SecretStore>(),
                                   [](const Store& store) -> CommandResult {
                                       std::lock_guard lock(store->mutex);
                                       // Starting from an array makes an empty store answer `[]`
                                       // and not null.
                                       json names = json::array();
                                       for (const auto& [name, value] : store->secrets.entries) names.push_back(name);
                                       return names;
                                   })
        .allow({framework::kMainWindow});
}

framework::Command secret_failed_keys() {
    return framework::sync_command("secret_failed_keys", framework::returns<std::vector<std::string>>(),
                                   state<SecretStore>(),
                                   [](const Store& store) -> CommandResult {
                                       std::lock_guard lock(store->mutex);
                                       // Setting or deleting such a key, or clearing everything,
                                       // takes it off this list once the write succeeds.
                                       return json(store->secrets.failed_keys);
                                   })
        .allow({framework::kMainWindow});
}

// `knownKeys` must be given, but everything the store holds is removed.
framework::Command secret_clear_all() {
    return framework::sync_command("secret_clear_all", framework::returns<framework::Null>(), state<SecretStore>(),
                                   arg<std::vector<std::string>>("knownKeys"),
                                   [](const Store& store, const std::vector<std::string>&) -> CommandResult {
                                       std::lock_guard lock(store->mutex);
                                       // The file is rewritten with no entries, not removed, and
                                       // the failed keys are forgotten too.
                                       return null_or_error(clear_secrets(store->secrets));
                                   })
        .allow({framework::kMainWindow});
}

}  // namespace secret_commands

}  // namespace lib
