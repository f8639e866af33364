/*
 * Makes the opener plugin, which here carries only its name.
 */
#include "framework/plugins.hpp"

namespace framework {

std::unique_ptr<Plugin> opener_plugin() { return std::make_unique<NamedPlugin>("opener"); }

}  // namespace framework
