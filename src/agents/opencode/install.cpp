// The daemon's plugin in OpenCode's user config: one `file://` entry in the `plugin` list of
// its config file, and the plugin itself in the daemon's data folder. The config is edited as
// text, so that every other byte (comments, order, spacing) stays as the user wrote it, and
// uninstall takes out exactly the text install put in.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "agents/channel.hpp"
#include "agents/opencode/opencode.hpp"
#include "util/file.hpp"
#include "util/unique_fd.hpp"

namespace agents::opencode {

namespace fs = std::filesystem;

namespace {

// The files OpenCode reads its user config from, in its order.
constexpr const char* kConfigNames[] = {"config.json", "opencode.json", "opencode.jsonc"};
// Where a config is made when there is none.
constexpr const char* kNewConfig = "opencode.json";

// Byte offsets into the scanned text, with `end` one past the last byte, so `end - begin` is the
// length that `cut` and the erasing edits use. In {"a":1} the key's span is 1 to 4 and the value's
// is 5 to 6.
struct Span {
    std::size_t begin = 0, end = 0;
};

struct Member {
    Span key;  // the key with its quotes
    Span value;
};

// JSON with comments and trailing commas, as OpenCode reads its config: only what the edits need
// (the top object's members, an array's elements) is kept.
class Scanner {
public:
    // Only a view is kept: the text must outlive the scanner, and the spans it gives fit that very
    // text, not an edited copy.
    explicit Scanner(std::string_view text) : s_(text) {}

    // The top object and its members; none when the text is not one object.
    std::optional<std::pair<Span, std::vector<Member>>> top() {
        i_ = 0;
        if (s_.size() >= 3 && s_.substr(0, 3) == "\xEF\xBB\xBF") i_ = 3;  // a byte order mark
        skip();
        if (!ok_ || i_ >= s_.size() || s_[i_] != '{') return std::nullopt;
        std::vector<Member> members;
        Span obj{i_, 0};
        ++i_;
        // One member a pass. After a comma the loop starts again and may meet the closing brace at
        // once, which is how {"a":1,} is accepted; {,} is refused, since string() finds no quote
        // at the comma.
        for (;;) {
            skip();
            if (!ok_ || i_ >= s_.size()) return std::nullopt;
            if (s_[i_] == '}') break;
            Member m;
            auto key = string();
            if (!key) return std::nullopt;
            m.key = *key;
            skip();
            if (i_ >= s_.size() || s_[i_] != ':') return std::nullopt;
            ++i_;
            skip();
            auto v = value(0);
            if (!v) return std::nullopt;
            m.value = *v;
            members.push_back(m);
            skip();
            if (!ok_ || i_ >= s_.size()) return std::nullopt;
            if (s_[i_] == ',') {
                ++i_;
                continue;
            }
            if (s_[i_] != '}') return std::nullopt;
        }
        obj.end = ++i_;
        skip();
        // Blanks and comments may follow the object; anything else, such as a second object,
        // refuses the whole text.
        if (!ok_ || i_ != s_.size()) return std::nullopt;
        return std::pair{obj, std::move(members)};
    }

    // The elements of the array at `at` (already known to be well formed).
    std::vector<Span> elements(std::size_t at) {
        std::vector<Span> out;
        // `at` must be the offset of the '[' itself, since reading starts one byte after it. An
        // empty list, or one with only comments in it, gives no spans.
        i_ = at + 1;
        for (;;) {
            skip();
            if (i_ >= s_.size() || s_[i_] == ']') return out;
            auto v = value(0);
            if (!v) return out;
            out.push_back(*v);
            skip();
            if (i_ < s_.size() && s_[i_] == ',') ++i_;
        }
    }

private:
    // Passes over blanks and both kinds of comment in any mix. A block comment without its end
    // clears `ok_` and moves to the end of the text; nothing sets `ok_` again, so top() refuses
    // such a text.
    void skip() {
        while (i_ < s_.size()) {
            char c = s_[i_];
            if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
                ++i_;
            } else if (c == '/' && i_ + 1 < s_.size() && s_[i_ + 1] == '/') {
                while (i_ < s_.size() && s_[i_] != '\n') ++i_;
            } else if (c == '/' && i_ + 1 < s_.size() && s_[i_ + 1] == '*') {
                auto close = s_.find("*/", i_ + 2);
                if (close == std::string_view::npos) {
                    ok_ = false;
                    i_ = s_.size();
                    return;
                }
                i_ = close + 2;
            } else {
                return;
            }
        }
    }

    // Finds the end of a string without decoding it. A backslash takes the byte after it along, so
    // an escaped quote does not end the string. Whether an escape is valid is left to
    // string_value(), which gives none for a bad one. Raw control bytes, a line break among them,
    // are refused as JSON demands.
    std::optional<Span> string() {
        if (i_ >= s_.size() || s_[i_] != '"') return std::nullopt;
        Span sp{i_, 0};
        for (++i_; i_ < s_.size(); ++i_) {
            char c = s_[i_];
            if (c == '\\') {
                ++i_;
            } else if (c == '"') {
                sp.end = ++i_;
                return sp;
            } else if (static_cast<unsigned char>(c) < 0x20) {
                return std::nullopt;
            }
        }
        return std::nullopt;
    }

    // Steps over one value of any type and gives its span, calling itself for what is nested. The
    // depth limit bounds that recursion, so that a text of nothing but brackets cannot use up the
    // stack. The scanner must stand on the value's first byte: callers skip() before they call.
    std::optional<Span> value(int depth) {
        if (depth > 200 || i_ >= s_.size()) return std::nullopt;
        Span sp{i_, 0};
        char c = s_[i_];
        if (c == '"') return string();
        if (c == '{' || c == '[') {
            const char close = c == '{' ? '}' : ']';
            ++i_;
            for (;;) {
                skip();
                if (!ok_ || i_ >= s_.size()) return std::nullopt;
                if (s_[i_] == close) break;
                if (close == '}') {
                    if (!string()) return std::nullopt;
                    skip();
                    if (i_ >= s_.size() || s_[i_] != ':') return std::nullopt;
                    ++i_;
                    skip();
                }
                if (!value(depth + 1)) return std::nullopt;
                skip();
                if (!ok_ || i_ >= s_.size()) return std::nullopt;
                if (s_[i_] == ',') {
                    ++i_;
                    continue;
                }
                if (s_[i_] != close) return std::nullopt;
            }
            sp.end = ++i_;
            return sp;
        }
        // A number or a literal: its characters up to the next separator, checked by the JSON reader.
        while (i_ < s_.size() && std::strchr(",]} \t\r\n/", s_[i_]) == nullptr) ++i_;
        // No characters means a separator stands where a value should be, as in {"a":}.
        if (i_ == sp.begin) return std::nullopt;
        auto word = s_.substr(sp.begin, i_ - sp.begin);
        // The scan takes whatever lies between separators, so words like `tru` or `01` are caught
        // only here.
        if (!nlohmann::json::accept(word)) return std::nullopt;
        sp.end = i_;
        return sp;
    }

    std::string_view s_;
    std::size_t i_ = 0;
    bool ok_ = true;
};

std::string_view cut(std::string_view s, Span sp) { return s.substr(sp.begin, sp.end - sp.begin); }

// A string value's text, or none for anything else.
std::optional<std::string> string_value(std::string_view raw) {
    // Parsed without exceptions: a bad text gives a discarded value, which is not a string. Since
    // the text is decoded, two spellings of one string, such as "a/b" and "a\/b", compare equal.
    auto v = nlohmann::json::parse(raw, nullptr, false);
    if (!v.is_string()) return std::nullopt;
    return v.get<std::string>();
}

// An empty or relative XDG_CONFIG_HOME counts as unset. With /x in it the result is /x/opencode,
// without it ~/.config/opencode below the given home.
fs::path config_dir(const InstallPlace& where) {
    const char* xdg = std::getenv("XDG_CONFIG_HOME");
    if (xdg && xdg[0] == '/') return fs::path(xdg) / "opencode";
    return where.home / ".config" / "opencode";
}

// without_entry() looks for the tail of this path, "opencode/plugin.js", before it parses
// anything. Change the two together, or uninstall passes over configs that hold the entry.
fs::path plugin_path(const InstallPlace& where) { return where.data_dir / "agents" / "opencode" / "plugin.js"; }

// The URL as JSON text, quotes and escapes included, ready to be inserted. Comparisons use the
// plain form from url_of(), so both must be built from the same path.
std::string entry_of(const InstallPlace& where) {
    return nlohmann::json("file://" + plugin_path(where).string()).dump();
}

// The exact texts install puts into a config, so that uninstall can tell them.
std::string member_before_others(const std::string& entry) { return "\n  \"plugin\": [" + entry + "],"; }
// For an object without members: no comma follows, and the last line break puts the closing brace
// on its own line. Uninstall matches these forms byte for byte. If one is changed, a config
// written with the old form no longer matches, and uninstall takes out only the element and leaves
// an empty list.
std::string member_alone(const std::string& entry) { return "\n  \"plugin\": [" + entry + "]\n"; }
// The whole file install writes when there is no config. Uninstall deletes the file only while it
// still equals this text exactly; one added space is enough to keep it.
std::string new_config(const std::string& entry) {
    return "{\n  \"$schema\": \"https://opencode.ai/config.json\",\n  \"plugin\": [" + entry + "]\n}\n";
}

// The message says the file is left alone, so return this only before anything has been written to
// it.
util::Error broken(const fs::path& file, const std::string& why) {
    return util::Error{"not read as OpenCode's config (" + why + "); left as it is", 0, file.string()};
}

// The permission bits to give a rewritten config, so that one with mode 0600 does not become
// readable to others through the edit. 0644 is the fallback when the file cannot be examined.
mode_t mode_of(const fs::path& path) {
    struct ::stat st {};
    if (::stat(path.c_str(), &st) != 0) return 0644;
    return st.st_mode & 07777;
}

// What the edits need to know about one config. When `plugin` is set, parse() has checked that its
// value starts with '[', so elements() may be called on it.
struct Parsed {
    Span object;
    std::vector<Member> members;
    std::optional<Member> plugin;
};

util::Result<Parsed> parse(const fs::path& file, std::string_view text) {
    Scanner sc(text);
    auto top = sc.top();
    if (!top) return broken(file, "not one JSON object");
    Parsed p{top->first, std::move(top->second), std::nullopt};
    // Keys are decoded before the comparison, so "plugin" written with escapes is found too.
    for (const auto& m : p.members)
        if (string_value(cut(text, m.key)) == "plugin") p.plugin = m;  // the last one counts
    if (p.plugin && text[p.plugin->value.begin] != '[') return broken(file, "\"plugin\" is not a list");
    return p;
}

// The config with the entry added; none when it is there already.
util::Result<std::optional<std::string>> with_entry(const fs::path& file, const std::string& text,
                                                    const std::string& entry, const std::string& url) {
    auto p = parse(file, text);
    if (!p) return p.error();
    // The edit is made in a copy, while the spans go on pointing into `text`. Each path makes just
    // one insertion, so no offset has to be corrected for an earlier one.
    std::string out = text;
    if (!p->plugin) {
        // Right after the opening brace, the one place that needs no look at the other members:
        // {"a":1} becomes {, a new line with the "plugin" member and its comma, then "a":1} as it
        // was.
        const std::size_t at = p->object.begin + 1;
        out.insert(at, p->members.empty() ? member_alone(entry) : member_before_others(entry));
        return std::optional<std::string>(std::move(out));
    }
    Scanner sc(text);
    auto items = sc.elements(p->plugin->value.begin);
    for (auto& item : items)
        if (string_value(cut(text, item)) == url) return std::optional<std::string>();
    if (items.empty())
        out.insert(p->plugin->value.begin + 1, entry);
    else
        out.insert(items.back().end, ", " + entry);
    return std::optional<std::string>(std::move(out));
}

bool only_blank(std::string_view s) { return s.find_first_not_of(" \t\r\n") == std::string_view::npos; }

// The config without the entry; none when it holds none.
util::Result<std::optional<std::string>> without_entry(const fs::path& file, const std::string& text,
                                                       const std::string& entry, const std::string& url) {
    // A config that does not mention the plugin is not parsed at all, so one that is broken for
    // other reasons does not make uninstall fail.
    if (text.find("opencode/plugin.js") == std::string::npos) return std::optional<std::string>();
    auto p = parse(file, text);
    if (!p) return p.error();
    if (!p->plugin) return std::optional<std::string>();
    Scanner sc(text);
    auto items = sc.elements(p->plugin->value.begin);
    std::size_t k = 0;
    while (k < items.size() && string_value(cut(text, items[k])) != url) ++k;
    if (k == items.size()) return std::optional<std::string>();
    std::string out = text;
    if (items.size() == 1) {
        // The whole member, when it is as install wrote it.
        const std::size_t at = p->object.begin + 1;
        for (const auto& form : {member_before_others(entry), member_alone(entry)})
            if (text.compare(at, form.size(), form) == 0 && p->members.front().key.begin == at + 3) {
                out.erase(at, form.size());
                return std::optional<std::string>(std::move(out));
            }
        out.erase(items[0].begin, items[0].end - items[0].begin);
    } else if (k > 0) {
        // From the end of the element before: the comma and space install put in.
        const Span prev = items[k - 1];
        auto between = cut(text, {prev.end, items[k].begin});
        auto comma = between.find(',');
        if (comma != std::string_view::npos && only_blank(between.substr(0, comma)) &&
            only_blank(between.substr(comma + 1)))
            out.erase(prev.end, items[k].end - prev.end);
        else
            out.erase(items[k].begin, items[k].end - items[k].begin);
    } else {
        out.erase(items[0].begin, items[1].begin - items[0].begin);
    }
    return std::optional<std::string>(std::move(out));
}

std::string url_of(const InstallPlace& where) { return "file://" + plugin_path(where).string(); }

}  // namespace

// The edit on text alone, with no file touched; "config" merely stands in for the path in an
// error.
util::Result<std::optional<std::string>> config_with_plugin(const std::string& text, const std::string& url) {
    return with_entry("config", text, nlohmann::json(url).dump(), url);
}

util::Result<std::optional<std::string>> config_without_plugin(const std::string& text, const std::string& url) {
    return without_entry("config", text, nlohmann::json(url).dump(), url);
}

util::Status install(const InstallPlace& where) {
    const auto dir = config_dir(where);
    const auto entry = entry_of(where);
    const auto url = url_of(where);

    // The config to edit: the first OpenCode reads that exists; every one is read first, so
    // that a broken one stops the install before anything is written.
    std::optional<fs::path> target;
    std::optional<std::string> target_text;
    for (const char* name : kConfigNames) {
        auto path = dir / name;
        std::error_code ec;
        // A path that cannot be examined counts as absent, but one that exists and cannot be read
        // stops the install.
        if (!fs::exists(path, ec)) continue;
        auto text = util::read_file(path);
        if (!text) return util::Error{"cannot be read", 0, path.string()};
        auto p = parse(path, *text);
        if (!p) return p.error();
        // The first config found is taken, yet opencode.json replaces an earlier choice. With
        // config.json and opencode.json the second is edited; with config.json and opencode.jsonc
        // it is config.json.
        if (!target || (name == std::string_view(kNewConfig))) {
            target = path;
            target_text = std::move(*text);
        }
    }

    auto secret = channel::ensure_secret(where.data_dir);
    if (!secret) return secret.error();
    const auto plugin = plugin_path(where);
    std::error_code ec;
    fs::create_directories(plugin.parent_path(), ec);
    if (ec) return util::Error{ec.message(), ec.value(), "mkdir " + plugin.parent_path().string()};
    // The plugin is written before the config names it, so a failure in between leaves an unused
    // file and not an entry that points nowhere. When the text on disk is already the same,
    // nothing is written.
    if (util::read_file(plugin) != plugin_source())
        if (auto st = util::replace_file(plugin, std::string(plugin_source()), 0644); !st) return st;

    if (!target) {
        fs::create_directories(dir, ec);
        if (ec) return util::Error{ec.message(), ec.value(), "mkdir " + dir.string()};
        return util::replace_file(dir / kNewConfig, new_config(entry), 0644);
    }
    auto changed = with_entry(*target, *target_text, entry, url);
    if (!changed) return changed.error();
    // The entry is there already, so a repeated install leaves the config's bytes as they are.
    if (!*changed) return util::success();
    return util::replace_file(*target, **changed, mode_of(*target));
}

util::Status uninstall(const InstallPlace& where) {
    const auto dir = config_dir(where);
    const auto entry = entry_of(where);
    const auto url = url_of(where);
    // Only the first failure is kept. The loop goes on after it, so that one bad config does not
    // keep the entry in the others.
    std::optional<util::Error> failed;
    for (const char* name : kConfigNames) {
        auto path = dir / name;
        auto text = util::read_file(path);
        if (!text) continue;
        if (name == std::string_view(kNewConfig) && *text == new_config(entry)) {
            if (::unlink(path.c_str()) != 0 && !failed) failed = util::Error{std::strerror(errno), errno, "unlink " + path.string()};
            continue;
        }
        auto changed = without_entry(path, *text, entry, url);
        if (!changed) {
            if (!failed) failed = changed.error();
            continue;
        }
        if (!*changed) continue;
        if (auto st = util::replace_file(path, **changed, mode_of(path)); !st && !failed) failed = st.error();
    }
    std::error_code ec;
    fs::remove(plugin_path(where), ec);
    fs::remove(plugin_path(where).parent_path(), ec);  // only when empty
    if (failed) return *failed;
    return util::success();
}

bool installed(const InstallPlace& where) {
    std::error_code ec;
    // Both halves are needed: the plugin's file and an entry for it in at least one config.
    // Configs that cannot be read or parsed are passed over here and not reported.
    if (!fs::exists(plugin_path(where), ec)) return false;
    const auto dir = config_dir(where);
    const auto url = url_of(where);
    for (const char* name : kConfigNames) {
        auto path = dir / name;
        auto text = util::read_file(path);
        if (!text) continue;
        auto p = parse(path, *text);
        if (!p || !p->plugin) continue;
        Scanner sc(*text);
        for (auto& item : sc.elements(p->plugin->value.begin))
            if (string_value(cut(*text, item)) == url) return true;
    }
    return false;
}

}  // namespace agents::opencode
