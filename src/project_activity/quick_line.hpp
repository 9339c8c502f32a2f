#pragma once
// A quick look at a log line.
//
// Building a whole document per line costs most of a refresh, since tool results make lines long.
// The quick look walks the line with simdjson's on-demand API, which steps over long strings
// without copying them, and reads only the members the agent's usage rules name
// (agents/usage.hpp), handing them to the same rule the full parse does. A line it counts has been
// checked to be well-formed JSON throughout (structure, numbers, literals, escapes), so the
// outcome is the one a full parse gives; whatever it cannot settle is left to the full parse.
#include <chrono>
#include <cstddef>
#include <string_view>

#include <simdjson.h>

#include "project_activity/project_activity.hpp"

namespace project_activity {

class QuickLook {
public:
    // `room`: bytes readable from line.data(), at least line.size() + SIMDJSON_PADDING.
    LineLook look(std::string_view line, std::size_t room, const agents::usage::Rules& rules,
                  std::chrono::sys_days window_start, LineCount& out);

    // Gives back the memory a very long line made the parser take.
    void trim(std::size_t keep) {
        if (parser_.capacity() > keep) parser_ = simdjson::ondemand::parser();
    }

private:
    simdjson::ondemand::parser parser_;
};

}  // namespace project_activity
