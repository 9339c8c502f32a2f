#include <sys/resource.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "platform/memory.hpp"
#include "platform/open_files.hpp"
#include "platform/proc_args.hpp"
#include "util/child_process.hpp"
#include "util/text.hpp"

namespace {

using Args = std::vector<std::string>;

// An argument area as the kernel lays it out: argc, the executable path, NUL padding, the
// arguments, then the environment.
std::string area(int argc, std::string_view rest) {
    std::string out(sizeof argc, '\0');
    std::memcpy(out.data(), &argc, sizeof argc);
    out.append(rest);
    return out;
}

TEST(ArgumentArea, ParsesWhateverTheProcessLeftThere) {
    using namespace std::literals;
    const std::string normal = area(3, "/usr/bin/node\0\0\0\0node\0server.js\0--port=3000\0PATH=/bin\0HOME=/\0"sv);
    struct Case {
        const char* what;
        std::string area;
        Args expected;
    };
    const std::vector<Case> cases = {
        {"normal: the environment after argc arguments is left out", normal, {"node", "server.js", "--port=3000"}},
        {"no padding, an empty argument", area(2, "/bin/sh\0sh\0\0X=1\0"sv), {"sh", ""}},
        {"argc 0", area(0, "/bin/sh\0\0\0sh\0"sv), {}},
        {"negative argc", area(-1, "/bin/sh\0sh\0"sv), {}},
        {"huge argc stops at the end of the area", area(INT_MAX, "/bin/sh\0sh\0-c\0"sv), {"sh", "-c"}},
        {"empty", "", {}},
        {"shorter than argc", "\3\0"s, {}},
        {"no NUL at all after argc", area(1, "/bin/sh"), {}},
        {"no NUL at all", std::string(64, 'x'), {}},
        {"cut inside the padding", area(1, "/bin/sh\0\0"sv), {}},
        {"cut inside an argument", area(2, "/bin/sh\0sh\0scr"sv), {"sh", "scr"}},
        {"raw bytes become U+FFFD", area(2, "/bin/\xff\0caf\xc3\xa9\0a\xff\xfe" "b\0"sv),
         {"caf\xc3\xa9", "a\xef\xbf\xbd\xef\xbf\xbd" "b"}},
    };
    for (const auto& c : cases) EXPECT_EQ(platform::parse_procargs2(c.area), c.expected) << c.what;
    // Every cut of the normal area: never more than the arguments, each one a prefix of its own.
    const Args full = platform::parse_procargs2(normal);
    for (std::size_t n = 0; n <= normal.size(); ++n) {
        Args got = platform::parse_procargs2(std::string_view(normal).substr(0, n));
        ASSERT_LE(got.size(), full.size()) << n;
        for (std::size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(full[i].compare(0, got[i].size(), got[i]), 0) << n;
            if (i + 1 < got.size()) {
                EXPECT_EQ(got[i], full[i]) << n;
            }
        }
    }
}

TEST(Utf8Lossy, ReplacesEachMaximalInvalidPartOnce) {
    const std::string r = "\xef\xbf\xbd";
    struct Case {
        std::string in, out;
    };
    const std::vector<Case> cases = {
        {"plain", "plain"},
        {"caf\xc3\xa9", "caf\xc3\xa9"},
        {"a\xff" "b", "a" + r + "b"},
        {"\xe2\x82" "x", r + "x"},                  // a three-byte sequence cut short: one
        {"\xf0\x9f\x98", r},                        // a four-byte one cut at the end
        {"\xe0\x80\xaf", r + r + r},                // overlong: the second byte is not allowed
        {"\xed\xa0\x80", r + r + r},                // a surrogate
        {"\xf4\x90\x80\x80", r + r + r + r},        // above U+10FFFF
        {"\xc0\xaf", r + r},
        {"\x80\x80", r + r},                        // lone continuation bytes
        {"\xf0\x9f\x98\xa9\xf0\x9f", "\xf0\x9f\x98\xa9" + r},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(util::to_utf8_lossy(c.in), c.out) << c.in;
        EXPECT_TRUE(util::is_valid_utf8(util::to_utf8_lossy(c.in)));
    }
}

TEST(FindLastByte, FindsTheLastOrNone) {
    const std::string text = "a\nbb\nccc";
    EXPECT_EQ(platform::find_last_byte(text.data(), '\n', text.size()), text.data() + 4);
    EXPECT_EQ(platform::find_last_byte(text.data(), '\n', 4), text.data() + 1);
    EXPECT_EQ(platform::find_last_byte(text.data(), '\n', 1), nullptr);
    EXPECT_EQ(platform::find_last_byte(text.data(), 'a', 0), nullptr);
}

// Restores PATH when a case has changed it.
class SavedPath {
public:
    SavedPath() {
        if (const char* p = std::getenv("PATH")) saved_ = p;
    }
    ~SavedPath() {
        if (saved_) ::setenv("PATH", saved_->c_str(), 1);
        else ::unsetenv("PATH");
    }

private:
    std::optional<std::string> saved_;
};

TEST(SystemProgram, FoundInTheSystemPathWhenPathLacksIt) {
    SavedPath saved;
    ::setenv("PATH", "/nonexistent", 1);
    EXPECT_FALSE(util::resolve_program("sh"));
    auto sh = util::resolve_system_program("sh");
    ASSERT_TRUE(sh) << sh.error().message;
    EXPECT_EQ(sh->substr(sh->size() - 3), "/sh");

    ::unsetenv("PATH");
    EXPECT_TRUE(util::resolve_system_program("sh"));
    auto missing = util::resolve_system_program("no-such-program-anywhere");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message, "No such file or directory (os error 2)");
    EXPECT_EQ(*util::resolve_system_program("./relative"), "./relative");
}

TEST(OpenFiles, SoftLimitRaisedTowardsTheHardOne) {
    struct rlimit before {};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
    std::uint64_t now = platform::raise_open_file_limit();
    struct rlimit after {};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &after), 0);
    EXPECT_EQ(now, after.rlim_cur == RLIM_INFINITY ? UINT64_MAX : std::uint64_t(after.rlim_cur));
    EXPECT_GE(after.rlim_cur, before.rlim_cur) << "never lowered";
    EXPECT_EQ(after.rlim_max, before.rlim_max);
    if (before.rlim_max != RLIM_INFINITY) {
        EXPECT_GE(after.rlim_cur, std::min<rlim_t>(before.rlim_max, platform::open_files_ceiling()));
    }
}

}  // namespace
