#pragma once
// The seven commands of the secret store.
#include "framework/commands.hpp"

namespace lib {

// secret_get, secret_set, secret_delete, secret_has, secret_list,
// secret_failed_keys, secret_clear_all: synchronous, on the managed SecretStore.
namespace secret_commands {
framework::Command secret_get();
framework::Command secret_set();
framework::Command secret_delete();
framework::Command secret_has();
framework::Command secret_list();
framework::Command secret_failed_keys();
framework::Command secret_clear_all();
}  // namespace secret_commands

}  // namespace lib
