#include "api/agent_runner.hpp"

namespace agent_runner {

std::string apple_script_escape(std::string_view text) {
    std::string out;
    out.reserve(text.size() + text.size() / 8);
    for (char c : text) {
        switch (c) {
            case '\\': out += "\\\\"; break;
            case '"': out += "\\\""; break;
            case '\n':
            case '\r': out += ' '; break;
            default: out += c;
        }
    }
    return out;
}

std::string shell_quote(std::string_view text) {
    std::string out = "'";
    for (char c : text) {
        if (c == '\'')
            out += "'\\''";
        else
            out += c;
    }
    out += '\'';
    return out;
}

std::string terminal_script(std::string_view cwd, std::string_view agent) {
    std::string command = "cd " + shell_quote(cwd) + " && " + std::string(agent);
    return "tell application \"Terminal\" to do script \"" + apple_script_escape(command) + "\"";
}

}  // namespace agent_runner
