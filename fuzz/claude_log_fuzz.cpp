// Claude Code session logs: the recent user and assistant messages of any log.
#include "session_log.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::check_log(data, size, models::AgentType::Claude);
    return 0;
}
