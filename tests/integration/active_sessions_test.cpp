#include <gtest/gtest.h>

#include <stdlib.h>

#include <algorithm>
#include <memory>

#include "support/background_process.hpp"
#include "support/daemon.hpp"

namespace {

using namespace support;
using nlohmann::json;

// A directory whose path has no dash, since Claude's project names turn every "/" into "-".
class PlainDir {
public:
    PlainDir() {
        char name[] = "/tmp/mwactiveXXXXXX";
        if (::mkdtemp(name)) path_ = name;
    }
    ~PlainDir() {
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

std::optional<bool> is_active(const Daemon& daemon, const std::string& id) {
    auto answer = daemon.get("/sessions").json();
    for (const auto& s : answer["sessions"])
        if (s["id"] == id) return s["isActive"].get<bool>();
    return std::nullopt;
}

TEST(ActiveSessions, ClaudeSessionIsActiveWhileAClaudeProcessRunsInItsDirectory) {
    TempDir home;
    PlainDir project;
    ASSERT_FALSE(project.path().empty());
    std::string encoded = project.path().string();
    std::replace(encoded.begin(), encoded.end(), '/', '-');
    write_file(home.path() / ".claude" / "projects" / encoded / "abc.jsonl",
               json({{"type", "user"}, {"message", {{"role", "user"}, {"content", "hello"}}}}).dump() + "\n");
    // Same agent, other directory: never makes the session active.
    auto elsewhere = home.path() / "elsewhere";
    fs::create_directories(elsewhere);
    BackgroundProcess other("bash", {"bash", "-c", "exec -a claude sleep 120"}, elsewhere);

    Daemon daemon(home.path());
    ASSERT_TRUE(wait_until([&] { return is_active(daemon, "abc").has_value(); })) << daemon.get("/sessions").body;
    EXPECT_EQ(is_active(daemon, "abc"), false);

    auto agent = std::make_unique<BackgroundProcess>(
        "bash", std::vector<std::string>{"bash", "-c", "exec -a claude sleep 120"}, project.path());
    EXPECT_TRUE(wait_until([&] { return is_active(daemon, "abc") == true; }, std::chrono::seconds(25)))
        << daemon.get("/sessions").body;
    agent.reset();
    EXPECT_TRUE(wait_until([&] { return is_active(daemon, "abc") == false; }, std::chrono::seconds(25)))
        << daemon.get("/sessions").body;
}

}  // namespace
