#include <sys/stat.h>

#include <gtest/gtest.h>

#include <regex>

#include "support/daemon.hpp"

namespace {

using namespace support;

TEST(Startup, FirstStartCreatesDataDirectoryStoreAndOwnerOnlyToken) {
    TempDir home;
    Daemon daemon(home.path());
    auto dir = home.path() / ".kestrin";
    std::string token = read_file(dir / "pairing-token");
    EXPECT_TRUE(std::regex_match(token, std::regex("[0-9a-f]{32}"))) << token;
    struct stat st {};
    ASSERT_EQ(::stat((dir / "pairing-token").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600);

    auto tables = run({"sqlite3", (dir / "kestrin.sqlite").string(),
                       "SELECT name FROM sqlite_master WHERE type='table' ORDER BY name"});
    EXPECT_EQ(tables.output, "activity_file_days\nactivity_file_state\ntasks\nwatched_repos\n");
    auto columns = run({"sqlite3", (dir / "kestrin.sqlite").string(), "SELECT name FROM pragma_table_info('tasks')"});
    EXPECT_EQ(columns.output,
              "id\ntitle\ndescription\nstatus\nassigned_session_id\nrepo_path\nimage_data\ncreated_at\nupdated_at\n");

    EXPECT_NE(daemon.stdout_text().find(" INFO mosswell_daemon: Kestrin daemon listening on http://127.0.0.1:" +
                                        std::to_string(daemon.port())),
              std::string::npos)
        << daemon.stdout_text();
    EXPECT_EQ(daemon.get("/status").body, R"({"status":"ok","version":"0.1.0"})");
}

}  // namespace
