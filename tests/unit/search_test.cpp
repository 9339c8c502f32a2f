#include <sys/stat.h>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "platform/child_process.hpp"
#include "search/search.hpp"
#include "support/daemon.hpp"
#include "support/search_logs.hpp"

namespace {

using models::AgentType;
using nlohmann::json;
using support::claude_line;
using support::codex_message;
using support::codex_meta;
using support::TempDir;
using support::write_file;

// Log lines without any query word, about `bytes` long in all.
std::string filler(std::size_t bytes) {
    std::string line = claude_line(std::string(1000, 'z')), out;
    while (out.size() < bytes) out += line;
    return out;
}

TEST(SearchSnippet, WindowsAroundTheFirstHit) {
    const std::string x10(10, 'x'), x200(200, 'x'), tail(400, 'y');
    struct Case {
        const char* name;
        std::string text;
        std::string q;
        std::string expected;
    } cases[] = {
        {"hit at byte 10 starts at 0", x10 + "needle" + tail, "needle", (x10 + "needle" + tail).substr(0, 156)},
        {"hit at byte 200 starts at 110", x200 + "needle" + tail, "NEEDLE", (x200 + "needle" + tail).substr(110, 236)},
        {"5-byte query ends at byte 345", x200 + "Pin12" + tail, "pin12", (x200 + "Pin12" + tail).substr(110, 235)},
        {"window cut at the end of the text", x200 + "needle!", "needle", (x200 + "needle!").substr(110)},
        {"line breaks become spaces, carriage returns stay", "one\ntwo\r\nneedle", "needle", "one two\r needle"},
        {"no hit: the start of the text", std::string(300, 'z'), "", std::string(140, 'z')},
        // U+0130 is 2 bytes but lower-cases to 3: the window shifts by one byte in the original.
        {"hit after a character that grows when lower-cased", "\xC4\xB0" + std::string(100, 'a') + "needle",
         "needle", std::string(89, 'a') + "needle"},
        // The shifted start lands inside an "é": the whole text stands.
        {"shifted start inside a character",
         "\xC4\xB0" + [] { std::string s; for (int i = 0; i < 60; ++i) s += "\xC3\xA9"; return s; }() + "needle",
         "needle",
         "\xC4\xB0" + [] { std::string s; for (int i = 0; i < 60; ++i) s += "\xC3\xA9"; return s; }() + "needle"},
        {"end inside a character", "needle" + std::string(139, 'a') + "\xC3\xA9" + "rest",
         "needle", "needle" + std::string(139, 'a') + "\xC3\xA9" + "rest"},
        {"end right after a character", "needle" + std::string(138, 'a') + "\xC3\xA9" + "rest", "needle",
         "needle" + std::string(138, 'a') + "\xC3\xA9"},
    };
    for (const auto& c : cases) EXPECT_EQ(search::snippet(c.text, c.q), c.expected) << c.name;
}

TEST(SearchSort, LowerCasedNamesInStableOrder) {
    std::vector<search::SearchResult> results;
    for (const char* n : {"Zeta", "Alpha", "beta", "alpha", "\xC3\x89" "clair", "Beta"}) {
        search::SearchResult r;
        r.session_name = n;
        r.id = std::to_string(results.size());
        results.push_back(r);
    }
    search::sort_results(results);
    std::vector<std::string> got;
    for (const auto& r : results) got.push_back(r.session_name + "/" + r.id);
    EXPECT_EQ(got, (std::vector<std::string>{"Alpha/1", "alpha/3", "beta/2", "Beta/5", "Zeta/0", "\xC3\x89" "clair/4"}));
}

struct Expect {
    std::string id;
    std::string name;
    std::optional<std::string> cwd;
    std::string snippet;
};

TEST(SearchExamine, ClaudeAndCodexFileRules) {
    struct Case {
        const char* name;
        AgentType agent;
        std::string file;  // name of the log
        std::string content;
        std::string q;
        std::optional<Expect> expected;
    } cases[] = {
        {"claude: cwd of the matching line names it", AgentType::Claude, "s1.jsonl",
         claude_line("nothing here", "/w/other") + claude_line("Hello World", "/w/proj/"), "world",
         Expect{"s1", "proj", "/w/proj/", "Hello World"}},
        {"claude: no cwd on matching lines", AgentType::Claude, "s.2.jsonl",
         claude_line("nothing", "/w/other") + claude_line("world peace"), "WORLD",
         Expect{"s.2", "claude session", std::nullopt, "world peace"}},
        {"claude: first two of three matches", AgentType::Claude, "s3.jsonl",
         claude_line("a world") + claude_line("b\nworld") + claude_line("c world"), "world",
         Expect{"s3", "claude session", std::nullopt, "a world \xE2\x80\xA6 b world"}},
        {"claude: a non-JSON line holding q drops the file", AgentType::Claude, "s4.jsonl",
         claude_line("a world") + "world, but not JSON\n" + claude_line("b world"), "world", std::nullopt},
        {"claude: a non-JSON line without q is never parsed", AgentType::Claude, "s5.jsonl",
         "garbage {\n" + claude_line("a world"), "world", Expect{"s5", "claude session", std::nullopt, "a world"}},
        {"claude: q only outside the message text", AgentType::Claude, "s6.jsonl",
         R"({"type":"tool","name":"world","message":{"content":[{"text":"other"}]}})" "\n", "world", std::nullopt},
        {"claude: a quotation mark is escaped in the raw line", AgentType::Claude, "s7.jsonl",
         claude_line("say \"hi\" now"), "\"hi\"", std::nullopt},
        {"claude: CRLF line ends", AgentType::Claude, "s8.jsonl",
         "{\"message\":{\"content\":[{\"text\":\"crlf world\"}]}}\r\n{\"cwd\":\"/a/b\"}\r\n", "world",
         Expect{"s8", "claude session", std::nullopt, "crlf world"}},
        {"claude: not UTF-8", AgentType::Claude, "s9.jsonl", claude_line("a world") + "\xFF\xFE\n", "world",
         std::nullopt},
        {"claude: a line longer than the read buffer", AgentType::Claude, "long.jsonl",
         claude_line(std::string(3 << 20, 'z') + " world"), "world",
         Expect{"long", "claude session", std::nullopt, std::string(89, 'z') + " world"}},
        {"claude: hits after many buffer refills", AgentType::Claude, "late.jsonl",
         filler(3 << 20) + claude_line("late world", "/w/late"), "world",
         Expect{"late", "late", "/w/late", "late world"}},
        {"claude: bad UTF-8 after the second excerpt still drops the file", AgentType::Claude, "bad.jsonl",
         claude_line("a world") + claude_line("b world") + filler(3 << 20) + "\xFF\n", "world", std::nullopt},
        {"claude: KELVIN SIGN folds to k", AgentType::Claude, "k.jsonl",
         claude_line("273 \xE2\x84\xAA" "ELVIN"), "kelvin",
         Expect{"k", "claude session", std::nullopt, "273 \xE2\x84\xAA" "ELVIN"}},
        {"claude: dotted capital I folds to i and a combining dot", AgentType::Claude, "i.jsonl",
         claude_line("\xC4\xB0" "D"), "i", Expect{"i", "claude session", std::nullopt, "\xC4\xB0" "D"}},
        {"claude: a query beyond ASCII", AgentType::Claude, "u.jsonl",
         claude_line("plain line") + claude_line("Cr\xC3\xA8me BR\xC3\x9BL\xC3\x89" "E"), "br\xC3\xBBl\xC3\xA9" "e",
         Expect{"u", "claude session", std::nullopt, "Cr\xC3\xA8me BR\xC3\x9BL\xC3\x89" "E"}},
        {"codex: matching session_meta gives id, title and cwd", AgentType::Codex, "rollout-1.jsonl",
         codex_meta({{"id", "meta-id"}, {"cwd", "/w/x"}, {"thread_name", "Fix Thing"}, {"note", "world"}}) +
             codex_message("hello world"),
         "world", Expect{"meta-id", "Fix Thing", "/w/x", "hello world"}},
        {"codex: session_id wins over id", AgentType::Codex, "rollout-2.jsonl",
         codex_meta({{"session_id", "sid"}, {"id", "meta-id"}, {"cwd", "/w/y"}, {"note", "world"}}) +
             codex_message("world"),
         "world", Expect{"sid", "y", "/w/y", "world"}},
        {"codex: a session_id that is not text keeps the file name", AgentType::Codex, "rollout-3.jsonl",
         codex_meta({{"session_id", 5}, {"id", "meta-id"}, {"note", "world"}}) + codex_message("world"), "world",
         Expect{"rollout-3", "codex session", std::nullopt, "world"}},
        {"codex: session_meta without q does not count", AgentType::Codex, "rollout-4.jsonl",
         codex_meta({{"id", "meta-id"}, {"cwd", "/w/x"}, {"thread_name", "T"}}) + codex_message("a world"),
         "world", Expect{"rollout-4", "codex session", std::nullopt, "a world"}},
        {"codex: session_meta with q but no payload", AgentType::Codex, "rollout-5.jsonl",
         R"({"type":"session_meta","note":"world"})" "\n" + codex_message("world"), "world", std::nullopt},
        {"codex: three messages, two excerpts", AgentType::Codex, "rollout-6.jsonl",
         codex_message("one world") + codex_message("two world") + codex_message("three world"), "world",
         Expect{"rollout-6", "codex session", std::nullopt, "one world \xE2\x80\xA6 two world"}},
    };
    TempDir dir;
    for (const auto& c : cases) {
        auto path = (dir.path() / c.file).string();
        write_file(path, c.content);
        auto got = search::examine(path, c.agent, c.q);
        ASSERT_EQ(got.has_value(), c.expected.has_value()) << c.name;
        if (!got) continue;
        EXPECT_EQ(got->id, c.expected->id) << c.name;
        EXPECT_EQ(got->session_name, c.expected->name) << c.name;
        EXPECT_EQ(got->cwd, c.expected->cwd) << c.name;
        EXPECT_EQ(got->snippet, c.expected->snippet) << c.name;
        EXPECT_EQ(got->file_path, path) << c.name;
        EXPECT_EQ(got->agent_type, c.agent) << c.name;
    }
    EXPECT_FALSE(search::examine((dir.path() / "missing.jsonl").string(), AgentType::Claude, "x"));
}

TEST(SearchTool, FirstRegularFileElseGrep) {
    TempDir dir;
    write_file(dir.path() / "real-rg", "");
    std::filesystem::create_symlink(dir.path() / "real-rg", dir.path() / "link-rg");
    std::filesystem::create_directory(dir.path() / "dir-rg");
    std::filesystem::create_symlink(dir.path() / "nowhere", dir.path() / "dangling-rg");
    auto p = [&](const char* n) { return dir.path() / n; };
    EXPECT_EQ(search::choose_tool({p("absent"), p("dir-rg"), p("dangling-rg"), p("link-rg"), p("real-rg")}),
              p("link-rg").string());
    EXPECT_EQ(search::choose_tool({p("absent"), p("dir-rg")}), "/usr/bin/grep");
    EXPECT_EQ(search::tool_arguments("/usr/bin/rg", "-q x", "/r"),
              (std::vector<std::string>{"-i", "-l", "--glob=*.jsonl", "--", "-q x", "/r"}));
}

// A log tree searched with ripgrep and with the grep fallback gives the same answer.
class SearchTree : public ::testing::Test {
protected:
    void SetUp() override {
        auto claude = home.path() / ".claude" / "projects";
        write_file(claude / "-w-app" / "a1.jsonl", claude_line("the Widget broke", "/w/app"));
        write_file(claude / "-w-app" / "a2.jsonl", claude_line("-v widget flag") + claude_line("widget again"));
        write_file(claude / "-w-app" / "notes.txt", claude_line("widget in a file that is not a log"));
        write_file(claude / "-w-lib" / "nested" / "deep.jsonl", claude_line("deep widget", "/w/lib"));
        write_file(home.path() / ".codex" / "sessions" / "2025" / "01" / "02" / "rollout-x.jsonl",
                   codex_meta({{"id", "cx"}, {"thread_name", "Widget work"}, {"cwd", "/w/c"}}) +
                       codex_message("widget from codex"));
    }
    search::Environment env(std::vector<std::filesystem::path> tools) { return {home.path(), std::move(tools)}; }
    static json names(const std::vector<search::SearchResult>& rs) {
        json out = json::array();
        for (const auto& r : rs) out.push_back(r.session_name + "|" + r.id + "|" + r.snippet);
        return out;
    }
    TempDir home;
};

// Ripgrep where the system keeps it: /usr/bin on Debian, Homebrew's folder on a Mac.
std::string ripgrep() {
    auto rg = platform::resolve_system_program("rg");
    return rg ? *rg : std::string();
}

TEST_F(SearchTree, GrepFallbackGivesRipgrepsAnswer) {
    const std::string rg = ripgrep();
    if (rg.empty()) GTEST_SKIP() << "needs ripgrep";
    for (const std::string q : {"widget", "-v widget", "WIDGET AGAIN", "(", "wid.et", "absent-word"}) {
        auto with_rg = search::search_in(env({rg}), q, 50);
        auto with_grep = search::search_in(env({home.path() / "no-such-tool"}), q, 50);
        std::vector<std::string> a, b;
        for (const auto& r : with_rg) a.push_back(r.file_path.value_or(""));
        for (const auto& r : with_grep) b.push_back(r.file_path.value_or(""));
        std::sort(a.begin(), a.end());  // the tools list files in different orders
        std::sort(b.begin(), b.end());
        EXPECT_EQ(a, b) << q;
    }
    auto rs = search::search_in(env({rg}), "widget", 50);
    EXPECT_EQ(names(rs), json::parse(R"([
        "app|a1|the Widget broke",
        "claude session|a2|-v widget flag \u2026 widget again",
        "lib|deep|deep widget",
        "Widget work|cx|widget from codex"])"));
    EXPECT_EQ(names(search::search_in(env({rg}), "wid.et", 50)), json::array());
}

TEST_F(SearchTree, ToolsThatCannotRunAndHostileQueriesGiveEmptyAnswers) {
    write_file(home.path() / "not-executable", "#!/bin/sh\necho /etc/passwd\n");
    ::chmod((home.path() / "not-executable").c_str(), 0644);
    write_file(home.path() / "fails", "#!/bin/sh\necho " + (home.path() / ".claude").string() + "\nexit 2\n");
    ::chmod((home.path() / "fails").c_str(), 0755);
    EXPECT_TRUE(search::search_in(env({home.path() / "not-executable"}), "widget", 50).empty());
    EXPECT_TRUE(search::search_in(env({home.path() / "fails"}), "widget", 50).empty());

    const std::string rg_path = ripgrep();
    if (rg_path.empty()) GTEST_SKIP() << "needs ripgrep";
    auto rg = env({rg_path});
    EXPECT_TRUE(search::search_in(rg, std::string("wid\0get", 7), 50).empty()) << "never cut at the NUL";
    EXPECT_TRUE(search::search_in(rg, std::string(200 * 1024, 'w'), 50).empty());
    EXPECT_TRUE(search::search_in(rg, "\x01\x1b[31m", 50).empty());
    EXPECT_TRUE(search::search_in({std::nullopt, {rg_path}}, "widget", 50).empty()) << "no home";
    EXPECT_EQ(search::search_in(rg, "widget", 1).size(), 1u);
}

}  // namespace
