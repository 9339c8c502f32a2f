#include "platform/config_dir.hpp"

namespace platform {

std::string osascript_path() { return "/usr/bin/osascript"; }

}  // namespace platform
