#pragma once
// Which project a log belongs to: the session's working directory, read from the head of the
// log, and the top of the git working tree that holds it.
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include <simdjson.h>

#include "agents/usage.hpp"
#include "util/line_reader.hpp"

namespace project_activity {

// The session's working directory, from the first lines of the file.
// Reads from the start of `fd`, whatever its position.
std::optional<std::string> find_cwd(int fd, const agents::usage::Rules& rules, simdjson::dom::parser& parser,
                                    util::ByteBuffer& buf);

// Project paths by working directory, shared by the scans of one pass: the repository lookup
// costs more than all the lines of a small file.
class ProjectPaths {
public:
    std::string get(const std::string& cwd);

private:
    std::mutex mutex_;
    std::unordered_map<std::string, std::string> known_;
};

}  // namespace project_activity
