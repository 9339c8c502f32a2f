#include <gtest/gtest.h>

#include <cstdio>
#include <map>

#include "support/daemon.hpp"

namespace {

using namespace support;
using nlohmann::json;

// Runs a shell script with git's identity fixed and no user configuration.
void git_sh(const fs::path& dir, const std::string& script) {
    fs::create_directories(dir);
    auto result = sh("set -e; export GIT_CONFIG_NOSYSTEM=1 GIT_CONFIG_GLOBAL=/dev/null "
                     "GIT_AUTHOR_NAME=t GIT_AUTHOR_EMAIL=t@example.com "
                     "GIT_COMMITTER_NAME=t GIT_COMMITTER_EMAIL=t@example.com; " + script,
                     dir);
    ASSERT_EQ(result.status, 0) << script << "\n" << result.output;
}

std::map<std::string, json> repos_by_path(const Daemon& daemon) {
    std::map<std::string, json> out;
    auto answer = daemon.get("/repos").json();
    for (const auto& r : answer["repos"]) out[r["path"].get<std::string>()] = r;
    return out;
}

std::size_t count(const std::string& text, const std::string& needle) {
    std::size_t n = 0;
    for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
    return n;
}

TEST(Repos, GitStateOfRegisteredRepositories) {
    TempDir home;
    auto root = home.path() / "repos";
    const std::string commit = "git commit -q --allow-empty -m";

    auto clean = root / "clean";
    git_sh(clean, "git init -q -b main; GIT_COMMITTER_DATE='2024-05-06T10:20:30+05:30' " + commit +
                      " 'First line\n\nbody text'");
    auto diverged = root / "diverged";
    git_sh(diverged, "git init -q -b main; " + commit + " base; git checkout -q -b other; " + commit +
                         " theirs; git checkout -q main; " + commit + " one; " + commit +
                         " two; git update-ref refs/remotes/origin/main other; git branch -q -D other");
    auto detached = root / "detached";
    git_sh(detached, "git init -q -b main; " + commit + " older; " + commit + " newer; git checkout -q --detach HEAD~1");
    auto untracked = root / "untracked";
    git_sh(untracked, "git init -q -b main; echo '*.log' > .gitignore; git add .gitignore; " + commit +
                          " ignore; echo x > a.log; echo y > new.txt");
    auto ignored = root / "ignored";
    git_sh(ignored, "git init -q -b main; echo '*.log' > .gitignore; git add .gitignore; " + commit +
                        " ignore; echo x > a.log; mkdir -p out; echo z > out/b.log");
    auto feature = root / "feature";
    git_sh(feature, "git init -q -b main; " + commit + " base; git checkout -q -b topic/x; " + commit + " work");

    // Left out, each with a warning every cycle.
    auto unborn = root / "unborn";
    git_sh(unborn, "git init -q -b main");
    auto subdir = clean / "sub";
    fs::create_directories(subdir);
    auto file = root / "file.txt";
    write_file(file, "not a repository\n");
    auto deleted = root / "deleted";
    git_sh(deleted, "git init -q -b main; " + commit + " gone");
    auto bad_head = root / "bad-head";
    git_sh(bad_head, "git init -q -b main; " + commit + " c; printf 'garbage\\0\\377' > .git/HEAD");
    auto bad_index = root / "bad-index";
    git_sh(bad_index, "git init -q -b main; echo a > a; git add a; " + commit + " c; printf 'DIRCgarbage' > .git/index");

    Daemon::Options options;
    options.env["MOSSWELL_LOG"] = "debug";
    Daemon daemon(home.path(), options);

    std::vector<fs::path> good = {clean, diverged, detached, untracked, ignored, feature};
    std::vector<fs::path> bad = {unborn, subdir, file, deleted, bad_head, bad_index, root / "missing"};
    for (const auto& paths : {good, bad}) {
        for (const auto& p : paths) {
            auto answer = daemon.post_json("/repos/watch", json({{"path", p.string()}}).dump());
            ASSERT_EQ(answer.status, 201u) << answer.body;
            EXPECT_EQ(answer.json(), json({{"path", p.string()}}));
        }
    }
    // Registering again answers 201 and keeps one row.
    EXPECT_EQ(daemon.post_json("/repos/watch", json({{"path", clean.string()}}).dump()).status, 201u);
    auto rows = run({"sqlite3", (home.path() / ".kestrin" / "kestrin.sqlite").string(),
                     "SELECT count(*) FROM watched_repos WHERE path = '" + clean.string() + "'"});
    EXPECT_EQ(rows.output, "1\n");
    fs::remove_all(deleted);

    // Every unreadable path is warned about on every cycle, and the loop goes on.
    auto warned_twice = [&] {
        auto log = daemon.stdout_text();
        for (const auto& p : bad)
            if (count(log, " WARN mosswell_daemon::git_watcher: git_watcher: " + p.string() + " \u2014 ") < 2)
                return false;
        return true;
    };
    ASSERT_TRUE(wait_until(warned_twice, std::chrono::seconds(35))) << daemon.stdout_text();
    ASSERT_TRUE(wait_until([&] { return repos_by_path(daemon).size() == good.size(); }))
        << daemon.get("/repos").body;
    auto repos = repos_by_path(daemon);
    EXPECT_EQ(repos[clean.string()],
              json({{"path", clean.string()}, {"branch", "main"}, {"dirty", false}, {"ahead", 0}, {"behind", 0},
                    {"lastCommitMsg", "First line"}, {"lastCommitTime", "2024-05-06T04:50:30Z"}}));

    struct Case {
        fs::path path;
        std::string branch;
        bool dirty;
        int ahead, behind;
        std::string message;
    } cases[] = {
        {diverged, "main", false, 2, 1, "two"},
        {detached, "HEAD", false, 0, 0, "older"},
        {untracked, "main", true, 0, 0, "ignore"},
        {ignored, "main", false, 0, 0, "ignore"},
        {feature, "topic/x", false, 0, 0, "work"},
    };
    for (const auto& c : cases) {
        const auto& r = repos[c.path.string()];
        EXPECT_EQ(r["branch"], c.branch) << c.path;
        EXPECT_EQ(r["dirty"], c.dirty) << c.path;
        EXPECT_EQ(r["ahead"], c.ahead) << c.path;
        EXPECT_EQ(r["behind"], c.behind) << c.path;
        EXPECT_EQ(r["lastCommitMsg"], c.message) << c.path;
    }

    EXPECT_TRUE(wait_until([&] {
        return daemon.stdout_text().find("DEBUG mosswell_daemon::git_watcher: Refreshed 6 repos") != std::string::npos;
    }));
    EXPECT_TRUE(daemon.running());
}

// Repositories are read again when their files change; after each step the answer must be what
// git itself says, well before the full read every few minutes.
TEST(Repos, StateFollowsEachChangeAsGitSeesIt) {
    TempDir home;
    auto repo = home.path() / "repo";
    git_sh(repo, "git init -q -b main; echo a > a.txt; git add a.txt; git commit -qm first; "
                 "git update-ref refs/remotes/origin/main HEAD");
    Daemon daemon(home.path());
    ASSERT_EQ(daemon.post_json("/repos/watch", json({{"path", repo.string()}}).dump()).status, 201u);

    auto git = [&](const std::string& args) {
        auto r = sh("export GIT_CONFIG_NOSYSTEM=1 GIT_CONFIG_GLOBAL=/dev/null TZ=UTC; git " + args, repo);
        EXPECT_EQ(r.status, 0) << args << "\n" << r.output;
        while (!r.output.empty() && r.output.back() == '\n') r.output.pop_back();
        return r.output;
    };
    auto expected = [&] {
        std::string branch = git("rev-parse --abbrev-ref HEAD");
        int ahead = 0, behind = 0;
        if (!git("for-each-ref refs/remotes/origin/" + branch).empty())
            if (std::sscanf(git("rev-list --left-right --count HEAD...origin/" + branch).c_str(), "%d %d", &ahead,
                            &behind) != 2)
                ADD_FAILURE() << "rev-list";
        return json({{"path", repo.string()},
                     {"branch", branch},
                     {"dirty", !git("status --porcelain").empty()},
                     {"ahead", ahead},
                     {"behind", behind},
                     {"lastCommitMsg", git("log -1 --format=%s")},
                     {"lastCommitTime", git("log -1 --date=format-local:%Y-%m-%dT%H:%M:%SZ --format=%cd")}});
    };
    const char* steps[] = {
        "true",
        "echo change >> a.txt",
        "git add a.txt",
        "git commit -qm second",
        "git checkout -q -b topic",
        "mkdir -p new/deep && echo x > new/deep/f",
        "git add -A && git commit -qm third",
        "echo y >> new/deep/f",
        "git commit -qam fourth && git checkout -q main",
        "git update-ref refs/remotes/origin/main topic",
    };
    for (const char* step : steps) {
        git_sh(repo, step);
        auto want = expected();
        EXPECT_TRUE(wait_until([&] { return repos_by_path(daemon)[repo.string()] == want; }))
            << step << "\nwant " << want.dump() << "\ngot " << daemon.get("/repos").body;
    }
}

TEST(Repos, RegistrationNeedsAStringPath) {
    TempDir home;
    Daemon daemon(home.path());
    for (const char* body : {"{}", R"({"path":5})", R"(["/tmp"])", R"({"path":null})", "\"/tmp\""}) {
        auto answer = daemon.post_json("/repos/watch", body);
        EXPECT_EQ(answer.status, 400u) << body;
        EXPECT_EQ(answer.body, R"({"error":"path required"})") << body;
    }
    auto rows = run({"sqlite3", (home.path() / ".kestrin" / "kestrin.sqlite").string(),
                     "SELECT count(*) FROM watched_repos"});
    EXPECT_EQ(rows.output, "0\n");
    EXPECT_EQ(daemon.get("/repos").body, R"({"repos":[]})");
}

}  // namespace
