#pragma once
// The rules that make a log line count, read from a whole parsed document: simdjson's, or
// nlohmann's for the lines simdjson refuses.
#include <chrono>
#include <initializer_list>
#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>
#include <simdjson.h>

#include "project_activity/project_activity.hpp"

namespace project_activity {

// A "timestamp" text that counts: a time whose UTC date is not before the window.
std::optional<util::Timestamp> time_in_window(std::string_view text, std::chrono::sys_days window_start);

// The "type" values that count a message; a Codex "response_item" counts only when it is a user's
// or assistant's message (see count_parsed).
inline bool counts_as_message(std::string_view type, bool codex) {
    return codex ? type == "response_item" : (type == "user" || type == "assistant");
}

// The fallback parse for lines the main parser refuses. Where a member name repeats, the first
// one is kept, as the main parser and the quick look read it; nlohmann would keep the last.
nlohmann::json parse_keeping_first(std::string_view line);

std::optional<std::string_view> string_member(const nlohmann::json& obj, const char* key);
const nlohmann::json* json_at(const nlohmann::json& doc, std::initializer_list<const char*> path);

// The full parse of one line (which must be UTF-8). Nothing when the line is not counted.
std::optional<LineCount> count_parsed(simdjson::dom::parser& parser, std::string_view line, bool codex,
                                      std::chrono::sys_days window_start);

}  // namespace project_activity
