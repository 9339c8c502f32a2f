// OpenCode's config as install and uninstall edit it (JSON with comments and trailing commas):
// never fails, adding the plugin's entry twice changes nothing the second time, and taking it out
// gives back the user's text byte for byte.
#include <string>

#include "agents/opencode/opencode.hpp"
#include "fuzz_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(fuzz_text(data, size));
    const std::string url = "file:///home/me/.kestrin/agents/opencode/plugin.js";
    (void)agents::opencode::config_without_plugin(text, url);
    auto added = agents::opencode::config_with_plugin(text, url);
    if (!added || !*added) return 0;
    auto again = agents::opencode::config_with_plugin(**added, url);
    FUZZ_CHECK(again && !*again);
    auto removed = agents::opencode::config_without_plugin(**added, url);
    FUZZ_CHECK(removed && *removed && **removed == text);
    return 0;
}
