#pragma once
// OpenCode: a SQLite database of sessions, messages and their parts (README.md).
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "agents/agent.hpp"

namespace agents::opencode {

const Agent& agent();

// At most 30 sessions, newest first; never fails. Caches, when given, spare unchanged files.
std::vector<models::AgentSession> read_sessions(Caches* caches = nullptr);

// Where OpenCode keeps its database, on every system: OPENCODE_DB, else
// $XDG_DATA_HOME/opencode/opencode.db, else ~/.local/share/opencode/opencode.db (HOME), else the
// older ~/Library/Application Support/opencode/opencode.db; the first that exists.
std::optional<std::string> database_path();

// The daemon's plugin in OpenCode's user config ($XDG_CONFIG_HOME/opencode, else
// ~/.config/opencode): a `file://` entry in the `plugin` list of its config, and the plugin itself
// at <data>/agents/opencode/plugin.js (install.cpp).
util::Status install(const InstallPlace& where);
util::Status uninstall(const InstallPlace& where);
bool installed(const InstallPlace& where);

// The edits install and uninstall make to a config's text: the plugin's `url` added to its
// `plugin` list / taken out again; none when there is nothing to change; an error when the text is
// not read as OpenCode's config.
util::Result<std::optional<std::string>> config_with_plugin(const std::string& text, const std::string& url);
util::Result<std::optional<std::string>> config_without_plugin(const std::string& text, const std::string& url);

// The plugin's text (plugin.js), built into the program.
std::string_view plugin_source();

// What one call of the plugin says, and the answer it passes on (channel.cpp).
std::optional<ChannelEvent> channel_event(std::string_view name, const nlohmann::json& body);
std::string approval_answer(const ChannelDecision& decision);

}  // namespace agents::opencode
