#include <sys/wait.h>

#include <gtest/gtest.h>

#include <cerrno>

#include "agents/agent.hpp"
#include "api/session_actions.hpp"
#include "platform/child_process.hpp"
#include "support/daemon.hpp"
#include "support/recorder.hpp"

namespace {

using namespace support;

TEST(AgentExecutable, SearchesHomeDirectoriesThenTheFixedOnes) {
    EXPECT_EQ(api::agent_search_dirs(fs::path("/Users/ann")),
              (std::vector<fs::path>{"/Users/ann/.local/bin", "/Users/ann/.cargo/bin", "/opt/homebrew/bin",
                                     "/usr/local/bin"}));
    EXPECT_EQ(api::agent_search_dirs(std::nullopt), (std::vector<fs::path>{"/opt/homebrew/bin", "/usr/local/bin"}));
}

TEST(AgentExecutable, TakesTheFirstRegularFileOrTheBareName) {
    TempDir tmp;
    auto a = tmp.path() / "a", b = tmp.path() / "b", c = tmp.path() / "c";
    std::vector<fs::path> dirs{a, b, c};
    fs::create_directories(a);
    fs::create_directories(b);
    fs::create_directories(c);

    EXPECT_EQ(api::agent_executable_in("claude", dirs), "claude");

    write_file(c / "claude", "not even executable");
    EXPECT_EQ(api::agent_executable_in("claude", dirs), (c / "claude").string());

    fs::create_directory(a / "claude");  // a directory does not count
    fs::create_symlink(c / "claude", b / "claude");
    EXPECT_EQ(api::agent_executable_in("claude", dirs), (b / "claude").string());

    fs::create_symlink(tmp.path() / "missing", a / "codex");  // nor does a dangling link
    EXPECT_EQ(api::agent_executable_in("codex", dirs), "codex");
}

TEST(AttachmentFileName, KeepsTheTemplateAndNeutralisesUnsafeBytes) {
    const std::string uuid = "0b1e5f2c-3d4a-4b6c-8d9e-0f1a2b3c4d5e";
    struct Case {
        std::string id;
        std::string name;
    } cases[] = {
        {"7c9e6679-7425-40de-944b-e07fc1f90ae7", "session-7c9e6679-7425-40de-944b-e07fc1f90ae7-" + uuid + ".jpg"},
        {"ses_Ab.9", "session-ses_Ab.9-" + uuid + ".jpg"},
        {"../../.ssh/x", "session-.._.._.ssh_x-" + uuid + ".jpg"},
        {"..", "session-..-" + uuid + ".jpg"},
        {"a\\b c\nd:e", "session-a_b_c_d_e-" + uuid + ".jpg"},
        {std::string("a\0b", 3), "session-a_b-" + uuid + ".jpg"},
        {"\xc3\xa9", "session-__-" + uuid + ".jpg"},
    };
    for (const auto& c : cases) EXPECT_EQ(api::attachment_file_name(c.id, uuid), c.name) << c.id;
}

// Only the session list and the agent programs are swapped for fixtures here.
class SendMessage : public ::testing::Test {
protected:
    void SetUp() override {
        install_recorder(tmp.path() / "bin", "claude", records());
        context.attachments_dir = tmp.path() / "config" / "Mosswell" / "Attachments";
        context.executable = [this](std::string_view name) { return (tmp.path() / "bin" / name).string(); };
        models::AgentSession s;
        s.id = "abc";
        s.agent_type = models::AgentType::Claude;
        s.cwd = tmp.path().string();
        sessions.push_back(s);
    }
    fs::path records() const { return tmp.path() / "records"; }

    TempDir tmp;
    api::MessageContext context;
    std::vector<models::AgentSession> sessions;
};

TEST_F(SendMessage, ImageOfExactlyTheLimitPassesOneByteMoreDoesNot) {
    std::string limit;
    limit.reserve(api::kMaxImageBytes / 3 * 4 + 4);
    for (std::size_t i = 0; i < api::kMaxImageBytes / 3; ++i) limit += "AAAA";

    auto over = api::send_message(sessions, "abc", "look", limit + "AA==", context);
    EXPECT_EQ(over.status, 413u);
    EXPECT_EQ(over.body, R"({"error":"image is larger than 15 MB"})");
    EXPECT_FALSE(fs::exists(context.attachments_dir));

    auto ok = api::send_message(sessions, "abc", "look", limit, context);
    EXPECT_EQ(ok.status, 202u) << ok.body;
    ASSERT_TRUE(wait_until([&] { return !read_recordings(records()).empty(); }));
    auto rec = read_recordings(records()).at(0);
    ASSERT_EQ(rec.args.size(), 5u);
    const std::string prefix = "look\n\n[Attached image saved at ";
    ASSERT_EQ(rec.input.rfind(prefix, 0), 0u) << rec.input;
    fs::path saved = rec.input.substr(prefix.size(), rec.input.size() - prefix.size() - 1);
    EXPECT_EQ(saved.parent_path(), context.attachments_dir);
    EXPECT_EQ(fs::file_size(saved), api::kMaxImageBytes);
}

// Every agent takes the message on its standard input, as it is: never an argument, which could
// be read as an option or be too long to pass.
TEST(AgentCommand, TheMessageIsAlwaysTheStandardInput) {
    using models::AgentType;
    const std::vector<std::string> messages = {"-h", "--help", "two  spaces", " lead", "trail ", "\"quoted\" x",
                                               "tab\there", "-", "--", "007", "line\nbreak",
                                               std::string(200 * 1024, 'x')};
    const std::pair<AgentType, std::vector<std::string>> cases[] = {
        {AgentType::Claude, {"-r", "id", "-p", "--output-format", "text"}},
        {AgentType::Codex, {"exec", "resume", "--", "id", "-"}},
        {AgentType::Opencode, {"run", "--session", "id"}},
    };
    for (const auto& m : messages) {
        for (const auto& [type, args] : cases) {
            auto command = api::agent_command(type, "id", m);
            ASSERT_TRUE(command);
            EXPECT_EQ(command->second, args) << models::to_string(type);
            auto follow_up = agents::of(type).follow_up("id", m, {});
            ASSERT_TRUE(follow_up);
            EXPECT_EQ(follow_up->input, m) << models::to_string(type);
        }
    }
    EXPECT_FALSE(api::agent_command(AgentType::Tidewright, "id", "x"));
}

TEST(SpawnDetached, SetsTheVariablesItIsGiven) {
    TempDir tmp;
    const auto out = tmp.path() / "env";
    ::setenv("MOSSWELL_TEST_KEPT", "kept", 1);
    ::setenv("MOSSWELL_TEST_SET", "daemon's", 1);
    platform::SpawnRequest request{"/bin/sh",
                               {"-c", "printf '%s|%s|%s' \"$MOSSWELL_TEST_KEPT\" \"$MOSSWELL_TEST_SET\" \"$MOSSWELL_TEST_NEW\" > " +
                                          out.string() + ".tmp && mv " + out.string() + ".tmp " + out.string()},
                               std::nullopt,
                               true,
                               {{"MOSSWELL_TEST_SET", "child's"}, {"MOSSWELL_TEST_NEW", "a=b"}},
                               std::nullopt};
    ASSERT_TRUE(platform::spawn_detached(request));
    ASSERT_TRUE(wait_until([&] { return fs::exists(out); }));
    EXPECT_EQ(read_file(out), "kept|child's|a=b");
    request.env = {{"BAD=NAME", "x"}};
    EXPECT_FALSE(platform::spawn_detached(request));
}

TEST(SpawnDetached, ReportsWhyAProgramCouldNotStart) {
    TempDir tmp;
    write_file(tmp.path() / "plain", "#!/bin/sh\n");  // no execute permission
    struct Case {
        platform::SpawnRequest request;
        std::string error;
    } cases[] = {
        {{"mosswell-no-such-program", {}, std::nullopt, true, {}, std::nullopt}, "No such file or directory (os error 2)"},
        {{(tmp.path() / "missing").string(), {}, std::nullopt, true, {}, std::nullopt}, "No such file or directory (os error 2)"},
        {{(tmp.path() / "plain").string(), {}, std::nullopt, true, {}, std::nullopt}, "Permission denied (os error 13)"},
        {{"/bin/sh", {}, (tmp.path() / "gone").string(), true, {}, std::nullopt}, "No such file or directory (os error 2)"},
        {{"/bin/sh", {}, (tmp.path() / "plain").string(), true, {}, std::nullopt}, "Not a directory (os error 20)"},
    };
    for (const auto& c : cases) {
        auto result = platform::spawn_detached(c.request);
        ASSERT_FALSE(result) << c.request.program;
        EXPECT_EQ(result.error().message, c.error) << c.request.program;
    }
}

TEST(SpawnDetached, LeavesNoChildBehindForTheCallerToReap) {
    auto started = platform::spawn_detached({"sleep", {"5"}, std::nullopt, true, {}, std::nullopt});
    ASSERT_TRUE(started) << started.error().message;
    int status = 0;
    EXPECT_EQ(::waitpid(-1, &status, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
}

}  // namespace
