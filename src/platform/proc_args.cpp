#include "platform/proc_args.hpp"

#include <cstring>

#include "util/text.hpp"

namespace platform {

std::vector<std::string> parse_procargs2(std::string_view area) {
    std::vector<std::string> args;
    int argc = 0;
    if (area.size() < sizeof argc) return args;
    std::memcpy(&argc, area.data(), sizeof argc);
    if (argc <= 0) return args;
    std::size_t pos = area.find('\0', sizeof argc);
    if (pos == std::string_view::npos) return args;
    pos = area.find_first_not_of('\0', pos);
    // argc comes from the area too: the loop is bounded by the bytes, never by the count.
    while (pos < area.size() && args.size() < static_cast<unsigned>(argc)) {
        std::size_t end = area.find('\0', pos);
        if (end == std::string_view::npos) end = area.size();
        args.push_back(util::to_utf8_lossy(area.substr(pos, end - pos)));
        pos = end + 1;
    }
    return args;
}

}  // namespace platform
