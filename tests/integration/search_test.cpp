#include <sys/stat.h>

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "platform/child_process.hpp"
#include "support/daemon.hpp"
#include "support/search_logs.hpp"

namespace {

using namespace support;
using nlohmann::json;

std::string encode(const std::string& s) {
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : s) {
        if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

fs::path claude_root(const fs::path& home) { return home / ".claude" / "projects"; }
fs::path codex_root(const fs::path& home) { return home / ".codex" / "sessions"; }

// Ripgrep where the system keeps it: /usr/bin on Debian, Homebrew's folder on a Mac.
std::string ripgrep() {
    auto rg = platform::resolve_system_program("rg");
    return rg ? *rg : "rg";
}

// A copy of the daemon with a "mosswell-search" beside it that logs its command line, waits
// `delay`, then runs ripgrep.
struct DaemonWithTool {
    DaemonWithTool(const fs::path& home, const std::string& delay = "0") {
        fs::copy_file(MOSSWELL_DAEMON_PATH, bin.path() / "mosswell-daemon");
        log = bin.path() / "tool.log";
        write_file(bin.path() / "mosswell-search",
                   "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\" >> '" + log.string() +
                       "'; done\nprintf '====\\n' >> '" + log.string() + "'\nsleep " + delay +
                       "\nexec '" + ripgrep() + "' \"$@\"\n");
        ::chmod((bin.path() / "mosswell-search").c_str(), 0755);
        Daemon::Options options;
        options.binary = (bin.path() / "mosswell-daemon").string();
        daemon.emplace(home, options);
    }
    std::string take_log() {
        std::string text = fs::exists(log) ? read_file(log) : "";
        fs::remove(log);
        return text;
    }
    TempDir bin;
    fs::path log;
    std::optional<Daemon> daemon;
};

TEST(SearchApi, FindsClaudeThenCodexSessionsWithNamesAndExcerpts) {
    TempDir home;
    auto claude = claude_root(home.path());
    auto codex = codex_root(home.path());
    auto c1 = claude / "-work-shared" / "c1.jsonl";
    auto c2 = claude / "-x" / "c2.jsonl";
    auto c4 = claude / "-x" / "c4.jsonl";
    auto xa = codex / "2025" / "01" / "01" / "rollout-a.jsonl";
    auto xb = codex / "2025" / "01" / "02" / "rollout-b.jsonl";
    write_file(c1, claude_line("ignored", "/elsewhere") + claude_line("Rocket one", "/work/shared") +
                       claude_line("rocket\ntwo") + claude_line("rocket three"));
    write_file(c2, claude_line("a rocket without a directory, abc"));
    write_file(claude / "-x" / "c3.jsonl", claude_line("rocket") + "rocket, but not JSON\n");
    write_file(c4, claude_line("the A.C unit"));
    write_file(claude / "-x" / "c5.jsonl", claude_line("rocket in a file that is not UTF-8") + "\xC0\xAF\n");
    write_file(xa, codex_meta({{"id", "codex-a"}, {"thread_name", "Shared"}, {"cwd", "/work/c"},
                               {"instructions", "rocket science"}}) +
                       codex_message("rocket launch"));
    write_file(xb, codex_meta({{"id", "ignored"}, {"cwd", "/w"}}) + codex_message("ROCKET b"));
    Daemon daemon(home.path());

    auto res = daemon.get("/search?q=rocket");
    ASSERT_EQ(res.status, 200u) << res.body;
    json expected = {{"results",
                      {{{"agentType", "claude"}, {"cwd", nullptr}, {"filePath", c2.string()}, {"id", "c2"},
                        {"sessionName", "claude session"}, {"snippet", "a rocket without a directory, abc"}},
                       {{"agentType", "codex"}, {"cwd", nullptr}, {"filePath", xb.string()}, {"id", "rollout-b"},
                        {"sessionName", "codex session"}, {"snippet", "ROCKET b"}},
                       {{"agentType", "claude"}, {"cwd", "/work/shared"}, {"filePath", c1.string()}, {"id", "c1"},
                        {"sessionName", "shared"}, {"snippet", "Rocket one \u2026 rocket two"}},
                       {{"agentType", "codex"}, {"cwd", "/work/c"}, {"filePath", xa.string()}, {"id", "codex-a"},
                        {"sessionName", "Shared"}, {"snippet", "rocket launch"}}}}};
    EXPECT_EQ(res.json(), expected);
    EXPECT_EQ(res.body.find("{\"agentType\""), 12u) << "members in byte order";

    struct Case {
        std::string query;
        std::vector<std::string> ids;
    } cases[] = {
        {"q=(", {}},                       // the tool rejects the pattern
        {"q=a.c", {"c4"}},                 // "abc" matches the pattern but is not the text
        {"q=" + encode("--files"), {}},    // a pattern, never an option
        {"q=rocket&other=1&other=2", {"c2", "rollout-b", "c1", "codex-a"}},
        {"q=" + encode("rocket\nthree"), {}},  // the raw line holds an escaped line break
    };
    for (const auto& c : cases) {
        auto r = daemon.get("/search?" + c.query);
        ASSERT_EQ(r.status, 200u) << c.query;
        auto body = r.json();
        std::vector<std::string> ids;
        for (const auto& item : body["results"]) ids.push_back(item["id"]);
        EXPECT_EQ(ids, c.ids) << c.query;
    }

    struct Rejection {
        std::string query;
        std::string body;
    } rejections[] = {
        {"", "missing field `q`"},
        {"limit=5", "missing field `q`"},
        {"q=a&q=b", "duplicate field `q`"},
        {"q=a&limit=ten", "invalid digit found in string"},
        {"q=a&limit=-1", "invalid digit found in string"},
        {"limit=&q=a", "cannot parse integer from empty string"},
        {"q=a&limit=18446744073709551616", "number too large to fit in target type"},
    };
    for (const auto& r : rejections) {
        auto got = daemon.get("/search?" + r.query);
        EXPECT_EQ(got.status, 400u) << r.query;
        EXPECT_EQ(got.body, "Failed to deserialize query string: " + r.body) << r.query;
    }
}

TEST(SearchApi, LimitsCutTheCandidatesAndClaudeFillingThemSkipsCodex) {
    TempDir home;
    for (int i = 0; i < 105; ++i) {
        std::string n = std::to_string(1000 + i);
        write_file(claude_root(home.path()) / "-p" / (n + ".jsonl"), claude_line("comet number " + n, "/p/proj" + n));
    }
    write_file(codex_root(home.path()) / "2025" / "x.jsonl", codex_message("comet and nebula"));
    DaemonWithTool t(home.path());
    auto& daemon = *t.daemon;
    const std::string claude_args = "-i\n-l\n--glob=*.jsonl\n--\ncomet\n" + claude_root(home.path()).string() + "\n====\n";

    struct Case {
        std::string query;
        std::size_t count;
    } cases[] = {{"q=comet", 50}, {"q=comet&limit=0", 1}, {"q=comet&limit=7", 7}, {"q=comet&limit=500", 100}};
    for (const auto& c : cases) {
        auto res = daemon.get("/search?" + c.query);
        ASSERT_EQ(res.status, 200u) << c.query;
        auto results = res.json()["results"];
        EXPECT_EQ(results.size(), c.count) << c.query;
        std::vector<std::string> names;
        for (const auto& r : results) names.push_back(r["sessionName"]);
        EXPECT_TRUE(std::is_sorted(names.begin(), names.end())) << c.query;
        for (const auto& r : results) EXPECT_EQ(r["agentType"], "claude") << c.query;
        EXPECT_EQ(t.take_log(), claude_args) << "the Codex tree is never searched: " << c.query;
    }

    // Fewer Claude results than the limit: the Codex tree comes next.
    auto res = daemon.get("/search?q=nebula");
    ASSERT_EQ(res.status, 200u);
    ASSERT_EQ(res.json()["results"].size(), 1u);
    EXPECT_EQ(res.json()["results"][0]["id"], "x");
    EXPECT_EQ(t.take_log(), "-i\n-l\n--glob=*.jsonl\n--\nnebula\n" + claude_root(home.path()).string() +
                                "\n====\n-i\n-l\n--glob=*.jsonl\n--\nnebula\n" + codex_root(home.path()).string() +
                                "\n====\n");

    // The query reaches the tool as one argument, never through a shell.
    const std::string hostile = "-e $(touch " + (home.path() / "PWNED").string() + ") 'x' \"y\";`id`";
    res = daemon.get("/search?q=" + encode(hostile));
    EXPECT_EQ(res.status, 200u);
    EXPECT_EQ(res.body, R"({"results":[]})");
    EXPECT_FALSE(fs::exists(home.path() / "PWNED"));
    auto log = t.take_log();
    EXPECT_NE(log.find("--\n" + hostile + "\n" + claude_root(home.path()).string() + "\n====\n"), std::string::npos)
        << log;
}

TEST(SearchApi, BadQueriesAndBadFilesGetClearAnswers) {
    TempDir home;
    auto claude = claude_root(home.path());
    write_file(claude / "-p" / "good.jsonl", claude_line("--files and a flare"));
    write_file(claude / "-p" / "latin1.jsonl", claude_line("flare") + "caf\xE9 flare\n");
    // Half a gigabyte of history with the only hit at its end.
    {
        std::ofstream big(claude / "-p" / "big.jsonl", std::ios::binary);
        std::string filler = claude_line(std::string(1000, 'z'), "/p/big");
        for (std::size_t written = 0; written < 500u * 1024 * 1024; written += filler.size()) big << filler;
        big << claude_line("the last flare", "/p/big");
    }
    Daemon daemon(home.path());

    auto ids = [&](const std::string& target) {
        auto res = daemon.get(target);
        EXPECT_EQ(res.status, 200u) << target.substr(0, 80);
        std::vector<std::string> out;
        if (res.status != 200) return out;
        auto body = res.json();
        for (const auto& r : body["results"]) out.push_back(r["id"]);
        return out;
    };
    EXPECT_EQ(ids("/search?q=flare"), (std::vector<std::string>{"big", "good"}));
    EXPECT_EQ(ids("/search?q=--files"), (std::vector<std::string>{"good"}));
    EXPECT_EQ(ids("/search?q=" + std::string(60 * 1024, 'f')), std::vector<std::string>{});
    EXPECT_EQ(ids("/search?q=fl%00are"), std::vector<std::string>{});
    EXPECT_EQ(ids("/search?q=%01%1B%7F%FF"), std::vector<std::string>{});
    EXPECT_EQ(ids("/search?q="), (std::vector<std::string>{"big", "good"}));

    // Beyond what the server reads as a request head: a refusal, and the daemon goes on.
    auto huge = daemon.get("/search?q=" + std::string(100 * 1024, 'f'));
    EXPECT_GE(huge.status, 400u);
    EXPECT_EQ(daemon.get("/status").status, 200u);
}

TEST(SearchApi, ConcurrentSearchesAllAnswerAndTheApiStaysResponsive) {
    TempDir home;
    write_file(claude_root(home.path()) / "-p" / "s.jsonl", claude_line("parallel work", "/p/par"));
    DaemonWithTool t(home.path(), "0.5");
    auto& daemon = *t.daemon;

    std::atomic<int> finished{0}, good{0};
    std::vector<std::thread> clients;
    for (int i = 0; i < 20; ++i)
        clients.emplace_back([&] {
            auto res = daemon.get("/search?q=parallel");
            if (res.status == 200 && res.json()["results"].size() == 1) ++good;
            ++finished;
        });
    ASSERT_TRUE(wait_until([&] { return fs::exists(t.log); }));
    auto status = daemon.get("/status");
    int finished_when_answered = finished.load();
    for (auto& c : clients) c.join();
    EXPECT_EQ(status.status, 200u);
    EXPECT_LT(finished_when_answered, 20) << "the status answer waited for the searches";
    EXPECT_EQ(good.load(), 20);
}

// Searches whose tool hangs hold only the threads of their own: the task board keeps answering.
TEST(SearchApi, HungSearchesDoNotHoldUpTheTaskBoard) {
    TempDir home;
    write_file(claude_root(home.path()) / "-p" / "s.jsonl", claude_line("stuck work", "/p/stuck"));
    DaemonWithTool t(home.path(), "60");
    auto& daemon = *t.daemon;

    std::vector<std::thread> clients;
    for (int i = 0; i < 20; ++i)
        clients.emplace_back([&] {
            try {
                daemon.get("/search?q=stuck");
            } catch (const std::exception&) {
                // The daemon is killed under the searches still waiting.
            }
        });
    ASSERT_TRUE(wait_until([&] { return fs::exists(t.log); }));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));

    auto started = std::chrono::steady_clock::now();
    auto created = daemon.post_json("/tasks", R"({"title":"still here"})");
    auto listed = daemon.get("/tasks");
    auto took = std::chrono::steady_clock::now() - started;
    EXPECT_EQ(created.status, 201u) << created.body;
    EXPECT_EQ(listed.status, 200u);
    EXPECT_EQ(listed.json()["tasks"].size(), 1u);
    EXPECT_LT(took, std::chrono::seconds(3));

    daemon.kill();
    for (auto& c : clients) c.join();
}

}  // namespace
