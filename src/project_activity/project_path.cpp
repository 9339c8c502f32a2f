#include "project_activity/project_path.hpp"

#include <unistd.h>

#include "project_activity/line_rules.hpp"
#include "project_activity/project_activity.hpp"
#include "util/git.hpp"
#include "util/text.hpp"

namespace project_activity {

namespace {

constexpr std::size_t kHeadBuffer = 16 << 10;
constexpr int kCwdLines = 32;

}  // namespace

std::optional<std::string> find_cwd(int fd, const agents::usage::Rules& rules, simdjson::dom::parser& parser,
                                    util::ByteBuffer& buf) {
    if (::lseek(fd, 0, SEEK_SET) != 0) return std::nullopt;
    util::LineReader reader(fd, 0, buf, kHeadBuffer, simdjson::SIMDJSON_PADDING);
    nlohmann::json fallback;
    for (int n = 0; n < kCwdLines; ++n) {
        std::string_view line;
        auto status = reader.next(line);
        if (status == util::LineReader::Status::Error) return std::nullopt;
        if (status == util::LineReader::Status::End && line.empty()) return std::nullopt;
        if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (!util::is_valid_utf8(line)) continue;
        agents::usage::Facts facts;
        if (!read_fields(parser, fallback, line, rules.cwd_fields, std::chrono::sys_days{}, facts)) continue;
        if (auto cwd = rules.cwd(facts)) return std::string(*cwd);
    }
    return std::nullopt;
}

std::string project_path_for(const std::string& cwd) {
    if (cwd.find('\0') != std::string::npos) return cwd;
    util::git::Library lib;
    util::git::Buf found;
    if (git_repository_discover(found.get(), cwd.c_str(), 1, nullptr) != 0) return cwd;
    git_repository* raw = nullptr;
    if (git_repository_open(&raw, found.ptr()) != 0) return cwd;
    util::git::RepoPtr repo(raw);
    const char* workdir = git_repository_workdir(repo.get());
    if (!workdir) return cwd;
    std::string top = util::to_utf8_lossy(workdir);
    while (!top.empty() && top.back() == '/') top.pop_back();
    return top;
}

std::string ProjectPaths::get(const std::string& cwd) {
    {
        std::lock_guard lock(mutex_);
        if (auto it = known_.find(cwd); it != known_.end()) return it->second;
    }
    std::string path = project_path_for(cwd);
    std::lock_guard lock(mutex_);
    return known_.emplace(cwd, std::move(path)).first->second;
}

}  // namespace project_activity
