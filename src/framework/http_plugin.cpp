#include "framework/plugins.hpp"

namespace framework {

std::unique_ptr<Plugin> http_plugin() { return std::make_unique<NamedPlugin>("http"); }

}  // namespace framework
