#pragma once
// Per-project usage summary records (filled by project activity aggregation).
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "util/time.hpp"

namespace project_activity {

struct ActivityDay {
    std::string date;
    std::uint32_t messages = 0;
    std::uint64_t input_tokens = 0;
    std::uint64_t output_tokens = 0;
    std::uint64_t cache_tokens = 0;
    bool operator==(const ActivityDay&) const = default;
};

struct ProjectActivity {
    std::string project_path;
    std::string project_name;
    std::vector<ActivityDay> days;
    std::optional<util::Timestamp> last_activity;
    std::uint32_t total_messages = 0;
    std::uint64_t total_tokens = 0;
    bool operator==(const ProjectActivity&) const = default;
};

inline nlohmann::json to_json(const ActivityDay& d) {
    return {{"date", d.date},
            {"messages", d.messages},
            {"inputTokens", d.input_tokens},
            {"outputTokens", d.output_tokens},
            {"cacheTokens", d.cache_tokens}};
}

inline nlohmann::json to_json(const ProjectActivity& p) {
    auto days = nlohmann::json::array();
    for (const auto& d : p.days) days.push_back(to_json(d));
    return {{"projectPath", p.project_path},
            {"projectName", p.project_name},
            {"days", std::move(days)},
            {"lastActivity", p.last_activity ? nlohmann::json(util::format_rfc3339_z(*p.last_activity))
                                             : nlohmann::json(nullptr)},
            {"totalMessages", p.total_messages},
            {"totalTokens", p.total_tokens}};
}

}  // namespace project_activity
