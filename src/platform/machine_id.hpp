#pragma once
// The machine's hardware identifier, the input of the secret store's key.
#include <expected>
#include <string>

namespace platform {

// The identifier of this machine, without surrounding white space.
// On macOS it is the IOPlatformUUID that `ioreg -rd1 -c IOPlatformExpertDevice`
// prints (the text after the "=" of the first line naming IOPlatformUUID,
// without white space and double quotes); when the program cannot be run or
// prints no such line the reason is the failure, or "No matching
// IOPlatformUUID in `ioreg -rd1 -c IOPlatformExpertDevice` command.".
// Here it is the systemd machine id of "/etc/machine-id", else the D-Bus copy
// in "/var/lib/dbus/machine-id"; the reason then names each file's failure,
// such as "empty machine id in /etc/machine-id".
std::expected<std::string, std::string> machine_uid();

}  // namespace platform
