#include <gtest/gtest.h>

#include "api/agent_runner.hpp"

namespace {

// The directory goes through shell quoting first, then the AppleScript escape; the order is
// what lets a quote or backslash in a directory name reach Terminal intact.
TEST(AgentRunner, ShellQuotingThenAppleScriptEscape) {
    struct Case {
        const char* text;
        const char* shell;   // shell_quote(text)
        const char* escape;  // apple_script_escape(text)
        const char* script;  // terminal_script(text, "codex")
    } cases[] = {
        {"/work/app", "'/work/app'", "/work/app",
         R"(tell application "Terminal" to do script "cd '/work/app' && codex")"},
        {"/work/it's", R"('/work/it'\''s')", "/work/it's",
         R"(tell application "Terminal" to do script "cd '/work/it'\\''s' && codex")"},
        {R"(/work/"q")", R"('/work/"q"')", R"(/work/\"q\")",
         R"(tell application "Terminal" to do script "cd '/work/\"q\"' && codex")"},
        {R"(/work/a\b)", R"('/work/a\b')", R"(/work/a\\b)",
         R"(tell application "Terminal" to do script "cd '/work/a\\b' && codex")"},
        {"/work/a\rb", "'/work/a\rb'", "/work/a b",
         R"(tell application "Terminal" to do script "cd '/work/a b' && codex")"},
        {"/work/a\nb", "'/work/a\nb'", "/work/a b",
         R"(tell application "Terminal" to do script "cd '/work/a b' && codex")"},
        {"/work/a\r\nb", "'/work/a\r\nb'", "/work/a  b",
         R"(tell application "Terminal" to do script "cd '/work/a  b' && codex")"},
        {R"(\"'')", R"('\"'\'''\''')", R"(\\\"'')",
         R"(tell application "Terminal" to do script "cd '\\\"'\\'''\\''' && codex")"},
        {"", "''", "", R"(tell application "Terminal" to do script "cd '' && codex")"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(agent_runner::shell_quote(c.text), c.shell) << c.text;
        EXPECT_EQ(agent_runner::apple_script_escape(c.text), c.escape) << c.text;
        EXPECT_EQ(agent_runner::terminal_script(c.text, "codex"), c.script) << c.text;
    }
}

}  // namespace
