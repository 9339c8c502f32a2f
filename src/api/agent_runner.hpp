#pragma once
// Building the command that opens a new agent conversation in a Terminal window.
#include <string>
#include <string_view>

namespace agent_runner {

// Makes text safe inside an AppleScript string literal: backslashes doubled, double quotes
// escaped, and every line feed and carriage return turned into one space each.
std::string apple_script_escape(std::string_view text);

// Single-quotes text for a POSIX shell; an embedded quote becomes '\''.
std::string shell_quote(std::string_view text);

// The one-line AppleScript that has Terminal change into cwd and run the agent there.
std::string terminal_script(std::string_view cwd, std::string_view agent);

}  // namespace agent_runner
