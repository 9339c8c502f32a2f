#pragma once
// Counting the complete lines of one log file from an offset on.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>

#include <simdjson.h>

#include "project_activity/project_activity.hpp"
#include "project_activity/project_path.hpp"
#include "project_activity/quick_line.hpp"
#include "util/line_reader.hpp"

namespace project_activity {

// Buffers and parsers one scanning thread reuses from file to file.
class Scanner {
public:
    // `paths`: the lookups shared by a pass, or none.
    // `totals`, `message_id`: as the scan up to `start` left them, kept with the offset.
    std::optional<ScanResult> scan(const std::filesystem::path& path, models::AgentType agent,
                                   std::chrono::sys_days window_start, std::uint64_t start, ProjectPaths* paths,
                                   std::optional<TokenTotals> totals = std::nullopt,
                                   std::optional<std::string> message_id = std::nullopt);

private:
    // What a very long line made grow is not kept for the files after it.
    void trim();

    util::ByteBuffer buf_, head_;
    simdjson::dom::parser dom_;
    QuickLook quick_;
};

}  // namespace project_activity
