#pragma once
// The bridge's global interface: the object window.__TARNIX__ that the host
// puts into every page, for pages that carry no interface modules of their
// own (the companion windows). It speaks the same transports as the
// interface's bridge and is frozen, so page scripts cannot replace any part.
#include <span>
#include <string>

namespace framework {

// The script that defines window.__TARNIX__ (after __TARNIX_INTERNALS__):
//   core.invoke(command, args)        -> promise of the result
//   event.listen(event, handler)      -> promise of the unlisten function
//   event.unlisten(event, eventId), event.emit(event, payload),
//   event.emitTo(target, event, payload)
//   {plugin}.invoke(command, args)    -> core.invoke("plugin:{plugin}|" + command, args)
// one namespace per name in `plugins` (names that are not plain words, or
// that would hide core or event, are left out).
std::string global_bridge_script(std::span<const std::string> plugins);

}  // namespace framework
