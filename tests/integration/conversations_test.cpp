#include <gtest/gtest.h>

#include "support/daemon.hpp"
#include "support/recorder.hpp"

namespace {

using namespace support;
using nlohmann::json;

// Terminal exists only on macOS; elsewhere the launcher gets as far as starting osascript.
TEST(Conversations, ChecksTheDirectoryThenTheAgentThenStartsTheRunner) {
    TempDir home;
    write_file(home.path() / "file", "");
    fs::create_directory_symlink(home.path(), home.path() / "link");
    Daemon daemon(home.path());
    const std::string no_runner =
        R"x({"error":"could not launch Terminal: No such file or directory (os error 2)"})x";
    struct Case {
        json body;
        unsigned status;
        std::string answer;
    } cases[] = {
        {{{"agentType", "bogus"}, {"cwd", (home.path() / "missing").string()}}, 400,
         R"({"error":"directory not found"})"},
        {{{"agentType", "bogus"}, {"cwd", (home.path() / "file").string()}}, 400,
         R"({"error":"directory not found"})"},
        {{{"agentType", "claudecode"}, {"cwd", home.path().string()}}, 400, R"({"error":"unsupported agent"})"},
        {{{"agentType", "CLAUDE"}, {"cwd", home.path().string()}}, 500, no_runner},
        {{{"agentType", "OpenCode"}, {"cwd", (home.path() / "link").string()}}, 500, no_runner},
        {{{"agentType", "codex"}, {"cwd", home.path().string()}, {"extra", 1}}, 500, no_runner},
    };
    for (const auto& c : cases) {
        auto r = daemon.post_json("/conversations", c.body.dump());
        EXPECT_EQ(r.status, c.status) << c.body;
        EXPECT_EQ(r.body, c.answer) << c.body;
    }
    auto r = daemon.post_json("/conversations", R"({"agentType":"claude"})");
    EXPECT_EQ(r.status, 422u);
    EXPECT_TRUE(zombie_children(daemon.pid()).empty());
}

}  // namespace
