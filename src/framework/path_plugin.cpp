/*
 * Makes the path plugin, a NamedPlugin with nothing but a name.
 */
#include "framework/plugins.hpp"

namespace framework {

std::unique_ptr<Plugin> path_plugin() { return std::make_unique<NamedPlugin>("path"); }

}  // namespace framework
