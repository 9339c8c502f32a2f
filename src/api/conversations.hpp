#pragma once
// Opening a new agent conversation in a Terminal window.
#include <string>
#include <string_view>

#include "api/response.hpp"

namespace api {

// The whole of POST /conversations once the body has been read, with the AppleScript runner
// to start.
Response launch_conversation(std::string_view agent_type, const std::string& cwd, const std::string& osascript);

}  // namespace api
