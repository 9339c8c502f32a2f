// Claude Code's hooks for sessions the daemon did not start: a plugin of command hooks that run
// the small hook program beside the daemon's (`mosswell-hook claude <Event>`), registered in the user's
// ~/.claude/settings.json by two members inserted as text and removed as the same text, so that
// every other byte of the file stays as the user wrote it.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "agents/channel.hpp"
#include "agents/claude/claude.hpp"
#include "util/file.hpp"
#include "util/unique_fd.hpp"

namespace agents::claude {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kName = "mosswell";            // the marketplace's and the plugin's
constexpr std::string_view kPluginKey = "mosswell@mosswell";
constexpr std::string_view kMarketplaces = "extraKnownMarketplaces";
constexpr std::string_view kEnabled = "enabledPlugins";

// The events the plugin hands on, and how long Claude Code lets each hook run (seconds). A
// permission request waits for a decision as long as the daemon lets it; the others answer at once.
struct HookEvent {
    std::string_view name;
    int timeout;
};
constexpr HookEvent kEvents[] = {
    {"PermissionRequest", 86400}, {"PostToolUse", 10}, {"Notification", 10}, {"Stop", 10}, {"SessionEnd", 10},
};

fs::path marketplace_dir(const InstallPlace& where) { return channel::folder(where.data_dir) / "claude"; }
fs::path settings_path(const InstallPlace& where) { return where.home / ".claude" / "settings.json"; }

std::string shell_quote(const std::string& s) {
    std::string out = "'";
    for (char c : s) {
        if (c == '\'') out += "'\\''";
        else out += c;
    }
    return out + "'";
}

std::string string_of(const nlohmann::json& body, const char* name) {
    auto it = body.find(name);
    return it != body.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// ---- the settings file as text ----

struct Text {
    std::string bytes;
    bool existed = false;
};

util::Result<Text> read_text(const fs::path& path) {
    util::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) {
        if (errno == ENOENT) return Text{};
        return util::Error{std::strerror(errno), errno, "open " + path.string()};
    }
    Text t;
    t.existed = true;
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return util::Error{std::strerror(errno), errno, "read " + path.string()};
        if (n == 0) break;
        t.bytes.append(buf, static_cast<std::size_t>(n));
    }
    return t;
}

// Replaced whole through a file beside it, keeping the mode of the one it replaces (a link is
// followed, so a settings file kept elsewhere stays there).
util::Status write_text(const fs::path& given, const std::string& bytes, mode_t mode) {
    std::error_code ec;
    fs::path path = given;
    if (fs::is_symlink(fs::symlink_status(given, ec))) {
        path = fs::canonical(given, ec);
        if (ec) return util::Error{ec.message(), ec.value(), "resolve " + given.string()};
    }
    fs::create_directories(path.parent_path(), ec);
    return util::replace_file(path, bytes, mode);
}

mode_t mode_of(const fs::path& path, mode_t otherwise) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : otherwise;
}

// Where the members of an object begin in text already known to be valid JSON: just past its
// "{", whether it has any, and for each member the offset of its value.
struct ObjectShape {
    std::size_t open = 0;  // just past "{"
    bool empty = true;
    std::vector<std::pair<std::string, std::size_t>> values;
};

std::size_t skip_space(std::string_view t, std::size_t i) {
    while (i < t.size() && (t[i] == ' ' || t[i] == '\t' || t[i] == '\n' || t[i] == '\r')) ++i;
    return i;
}

std::size_t skip_string(std::string_view t, std::size_t i) {  // at the opening quote; past the closing one
    for (++i; i < t.size(); ++i) {
        if (t[i] == '\\') ++i;
        else if (t[i] == '"') return i + 1;
    }
    return t.size();
}

std::size_t skip_value(std::string_view t, std::size_t i) {
    if (i >= t.size()) return i;
    if (t[i] == '"') return skip_string(t, i);
    if (t[i] == '{' || t[i] == '[') {
        int depth = 0;
        for (; i < t.size(); ++i) {
            if (t[i] == '"') {
                i = skip_string(t, i) - 1;
            } else if (t[i] == '{' || t[i] == '[') {
                ++depth;
            } else if (t[i] == '}' || t[i] == ']') {
                if (--depth == 0) return i + 1;
            }
        }
        return i;
    }
    while (i < t.size() && t[i] != ',' && t[i] != '}' && t[i] != ']' && t[i] != ' ' && t[i] != '\n' && t[i] != '\r' &&
           t[i] != '\t')
        ++i;
    return i;
}

ObjectShape object_at(std::string_view t, std::size_t at) {
    ObjectShape shape;
    std::size_t i = skip_space(t, at);
    shape.open = i + 1;
    i = skip_space(t, i + 1);
    while (i < t.size() && t[i] == '"') {
        shape.empty = false;
        std::size_t key_end = skip_string(t, i);
        auto parsed = nlohmann::json::parse(t.substr(i, key_end - i), nullptr, false);
        std::string key = parsed.is_string() ? parsed.get<std::string>() : std::string();
        i = skip_space(t, key_end);
        i = skip_space(t, i + 1);  // past ':'
        shape.values.emplace_back(std::move(key), i);
        i = skip_space(t, skip_value(t, i));
        if (i < t.size() && t[i] == ',') i = skip_space(t, i + 1);
    }
    return shape;
}

std::optional<std::size_t> value_of(const ObjectShape& shape, std::string_view key) {
    std::optional<std::size_t> found;
    for (const auto& [k, at] : shape.values)
        if (k == key) found = at;  // the last one, as a JSON reader takes it
    return found;
}

std::string quoted(std::string_view s) { return nlohmann::json(std::string(s)).dump(); }

// The texts install puts in: a member of its own in an existing object ("inner"), or the whole
// member holding it where the file had none ("outer"); "," follows when the object had others.
std::string marketplace_entry(const InstallPlace& where) {
    nlohmann::json source = {{"source", {{"source", "directory"}, {"path", marketplace_dir(where).string()}}}};
    return quoted(kName) + ": " + source.dump();
}
std::string enabled_entry() { return quoted(kPluginKey) + ": true"; }
std::string inner(const std::string& entry) { return "\n    " + entry; }
std::string outer(std::string_view key, const std::string& entry) {
    return "\n  " + quoted(key) + ": {" + inner(entry) + "\n  }";
}

// The user's settings with one of the two members added, where it is not there yet.
void insert_member(std::string& text, std::string_view key, std::string_view name, const std::string& entry) {
    ObjectShape top = object_at(text, 0);
    if (auto at = value_of(top, key)) {
        ObjectShape obj = object_at(text, *at);
        if (value_of(obj, name)) return;
        text.insert(obj.open, inner(entry) + (obj.empty ? "" : ","));
        return;
    }
    text.insert(top.open, outer(key, entry) + (top.empty ? "" : ","));
}

// The text install put in, taken out again; false when it is not found as written.
bool remove_member(std::string& text, std::string_view key, const std::string& entry) {
    for (const std::string& piece : {outer(key, entry), inner(entry)}) {
        for (const std::string& form : {piece + ",", piece}) {
            auto at = text.find(form);
            if (at != std::string::npos) {
                text.erase(at, form.size());
                return true;
            }
        }
    }
    return false;
}

util::Result<nlohmann::json> parse_settings(const fs::path& path, const std::string& bytes) {
    try {
        auto value = nlohmann::json::parse(bytes);
        if (!value.is_object()) return util::Error{"it does not hold a JSON object", 0, path.string()};
        for (auto key : {kMarketplaces, kEnabled}) {
            auto it = value.find(std::string(key));
            if (it != value.end() && !it->is_object())
                return util::Error{"\"" + std::string(key) + "\" is not an object", 0, path.string()};
        }
        return value;
    } catch (const nlohmann::json::exception& e) {
        return util::Error{std::string("it is not valid JSON (") + e.what() + ")", 0, path.string()};
    }
}

// The skeleton install writes where the user had no settings file: uninstall removes the file
// again when that is all that is left.
constexpr std::string_view kEmptySettings = "{\n}\n";

// ---- the plugin's files ----

// The small hook program beside the daemon's when there is one (it starts in milliseconds, where
// the daemon's own program takes tens), else the daemon's `hook` command, which does the same.
std::string hook_command(const InstallPlace& where) {
    auto small = where.program.parent_path() / "mosswell-hook";
    if (!where.program.has_parent_path() || ::access(small.c_str(), X_OK) != 0)
        return shell_quote(where.program.string()) + " hook";
    return shell_quote(small.string());
}

util::Status write_plugin(const InstallPlace& where) {
    fs::path root = marketplace_dir(where);
    std::string name(kName);
    nlohmann::json marketplace = {
        {"name", name},
        {"owner", {{"name", "mosswell-daemon"}}},
        {"plugins", nlohmann::json::array({{{"name", name},
                                            {"source", "./" + name},
                                            {"description", "Approvals and notices of this machine's sessions on the phone"}}})}};
    nlohmann::json plugin = {{"name", name},
                             {"version", "1.0.0"},
                             {"description", "Hands permission requests and turn ends to mosswell-daemon"}};
    nlohmann::json hooks = nlohmann::json::object();
    for (const auto& e : kEvents) {
        std::string command = hook_command(where) + " claude " + std::string(e.name);
        hooks[std::string(e.name)] = nlohmann::json::array(
            {{{"hooks", nlohmann::json::array({{{"type", "command"}, {"command", command}, {"timeout", e.timeout}}})}}});
    }
    std::pair<fs::path, nlohmann::json> files[] = {
        {root / ".claude-plugin" / "marketplace.json", marketplace},
        {root / name / ".claude-plugin" / "plugin.json", plugin},
        {root / name / "hooks" / "hooks.json", nlohmann::json{{"hooks", hooks}}},
    };
    for (auto& [path, value] : files) {
        std::error_code ec;
        fs::create_directories(path.parent_path(), ec);
        if (ec) return util::Error{ec.message(), ec.value(), "create " + path.parent_path().string()};
        if (auto st = write_text(path, value.dump(2) + "\n", 0600); !st) return st;
    }
    return util::success();
}

// ---- the members of the agent ----

util::Status install(const InstallPlace& where) {
    fs::path path = settings_path(where);
    auto read = read_text(path);
    if (!read) return read.error();
    std::string text = read->existed ? read->bytes : std::string(kEmptySettings);
    auto parsed = parse_settings(path, text);
    if (!parsed) return parsed.error();
    if (auto st = write_plugin(where); !st) return st;

    std::string next = text;
    insert_member(next, kEnabled, kPluginKey, enabled_entry());
    insert_member(next, kMarketplaces, kName, marketplace_entry(where));
    if (read->existed && next == read->bytes) return util::success();
    return write_text(path, next, mode_of(path, 0600));
}

util::Status uninstall(const InstallPlace& where) {
    fs::path path = settings_path(where);
    auto read = read_text(path);
    if (!read) return read.error();
    if (read->existed) {
        auto parsed = parse_settings(path, read->bytes);
        if (!parsed) return parsed.error();
        std::string next = read->bytes;
        remove_member(next, kMarketplaces, marketplace_entry(where));
        remove_member(next, kEnabled, enabled_entry());
        if (next != read->bytes) {
            if (next == kEmptySettings) {
                if (::unlink(path.c_str()) != 0) return util::Error{std::strerror(errno), errno, "remove " + path.string()};
            } else if (auto st = write_text(path, next, mode_of(path, 0600)); !st) {
                return st;
            }
        }
    }
    std::error_code ec;
    fs::remove_all(marketplace_dir(where), ec);
    if (ec) return util::Error{ec.message(), ec.value(), "remove " + marketplace_dir(where).string()};
    return util::success();
}

bool installed(const InstallPlace& where) {
    std::error_code ec;
    if (!fs::exists(marketplace_dir(where) / std::string(kName) / "hooks" / "hooks.json", ec)) return false;
    auto read = read_text(settings_path(where));
    if (!read || !read->existed) return false;
    auto parsed = parse_settings(settings_path(where), read->bytes);
    if (!parsed) return false;
    auto& s = *parsed;
    auto m = s.find(std::string(kMarketplaces));
    auto e = s.find(std::string(kEnabled));
    if (m == s.end() || e == s.end() || !m->contains(std::string(kName))) return false;
    auto flag = e->find(std::string(kPluginKey));
    return flag != e->end() && flag->is_boolean() && flag->get<bool>();
}

std::optional<ChannelEvent> channel_event(std::string_view name, const nlohmann::json& body) {
    ChannelEvent ev;
    ev.session_id = string_of(body, "session_id");
    if (auto cwd = string_of(body, "cwd"); !cwd.empty()) ev.cwd = cwd;
    if (name == "PermissionRequest") {
        ev.kind = ChannelEvent::Kind::Permission;
        ev.tool_name = string_of(body, "tool_name");
        if (auto it = body.find("tool_input"); it != body.end()) ev.tool_input = *it;
    } else if (name == "PostToolUse") {
        // The tool ran: a request of the session for this very use was answered Yes at the keyboard.
        ev.kind = ChannelEvent::Kind::Resolved;
        ev.tool_name = string_of(body, "tool_name");
        if (auto it = body.find("tool_input"); it != body.end()) ev.tool_input = *it;
        ev.tool_use_id = string_of(body, "tool_use_id");
    } else if (name == "Notification") {
        ev.kind = ChannelEvent::Kind::Attention;
        std::string type = string_of(body, "notification_type");
        ev.reason = type == "permission_prompt" ? "permission" : type == "idle_prompt" ? "idle" : "question";
        ev.message = string_of(body, "message");
    } else if (name == "Stop") {
        ev.kind = ChannelEvent::Kind::Turn;
        ev.message = string_of(body, "last_assistant_message");
    } else if (name == "SessionEnd") {
        ev.kind = ChannelEvent::Kind::SessionEnd;
        ev.reason = string_of(body, "reason");
    } else {
        ev.kind = ChannelEvent::Kind::Other;
    }
    if (ev.kind != ChannelEvent::Kind::Other && ev.session_id.empty()) return std::nullopt;
    return ev;
}

std::string approval_answer(const ChannelDecision& decision) {
    nlohmann::json d = {{"behavior", decision.allow ? "allow" : "deny"}};
    if (!decision.allow && !decision.message.empty()) d["message"] = decision.message;
    return nlohmann::json{{"hookSpecificOutput", {{"hookEventName", "PermissionRequest"}, {"decision", d}}}}.dump();
}

}  // namespace

util::Status install_hooks(const InstallPlace& where) { return install(where); }
util::Status uninstall_hooks(const InstallPlace& where) { return uninstall(where); }
bool hooks_installed(const InstallPlace& where) { return installed(where); }
std::optional<ChannelEvent> hook_event(std::string_view name, const nlohmann::json& body) {
    return channel_event(name, body);
}
std::string hook_answer(const ChannelDecision& decision) { return approval_answer(decision); }

}  // namespace agents::claude
