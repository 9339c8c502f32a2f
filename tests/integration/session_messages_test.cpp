#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <regex>
#include <thread>

#include "support/daemon.hpp"
#include "support/recorder.hpp"

namespace {

using namespace support;
using nlohmann::json;

const std::string kClaudeId = "7c9e6679-7425-40de-944b-e07fc1f90ae7";
const std::string kCodexId = "019a2b3c-4d5e-7f60-8a9b-0c1d2e3f4a5b";
const std::string kOpencodeId = "ses_5f3a9c2e1ffeAbCdEf";
const std::string kNoCwdId = "019a2b3c-0000-7000-8000-000000000000";
const std::string kEscapeId = "../../../escape";
const std::string kTidewrightId = "tw-0001";

// A directory whose path has no dash: Claude Code's project-directory names turn every "/"
// into "-", and the reader turns every "-" back.
struct DashFreeDir {
    DashFreeDir() {
        std::random_device rd;
        path = fs::path("/tmp") / ("mosswellwork" + std::to_string(rd()));
        fs::create_directories(path);
    }
    ~DashFreeDir() {
        std::error_code ec;
        fs::remove_all(path, ec);
    }
    fs::path path;
};

std::string claude_project_name(const fs::path& cwd) {
    std::string name = cwd.string();
    std::replace(name.begin(), name.end(), '/', '-');
    return name;
}

std::string base64(const fs::path& scratch, const std::string& bytes) {
    write_file(scratch, bytes);
    return run({"base64", "-w0", scratch.string()}).output;
}

std::string sql_quote(const std::string& s) { return "'" + s + "'"; }

// Agent files in a temporary HOME for one session of every kind, recorders in ~/.local/bin,
// and the daemon reading them.
class SessionMessages : public ::testing::Test {
protected:
    void SetUp() override {
        const fs::path& h = home.path();
        codex_cwd = h / "codex work";
        opencode_cwd = h / "oc";
        fs::create_directories(codex_cwd);
        fs::create_directories(opencode_cwd);
        for (const char* name : {"claude", "codex", "opencode"}) install_recorder(bin(), name, records());

        write_file(h / ".claude/projects" / claude_project_name(claude_cwd.path) / (kClaudeId + ".jsonl"),
                   R"({"type":"user","message":{"role":"user","content":"first"}})"
                   "\n");
        auto codex_log = [&](const std::string& file, json payload) {
            write_file(h / ".codex/sessions/2026/12/14" / file,
                       json{{"type", "session_meta"}, {"payload", std::move(payload)}}.dump() + "\n");
        };
        codex_log("rollout-a.jsonl", {{"id", kCodexId}, {"cwd", codex_cwd.string()}});
        codex_log("rollout-b.jsonl", {{"id", kNoCwdId}});
        codex_log("rollout-c.jsonl", {{"session_id", kEscapeId}, {"cwd", codex_cwd.string()}});

        auto now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
        fs::create_directories(h / ".local/share/opencode");
        auto oc = run({"sqlite3", (h / ".local/share/opencode/opencode.db").string(),
                       "CREATE TABLE session (id TEXT, title TEXT, directory TEXT, time_updated INTEGER, "
                       "time_archived INTEGER);"
                       "CREATE TABLE message (id TEXT, data TEXT);"
                       "CREATE TABLE part (id TEXT, session_id TEXT, message_id TEXT, time_created INTEGER, data TEXT);"
                       "INSERT INTO session VALUES (" +
                           sql_quote(kOpencodeId) + ", 'oc', " + sql_quote(opencode_cwd.string()) + ", " +
                           std::to_string(now_ms) + ", NULL);"});
        ASSERT_EQ(oc.status, 0) << oc.output;
        fs::create_directories(h / ".config/mantlet");
        auto tw = run({"sqlite3", (h / ".config/mantlet/mantlet.db").string(),
                       "CREATE TABLE sessions (session_id TEXT, workspace TEXT, title TEXT, model TEXT, agent TEXT, "
                       "n_msgs INTEGER, updated_at TEXT, archived INTEGER, pinned INTEGER);"
                       "INSERT INTO sessions VALUES (" +
                           sql_quote(kTidewrightId) + ", " + sql_quote(h.string()) +
                           ", 't', 'm', 'a', 1, '2026-12-14T10:00:00+00:00', 0, 0);"});
        ASSERT_EQ(tw.status, 0) << tw.output;

        Daemon::Options options;
        options.env["PATH"] = "/usr/bin:/bin";  // no agent program but the recorders
        daemon.emplace(h, options);
        bool listed = wait_until([&] {
            auto r = daemon->get("/sessions");
            return r.status == 200 && r.json()["sessions"].size() == 6;
        });
        ASSERT_TRUE(listed) << "the session watcher did not list the fixture's sessions: "
                            << daemon->get("/sessions").body;
    }

    fs::path bin() const { return home.path() / ".local/bin"; }
    fs::path records() const { return home.path() / "records"; }
    fs::path attachments() const { return home.path() / ".config/Mosswell/Attachments"; }

    HttpResponse send(const std::string& id, const json& body) const {
        std::string target = "/sessions/" + std::regex_replace(id, std::regex("/"), "%2F") + "/messages";
        return daemon->post_json(target, body.dump());
    }

    std::vector<Recording> wait_recordings(std::size_t n) const {
        wait_until([&] { return read_recordings(records()).size() >= n; });
        return read_recordings(records());
    }

    std::vector<fs::path> attachment_files() const {
        std::vector<fs::path> files;
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(attachments(), ec)) files.push_back(e.path());
        return files;
    }

    TempDir home;
    DashFreeDir claude_cwd;
    fs::path codex_cwd, opencode_cwd;
    std::optional<Daemon> daemon;
};

TEST_F(SessionMessages, EachAgentGetsItsArgumentsInTheSessionDirectory) {
    struct Case {
        std::string id;
        std::string program;
        fs::path cwd;
        std::vector<std::string> args;
    } cases[] = {
        {kClaudeId, "claude", claude_cwd.path, {"-r", kClaudeId, "-p", "--output-format", "text"}},
        {kCodexId, "codex", codex_cwd, {"exec", "resume", "--", kCodexId, "-"}},
        {kOpencodeId, "opencode", opencode_cwd, {"run", "--session", kOpencodeId}},
    };
    for (const auto& c : cases) {
        // Unicode white space at both ends goes; inside the text it stays.
        auto r = send(c.id, {{"message", "\u2003 \n hello \t world\u00a0\r\n"}, {"imageData", nullptr}});
        EXPECT_EQ(r.status, 202u) << c.id;
        EXPECT_EQ(r.json()["id"], c.id);
        EXPECT_TRUE(r.json()["runId"].is_string()) << r.body;
    }
    auto recs = wait_recordings(3);
    ASSERT_EQ(recs.size(), 3u);
    for (const auto& c : cases) {
        auto rec = std::find_if(recs.begin(), recs.end(), [&](const Recording& r) { return r.program == c.program; });
        ASSERT_NE(rec, recs.end()) << c.program;
        EXPECT_EQ(rec->args, c.args) << c.program;
        EXPECT_EQ(rec->input, "hello \t world") << c.program;
        EXPECT_EQ(rec->cwd, fs::canonical(c.cwd).string()) << c.program;
        // The daemon's sockets do not live on in the agent.
        EXPECT_EQ(rec->fds.find("socket:"), std::string::npos) << rec->fds;
    }
    EXPECT_TRUE(attachment_files().empty());
}

TEST_F(SessionMessages, AnImageIsSavedWithItsExactBytesAndNamedInTheMessage) {
    std::string bytes("\xff\xd8\xff\xe0\0\x10JFIF\0\x01\r\n\x7f", 15);
    auto r = send(kClaudeId, {{"message", " look at this "}, {"imageData", base64(home.path() / "img", bytes)}});
    ASSERT_EQ(r.status, 202u) << r.body;

    auto recs = wait_recordings(1);
    ASSERT_EQ(recs.size(), 1u);
    ASSERT_EQ(recs[0].args.size(), 5u);
    std::smatch m;
    const std::string& message = recs[0].input;
    ASSERT_TRUE(std::regex_match(message, m, std::regex(R"(look at this\n\n\[Attached image saved at (.*)\])")))
        << message;
    fs::path saved = m[1].str();
    EXPECT_EQ(saved.parent_path(), attachments());
    EXPECT_TRUE(std::regex_match(saved.filename().string(),
                                 std::regex("session-" + kClaudeId + "-[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-"
                                                                     "[89ab][0-9a-f]{3}-[0-9a-f]{12}\\.jpg")))
        << saved;
    EXPECT_EQ(read_file(saved), bytes);
    EXPECT_EQ(attachment_files().size(), 1u);
}

TEST_F(SessionMessages, EveryRefusalHasItsAnswer) {
    const std::string garbage = "not base64!";
    const std::string image = base64(home.path() / "img", "\x89PNG");
    struct Case {
        std::string what;
        std::string id;
        json body;
        unsigned status;
        std::string error;
    } cases[] = {
        {"blank message, before the lookup and the image", "nope", {{"message", " \n\t "}, {"imageData", image}}, 400,
         "message required"},
        {"unknown session", "nope", {{"message", "hi"}}, 404, "session not found"},
        {"identifiers match exactly", "7C9E6679-7425-40DE-944B-E07FC1F90AE7", {{"message", "hi"}}, 404,
         "session not found"},
        {"no working directory, checked before the image", kNoCwdId, {{"message", "hi"}, {"imageData", garbage}},
         400, "session has no working directory"},
        {"image not base64", kCodexId, {{"message", "hi"}, {"imageData", garbage}}, 400, "invalid image attachment"},
        {"image as a data URL", kCodexId, {{"message", "hi"}, {"imageData", "data:image/png;base64," + image}}, 400,
         "invalid image attachment"},
        {"image with a line break", kCodexId, {{"message", "hi"}, {"imageData", image + "\n"}}, 400,
         "invalid image attachment"},
        {"image without its padding", kCodexId, {{"message", "hi"}, {"imageData", image.substr(0, image.size() - 2)}},
         400, "invalid image attachment"},
        {"agent that cannot take messages", kTidewrightId, {{"message", "hi"}, {"imageData", image}}, 501,
         "sending messages remotely is currently supported for Claude, Codex, and OpenCode sessions"},
    };
    for (const auto& c : cases) {
        auto r = send(c.id, c.body);
        EXPECT_EQ(r.status, c.status) << c.what;
        EXPECT_EQ(r.body, json({{"error", c.error}}).dump()) << c.what;
    }
    // Only the refused tidewright request got as far as saving its image, and it stays.
    auto files = attachment_files();
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(files[0].filename().string().rfind("session-" + kTidewrightId + "-", 0), 0u);
    EXPECT_EQ(read_file(files[0]), "\x89PNG");

    // An empty image is no image.
    auto r = send(kCodexId, {{"message", "hi"}, {"imageData", ""}});
    EXPECT_EQ(r.status, 202u);
    EXPECT_EQ(wait_recordings(1).at(0).input, "hi");

    // The bare name is started when no search directory has the program, and PATH lacks it too.
    fs::remove(bin() / "opencode");
    r = send(kOpencodeId, {{"message", "hi"}});
    EXPECT_EQ(r.status, 500u);
    EXPECT_EQ(r.body, R"x({"error":"could not start agent: No such file or directory (os error 2)"})x");

    // A file where the attachments directory should be.
    fs::remove_all(home.path() / ".config/Mosswell");
    write_file(home.path() / ".config/Mosswell", "");
    r = send(kClaudeId, {{"message", "hi"}, {"imageData", image}});
    EXPECT_EQ(r.status, 500u);
    EXPECT_EQ(r.body, R"x({"error":"could not save image: Not a directory (os error 20)"})x");

    EXPECT_EQ(read_recordings(records()).size(), 1u);
    EXPECT_TRUE(zombie_children(daemon->pid()).empty());
}

TEST_F(SessionMessages, AnIdentifierWithPathPartsStillSavesInsideTheAttachments) {
    auto r = send(kEscapeId, {{"message", "hi"}, {"imageData", base64(home.path() / "img", "jpeg")}});
    ASSERT_EQ(r.status, 202u) << r.body;
    EXPECT_EQ(r.json()["id"], kEscapeId);
    auto files = attachment_files();
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(files[0].filename().string().rfind("session-.._.._.._escape-", 0), 0u) << files[0];
    EXPECT_EQ(read_file(files[0]), "jpeg");
    EXPECT_FALSE(fs::exists(home.path() / ".config/escape"));
    EXPECT_FALSE(fs::exists(home.path() / "escape"));

    auto recs = wait_recordings(1);
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(recs[0].args.at(3), kEscapeId);  // the agent gets the identifier unchanged
}

TEST_F(SessionMessages, AnswersBeforeTheAgentHasDoneAnything) {
    fs::path gate = home.path() / "gate";
    install_recorder(bin(), "codex", records(), "while [ ! -e '" + gate.string() + "' ]; do sleep 0.05; done");
    auto r = send(kCodexId, {{"message", "hi"}});
    EXPECT_EQ(r.status, 202u);
    EXPECT_TRUE(read_recordings(records()).empty());
    write_file(gate, "");
    EXPECT_EQ(wait_recordings(1).size(), 1u);
}

TEST_F(SessionMessages, HostileInputGetsTheTableAnswerAndLeavesNoZombies) {
    // An agent that fails at once changes nothing for the daemon.
    install_recorder(bin(), "codex", records(), "", "echo failing >&2; exit 3");

    // A body of exactly the size limit reaches the handler; one byte more does not.
    std::string prefix = R"({"message":"hi","imageData":")", suffix = R"("})";
    std::string body = prefix + std::string(2 * 1024 * 1024 - prefix.size() - suffix.size(), '#') + suffix;
    auto r = daemon->post_json("/sessions/" + kCodexId + "/messages", body);
    EXPECT_EQ(r.status, 400u);
    EXPECT_EQ(r.body, R"({"error":"invalid image attachment"})");
    body.insert(prefix.size(), "#");
    EXPECT_EQ(daemon->post_json("/sessions/" + kCodexId + "/messages", body).status, 413u);

    // Far over what one argument may hold (128 KiB on Linux): on standard input it arrives whole.
    std::string long_text;
    for (int i = 0; long_text.size() < 1000 * 1000; ++i) long_text += "line " + std::to_string(i) + " \u00e9\n";
    long_text += "end";
    r = send(kCodexId, {{"message", long_text}});
    EXPECT_EQ(r.status, 202u) << r.body;
    auto long_recs = wait_recordings(1);
    ASSERT_EQ(long_recs.size(), 1u);
    EXPECT_TRUE(long_recs[0].input == long_text) << long_recs[0].input.size();
    for (const auto& e : fs::directory_iterator(records())) fs::remove(e.path());

    std::vector<std::thread> senders;
    std::atomic<int> accepted{0};
    for (int i = 0; i < 100; ++i)
        senders.emplace_back([&, i] {
            if (send(kCodexId, {{"message", "message " + std::to_string(i)}}).status == 202) ++accepted;
        });
    for (auto& t : senders) t.join();
    EXPECT_EQ(accepted.load(), 100);
    auto recs = wait_recordings(100);
    EXPECT_EQ(recs.size(), 100u);
    std::set<std::string> messages;
    for (const auto& rec : recs) messages.insert(rec.input);
    EXPECT_EQ(messages.size(), 100u);

    EXPECT_TRUE(zombie_children(daemon->pid()).empty());
    EXPECT_TRUE(daemon->running());
    EXPECT_EQ(daemon->get("/status").status, 200u);
}

// exec takes C strings: an identifier holding a NUL byte cannot reach the agent whole, and a cut
// one would resume another session ("cx" here). A message holding one is refused as such.
TEST(SessionMessagesNul, AnArgumentThatCannotBePassedWholeIsNotStarted) {
    TempDir home;
    const fs::path& h = home.path();
    fs::path cwd = h / "work";
    fs::create_directories(cwd);
    fs::path records = h / "records";
    install_recorder(h / ".local/bin", "codex", records);
    for (const std::string& id : {std::string("cx"), std::string("cx\0b", 4)})
        write_file(h / ".codex/sessions/2026/12/14" / ("rollout-" + std::to_string(id.size()) + ".jsonl"),
                   json{{"type", "session_meta"}, {"payload", {{"id", id}, {"cwd", cwd.string()}}}}.dump() + "\n");
    Daemon::Options options;
    options.env["PATH"] = "/usr/bin:/bin";
    Daemon daemon(h, options);
    ASSERT_TRUE(wait_until([&] { return daemon.get("/sessions").json()["sessions"].size() == 2; }))
        << daemon.get("/sessions").body;

    const std::string refused = R"x({"error":"could not start agent: Invalid argument (os error 22)"})x";
    auto r = daemon.post_json("/sessions/cx%00b/messages", R"({"message":"hi"})");
    EXPECT_EQ(r.status, 500u);
    EXPECT_EQ(r.body, refused);
    for (const char* body : {R"({"message":"a\u0000b"})", R"({"message":"\u0000"})", R"({"message":"hi\u0000 "})"}) {
        r = daemon.post_json("/sessions/cx/messages", body);
        EXPECT_EQ(r.status, 400u) << body;
        EXPECT_EQ(r.body, R"({"error":"message must not contain a NUL byte"})") << body;
    }
    // The same route still starts the agent for a whole argument.
    EXPECT_EQ(daemon.post_json("/sessions/cx/messages", R"({"message":"hi"})").status, 202u);
    ASSERT_TRUE(wait_until([&] { return read_recordings(records).size() == 1; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    auto recs = read_recordings(records);
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(recs[0].args, (std::vector<std::string>{"exec", "resume", "--", "cx", "-"}));
    EXPECT_EQ(recs[0].input, "hi");
}

}  // namespace
