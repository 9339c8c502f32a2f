// Runs, remote approvals and the event journal, with recording scripts standing in for the agents
// and the permission hook called as the agent calls it.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <future>
#include <random>
#include <regex>
#include <thread>

#include "support/daemon.hpp"
#include "support/recorder.hpp"

namespace {

using namespace support;
using nlohmann::json;

// The Claude session's id appears only in its log's file name, while the Codex id is read from the
// `session_meta` line inside a file named otherwise.
const std::string kClaudeId = "5d1f3c2a-7425-40de-944b-e07fc1f90ae7";
const std::string kCodexId = "019a2b3c-4d5e-7f60-8a9b-0c1d2e3f4a5b";

// A working directory whose path has no dash (Claude Code's project names turn "/" into "-").
struct DashFreeDir {
    // The random number keeps parallel runs apart. The name holds only letters and digits, so
    // turning "/" into "-" loses nothing.
    DashFreeDir() {
        std::random_device rd;
        path = fs::path("/tmp") / ("mosswellrun" + std::to_string(rd()));
        fs::create_directories(path);
    }
    ~DashFreeDir() {
        // The error code overload keeps a failed removal from throwing out of the destructor.
        std::error_code ec;
        fs::remove_all(path, ec);
    }
    fs::path path;
};

// For example, "/tmp/mosswellrun42" becomes "-tmp-mosswellrun42", the directory under which the
// log is placed.
std::string project_name(const fs::path& cwd) {
    std::string name = cwd.string();
    std::replace(name.begin(), name.end(), '/', '-');
    return name;
}

// Sets up one Claude and one Codex session whose agents are recording scripts. A test calls
// start(), then send() to begin a run. For remote approvals it goes on with hook_target(), which
// reads the hook's address from the recorded arguments, and call_hook(), which plays the agent
// asking for permission. The remaining helpers watch the approvals and the journal over HTTP.
class RemoteLoop : public ::testing::Test {
protected:
    // `after`: what the recording claude does once it has recorded its start (sleep to stay running).
    void start(const std::string& claude_after, std::map<std::string, std::string> env = {},
               std::optional<std::string> bind = std::nullopt) {
        const fs::path& h = home.path();
        // Scripts and logs are put in place before the daemon starts, so its first look at the
        // home directory can find them.
        install_recorder(h / ".local/bin", "claude", records(), "", claude_after);
        install_recorder(h / ".local/bin", "codex", records());
        claude_log = h / ".claude/projects" / project_name(cwd.path) / (kClaudeId + ".jsonl");
        write_file(claude_log, R"({"type":"user","message":{"role":"user","content":"first"}})"
                               "\n");
        write_file(h / ".codex/sessions/2026/12/14/rollout-a.jsonl",
                   json{{"type", "session_meta"}, {"payload", {{"id", kCodexId}, {"cwd", cwd.path.string()}}}}.dump() +
                       "\n");
        Daemon::Options options;
        options.env = std::move(env);
        // Set after the caller's variables, so it wins over a PATH among them. It holds only
        // system directories, which keeps agents installed elsewhere on the machine from being
        // found through it.
        options.env["PATH"] = "/usr/bin:/bin";
        options.bind = std::move(bind);
        daemon.emplace(h, options);
        // Both sessions must be listed before a test sends to either of them.
        ASSERT_TRUE(wait_until([&] { return daemon->get("/sessions").json()["sessions"].size() == 2; }))
            << daemon->get("/sessions").body;
    }

    fs::path records() const { return home.path() / "records"; }

    // Leaves the status unchecked, because some tests expect a refusal.
    HttpResponse send(const std::string& id, const json& body) const {
        return daemon->post_json("/sessions/" + id + "/messages", body.dump());
    }

    // The hook URL the recorded claude was given, from its --settings argument.
    std::string hook_target() {
        // Must run before call_hook(), which connects to the `hook_host` set here. It reads the
        // first recording, so the remote run has to be the test's first. On failure it returns an
        // empty text or "bad url ...", which callers notice because the result does not start with
        // "/hooks/".
        EXPECT_TRUE(wait_until([&] { return !read_recordings(records()).empty(); }));
        auto recs = read_recordings(records());
        if (recs.empty()) return {};
        const auto& args = recs[0].args;
        auto it = std::find(args.begin(), args.end(), "--settings");
        if (it == args.end() || it + 1 == args.end()) return {};
        auto settings = json::parse(*(it + 1));
        std::string url = settings["hooks"]["PermissionRequest"][0]["hooks"][0]["url"];
        hook_timeout = settings["hooks"]["PermissionRequest"][0]["hooks"][0]["timeout"];
        std::smatch m;
        // Accepts only a loopback address, a port and a path ending in 64 hex digits, captured as
        // groups 1 to 3.
        if (!std::regex_match(url, m,
                              std::regex(R"(http://(\[::1\]|127\.\d+\.\d+\.\d+):(\d+)(/hooks/permission-request/[0-9a-f]{64}))")))
            return "bad url " + url;
        hook_host = m[1].str();
        // A URL puts an IPv6 address in brackets, but connecting takes the bare form: "[::1]" has
        // 5 characters, and the 3 from index 1 are "::1".
        if (hook_host.starts_with('[')) hook_host = hook_host.substr(1, hook_host.size() - 2);
        EXPECT_EQ(hook_host, expected_hook_host);
        EXPECT_EQ(std::stoi(m[2].str()), daemon->port());
        return m[3].str();
    }

    // Calls the hook as Claude Code does, in the background: it is held until a decision.
    std::future<HttpResponse> call_hook(const std::string& target, const std::string& tool = "Bash") {
        // The 5000-character `long` value exceeds the 4096 characters an approval shows, so that
        // the cut can be tested.
        json body = {{"session_id", kClaudeId},
                     {"transcript_path", claude_log.string()},
                     {"cwd", cwd.path.string()},
                     {"hook_event_name", "PermissionRequest"},
                     {"tool_name", tool},
                     {"tool_input", {{"command", "touch made"}, {"long", std::string(5000, 'x')}}},
                     {"permission_suggestions", json::array()}};
        auto port = daemon->port();
        // Everything is captured by value, so the background thread never touches the fixture. A
        // future from std::async waits in its destructor: dropping one early blocks until the hook
        // is answered.
        return std::async(std::launch::async, [host = hook_host, port, target, body] {
            return http_request(host, port, "POST", target, body.dump(), {{"Content-Type", "application/json"}});
        });
    }

    json pending() const { return daemon->get("/approvals").json()["approvals"]; }
    json wait_pending(std::size_t n) const {
        // The outcome of the wait is ignored: after a timeout the caller gets a shorter list, so
        // callers check its size.
        wait_until([&] { return pending().size() >= n; });
        return pending();
    }

    // Every event so far, from the start of the journal.
    json events() const { return daemon->get("/events?after=0").json()["events"]; }
    // An empty prefix matches each event. Tests filter by kind because the journal mixes run,
    // approval and session events.
    std::vector<std::string> event_types(const std::string& prefix = "") const {
        std::vector<std::string> out;
        for (const auto& e : events()) {
            std::string type = e["type"];
            if (type.starts_with(prefix)) out.push_back(type);
        }
        return out;
    }

    // Members are destroyed in reverse order: the daemon, declared later, stops before the two
    // directories it works in are removed.
    TempDir home;
    DashFreeDir cwd;
    fs::path claude_log;
    std::optional<Daemon> daemon;
    // In seconds, as written in the hook settings; 0 until hook_target() has read them.
    int hook_timeout = 0;
    // A test with another bind address must set this before it calls hook_target(), which compares
    // against it.
    std::string expected_hook_host = "127.0.0.1";
    std::string hook_host = "127.0.0.1";  // as the last hook URL named it
};

TEST_F(RemoteLoop, ARunIsListedReapedAndJournalled) {
    // The script's exit code must come through unchanged: 3 makes the run "failed", while the
    // Codex script below ends with 0 and its run is "finished".
    start("exit 3");
    auto first = send(kClaudeId, {{"message", "hello"}});
    ASSERT_EQ(first.status, 202u) << first.body;
    std::string run_id = first.json()["runId"];
    EXPECT_EQ(first.json()["id"], kClaudeId);
    EXPECT_TRUE(std::regex_match(run_id, std::regex("[0-9a-f-]{36}"))) << run_id;

    // The 202 only says that the run has started; its end is noticed in the background, hence the
    // polling.
    ASSERT_TRUE(wait_until([&] { return daemon->get("/runs/" + run_id).json()["status"] == "failed"; }))
        << daemon->get("/runs/" + run_id).body;
    auto run = daemon->get("/runs/" + run_id).json();
    EXPECT_EQ(run["exitCode"], 3);
    EXPECT_EQ(run["agentType"], "claude");
    EXPECT_EQ(run["approvals"], "cli");
    EXPECT_EQ(run["sessionId"], kClaudeId);
    EXPECT_TRUE(run["finishedAt"].is_string());
    EXPECT_TRUE(run["startedAt"].is_string());

    // The default command line is unchanged: no hook for "cli".
    auto recs = read_recordings(records());
    ASSERT_EQ(recs.size(), 1u);
    // The message is not among the arguments: it reaches the agent through its standard input,
    // checked on the next line.
    EXPECT_EQ(recs[0].args, (std::vector<std::string>{"-r", kClaudeId, "-p", "--output-format", "text"}));
    EXPECT_EQ(recs[0].input, "hello");

    auto second = send(kCodexId, {{"message", "again"}, {"approvals", "cli"}});
    ASSERT_EQ(second.status, 202u) << second.body;
    std::string second_id = second.json()["runId"];
    ASSERT_TRUE(wait_until([&] { return daemon->get("/runs/" + second_id).json()["status"] == "finished"; }));
    EXPECT_EQ(daemon->get("/runs/" + second_id).json()["exitCode"], 0);

    auto list = daemon->get("/runs").json()["runs"];
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0]["runId"], second_id);  // newest first
    EXPECT_EQ(list[1]["runId"], run_id);
    EXPECT_EQ(daemon->get("/runs/nope").status, 404u);
    EXPECT_EQ(daemon->get("/runs/nope").json()["error"], "run not found");
    // Both agents have exited by now, so a child the daemon had not waited for would show up here
    // as a zombie.
    EXPECT_TRUE(zombie_children(daemon->pid()).empty());

    // A failed run also ends with "run.finished"; the difference is in the event's `status`,
    // checked below.
    EXPECT_EQ(event_types("run."),
              (std::vector<std::string>{"run.started", "run.finished", "run.started", "run.finished"}));
    auto all = events();
    for (std::size_t i = 1; i < all.size(); ++i) EXPECT_LT(all[i - 1]["seq"], all[i]["seq"]);
    // Events are in ascending order, so the first match belongs to the first run, the one that
    // exited with 3.
    auto finished = std::find_if(all.begin(), all.end(), [](const json& e) { return e["type"] == "run.finished"; });
    ASSERT_NE(finished, all.end());
    EXPECT_EQ((*finished)["data"], json({{"runId", run_id}, {"status", "failed"}, {"exitCode", 3}}));
}

TEST_F(RemoteLoop, ARemoteApprovalIsListedDecidedAndAnsweredToTheHook) {
    // The agent sleeps 20 s and a decision may take 120 s, so neither limit should end a request
    // before the test decides it.
    start("sleep 20", {{"MOSSWELL_APPROVAL_TIMEOUT_SECS", "120"}});
    auto r = send(kClaudeId, {{"message", "make a file"}, {"approvals", "remote"}});
    ASSERT_EQ(r.status, 202u) << r.body;
    std::string run_id = r.json()["runId"];
    std::string target = hook_target();
    ASSERT_TRUE(target.starts_with("/hooks/")) << target;
    // The daemon's 120 s plus a margin of 60, so the agent does not give up first. The test with a
    // limit of 1 s expects 61 by the same sum.
    EXPECT_EQ(hook_timeout, 180);  // longer than the daemon waits

    // Refused without a word, like a path that does not exist.
    struct Refusal {
        std::string what;
        std::string method, target;
        std::vector<std::pair<std::string, std::string>> headers;
    } refusals[] = {
        {"unknown secret", "POST", "/hooks/permission-request/" + std::string(64, '0'), {}},
        {"a bearer token (every relayed request carries one)", "POST", target,
         {{"Authorization", "Bearer " + daemon->token()}}},
        {"not a POST", "GET", target, {}},
        {"no secret", "POST", "/hooks/permission-request/", {}},
    };
    for (const auto& c : refusals) {
        auto h = c.headers;
        h.emplace_back("Content-Type", "application/json");
        auto got = http_request(daemon->port(), c.method, c.target, "{}", h);
        EXPECT_EQ(got.status, 404u) << c.what;
        EXPECT_EQ(got.body, "") << c.what;
    }
    // None of the refused calls may have left an approval behind.
    EXPECT_TRUE(pending().empty());

    auto held = call_hook(target);
    auto list = wait_pending(1);
    ASSERT_EQ(list.size(), 1u);
    auto a = list[0];
    EXPECT_EQ(a["runId"], run_id);
    EXPECT_EQ(a["sessionId"], kClaudeId);
    EXPECT_EQ(a["agentType"], "claude");
    EXPECT_EQ(a["toolName"], "Bash");
    EXPECT_EQ(a["toolInput"]["command"], "touch made");
    // Of the 5000 characters sent 4096 remain, and `toolInputCut` tells the client that something
    // is missing.
    EXPECT_EQ(a["toolInput"]["long"].get<std::string>().size(), 4096u);
    EXPECT_EQ(a["toolInputCut"], true);
    EXPECT_EQ(a["cwd"], cwd.path.string());
    EXPECT_TRUE(a["requestedAt"].is_string() && a["expiresAt"].is_string());
    // The run counts as "waiting" while its hook is held and returns to "running" once the
    // decision is made.
    EXPECT_EQ(daemon->get("/runs/" + run_id).json()["status"], "waiting");
    EXPECT_EQ(daemon->get("/runs/" + run_id).json()["approvals"], "remote");
    EXPECT_EQ(held.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout) << "answered undecided";

    std::string id = a["id"];
    auto decided = daemon->post_json("/approvals/" + id, R"({"decision":"allow"})");
    ASSERT_EQ(decided.status, 200u) << decided.body;
    // Compares the exact text. nlohmann's default object sorts its keys, so "decision" comes
    // before "id" on both sides.
    EXPECT_EQ(decided.body, json({{"decision", "allow"}, {"id", id}}).dump());
    auto answer = held.get();
    EXPECT_EQ(answer.status, 200u);
    EXPECT_EQ(answer.json(),
              json({{"hookSpecificOutput", {{"hookEventName", "PermissionRequest"}, {"decision", {{"behavior", "allow"}}}}}}));
    EXPECT_TRUE(pending().empty());
    EXPECT_EQ(daemon->get("/runs/" + run_id).json()["status"], "running");

    // A second request, denied with a message.
    auto second = call_hook(target, "Write");
    // The first approval has left the list, so the single entry is the new one.
    auto again = wait_pending(1);
    ASSERT_EQ(again.size(), 1u);
    std::string second_id = again[0]["id"];
    ASSERT_EQ(daemon->post_json("/approvals/" + second_id, R"({"decision":"deny","message":"not now"})").status, 200u);
    EXPECT_EQ(second.get().json()["hookSpecificOutput"]["decision"],
              json({{"behavior", "deny"}, {"message", "not now"}}));

    // The decision table.
    struct Case {
        std::string what, id, content_type, body;
        unsigned status;
        std::string error;  // "" for a framework answer
    } cases[] = {
        {"decided already", id, "application/json", R"({"decision":"deny"})", 409, "approval already decided"},
        {"unknown", "nope", "application/json", R"({"decision":"allow"})", 404, "approval not found"},
        {"another decision", id, "application/json", R"({"decision":"maybe"})", 400,
         "decision must be \"allow\" or \"deny\""},
        {"no decision", id, "application/json", R"({"message":"x"})", 422, ""},
        {"decision of another type", id, "application/json", R"({"decision":true})", 422, ""},
        {"message of another type", id, "application/json", R"({"decision":"deny","message":5})", 422, ""},
        {"not JSON", id, "application/json", R"({"decision":)", 400, ""},
        {"not a JSON content type", id, "text/plain", R"({"decision":"allow"})", 415, ""},
    };
    for (const auto& c : cases) {
        // Uses request() instead of post_json() because the content type varies from row to row.
        auto got = daemon->request("POST", "/approvals/" + c.id, c.body, {{"Content-Type", c.content_type}});
        EXPECT_EQ(got.status, c.status) << c.what << ": " << got.body;
        if (!c.error.empty()) {
            EXPECT_EQ(got.json()["error"], c.error) << c.what;
        }
    }

    auto types = event_types("approval.");
    // Two requests and two decisions: none of the refused attempts in the table has reached the
    // journal.
    EXPECT_EQ(types, (std::vector<std::string>{"approval.requested", "approval.resolved", "approval.requested",
                                               "approval.resolved"}));
    auto all = events();
    auto resolved = std::find_if(all.begin(), all.end(), [](const json& e) { return e["type"] == "approval.resolved"; });
    EXPECT_EQ((*resolved)["data"], json({{"id", id}, {"decision", "allow"}, {"by", "remote"}}));
}

TEST_F(RemoteLoop, NoDecisionInTimeIsADenialAndARunThatEndsDropsItsRequests) {
    // The 1 s limit runs out well before the agent's 4 s, so the denial comes from the timeout and
    // not from the end of the run.
    start("sleep 4", {{"MOSSWELL_APPROVAL_TIMEOUT_SECS", "1"}});
    ASSERT_EQ(send(kClaudeId, {{"message", "go"}, {"approvals", "remote"}}).status, 202u);
    std::string target = hook_target();
    EXPECT_EQ(hook_timeout, 61);
    // Blocks here until the daemon answers by itself, since nobody decides.
    auto answer = call_hook(target).get();
    auto decision = answer.json()["hookSpecificOutput"]["decision"];
    EXPECT_EQ(decision["behavior"], "deny");
    EXPECT_NE(decision["message"].get<std::string>().find("1 seconds"), std::string::npos) << decision;
    auto all = events();
    // The agent is still asleep, so no "run.finished" has followed yet.
    EXPECT_EQ(all.back()["type"], "approval.resolved");
    EXPECT_EQ(all.back()["data"]["by"], "timeout");
    std::string id = all.back()["data"]["id"];
    // A decision that comes after the timeout gets the same 409 as a second decision.
    EXPECT_EQ(daemon->post_json("/approvals/" + id, R"({"decision":"allow"})").status, 409u);
}

TEST_F(RemoteLoop, ARunThatEndsAnswersItsPendingRequests) {
    // Long enough for the request to be listed as pending, short enough for the test to wait for
    // the agent's end.
    start("sleep 3");
    ASSERT_EQ(send(kClaudeId, {{"message", "go"}, {"approvals", "remote"}}).status, 202u);
    // hook_target() is evaluated before the body of call_hook() runs, so `hook_host` is already
    // set there.
    auto held = call_hook(hook_target());
    ASSERT_EQ(wait_pending(1).size(), 1u);
    auto answer = held.get();  // the run ends after 3 s
    EXPECT_EQ(answer.json()["hookSpecificOutput"]["decision"]["behavior"], "deny");
    EXPECT_TRUE(pending().empty());
    // The hook is answered before the reaper journals the run's end.
    EXPECT_TRUE(wait_until([&] { return event_types().back() == "run.finished"; }));
    auto types = event_types();
    // The order matters to a client following the journal: the approval is resolved before its run
    // is reported as finished.
    std::vector<std::string> tail(types.end() - 2, types.end());
    EXPECT_EQ(tail, (std::vector<std::string>{"approval.resolved", "run.finished"}));
    EXPECT_EQ(events()[events().size() - 2]["data"]["by"], "run-ended");
}

// The agent reaches the hook where the daemon listens: another loopback address, IPv6, or the
// loopback that matches a wildcard.
struct Listening {
    // Without brackets, also for IPv6; the test adds them where the bind option needs them.
    const char* bind_host;
    // The address the agent is expected to connect to, again without brackets.
    const char* hook_host;
};
class RemoteLoopListening : public RemoteLoop, public ::testing::WithParamInterface<Listening> {};

TEST_P(RemoteLoopListening, TheHookURLNamesTheAddressTheDaemonListensOn) {
    std::string host = GetParam().bind_host;
    expected_hook_host = GetParam().hook_host;
    start("sleep 20", {}, (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" + std::to_string(free_port()));
    ASSERT_EQ(send(kClaudeId, {{"message", "go"}, {"approvals", "remote"}}).status, 202u);
    std::string target = hook_target();
    ASSERT_TRUE(target.starts_with("/hooks/")) << target;
    // Connects to the host from the URL, so the address is shown to be reachable and not just well
    // formed.
    auto held = call_hook(target);
    auto list = wait_pending(1);
    ASSERT_EQ(list.size(), 1u);
    std::string id = list[0]["id"];
    ASSERT_EQ(daemon->post_json("/approvals/" + id, R"({"decision":"allow"})").status, 200u);
    auto answer = held.get();
    EXPECT_EQ(answer.status, 200u);
    EXPECT_EQ(answer.json()["hookSpecificOutput"]["decision"]["behavior"], "allow");
}

INSTANTIATE_TEST_SUITE_P(Addresses, RemoteLoopListening,
                         ::testing::Values(Listening{"127.0.0.2", "127.0.0.2"}, Listening{"::1", "::1"},
                                           Listening{"0.0.0.0", "127.0.0.1"}, Listening{"::", "::1"}));

// An agent that hangs up while its request is held: nobody waits for the decision any more.
TEST_F(RemoteLoop, AHookWhoseAgentHangsUpEndsItsApproval) {
    start("sleep 20");
    ASSERT_EQ(send(kClaudeId, {{"message", "go"}, {"approvals", "remote"}}).status, 202u);
    std::string target = hook_target();
    json body = {{"tool_name", "Bash"}, {"tool_input", {{"command", "touch made"}}}, {"cwd", cwd.path.string()}};
    std::string text = body.dump();
    // Written by hand so that the connection can be closed while the answer is outstanding;
    // http_request() would wait for it. Content-Length makes the request complete, so the close is
    // not taken for a truncated body.
    std::string head = "POST " + target + " HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n" +
                       "Content-Length: " + std::to_string(text.size()) + "\r\n\r\n";
    RawConnection agent(daemon->port(), head + text);
    auto listed = wait_pending(1);
    ASSERT_EQ(listed.size(), 1u);
    std::string id = listed[0]["id"];
    // Hanging up is only of interest once the request is really held.
    ASSERT_TRUE(wait_until([&] { return daemon->get("/runs").json()["runs"][0]["status"] == "waiting"; }));
    agent.close();

    // The agent sleeps 20 s, so an approval gone within 3 s was ended by the closed connection and
    // not by the end of the run.
    ASSERT_TRUE(wait_until([&] { return pending().empty(); }, std::chrono::milliseconds(3000)));
    auto all = events();
    EXPECT_EQ(all.back()["type"], "approval.resolved");
    EXPECT_EQ(all.back()["data"], json({{"id", id}, {"decision", "deny"}, {"by", "agent-gone"}}));
    // Only the request ends: the run itself goes on.
    EXPECT_EQ(daemon->get("/runs").json()["runs"][0]["status"], "running");
    auto late = daemon->post_json("/approvals/" + id, R"({"decision":"allow"})");
    EXPECT_EQ(late.status, 409u) << late.body;
}

TEST_F(RemoteLoop, ApprovalsChoicesAndAgentsWithoutAHook) {
    // With nothing to do after recording, the scripts exit at once.
    start("");
    // A text outside the two choices is a 400 with an explanation, while a value of another type
    // is a 422 of which only the status is checked.
    struct Case {
        std::string what, id;
        json body;
        unsigned status;
        std::string error;
    } cases[] = {
        {"another text", kClaudeId, {{"message", "hi"}, {"approvals", "phone"}}, 400,
         "approvals must be \"cli\" or \"remote\""},
        {"another type", kClaudeId, {{"message", "hi"}, {"approvals", 1}}, 422, ""},
    };
    for (const auto& c : cases) {
        auto got = send(c.id, c.body);
        EXPECT_EQ(got.status, c.status) << c.what << ": " << got.body;
        if (!c.error.empty()) {
            EXPECT_EQ(got.json()["error"], c.error) << c.what;
        }
    }
    // A refused message must not have started an agent.
    EXPECT_TRUE(daemon->get("/runs").json()["runs"].empty());
    // An explicit null is accepted like a missing field.
    auto null_is_cli = send(kClaudeId, {{"message", "hi"}, {"approvals", nullptr}});
    EXPECT_EQ(null_is_cli.status, 202u);
}

TEST_F(RemoteLoop, ASessionOpenedRightAfterAnAppendHasTheMessage) {
    start("");
    // Opens the session anew on each call, so it shows what a client would see at that moment.
    auto texts = [&] {
        std::vector<std::string> out;
        json session = daemon->get("/sessions/" + kClaudeId).json();
        for (const auto& m : session["recentMessages"]) out.push_back(m["text"]);
        return out;
    };
    // Searches the whole journal on each call; the texts are numbered, so an earlier message
    // cannot match.
    auto journalled = [&](const std::string& text) {
        for (const auto& e : events())
            if (e["type"] == "session.message" && e["data"]["message"]["text"] == text) return true;
        return false;
    };
    std::vector<std::string> want{"first"};
    ASSERT_EQ(texts(), want);
    // Each opened as soon as its message is journalled, long before the sessions are read again.
    for (int i = 0; i < 3; ++i) {
        std::string text = "appended " + std::to_string(i);
        {
            // The inner scope closes the stream, which flushes the line to disk before the polling
            // starts.
            std::ofstream log(claude_log, std::ios::app);
            // The extra braces around the text part make `content` an array with one object in it.
            log << json{{"type", "assistant"},
                        {"message", {{"role", "assistant"}, {"content", {{{"type", "text"}, {"text", text}}}}}}}
                       .dump()
                << "\n";
        }
        ASSERT_TRUE(wait_until([&] { return journalled(text); }, std::chrono::milliseconds(5000))) << text;
        want.push_back(text);
        // A gap between journal and session would show here: the event is already out while the
        // opened session still lacks the message.
        EXPECT_EQ(texts(), want) << "opened right after " << text;
    }
    // Once the sessions are read again, each message is there once.
    std::this_thread::sleep_for(std::chrono::seconds(6));
    // A message taken once from the append and once more from the reread log would appear twice.
    // The list stays at "first" and three appended texts, and `messageCount` is 4 as well.
    EXPECT_EQ(texts(), want);
    EXPECT_EQ(daemon->get("/sessions").json()["sessions"][0]["messageCount"], want.size());
}

TEST_F(RemoteLoop, TheLongPollAnswersWhenAnEventArrives) {
    start("");
    // Without `after` the answer holds no events, only the current position, from which a client
    // can start following.
    auto now = daemon->get("/events").json();
    EXPECT_TRUE(now["events"].empty());
    EXPECT_TRUE(now["epoch"].is_string());
    std::uint64_t next = now["next"];

    // `wait` takes whole seconds from 0 to 25: 25 passes, while 26, 1.5 and -1 are refused.
    struct Case {
        std::string query;
        unsigned status;
    } cases[] = {
        {"?after=0&wait=26", 400}, {"?after=0&wait=1.5", 400}, {"?after=0&wait=-1", 400},
        {"?after=x", 400},         {"?after=0&wait=0", 200},   {"?wait=25", 200},
    };
    for (const auto& c : cases) EXPECT_EQ(daemon->get("/events" + c.query).status, c.status) << c.query;

    auto port = daemon->port();
    auto token = daemon->token();
    auto waiting = std::async(std::launch::async, [&] {
        return daemon->get("/events?after=" + std::to_string(next) + "&wait=20");
    });
    // Gives the poll time to reach the daemon and shows that it is held. Had it been answered at
    // once, the event below would prove nothing.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(waiting.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
    auto started = std::chrono::steady_clock::now();
    ASSERT_EQ(send(kClaudeId, {{"message", "hi"}}).status, 202u);
    auto got = waiting.get();
    // Far below the 20 s asked for, so the event ended the wait and not the time limit.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
    auto body = got.json();
    ASSERT_FALSE(body["events"].empty());
    EXPECT_EQ(body["events"][0]["type"], "run.started");
    // `next` is the number of the last event known and `after` excludes it, so a client passes
    // `next` back unchanged and receives the one that follows.
    EXPECT_EQ(body["events"][0]["seq"], next + 1);
    EXPECT_EQ(body["epoch"], now["epoch"]);
    EXPECT_EQ(body["next"], body["events"].back()["seq"]);
    (void)port;
    (void)token;

    // A number the journal never gave (another daemon run) starts the client again.
    auto reset = daemon->get("/events?after=999999").json();
    EXPECT_EQ(reset["reset"], true);
    // The journal is numbered from 1, so the client gets it from the beginning.
    EXPECT_EQ(reset["events"][0]["seq"], 1);
    // Nothing new: the wait runs out with an empty list.
    std::uint64_t last = reset["next"];
    // The run has to be over first, or its end would be journalled during the quiet wait and cut
    // it short. `last` is then read again to include that event.
    wait_until([&] { return daemon->get("/runs").json()["runs"][0]["status"] != "running"; });
    last = daemon->get("/events").json()["next"];
    auto quiet = daemon->get("/events?after=" + std::to_string(last) + "&wait=1").json();
    EXPECT_TRUE(quiet["events"].empty());
    EXPECT_EQ(quiet["next"], last);
}

// A position is a number in one run of the daemon: the client names the run (its epoch), and a
// position from another run, or one this journal never reached, starts the client again.
TEST_F(RemoteLoop, PositionsFromAnotherEpochStartTheClientAgain) {
    start("");
    ASSERT_EQ(send(kClaudeId, {{"message", "hi"}}).status, 202u);
    // Once start and end are both journalled the run adds no more events, so `last` holds still
    // for the table below.
    ASSERT_TRUE(wait_until([&] { return event_types("run.").size() == 2; }));
    auto now = daemon->get("/events").json();
    std::string epoch = now["epoch"];
    std::uint64_t last = now["next"];
    // With at least two events, `after=1` still has one to return.
    ASSERT_GE(last, 2u);
    std::string at_last = std::to_string(last);

    // A foreign epoch resets the client even where its number would fit this journal. Without
    // `after` the reset is flagged but no events are sent. A number past the end resets without
    // any epoch; at `last` itself there is simply nothing new.
    struct Case {
        std::string query;
        bool reset;
        std::uint64_t first;  // seq of the first event answered; 0: none
    } cases[] = {
        {"?after=1&epoch=" + epoch, false, 2},
        {"?after=" + at_last + "&wait=0&epoch=" + epoch, false, 0},
        {"?after=1&epoch=an-earlier-run", true, 1},
        // Fewer events than the earlier run had: still not read as positions of this one.
        {"?after=" + at_last + "&wait=5&epoch=an-earlier-run", true, 1},
        {"?epoch=an-earlier-run", true, 0},
        {"?epoch=" + epoch, false, 0},
        {"?after=" + std::to_string(last + 5), true, 1},
    };
    for (const auto& c : cases) {
        auto started = std::chrono::steady_clock::now();
        auto got = daemon->get("/events" + c.query);
        ASSERT_EQ(got.status, 200u) << c.query << got.body;
        auto body = got.json();
        // Also covers the row with `wait=5`: a reset must be answered at once and not held until
        // an event arrives.
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2)) << c.query;
        EXPECT_EQ(body["epoch"], epoch) << c.query;
        // An answer without the `reset` key counts as false.
        EXPECT_EQ(body.value("reset", false), c.reset) << c.query << got.body;
        if (c.first) {
            ASSERT_FALSE(body["events"].empty()) << c.query;
            EXPECT_EQ(body["events"][0]["seq"], c.first) << c.query;
            EXPECT_EQ(body["next"], body["events"].back()["seq"]) << c.query;
        } else {
            EXPECT_TRUE(body["events"].empty()) << c.query << got.body;
            // Without events `next` is still the newest position, so the client continues from
            // there.
            EXPECT_EQ(body["next"], last) << c.query;
        }
    }

    // A stream resumed beyond the newest event: told to start again, then only what is new.
    std::string request = "GET /events/stream HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + daemon->token() +
                          "\r\nLast-Event-ID: " + std::to_string(last + 5) + "\r\n\r\n";
    std::string got = raw_exchange(daemon->port(), request, std::chrono::milliseconds(1000));
    // Unlike the long poll, the stream does not replay the journal after a reset: it names the
    // epoch and the newest position and leaves the rest to the client.
    EXPECT_NE(got.find("event: reset\ndata: {\"epoch\":\"" + epoch + "\",\"next\":" + at_last + "}\n\n"),
              std::string::npos)
        << got;
    // Each journal event carries an `id:` line, so finding none means that no old event was sent.
    EXPECT_EQ(got.find("id: "), std::string::npos) << got;
}

TEST_F(RemoteLoop, TheStreamSendsTheJournalAsServerSentEvents) {
    start("");
    ASSERT_EQ(send(kClaudeId, {{"message", "hi"}}).status, 202u);
    // Both events exist before the stream is opened, so they must come from the journal and not
    // from live delivery.
    ASSERT_TRUE(wait_until([&] { return event_types("run.").size() == 2; }));
    std::string request = "GET /events/stream HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + daemon->token() +
                          "\r\nLast-Event-ID: 0\r\n\r\n";
    std::string got = raw_exchange(daemon->port(), request, std::chrono::milliseconds(1500));
    EXPECT_NE(got.find("Content-Type: text/event-stream"), std::string::npos) << got;
    // The `id` is the event's number in the journal, which a client sends back as Last-Event-ID
    // when it reconnects.
    auto first = got.find("id: 1\nevent: run.started\ndata: {");
    auto second = got.find("id: 2\nevent: run.finished\ndata: {");
    EXPECT_NE(first, std::string::npos) << got;
    EXPECT_NE(second, std::string::npos) << got;
    EXPECT_LT(first, second);
    // Resumed after the first event: only the second comes.
    std::string resumed = raw_exchange(daemon->port(), std::regex_replace(request, std::regex("ID: 0"), "ID: 1"),
                                       std::chrono::milliseconds(1000));
    EXPECT_EQ(resumed.find("id: 1\n"), std::string::npos) << resumed;
    EXPECT_NE(resumed.find("id: 2\n"), std::string::npos) << resumed;
    // Without a token, no stream.
    EXPECT_EQ(daemon->request("GET", "/events/stream", "", {}, false).status, 401u);
}

}  // namespace
