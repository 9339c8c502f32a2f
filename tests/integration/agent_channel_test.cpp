// The agent channel: the pieces installed into an agent call it for sessions the daemon did not
// start. Called here as Claude Code's hooks call it, with its own event bodies, directly and
// through the daemon's hook command.
#include <gtest/gtest.h>

#include <algorithm>
#include <future>

#include "support/daemon.hpp"

namespace {

using namespace support;
using nlohmann::json;

const std::string kSession = "7b0c4f5e-1d2a-4c3b-9e8f-0a1b2c3d4e5f";

class AgentChannel : public ::testing::Test {
protected:
    void SetUp() override {
        daemon.emplace(home.path());
        // The address is written just after the listener accepts; the fixture's start waits only
        // for the latter.
        ASSERT_TRUE(wait_until([&] { return fs::exists(home.path() / ".kestrin/agents/address"); }));
        secret = read_file(home.path() / ".kestrin/agents/secret");
        while (!secret.empty() && secret.back() == '\n') secret.pop_back();
    }

    HttpResponse call(const std::string& event, const json& body, std::vector<std::pair<std::string, std::string>> extra = {},
                      const std::string& agent = "claude") const {
        std::vector<std::pair<std::string, std::string>> headers{{"Content-Type", "application/json"},
                                                                 {"X-Mosswell-Channel", secret}};
        for (auto& h : extra) headers.push_back(std::move(h));
        return http_request(daemon->port(), "POST", "/agent-channel/" + agent + "/" + event, body.dump(), headers);
    }

    // Held until decided: in the background.
    std::future<HttpResponse> ask(const std::string& command = "touch made") const {
        json body = permission(command);
        return std::async(std::launch::async, [this, body] { return call("PermissionRequest", body); });
    }

    static json permission(const std::string& command) {
        return {{"session_id", kSession},
                {"transcript_path", "/tmp/x.jsonl"},
                {"cwd", "/tmp/work"},
                {"permission_mode", "default"},
                {"hook_event_name", "PermissionRequest"},
                {"tool_name", "Bash"},
                {"tool_input", {{"command", command}, {"description", "make it"}}},
                {"permission_suggestions", json::array()}};
    }

    json pending() const { return daemon->get("/approvals").json()["approvals"]; }
    json wait_pending(std::size_t n) const {
        wait_until([&] { return pending().size() >= n; });
        return pending();
    }
    // The events of these types, oldest first.
    json events_of(const std::vector<std::string>& types) const {
        json out = json::array();
        json all = daemon->get("/events?after=0").json();
        for (const auto& e : all["events"])
            if (std::find(types.begin(), types.end(), e["type"].get<std::string>()) != types.end()) out.push_back(e);
        return out;
    }

    TempDir home;
    std::optional<Daemon> daemon;
    std::string secret;
};

TEST_F(AgentChannel, TheDaemonSaysWhereItListensAndKeepsTheSecretOwnerOnly) {
    EXPECT_EQ(read_file(home.path() / ".kestrin/agents/address"),
              "http://127.0.0.1:" + std::to_string(daemon->port()) + "\n");
    EXPECT_EQ(secret.size(), 64u);
    EXPECT_EQ(fs::status(home.path() / ".kestrin/agents/secret").permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
}

// Only a caller that presents the secret, and no pairing token, is answered; the refusals look
// alike whatever was wrong.
TEST_F(AgentChannel, CallersWithoutTheSecretOrWithTheTokenAreRefused) {
    json stop = {{"session_id", kSession}, {"hook_event_name", "Stop"}, {"last_assistant_message", "x"}};
    struct Case {
        const char* what;
        std::vector<std::pair<std::string, std::string>> headers;
        unsigned status;
    };
    std::string wrong = secret;
    wrong[0] = wrong[0] == 'a' ? 'b' : 'a';
    const Case cases[] = {
        {"no secret", {{"Content-Type", "application/json"}}, 403},
        {"a wrong secret", {{"Content-Type", "application/json"}, {"X-Mosswell-Channel", wrong}}, 403},
        {"a shorter secret", {{"Content-Type", "application/json"}, {"X-Mosswell-Channel", secret.substr(1)}}, 403},
        {"the secret and the pairing token",
         {{"Content-Type", "application/json"}, {"X-Mosswell-Channel", secret}, {"Authorization", "Bearer " + daemon->token()}},
         403},
        {"the secret and an empty authorization", {{"Content-Type", "application/json"}, {"X-Mosswell-Channel", secret}, {"Authorization", ""}}, 403},
    };
    for (const auto& c : cases) {
        auto r = http_request(daemon->port(), "POST", "/agent-channel/claude/Stop", stop.dump(), c.headers);
        EXPECT_EQ(r.status, c.status) << c.what;
        EXPECT_EQ(r.body.find(secret), std::string::npos) << c.what;
    }
    EXPECT_TRUE(events_of({"session.attention", "session.turn"}).empty());
    // With the secret: an agent without a channel, or a path of another shape, is not found.
    EXPECT_EQ(call("Stop", stop, {}, "tidewright").status, 404u);
    EXPECT_EQ(call("Stop", stop, {}, "nobody").status, 404u);
    EXPECT_EQ(http_request(daemon->port(), "POST", "/agent-channel/claude", "{}",
                           {{"Content-Type", "application/json"}, {"X-Mosswell-Channel", secret}})
                  .status,
              404u);
    EXPECT_EQ(call("Stop", stop).status, 200u);
    EXPECT_EQ(call("Stop", json::array()).status, 422u);
}

TEST_F(AgentChannel, ATerminalRequestIsHeldUntilDecidedOnThePhone) {
    struct Case {
        json decision;
        json answer;
    };
    const Case cases[] = {
        {{{"decision", "allow"}}, {{"behavior", "allow"}}},
        {{{"decision", "deny"}, {"message", "not now"}}, {{"behavior", "deny"}, {"message", "not now"}}},
    };
    std::size_t n = 0;
    for (const auto& c : cases) {
        auto held = ask("touch made" + std::to_string(n));
        auto listed = wait_pending(1);
        ASSERT_EQ(listed.size(), 1u);
        const auto& a = listed[0];
        EXPECT_EQ(a["source"], "terminal");
        EXPECT_TRUE(a["runId"].is_null());
        EXPECT_EQ(a["sessionId"], kSession);
        EXPECT_EQ(a["agentType"], "claude");
        EXPECT_EQ(a["toolName"], "Bash");
        EXPECT_EQ(a["toolInput"]["command"], "touch made" + std::to_string(n));
        EXPECT_EQ(a["cwd"], "/tmp/work");
        EXPECT_EQ(held.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);

        std::string id = a["id"];
        ASSERT_EQ(daemon->post_json("/approvals/" + id, c.decision.dump()).status, 200u);
        auto answer = held.get();
        EXPECT_EQ(answer.status, 200u);
        EXPECT_EQ(answer.json(), json({{"hookSpecificOutput", {{"hookEventName", "PermissionRequest"}, {"decision", c.answer}}}}));
        EXPECT_EQ(daemon->post_json("/approvals/" + id, c.decision.dump()).status, 409u);
        EXPECT_TRUE(pending().empty());
        ++n;
    }
}

// Answered at the keyboard first: No makes Claude Code hang up, Yes runs the tool and reports it.
// Either way the approval ends by the terminal and a late decision on the phone is refused.
TEST_F(AgentChannel, AnAnswerAtTheKeyboardEndsTheApprovalByTheTerminal) {
    // No: the hook hangs up.
    json body = permission("touch no");
    std::string text = body.dump();
    RawConnection hook(daemon->port(), "POST /agent-channel/claude/PermissionRequest HTTP/1.1\r\nHost: x\r\n"
                                       "Content-Type: application/json\r\nX-Mosswell-Channel: " +
                                           secret + "\r\nContent-Length: " + std::to_string(text.size()) + "\r\n\r\n" +
                                           text);
    auto listed = wait_pending(1);
    ASSERT_EQ(listed.size(), 1u);
    std::string no_id = listed[0]["id"];
    hook.close();
    ASSERT_TRUE(wait_until([&] { return pending().empty(); }, std::chrono::milliseconds(5000)));
    EXPECT_EQ(daemon->post_json("/approvals/" + no_id, R"({"decision":"allow"})").status, 409u);

    // Yes: the tool's use is reported while the hook still waits; a use of another tool of the
    // session does not count.
    auto held = ask("touch yes");
    listed = wait_pending(1);
    ASSERT_EQ(listed.size(), 1u);
    std::string yes_id = listed[0]["id"];
    json other = {{"session_id", kSession}, {"hook_event_name", "PostToolUse"}, {"tool_name", "Read"},
                  {"tool_input", {{"file_path", "/etc/hosts"}}}, {"tool_use_id", "toolu_1"}, {"tool_response", "x"}};
    EXPECT_EQ(call("PostToolUse", other).status, 200u);
    EXPECT_EQ(pending().size(), 1u);
    json used = other;
    used["tool_name"] = "Bash";
    used["tool_input"] = permission("touch yes")["tool_input"];
    EXPECT_EQ(call("PostToolUse", used).status, 200u);
    auto answer = held.get();
    EXPECT_EQ(answer.status, 200u);
    EXPECT_EQ(answer.body, "");  // no decision of ours
    EXPECT_TRUE(pending().empty());
    EXPECT_EQ(daemon->post_json("/approvals/" + yes_id, R"({"decision":"deny"})").status, 409u);

    auto resolved = events_of({"approval.resolved"});
    ASSERT_EQ(resolved.size(), 2u);
    EXPECT_EQ(resolved[0]["data"], json({{"id", no_id}, {"decision", "deny"}, {"by", "terminal"}}));
    EXPECT_EQ(resolved[1]["data"], json({{"id", yes_id}, {"decision", "deny"}, {"by", "terminal"}}));
}

TEST_F(AgentChannel, WaitsAndTurnEndsAreJournalledInOrder) {
    auto note = [&](const std::string& type, const std::string& message) {
        return json{{"session_id", kSession}, {"hook_event_name", "Notification"}, {"notification_type", type}, {"message", message}};
    };
    ASSERT_EQ(call("Notification", note("permission_prompt", "Claude needs your permission to use Bash")).status, 200u);
    ASSERT_EQ(call("Stop", {{"session_id", kSession}, {"hook_event_name", "Stop"}, {"last_assistant_message", "done"}}).status, 200u);
    ASSERT_EQ(call("Notification", note("idle_prompt", "Claude is waiting for your input")).status, 200u);
    ASSERT_EQ(call("Notification", note("elicitation_dialog", "Claude has a question")).status, 200u);
    ASSERT_EQ(call("SessionStart", {{"session_id", kSession}, {"source", "startup"}}).status, 200u);

    auto got = events_of({"session.attention", "session.turn"});
    std::vector<std::pair<std::string, json>> want = {
        {"session.attention", {{"sessionId", kSession}, {"agentType", "claude"}, {"reason", "permission"},
                               {"message", "Claude needs your permission to use Bash"}}},
        {"session.turn", {{"sessionId", kSession}, {"agentType", "claude"}, {"lastMessage", "done"}}},
        {"session.attention", {{"sessionId", kSession}, {"agentType", "claude"}, {"reason", "idle"},
                               {"message", "Claude is waiting for your input"}}},
        {"session.attention", {{"sessionId", kSession}, {"agentType", "claude"}, {"reason", "question"},
                               {"message", "Claude has a question"}}},
    };
    ASSERT_EQ(got.size(), want.size()) << got.dump();
    for (std::size_t i = 0; i < want.size(); ++i) {
        EXPECT_EQ(got[i]["type"], want[i].first);
        EXPECT_EQ(got[i]["data"], want[i].second);
    }
}

// The hook Claude Code runs, as the small hook program and as the daemon's own command: the
// answer on its standard output, and nothing at all when the daemon cannot be reached.
TEST_F(AgentChannel, TheHookCommandPrintsTheAnswerOrNothing) {
    write_file(home.path() / "ask.json", permission("touch via-hook").dump());
    const std::string hooks[] = {std::string("'") + MOSSWELL_HOOK_PATH + "' claude PermissionRequest",
                                 std::string("'") + MOSSWELL_DAEMON_PATH + "' hook claude PermissionRequest"};
    auto command = [&](const std::string& hook) {
        return "HOME='" + home.path().string() + "' " + hook + " < '" + (home.path() / "ask.json").string() + "'";
    };
    for (const auto& hook : hooks) {
        SCOPED_TRACE(hook);
        auto out = std::async(std::launch::async, [&] { return sh(command(hook)); });
        auto listed = wait_pending(1);
        ASSERT_EQ(listed.size(), 1u);
        ASSERT_EQ(daemon->post_json("/approvals/" + listed[0]["id"].get<std::string>(), R"({"decision":"allow"})").status,
                  200u);
        auto done = out.get();
        EXPECT_EQ(done.status, 0);
        EXPECT_EQ(json::parse(done.output)["hookSpecificOutput"]["decision"]["behavior"], "allow");
    }

    daemon->kill();
    daemon.reset();
    for (const auto& hook : hooks) {
        auto down = sh(command(hook));
        EXPECT_EQ(down.status, 0) << hook;
        EXPECT_EQ(down.output, "") << hook;
    }
    fs::remove(home.path() / ".kestrin/agents/address");
    for (const auto& hook : hooks) {
        auto down = sh(command(hook));
        EXPECT_EQ(down.status, 0) << hook;
        EXPECT_EQ(down.output, "") << hook;
    }
}

TEST_F(AgentChannel, TheAgentsListSaysWhatIsInstalledAndLive) {
    auto claude = [&] {
        json all = daemon->get("/agents").json();
        for (const auto& a : all["agents"])
            if (a["agentType"] == "claude") return a;
        return json();
    };
    EXPECT_EQ(claude(), json({{"agentType", "claude"}, {"installed", false}, {"live", false}}));
    auto installed = run({MOSSWELL_DAEMON_PATH, "agents", "install", "claude"}, {}, {{"HOME", home.path().string()}});
    ASSERT_EQ(installed.status, 0) << installed.output;
    EXPECT_EQ(claude(), json({{"agentType", "claude"}, {"installed", true}, {"live", false}}));
    call("SessionStart", {{"session_id", kSession}});
    EXPECT_EQ(claude(), json({{"agentType", "claude"}, {"installed", true}, {"live", true}}));
    auto status = run({MOSSWELL_DAEMON_PATH, "agents", "status"}, {}, {{"HOME", home.path().string()}});
    EXPECT_NE(status.output.find("claude: installed, live\n"), std::string::npos) << status.output;
    auto names = daemon->get("/agents").json()["agents"];
    for (std::size_t i = 1; i < names.size(); ++i) EXPECT_LT(names[i - 1]["agentType"], names[i]["agentType"]);
}

}  // namespace
