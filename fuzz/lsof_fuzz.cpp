// lsof's listing of listening sockets: any output, however mangled, gives a port map.
#include "fuzz_check.hpp"
#include "process_watcher.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto text = fuzz_text(data, size);
    auto map = process_watcher::parse_lsof_output(text);
    // One port per line at most, and the header line gives none.
    std::size_t lines = 0, ports = 0;
    for (char c : text) lines += c == '\n';
    for (const auto& [pid, list] : map) {
        FUZZ_CHECK(!list.empty());
        ports += list.size();
    }
    FUZZ_CHECK(ports <= lines);
    return 0;
}
