#pragma once
// The full parse of a log line: the fields an agent's usage rules name (agents/usage.hpp), read
// from a whole parsed document (simdjson's, or nlohmann's for the lines simdjson refuses).
#include <chrono>
#include <optional>
#include <span>
#include <string_view>

#include <nlohmann/json.hpp>
#include <simdjson.h>

#include "project_activity/project_activity.hpp"

namespace project_activity {

// A "timestamp" text that counts: a time whose UTC date is not before the window.
std::optional<util::Timestamp> time_in_window(std::string_view text, std::chrono::sys_days window_start);

// The fallback parse for lines the main parser refuses. Where a member name repeats, the first
// one is kept, as the main parser and the quick look read it; nlohmann would keep the last.
nlohmann::json parse_keeping_first(std::string_view line);

// The fields of a line (which must be UTF-8) into `facts`, which point into the parser's document
// or `fallback`; false when the line is no JSON object. Numbers beyond 64 bits, which simdjson
// refuses, are read by the fallback parse and count as 0.
bool read_fields(simdjson::dom::parser& parser, nlohmann::json& fallback, std::string_view line,
                 std::span<const agents::usage::Field> fields, std::chrono::sys_days window_start,
                 agents::usage::Facts& facts);

// The full parse of one line (which must be UTF-8). Nothing when the line is not counted.
std::optional<LineCount> count_parsed(simdjson::dom::parser& parser, std::string_view line,
                                      const agents::usage::Rules& rules, std::chrono::sys_days window_start);

}  // namespace project_activity
