/*
 * Checks the daemon's /project-activity summary from the outside: each test writes agent logs into
 * a temporary home directory, starts a daemon on it and polls the HTTP answer until it no longer
 * says it is refreshing. The small builders at the top produce log lines dated relative to today,
 * so the expected thirty-day window moves with the clock. State that must survive a restart lives
 * in the SQLite store under that home, which is why several tests run one daemon after another on
 * the same directory and change logs or store in between.
 */
#include <sys/stat.h>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "support/daemon.hpp"
#include "util/time.hpp"

namespace {

using namespace support;
using nlohmann::json;
using namespace std::chrono;

// A UTC time stamp `days` days from today.
std::string at(int days, const char* time = "10:00:00") {
    // Flooring to whole days drops the current time, so the stamp depends only on the date and the
    // given time. It may lie later today than the present moment.
    auto day = floor<std::chrono::days>(system_clock::now()) + std::chrono::days(days);
    return util::format_date(sys_days(day)) + "T" + time + "Z";
}
std::string today_text() { return at(0).substr(0, 10); }

// Names the working directory but carries no time stamp, so it assigns a log to a project without
// adding a message.
std::string head(const fs::path& cwd) { return R"({"type":"init","cwd":")" + cwd.string() + "\"}\n"; }
std::string user(int days, const char* time = "10:00:00") {
    return R"({"type":"user","timestamp":")" + at(days, time) + "\"}\n";
}
std::string assistant(int days, const char* time, int in, int out, int read, int create) {
    return R"({"type":"assistant","timestamp":")" + at(days, time) +
           R"(","message":{"usage":{"input_tokens":)" + std::to_string(in) + R"(,"output_tokens":)" +
           std::to_string(out) + R"(,"cache_read_input_tokens":)" + std::to_string(read) +
           R"(,"cache_creation_input_tokens":)" + std::to_string(create) + "}}}\n";
}

void append(const fs::path& p, const std::string& text) {
    std::ofstream out(p, std::ios::binary | std::ios::app);
    out << text;
}

// Polls until the refresh is over and returns that answer.
json settled(const Daemon& d) {
    // Declared outside the lambda so that the last answer polled is both returned and shown on
    // failure. EXPECT is used because ASSERT cannot appear in a function that returns a value.
    json answer;
    bool done = wait_until(
        [&] {
            answer = d.get("/project-activity").json();
            return answer["refreshing"] == false;
        },
        milliseconds(120000));
    EXPECT_TRUE(done) << answer.dump();
    return answer;
}

// The pointer leads into `answer`, which must outlive it; null means the project is not listed.
const json* project(const json& answer, const std::string& path) {
    for (const auto& p : answer["projects"])
        if (p["projectPath"] == path) return &p;
    return nullptr;
}

// Goes through the sqlite3 command-line program, so it can change the store as well as read it;
// the last test creates and drops a trigger this way.
std::string stored(const fs::path& home, const std::string& query) {
    return run({"sqlite3", (home / ".kestrin" / "kestrin.sqlite").string(), query}).output;
}

TEST(ProjectActivity, SummaryOfThirtyDaysBuiltInTheBackgroundAndKeptIncrementally) {
    TempDir tmp;
    const fs::path home = tmp.path();
    const fs::path repo = home / "work" / "app";
    fs::create_directories(repo / "src");
    // A real repository is needed here: the log below names `src`, and the summary is expected
    // under the directory that holds `.git`.
    ASSERT_EQ(run({"git", "init", "-q", repo.string()}).status, 0);
    const fs::path claude = home / ".claude" / "projects";

    // Started in a subdirectory, counted under the repository's top.
    const fs::path a = claude / "p1" / "a.jsonl";
    // Day -29 is the oldest of the thirty days and day -30 falls just outside. The last line has
    // no newline yet, so it must stay uncounted until one is appended.
    write_file(a, head(repo / "src") + user(0) + assistant(0, "10:05:00", 10, 5, 100, 20) + user(-29) + user(-30) +
                      R"({"type":"user","timestamp":")" + at(0, "11:00:00") + "\"}");
    const fs::path b = claude / "p1" / "b.jsonl";
    write_file(b, head(repo) + user(0) + user(0) + user(0));
    // The working directory only on line 35: consumed, never counted.
    std::string late;
    for (int i = 0; i < 34; ++i) late += user(0);
    late += head(home / "late") + user(0);
    const fs::path c = claude / "p1" / "c.jsonl";
    write_file(c, late);
    // Dated two days ahead, past the last day of the window: it sets the project's last activity
    // but adds to no count.
    write_file(claude / "p2" / "f.jsonl", head(home / "future") + user(2));
    // A Codex log has its own line shapes: the directory comes from `session_meta`, the message
    // from `response_item` and the tokens from a running total in `token_count`.
    write_file(home / ".codex" / "sessions" / "2025" / "01" / "01" / "r.jsonl",
               R"({"type":"session_meta","payload":{"cwd":")" + (home / "other").string() + "\"}}\n" +
                   R"({"type":"response_item","timestamp":")" + at(0) + R"(","payload":{"type":"message","role":"user","content":"hi"}})" + "\n" +
                   R"({"type":"event_msg","timestamp":")" + at(0) +
                   R"(","payload":{"type":"token_count","info":{"total_token_usage":{"input_tokens":7,"output_tokens":3,"cached_input_tokens":2}}}})" +
                   "\n");
    // Enough old lines that the refresh outlasts the first answer.
    std::string bulk = head(home / "bulk");
    // Forty days old, so these lines cost reading time but put no fourth project in the answer.
    for (int i = 0; i < 150000; ++i) bulk += assistant(-40, "09:00:00", 1, 1, 1, 1);
    write_file(claude / "p3" / "bulk.jsonl", bulk);

    {
        // The inner scope ends this daemon before the logs are changed for the next run; the store
        // stays on disk.
        Daemon daemon(home);
        auto first = daemon.get("/project-activity");
        EXPECT_EQ(first.status, 200u);
        EXPECT_EQ(first.body, R"({"projects":[],"refreshing":true})");

        json answer = settled(daemon);
        ASSERT_EQ(answer["projects"].size(), 3u) << answer.dump();
        // The expected order is that of the paths: by latest activity, the app (10:05) would come
        // before `other` (10:00).
        EXPECT_EQ(answer["projects"][0]["projectPath"], (home / "future").string());
        EXPECT_EQ(answer["projects"][1]["projectPath"], (home / "other").string());
        EXPECT_EQ(answer["projects"][2]["projectPath"], repo.string());

        const json& app = answer["projects"][2];
        EXPECT_EQ(app["projectName"], "app");
        ASSERT_EQ(app["days"].size(), 30u);
        EXPECT_EQ(app["days"][0], json::parse(R"({"date":")" + at(-29).substr(0, 10) +
                                              R"(","messages":1,"inputTokens":0,"outputTokens":0,"cacheTokens":0})"));
        // Five messages are two from a.jsonl and three from b.jsonl; cache tokens are 100 read
        // plus 20 created.
        EXPECT_EQ(app["days"][29], json::parse(R"({"date":")" + today_text() +
                                               R"(","messages":5,"inputTokens":10,"outputTokens":5,"cacheTokens":120})"));
        // Today's 5 and the one from day -29; the message from day -30 is left out. The tokens are
        // 10 + 5 + 120 = 135.
        EXPECT_EQ(app["totalMessages"], 6);
        EXPECT_EQ(app["totalTokens"], 135);
        EXPECT_EQ(app["lastActivity"], at(0, "10:05:00"));

        const json& other = answer["projects"][1];
        EXPECT_EQ(other["days"][29]["messages"], 1);
        EXPECT_EQ(other["totalTokens"], 10);  // 7 in (2 of them cached), 3 out

        const json& future = answer["projects"][0];
        EXPECT_EQ(future["totalMessages"], 0);
        EXPECT_EQ(future["totalTokens"], 0);
        EXPECT_EQ(future["lastActivity"], at(2));

        // The stored offset equals the file's size, so the log was read to its end although its
        // project is not listed.
        EXPECT_EQ(stored(home, "SELECT offset FROM activity_file_state WHERE file_path = '" + c.string() + "'"),
                  std::to_string(late.size()) + "\n");

        // A line completed later is counted in this run, without announcing a refresh.
        append(a, "\n");
        EXPECT_TRUE(wait_until([&] {
            auto now = daemon.get("/project-activity").json();
            return now["refreshing"] == false && now["projects"][2]["days"][29]["messages"] == 6;
        })) << daemon.get("/project-activity").body;
        EXPECT_EQ(daemon.get("/project-activity").json()["projects"][2]["lastActivity"], at(0, "11:00:00"));
    }

    // Next run: the completed line is added, the shortened file is counted afresh.
    append(a, user(0, "12:00:00"));
    write_file(b, head(repo) + user(0));
    Daemon daemon(home);
    EXPECT_EQ(daemon.get("/project-activity").json()["refreshing"], true);
    json answer = settled(daemon);
    const json* app = project(answer, repo.string());
    ASSERT_TRUE(app) << answer.dump();
    // Four from a.jsonl (10:00, 10:05, 11:00, 12:00) and one from the shortened b.jsonl. Keeping
    // b's three old messages would give 7, or 8 with the new one added.
    EXPECT_EQ((*app)["days"][29]["messages"], 5);
    EXPECT_EQ((*app)["lastActivity"], at(0, "12:00:00"));
}

TEST(ProjectActivity, BadLogsAndALockedStoreNeitherCrashNorCountTwice) {
    TempDir tmp;
    const fs::path home = tmp.path();
    const fs::path claude = home / ".claude" / "projects";
    const fs::path a = claude / "p" / "a.jsonl";
    write_file(a, head(home / "proj") + user(0) + user(0));
    // One line of 100 MB.
    std::string huge = R"({"type":"assistant","timestamp":")" + at(0) + R"(","message":{"content":")";
    // 100 << 20 is 104,857,600 bytes of content, all before the usage numbers on the same line.
    huge.append(100u << 20, 'x');
    huge += R"(","usage":{"input_tokens":1,"output_tokens":2,"cache_read_input_tokens":3,"cache_creation_input_tokens":4}}})";
    huge += "\n";
    write_file(claude / "p" / "huge.jsonl", head(home / "proj") + huge);
    huge.clear();
    // `clear` alone keeps the capacity; this asks for the 100 MB back before the daemon runs.
    huge.shrink_to_fit();
    // A directory link back up the tree.
    const fs::path sessions = home / ".codex" / "sessions";
    write_file(sessions / "d" / "r.jsonl", head(home / "proj") + user(0));
    fs::create_directory_symlink(sessions, sessions / "d" / "loop");

    // sqlite3_open creates a missing database file but not its directory.
    fs::create_directories(home / ".kestrin");
    {
        Daemon daemon(home);
        // Another program holds the store while the refresh starts.
        sqlite3* raw = nullptr;
        ASSERT_EQ(sqlite3_open((home / ".kestrin" / "kestrin.sqlite").c_str(), &raw), SQLITE_OK);
        // Declared after the daemon, so the connection closes first on leaving the scope, even
        // through a failed ASSERT; closing rolls back an open transaction and frees the lock.
        std::unique_ptr<sqlite3, int (*)(sqlite3*)> locker(raw, sqlite3_close);
        sqlite3_busy_timeout(locker.get(), 5000);  // the daemon may be writing at this moment
        ASSERT_EQ(sqlite3_exec(locker.get(), "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
        EXPECT_EQ(daemon.get("/project-activity").json()["refreshing"], true);
        // Holds the lock long enough for the refresh to run into it.
        std::this_thread::sleep_for(milliseconds(1500));
        ASSERT_EQ(sqlite3_exec(locker.get(), "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);

        json answer = settled(daemon);
        const json* p = project(answer, (home / "proj").string());
        ASSERT_TRUE(p) << answer.dump();
        // Two from a.jsonl and one from the huge line, whose tokens are 1 + 2 + 3 + 4 = 10. The
        // lines under the Codex directory are in Claude's shape and add nothing.
        EXPECT_EQ((*p)["days"][29]["messages"], 3);
        EXPECT_EQ((*p)["totalTokens"], 10);
    }

    // Bytes that are not text after the stored offset: the file is left where it was.
    append(a, "{\"type\":\"user\",\"note\":\"\xc3\x28\"}\n" + user(0));
    Daemon daemon(home);
    json answer = settled(daemon);
    EXPECT_TRUE(daemon.running());
    const json* p = project(answer, (home / "proj").string());
    ASSERT_TRUE(p) << answer.dump();
    EXPECT_EQ((*p)["days"][29]["messages"], 3);
}

// A FIFO among the logs has no writer: opening it as a file would wait for ever and the refresh
// would never end.
TEST(ProjectActivity, FifosAmongTheLogsAreSkipped) {
    TempDir tmp;
    const fs::path home = tmp.path();
    write_file(home / ".claude/projects/p/a.jsonl", head(home / "proj") + user(0) + user(0));
    fs::create_directories(home / ".codex/sessions/2026");
    // One FIFO in each log tree, since both are searched.
    ASSERT_EQ(::mkfifo((home / ".claude/projects/p/fifo.jsonl").c_str(), 0600), 0);
    ASSERT_EQ(::mkfifo((home / ".codex/sessions/2026/fifo.jsonl").c_str(), 0600), 0);
    Daemon daemon(home);
    // The first answer that says the refresh is over already holds its summary.
    json answer;
    ASSERT_TRUE(wait_until(
        [&] {
            answer = daemon.get("/project-activity").json();
            return answer["refreshing"] == false;
        },
        milliseconds(30000)))
        << answer.dump();
    const json* p = project(answer, (home / "proj").string());
    ASSERT_TRUE(p) << answer.dump();
    EXPECT_EQ((*p)["days"][29]["messages"], 2);
}

// A log that shrank is counted again from its start only once its old rows are gone.
TEST(ProjectActivity, AShrunkLogWhoseRowsCannotBeRemovedIsNotCountedAgain) {
    TempDir tmp;
    const fs::path home = tmp.path();
    const fs::path a = home / ".claude/projects/p/a.jsonl";
    write_file(a, head(home / "proj") + user(0) + user(0) + user(0));
    // Each call is one whole daemon run: start, settle, read today's count, stop. -1 means that
    // the project is missing.
    auto messages = [&] {
        Daemon daemon(home);
        json answer = settled(daemon);
        const json* p = project(answer, (home / "proj").string());
        return p ? (*p)["days"][29]["messages"].get<int>() : -1;
    };
    EXPECT_EQ(messages(), 3);

    write_file(a, head(home / "proj") + user(0));
    // Makes each row deletion in this table fail. No daemon is running at this point, since the
    // lambda has already ended its own.
    stored(home, "CREATE TRIGGER keep BEFORE DELETE ON activity_file_days BEGIN SELECT RAISE(ABORT, 'kept'); END;");
    // Still the old 3: adding the new line to the rows that could not be removed would give 4.
    EXPECT_EQ(messages(), 3);
    stored(home, "DROP TRIGGER keep;");
    // With deletion possible again, the next run still knows that the file needs a fresh count.
    EXPECT_EQ(messages(), 1);
}

}  // namespace
