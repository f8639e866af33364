#include "framework/plugins.hpp"

namespace framework {

std::unique_ptr<Plugin> fs_plugin() { return std::make_unique<NamedPlugin>("fs"); }

}  // namespace framework
