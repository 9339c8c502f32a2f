#include <fcntl.h>
#include <sys/stat.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "agents/claude/claude.hpp"
#include "session_reader/mod.hpp"
#include "support/daemon.hpp"

namespace {

using models::AgentType;
using models::SessionMessage;
using session_reader::content_text;
using session_reader::line_message;
using session_reader::read_recent_messages;
using support::TempDir;
namespace fs = std::filesystem;
using support::write_file;
using namespace std::string_literals;

std::optional<std::string> text_of(const std::string& json) {
    simdjson::dom::parser parser;
    return content_text(parser.parse(json).value());
}

TEST(ContentText, StringsAndTextPartsOnly) {
    struct Case {
        std::string json;
        std::optional<std::string> expected;
    } cases[] = {
        {R"("plain")", "plain"},
        {R"("")", ""},  // a string is returned even when empty
        {R"([{"type":"text","text":"a"},{"type":"text","text":"b"}])", "a\nb"},
        {R"([{"type":"tool_result","content":"x"}])", std::nullopt},
        {R"([{"text":"a"},{"text":5},"loose",null,{"text":"b"}])", "a\nb"},
        {R"([{"text":""},{"text":""}])", "\n"},  // trimmed away later
        {R"([{"text":""}])", std::nullopt},
        {R"([])", std::nullopt},
        {R"({"text":"object"})", std::nullopt},
        {R"(null)", std::nullopt},
        {R"(7)", std::nullopt},
        {R"(true)", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(text_of(c.json), c.expected) << c.json;
}

TEST(LineMessage, RulesPerAgentKind) {
    struct Case {
        AgentType agent;
        std::string json;
        std::optional<std::string> role;  // nullopt: no message
        std::string text;
    } cases[] = {
        {AgentType::Claude, R"({"type":"user","message":{"content":"hi"}})", "user", "hi"},
        {AgentType::Claude, R"({"type":"assistant","message":{"content":[{"text":"a"},{"text":"b"}]}})", "assistant", "a\nb"},
        {AgentType::Claude, R"({"type":"user","message":{"content":[{"type":"tool_result","content":"x"}]}})", {}, ""},
        {AgentType::Claude, R"({"type":"system","message":{"content":"x"}})", {}, ""},
        {AgentType::Claude, R"({"type":"user","message":{"text":"x"}})", {}, ""},
        {AgentType::Claude, R"({"type":"user","content":"x"})", {}, ""},
        {AgentType::Claude, R"({"type":["user"],"message":{"content":"x"}})", {}, ""},
        // Events: a string "message" is the assistant's unless the event is the user's.
        {AgentType::Codex, R"({"type":"event_msg","payload":{"type":"agent_message","message":"said"}})", "assistant", "said"},
        {AgentType::Codex, R"({"type":"event_msg","payload":{"type":"user_message","message":"asked"}})", "user", "asked"},
        {AgentType::Codex, R"({"type":"event_msg","payload":{"message":"untyped"}})", "assistant", "untyped"},
        // Completed items, as Codex 0.169 writes them.
        {AgentType::Codex,
         R"({"type":"event_msg","payload":{"type":"item_completed","thread_id":"t","item":{"type":"UserMessage","id":"i","content":[{"type":"text","text":"first message","text_elements":[]}]}}})",
         "user", "first message"},
        {AgentType::Codex,
         R"({"type":"event_msg","payload":{"type":"item_completed","item":{"type":"AgentMessage","id":"msg_1","content":[{"type":"Text","text":"Hello"}]}}})",
         "assistant", "Hello"},
        {AgentType::Codex,
         R"({"type":"event_msg","payload":{"type":"item_completed","item":{"type":"Reasoning","content":[{"text":"x"}]}}})",
         {}, ""},
        {AgentType::Codex, R"({"type":"event_msg","payload":{"type":"task_complete","last_agent_message":"x"}})", {}, ""},
        {AgentType::Codex, R"({"type":"event_msg","payload":{"message":{"text":"x"}}})", {}, ""},
        {AgentType::Codex, R"({"type":"event_msg","message":"x"})", {}, ""},
        {AgentType::Codex, R"({"type":"response_item","payload":{"message":{"role":"user","content":"q"}}})", "user", "q"},
        {AgentType::Codex,
         R"({"type":"response_item","payload":{"message":{"role":"assistant","content":[{"text":"r"}]}}})",
         "assistant", "r"},
        // Items with role and content directly, as the CLI writes them; its own context is left out.
        {AgentType::Codex, R"({"type":"response_item","payload":{"role":"user","content":"flat"}})", "user", "flat"},
        {AgentType::Codex,
         R"({"type":"response_item","payload":{"type":"message","id":"m","role":"user","content":[{"type":"input_text","text":"-second message"}]}})",
         "user", "-second message"},
        {AgentType::Codex,
         R"({"type":"response_item","payload":{"type":"message","status":"completed","id":"msg_1","role":"assistant","content":[{"type":"output_text","text":"Hello from standin","annotations":[]}]}})",
         "assistant", "Hello from standin"},
        {AgentType::Codex,
         R"({"type":"response_item","payload":{"type":"message","role":"user","content":[{"type":"input_text","text":"<environment_context>\n  <cwd>/tmp/a</cwd>\n</environment_context>"}]}})",
         {}, ""},
        {AgentType::Codex,
         R"({"type":"response_item","payload":{"type":"message","role":"user","content":[{"type":"input_text","text":"# AGENTS.md instructions for /tmp/a\n\n<INSTRUCTIONS>x"}]}})",
         {}, ""},
        {AgentType::Codex,
         R"({"type":"response_item","payload":{"type":"message","role":"developer","content":[{"type":"input_text","text":"<permissions instructions>"}]}})",
         {}, ""},
        {AgentType::Codex, R"({"type":"response_item","payload":{"type":"reasoning","summary":[{"type":"summary_text","text":"x"}]}})", {}, ""},
        {AgentType::Codex, R"({"type":"response_item","payload":{"type":"function_call","name":"shell","arguments":"{}"}})", {}, ""},
        {AgentType::Codex, R"({"type":"response_item","payload":{"message":{"role":"system","content":"x"}}})", {}, ""},
        {AgentType::Codex, R"({"type":"response_item","payload":{"message":{"role":"user"}}})", {}, ""},
        {AgentType::Codex, R"({"type":"turn_context","payload":{"message":"x"}})", {}, ""},
        {AgentType::Opencode, R"({"type":"user","message":{"content":"x"}})", {}, ""},
    };
    simdjson::dom::parser parser;
    for (const auto& c : cases) {
        auto m = line_message(parser.parse(c.json).value(), c.agent);
        ASSERT_EQ(m.has_value(), c.role.has_value()) << models::to_string(c.agent) << " " << c.json;
        if (m) {
            EXPECT_EQ(m->role, *c.role) << c.json;
            EXPECT_EQ(m->text, c.text) << c.json;
        }
    }
}

std::string claude_line(const std::string& type, const std::string& text) {
    nlohmann::json j = {{"type", type}, {"message", {{"content", text}}}};
    return j.dump();
}

template <class Messages>
std::vector<std::string> texts(const Messages& ms) {
    std::vector<std::string> out;
    for (const auto& m : ms) out.push_back(m.role + ":" + m.text);
    return out;
}

TEST(RecentMessages, LineRulesTrimmingAndCuts) {
    TempDir dir;
    struct Case {
        std::string name;
        std::string content;
        std::vector<std::string> expected;
    };
    std::string long_text = std::string(3999, 'x') + "\xc3\xa9\xc3\xa9";  // 4001 characters
    std::vector<Case> cases = {
        {"crlf", claude_line("user", "a") + "\r\n" + claude_line("assistant", "b") + "\r\n", {"user:a", "assistant:b"}},
        {"no final newline", claude_line("user", "a") + "\n" + claude_line("user", "b"), {"user:a", "user:b"}},
        {"unicode white space trimmed",
         claude_line("user", "\xe2\x80\x83 hi \n\xc2\xa0") + "\n" + claude_line("user", " \xe3\x80\x80 \t"),
         {"user:hi"}},
        {"bad lines skipped",
         "garbage\n\xff\xfe\x00\x01\n{\"type\":\"user\",\"message\":{\"content\":\"\xff\"}}\n"s +
             claude_line("user", "ok") + "\n\n{\"type\":\"user\"",
         {"user:ok"}},
        {"cut to 4000 characters", claude_line("user", "  " + long_text),
         {"user:" + std::string(3999, 'x') + "\xc3\xa9"}},
        {"empty", "", {}},
    };
    for (const auto& c : cases) {
        auto path = dir.path() / (c.name + ".jsonl");
        write_file(path, c.content);
        EXPECT_EQ(texts(read_recent_messages(path.string(), AgentType::Claude)), c.expected) << c.name;
    }
    EXPECT_TRUE(read_recent_messages((dir.path() / "missing.jsonl").string(), AgentType::Claude).empty());
    EXPECT_TRUE(read_recent_messages((dir.path() / "crlf.jsonl").string(), AgentType::Tidewright).empty());
}

TEST(RecentMessages, CodexItemsOnceAndEventsOnlyWithoutItems) {
    TempDir dir;
    // Two turns as Codex 0.169 wrote them (long members shortened): each message is written as an
    // item and again as an event, beside the harness's developer text and environment context.
    auto real = dir.path() / "real.jsonl";
    fs::copy_file(fs::path(MOSSWELL_SOURCE_DIR) / "tests/unit/fixtures/codex_0_169.jsonl", real);
    EXPECT_EQ(texts(read_recent_messages(real.string(), AgentType::Codex)),
              (std::vector<std::string>{"user:first message", "assistant:Hello from standin", "user:-second message",
                                        "assistant:Hello from standin"}));
    // Logs of versions that wrote events only still show them, the user's as the user's.
    auto events = dir.path() / "events.jsonl";
    write_file(events, R"({"type":"event_msg","payload":{"type":"user_message","message":"q"}})"
                       "\n"
                       R"({"type":"event_msg","payload":{"type":"agent_message","message":"a"}})"
                       "\n");
    EXPECT_EQ(texts(read_recent_messages(events.string(), AgentType::Codex)),
              (std::vector<std::string>{"user:q", "assistant:a"}));
}

TEST(RecentMessages, KeepsTheLastHundredInFileOrder) {
    TempDir dir;
    std::string content;
    for (int i = 0; i < 150; ++i) {
        content += claude_line(i % 2 ? "assistant" : "user", fmt::format("m{}", i)) + "\n";
        content += claude_line("user", "   ") + "\n";  // never counts toward the hundred
    }
    auto path = dir.path() / "many.jsonl";
    write_file(path, content);
    auto ms = read_recent_messages(path.string(), AgentType::Claude);
    ASSERT_EQ(ms.size(), 100u);
    EXPECT_EQ(ms.front().text, "m50");
    EXPECT_EQ(ms.front().role, "user");
    EXPECT_EQ(ms.back().text, "m149");
    EXPECT_EQ(ms.back().role, "assistant");
}

// A file of exactly `size` bytes whose first line is a message and the rest filler lines.
std::string sized_log(std::size_t size, const std::string& first, const std::string& last) {
    std::string head = claude_line("user", first) + "\n";
    std::string tail = claude_line("user", last) + "\n";
    std::string filler_line = "{\"type\":\"progress\",\"pad\":\"" + std::string(100, 'p') + "\"}\n";
    std::string body;
    while (head.size() + body.size() + filler_line.size() + tail.size() <= size) body += filler_line;
    std::size_t rest = size - head.size() - body.size() - tail.size();
    if (rest > 0) body += std::string(rest - 1, ' ') + "\n";  // a blank line fills exactly
    return head + body + tail;
}

TEST(RecentMessages, TailWindowBoundary) {
    TempDir dir;
    auto exact = dir.path() / "exact.jsonl";
    auto over = dir.path() / "over.jsonl";
    write_file(exact, sized_log(524288, "first", "last"));
    write_file(over, sized_log(524289, "first", "last"));
    ASSERT_EQ(std::filesystem::file_size(exact), 524288u);
    ASSERT_EQ(std::filesystem::file_size(over), 524289u);
    EXPECT_EQ(texts(read_recent_messages(exact.string(), AgentType::Claude)), (std::vector<std::string>{"user:first", "user:last"}));
    // One byte over: reading starts at byte 1, and that partial first line is dropped.
    EXPECT_EQ(texts(read_recent_messages(over.string(), AgentType::Claude)), (std::vector<std::string>{"user:last"}));

    // A window without any line break is one line; it parses only when it is whole JSON.
    auto one = dir.path() / "one.jsonl";
    std::string line = claude_line("user", std::string(600000, 'z'));
    write_file(one, line);
    EXPECT_TRUE(read_recent_messages(one.string(), AgentType::Claude).empty());
    auto padded = dir.path() / "padded.jsonl";
    std::string small = claude_line("user", "whole");
    write_file(padded, std::string(600000, 'x') + "\n" + std::string(524288 - small.size(), ' ') + small);
    EXPECT_EQ(texts(read_recent_messages(padded.string(), AgentType::Claude)), (std::vector<std::string>{"user:whole"}));
}

TEST(RecentMessages, NonRegularFilesGiveNothingWithoutBlocking) {
    TempDir dir;
    auto fifo = dir.path() / "pipe.jsonl";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    EXPECT_TRUE(read_recent_messages(fifo.string(), AgentType::Claude).empty());
    auto sub = dir.path() / "dir.jsonl";
    std::filesystem::create_directory(sub);
    EXPECT_TRUE(read_recent_messages(sub.string(), AgentType::Claude).empty());
    auto zero = dir.path() / "zero.jsonl";
    std::filesystem::create_symlink("/dev/zero", zero);
    EXPECT_TRUE(read_recent_messages(zero.string(), AgentType::Claude).empty());
}

TEST(RecentMessages, CacheAnswersUntilTheFileChanges) {
    TempDir dir;
    auto path = dir.path() / "c.jsonl";
    write_file(path, claude_line("user", "one") + "\n");
    session_reader::Caches caches;
    auto first = read_recent_messages(path.string(), AgentType::Claude, &caches);
    EXPECT_EQ(texts(first), (std::vector<std::string>{"user:one"}));
    // An unchanged log hands on the very list read before, so sessions built from it compare same.
    auto again = read_recent_messages(path.string(), AgentType::Claude, &caches);
    EXPECT_TRUE(again.same_as(first));
    models::AgentSession a, b;
    a.id = b.id = "s";
    a.recent_messages = first;
    b.recent_messages = again;
    EXPECT_TRUE(session_reader::same_sessions({a}, {b}));
    // Same size, new content: the modification time tells them apart.
    write_file(path, claude_line("user", "two") + "\n");
    struct timespec later[2] = {{0, UTIME_OMIT}, {2000000000, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), later, 0), 0);
    auto changed = read_recent_messages(path.string(), AgentType::Claude, &caches);
    EXPECT_EQ(texts(changed), (std::vector<std::string>{"user:two"}));
    b.recent_messages = changed;
    EXPECT_FALSE(session_reader::same_sessions({a}, {b}));
    b.recent_messages = first;
    b.is_active = true;
    EXPECT_FALSE(session_reader::same_sessions({a}, {b}));
    EXPECT_FALSE(session_reader::same_sessions({a}, {a, a}));
    caches.sweep();
    EXPECT_EQ(caches.messages.size(), 1u);
    caches.sweep();  // not looked up during this cycle
    EXPECT_EQ(caches.messages.size(), 0u);
}

TEST(ClaudeLogCwd, FirstNonEmptyDirectoryOfACompleteLine) {
    // Lines as Claude Code writes them: a snapshot without a directory comes first.
    const std::string snapshot = R"({"type":"file-history-snapshot","messageId":"m","snapshot":{}})";
    const std::string user =
        R"({"parentUuid":null,"cwd":"/tmp/my-app_v2.0","sessionId":"s","type":"user","message":{"role":"user","content":"hi"}})";
    struct Case {
        const char* name;
        std::string content;
        std::optional<std::string> cwd;
    } cases[] = {
        {"after a line without one", snapshot + "\n" + user + "\n", "/tmp/my-app_v2.0"},
        {"empty and other types skipped",
         R"({"cwd":""})" "\n" R"({"cwd":7})" "\n" R"({"cwd":"/a","x":1})" "\n" R"({"cwd":"/b"})" "\n", "/a"},
        {"the text \"cwd\" inside a message", R"({"message":"\"cwd\":\"/x\""})" "\n", std::nullopt},
        {"a line not yet complete", snapshot + "\n" + user, std::nullopt},
        {"none", snapshot + "\n", std::nullopt},
        {"bad json then good", "{\"cwd\":\n" + user + "\n", "/tmp/my-app_v2.0"},
    };
    TempDir dir;
    for (const auto& c : cases) {
        auto path = dir.path() / "l.jsonl";
        write_file(path, c.content);
        EXPECT_EQ(agents::claude::log_cwd(path.string(), nullptr), c.cwd) << c.name;
    }

    // Kept while the log only grows; looked for again while none was found.
    session_reader::Caches caches;
    auto path = dir.path() / "grow.jsonl";
    write_file(path, snapshot + "\n");
    EXPECT_EQ(agents::claude::log_cwd(path.string(), &caches), std::nullopt);
    write_file(path, snapshot + "\n" + user + "\n");
    EXPECT_EQ(agents::claude::log_cwd(path.string(), &caches), "/tmp/my-app_v2.0");
    write_file(path, snapshot + "\n" + user + "\n" + R"({"cwd":"/elsewhere"})" "\n");
    EXPECT_EQ(agents::claude::log_cwd(path.string(), &caches), "/tmp/my-app_v2.0");
    // A replaced file is another log.
    auto other = dir.path() / "other.jsonl";
    write_file(other, R"({"cwd":"/new"})" "\n");
    fs::rename(other, path);
    EXPECT_EQ(agents::claude::log_cwd(path.string(), &caches), "/new");
}

TEST(SessionWatcher, ActivityMatchesAgentAndDirectoryExactly) {
    auto session = [](AgentType t, std::optional<std::string> cwd) {
        models::AgentSession s;
        s.agent_type = t;
        s.cwd = std::move(cwd);
        s.is_active = true;  // whatever a reader left there is overwritten
        return s;
    };
    auto process = [](std::optional<AgentType> t, std::optional<std::string> cwd) {
        models::ProcessSnapshot p;
        p.agent_type = t;
        p.cwd = std::move(cwd);
        return p;
    };
    struct Case {
        const char* name;
        models::AgentSession s;
        std::vector<models::ProcessSnapshot> processes;
        bool active;
    } cases[] = {
        {"same agent and dir", session(AgentType::Claude, "/w/a"), {process(AgentType::Claude, "/w/a")}, true},
        {"trailing slash differs", session(AgentType::Claude, "/w/a"), {process(AgentType::Claude, "/w/a/")}, false},
        {"case differs", session(AgentType::Claude, "/w/a"), {process(AgentType::Claude, "/W/a")}, false},
        {"other agent", session(AgentType::Codex, "/w/a"), {process(AgentType::Claude, "/w/a")}, false},
        {"process without agent", session(AgentType::Claude, "/w/a"), {process(std::nullopt, "/w/a")}, false},
        {"both without dir", session(AgentType::Codex, std::nullopt), {process(AgentType::Codex, std::nullopt)}, true},
        {"session without dir", session(AgentType::Codex, std::nullopt), {process(AgentType::Codex, "/")}, false},
        {"process without dir", session(AgentType::Codex, "/"), {process(AgentType::Codex, std::nullopt)}, false},
        {"no processes", session(AgentType::Claude, "/w/a"), {}, false},
        {"one of many",
         session(AgentType::Opencode, "/w/b"),
         {process(AgentType::Claude, "/w/b"), process(AgentType::Opencode, "/w/b")},
         true},
    };
    for (auto& c : cases) {
        std::vector<models::AgentSession> list{c.s};
        session_reader::mark_active(list, c.processes);
        EXPECT_EQ(list[0].is_active, c.active) << c.name;
    }
}

}  // namespace
