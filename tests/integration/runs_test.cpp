// New sessions started from the API, stopping a run and what a run wrote, with recording scripts
// standing in for the agents.
#include <gtest/gtest.h>

#include <signal.h>

#include <cerrno>
#include <chrono>
#include <map>
#include <random>
#include <regex>

#include "support/daemon.hpp"
#include "support/recorder.hpp"

namespace {

using namespace support;
using nlohmann::json;

const std::string kCodexId = "019a2b3c-4d5e-7f60-8a9b-0c1d2e3f4a5b";

// A folder under /tmp whose path holds no dash, removed at the end.
struct ScratchDir {
    explicit ScratchDir(const std::string& prefix) {
        std::random_device rd;
        path = fs::path("/tmp") / (prefix + std::to_string(rd()));
        fs::create_directories(path);
    }
    ~ScratchDir() {
        std::error_code ec;
        fs::remove_all(path, ec);
    }
    fs::path path;
};

class Runs : public ::testing::Test {
protected:
    // `claude_after`: what the recording claude does once it has recorded its start.
    void start(const std::string& claude_after) {
        const fs::path& h = home.path();
        install_recorder(h / ".local/bin", "claude", records(), "", claude_after);
        install_recorder(h / ".local/bin", "codex", records());
        // A known session's folder: the Codex session's.
        write_file(h / ".codex/sessions/2026/12/14/rollout-a.jsonl",
                   json{{"type", "session_meta"}, {"payload", {{"id", kCodexId}, {"cwd", session_dir.path.string()}}}}
                           .dump() +
                       "\n");
        Daemon::Options options;
        options.env["PATH"] = "/usr/bin:/bin";
        daemon.emplace(h, options);
        ASSERT_TRUE(wait_until([&] { return daemon->get("/sessions").json()["sessions"].size() == 1; }));
        auto registered = daemon->post_json("/repos/watch", json{{"path", repo_dir.path.string()}}.dump());
        ASSERT_EQ(registered.status, 201u) << registered.body;
    }

    fs::path records() const { return home.path() / "records"; }

    HttpResponse create(const json& body) const { return daemon->post_json("/runs", body.dump()); }

    // The pid of the recording script's shell, from its record's name (name.pid.rec).
    pid_t recorded_pid() const {
        std::error_code ec;
        for (const auto& entry : fs::directory_iterator(records(), ec)) {
            if (entry.path().extension() != ".rec") continue;
            std::string stem = entry.path().stem().string();
            return static_cast<pid_t>(std::stol(stem.substr(stem.rfind('.') + 1)));
        }
        return -1;
    }

    json run(const std::string& id) const { return daemon->get("/runs/" + id).json(); }

    // Waits for the run to leave "running" and returns it.
    json ended(const std::string& id, std::chrono::milliseconds within = std::chrono::seconds(20)) const {
        wait_until([&] { return run(id)["status"] != "running"; }, within);
        return run(id);
    }

    TempDir home;
    ScratchDir repo_dir{"mosswellrepo"};
    ScratchDir session_dir{"mosswellsession"};
    std::optional<Daemon> daemon;
};

TEST_F(Runs, ANewSessionIsRefusedForAnUnknownFolderAgentOrMessage) {
    start("exit 0");
    ScratchDir elsewhere("mosswellelsewhere");
    const std::string repo = repo_dir.path.string();
    struct Case {
        std::string what;
        json body;
        unsigned status;
        std::string error;  // "" for a framework answer
    } cases[] = {
        {"an existing folder the daemon does not know", {{"agentType", "claude"}, {"cwd", elsewhere.path.string()}, {"message", "hi"}},
         400, "cwd must be a registered repository or the folder of a known session"},
        {"a known folder spelt with a trailing slash", {{"agentType", "claude"}, {"cwd", repo + "/"}, {"message", "hi"}},
         400, "cwd must be a registered repository or the folder of a known session"},
        {"an empty message", {{"agentType", "claude"}, {"cwd", repo}, {"message", " \n\t "}}, 400, "message required"},
        {"a NUL in the message", {{"agentType", "claude"}, {"cwd", repo}, {"message", std::string("a\0b", 3)}}, 400,
         "message must not contain a NUL byte"},
        {"an unknown agent", {{"agentType", "vim"}, {"cwd", repo}, {"message", "hi"}}, 400, "unsupported agent"},
        {"an agent that cannot start sessions", {{"agentType", "tidewright"}, {"cwd", repo}, {"message", "hi"}}, 501,
         "new sessions are not supported for tidewright"},
        {"another approvals choice", {{"agentType", "claude"}, {"cwd", repo}, {"message", "hi"}, {"approvals", "all"}},
         400, "approvals must be \"cli\" or \"remote\""},
        {"remote approvals for an agent without a hook", {{"agentType", "codex"}, {"cwd", repo}, {"message", "hi"}, {"approvals", "remote"}},
         501, "remote approvals are not supported for new Codex sessions"},
        {"no folder", {{"agentType", "claude"}, {"message", "hi"}}, 422, ""},
        {"a message of another type", {{"agentType", "claude"}, {"cwd", repo}, {"message", 5}}, 422, ""},
    };
    for (const auto& c : cases) {
        auto got = create(c.body);
        EXPECT_EQ(got.status, c.status) << c.what << ": " << got.body;
        if (!c.error.empty()) {
            EXPECT_EQ(got.json()["error"], c.error) << c.what;
        }
    }
    EXPECT_TRUE(daemon->get("/runs").json()["runs"].empty());
    EXPECT_TRUE(read_recordings(records()).empty());
}

TEST_F(Runs, ANewSessionRunsInAKnownFolderUnderItsOwnIdAndKeepsWhatItWrote) {
    // Standard output and error interleaved as written.
    start("echo one; echo two >&2; echo three; exit 2");
    struct Case {
        std::string what;
        fs::path cwd;
    } cases[] = {{"a registered repository", repo_dir.path}, {"a known session's folder", session_dir.path}};
    for (const auto& c : cases) {
        fs::remove_all(records());
        fs::create_directories(records());
        auto r = create({{"agentType", "Claude"}, {"cwd", c.cwd.string()}, {"message", "  start here \n"}});
        ASSERT_EQ(r.status, 202u) << c.what << ": " << r.body;
        auto made = r.json();
        std::string run_id = made["runId"];
        EXPECT_EQ(made["agentType"], "claude") << c.what;
        EXPECT_EQ(made["cwd"], c.cwd.string()) << c.what;
        EXPECT_EQ(made["message"], "start here") << c.what;
        EXPECT_EQ(made["newSession"], true) << c.what;
        std::string session_id = made["sessionId"];
        EXPECT_TRUE(std::regex_match(session_id, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[0-9a-f]{4}-[0-9a-f]{12}")))
            << session_id;

        auto done = ended(run_id);
        EXPECT_EQ(done["status"], "failed") << c.what;
        EXPECT_EQ(done["exitCode"], 2) << c.what;
        EXPECT_EQ(done["output"], "one\ntwo\nthree\n") << c.what;
        EXPECT_EQ(done["sessionId"], session_id) << c.what;

        auto recs = read_recordings(records());
        ASSERT_EQ(recs.size(), 1u) << c.what;
        EXPECT_EQ(recs[0].cwd, c.cwd.string()) << c.what;
        EXPECT_EQ(recs[0].args,
                  (std::vector<std::string>{"--session-id", session_id, "-p", "--output-format", "text"}))
            << c.what;
        EXPECT_EQ(recs[0].input, "start here") << c.what;
    }
    // The run's start says its session, so the page can tie the two at once.
    auto events = daemon->get("/events?after=0").json()["events"];
    std::vector<json> started;
    for (const auto& e : events)
        if (e["type"] == "run.started") started.push_back(e["data"]);
    ASSERT_EQ(started.size(), 2u);
    EXPECT_TRUE(started[0]["sessionId"].is_string());
    EXPECT_TRUE(zombie_children(daemon->pid()).empty());
}

TEST_F(Runs, StopEndsTheRunWithItsProcessGroupAndOnlyOnce) {
    // One run leaves on TERM; the other ignores it (and so does its sleep) and needs the KILL.
    struct Case {
        std::string what;
        std::string script;
    } cases[] = {{"a run that leaves on TERM", "sleep 60"}, {"a run that ignores TERM", "trap '' TERM; sleep 60"}};
    bool first = true;
    for (const auto& c : cases) {
        if (first) start("");
        first = false;
        fs::remove_all(records());
        install_recorder(home.path() / ".local/bin", "claude", records(), "", c.script);
        auto r = create({{"agentType", "claude"}, {"cwd", repo_dir.path.string()}, {"message", "work"}});
        ASSERT_EQ(r.status, 202u) << r.body;
        std::string run_id = r.json()["runId"];
        ASSERT_TRUE(wait_until([&] { return !read_recordings(records()).empty(); })) << c.what;

        auto asked = std::chrono::steady_clock::now();
        auto stop = daemon->post_json("/runs/" + run_id + "/stop", "");
        EXPECT_EQ(stop.status, 202u) << c.what << ": " << stop.body;
        auto done = ended(run_id, std::chrono::seconds(10));
        auto took = std::chrono::steady_clock::now() - asked;
        EXPECT_EQ(done["status"], "stopped") << c.what << ": " << done;
        EXPECT_LT(took, std::chrono::seconds(6)) << c.what;
        EXPECT_TRUE(done["finishedAt"].is_string()) << c.what;

        auto again = daemon->post_json("/runs/" + run_id + "/stop", "");
        EXPECT_EQ(again.status, 409u) << c.what;
        EXPECT_EQ(again.json()["error"], "run has already ended") << c.what;
        // The sleep went with its shell: nothing of the run's process group is left.
        pid_t group = recorded_pid();
        ASSERT_GT(group, 0) << c.what;
        EXPECT_TRUE(wait_until([&] { return ::kill(-group, 0) != 0 && errno == ESRCH; })) << c.what;
    }
    auto unknown = daemon->post_json("/runs/nope/stop", "");
    EXPECT_EQ(unknown.status, 404u);
    EXPECT_EQ(unknown.json()["error"], "run not found");
    auto finished = daemon->get("/events?after=0").json()["events"].back();
    EXPECT_EQ(finished["type"], "run.finished");
    EXPECT_EQ(finished["data"]["status"], "stopped");
    EXPECT_TRUE(zombie_children(daemon->pid()).empty());
}

TEST_F(Runs, TheOutputKeepsItsLastBytesWholeCharacters) {
    // 70,000 bytes of "é" (two bytes each), then an end line: the kept tail is 64 KiB at most,
    // starts at a character and ends with what came last.
    start("i=0; while [ $i -lt 35000 ]; do printf '\\303\\251'; i=$((i+1)); done | head -c 70000; echo; echo end");
    auto r = create({{"agentType", "claude"}, {"cwd", repo_dir.path.string()}, {"message", "talk"}});
    ASSERT_EQ(r.status, 202u) << r.body;
    std::string run_id = r.json()["runId"];
    auto done = ended(run_id, std::chrono::seconds(60));
    ASSERT_EQ(done["status"], "finished") << done;
    std::string output = done["output"];
    EXPECT_LE(output.size(), 64u * 1024);
    EXPECT_GE(output.size(), 64u * 1024 - 1);
    EXPECT_TRUE(output.ends_with("\xc3\xa9\nend\n"));
    EXPECT_TRUE(output.starts_with("\xc3\xa9")) << "cut inside a character";
    // The listing leaves the output out.
    EXPECT_FALSE(daemon->get("/runs").json()["runs"][0].contains("output"));
}

TEST(SessionList, SessionsOfOneFolderAreToldApartByTheirOpeningWords) {
    TempDir home;
    const fs::path project = home.path() / ".claude/projects/-tmp-proj";
    auto line = [](const std::string& role, const std::string& text) {
        return json{{"type", role}, {"cwd", "/tmp/proj"}, {"message", {{"role", role}, {"content", text}}}}.dump() + "\n";
    };
    const std::string long_text = "  Fix the login form so that " + std::string(200, 'x');
    write_file(project / "5d1f3c2a-7425-40de-944b-e07fc1f90ae7.jsonl",
               line("assistant", "ready") + line("user", long_text) + line("user", "and then more"));
    write_file(project / "6e2a4d3b-8536-41ef-a55c-f18ad2fa1bf8.jsonl", line("user", "Write the release notes"));
    write_file(project / "7f3b5e4c-9647-42f0-b66d-a29be3ab2cf9.jsonl", line("assistant", "only the agent spoke"));
    Daemon daemon(home.path());
    ASSERT_TRUE(wait_until([&] { return daemon.get("/sessions").json()["sessions"].size() == 3; }));
    std::map<std::string, json> by_id;
    const json listed = daemon.get("/sessions").json();
    for (const auto& s : listed["sessions"]) by_id[s["id"].get<std::string>()] = s;
    EXPECT_EQ(by_id["5d1f3c2a-7425-40de-944b-e07fc1f90ae7"]["firstMessage"],
              "Fix the login form so that " + std::string(80 - 27, 'x'));
    EXPECT_EQ(by_id["6e2a4d3b-8536-41ef-a55c-f18ad2fa1bf8"]["firstMessage"], "Write the release notes");
    EXPECT_FALSE(by_id["7f3b5e4c-9647-42f0-b66d-a29be3ab2cf9"].contains("firstMessage"));
}

}  // namespace
