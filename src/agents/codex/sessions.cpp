/*
 * Builds the list of Codex sessions from the dated log folders and the title index beside them.
 * read_sessions loads the index into a map first, then walks year, month and day folders and takes
 * each log's identity from its first line, through read_header or the head cache. A log without a
 * valid header is dropped; the others get their title by session id and go as candidates to
 * newest_with_messages, which makes the final list. Missing folders give an empty list rather than
 * an error.
 */
#include "agents/codex/codex.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <unordered_map>

#include "platform/file_time.hpp"
#include "util/dir.hpp"
#include "util/home.hpp"
#include "util/line_reader.hpp"
#include "util/text.hpp"

namespace agents::codex {

namespace fs = std::filesystem;
namespace dom = simdjson::dom;

namespace {

constexpr std::size_t kHeadRead = 8192;

// Reads a whole file; false when it cannot be opened or read.
bool read_file(const std::string& path, std::string& out) {
    struct ::stat st {};
    UniqueFd fd = open_regular(path, st);
    if (!fd) return false;
    // From here a failure can leave part of the file in `out`, so a caller must use the text only
    // when the result is true.
    out.clear();
    char chunk[65536];
    for (;;) {
        ssize_t n = ::read(fd.get(), chunk, sizeof chunk);
        if (n < 0) {
            // A signal can interrupt the read before any byte arrives; that is no failure, so it
            // is tried again.
            if (errno == EINTR) continue;
            return false;
        }
        if (n == 0) return true;
        out.append(chunk, static_cast<std::size_t>(n));
    }
}

// Maps session id to title. The index is read in order and a later line replaces an earlier one
// with the same id, so the last name stands. An index that is unreadable or not valid UTF-8 gives
// an empty map, and sessions are then listed without titles.
std::unordered_map<std::string, std::string> title_map(const fs::path& codex) {
    std::unordered_map<std::string, std::string> titles;
    std::string text;
    if (!read_file((codex / "session_index.jsonl").native(), text) || !util::is_valid_utf8(text)) return titles;
    // simdjson may read up to SIMDJSON_PADDING bytes past the end of its input. Zeros added once
    // at the end cover the last line; earlier lines have the following text behind them. `len`
    // leaves the zeros out: 100 bytes of index still give 100 bytes to split into lines.
    text.append(simdjson::SIMDJSON_PADDING, '\0');
    const std::size_t len = text.size() - simdjson::SIMDJSON_PADDING;
    dom::parser parser;
    util::for_each_line(std::string_view(text.data(), len), [&](std::string_view text_line) {
        if (text_line.ends_with('\r')) text_line.remove_suffix(1);
        dom::element line;
        // A line that does not parse, a blank one included, is skipped without losing the rest.
        // `false` tells simdjson not to copy the input, which relies on the padding above.
        if (parser.parse(text_line.data(), text_line.size(), false).get(line) != simdjson::SUCCESS) return;
        std::string_view id, name;
        auto id_member = member(line, "id");
        if (!id_member || id_member->get_string().get(id) != simdjson::SUCCESS) id = {};
        auto name_member = member(line, "thread_name");
        if (!name_member || name_member->get_string().get(name) != simdjson::SUCCESS) name = {};
        // The views point into the parser, which the next line reuses, so both strings are copied.
        // A line with an id but no usable name stores an empty title, replacing an earlier one.
        if (!id.empty()) titles[std::string(id)] = std::string(name);
    });
    return titles;
}

}  // namespace

std::optional<LogHead> read_header(int fd) {
    // The padding lets the line be parsed in place, without another copy.
    util::ByteBuffer buf;
    util::LineReader reader(fd, 0, buf, kHeadRead, simdjson::SIMDJSON_PADDING);
    std::string_view line;
    if (reader.next(line) == util::LineReader::Status::Error) return std::nullopt;
    auto trimmed = util::trim_unicode(line);
    if (trimmed.empty() || trimmed.front() != '{') return std::nullopt;  // only an object can be a header
    dom::parser parser;
    dom::element value;
    if (parser.parse(trimmed.data(), trimmed.size(), false).get(value) != simdjson::SUCCESS) return std::nullopt;
    std::string_view type;
    auto type_member = member(value, "type");
    if (!type_member || type_member->get_string().get(type) != simdjson::SUCCESS || type != "session_meta")
        return std::nullopt;
    auto payload = member(value, "payload");
    if (!payload) return std::nullopt;
    auto id_member = member(*payload, "session_id");
    // `id` is consulted only when `session_id` is absent: a `session_id` that is present but not a
    // string rejects the header even if `id` would do.
    if (!id_member) id_member = member(*payload, "id");
    std::string_view id;
    if (!id_member || id_member->get_string().get(id) != simdjson::SUCCESS) return std::nullopt;
    LogHead header{std::string(id), std::nullopt};
    std::string_view cwd;
    auto cwd_member = member(*payload, "cwd");
    // The directory is optional: without a string `cwd` the header still counts, only with no
    // directory.
    if (cwd_member && cwd_member->get_string().get(cwd) == simdjson::SUCCESS) header.cwd = std::string(cwd);
    return header;
}

namespace {

// Lists a directory's entries as paths; one that cannot be listed (a file, say) has none.
std::vector<std::string> list(const std::string& dir) {
    std::vector<std::string> out;
    util::Dir listing(dir);
    if (!listing) return out;
    while (const dirent* entry = listing.next()) out.push_back(dir + '/' + entry->d_name);
    return out;
}

}  // namespace

std::vector<models::AgentSession> read_sessions(Caches* caches) {
    auto home = util::home_dir();
    if (!home) return {};
    fs::path codex = *home / ".codex";  // the title index beside the logs' folder
    struct ::stat st {};
    if (::stat(codex.c_str(), &st) != 0) return {};
    auto titles = title_map(codex);
    fs::path sessions = *home / agent().log->folder;
    if (::stat(sessions.c_str(), &st) != 0) return {};

    std::vector<LogCandidate> candidates;
    for (const auto& year : list(sessions.native()))
        for (const auto& month : list(year))
            for (const auto& day : list(month))
                for (const auto& path : list(day)) {
                    if (!util::has_jsonl_extension(std::string_view(path).substr(path.rfind('/') + 1))) continue;
                    struct ::stat lst {};
                    if (::lstat(path.c_str(), &lst) != 0) continue;
                    std::optional<LogHead> header;
                    // Two levels of "nothing": a null `hit` means the cache has no entry for this
                    // file, while a hit holding an empty optional means the file is already known
                    // not to be a session log and need not be opened again.
                    const std::optional<LogHead>* hit = nullptr;
                    if (caches)
                        if (auto stamp = regular_stamp(path))
                            hit = caches->log_heads.find(path, *stamp);
                    if (hit) {
                        // Copied, not moved, because the fields are moved out of `header` below
                        // and the cache's entry must stay whole.
                        header = *hit;
                    } else {
                        struct ::stat fst {};
                        UniqueFd fd = open_regular(path, fst);
                        if (!fd) continue;
                        header = read_header(fd.get());
                        // The stamp comes from the opened file, so it belongs to the file whose
                        // header was read even if the path was replaced meanwhile. Storing must
                        // come before the moves below.
                        if (caches) caches->log_heads.put(path, stamp_of(fst), header);
                    }
                    if (!header) continue;
                    models::AgentSession s;
                    s.id = std::move(header->id);
                    s.agent_type = models::AgentType::Codex;
                    s.cwd = std::move(header->cwd);
                    if (auto t = titles.find(s.id); t != titles.end()) s.thread_name = t->second;
                    s.updated_at = whole_second_time(lst.st_mtime);
                    std::int64_t mtime_ns = platform::mtime_ns(lst);
                    // The nanosecond time travels beside the session because `updated_at` keeps
                    // whole seconds: logs changed at 10.2 s and 10.9 s would look equally new by
                    // that field alone.
                    candidates.push_back({mtime_ns, path, std::move(s)});
                }

    return newest_with_messages(std::move(candidates), models::AgentType::Codex, caches);
}

}  // namespace agents::codex
