#include <gtest/gtest.h>

#include <regex>
#include <thread>

#include "support/daemon.hpp"

namespace {

using namespace support;

class HttpApi : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        home_ = std::make_unique<TempDir>();
        daemon_ = std::make_unique<Daemon>(home_->path());
    }
    static void TearDownTestSuite() {
        daemon_.reset();
        home_.reset();
    }
    const Daemon& d() const { return *daemon_; }
    std::string bearer() const { return "Bearer " + d().token(); }

    static std::unique_ptr<TempDir> home_;
    static std::unique_ptr<Daemon> daemon_;
};
std::unique_ptr<TempDir> HttpApi::home_;
std::unique_ptr<Daemon> HttpApi::daemon_;

TEST_F(HttpApi, AuthenticationRejectsEverythingButTheExactBearerToken) {
    std::string token = d().token();
    struct Case {
        const char* name;
        std::string method, target;
        std::vector<std::pair<std::string, std::string>> headers;
    } cases[] = {
        {"missing header", "GET", "/status", {}},
        {"lower-case scheme", "GET", "/status", {{"Authorization", "bearer " + token}}},
        {"two spaces", "GET", "/status", {{"Authorization", "Bearer  " + token}}},
        {"wrong token", "GET", "/status", {{"Authorization", "Bearer 0123456789abcdef0123456789abcdef"}}},
        {"token prefix", "GET", "/status", {{"Authorization", "Bearer " + token.substr(0, 31)}}},
        {"first of two wrong", "GET", "/status", {{"Authorization", "Bearer nope"}, {"Authorization", "Bearer " + token}}},
        {"non-ascii", "GET", "/status", {{"Authorization", "Bearer " + token + "\xc3\xa9"}}},
        {"preflight", "OPTIONS", "/tasks", {{"Origin", "http://x"}, {"Access-Control-Request-Method", "POST"}}},
        {"unknown path", "GET", "/nothing-here", {}},
        {"token in query", "GET", "/status?token=" + token, {}},
    };
    for (const auto& c : cases) {
        auto res = http_request(d().port(), c.method, c.target, "", c.headers);
        EXPECT_EQ(res.status, 401u) << c.name;
        EXPECT_EQ(res.body, R"({"error":"unauthorized"})") << c.name;
        EXPECT_EQ(res.header("content-type"), "application/json") << c.name;
        EXPECT_FALSE(res.header("access-control-allow-origin")) << c.name;
    }
    EXPECT_EQ(http_request(d().port(), "GET", "/status", "", {{"authorization", bearer()}}).status, 200u);

    // Written by hand: client libraries trim the value before sending it.
    auto trailing = raw_exchange(d().port(), "GET /status HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + token +
                                                 " \r\nConnection: close\r\n\r\n");
    EXPECT_EQ(trailing.rfind("HTTP/1.1 401", 0), 0u) << trailing;
    auto exact = raw_exchange(d().port(), "GET /status HTTP/1.1\r\nHost: x\r\nAUTHORIZATION:   Bearer " + token +
                                              "\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(exact.rfind("HTTP/1.1 200", 0), 0u) << exact;
}

TEST_F(HttpApi, ConstantHandlersAndCors) {
    auto status = d().get("/status");
    EXPECT_EQ(status.status, 200u);
    EXPECT_EQ(status.body, R"({"status":"ok","version":")" MOSSWELL_VERSION R"("})");
    EXPECT_EQ(status.header("content-type"), "application/json");
    EXPECT_EQ(status.header("access-control-allow-origin"), "*");
    EXPECT_EQ(status.header("access-control-expose-headers"), "*");
    EXPECT_EQ(status.header("vary"), "origin, access-control-request-method, access-control-request-headers");
    EXPECT_EQ(d().get("/capabilities").body,
              R"({"conversationLauncher":"macos-terminal","platform":"macos","supportedAgents":["claude","codex","opencode"],"terminalStreaming":false})");

    auto head = d().request("HEAD", "/status");
    EXPECT_EQ(head.status, 200u);
    EXPECT_EQ(head.body, "");
    EXPECT_EQ(head.header("content-length"), "33");
    EXPECT_EQ(head.header("content-type"), "application/json");

    auto preflight = d().request("OPTIONS", "/tasks", "", {{"Origin", "http://x"}, {"Access-Control-Request-Method", "POST"}});
    EXPECT_EQ(preflight.status, 200u);
    EXPECT_EQ(preflight.body, "");
    EXPECT_EQ(preflight.header("access-control-allow-origin"), "*");
    EXPECT_EQ(preflight.header("access-control-allow-methods"), "*");
    EXPECT_EQ(preflight.header("access-control-allow-headers"), "*");
    EXPECT_EQ(preflight.header("vary"), "origin, access-control-request-method, access-control-request-headers");
    // OPTIONS is answered before routing: an unknown path too.
    EXPECT_EQ(d().request("OPTIONS", "/no-such-route").status, 200u);
}

TEST_F(HttpApi, FrameworkAnswers) {
    const std::vector<std::pair<std::string, std::string>> json = {{"Content-Type", "application/json"}};
    struct Case {
        const char* name;
        std::string method, target, body;
        std::vector<std::pair<std::string, std::string>> headers;
        unsigned status;
        std::string expected_body;  // "*" = not checked
    } cases[] = {
        {"unknown path", "GET", "/nope", "", {}, 404, ""},
        {"trailing slash", "GET", "/tasks/", "", {}, 404, ""},
        {"prefix only", "GET", "/stat", "", {}, 404, ""},
        {"extra segment", "DELETE", "/tasks/a/b", "", {}, 404, ""},
        {"no content type", "POST", "/tasks", R"({"title":"x"})", {}, 415,
         "Expected request with `Content-Type: application/json`"},
        {"text/plain", "POST", "/tasks", R"({"title":"x"})", {{"Content-Type", "text/plain"}}, 415,
         "Expected request with `Content-Type: application/json`"},
        {"json-ish suffix is accepted", "POST", "/tasks", R"({"title":"x"})",
         {{"Content-Type", "application/vnd.api+json; charset=utf-8"}}, 201, "*"},
        {"not json", "POST", "/tasks", "{\"title\":", json, 400, "*"},
        {"missing title", "POST", "/tasks", "{}", json, 422,
         "Failed to deserialize the JSON body into the target type: missing field `title`"},
        {"null title", "POST", "/tasks", R"({"title":null})", json, 422,
         "Failed to deserialize the JSON body into the target type: title: invalid type: null, expected a string"},
        {"wrong type", "POST", "/tasks", R"({"title":"t","description":5})", json, 422,
         "Failed to deserialize the JSON body into the target type: description: invalid type: integer `5`, expected a string"},
        {"array body", "POST", "/tasks", "[1]", json, 422,
         "Failed to deserialize the JSON body into the target type: invalid type: sequence, expected struct CreateTask"},
        // Only the members a route reads are kept; the answers stay those of the whole document.
        {"large ignored member", "POST", "/tasks", "{\"junk\":[" + [] {
             std::string many;
             for (int i = 0; i < 100000; ++i) many += i ? ",{}" : "{}";
             return many;
         }() + "],\"title\":\"kept\"}", json, 201, "*"},
        {"container in a used member", "POST", "/tasks", R"({"title":{"a":[1,{"b":2}]}})", json, 422,
         "Failed to deserialize the JSON body into the target type: title: invalid type: map, expected a string"},
        {"array of arrays body", "POST", "/tasks", "[[1],{\"title\":\"x\"}]", json, 422,
         "Failed to deserialize the JSON body into the target type: invalid type: sequence, expected struct CreateTask"},
        {"later duplicate wins", "POST", "/tasks", R"({"title":"a","title":7})", json, 422,
         "Failed to deserialize the JSON body into the target type: title: invalid type: integer `7`, expected a string"},
        {"bad utf-8 in path", "PATCH", "/tasks/%FF", "{}", json, 400, "Invalid URL: Invalid UTF-8 in `id`"},
        {"path wins over body", "PATCH", "/tasks/%C3", "nope", {}, 400, "Invalid URL: Invalid UTF-8 in `id`"},
    };
    for (const auto& c : cases) {
        auto headers = c.headers;
        headers.emplace_back("Authorization", bearer());
        auto res = http_request(d().port(), c.method, c.target, c.body, headers);
        EXPECT_EQ(res.status, c.status) << c.name << ": " << res.body;
        if (c.expected_body != "*") {
            EXPECT_EQ(res.body, c.expected_body) << c.name;
        }
        if (!res.body.empty() && c.status != 201) {
            EXPECT_EQ(res.header("content-type"), "text/plain; charset=utf-8") << c.name;
        }
        EXPECT_EQ(res.header("access-control-allow-origin"), "*") << c.name;
    }
    auto parse = d().post_json("/tasks", "{\"title\":");
    EXPECT_TRUE(std::regex_match(parse.body, std::regex("Failed to parse the request body as JSON: .* at line 1 column \\d+")))
        << parse.body;
    // A syntax error inside a member that is not kept is still found, at its place.
    auto deep = d().post_json("/tasks", "{\"junk\":[{\"a\":}],\"title\":\"x\"}");
    EXPECT_EQ(deep.status, 400u);
    EXPECT_TRUE(std::regex_match(deep.body, std::regex("Failed to parse the request body as JSON: .* at line 1 column 15")))
        << deep.body;

    auto put = d().request("PUT", "/tasks");
    EXPECT_EQ(put.status, 405u);
    EXPECT_EQ(put.body, "");
    EXPECT_EQ(put.header("allow"), "GET,HEAD,POST");
    EXPECT_EQ(d().request("GET", "/tasks/abc").header("allow"), "PATCH,DELETE");
    EXPECT_EQ(d().request("POST", "/status").header("allow"), "GET,HEAD");
}

TEST_F(HttpApi, BodyLimitIsTwoMebibytes) {
    const std::size_t limit = 2097152;
    std::string prefix = R"({"title":")", suffix = R"("})";
    std::string exact = prefix + std::string(limit - prefix.size() - suffix.size(), 'x') + suffix;
    ASSERT_EQ(exact.size(), limit);
    auto ok = d().post_json("/tasks", exact);
    EXPECT_EQ(ok.status, 201u) << ok.body;

    auto over = d().post_json("/tasks", exact + " ");
    EXPECT_EQ(over.status, 413u);
    EXPECT_EQ(over.body, "Failed to buffer the request body: length limit exceeded");

    // The same limit for a chunked body.
    std::string token = d().token();
    std::string chunked = "POST /tasks HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + token +
                          "\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n";
    std::string big(limit + 1, ' ');
    char size[32];
    std::snprintf(size, sizeof size, "%zx", big.size());
    chunked += std::string(size) + "\r\n" + big + "\r\n0\r\n\r\n";
    auto raw = raw_exchange(d().port(), chunked);
    EXPECT_EQ(raw.rfind("HTTP/1.1 413", 0), 0u) << raw.substr(0, 200);
}

TEST_F(HttpApi, ConnectionHandling) {
    std::string auth = "Authorization: " + bearer() + "\r\n";
    // Keep-alive: two requests on one connection, both answered.
    auto two = raw_exchange(d().port(), "GET /status HTTP/1.1\r\nHost: x\r\n" + auth + "\r\nGET /capabilities HTTP/1.1\r\nHost: x\r\n" + auth + "Connection: close\r\n\r\n");
    EXPECT_EQ(std::count(two.begin(), two.end(), '\n') > 4, true);
    EXPECT_NE(two.find(R"({"status":"ok","version":")" MOSSWELL_VERSION R"("})"), std::string::npos);
    EXPECT_NE(two.find("terminalStreaming"), std::string::npos);

    // HTTP/1.0 is answered as HTTP/1.0 and closed.
    auto old = raw_exchange(d().port(), "GET /status HTTP/1.0\r\n" + auth + "\r\n");
    EXPECT_EQ(old.rfind("HTTP/1.0 200", 0), 0u) << old;

    // Garbage gets 400 and the connection closes.
    auto garbage = raw_exchange(d().port(), "\x01\x02 nonsense\r\n\r\n");
    EXPECT_EQ(garbage.rfind("HTTP/1.1 400", 0), 0u) << garbage;

    // Enormous headers are refused.
    auto huge = raw_exchange(d().port(), "GET /status HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(200000, 'a') + "\r\n\r\n");
    EXPECT_EQ(huge.rfind("HTTP/1.1 431", 0), 0u) << huge.substr(0, 100);

    // A body that never arrives and a client that vanishes mid-request do not hold up anyone else.
    RawConnection stalled(d().port(), "POST /tasks HTTP/1.1\r\nHost: x\r\n" + auth +
                                               "Content-Type: application/json\r\nContent-Length: 100\r\n\r\n{\"ti");
    raw_exchange(d().port(), "POST /tasks HTTP/1.1\r\nHost: x\r\n" + auth + "Content-Length: 100\r\n\r\n{", std::chrono::milliseconds(10));
    EXPECT_EQ(d().get("/status").status, 200u);
    stalled.close();
    EXPECT_EQ(d().get("/status").status, 200u);
}

// A body whose end the server cannot know must not be read as the next request.
TEST_F(HttpApi, RequestsWithoutUsableFramingAreRefusedAndClosed) {
    std::string auth = "Authorization: " + bearer() + "\r\n";
    std::string hidden = "POST /tasks HTTP/1.1\r\nHost: x\r\n" + auth +
                         "Content-Type: application/json\r\nContent-Length: 17\r\n\r\n{\"title\":\"evil\"}";
    for (std::string te : {"gzip", "identity", "chunked, chunked", "chunked, identity", "gzip\r\nTransfer-Encoding: x",
                           "chunked\r\nTransfer-Encoding: chunked", "chunked\r\nContent-Length: 3",
                           "gzip\r\nContent-Length: 3"}) {
        auto raw = raw_exchange(d().port(), "GET /status HTTP/1.1\r\nHost: x\r\n" + auth + "Transfer-Encoding: " + te +
                                                "\r\n\r\n" + hidden);
        EXPECT_EQ(raw.rfind("HTTP/1.1 400", 0), 0u) << te << "\n" << raw;
        EXPECT_NE(raw.find("Connection: close"), std::string::npos) << te;
        EXPECT_EQ(raw.find("HTTP/1.1 201"), std::string::npos) << te;
    }
    // Conflicting lengths are refused too.
    for (std::string cl : {"Content-Length: 3\r\nContent-Length: 4", "Content-Length: 3, 4", "Content-Length: -1"}) {
        auto raw = raw_exchange(d().port(), "POST /tasks HTTP/1.1\r\nHost: x\r\n" + auth + cl + "\r\n\r\n" + hidden);
        EXPECT_EQ(raw.rfind("HTTP/1.1 400", 0), 0u) << cl << "\n" << raw;
        EXPECT_EQ(raw.find("HTTP/1.1 201"), std::string::npos) << cl;
    }
    auto titled = [&](const std::string& title) {
        std::vector<std::string> ids;
        auto list = d().get("/tasks").json();
        for (const auto& t : list["tasks"])
            if (t["title"] == title) ids.push_back(t["id"]);
        return ids;
    };
    EXPECT_TRUE(titled("evil").empty());

    // Chunked, in any letter case, still frames the body.
    std::string task = R"({"title":"fine"})";
    auto ok = raw_exchange(d().port(), "POST /tasks HTTP/1.1\r\nHost: x\r\n" + auth +
                                           "Content-Type: application/json\r\nTransfer-Encoding: Chunked\r\n"
                                           "Connection: close\r\n\r\n10\r\n" + task + "\r\n0\r\n\r\n");
    EXPECT_EQ(ok.rfind("HTTP/1.1 201", 0), 0u) << ok;
    auto fine = titled("fine");
    ASSERT_EQ(fine.size(), 1u);
    EXPECT_EQ(d().request("DELETE", "/tasks/" + fine[0]).status, 200u);
}

TEST(TaskBoard, ListsCreatesChangesAndDeletes) {
    TempDir home;
    Daemon d(home.path());
    EXPECT_EQ(d.get("/tasks").body, R"({"tasks":[]})");

    auto created = d.post_json("/tasks", R"({"title":"first","status":"done","assignedSessionId":"s"})");
    ASSERT_EQ(created.status, 201u);
    std::string id = created.json()["id"];
    EXPECT_TRUE(std::regex_match(id, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")));

    auto list = d.get("/tasks");
    auto task = list.json()["tasks"][0];
    EXPECT_EQ(task["status"], "backlog");
    EXPECT_TRUE(task["assignedSessionId"].is_null());
    EXPECT_TRUE(task["description"].is_null());
    EXPECT_TRUE(task["imageData"].is_null());
    EXPECT_TRUE(task["repoPath"].is_null());
    EXPECT_EQ(task["createdAt"], task["updatedAt"]);
    EXPECT_TRUE(std::regex_match(task["createdAt"].get<std::string>(),
                                 std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{3}|\.\d{6}|\.\d{9})?\+00:00)")));
    EXPECT_TRUE(std::regex_search(list.body, std::regex(R"(^\{"tasks":\[\{"assignedSessionId":null,"createdAt":"[^"]+","description":null,"id":"[^"]+","imageData":null,"repoPath":null,"status":"backlog","title":"first","updatedAt":"[^"]+"\}\]\}$)")))
        << list.body;

    std::string path = "/tasks/" + id;
    auto patch = [&](const std::string& body) {
        return d.request("PATCH", path, body, {{"Content-Type", "application/json"}});
    };
    EXPECT_EQ(patch(R"({"description":"d","repoPath":"/r","imageData":"img","assignedSessionId":"s1","status":"doing"})").body,
              "{\"id\":\"" + id + "\"}");
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    auto empty = patch("{}");
    EXPECT_EQ(empty.status, 200u);
    auto after = d.get("/tasks").json()["tasks"][0];
    EXPECT_EQ(after["description"], "d");
    EXPECT_EQ(after["status"], "doing");
    EXPECT_EQ(after["assignedSessionId"], "s1");
    EXPECT_NE(after["updatedAt"], after["createdAt"]);
    EXPECT_EQ(patch(R"({"description":null,"title":""})").status, 200u);
    after = d.get("/tasks").json()["tasks"][0];
    EXPECT_EQ(after["description"], "d");
    EXPECT_EQ(after["title"], "");

    auto missing = d.request("PATCH", "/tasks/nope", "{}", {{"Content-Type", "application/json"}});
    EXPECT_EQ(missing.status, 404u);
    EXPECT_EQ(missing.body, R"({"error":"task not found"})");
    std::string other_case = id;
    other_case[0] = other_case[0] == 'a' ? 'A' : 'X';  // identifiers compare exactly
    EXPECT_EQ(d.request("PATCH", "/tasks/" + other_case, "{}", {{"Content-Type", "application/json"}}).status, 404u);

    // Newest first.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    std::string second = d.post_json("/tasks", R"({"title":"second"})").json()["id"];
    auto tasks = d.get("/tasks").json()["tasks"];
    ASSERT_EQ(tasks.size(), 2u);
    EXPECT_EQ(tasks[0]["id"], second);

    EXPECT_EQ(d.request("DELETE", path).body, "{\"deleted\":\"" + id + "\"}");
    auto again = d.request("DELETE", path);
    EXPECT_EQ(again.status, 404u);
    EXPECT_EQ(again.body, R"({"error":"task not found"})");
    EXPECT_EQ(d.get("/tasks").json()["tasks"].size(), 1u);

    // A rejected body stores nothing.
    EXPECT_EQ(d.post_json("/tasks", R"({"title":null})").status, 422u);
    EXPECT_EQ(d.get("/tasks").json()["tasks"].size(), 1u);
}

TEST(TaskBoard, ListingFollowsWritesOfOtherPrograms) {
    TempDir home;
    Daemon d(home.path());
    auto db = (home.path() / ".kestrin" / "kestrin.sqlite").string();
    std::string id = d.post_json("/tasks", R"({"title":"mine"})").json()["id"];
    ASSERT_EQ(d.get("/tasks").json()["tasks"].size(), 1u);
    ASSERT_EQ(d.get("/tasks").json()["tasks"].size(), 1u);  // answered from what was kept

    auto titles = [&] {
        std::vector<std::string> out;
        auto listing = d.get("/tasks").json();
        for (const auto& t : listing["tasks"]) out.push_back(t["title"]);
        return out;
    };
    using V = std::vector<std::string>;
    run({"sqlite3", db,
         "INSERT INTO tasks (id, title, status, created_at, updated_at) VALUES "
         "('ext', 'theirs', 'backlog', '2999-01-01T00:00:00+00:00', '2999-01-01T00:00:00+00:00')"});
    EXPECT_TRUE(wait_until([&] { return titles() == V{"theirs", "mine"}; }, std::chrono::seconds(5)));
    run({"sqlite3", db, "UPDATE tasks SET title = 'renamed' WHERE id = '" + id + "'"});
    EXPECT_TRUE(wait_until([&] { return titles() == V{"theirs", "renamed"}; }, std::chrono::seconds(5)));
    // And the daemon's own writes show at once.
    EXPECT_EQ(d.request("DELETE", "/tasks/ext").status, 200u);
    EXPECT_EQ(titles(), V{"renamed"});
}

TEST(TaskBoard, StoreFailuresAreReported) {
    TempDir home;
    Daemon d(home.path());
    auto db = (home.path() / ".kestrin" / "kestrin.sqlite").string();
    run({"sqlite3", db, "DROP TABLE tasks"});
    auto created = d.post_json("/tasks", R"({"title":"x"})");
    EXPECT_EQ(created.status, 500u);
    EXPECT_NE(created.json()["error"].get<std::string>().find("no such table"), std::string::npos) << created.body;
    EXPECT_EQ(d.get("/tasks").body, R"({"tasks":[]})");
    EXPECT_EQ(d.request("DELETE", "/tasks/x").status, 500u);
}

}  // namespace
