/*
 * Exercises the project activity counter from single log lines up to a running keeper. The
 * scanning tests write small JSONL logs into a temporary directory and check which day each line
 * lands on, what it adds and the byte offset the pass ends at. The store tests then index such
 * logs into a real SQLite file and read it back with the sqlite3 program, because counts, offset,
 * Codex totals and the last Claude answer id must advance together for a later pass to add only
 * new lines. The last tests read 30-day aggregates from those rows and run the keeper against a
 * clock that crosses midnight.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <thread>

#include <boost/asio/thread_pool.hpp>

#include "project_activity/keeper.hpp"
#include "project_activity/project_activity.hpp"
#include "store.hpp"
#include "support/daemon.hpp"
#include "task_store.hpp"

namespace {

using namespace project_activity;
using models::AgentType;
using namespace std::chrono;
using support::TempDir;
using support::write_file;
namespace fs = std::filesystem;

// First day that counts, 2024-02-01. The test data dated March lies inside the window; the line of
// 2024-01-31T23:59:59Z lies one second before it.
constexpr sys_days kWindow = sys_days(year{2024} / 2 / 1);

// First line of a Claude log, which gives the scanner the working directory that days are filed
// under. The path goes into the JSON unescaped, which works only for paths without quotes or
// backslashes.
std::string claude_head(const fs::path& cwd) { return R"({"type":"init","cwd":")" + cwd.string() + "\"}\n"; }
// The Codex counterpart: here the directory sits inside the payload of a session_meta line rather
// than at the top level.
std::string codex_head(const fs::path& cwd) {
    return R"({"type":"session_meta","payload":{"cwd":")" + cwd.string() + "\"}}\n";
}

// A counted user line whose text holds `tail` from byte `column` of the line on.
std::string text_at(std::size_t column, const std::string& tail) {
    // This prefix is 58 bytes long, so a column below 58 has no effect and the tail starts right
    // after it; column 62 adds four 'a' bytes of padding. The std::max keeps resize from cutting
    // the prefix off.
    std::string head = R"({"type":"user","timestamp":"2024-03-01T10:00:00Z","text":")";
    head.resize(std::max(head.size(), column), 'a');
    return head + tail + "\"}";
}

// One row of the table below: a log of the given agent, and the single day it must produce. The
// directory line is not part of `lines`; the loop puts it in front.
struct LineCase {
    const char* name;
    AgentType agent;
    std::vector<std::string> lines;
    const char* date;  // nullptr: the line must create no day
    // Brace order is input, output, cache, messages, as the first case shows: {10, 5, 120, 1} for
    // 10 in, 5 out, 100 + 20 cache and one message. The trailing {} is not compared; last activity
    // is checked through the string below.
    FileDay expected;
    // Expected as formatted text with a +00:00 offset. It may be nullptr only where date is
    // nullptr too, since the loop leaves such a case before comparing it.
    const char* last_activity;
};

// Table test for what one line adds to a day. Tokens and messages are judged apart: a summary line
// with usage adds tokens but no message, and a Claude user line without usage adds a message but
// no tokens.
TEST(ScanFile, LineRules) {
    // Codex input counts without its cached part, so totals of 100 with 40 cached and then 150
    // with 60 cached give 60 + 30 = 90 input and 60 cache. In the Claude answer case msg_a counts
    // once across three lines, even with a user line between them. The later msg_a after msg_b
    // counts again, and its escaped twin adds nothing, not even to last activity, which stays at
    // 10:00:11 although that twin is from 10:00:12.
    const LineCase cases[] = {
        {"claude usage adds all four members, cache = read + creation",
         AgentType::Claude,
         {R"({"type":"assistant","timestamp":"2024-03-01T10:00:00Z","message":{"usage":{"input_tokens":10,"output_tokens":5,"cache_read_input_tokens":100,"cache_creation_input_tokens":20}}})"},
         "2024-03-01",
         {10, 5, 120, 1, {}},
         "2024-03-01T10:00:00+00:00"},
        {"claude user line counts a message without usage",
         AgentType::Claude,
         {R"({"type":"user","timestamp":"2024-03-01T10:00:00.250Z","message":{"role":"user"}})"},
         "2024-03-01",
         {0, 0, 0, 1, {}},
         "2024-03-01T10:00:00.250+00:00"},
        {"codex response_item counts a message and no tokens",
         AgentType::Codex,
         {R"({"type":"response_item","timestamp":"2024-03-01T10:00:00Z","payload":{"type":"message","role":"user"}})"},
         "2024-03-01",
         {0, 0, 0, 1, {}},
         "2024-03-01T10:00:00+00:00"},
        {"codex running totals alone count by their growth",
         AgentType::Codex,
         {R"({"type":"event_msg","timestamp":"2024-03-01T10:00:00Z","payload":{"type":"token_count","info":{"total_token_usage":{"input_tokens":100,"output_tokens":7,"cached_input_tokens":40}}}})",
          R"({"type":"event_msg","timestamp":"2024-03-01T10:05:00Z","payload":{"type":"token_count","info":{"total_token_usage":{"input_tokens":150,"output_tokens":9,"cached_input_tokens":60}}}})"},
         "2024-03-01",
         {90, 9, 60, 0, {}},
         "2024-03-01T10:05:00+00:00"},
        {"codex turn figures count, an event repeating the totals does not",
         AgentType::Codex,
         {R"({"type":"event_msg","timestamp":"2024-03-01T10:00:00Z","payload":{"type":"token_count","info":{"total_token_usage":{"input_tokens":12,"cached_input_tokens":2,"output_tokens":7,"total_tokens":19},"last_token_usage":{"input_tokens":12,"cached_input_tokens":2,"output_tokens":7,"total_tokens":19}}}})",
          R"({"type":"event_msg","timestamp":"2024-03-01T10:01:00Z","payload":{"type":"token_count","info":{"total_token_usage":{"input_tokens":24,"cached_input_tokens":4,"output_tokens":14},"last_token_usage":{"input_tokens":12,"cached_input_tokens":2,"output_tokens":7}}}})",
          R"({"type":"event_msg","timestamp":"2024-03-01T10:02:00Z","payload":{"type":"token_count","info":{"total_token_usage":{"input_tokens":24,"cached_input_tokens":4,"output_tokens":14},"last_token_usage":{"input_tokens":12,"cached_input_tokens":2,"output_tokens":7}}}})",
          R"({"type":"event_msg","timestamp":"2024-03-01T10:03:00Z","payload":{"type":"token_count","info":null}})"},
         "2024-03-01",
         {20, 14, 4, 0, {}},
         "2024-03-01T10:03:00+00:00"},
        {"codex items: user and assistant messages, not the harness's context, reasoning or tools",
         AgentType::Codex,
         {R"({"timestamp":"2024-03-01T10:00:00Z","type":"response_item","payload":{"type":"message","role":"developer","content":[{"type":"input_text","text":"<permissions instructions>"}]}})",
          R"({"timestamp":"2024-03-01T10:00:00Z","type":"response_item","payload":{"type":"message","role":"user","content":[{"type":"input_text","text":"<environment_context>\n  <cwd>/x</cwd>"}]}})",
          R"({"timestamp":"2024-03-01T10:00:00Z","type":"response_item","payload":{"type":"message","role":"user","content":[{"type":"input_text","text":"# AGENTS.md instructions for /x"}]}})",
          R"({"timestamp":"2024-03-01T10:00:00Z","type":"response_item","payload":{"type":"message","role":"user","content":[{"type":"input_text","text":"hello"}]}})",
          R"({"timestamp":"2024-03-01T10:00:00Z","type":"event_msg","payload":{"type":"item_completed","item":{"type":"UserMessage","content":[{"type":"text","text":"hello"}]}}})",
          R"({"timestamp":"2024-03-01T10:00:00Z","type":"response_item","payload":{"type":"reasoning","summary":[]}})",
          R"({"timestamp":"2024-03-01T10:00:00Z","type":"response_item","payload":{"type":"function_call","name":"exec_command","arguments":"{}"}})",
          R"({"timestamp":"2024-03-01T10:00:00Z","type":"response_item","payload":{"type":"function_call_output","output":"x"}})",
          R"({"type":"response_item","payload":{"content":[{"type":"output_text","text":"hi"}],"role":"assistant","type":"message"},"timestamp":"2024-03-01T10:00:00Z"})",
          R"({"timestamp":"2024-03-01T10:00:00Z","type":"response_item","payload":{"message":{"role":"user","content":"older nested form"}}})",
          R"({"timestamp":"2024-03-01T10:00:00Z","type":"response_item","payload":{"message":{"role":"system","content":"x"}}})",
          R"({"timestamp":"2024-03-01T10:00:00Z","type":"response_item","payload":"not an object"})"},
         "2024-03-01",
         {0, 0, 0, 3, {}},
         "2024-03-01T10:00:00+00:00"},
        {"a claude answer written one line per content block counts its usage and message once",
         AgentType::Claude,
         {R"({"type":"assistant","timestamp":"2024-03-01T10:00:00Z","message":{"id":"msg_a","content":[{"type":"thinking"}],"usage":{"input_tokens":10,"output_tokens":5,"cache_read_input_tokens":100}}})",
          R"({"type":"assistant","timestamp":"2024-03-01T10:00:01Z","message":{"content":[{"type":"tool_use"}],"usage":{"input_tokens":10,"output_tokens":5,"cache_read_input_tokens":100},"id":"msg_a"}})",
          R"({"type":"user","timestamp":"2024-03-01T10:00:02Z","message":{"role":"user","content":[{"type":"tool_result"}]}})",
          R"({"type":"assistant","timestamp":"2024-03-01T10:00:03Z","message":{"id":"msg_a","content":[{"type":"text"}],"usage":{"input_tokens":10,"output_tokens":5,"cache_read_input_tokens":100}}})",
          R"({"type":"assistant","timestamp":"2024-03-01T10:00:04Z","message":{"id":"msg_b","usage":{"input_tokens":1,"output_tokens":2}}})",
          // Ids that are not strings, empty ones and lines without one count as they come.
          R"({"type":"assistant","timestamp":"2024-03-01T10:00:05Z","message":{"usage":{"input_tokens":1000}}})",
          R"({"type":"assistant","timestamp":"2024-03-01T10:00:06Z","message":{"usage":{"input_tokens":1000}}})",
          R"({"type":"assistant","timestamp":"2024-03-01T10:00:07Z","message":{"id":7,"usage":{"output_tokens":30}}})",
          R"({"type":"assistant","timestamp":"2024-03-01T10:00:08Z","message":{"id":7,"usage":{"output_tokens":30}}})",
          R"({"type":"assistant","timestamp":"2024-03-01T10:00:09Z","message":{"id":"","usage":{"output_tokens":300}}})",
          R"({"type":"assistant","timestamp":"2024-03-01T10:00:10Z","message":{"id":"","usage":{"output_tokens":300}}})",
          // An id seen again after another answer is a new answer; an id with escapes reads as its text.
          R"({"type":"assistant","timestamp":"2024-03-01T10:00:11Z","message":{"id":"msg_a","usage":{"output_tokens":4000}}})",
          R"({"type":"assistant","timestamp":"2024-03-01T10:00:12Z","message":{"id":"msg_\u0061","usage":{"output_tokens":4000}}})"},
         "2024-03-01",
         {2011, 4667, 100, 10, {}},
         "2024-03-01T10:00:11+00:00"},
        {"codex user and assistant types are not messages",
         AgentType::Codex,
         {R"({"type":"user","timestamp":"2024-03-01T10:00:00Z"})"},
         "2024-03-01",
         {0, 0, 0, 0, {}},
         "2024-03-01T10:00:00+00:00"},
        {"negative, fractional, string and huge numbers count 0",
         AgentType::Claude,
         {R"({"type":"assistant","timestamp":"2024-03-01T10:00:00Z","message":{"usage":{"input_tokens":-5,"output_tokens":2.5,"cache_read_input_tokens":"7","cache_creation_input_tokens":18446744073709551616}}})"},
         "2024-03-01",
         {0, 0, 0, 1, {}},
         "2024-03-01T10:00:00+00:00"},
        {"a repeated member counts its first value, also when a number beyond 64 bits forces the fallback parse",
         AgentType::Claude,
         {R"({"type":"user","timestamp":"2024-03-01T10:00:00Z","timestamp":"2024-03-02T10:00:00Z","n":18446744073709551616})",
          R"({"type":"summary","type":"user","timestamp":"2024-03-01T09:00:00Z","message":{"usage":{"input_tokens":4},"usage":{"input_tokens":9}},"n":99999999999999999999999})",
          R"({"timestamp":"2024-03-01T08:00:00Z","message":{"usage":{"input_tokens":5}},"message":{},"n":-18446744073709551617})"},
         "2024-03-01",
         {9, 0, 0, 1, {}},
         "2024-03-01T10:00:00+00:00"},
        {"the largest 64-bit integer counts",
         AgentType::Claude,
         {R"({"type":"assistant","timestamp":"2024-03-01T10:00:00Z","message":{"usage":{"input_tokens":18446744073709551615,"output_tokens":1e2}}})"},
         "2024-03-01",
         {18446744073709551615ull, 0, 0, 1, {}},
         "2024-03-01T10:00:00+00:00"},
        {"a -02:00 time late in the evening lands on the next UTC day",
         AgentType::Claude,
         {R"({"type":"user","timestamp":"2024-03-01T23:30:00-02:00"})"},
         "2024-03-02",
         {0, 0, 0, 1, {}},
         "2024-03-02T01:30:00+00:00"},
        {"a summary line creates the day and moves last activity",
         AgentType::Claude,
         {R"({"type":"user","timestamp":"2024-03-01T08:00:00Z"})",
          R"({"type":"summary","timestamp":"2024-03-01T09:00:00Z","summary":"x"})"},
         "2024-03-01",
         {0, 0, 0, 1, {}},
         "2024-03-01T09:00:00+00:00"},
        {"an earlier line does not move last activity back",
         AgentType::Claude,
         {R"({"type":"user","timestamp":"2024-03-01T09:00:00Z"})", R"({"type":"user","timestamp":"2024-03-01T08:00:00Z"})"},
         "2024-03-01",
         {0, 0, 0, 2, {}},
         "2024-03-01T09:00:00+00:00"},
        {"a line before the window start is not counted",
         AgentType::Claude,
         {R"({"type":"user","timestamp":"2024-01-31T23:59:59Z"})"},
         nullptr,
         {},
         nullptr},
        {"a time without an offset, a missing time and a broken line are not counted",
         AgentType::Claude,
         {R"({"type":"user","timestamp":"2024-03-01T10:00:00"})", R"({"type":"user"})",
          R"({"type":"user","timestamp":"2024-03-01T10:00:00Z")", R"(["timestamp","2024-03-01T10:00:00Z"])"},
         nullptr,
         {},
         nullptr},
        // Lines are read without building a document; they must count exactly as a full parse says.
        {"members in any order, names and values with escapes",
         AgentType::Claude,
         {R"({"message":{"content":"say \"hi\" \\ \u001b[0m \u00e9","usage":{"output_tokens":5,"input_tokens":10}},"t\u0079pe":"assistant","timestamp":"2024-03-01T10:00:00Z"})"},
         "2024-03-01",
         {10, 5, 0, 1, {}},
         "2024-03-01T10:00:00+00:00"},
        {"codex payload members in any order",
         AgentType::Codex,
         {R"({"timestamp":"2024-03-01T10:00:00Z","payload":{"info":{"total_token_usage":{"cached_input_tokens":3,"output_tokens":2,"input_tokens":4}},"type":"token_count"},"type":"event_msg"})"},
         "2024-03-01",
         {1, 2, 3, 0, {}},
         "2024-03-01T10:00:00+00:00"},
        {"escapes split across 64-byte blocks are paired from the start",
         AgentType::Claude,
         {text_at(62, R"(\\\")"), text_at(63, R"(\\)"), text_at(70, std::string(130, '\\'))},
         "2024-03-01",
         {0, 0, 0, 3, {}},
         "2024-03-01T10:00:00+00:00"},
        {"bad escapes, lone surrogates and text after the object are not JSON",
         AgentType::Claude,
         {text_at(64, R"(\q)"), text_at(63, R"(\q)"), text_at(62, R"(\\\q)"), text_at(200, R"(\u12G4)"),
          text_at(10, R"(\ud800)"), R"({"type":"user","timestamp":"2024-03-01T10:00:00Z"} x)",
          R"({"type":"user","timestamp":"2024-03-01T10:00:00Z","n":01})"},
         nullptr,
         {},
         nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new directory for each case, so the log and the project path it is filed under are not
        // shared between rows.
        TempDir dir;
        std::string text = c.agent == AgentType::Codex ? codex_head(dir.path()) : claude_head(dir.path());
        // Each line gets its newline here, because a line without one would not be consumed and
        // the offset check below would fail.
        for (const auto& l : c.lines) text += l + "\n";
        write_file(dir.path() / "log.jsonl", text);
        auto scan = scan_file(dir.path() / "log.jsonl", c.agent, kWindow, 0);
        ASSERT_TRUE(scan);
        // Holds for the rejected lines too: a complete line that is broken JSON or has no usable
        // time is passed over for good, not left for the next pass.
        EXPECT_EQ(scan->offset, text.size());
        // Such a case must leave no day at all, not a day with zero counts. Leaving the loop body
        // here also keeps the null last_activity out of the string comparison.
        if (!c.date) {
            EXPECT_TRUE(scan->days.empty());
            continue;
        }
        // Exactly one day, so a line filed under a second date or directory fails the case even
        // when the expected day is right.
        ASSERT_EQ(scan->days.size(), 1u);
        // Days are keyed by project path and UTC date. The temporary directory is not inside a
        // repository, so the path is the working directory itself.
        auto it = scan->days.find({dir.path().string(), c.date});
        ASSERT_NE(it, scan->days.end());
        const FileDay& d = it->second;
        EXPECT_EQ(d.messages, c.expected.messages);
        EXPECT_EQ(d.input_tokens, c.expected.input_tokens);
        EXPECT_EQ(d.output_tokens, c.expected.output_tokens);
        EXPECT_EQ(d.cache_tokens, c.expected.cache_tokens);
        ASSERT_TRUE(d.last_activity);
        EXPECT_EQ(util::format_rfc3339_offset(*d.last_activity), c.last_activity);
    }
}

// Has neither a line end nor a directory: tests append "\n" or "\r\n" themselves and need a head
// line in the same file for it to count.
const char* kUserLine = R"({"type":"user","timestamp":"2024-03-01T10:00:00Z"})";

// The offset a pass returns is where the next one starts, so it may only cover lines whose newline
// has been written. A log can be read while its last line is still being appended.
TEST(ScanFile, ConsumesOnlyCompleteLinesAndRejectsInvalidUtf8) {
    TempDir dir;
    auto log = dir.path() / "log.jsonl";
    std::string head = claude_head(dir.path()) + kUserLine + "\r\n";
    // The appended piece lacks both its closing brace and its newline. The line before it ends in
    // \r\n and must still parse and count.
    write_file(log, head + R"({"type":"user","timestamp":"2024-03-01T11:00:00Z")");
    auto scan = scan_file(log, AgentType::Claude, kWindow, 0);
    ASSERT_TRUE(scan);
    // The offset stops before the unfinished line, so that line is read again from its start once
    // it is complete.
    EXPECT_EQ(scan->offset, head.size());
    EXPECT_EQ(scan->days.begin()->second.messages, 1u);

    // Bad bytes after the start discard the whole pass; before it they are never read again.
    write_file(log, head + "{\"type\":\"user\",\"x\":\"\xff\"}\n" + kUserLine + "\n");
    // The bad line is the first one of this pass, and the valid line after it does not rescue the
    // result: no days and no offset come back.
    EXPECT_FALSE(scan_file(log, AgentType::Claude, kWindow, head.size()));
    // The bad line is 24 bytes long: 20 up to and including the quote that opens x, the 0xff byte,
    // the closing quote, the brace and the newline. Adding 24 therefore starts exactly at the user
    // line behind it.
    auto after = scan_file(log, AgentType::Claude, kWindow, head.size() + 24);
    ASSERT_TRUE(after);
    // The day is found although the pass starts beyond the head line: the working directory is
    // looked up from the top of the file, whatever the offset.
    EXPECT_EQ(after->days.begin()->second.messages, 1u);

    EXPECT_FALSE(scan_file(dir.path() / "missing.jsonl", AgentType::Claude, kWindow, 0));
}

TEST(ScanFile, WorkingDirectoryComesFromTheFirst32Lines) {
    TempDir dir;
    std::string filler;
    for (int i = 0; i < 31; ++i) filler += i == 3 ? "\xff not text\n" : "{\"type\":\"progress\"}\n";
    // The 33rd line carries the directory: too late, every line is consumed but none counted.
    std::string late = filler + kUserLine + "\n" + claude_head(dir.path()) + kUserLine + "\n";
    write_file(dir.path() / "late.jsonl", late);
    auto scan = scan_file(dir.path() / "late.jsonl", AgentType::Claude, kWindow, 0);
    ASSERT_FALSE(scan) << "line 4 is not text, so a pass from 0 is refused";
    std::string valid_late = late;
    valid_late[valid_late.find('\xff')] = 'x';
    write_file(dir.path() / "late.jsonl", valid_late);
    scan = scan_file(dir.path() / "late.jsonl", AgentType::Claude, kWindow, 0);
    ASSERT_TRUE(scan);
    EXPECT_TRUE(scan->days.empty());
    // The offset still reaches the end, so these lines are not read again by later passes.
    EXPECT_EQ(scan->offset, valid_late.size());

    // The 32nd line still counts, even after a line that is not text.
    std::string in_time = filler + claude_head(dir.path());
    write_file(dir.path() / "in_time.jsonl", in_time + kUserLine + "\n");
    // Starting behind the head keeps the bad fourth line out of the counted part. It is met only
    // while looking for the directory, where it is stepped over.
    scan = scan_file(dir.path() / "in_time.jsonl", AgentType::Claude, kWindow, in_time.size());
    ASSERT_TRUE(scan);
    EXPECT_EQ(scan->days.size(), 1u);

    // Codex takes it only from session_meta; other Codex lines may carry a plain cwd.
    write_file(dir.path() / "codex.jsonl", R"({"type":"session_meta","payload":{}})"
                                           "\n" +
                                               claude_head(dir.path()) + kUserLine + "\n");
    scan = scan_file(dir.path() / "codex.jsonl", AgentType::Codex, kWindow, 0);
    ASSERT_TRUE(scan);
    // The session_meta line here has an empty payload, so the directory comes from the plain cwd
    // on the second line. The day exists because the user line has a valid time; for Codex that
    // line counts no message.
    EXPECT_EQ(scan->days.size(), 1u);
}

// Checks a recorded Codex log in three ways: the sums of a full pass, agreement between the quick
// line reader and the full parser, and carrying on from stored totals.
TEST(ScanFile, CodexAsTheCliWritesIt) {
    // Two turns of Codex 0.169 (12/7 tokens each, 2 cached): four messages, the CLI's "tokens used"
    // of 34 (input without its cached part, plus output), whatever the running totals add up to.
    auto fixture = fs::path(MOSSWELL_SOURCE_DIR) / "tests/unit/fixtures/codex_0_169.jsonl";
    auto scan = scan_file(fixture, AgentType::Codex, kWindow, 0);
    ASSERT_TRUE(scan);
    // Adds up the days, so the expected figures hold whatever dates or directories the fixture's
    // lines carry.
    FileDay sum;
    for (const auto& [key, day] : scan->days) {
        sum.messages += day.messages;
        sum.input_tokens += day.input_tokens;
        sum.output_tokens += day.output_tokens;
        sum.cache_tokens += day.cache_tokens;
    }
    EXPECT_EQ(sum.messages, 4u);
    // Each of the two turns has 12 input tokens with 2 of them cached, so (12 - 2) * 2 = 20 input
    // and 2 * 2 = 4 cache.
    EXPECT_EQ(sum.input_tokens, 20u);
    EXPECT_EQ(sum.output_tokens, 14u);
    EXPECT_EQ(sum.cache_tokens, 4u);
    EXPECT_EQ(sum.input_tokens + sum.output_tokens, 34u);
    ASSERT_TRUE(scan->totals);
    // The totals handed back for storing use the same split as the days: input without its cached
    // part, then output, then cache.
    EXPECT_EQ(*scan->totals, (TokenTotals{20, 14, 4}));
    // Wherever the quick look settles one of these lines, the full parse agrees.
    std::string text = support::read_file(fixture);
    // The quick reader is told how many bytes may be read from the start of a line, and that may
    // reach past its end. The padding leaves 64 such bytes behind the last line too. It must come
    // before the loop, since append can move the buffer the views point into, and it holds no
    // newline, so the loop does not see it as a line.
    text.append(64, ' ');
    std::size_t settled = 0;
    for (std::size_t pos = 0, nl; (nl = text.find('\n', pos)) != std::string::npos; pos = nl + 1) {
        // The view includes the newline, and both readers below get the same view.
        std::string_view line(text.data() + pos, nl + 1 - pos);
        LineCount quick;
        auto look = quick_count_line(line, text.size() - pos, AgentType::Codex, kWindow, quick);
        // Unsure is always an acceptable answer: it means the quick look gives no verdict, so
        // there is nothing to compare.
        if (look == LineLook::Unsure) continue;
        ++settled;
        auto full = full_count_line(line, AgentType::Codex, kWindow);
        // Skip claims that the line adds nothing, so the full parse must return no count. With any
        // other verdict the two counts must be equal in full.
        if (look == LineLook::Skip)
            EXPECT_FALSE(full) << line;
        else
            EXPECT_TRUE(full && *full == quick) << line;
    }
    // Without a lower bound, a quick reader that answered Unsure to every line would pass this
    // test.
    EXPECT_GT(settled, 20u);

    // Read on from an offset, the totals stored with it stand for what came before.
    TempDir dir;
    auto log = dir.path() / "r.jsonl";
    std::string head = codex_head(dir.path());
    std::string second =
        R"({"type":"event_msg","timestamp":"2024-03-01T10:05:00Z","payload":{"type":"token_count","info":{"total_token_usage":{"input_tokens":150,"output_tokens":9,"cached_input_tokens":60}}}})"
        "\n";
    write_file(log, head + second);
    // The pass skips the head and is given 60, 7 and 40 as the totals so far. The event stands at
    // 150 - 60 = 90 uncached input, 9 output and 60 cached, so it adds 90 - 60 = 30, 9 - 7 = 2 and
    // 60 - 40 = 20.
    scan = scan_file(log, AgentType::Codex, kWindow, head.size(), TokenTotals{60, 7, 40});
    ASSERT_TRUE(scan);
    ASSERT_EQ(scan->days.size(), 1u);
    EXPECT_EQ(scan->days.begin()->second.input_tokens, 30u);
    EXPECT_EQ(scan->days.begin()->second.output_tokens, 2u);
    EXPECT_EQ(scan->days.begin()->second.cache_tokens, 20u);
}

// Sessions started in different subdirectories of one repository must share a project, so the path
// is lifted to the repository's top. The test runs the git program to make a real repository.
TEST(ProjectPath, SubdirectoryOfARepositoryCountsAsItsTop) {
    TempDir dir;
    auto repo = dir.path() / "repo";
    fs::create_directories(repo / "src" / "deep");
    ASSERT_EQ(support::run({"git", "init", "-q", repo.string()}).status, 0);
    EXPECT_EQ(project_path_for((repo / "src" / "deep").string()), repo.string());
    // A trailing slash must not make a second project out of the same directory.
    EXPECT_EQ(project_path_for(repo.string() + "/"), repo.string());
    // This directory is never created. A path that is not in a repository, or does not exist,
    // comes back unchanged, so logs of deleted projects keep their name.
    EXPECT_EQ(project_path_for((dir.path() / "plain").string()), (dir.path() / "plain").string());
    EXPECT_EQ(project_path_for("/no/such/dir"), "/no/such/dir");
}

TEST(ProjectName, LastComponentOrWholePath) {
    // The whole path is the fallback when the last component gives no usable name: for the root,
    // for "..", for an empty path and for bytes that are not UTF-8. A trailing slash or "." is
    // stepped over first, so "/a/b/." gives "b".
    const std::pair<std::string, std::string> cases[] = {
        {"/home/someone/work/app", "app"}, {"/home/someone/work/app/", "app"}, {"/", "/"},
        {"", ""},  {"/a/..", "/a/.."}, {"/a/\xff", "/a/\xff"}, {"/a/b/.", "b"}, {"rel", "rel"},
    };
    for (const auto& [path, name] : cases) EXPECT_EQ(project_name_of(path), name) << path;
}

// The two agents are searched differently: Claude logs exactly one directory below the root, Codex
// logs at any depth and through symbolic links.
TEST(Discovery, ClaudeOneLevelCodexRecursiveThroughLinksWithoutCycles) {
    TempDir dir;
    auto claude = dir.path() / "projects";
    write_file(claude / "top.jsonl", "");
    write_file(claude / "p1" / "a.jsonl", "");
    write_file(claude / "p1" / "a.json", "");
    write_file(claude / "p1" / ".jsonl", "");
    write_file(claude / "p1" / "deeper" / "b.jsonl", "");
    std::vector<DiscoveredFile> found;
    discover_claude(claude, found);
    // Only p1/a.jsonl qualifies. The others are directly in the root, have another extension,
    // consist of nothing but the extension, or lie one level too deep.
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].path, (claude / "p1" / "a.jsonl").string());
    EXPECT_EQ(found[0].agent, AgentType::Claude);

    auto codex = dir.path() / "sessions";
    write_file(codex / "2024" / "03" / "01" / "r.jsonl", "");
    write_file(dir.path() / "elsewhere" / "x.jsonl", "");
    fs::create_directory_symlink(dir.path() / "elsewhere", codex / "linked");
    // A link back to the root being walked. Following it without remembering visited directories
    // would never end, or would list r.jsonl again under a longer path.
    fs::create_directory_symlink(codex, codex / "2024" / "loop");
    found.clear();
    discover_codex(codex, found);
    std::vector<std::string> names;
    for (const auto& f : found) {
        EXPECT_EQ(f.agent, AgentType::Codex);
        // The path keeps the name of the link it was reached through, linked/x.jsonl, not the
        // place the link points to.
        names.push_back(fs::path(f.path).lexically_relative(codex).string());
    }
    // Directory listings come in no fixed order, so the names are sorted before they are compared.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"2024/03/01/r.jsonl", "linked/x.jsonl"}));

    found.clear();
    discover_codex(dir.path() / "missing", found);
    discover_claude(dir.path() / "missing", found);
    // A root that does not exist is the normal state for an agent that was never used; it yields
    // no files and no error.
    EXPECT_TRUE(found.empty());
}

// A real store in a temporary directory.
struct StoreFixture : ::testing::Test {
    TempDir dir;
    fs::path db_path = dir.path() / "store.sqlite";
    std::shared_ptr<store::Pool> pool;
    fs::path log = dir.path() / "log.jsonl";

    void SetUp() override {
        // options() is virtual and is called here rather than in a constructor, where an override
        // in a derived fixture would not be reached yet.
        auto p = store::Pool::open(db_path.string(), options());
        // A fatal failure in SetUp makes gtest skip the test body, so tests can use the pool
        // without checking it.
        ASSERT_TRUE(p) << p.error().message;
        pool = *p;
        ASSERT_TRUE(task_store::init_schema(*pool));
    }
    virtual store::PoolOptions options() { return {}; }

    // Goes through the separate sqlite3 program, so it sees only what the code under test has
    // committed. Columns come back joined by "|" and every row ends in a newline, which is the
    // form the expected strings take.
    std::string sql(const std::string& statement) {
        return support::run({"sqlite3", db_path.string(), statement}).output;
    }
    // One "date|sum" row per date, summed over files and projects. An empty string means that
    // there are no day rows.
    std::string messages() { return sql("SELECT date, SUM(messages) FROM activity_file_days GROUP BY date ORDER BY date"); }
    void index() { index_file_blocking(*pool, log, AgentType::Claude, kWindow); }
};

using IndexFile = StoreFixture;

// Follows one log through growing, shrinking and being emptied. The stored size and offset decide
// whether a pass carries on or starts over.
TEST_F(IndexFile, AddsOnlyWhatWasAppendedAndRecountsAShrunkFile) {
    std::string two = claude_head(dir.path()) + kUserLine + "\n" + kUserLine + "\n";
    write_file(log, two);
    index();
    index();  // nothing new: nothing added
    EXPECT_EQ(messages(), "2024-03-01|2\n");
    // Size and offset agree here because the file ends in a complete line; an unfinished last line
    // would leave the offset behind the size.
    EXPECT_EQ(sql("SELECT size, offset FROM activity_file_state"),
              std::to_string(two.size()) + "|" + std::to_string(two.size()) + "\n");

    write_file(log, two + R"({"type":"user","timestamp":"2024-03-02T10:00:00Z"})" + "\n");
    index();
    // The first day stays at 2: the pass started at the stored offset and read only the new line.
    EXPECT_EQ(messages(), "2024-03-01|2\n2024-03-02|1\n");

    // Shorter than the stored offset, so carrying on is impossible. The file is counted from 0 and
    // its old rows are replaced, which also removes the row for 2024-03-02.
    write_file(log, claude_head(dir.path()) + kUserLine + "\n");
    index();
    EXPECT_EQ(messages(), "2024-03-01|1\n");

    // Emptied: rows go, the stored offset stays, so the deletion repeats harmlessly.
    write_file(log, "");
    index();
    EXPECT_EQ(messages(), "");
    EXPECT_NE(sql("SELECT offset FROM activity_file_state"), "0\n");
}

TEST_F(IndexFile, CodexTotalsAreKeptWithTheOffset) {
    auto codex = dir.path() / ".codex" / "sessions" / "2024" / "03" / "01" / "r.jsonl";
    // Builds an event with running totals and no figures for the turn itself, so the count has to
    // come from the growth since the totals before it.
    auto total = [](int in, int out, int cached, const char* time) {
        return std::string(R"({"type":"event_msg","timestamp":"2024-03-01T)") + time +
               R"(Z","payload":{"type":"token_count","info":{"total_token_usage":{"input_tokens":)" + std::to_string(in) +
               R"(,"output_tokens":)" + std::to_string(out) + R"(,"cached_input_tokens":)" + std::to_string(cached) +
               "}}}}\n";
    };
    std::string first = codex_head(dir.path()) + total(100, 7, 40, "10:00:00");
    write_file(codex, first);
    index_file_blocking(*pool, codex, AgentType::Codex, kWindow);
    // 100 input with 40 cached is stored as 60 uncached, 7 output and 40 cache.
    EXPECT_EQ(sql("SELECT total_input, total_output, total_cache FROM activity_file_state"), "60|7|40\n");
    write_file(codex, first + total(150, 9, 60, "10:05:00"));
    index_file_blocking(*pool, codex, AgentType::Codex, kWindow);
    // The second pass adds 30, 2 and 20 to the first one's 60, 7 and 40. Had it started from zero
    // totals, it would have added all 90 input again and ended at 150.
    EXPECT_EQ(sql("SELECT SUM(input_tokens), SUM(output_tokens), SUM(cache_tokens) FROM activity_file_days"),
              "90|9|60\n");
}

TEST_F(IndexFile, ClaudeAnswerIdIsKeptWithTheOffset) {
    // One content block of an answer. Each block of the same answer repeats the full usage, so
    // counting by line would multiply it.
    auto block = [](const char* id, const char* time) {
        return std::string(R"({"type":"assistant","timestamp":"2024-03-01T)") + time + R"(Z","message":{"id":")" + id +
               R"(","usage":{"input_tokens":3,"output_tokens":4}}})" + "\n";
    };
    std::string first = claude_head(dir.path()) + block("msg_a", "10:00:00");
    write_file(log, first);
    index();
    EXPECT_EQ(sql("SELECT last_message_id FROM activity_file_state"), "msg_a\n");
    // The answer's next block lands after the refresh: it adds nothing; the next answer does.
    write_file(log, first + block("msg_a", "10:00:01") + block("msg_b", "10:00:02"));
    index();
    // msg_a and msg_b count once each: 2 messages, 2 * 3 input and 2 * 4 output. Without the
    // stored id, the msg_a block that opens the second pass would look new and give 3|9|12.
    EXPECT_EQ(sql("SELECT SUM(messages), SUM(input_tokens), SUM(output_tokens) FROM activity_file_days"), "2|6|8\n");
    EXPECT_EQ(sql("SELECT last_message_id FROM activity_file_state"), "msg_b\n");
}

// When counting rules change, stored counts made under the old ones are wrong, and dropping only
// the days would not help: with the offset kept, the old lines would not be read again. So both
// go, and the version in user_version makes sure that it happens once.
TEST(ActivityStore, RowsOfLogsCountedByEarlierRulesAreDroppedOnceWithTheirOffsets) {
    const std::string codex = "/h/.codex/sessions/2024/03/01/r.jsonl", claude = "/h/.claude/projects/-p/c.jsonl",
                      opencode = "/h/.local/share/opencode/opencode.db#ses_1";
    struct Case {
        const char* name;
        const char* version_before;  // nullptr: a store from before versions, without the totals columns
        std::vector<std::string> kept;
    };
    // The kept paths are listed in byte order, .claude before .codex before .local, because they
    // are compared with sorted query output. The OpenCode rows survive from every starting
    // version.
    const Case cases[] = {
        {"version 0: Codex and Claude logs are counted again", nullptr, {opencode}},
        {"version 1: Claude and Codex logs are counted again", "1", {opencode}},
        {"version 2: Codex logs are counted again", "2", {claude, opencode}},
        {"up to date: nothing is dropped", "3", {claude, codex, opencode}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        auto db = dir.path() / "store.sqlite";
        // Rebuilds the table as it stood at each version: no extra columns at 0, the totals from 1
        // on, last_message_id from 2 on. The text comparison works because the versions have one
        // digit.
        std::string totals = c.version_before ? ", total_input INTEGER, total_output INTEGER, total_cache INTEGER" : "";
        if (c.version_before && std::string(c.version_before) >= "2") totals += ", last_message_id TEXT";
        std::string values;
        std::string days;
        // Gives every path one state row and one day row. The extra columns are not named in the
        // insert, so they stay NULL.
        for (const auto& path : {codex, claude, opencode}) {
            values += std::string(values.empty() ? "" : ", ") + "('" + path + "', 9, 9, 'x')";
            days += std::string(days.empty() ? "" : ", ") + "('" + path + "', '/p', '2024-03-01', 2, 1, 1, 1, NULL)";
        }
        auto made = support::run(
            {"sqlite3", db.string(),
             "CREATE TABLE activity_file_state (file_path TEXT PRIMARY KEY, size INTEGER NOT NULL, offset INTEGER NOT "
             "NULL, updated_at TEXT NOT NULL" + totals + ");"
             "CREATE TABLE activity_file_days (file_path TEXT NOT NULL, project_path TEXT NOT NULL, date TEXT NOT NULL, "
             "messages INTEGER NOT NULL DEFAULT 0, input_tokens INTEGER NOT NULL DEFAULT 0, output_tokens INTEGER NOT "
             "NULL DEFAULT 0, cache_tokens INTEGER NOT NULL DEFAULT 0, last_activity TEXT, PRIMARY KEY (file_path, "
             "project_path, date));"
             "INSERT INTO activity_file_state (file_path, size, offset, updated_at) VALUES " + values + ";"
             "INSERT INTO activity_file_days VALUES " + days + ";"
             "PRAGMA user_version = " + (c.version_before ? c.version_before : "0")});
        ASSERT_EQ(made.status, 0) << made.output;
        // Stands for one start of the program. The pool is local to the lambda, so its hold on the
        // store ends with the call and the next call opens the file anew.
        auto open = [&] {
            auto p = store::Pool::open(db.string(), {});
            ASSERT_TRUE(p);
            EXPECT_TRUE(task_store::init_schema(**p));
        };
        // Lists state paths, then day paths, then whether last_message_id is NULL, then the
        // version. Asking for that column also shows that it was added, since the query would fail
        // without it.
        auto rows = [&] {
            return support::run({"sqlite3", db.string(),
                                 "SELECT file_path FROM activity_file_state ORDER BY 1; SELECT file_path FROM "
                                 "activity_file_days ORDER BY 1; SELECT last_message_id IS NULL FROM "
                                 "activity_file_state LIMIT 1; PRAGMA user_version"})
                .output;
        };
        std::string kept;
        for (const auto& path : c.kept) kept += path + "\n";
        // The kept paths appear twice, once for each table, followed by 1 for the NULL id and 3
        // for the version now reached.
        const std::string after = kept + kept + "1\n3\n";
        open();
        EXPECT_EQ(rows(), after);
        // Counted again from here on, the new rows stay on the next start.
        support::run({"sqlite3", db.string(),
                      "INSERT OR IGNORE INTO activity_file_state (file_path, size, offset, updated_at) VALUES ('" +
                          claude + "', 9, 9, 'x')"});
        // A second start on a store that is already at version 3 must not drop the Claude row just
        // inserted.
        open();
        std::vector<std::string> now = c.kept;
        // Where the Claude row had survived, the insert was ignored and the list already names it.
        // Otherwise it goes to the front, its place in the sort order.
        if (std::find(now.begin(), now.end(), claude) == now.end()) now.insert(now.begin(), claude);
        std::string state;
        for (const auto& path : now) state += path + "\n";
        // Only a state row was inserted, so the day paths are still the ones from `kept`.
        EXPECT_EQ(rows(), state + kept + "1\n3\n");
    }
}

// Days and offset have to be written in one transaction. The test makes the second half fail and
// expects the first half to vanish with it.
TEST_F(IndexFile, DayRowsLandOnlyTogetherWithTheOffset) {
    write_file(log, claude_head(dir.path()) + kUserLine + "\n");
    // RAISE(ABORT) makes the insert of the file's state fail, which stands in for any error
    // between writing the days and the offset.
    sql("CREATE TRIGGER refuse BEFORE INSERT ON activity_file_state BEGIN SELECT RAISE(ABORT, 'no'); END");
    index();
    index();
    EXPECT_EQ(messages(), "") << "days written without their offset would be added again next time";
    sql("DROP TRIGGER refuse");
    index();
    index();
    // One message after four passes: the two refused ones left nothing behind, and the last one
    // found nothing new.
    EXPECT_EQ(messages(), "2024-03-01|1\n");
}

// Several files are handed over together, but a failure must cost only the file it belongs to.
TEST_F(IndexFile, ARefusedFileInABatchLeavesTheOthersWritten) {
    std::vector<DiscoveredFile> files;
    for (const char* name : {"a.jsonl", "bad.jsonl", "c.jsonl"}) {
        write_file(dir.path() / name, claude_head(dir.path()) + kUserLine + "\n");
        files.push_back({(dir.path() / name).string(), AgentType::Claude, std::nullopt});
    }
    // The trigger refuses one file by name, and that file sits between two good ones, so both
    // earlier and later work is covered.
    sql("CREATE TRIGGER refuse BEFORE INSERT ON activity_file_state WHEN NEW.file_path LIKE '%bad.jsonl' "
        "BEGIN SELECT RAISE(ABORT, 'no'); END");
    boost::asio::thread_pool blocking(2);
    // The rows are read straight after this call, so it must not return before the writes are
    // done.
    index_files(*pool, blocking, files, kWindow);
    EXPECT_EQ(messages(), "2024-03-01|2\n");
    sql("DROP TRIGGER refuse");
    index_files(*pool, blocking, files, kWindow);
    index_files(*pool, blocking, files, kWindow);
    // The refused file is picked up by the next pass, while a.jsonl and c.jsonl, whose offsets
    // were stored, add nothing: 2 + 1 = 3.
    EXPECT_EQ(messages(), "2024-03-01|3\n");
    blocking.join();
}

// Shortens the wait for a locked store to 50 ms, so the pass made under the lock gives up quickly
// instead of holding up the test.
struct ShortWaitStore : StoreFixture {
    store::PoolOptions options() override {
        store::PoolOptions o;
        o.busy_timeout = milliseconds(50);
        return o;
    }
};

// If an offset that cannot be read were taken as 0, the whole file would be added again. The pass
// has to leave such a file alone until the store answers.
TEST_F(ShortWaitStore, ALockedStoreSkipsTheFileAndCountsItOnceLater) {
    write_file(log, claude_head(dir.path()) + kUserLine + "\n");
    index();
    write_file(log, claude_head(dir.path()) + kUserLine + "\n" + kUserLine + "\n");
    {
        // A connection of its own, outside the pool, so that its lock works against the pool's
        // connections.
        auto locker = store::Connection::open(db_path.string(), SQLITE_OPEN_READWRITE, milliseconds(0));
        ASSERT_TRUE(locker);
        ASSERT_TRUE((*locker)->execute("BEGIN EXCLUSIVE"));
        index();  // the offset cannot be read: skipped, not counted again from 0
        // Ends the lock before messages() runs, since the sqlite3 program would be held off by it
        // as well.
        ASSERT_TRUE((*locker)->execute("COMMIT"));
    }
    EXPECT_EQ(messages(), "2024-03-01|1\n");
    index();
    // 2 and not 3: the later pass carried on from the offset stored before the lock.
    EXPECT_EQ(messages(), "2024-03-01|2\n");
}

using ReadAggregates = StoreFixture;

// Rows are inserted by hand to reach values that indexing would not write: negative counts, a
// count beyond 32 bits, an unreadable time and dates outside the window. Thirty days from
// 2024-03-01 end on 2024-03-30.
TEST_F(ReadAggregates, ThirtyDaysPerProjectInByteOrder) {
    const sys_days start = sys_days(year{2024} / 3 / 1);
    sql("INSERT INTO activity_file_days VALUES "
        "('f1','/w/b','2024-03-20',2,10,20,30,'2024-03-20T10:00:00+00:00'),"
        "('f2','/w/b','2024-03-20',3,1,1,1,'2024-03-20T11:00:00.5+00:00'),"
        "('f1','/w/b','2024-03-27',-4,-1,5,0,'garbage'),"
        "('f1','/w/B','2024-03-30',4294967297,0,0,0,NULL),"
        "('f3','/w/future','2024-04-05',9,9,9,9,'2024-04-05T00:00:00+00:00'),"
        "('f3','/w/old','2024-02-29',9,9,9,9,'2024-02-29T00:00:00+00:00')");
    auto projects = read_aggregates_blocking(*pool, start);
    // /w/old is missing because its only row is dated the day before the start.
    ASSERT_EQ(projects.size(), 3u);
    // Byte order puts the capital B before b, and paths that differ only in case remain separate
    // projects.
    EXPECT_EQ(projects[0].project_path, "/w/B");
    EXPECT_EQ(projects[1].project_path, "/w/b");
    EXPECT_EQ(projects[2].project_path, "/w/future");

    const auto& b = projects[1];
    EXPECT_EQ(b.project_name, "b");
    ASSERT_EQ(b.days.size(), 30u);
    EXPECT_EQ(b.days.front().date, "2024-03-01");
    EXPECT_EQ(b.days.back().date, "2024-03-30");
    // Index 19 is 2024-03-20, where the rows of two files add up: 2 + 3 messages and 10 + 1 input.
    EXPECT_EQ(b.days[19].messages, 5u);
    EXPECT_EQ(b.days[19].input_tokens, 11u);
    // Index 26 is 2024-03-27. Its negative counts read as 0 rather than wrapping to huge unsigned
    // values or lowering the totals, while the 5 output tokens of the same row still count.
    EXPECT_EQ(b.days[26].messages, 0u);
    EXPECT_EQ(b.days[26].output_tokens, 5u);
    EXPECT_EQ(b.total_messages, 5u);
    // Input 11, output 20 + 1, cache 30 + 1 and the 5 output tokens of 2024-03-27 make 68. Cache
    // tokens are part of the total.
    EXPECT_EQ(b.total_tokens, 11u + 21 + 31 + 5);
    ASSERT_TRUE(b.last_activity);
    // The latest readable time wins across files; the unreadable one from a later day is ignored.
    EXPECT_EQ(util::format_rfc3339_z(*b.last_activity), "2024-03-20T11:00:00.500Z");

    // 4294967297 is 2^32 + 1, so its low 32 bits are 1.
    EXPECT_EQ(projects[0].days[29].messages, 1u) << "messages keep their low 32 bits";
    EXPECT_FALSE(projects[0].last_activity);

    // Future rows show the project and its last activity, not in the 30 days.
    EXPECT_EQ(projects[2].total_tokens, 0u);
    EXPECT_TRUE(projects[2].last_activity);
}

// Having no home directory and having a home without logs both give an empty list, not an error.
TEST_F(ReadAggregates, CollectWithoutHomeOrLogsIsEmpty) {
    boost::asio::thread_pool blocking(2);
    const sys_days today = sys_days(year{2024} / 3 / 30);
    EXPECT_TRUE(collect_blocking(*pool, blocking, std::nullopt, today).empty());
    EXPECT_TRUE(collect_blocking(*pool, blocking, dir.path(), today).empty());
    blocking.join();
}

using Keeping = StoreFixture;

// The keeper with a clock that runs from a few seconds before midnight UTC: what is appended is
// counted without a new start, and at midnight the 30 days move on by one.
TEST_F(Keeping, CountsWhatIsAppendedAndMovesTheWindowAtMidnight) {
    // Six seconds before midnight: the first computation and the recount have to finish within
    // that time for their dates to match, and the wait for midnight stays short.
    const auto origin = sys_days(year{2024} / 3 / 30) + hours(23) + minutes(59) + seconds(54);
    const auto began = steady_clock::now();
    Keeper::Options options;
    options.home = dir.path();
    // Simulated time moves at real speed from the origin. The lambda captures by value, so it does
    // not depend on this function's local variables.
    options.clock = [=] { return util::Timestamp(origin + (steady_clock::now() - began)); };
    options.settle = milliseconds(50);
    // Starts without a value, which `on` and `last_day` report as -1 and an empty string until a
    // summary is published.
    auto cache = std::make_shared<Shared<ActivitySummary>>(std::nullopt);
    auto refreshing = std::make_shared<std::atomic<bool>>(true);
    auto blocking = std::make_shared<boost::asio::thread_pool>(2);
    const fs::path work = dir.path() / "work";
    fs::create_directories(work);
    const fs::path claude_log = dir.path() / ".claude" / "projects" / "p" / "a.jsonl";
    auto user = [](const char* ts) { return std::string(R"({"type":"user","timestamp":")") + ts + "\"}\n"; };
    // One message on the first and one on the last of the 30 days ending 2024-03-30, so that the
    // move by one day shows at both ends.
    write_file(claude_log, claude_head(work) + user("2024-03-01T10:00:00Z") + user("2024-03-30T10:00:00Z"));

    // The messages of one day of the published summary (-1 when that day is not in the 30).
    auto on = [&](const std::string& date) -> long {
        auto summary = cache->load();
        // Two projects would also give -1, so a log filed under an unexpected path shows up as a
        // failed check.
        if (!summary->has_value() || (*summary)->size() != 1) return -1;
        for (const auto& d : (**summary)[0].days)
            if (d.date == date) return d.messages;
        return -1;
    };
    auto last_day = [&] {
        auto summary = cache->load();
        return summary->has_value() && !(*summary)->empty() ? (**summary)[0].days.back().date : std::string();
    };

    Keeper keeper(pool, cache, refreshing, blocking, options);
    keeper.logs_changed();  // before the first computation: nothing to do yet
    keeper.start();
    // The flag starts as true and is cleared when the first summary is ready, so the checks below
    // do not run against an empty cache.
    ASSERT_TRUE(support::wait_until([&] { return !refreshing->load(); }, milliseconds(5000)));
    EXPECT_EQ(last_day(), "2024-03-30");
    EXPECT_EQ(on("2024-03-01"), 1);
    EXPECT_EQ(on("2024-03-30"), 1);

    // The temporary stream is closed at the end of this statement, so the line is in the file
    // before the keeper is told about it.
    std::ofstream(claude_log, std::ios::app) << user("2024-03-30T11:00:00Z");
    keeper.logs_changed();
    EXPECT_TRUE(support::wait_until([&] { return on("2024-03-30") == 2; }, milliseconds(3000)));
    EXPECT_FALSE(refreshing->load()) << "only the first computation is announced";

    // No change is reported between the last recount and this point; the clock alone has to move
    // the window.
    ASSERT_TRUE(support::wait_until([&] { return last_day() == "2024-03-31"; }, milliseconds(15000)));
    // The 30 days now run from 2024-03-02 to 2024-03-31, so the first day is gone altogether,
    // while the new last day exists with a count of 0.
    EXPECT_EQ(on("2024-03-01"), -1);
    EXPECT_EQ(on("2024-03-30"), 2);
    EXPECT_EQ(on("2024-03-31"), 0);
    // The message of 2024-03-01 has left the total together with its day, leaving the two of
    // 2024-03-30.
    EXPECT_EQ((**cache->load())[0].total_messages, 2u);

    // A recount that finds nothing new leaves the published summary as it is.
    auto before = cache->load();
    keeper.logs_changed();
    // Much longer than the 50 ms settle time, so the recount has room to run before the check.
    std::this_thread::sleep_for(milliseconds(500));
    // Compares what load() points to, not the contents: an equal summary published anew would fail
    // here.
    EXPECT_EQ(cache->load(), before);
}

}  // namespace
