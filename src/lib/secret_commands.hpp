#pragma once
// The seven commands of the secret store.
#include "framework/commands.hpp"

namespace lib {

// secret_get, secret_set, secret_delete, secret_has, secret_list,
// secret_failed_keys, secret_clear_all: synchronous, on the managed SecretStore.
void register_secret_commands(framework::CommandTable& table);

}  // namespace lib
