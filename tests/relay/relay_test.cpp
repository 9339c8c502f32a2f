// The relay client against a real WebSocket server playing the relay. Relayed requests are
// answered by the daemon's own router, in the daemon or in this process with a few routes more.
#include <gtest/gtest.h>

#include <memory>
#include <sstream>

#include <nlohmann/json.hpp>

#include "relay/local_host.hpp"
#include "relay/relay_server.hpp"
#include "support/daemon.hpp"
#include "util/time.hpp"

namespace relay_test {
namespace {

using json = nlohmann::json;
// A daemon whose relay-url names `base`.
std::unique_ptr<support::Daemon> start_daemon(const support::TempDir& home, const std::string& base,
                                              std::optional<std::uint16_t> port = std::nullopt,
                                              std::map<std::string, std::string> env = {}) {
    support::write_file(home.path() / ".kestrin" / "relay-url", base + "\n");
    support::Daemon::Options options;
    options.port = port;
    options.relay_url = false;
    options.env = std::move(env);
    return std::make_unique<support::Daemon>(home.path(), options);
}

json frame(const std::string& id, const std::string& method, const std::string& path,
           std::optional<std::string> body = std::nullopt) {
    json f{{"requestId", id}, {"method", method}, {"path", path}};
    if (body) f["body"] = *body;
    return f;
}

json next_json(RelayServer& relay, std::chrono::milliseconds timeout = 15s) {
    auto m = relay.next_message(timeout);
    if (!m) return nullptr;
    return json::parse(*m);
}

// Time stamps of the log lines holding `message`.
std::vector<util::Timestamp> log_times(const support::Daemon& daemon, const std::string& message) {
    std::vector<util::Timestamp> times;
    std::istringstream in(daemon.stdout_text());
    for (std::string line; std::getline(in, line);) {
        if (line.find("mosswell_daemon::relay: " + message) == std::string::npos) continue;
        if (auto t = util::parse_rfc3339(line.substr(0, line.find(' ')))) times.push_back(*t);
    }
    return times;
}

std::size_t log_count(const support::Daemon& daemon, const std::string& message) {
    return log_times(daemon, message).size();
}

double seconds_between(auto a, auto b) { return std::chrono::duration<double>(b - a).count(); }

// ---------------------------------------------------------------------------------------------
// Against the daemon.

TEST(RelayConnection, OpeningRequestCarriesHostIdAndWholeToken) {
    RelayServer relay;
    support::TempDir home;
    // Trailing slashes of the base go; http maps to ws.
    auto daemon = start_daemon(home, relay.base_url() + "///");
    ASSERT_TRUE(relay.wait_connections(1));
    auto token = daemon->token();
    ASSERT_EQ(token.size(), 32u);
    auto h = relay.handshakes().at(0);
    EXPECT_EQ(h.target, "/v1/connect/" + token.substr(0, 16) + "?role=host");
    EXPECT_EQ(h.header("authorization"), "Bearer " + token);
    EXPECT_EQ(h.header("host"), "127.0.0.1:" + std::to_string(relay.port()));
    std::vector<std::string> names;
    for (const auto& [n, v] : h.headers) names.push_back(n);
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"authorization", "connection", "host", "sec-websocket-key",
                                               "sec-websocket-version", "upgrade"}));
    ASSERT_TRUE(support::wait_until([&] { return log_count(*daemon, "Mosswell relay connected") == 1; }));
    EXPECT_NE(daemon->stdout_text().find(" INFO mosswell_daemon::relay: Mosswell relay connected\n"), std::string::npos);
}

TEST(RelayForwarding, StatusRoundTripIsExact) {
    RelayServer relay;
    support::TempDir home;
    auto daemon = start_daemon(home, relay.base_url());
    ASSERT_TRUE(relay.wait_connections(1));
    relay.send(R"({"requestId":"r1","method":"GET","path":"/status"})");
    EXPECT_EQ(relay.next_message(),
              R"({"body":"{\"status\":\"ok\",\"version\":\")" MOSSWELL_VERSION R"(\"}","requestId":"r1","status":200,"type":"http_response"})");
}

// Whatever the local API answers is what the relay gets: status and body, errors included.
TEST(RelayForwarding, AnswersEqualDirectCalls) {
    RelayServer relay;
    support::TempDir home;
    auto daemon = start_daemon(home, relay.base_url());
    ASSERT_TRUE(relay.wait_connections(1));
    struct Case {
        std::string method, path, direct_target;
        std::optional<std::string> body;
    } cases[] = {
        {"GET", "/capabilities", "/capabilities", std::nullopt},
        {"GET", "capabilities", "/capabilities", std::nullopt},
        {"GET", "", "/", std::nullopt},
        {"GET", "/no/such/route", "/no/such/route", std::nullopt},
        {"get", "/status", "/status", std::nullopt},
        {"DELETE", "/status", "/status", std::nullopt},
        {"POST", "/tasks", "/tasks", "{not json"},
        {"POST", "/tasks", "/tasks", "{}"},
        {"GET", "/tasks?x=1", "/tasks?x=1", std::nullopt},
    };
    int n = 0;
    for (const auto& c : cases) {
        std::string id = std::to_string(n++) + "c";
        relay.send(frame(id, c.method, c.path, c.body).dump());
        auto answer = next_json(relay);
        ASSERT_TRUE(answer.is_object()) << c.method << " " << c.path;
        std::vector<std::pair<std::string, std::string>> headers;
        if (c.body) headers.emplace_back("content-type", "application/json");
        auto direct = daemon->request(c.method, c.direct_target, c.body.value_or(""), headers);
        EXPECT_EQ(answer["requestId"], id);
        EXPECT_EQ(answer["type"], "http_response");
        EXPECT_EQ(answer["status"], direct.status) << c.method << " " << c.path;
        EXPECT_EQ(answer["body"], direct.body) << c.method << " " << c.path;
    }
}

TEST(RelayForwarding, PostWithBodyCreatesTask) {
    RelayServer relay;
    support::TempDir home;
    auto daemon = start_daemon(home, relay.base_url());
    ASSERT_TRUE(relay.wait_connections(1));
    relay.send(frame("t1", "POST", "/tasks", R"({"title":"from the relay ✓"})").dump());
    auto answer = next_json(relay);
    ASSERT_EQ(answer["status"], 201) << answer.dump();
    auto id = json::parse(answer["body"].get<std::string>())["id"].get<std::string>();
    auto tasks = daemon->get("/tasks").json()["tasks"];
    ASSERT_EQ(tasks.size(), 1u);
    EXPECT_EQ(tasks[0]["id"], id);
    EXPECT_EQ(tasks[0]["title"], "from the relay ✓");
}

// The agents' channel answers local callers only: through the relay it does not exist.
TEST(RelayForwarding, TheAgentChannelIsNotReachedThroughTheRelay) {
    RelayServer relay;
    support::TempDir home;
    auto daemon = start_daemon(home, relay.base_url());
    ASSERT_TRUE(relay.wait_connections(1));
    relay.send(frame("c1", "POST", "/agent-channel/claude/Stop",
                     R"({"session_id":"s","hook_event_name":"Stop","last_assistant_message":"x"})")
                   .dump());
    auto answer = next_json(relay);
    EXPECT_EQ(answer["status"], 404) << answer.dump();
    EXPECT_TRUE(daemon->get("/events?after=0").json()["events"].empty());
}

// A frame carries no credentials: the daemon's own token is what the router checks, whatever
// the frame claims, and whatever address the HTTP server was told to bind.
TEST(RelayForwarding, AnsweredWithOwnTokenWhateverBindAddress) {
    RelayServer relay;
    support::TempDir home;
    auto daemon = start_daemon(home, relay.base_url());  // on a free port, not 7474
    ASSERT_TRUE(relay.wait_connections(1));
    auto with_headers = frame("x", "GET", "/status");
    with_headers["headers"] = {{"Authorization", "Bearer wrong"}};
    with_headers["token"] = "wrong";
    relay.send(with_headers.dump());
    auto answer = next_json(relay);
    EXPECT_EQ(answer["status"], 200) << answer;
    EXPECT_EQ(answer["body"], daemon->get("/status").body);
}

// The relay carries one whole answer per request: a stream is refused, naming the long poll.
TEST(RelayForwarding, AStreamedRouteIsRefusedNamingTheLongPoll) {
    RelayServer relay;
    support::TempDir home;
    auto daemon = start_daemon(home, relay.base_url());
    ASSERT_TRUE(relay.wait_connections(1));
    relay.send(frame("stream", "GET", "/events/stream").dump());
    auto answer = next_json(relay);
    EXPECT_EQ(answer["status"], 400) << answer;
    std::string error = json::parse(answer["body"].get<std::string>())["error"];
    EXPECT_NE(error.find("GET /events?after="), std::string::npos) << error;
    relay.send(frame("poll", "GET", "/events?after=0&wait=0").dump());
    answer = next_json(relay);
    EXPECT_EQ(answer["status"], 200) << answer;
    EXPECT_TRUE(json::parse(answer["body"].get<std::string>())["events"].is_array());
}

TEST(RelayConnection, PingIsAnsweredWithSamePayload) {
    RelayServer relay;
    support::TempDir home;
    auto daemon = start_daemon(home, relay.base_url());
    ASSERT_TRUE(relay.wait_connections(1));
    relay.ping("are you there \x01\xff");
    EXPECT_TRUE(relay.wait_pong("are you there \x01\xff"));
}

// Huge, binary, broken and deeply nested frames and a flood: the daemon keeps answering.
TEST(RelayForwarding, BadFramesAndFloodLeaveDaemonServing) {
    RelayServer relay;
    support::TempDir home;
    auto daemon = start_daemon(home, relay.base_url());
    ASSERT_TRUE(relay.wait_connections(1));
    relay.send_binary(frame("bin", "GET", "/status").dump());
    relay.send("not json");
    relay.send(std::string(8 * 1024 * 1024, '{'));
    relay.send(R"({"requestId":"deep","method":"GET","path":"/status","x":)" + std::string(500000, '[') +
               std::string(500000, ']') + "}");
    relay.send(R"({"requestId":"big","method":"POST","path":"/tasks","body":")" + std::string(4 * 1024 * 1024, 'a') + "\"}");
    relay.send(R"({"requestId":"","method":"GET","path":"/status"})");
    relay.send(R"({"requestId":"sp","method":"GE T","path":"/status"})");
    relay.send(R"({"requestId":"ss","method":"GET","path":"//status"})");
    relay.send(R"({"requestId":"obj","method":"POST","path":"/tasks","body":{"title":"x"}})");
    std::set<std::string> answered;
    for (int i = 0; i < 2; ++i) {
        auto a = next_json(relay);
        ASSERT_TRUE(a.is_object());
        answered.insert(a["requestId"].get<std::string>());
        if (a["requestId"] == "deep") {
            EXPECT_EQ(a["status"], 200);
        } else {
            EXPECT_EQ(a["status"], 413);  // over the API's body limit
        }
    }
    EXPECT_EQ(answered, (std::set<std::string>{"deep", "big"}));

    for (int i = 0; i < 1000; ++i) relay.send(frame(std::to_string(i) + "f", "GET", "/status").dump());
    std::set<std::string> flood;
    for (int i = 0; i < 1000; ++i) {
        auto a = next_json(relay);
        ASSERT_TRUE(a.is_object()) << "after " << i;
        EXPECT_EQ(a["status"], 200);
        flood.insert(a["requestId"].get<std::string>());
    }
    EXPECT_EQ(flood.size(), 1000u);
    EXPECT_FALSE(relay.next_message(500ms)) << "ignored frames got an answer";
    EXPECT_EQ(daemon->get("/status").status, 200u);
    EXPECT_TRUE(daemon->running());
    EXPECT_EQ(relay.attempts().size(), 1u);
}

// ---------------------------------------------------------------------------------------------
// The relay client in this process, with routes the API does not have.

TEST(RelayForwarding, RequestReachesApiAsRelayed) {
    RelayServer relay;
    support::TempDir home;
    LocalHost host(home.path(), relay.base_url());
    ASSERT_TRUE(relay.wait_connections(1));

    relay.send(frame("a", "GET", "/echo?q=a b&x=%41").dump());
    auto echo = json::parse(next_json(relay)["body"].get<std::string>());
    EXPECT_EQ(echo["method"], "GET");
    EXPECT_EQ(echo["target"], "/echo?q=a%20b&x=%41");
    // The relay door is authenticated by its connection: no token is made up for the request.
    EXPECT_FALSE(echo["headers"].contains("authorization"));
    EXPECT_FALSE(echo["headers"].contains("content-type"));

    relay.send(frame("b", "PUT", "/echo", "plain text, not JSON").dump());
    echo = json::parse(next_json(relay)["body"].get<std::string>());
    EXPECT_EQ(echo["method"], "PUT");
    EXPECT_EQ(echo["headers"]["content-type"], "application/json");

    relay.send(frame("c", "GET", "/bytes").dump());
    EXPECT_EQ(next_json(relay)["body"], "a\xEF\xBF\xBD" "b\xEF\xBF\xBD");

    // HEAD answers as GET does, without a body.
    relay.send(frame("d", "HEAD", "/bytes").dump());
    auto head = next_json(relay);
    EXPECT_EQ(head["status"], 200);
    EXPECT_EQ(head["body"], "");
}

TEST(RelayForwarding, SlowRequestDoesNotHoldBackLaterOne) {
    RelayServer relay;
    support::TempDir home;
    LocalHost host(home.path(), relay.base_url());
    ASSERT_TRUE(relay.wait_connections(1));
    relay.send(frame("slow", "GET", "/slow?ms=1500").dump());
    relay.send(frame("fast", "GET", "/slow?ms=0").dump());
    EXPECT_EQ(next_json(relay)["requestId"], "fast");
    auto slow = next_json(relay);
    EXPECT_EQ(slow["requestId"], "slow");
    EXPECT_EQ(slow["body"], "slow 1500");
}

TEST(RelayForwarding, LocalCallLongerThanTenSecondsGets502) {
    RelayServer relay;
    support::TempDir home;
    LocalHost host(home.path(), relay.base_url());
    ASSERT_TRUE(relay.wait_connections(1));
    auto sent = Clock::now();
    relay.send(frame("hang", "GET", "/slow?ms=30000").dump());
    auto answer = next_json(relay, 20s);
    double took = seconds_between(sent, Clock::now());
    EXPECT_EQ(answer["status"], 502);
    EXPECT_TRUE(json::parse(answer["body"].get<std::string>())["error"].is_string());
    EXPECT_GT(took, 9.5);
    EXPECT_LT(took, 12.5);
}

// An answer whose connection died is never sent, not even on the next connection.
TEST(RelayConnection, AnswerForDeadConnectionIsDropped) {
    RelayServer relay;
    support::TempDir home;
    LocalHost host(home.path(), relay.base_url());
    ASSERT_TRUE(relay.wait_connections(1));
    relay.send(frame("lost", "GET", "/slow?ms=2000").dump());
    std::this_thread::sleep_for(200ms);  // the local call is under way
    relay.drop();
    ASSERT_TRUE(relay.wait_connections(2));
    EXPECT_FALSE(relay.next_message(3s));
    relay.send(frame("new", "GET", "/slow?ms=0").dump());
    EXPECT_EQ(next_json(relay)["requestId"], "new");
}

// ---------------------------------------------------------------------------------------------
// Reconnecting, with the fixed delays.

TEST(RelayConnection, ReconnectsAboutFiveSecondsAfterConnectionEnds) {
    struct Case {
        const char* name;
        void (RelayServer::*end)();
    } cases[] = {{"closing handshake", &RelayServer::close}, {"dropped mid-answer", &RelayServer::drop}};
    RelayServer relay;
    support::TempDir home;
    LocalHost host(home.path(), relay.base_url());
    ASSERT_TRUE(relay.wait_connections(1));
    std::size_t connections = 1;
    for (const auto& c : cases) {
        relay.send(frame("big", "GET", "/big?n=20000000").dump());  // an answer on its way out
        std::this_thread::sleep_for(100ms);
        (relay.*c.end)();
        auto ended = Clock::now();
        ASSERT_TRUE(relay.wait_connections(++connections)) << c.name;
        double gap = seconds_between(ended, relay.attempts().back());
        EXPECT_GT(gap, 4.5) << c.name;
        // The daemon learns of a drop only when the answer it is writing fails, which takes a few
        // seconds on a loaded, sanitised build; the retry then waits its 5 s.
        EXPECT_LT(gap, 15.0) << c.name;
        while (relay.next_message(200ms)) {}
        relay.send(frame("ok", "GET", "/slow?ms=0").dump());
        EXPECT_EQ(next_json(relay)["requestId"], "ok") << c.name;
    }
}

TEST(RelayConnection, RefusedHandshakeRetriedEveryFiveSeconds) {
    RelayServer::Options options;
    options.refuse_status = 401;
    RelayServer relay(options);
    support::TempDir home;
    auto daemon = start_daemon(home, relay.base_url());
    ASSERT_TRUE(support::wait_until([&] { return relay.attempts().size() >= 3; }, 20s));
    auto attempts = relay.attempts();
    for (std::size_t i = 1; i < 3; ++i) {
        double gap = seconds_between(attempts[i - 1], attempts[i]);
        EXPECT_GT(gap, 4.5);
        EXPECT_LT(gap, 6.5);
    }
    ASSERT_TRUE(support::wait_until([&] { return log_count(*daemon, "Mosswell relay connection failed") >= 2; }));
    auto out = daemon->stdout_text();
    EXPECT_NE(out.find(" WARN mosswell_daemon::relay: Mosswell relay connection failed error="), std::string::npos);
    EXPECT_NE(out.find("401"), std::string::npos);
    EXPECT_EQ(log_count(*daemon, "Mosswell relay connected"), 0u);
    EXPECT_EQ(daemon->get("/status").status, 200u);
}

TEST(RelayConnection, InvalidUrlRetriedEveryTenSeconds) {
    support::TempDir home;
    auto daemon = start_daemon(home, "http://");  // no host
    ASSERT_TRUE(support::wait_until([&] { return log_count(*daemon, "invalid Mosswell relay URL") >= 2; }, 25s));
    auto times = log_times(*daemon, "invalid Mosswell relay URL");
    double gap = seconds_between(times[0], times[1]);
    EXPECT_GT(gap, 9.5);
    EXPECT_LT(gap, 11.5);
    EXPECT_NE(daemon->stdout_text().find(" WARN mosswell_daemon::relay: invalid Mosswell relay URL error="),
              std::string::npos);
    EXPECT_EQ(log_count(*daemon, "Mosswell relay connection failed"), 0u);
}

// wss is verified against the system's roots (OpenSSL honours SSL_CERT_FILE) and the host name.
TEST(RelayConnection, TlsCertificateIsVerified) {
    support::TempDir certs;
    auto good = certs.path() / "good";
    auto other = certs.path() / "other";
    std::filesystem::create_directories(good);
    std::filesystem::create_directories(other);
    make_certificate(good, "127.0.0.1");
    make_certificate(other, "relay.example.org");
    struct Case {
        const char* name;
        std::filesystem::path served;
        std::optional<std::filesystem::path> trusted;
        bool connects;
    } cases[] = {
        {"self-signed, not trusted", good, std::nullopt, false},
        {"trusted, name does not match", other, other / "cert.pem", false},
        {"trusted, name matches", good, good / "cert.pem", true},
    };
    for (const auto& c : cases) {
        RelayServer relay({0, c.served / "cert.pem", c.served / "key.pem"});
        support::TempDir home;
        std::map<std::string, std::string> env;
        // An empty file gives no roots at all, so nothing from this machine is trusted by accident.
        auto empty = certs.path() / "empty.pem";
        support::write_file(empty, "");
        env["SSL_CERT_FILE"] = c.trusted ? c.trusted->string() : empty.string();
        env["SSL_CERT_DIR"] = certs.path() / "no-such-dir";
        auto daemon = start_daemon(home, relay.base_url(), std::nullopt, env);
        if (c.connects) {
            EXPECT_TRUE(relay.wait_connections(1, 10s)) << c.name;
            continue;
        }
        ASSERT_TRUE(support::wait_until([&] { return log_count(*daemon, "Mosswell relay connection failed") >= 1; }))
            << c.name;
        EXPECT_NE(daemon->stdout_text().find("certificate verify failed"), std::string::npos)
            << c.name << daemon->stdout_text();
        EXPECT_TRUE(relay.handshakes().empty()) << c.name;
    }
}

// Each stalled relay is let go within the time limit, then tried again 5 s later, while the
// daemon's own API stays responsive: one that never answers the opening request (30 s from
// the attempt), and one that goes silent after it, reading nothing more while answers wait
// (30 s from the answer it does not take).
TEST(RelayConnection, StalledRelaysAreLetGo) {
    // A silent relay's stall begins with the write that blocks, once the socket buffers are full
    // of answers still being made: later on a slow (sanitised) build, hence its wider bound.
    struct Case {
        const char* name;
        bool never_upgrade;
        const char* warning;
        double at_most;
    } cases[] = {{"never answers the upgrade", true, "Mosswell relay connection failed", 40.0},
                 {"silent after the upgrade", false, "Mosswell relay disconnected", 70.0}};
    struct Running {
        std::unique_ptr<RelayServer> relay;
        support::TempDir home;
        std::unique_ptr<support::Daemon> daemon;
        Clock::time_point stalled;
    };
    std::vector<std::unique_ptr<Running>> running;
    for (const auto& c : cases) {
        auto r = std::make_unique<Running>();
        RelayServer::Options options;
        options.never_upgrade = c.never_upgrade;
        r->relay = std::make_unique<RelayServer>(options);
        r->daemon = start_daemon(r->home, r->relay->base_url());
        if (c.never_upgrade) {
            ASSERT_TRUE(support::wait_until([&] { return r->relay->attempts().size() == 1; })) << c.name;
            r->stalled = r->relay->attempts()[0];
        } else {
            // Answers of a few megabytes each, more than the socket buffers hold.
            std::string title(1'500'000, 'x');
            for (int i = 0; i < 2; ++i)
                ASSERT_EQ(r->daemon->post_json("/tasks", nlohmann::json{{"title", title}}.dump()).status, 201u);
            ASSERT_TRUE(r->relay->wait_connections(1)) << c.name;
            r->relay->stop_reading();
            for (int i = 0; i < 40; ++i) r->relay->send(frame(std::to_string(i), "GET", "/tasks").dump());
            r->stalled = Clock::now();
        }
        running.push_back(std::move(r));
    }
    for (std::size_t i = 0; i < running.size(); ++i) {
        auto& r = *running[i];
        const auto& c = cases[i];
        ASSERT_TRUE(support::wait_until([&] { return log_count(*r.daemon, c.warning) >= 1; }, 80s)) << c.name;
        ASSERT_TRUE(support::wait_until([&] { return r.relay->attempts().size() >= 2; }, 15s)) << c.name;
        double let_go = seconds_between(r.stalled, r.relay->attempts()[1]) - 5;  // less the retry delay
        EXPECT_GT(let_go, 28.0) << c.name;
        EXPECT_LT(let_go, c.at_most) << c.name;
        auto started = Clock::now();
        EXPECT_EQ(r.daemon->get("/status").status, 200u) << c.name;
        EXPECT_LT(seconds_between(started, Clock::now()), 1.0) << c.name;
    }
    EXPECT_NE(running[0]->daemon->stdout_text().find("timed out: the WebSocket upgrade not done within 30 s"),
              std::string::npos)
        << running[0]->daemon->stdout_text();
}

}  // namespace
}  // namespace relay_test
