// Agent sessions end to end: real agent trees and databases in a temporary HOME, read back
// through GET /sessions and GET /sessions/:id of the running daemon.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "support/daemon.hpp"
#include "util/time.hpp"

namespace {

using namespace support;
using nlohmann::json;
using namespace std::string_literals;

void set_mtime(const fs::path& p, long long sec, long nsec = 0) {
    struct timespec times[2] = {{sec, nsec}, {sec, nsec}};
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << p;
}

std::string claude_line(const std::string& type, const json& content) {
    return json{{"type", type}, {"message", {{"role", type}, {"content", content}}}}.dump() + "\n";
}

void claude_log(const fs::path& home, const std::string& project, const std::string& file, const std::string& body,
                long long mtime) {
    auto p = home / ".claude" / "projects" / project / file;
    write_file(p, body);
    set_mtime(p, mtime);
}

std::string codex_header(const json& payload) { return json{{"type", "session_meta"}, {"payload", payload}}.dump() + "\n"; }

void codex_log(const fs::path& home, const std::string& rel, const std::string& body, long long mtime) {
    auto p = home / ".codex" / "sessions" / rel;
    write_file(p, body);
    set_mtime(p, mtime);
}

Daemon::Options debug_log() {
    Daemon::Options o;
    o.env["MOSSWELL_LOG"] = "mosswell_daemon::session_reader=debug";
    return o;
}

// Waits until `count` watcher cycles have been logged.
void wait_cycles(const Daemon& d, int count = 1) {
    bool ok = wait_until([&] {
        std::string out = d.stdout_text();
        int n = 0;
        for (auto pos = out.find("agent sessions"); pos != std::string::npos; pos = out.find("agent sessions", pos + 1))
            ++n;
        return n >= count;
    });
    ASSERT_TRUE(ok) << d.stdout_text();
}

json sessions(const Daemon& d) {
    auto r = d.get("/sessions");
    EXPECT_EQ(r.status, 200u);
    return r.json()["sessions"];
}

std::vector<std::string> ids(const json& list) {
    std::vector<std::string> out;
    for (const auto& s : list) out.push_back(s["id"].get<std::string>() + "@" + s["agentType"].get<std::string>());
    return out;
}

std::string sql(const fs::path& db, const std::string& statements) {
    fs::create_directories(db.parent_path());
    auto r = run({"sqlite3", db.string(), statements});
    EXPECT_EQ(r.status, 0) << r.output;
    return r.output;
}

long long now_ms() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

std::string z_time(long long ms) {
    return util::format_rfc3339_z(util::Timestamp(std::chrono::milliseconds(ms)));
}

TEST(Sessions, EmptyHomeListsNothing) {
    TempDir home;
    // An index alone, without the sessions tree, gives no Codex sessions.
    write_file(home.path() / ".codex" / "session_index.jsonl", R"({"id":"s1","thread_name":"t"})"
                                                               "\n");
    Daemon d(home.path(), debug_log());
    wait_cycles(d);
    EXPECT_EQ(d.get("/sessions").body, R"({"sessions":[]})");
    auto missing = d.get("/sessions/anything");
    EXPECT_EQ(missing.status, 404u);
    EXPECT_EQ(missing.body, R"({"error":"session not found"})");
    EXPECT_NE(d.stdout_text().find("DEBUG mosswell_daemon::session_reader: Found 0 agent sessions\n"), std::string::npos)
        << d.stdout_text();
}

TEST(Sessions, ClaudeTreeSelectionOrderAndFields) {
    TempDir home;
    const auto& h = home.path();
    claude_log(h, "-work-my-app", "a.jsonl",
               claude_line("user", "hello") + R"({"type":"summary","summary":"x"})" "\n" +
                   claude_line("assistant", json::array({{{"type", "text"}, {"text", "part one"}},
                                                        {{"type", "tool_use"}, {"name", "x"}},
                                                        {{"type", "text"}, {"text", "part two"}}})) +
                   claude_line("user", json::array({{{"type", "tool_result"}, {"content", "out"}}})),
               2000);
    claude_log(h, "-work-app", "b.jsonl", "", 3000);
    set_mtime(h / ".claude/projects/-work-app/b.jsonl", 3000, 500000000);  // fraction never shows
    claude_log(h, "-work-app", "old.jsonl", "", -100);
    claude_log(h, "-work-app", "x.y.jsonl", "", 1500);
    claude_log(h, "-work-app", "dup.jsonl", "", 5000);
    claude_log(h, "-work-my-app", "dup.jsonl", "", 4000);  // same id, older: removed
    claude_log(h, "", "stray.jsonl", "", 9000);             // directly in projects
    claude_log(h, "-work-app", "upper.JSONL", "", 9000);
    claude_log(h, "-work-app", ".jsonl", "", 9000);
    claude_log(h, "-work-app", "notes.txt", "", 9000);
    write_file(h / "elsewhere" / "l.jsonl", "");
    set_mtime(h / "elsewhere" / "l.jsonl", 1000);
    fs::create_directory_symlink(h / "elsewhere", h / ".claude/projects/-linked");

    Daemon d(h, debug_log());
    wait_cycles(d);
    auto list = sessions(d);
    EXPECT_EQ(ids(list), (std::vector<std::string>{"dup@claude", "b@claude", "a@claude", "x.y@claude", "l@claude",
                                                   "old@claude"}));
    ASSERT_EQ(list.size(), 6u);
    EXPECT_EQ(list[0]["cwd"], "/work/app");
    EXPECT_EQ(list[1].dump(), R"({"agentType":"claude","cwd":"/work/app","id":"b","isActive":false,)"
                              R"("messageCount":0,"threadName":null,"updatedAt":"1970-01-01T00:50:00Z"})");
    EXPECT_EQ(list[4]["cwd"], "/linked");
    EXPECT_EQ(list[5]["updatedAt"], "1970-01-01T00:00:00Z");

    // Every dash decodes as a slash, including the one inside "my-app".
    auto a = d.get("/sessions/a");
    EXPECT_EQ(a.status, 200u);
    EXPECT_EQ(a.body, R"({"agentType":"claude","cwd":"/work/my/app","id":"a","isActive":false,)"
                      R"("recentMessages":[{"role":"user","text":"hello"},)"
                      R"({"role":"assistant","text":"part one\npart two"}],)"
                      R"("threadName":null,"updatedAt":"1970-01-01T00:33:20Z"})");
}

TEST(Sessions, ClaudeDirectoryFromTheLogFolderNameOnlyAsFallback) {
    TempDir home;
    const auto& h = home.path();
    // The folder name of /tmp/my-app_v2.0 reads back as /tmp/my/app/v2/0; the log says better.
    claude_log(h, "-tmp-my-app-v2-0", "s.jsonl",
               R"({"type":"file-history-snapshot","snapshot":{}})" "\n" +
                   json{{"type", "user"}, {"cwd", ""}, {"message", {{"role", "user"}, {"content", "x"}}}}.dump() + "\n" +
                   json{{"type", "user"}, {"cwd", "/tmp/my-app_v2.0"}, {"message", {{"role", "user"}, {"content", "hi"}}}}
                       .dump() +
                   "\n",
               2000);
    claude_log(h, "-tmp-my-app-v2-0", "old.jsonl", claude_line("user", "no directory here"), 1000);
    Daemon d(h, debug_log());
    wait_cycles(d);
    auto list = sessions(d);
    ASSERT_EQ(ids(list), (std::vector<std::string>{"s@claude", "old@claude"}));
    EXPECT_EQ(list[0]["cwd"], "/tmp/my-app_v2.0");
    EXPECT_EQ(list[1]["cwd"], "/tmp/my/app/v2/0");
}

TEST(Sessions, ClaudeKeepsTheThirtyNewestAndReadsOnlyTheLastWindow) {
    TempDir home;
    for (int i = 0; i < 31; ++i) claude_log(home.path(), "-p", fmt::format("s{}.jsonl", i), "", 1000 + i);
    // Two big logs: one exactly the window size (its first line counts), one a byte longer.
    auto big = [](std::size_t size) {
        std::string first = claude_line("user", "first"), last = claude_line("user", "last");
        std::string pad = std::string(size - first.size() - last.size() - 1, ' ') + "\n";
        return first + pad + last;
    };
    claude_log(home.path(), "-q", "exact.jsonl", big(524288), 5000);
    claude_log(home.path(), "-q", "over.jsonl", big(524289), 4000);
    Daemon d(home.path(), debug_log());
    wait_cycles(d);
    auto list = sessions(d);
    ASSERT_EQ(list.size(), 30u);
    EXPECT_EQ(list[0]["id"], "exact");
    EXPECT_EQ(list[0]["messageCount"], 2);
    EXPECT_EQ(list[1]["id"], "over");
    EXPECT_EQ(list[1]["messageCount"], 1);
    EXPECT_EQ(d.get("/sessions/over").json()["recentMessages"], json::parse(R"([{"role":"user","text":"last"}])"));
    EXPECT_EQ(list[29]["id"], "s3");  // s0 to s2 are the oldest and fall off
    EXPECT_EQ(d.get("/sessions/s2").status, 404u);
}

TEST(Sessions, CodexHeadersTitlesAndDepth) {
    TempDir home;
    const auto& h = home.path();
    write_file(h / ".codex" / "session_index.jsonl",
               R"({"id":"s1","thread_name":"old title"})"
               "\r\n"
               R"({"id":"s1","thread_name":"New title"})"
               "\n"
               R"({"id":"s2"})"
               "\n"
               R"({"id":"","thread_name":"ignored"})"
               "\nnot json\n"
               R"({"id":"s5","thread_name":7})");
    // Items nested or not are messages; the event repeating one shows only in a log without items.
    codex_log(h, "2025/03/01/r1.jsonl",
              codex_header({{"session_id", "s1"}, {"cwd", "/w/one"}, {"id", "other"}}) +
                  R"({"type":"event_msg","payload":{"type":"agent_message","message":"working"}})" "\n"
                  R"({"type":"response_item","payload":{"message":{"role":"user","content":[{"text":"do it"}]}}})" "\n"
                  R"({"type":"response_item","payload":{"role":"user","content":"flat"}})" "\n",
              5000);
    codex_log(h, "2025/03/01/r2.jsonl", codex_header({{"id", "s2"}, {"cwd", 5}}), 4000);
    codex_log(h, "2025/03/01/r3.jsonl", codex_header({{"session_id", 12}, {"id", "s3"}}), 9000);
    codex_log(h, "2025/03/02/r4.jsonl", codex_header({{"session_id", "s4"}}), 3000);
    codex_log(h, "2025/03/02/r5.jsonl", "  \t" + codex_header({{"session_id", "s5"}, {"cwd", ""}}), 2500);
    codex_log(h, "2025/03/02/r6.jsonl", R"({"type":"turn_context","payload":{"session_id":"s6"}})" "\n", 9000);
    codex_log(h, "2025/03/02/r7.jsonl", codex_header({{"session_id", "s1"}, {"cwd", "/w/older"}}), 2000);
    codex_log(h, "2025/03/02/r8.jsonl", json{{"type", "session_meta"}, {"payload", {{"session_id", "s8"}}}}.dump() + " trailing\n", 9000);
    codex_log(h, "2025/03/shallow.jsonl", codex_header({{"session_id", "shallow"}}), 9000);
    codex_log(h, "2025/03/01/deep/deep.jsonl", codex_header({{"session_id", "deep"}}), 9000);
    ASSERT_EQ(::mkfifo((h / ".codex/sessions/2025/03/01/pipe.jsonl").c_str(), 0600), 0);

    Daemon d(h, debug_log());
    wait_cycles(d);
    auto list = sessions(d);
    EXPECT_EQ(ids(list), (std::vector<std::string>{"s1@codex", "s2@codex", "s4@codex", "s5@codex"}));
    ASSERT_EQ(list.size(), 4u);
    EXPECT_EQ(list[1]["threadName"], "");  // listed in the index without a title
    EXPECT_EQ(list[1]["cwd"], nullptr);    // a number is no directory
    EXPECT_EQ(list[2]["threadName"], nullptr);
    EXPECT_EQ(list[2]["cwd"], nullptr);
    EXPECT_EQ(list[3]["threadName"], "");
    EXPECT_EQ(list[3]["cwd"], "");
    EXPECT_EQ(d.get("/sessions/s1").body,
              R"({"agentType":"codex","cwd":"/w/one","id":"s1","isActive":false,"recentMessages":[)"
              R"({"role":"user","text":"do it"},{"role":"user","text":"flat"}],)"
              R"("threadName":"New title","updatedAt":"1970-01-01T01:23:20Z"})");
}

TEST(Sessions, SameIdUnderTwoAgentsAndLookupByExactId) {
    TempDir home;
    claude_log(home.path(), "-w", "shared.jsonl", claude_line("user", "from claude"), 1000);
    codex_log(home.path(), "2025/01/01/r.jsonl", codex_header({{"session_id", "shared"}}), 2000);
    Daemon d(home.path(), debug_log());
    wait_cycles(d);
    EXPECT_EQ(ids(sessions(d)), (std::vector<std::string>{"shared@claude", "shared@codex"}));
    for (const char* target : {"/sessions/shared", "/sessions/sh%61red"}) {
        auto r = d.get(target);
        EXPECT_EQ(r.status, 200u) << target;
        EXPECT_EQ(r.json()["agentType"], "claude") << target;
    }
    EXPECT_EQ(d.get("/sessions/SHARED").status, 404u);
}

TEST(Sessions, RemovedLogDisappearsWithinACycle) {
    TempDir home;
    claude_log(home.path(), "-w", "gone.jsonl", "", 1000);
    claude_log(home.path(), "-w", "kept.jsonl", "", 1000);
    Daemon d(home.path(), debug_log());
    wait_cycles(d);
    ASSERT_EQ(sessions(d).size(), 2u);
    fs::remove(home.path() / ".claude/projects/-w/gone.jsonl");
    EXPECT_TRUE(wait_until([&] { return ids(sessions(d)) == std::vector<std::string>{"kept@claude"}; },
                           std::chrono::seconds(12)));
    EXPECT_EQ(d.get("/sessions/gone").status, 404u);
}

// Answers are kept serialised between cycles; each one asked for before a change must show the
// change once a cycle has seen it.
TEST(Sessions, KeptAnswersFollowTheNextCycle) {
    TempDir home;
    claude_log(home.path(), "-w", "gone.jsonl", claude_line("user", "bye"), 1000);
    claude_log(home.path(), "-w", "kept.jsonl", claude_line("user", "one"), 2000);
    Daemon d(home.path(), debug_log());
    wait_cycles(d);
    for (int round = 0; round < 2; ++round) {
        ASSERT_EQ(ids(sessions(d)), (std::vector<std::string>{"kept@claude", "gone@claude"}));
        ASSERT_EQ(d.get("/sessions/gone").status, 200u);
        ASSERT_EQ(d.get("/sessions/kept").json()["recentMessages"].size(), 1u);
    }
    fs::remove(home.path() / ".claude/projects/-w/gone.jsonl");
    claude_log(home.path(), "-w", "kept.jsonl", claude_line("user", "one") + claude_line("assistant", "two"), 3000);
    EXPECT_TRUE(wait_until([&] { return d.get("/sessions/gone").status == 404u; }, std::chrono::seconds(12)));
    auto listed = sessions(d);
    ASSERT_EQ(ids(listed), std::vector<std::string>{"kept@claude"});
    EXPECT_EQ(listed[0]["messageCount"], 2);
    EXPECT_EQ(listed[0]["updatedAt"], "1970-01-01T00:50:00Z");
    auto kept = d.get("/sessions/kept").json();
    EXPECT_EQ(kept["recentMessages"].size(), 2u);
    EXPECT_EQ(kept["recentMessages"][1]["text"], "two");
}

const char* kOpencodeSchema =
    "CREATE TABLE session (id TEXT PRIMARY KEY, title TEXT, directory TEXT, time_updated INTEGER,"
    " time_archived INTEGER);"
    "CREATE TABLE message (id TEXT PRIMARY KEY, data TEXT);"
    "CREATE TABLE part (id TEXT PRIMARY KEY, session_id TEXT, message_id TEXT, time_created INTEGER, data TEXT);";

TEST(Sessions, OpencodeWindowTitlesTimesAndMessages) {
    TempDir home;
    auto db = home.path() / ".local/share/opencode/opencode.db";
    long long now = now_ms();
    long long week = 7LL * 24 * 3600 * 1000;
    long long recent = (now - 3600000) / 1000 * 1000;
    auto row = [](const std::string& id, const std::string& title, const std::string& dir, const std::string& t,
                  const std::string& archived = "NULL") {
        return "INSERT INTO session VALUES ('" + id + "'," + title + "," + dir + "," + t + "," + archived + ");";
    };
    sql(db, std::string(kOpencodeSchema) + row("o1", "'Fix it'", "'/w/o'", std::to_string(recent + 123)) +
                row("o2", "''", "''", std::to_string(recent - 1000)) +
                row("o3", "NULL", "NULL", std::to_string(recent - 2000)) +
                row("inside", "'t'", "'/w'", std::to_string(now - week + 120000)) +
                row("outside", "'t'", "'/w'", std::to_string(now - week - 1000)) +
                row("archived", "'t'", "'/w'", std::to_string(recent), "1") +
                row("badtime", "'t'", "'/w'", "'soon'") + row("badtitle", "X'41'", "'/w'", std::to_string(recent)) +
                "INSERT INTO message VALUES ('m1','{\"role\":\"user\"}'),('m2','{\"role\":\"assistant\"}'),"
                "('m3','{\"role\":\"system\"}'),('m4','not json');"
                "INSERT INTO part VALUES"
                " ('p1','o1','m1',1,'{\"type\":\"text\",\"text\":\"  hello  \"}'),"
                " ('p2','o1','m2',2,'{\"type\":\"reasoning\",\"text\":\"thinking\"}'),"
                " ('p3','o1','m2',3,'{\"type\":\"text\",\"text\":\" \\n \"}'),"
                " ('p4','o1','m3',4,'{\"type\":\"text\",\"text\":\"system\"}'),"
                " ('p5','o1','m4',5,'{\"type\":\"text\",\"text\":\"lost\"}'),"
                " ('p6','o1','m2',6,'{\"type\":\"text\",\"text\":\"answer\"}'),"
                " ('p7','o2','m2',7,NULL);");
    // When both places exist only the first is read.
    sql(home.path() / "Library/Application Support/opencode/opencode.db",
        std::string(kOpencodeSchema) + row("other", "'x'", "'/x'", std::to_string(recent)));

    Daemon d(home.path(), debug_log());
    wait_cycles(d);
    auto list = sessions(d);
    EXPECT_EQ(ids(list), (std::vector<std::string>{"o1@opencode", "o2@opencode", "o3@opencode", "inside@opencode"}));
    ASSERT_EQ(list.size(), 4u);
    EXPECT_EQ(list[0]["updatedAt"], z_time(recent + 123));
    EXPECT_NE(list[0]["updatedAt"].get<std::string>().find(".123Z"), std::string::npos);
    EXPECT_EQ(list[1]["updatedAt"], z_time(recent - 1000));
    EXPECT_EQ(list[1]["updatedAt"].get<std::string>().find('.'), std::string::npos);
    for (int i : {1, 2}) {
        EXPECT_EQ(list[i]["threadName"], nullptr) << i;
        EXPECT_EQ(list[i]["cwd"], nullptr) << i;
    }
    auto o1 = d.get("/sessions/o1").json();
    EXPECT_EQ(o1["threadName"], "Fix it");
    EXPECT_EQ(o1["cwd"], "/w/o");
    EXPECT_EQ(o1["recentMessages"],
              json::parse(R"([{"role":"user","text":"  hello  "},{"role":"assistant","text":"answer"}])"));
}

TEST(Sessions, TidewrightPinnedFirstAndRowTypes) {
    TempDir home;
    auto db = home.path() / ".config/mantlet/mantlet.db";
    sql(db,
        "CREATE TABLE sessions (session_id TEXT, workspace TEXT, title TEXT, model TEXT, agent TEXT, n_msgs INTEGER,"
        " updated_at TEXT, archived INTEGER, pinned INTEGER);"
        "INSERT INTO sessions VALUES"
        " ('t1','/w/1','One','m','a',3,'2025-03-01T10:00:00+02:00',0,0),"
        " ('t2','','','m','a',0,'2024-01-01T00:00:00Z',0,1),"
        " ('t3','/w/3',NULL,'m','a',1,'2025-03-02T00:00:00Z',0,0),"
        " ('t4','/w/4','Four','m','a',1,'2025-03-03T00:00:00Z',1,0),"
        " ('t5','/w/5','Five','m','a',1,'whenever',0,0),"
        " ('t6','/w/6','Six','m','a','many','2025-03-04T00:00:00Z',0,0);");
    Daemon d(home.path(), debug_log());
    wait_cycles(d);
    auto list = sessions(d);
    EXPECT_EQ(ids(list), (std::vector<std::string>{"t2@tidewright", "t5@tidewright", "t1@tidewright"}));
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[0].dump(), R"({"agentType":"tidewright","cwd":"","id":"t2","isActive":false,"messageCount":0,)"
                              R"("threadName":"","updatedAt":"2024-01-01T00:00:00Z"})");
    EXPECT_EQ(list[2]["updatedAt"], "2025-03-01T08:00:00Z");
    // An unreadable time is the time of the refresh.
    auto t5 = util::parse_rfc3339(list[1]["updatedAt"].get<std::string>());
    ASSERT_TRUE(t5);
    EXPECT_LT(std::chrono::abs(*t5 - util::now()), std::chrono::minutes(1));
    EXPECT_EQ(d.get("/sessions/t1").json()["recentMessages"], json::array());
}

TEST(Sessions, BadFilesAndDatabasesAreSkipped) {
    TempDir home;
    const auto& h = home.path();
    claude_log(h, "-w", "good.jsonl", claude_line("user", "fine"), 1000);
    claude_log(h, "-w", "garbage.jsonl", "\x00\xff\xfe\x80{{{\n\x01\x02"s, 900);
    claude_log(h, "-w", "nested.jsonl", std::string(100000, '[') + "\n" + claude_line("user", "after"), 800);
    claude_log(h, "-w", "crlf.jsonl", "\r\n\r\n", 700);
    // A 100 MB line without a line end, as a sparse file.
    for (const auto& p : {h / ".claude/projects/-w/huge.jsonl", h / ".codex/sessions/2025/01/01/huge.jsonl"}) {
        fs::create_directories(p.parent_path());
        write_file(p, "{\"type\":\"user\"");
        ASSERT_EQ(::truncate(p.c_str(), 100 << 20), 0);
    }
    ASSERT_EQ(::mkfifo((h / ".claude/projects/-w/pipe.jsonl").c_str(), 0600), 0);
    fs::create_directories(h / ".claude/projects/-w/dir.jsonl");
    fs::create_symlink("/dev/zero", h / ".claude/projects/-w/zero.jsonl");
    fs::create_directory_symlink(h / ".claude/projects/loop", h / ".claude/projects/loop");
    fs::create_directory_symlink(h / ".codex/sessions", h / ".codex/sessions/2025/01/loop");
    write_file(h / ".local/share/opencode/opencode.db", "SQLite format 3\0 but not really"s + std::string(4096, 'x'));
    sql(h / ".config/mantlet/mantlet.db", "CREATE TABLE sessions (session_id TEXT);");

    // Logs that cannot be read are still sessions (their names and times are fine), without messages.
    long long t = 600;
    for (const char* name : {"huge.jsonl", "pipe.jsonl", "dir.jsonl", "zero.jsonl"})
        set_mtime(h / ".claude/projects/-w" / name, t -= 100);

    Daemon d(h, debug_log());
    wait_cycles(d, 2);
    auto list = sessions(d);
    EXPECT_EQ(ids(list), (std::vector<std::string>{"good@claude", "garbage@claude", "nested@claude", "crlf@claude",
                                                   "huge@claude", "pipe@claude", "dir@claude", "zero@claude"}));
    for (const auto& s : list)
        EXPECT_EQ(s["messageCount"], s["id"] == "good" || s["id"] == "nested" ? 1 : 0) << s;
    EXPECT_EQ(d.get("/status").status, 200u);
    EXPECT_TRUE(d.running());
}

TEST(Sessions, LockedDatabaseDoesNotStallTheApi) {
    TempDir home;
    auto db = home.path() / ".local/share/opencode/opencode.db";
    sql(db, std::string(kOpencodeSchema) + "INSERT INTO session VALUES ('o1','t','/w'," + std::to_string(now_ms()) +
                ",NULL);");
    claude_log(home.path(), "-w", "c.jsonl", "", 1000);
    // Another program holds an exclusive lock for a while. It waits for the probes below to let go
    // first: without a busy time-out its BEGIN fails whenever a probe is reading at that moment.
    sh("{ (printf '.timeout 5000\\nBEGIN EXCLUSIVE;\\nUPDATE session SET title = title;\\n'; sleep 9; printf 'COMMIT;\\n') | sqlite3 '" +
       db.string() + "'; } </dev/null >/dev/null 2>&1 &");
    ASSERT_TRUE(wait_until([&] {
        return run({"sqlite3", db.string(), "SELECT count(*) FROM session"}).output.find("locked") != std::string::npos;
    }, std::chrono::seconds(5)));

    Daemon d(home.path(), debug_log());
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(6);
    while (std::chrono::steady_clock::now() < until) {
        auto start = std::chrono::steady_clock::now();
        auto listed = d.get("/sessions");
        EXPECT_EQ(listed.status, 200u);
        EXPECT_EQ(listed.body.find("o1"), std::string::npos);  // the watcher is still waiting for the lock
        EXPECT_EQ(d.get("/status").status, 200u);
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    // Once the lock is gone the session shows up.
    EXPECT_TRUE(wait_until([&] { return ids(sessions(d)) == std::vector<std::string>{"c@claude", "o1@opencode"}; },
                           std::chrono::seconds(20)))
        << sessions(d).dump() << d.stdout_text();
}

}  // namespace
