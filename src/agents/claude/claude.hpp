#pragma once
// Claude Code: JSON Lines logs, one folder per project under ~/.claude/projects (README.md).
#include <optional>
#include <string>
#include <vector>

#include "agents/agent.hpp"

namespace agents::claude {

const Agent& agent();

// At most 30 sessions, newest first; never fails. Caches, when given, spare unchanged files.
std::vector<models::AgentSession> read_sessions(Caches* caches = nullptr);

// The first non-empty "cwd" string of a log's lines: the folder name cannot tell "-", "_", "."
// and "/" apart, the log can. Kept while the file is the same file and did not shrink.
std::optional<std::string> log_cwd(const std::string& path, Caches* caches);

// The same, from the start of an open log.
std::optional<std::string> read_log_cwd(int fd);

// The --settings value that sends its permission requests to `url`, waiting `timeout_secs`.
std::string hook_settings(const std::string& url, int timeout_secs);

// The plugin of hooks for sessions started elsewhere (hooks.cpp): the Agent members of the same
// names.
util::Status install_hooks(const InstallPlace& where);
util::Status uninstall_hooks(const InstallPlace& where);
bool hooks_installed(const InstallPlace& where);
std::optional<ChannelEvent> hook_event(std::string_view name, const nlohmann::json& body);
std::string hook_answer(const ChannelDecision& decision);

}  // namespace agents::claude
