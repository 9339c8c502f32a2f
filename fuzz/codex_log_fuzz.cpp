// Codex session logs: the session header of the first line and the recent messages of any log.
#include "session_log.hpp"
#include "agents/codex/codex.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto fd = fuzz::memory_file(fuzz_text(data, size));
    FUZZ_CHECK(::lseek(fd.get(), 0, SEEK_SET) == 0);
    if (auto header = agents::codex::read_header(fd.get())) FUZZ_CHECK(util::is_valid_utf8(header->id));
    fuzz::check_log(data, size, models::AgentType::Codex);
    return 0;
}
