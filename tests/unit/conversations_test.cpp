#include <fmt/format.h>
#include <gtest/gtest.h>

#include "api/conversations.hpp"
#include "support/daemon.hpp"
#include "support/recorder.hpp"

namespace {

using namespace support;

class Launcher : public ::testing::Test {
protected:
    void SetUp() override { osascript = install_recorder(tmp.path() / "bin", "osascript", records()).string(); }
    fs::path records() const { return tmp.path() / "records"; }

    TempDir tmp;
    std::string osascript;
};

TEST_F(Launcher, StartsTheAppleScriptRunnerWithOneScriptArgument) {
    auto dir = tmp.path() / "it's \"a\" \\dir";
    fs::create_directories(dir);
    auto answer = api::launch_conversation("CoDeX", dir.string(), osascript);
    EXPECT_EQ(answer.status, 201u);
    EXPECT_EQ(answer.body, nlohmann::json({{"agentType", "codex"},
                                           {"cwd", dir.string()},
                                           {"launcher", "macos-terminal"},
                                           {"terminalSession", nullptr}})
                               .dump());
    ASSERT_TRUE(wait_until([&] { return !read_recordings(records()).empty(); }));
    auto rec = read_recordings(records()).at(0);
    std::string quoted = fmt::format(R"('{}/it'\\''s \"a\" \\dir')", tmp.path().string());
    EXPECT_EQ(rec.args, (std::vector<std::string>{
                            "-e", "tell application \"Terminal\" to do script \"cd " + quoted + " && codex\""}));
}

TEST_F(Launcher, ChecksTheDirectoryFirstThenTheAgent) {
    write_file(tmp.path() / "file", "");
    struct Case {
        std::string agent;
        std::string cwd;
        unsigned status;
        std::string body;
    } cases[] = {
        {"nope", (tmp.path() / "missing").string(), 400, R"({"error":"directory not found"})"},
        {"claude", (tmp.path() / "file").string(), 400, R"({"error":"directory not found"})"},
        {"claudex", tmp.path().string(), 400, R"({"error":"unsupported agent"})"},
        {"claude ", tmp.path().string(), 400, R"({"error":"unsupported agent"})"},
        {"tidewright", tmp.path().string(), 400, R"({"error":"unsupported agent"})"},
    };
    for (const auto& c : cases) {
        auto answer = api::launch_conversation(c.agent, c.cwd, osascript);
        EXPECT_EQ(answer.status, c.status) << c.agent << " " << c.cwd;
        EXPECT_EQ(answer.body, c.body) << c.agent << " " << c.cwd;
    }
    EXPECT_TRUE(read_recordings(records()).empty());
}

TEST_F(Launcher, AMissingRunnerIsReportedWithTheSystemError) {
    auto answer = api::launch_conversation("Claude", tmp.path().string(), (tmp.path() / "osascript-missing").string());
    EXPECT_EQ(answer.status, 500u);
    EXPECT_EQ(answer.body, R"x({"error":"could not launch Terminal: No such file or directory (os error 2)"})x");
}

}  // namespace
