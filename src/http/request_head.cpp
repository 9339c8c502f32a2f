#include "http/request_head.hpp"

namespace http_server {

bool iequals_ascii(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

std::optional<std::string> raw_authorization(std::string_view block) {
    auto eol = block.find("\r\n");
    while (eol != std::string_view::npos) {
        block.remove_prefix(eol + 2);
        eol = block.find("\r\n");
        std::string_view line = block.substr(0, eol);
        auto colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        if (!iequals_ascii(line.substr(0, colon), "authorization")) continue;
        std::string_view value = line.substr(colon + 1);
        while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
        std::string whole(value);
        // Continuation lines (obsolete folding) belong to the value: each fold counts as one space,
        // as the HTTP parser reads it.
        while (eol != std::string_view::npos && eol + 2 < block.size() &&
               (block[eol + 2] == ' ' || block[eol + 2] == '\t')) {
            block.remove_prefix(eol + 2);
            eol = block.find("\r\n");
            whole += ' ';
            whole += block.substr(0, eol);
        }
        return whole;
    }
    return std::nullopt;
}

}  // namespace http_server
