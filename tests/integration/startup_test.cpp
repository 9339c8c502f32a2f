/*
 * Starts daemons on temporary home folders and checks what start-up leaves on disk, prints and
 * answers. Where the starting state matters, a test lays out the folder first, because the daemon
 * acts on it as soon as it is constructed. The store is then inspected with the sqlite3 command
 * line program, separately from the daemon's own connection. Tests of failing starts switch off
 * wait_ready and look at the exit status and output instead of HTTP replies.
 */
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <functional>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <regex>

#include "support/daemon.hpp"

namespace {

using namespace support;

// sqlite3 prints one row per line, which is why expected texts end in a newline. Only the output
// comes back, so a failed statement shows up as a mismatch in the text a caller compares.
std::string sql(const fs::path& db, const std::string& statement) {
    return run({"sqlite3", db.string(), statement}).output;
}

TEST(Startup, FirstStartCreatesDataDirectoryStoreAndOwnerOnlyToken) {
    TempDir home;
    Daemon daemon(home.path());
    auto dir = home.path() / ".kestrin";
    std::string token = read_file(dir / "pairing-token");
    // regex_match has to cover the whole text, so even a trailing newline after the 32 digits
    // would fail.
    EXPECT_TRUE(std::regex_match(token, std::regex("[0-9a-f]{32}"))) << token;
    struct stat st {};
    ASSERT_EQ(::stat((dir / "pairing-token").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600);

    auto db = dir / "kestrin.sqlite";
    EXPECT_EQ(sql(db, "SELECT name FROM sqlite_master WHERE type='table' ORDER BY name"),
              "activity_file_days\nactivity_file_state\npush_subscriptions\ntasks\nwatched_repos\n");
    // Rows come in column order, so this also fixes the layout of a new store: image_data stands
    // before created_at, unlike in a migrated one.
    EXPECT_EQ(sql(db, "SELECT name FROM pragma_table_info('tasks')"),
              "id\ntitle\ndescription\nstatus\nassigned_session_id\nrepo_path\nimage_data\ncreated_at\nupdated_at\n");
    // The name notnull is quoted because it is also an SQLite keyword. The last number is the
    // column's place in the primary key, counted from 1, or 0 outside it: file_path, project_path
    // and date together form the key, and last_activity alone may be null.
    EXPECT_EQ(sql(db, "SELECT group_concat(name || ':' || type || ':' || \"notnull\" || ':' || pk, ',') "
                      "FROM pragma_table_info('activity_file_days')"),
              "file_path:TEXT:1:1,project_path:TEXT:1:2,date:TEXT:1:3,messages:INTEGER:1:0,"
              "input_tokens:INTEGER:1:0,output_tokens:INTEGER:1:0,cache_tokens:INTEGER:1:0,"
              "last_activity:TEXT:0:0\n");

    // The newline closes the port number, so port 4000 is not mistaken for the start of 40001.
    EXPECT_NE(daemon.stdout_text().find(" INFO mosswell_daemon: Kestrin daemon listening on http://127.0.0.1:" +
                                        std::to_string(daemon.port()) + "\n"),
              std::string::npos)
        << daemon.stdout_text();
    EXPECT_TRUE(std::regex_search(daemon.stdout_text(),
                                  std::regex(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z  INFO mosswell_daemon: )")))
        << daemon.stdout_text();
    // The version macro is a string literal joined to its neighbours at compile time, so the body
    // must match byte for byte, key order included.
    EXPECT_EQ(daemon.get("/status").body, R"({"status":"ok","version":")" MOSSWELL_VERSION R"("})");
}

// Task texts, pictures and repository paths stay with the owner, whatever the umask.
TEST(Startup, DataDirectoryAndStoreAreOwnerOnly) {
    // The umask belongs to the whole process and is inherited by children. Under 022 a file
    // created with the usual 0666 ends up 0644, so the owner-only modes below must come from the
    // daemon itself. The destructor restores the old value even when an ASSERT leaves the test
    // early.
    struct Umask {
        mode_t old = ::umask(022);
        ~Umask() { ::umask(old); }
    } umask_022;
    // A path that cannot be read gives 01000, a bit outside the 0777 mask, so a missing file never
    // equals an expected mode.
    auto mode = [](const fs::path& p) {
        struct stat st {};
        return ::stat(p.c_str(), &st) == 0 ? st.st_mode & 0777 : 01000;
    };

    TempDir fresh;
    {
        // The modes have to be read while this daemon runs, since SQLite normally deletes -wal and
        // -shm when the last connection closes.
        Daemon daemon(fresh.path());
        auto db = fresh.path() / ".kestrin/kestrin.sqlite";
        // A write in WAL mode (another program may set it) leaves -wal and -shm beside the store.
        sql(db, "PRAGMA journal_mode=WAL");
        ASSERT_EQ(daemon.post_json("/tasks", R"({"title":"private"})").status, 201u);
        EXPECT_EQ(mode(fresh.path() / ".kestrin"), 0700u);
        EXPECT_EQ(mode(db), 0600u);
        EXPECT_EQ(mode(db.string() + "-wal"), 0600u);
        EXPECT_EQ(mode(db.string() + "-shm"), 0600u);
    }

    // A store an earlier run left readable by everyone is tightened at start-up.
    TempDir old;
    auto dir = old.path() / ".kestrin";
    fs::create_directories(dir);
    // The row is read back at the end to show that tightening the modes keeps the content.
    sql(dir / "kestrin.sqlite", "CREATE TABLE t(x); INSERT INTO t VALUES (1)");
    write_file(dir / "kestrin.sqlite-wal", "");  // ignored beside a store not in WAL mode
    // The modes are set explicitly because those given at creation depend on the umask.
    for (const char* suffix : {"", "-wal"}) ::chmod((dir / ("kestrin.sqlite" + std::string(suffix))).c_str(), 0644);
    ::chmod(dir.c_str(), 0755);
    Daemon daemon(old.path());
    EXPECT_EQ(mode(dir), 0700u);
    for (const char* suffix : {"", "-wal"})
        EXPECT_EQ(mode(dir / ("kestrin.sqlite" + std::string(suffix))), 0600u) << suffix;
    EXPECT_EQ(daemon.get("/tasks").status, 200u);
    EXPECT_EQ(sql(dir / "kestrin.sqlite", "SELECT x FROM t"), "1\n");
}

TEST(Startup, TokenFileIsReusedTrimmedOrReplacedWhenUnusable) {
    struct Case {
        std::string content;
        bool kept;
        std::string expected;
    } cases[] = {
        {"my-hand-made-token\n", true, "my-hand-made-token"},
        {"  \t spaced token\u00a0\r\n", true, "spaced token"},
        {"", false, ""},
        {" \n\t", false, ""},
        {"\xff\xfe not utf8", false, ""},
    };
    for (const auto& c : cases) {
        TempDir home;
        write_file(home.path() / ".kestrin" / "pairing-token", c.content);
        ::chmod((home.path() / ".kestrin" / "pairing-token").c_str(), 0644);
        Daemon daemon(home.path());
        std::string file = daemon.token();
        if (c.kept) {
            EXPECT_EQ(file, c.content) << "a usable file is never rewritten";
            auto res = http_request(daemon.port(), "GET", "/status", "", {{"Authorization", "Bearer " + c.expected}});
            EXPECT_EQ(res.status, 200u) << c.content;
        } else {
            EXPECT_TRUE(std::regex_match(file, std::regex("[0-9a-f]{32}"))) << file;
            struct stat st {};
            ::stat((home.path() / ".kestrin" / "pairing-token").c_str(), &st);
            // The file was 0644 before the start, so replacing the token must also narrow the mode
            // of an existing file.
            EXPECT_EQ(st.st_mode & 0777, 0600);
            EXPECT_EQ(daemon.get("/status").status, 200u);
        }
    }
}

TEST(Startup, OldTasksTableIsMigratedWithItsRowsAndOtherTablesLeftAlone) {
    TempDir home;
    auto db = home.path() / ".kestrin" / "kestrin.sqlite";
    fs::create_directories(db.parent_path());
    // This tasks table has eight columns and lacks image_data, while watched_repos has an
    // additional column, extra, that must survive.
    sql(db,
        "CREATE TABLE tasks (id TEXT PRIMARY KEY, title TEXT NOT NULL, description TEXT, status TEXT NOT NULL "
        "DEFAULT 'backlog', assigned_session_id TEXT, repo_path TEXT, created_at TEXT NOT NULL, updated_at TEXT NOT "
        "NULL);"
        "INSERT INTO tasks VALUES ('t1','old','d','doing',NULL,'/r','2024-01-01T00:00:00+00:00',"
        "'2024-01-02T00:00:00+00:00');"
        "CREATE TABLE watched_repos (path TEXT PRIMARY KEY, added_at TEXT NOT NULL, extra TEXT);");
    {
        // The block ends the first daemon before the store is inspected and a second one opens it.
        Daemon daemon(home.path());
        auto tasks = daemon.get("/tasks").json()["tasks"];
        ASSERT_EQ(tasks.size(), 1u);
        EXPECT_EQ(tasks[0]["title"], "old");
        EXPECT_EQ(tasks[0]["status"], "doing");
        EXPECT_TRUE(tasks[0]["imageData"].is_null());
    }
    // The highest cid is the last column. Here image_data follows updated_at, so the order differs
    // from a new store and rows cannot be read by a fixed position in both.
    EXPECT_EQ(sql(db, "SELECT name FROM pragma_table_info('tasks') ORDER BY cid DESC LIMIT 1"), "image_data\n");
    EXPECT_EQ(sql(db, "SELECT count(*) FROM pragma_table_info('watched_repos')"), "3\n");
    // A second start finds nothing to do and logs nothing about the migration.
    Daemon again(home.path());
    EXPECT_EQ(again.get("/tasks").json()["tasks"].size(), 1u);
    EXPECT_EQ(again.stdout_text().find("image_data"), std::string::npos);
}

TEST(Startup, FailuresExitWithStatusOneAfterTheListeningLine) {
    boost::asio::io_context io;
    // Port 0 lets the system pick a free port. The acceptor lives until the test ends, which keeps
    // that port taken for the busy case.
    boost::asio::ip::tcp::acceptor held(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
    std::string busy = "127.0.0.1:" + std::to_string(held.local_endpoint().port());
    struct Case {
        std::string address;
        std::string error_part;
    } cases[] = {
        {busy, "Address already in use"},
        {"", ""},
        {"127.0.0.1", ""},
        {"127.0.0.1:notaport", ""},
    };
    for (const auto& c : cases) {
        TempDir home;
        Daemon::Options options;
        options.bind = c.address;
        // These daemons are meant to exit, so there is no readiness to wait for.
        options.wait_ready = false;
        Daemon daemon(home.path(), options);
        auto status = daemon.wait_exit();
        ASSERT_TRUE(status.has_value()) << c.address;
        EXPECT_EQ(*status, 1) << c.address;
        std::string line = "Kestrin daemon listening on http://";
        line.append(c.address).append("\n");
        EXPECT_NE(daemon.stdout_text().find(line),
                  std::string::npos)
            << daemon.stdout_text();
        std::string err = daemon.stderr_text();
        // Searching backwards from position 0 can only match at the very start, so this is a
        // prefix test.
        EXPECT_EQ(err.rfind("Error: ", 0), 0u) << err;
        EXPECT_NE(err.find(c.error_part), std::string::npos) << err;
        // Store and token exist before binding is tried.
        EXPECT_TRUE(fs::exists(home.path() / ".kestrin" / "kestrin.sqlite"));
        EXPECT_TRUE(fs::exists(home.path() / ".kestrin" / "pairing-token"));
    }
}

// Each start-up failure names the call that failed and the path it failed on.
TEST(Startup, FailuresNameTheCallAndThePath) {
    // The paths depend on a temporary folder made inside the loop, so each case holds functions of
    // it instead of finished strings.
    struct Case {
        const char* name;
        std::function<fs::path(const fs::path& home)> arrange;  // returns HOME for the daemon
        std::function<std::string(const fs::path& home)> expected;
    } cases[] = {
        {"token path is a folder",
         [](const fs::path& home) {
             fs::create_directories(home / ".kestrin" / "pairing-token");
             return home;
         },
         [](const fs::path& home) {
             return "open " + (home / ".kestrin" / "pairing-token").string() + ": Is a directory (os error 21)";
         }},
        // The tests run as root, who may write anywhere: a file in the folder's place stands for a
        // data folder that cannot be written.
        {"data folder cannot be made (a file in its place)",
         [](const fs::path& home) {
             support::write_file(home / ".kestrin", "");
             return home;
         },
         [](const fs::path& home) { return "create directory " + (home / ".kestrin").string() + ": "; }},
        {"database is a folder",
         [](const fs::path& home) {
             fs::create_directories(home / ".kestrin" / "kestrin.sqlite");
             return home;
         },
         [](const fs::path& home) {
             // The expected text stops after the colon, leaving the wording of the underlying
             // error open.
             return "open database " + (home / ".kestrin" / "kestrin.sqlite").string() + ": ";
         }},
    };
    for (const auto& c : cases) {
        TempDir home;
        Daemon::Options options;
        options.wait_ready = false;
        options.relay_url = false;
        Daemon daemon(c.arrange(home.path()), options);
        // An empty result compares unequal to 1, so a daemon that has not exited fails here too.
        EXPECT_EQ(daemon.wait_exit(), 1) << c.name;
        auto err = daemon.stderr_text();
        EXPECT_EQ(err.rfind("Error: " + c.expected(home.path()), 0), 0u) << c.name << ": " << err;
    }
}

}  // namespace
