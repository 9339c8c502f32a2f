#include "git_watcher.hpp"

#include <sys/stat.h>

#include <chrono>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "logging.hpp"
#include "platform/file_time.hpp"
#include "platform/repo_watch.hpp"
#include "util/git.hpp"
#include "util/text.hpp"

namespace git_watcher {
namespace {

constexpr std::string_view kTarget = "mosswell_daemon::git_watcher";

using util::git::ObjectPtr;
using util::git::RefPtr;
using util::git::RepoPtr;
using util::git::StatusPtr;
using ConfigPtr = std::unique_ptr<git_config, util::git::Deleter<git_config, git_config_free>>;

util::Error last_error() {
    const git_error* e = git_error_last();
    return util::Error{e && e->message ? e->message : "unknown libgit2 error"};
}

bool is_dirty(git_status_list* list) {
    std::size_t n = git_status_list_entrycount(list);
    for (std::size_t i = 0; i < n; ++i) {
        const git_status_entry* entry = git_status_byindex(list, i);
        if (entry && !(entry->status & GIT_STATUS_IGNORED)) return true;
    }
    return false;
}

// Commits ahead of and behind refs/remotes/origin/<branch>; zeros when anything is missing.
std::pair<std::size_t, std::size_t> ahead_behind(git_repository* repo, git_reference* head, const std::string& branch) {
    git_reference* raw = nullptr;
    if (git_reference_resolve(&raw, head) != 0) return {0, 0};
    RefPtr resolved(raw);
    const git_oid* local = git_reference_target(resolved.get());
    if (!local) return {0, 0};

    std::string name = "refs/remotes/origin/" + branch;
    raw = nullptr;
    if (git_reference_lookup(&raw, repo, name.c_str()) != 0) return {0, 0};
    RefPtr upstream_ref(raw);
    const git_oid* upstream = git_reference_target(upstream_ref.get());
    if (!upstream) return {0, 0};

    std::size_t ahead = 0, behind = 0;
    if (git_graph_ahead_behind(&ahead, &behind, repo, local, upstream) != 0) return {0, 0};
    return {ahead, behind};
}

void read_last_commit(git_repository* repo, models::RepoState& state) {
    git_reference* raw = nullptr;
    if (git_repository_head(&raw, repo) != 0) return;
    RefPtr head(raw);
    git_object* obj = nullptr;
    if (git_reference_peel(&obj, head.get(), GIT_OBJECT_COMMIT) != 0) return;
    ObjectPtr commit(obj);
    auto* c = reinterpret_cast<git_commit*>(commit.get());
    if (const char* summary = git_commit_summary(c); summary && util::is_valid_utf8(summary))
        state.last_commit_msg = summary;
    // Seconds beyond what a nanosecond time point holds have no date here.
    constexpr git_time_t kLimit = 9'223'372'035;
    git_time_t seconds = git_commit_time(c);
    if (seconds >= -kLimit && seconds <= kLimit)
        state.last_commit_time = util::Timestamp(std::chrono::seconds(seconds));
}

}  // namespace

std::vector<std::string> get_watched_repos(store::Pool& db) {
    std::vector<std::string> paths;
    auto lease = db.acquire();
    if (!lease) return paths;
    auto stmt = (*lease)->prepare("SELECT path FROM watched_repos");
    if (!stmt) return paths;
    for (;;) {
        auto row = stmt->step();
        if (!row) return {};
        if (!*row) break;
        paths.push_back(stmt->column_text(0).value_or(""));
    }
    return paths;
}

util::Result<models::RepoState> read_repo_state(const std::string& path) {
    // A C string would silently end at the NUL and open some other directory.
    if (path.find('\0') != std::string::npos) return util::Error{"path contains a NUL byte"};
    util::git::Library library;
    git_repository* raw_repo = nullptr;
    if (git_repository_open(&raw_repo, path.c_str()) != 0) return last_error();
    RepoPtr repo(raw_repo);

    git_reference* raw_head = nullptr;
    if (git_repository_head(&raw_head, repo.get()) != 0) return last_error();
    RefPtr head(raw_head);

    models::RepoState state;
    state.path = path;
    const char* shorthand = git_reference_shorthand(head.get());
    state.branch = shorthand && util::is_valid_utf8(shorthand) ? shorthand : "HEAD";

    git_status_list* raw_status = nullptr;
    if (git_status_list_new(&raw_status, repo.get(), nullptr) != 0) return last_error();
    StatusPtr status(raw_status);
    state.dirty = is_dirty(status.get());
    status.reset();

    auto [ahead, behind] = ahead_behind(repo.get(), head.get(), state.branch);
    state.ahead = ahead;
    state.behind = behind;
    read_last_commit(repo.get(), state);
    return state;
}

std::optional<std::vector<std::string>> outside_stamps(const std::string& path) {
    if (path.find('\0') != std::string::npos) return std::nullopt;
    util::git::Library library;
    git_repository* raw_repo = nullptr;
    if (git_repository_open(&raw_repo, path.c_str()) != 0) return std::nullopt;
    RepoPtr repo(raw_repo);
    // Submodules keep their repositories under .git/modules, which the watch leaves out.
    struct stat st {};
    if (::stat((std::string(git_repository_path(repo.get())) + "modules").c_str(), &st) == 0) return std::nullopt;

    // libgit2's own search path of each configuration level, and the files it reads there.
    std::vector<std::string> files;
    const std::pair<git_config_level_t, std::vector<const char*>> levels[] = {
        {GIT_CONFIG_LEVEL_PROGRAMDATA, {"config"}},
        {GIT_CONFIG_LEVEL_SYSTEM, {"gitconfig"}},
        {GIT_CONFIG_LEVEL_XDG, {"config", "ignore", "attributes"}},
        {GIT_CONFIG_LEVEL_GLOBAL, {".gitconfig"}},
    };
    for (const auto& [level, names] : levels) {
        util::git::Buf dirs;
        if (git_libgit2_opts(GIT_OPT_GET_SEARCH_PATH, level, dirs.get()) != 0 || !dirs.ptr()) continue;
        std::string_view list = dirs.ptr();
        while (!list.empty()) {
            auto sep = list.find(GIT_PATH_LIST_SEPARATOR);
            std::string dir(list.substr(0, sep));
            list = sep == std::string_view::npos ? std::string_view{} : list.substr(sep + 1);
            if (dir.empty()) continue;
            for (const char* name : names) files.push_back(dir + "/" + name);
        }
    }
    git_config* raw_config = nullptr;
    if (git_repository_config_snapshot(&raw_config, repo.get()) == 0) {
        ConfigPtr config(raw_config);
        for (const char* key : {"core.excludesfile", "core.attributesfile"}) {
            util::git::Buf file;
            if (git_config_get_path(file.get(), config.get(), key) == 0 && file.ptr()) files.push_back(file.ptr());
        }
    }
    // A file's stamp: its identity, size and times; a missing one stamps as missing.
    std::vector<std::string> stamps;
    for (const auto& file : files) {
        std::string stamp = file;
        if (::stat(file.c_str(), &st) == 0)
            stamp += " " + std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino) + " " +
                     std::to_string(st.st_size) + " " + std::to_string(platform::mtime_ns(st)) + " " +
                     std::to_string(platform::ctime_ns(st));
        stamps.push_back(std::move(stamp));
    }
    return stamps;
}

std::vector<models::RepoState> Monitor::refresh(store::Pool& db) {
    auto now = std::chrono::steady_clock::now();
    auto paths = get_watched_repos(db);
    std::vector<models::RepoState> list;
    std::unordered_set<std::string> listed;
    for (const auto& path : paths) {
        listed.insert(path);
        auto& repo = repos_[path];
        bool due = !repo.state || now - repo.read_at >= full_every_;
        // A watch that lost track is replaced at once; one that could not be set is tried again
        // with each full read.
        if ((repo.watch && repo.watch->broken()) || (!repo.watch && due)) repo.watch = platform::watch_repo(path);
        // Events are taken before reading: a change during the read shows next cycle.
        bool read = !repo.watch || repo.watch->changed() || !*repo.state;
        std::optional<std::vector<std::string>> outside;
        if (due) {
            repo.read_at = now;
            // A sound watch has seen everything but what lies outside the repository.
            outside = outside_stamps(path);
            bool sound = repo.watch && !repo.watch->broken() && outside && repo.outside;
            read = read || !sound || *outside != *repo.outside;
        }
        if (read) {
            // Stamped before reading, like the events.
            repo.outside = due ? std::move(outside) : outside_stamps(path);
            repo.state = read_repo_state(path);
            ++reads_;
        }
        if (*repo.state)
            list.push_back(**repo.state);
        else
            logging::warn(kTarget, "git_watcher: " + path + " \u2014 " + repo.state->error().message);
    }
    std::erase_if(repos_, [&](const auto& entry) { return !listed.contains(entry.first); });
    return list;
}

std::vector<models::RepoState> refresh(store::Pool& db) {
    std::vector<models::RepoState> list;
    for (const auto& path : get_watched_repos(db)) {
        auto state = read_repo_state(path);
        if (state)
            list.push_back(std::move(*state));
        else
            logging::warn(kTarget, "git_watcher: " + path + " \u2014 " + state.error().message);
    }
    return list;
}

void watch(std::shared_ptr<SharedList<models::RepoState>> repos, std::shared_ptr<store::Pool> db) {
    util::git::Library library;
    Monitor monitor;
    for (;;) {
        auto list = monitor.refresh(*db);
        logging::debug(kTarget, "Refreshed " + std::to_string(list.size()) + " repos");
        // An unchanged list is not published again, so the answers made from it stay valid.
        if (list != *repos->load()) repos->store(std::move(list));
        std::this_thread::sleep_for(std::chrono::seconds(10));
    }
}

}  // namespace git_watcher
