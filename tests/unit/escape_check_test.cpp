// Every escape kernel this machine can run must give the byte loop's answer.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "project_activity/escape_check.hpp"

namespace {

using project_activity::EscapeKernel;

const char* name_of(EscapeKernel k) {
    switch (k) {
        case EscapeKernel::Bytes: return "bytes";
        case EscapeKernel::Sse2: return "sse2";
        case EscapeKernel::Avx512: return "avx512";
        case EscapeKernel::Neon: return "neon";
    }
    return "?";
}

// `text` from byte `column` on, in a line of plain letters at least `length` long.
std::string at(std::size_t column, const std::string& text, std::size_t length = 256) {
    std::string line(column, 'a');
    line += text;
    if (line.size() < length) line.resize(length, 'a');
    return line;
}

struct EscapeCase {
    const char* name;
    std::string line;
    bool ok;
};

TEST(EscapeCheck, EveryKernelAgreesWithTheTable) {
    const std::string run64(64, '\\');
    const EscapeCase cases[] = {
        {"empty", "", true},
        {"no backslash in whole blocks", std::string(200, 'x'), true},
        {"every simple escape", R"(\" \\ \/ \b \f \n \r \t)", true},
        {"a letter that is no escape", R"(\q)", false},
        {"a backslash ending the line", "abc\\", false},
        {"bad escape at 62", at(62, R"(\q)"), false},
        {"bad escape at 63, its letter in the next block", at(63, R"(\q)"), false},
        {"bad escape at 64", at(64, R"(\q)"), false},
        {"bad escape at 200, in the tail", at(200, R"(\q)", 210), false},
        {"bad escape in a later whole block", at(200, R"(\q)"), false},
        {"good escape split at 63/64", at(63, R"(\n)"), true},
        {"escaped backslash split at 63/64", at(63, R"(\\)"), true},
        {"three backslashes then a letter across the edge", at(62, R"(\\\q)"), false},
        {"three backslashes then a quote across the edge", at(62, R"(\\\")"), true},
        {"\\u with four hex digits", R"(\u00e9 \uFFFF \u001b)", true},
        {"\\u split across the edge", at(61, R"(\u00E9)"), true},
        {"\\u with a bad digit", at(60, R"(\u12G4)"), false},
        {"\\u cut short by the line end", "ab\\u12", false},
        {"\\u of a lone surrogate half", at(62, R"(\ud800)"), false},
        {"\\u of a low surrogate half", R"(\uDC00)", false},
        {"\\u just below the surrogates", R"(\ud7ff)", true},
        {"a run of 64 backslashes on a block edge", at(0, run64), true},
        {"a run of 64 backslashes across an edge", at(30, run64), true},
        {"a run of 65 backslashes then a letter", at(30, run64 + "\\x"), false},
        {"a run of 65 backslashes then n", at(30, run64 + "\\n"), true},
        {"a run of 130 across three blocks", at(70, std::string(130, '\\')), true},
        {"a run of 129 to the line end", at(127, std::string(129, '\\'), 0), false},
        {"escaped state carried into the tail", at(63, "\\", 0) + "n", true},
        {"escape pending at the very end of a whole block", at(63, "\\", 0), false},
    };
    for (EscapeKernel kernel : project_activity::available_escape_kernels()) {
        SCOPED_TRACE(name_of(kernel));
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            EXPECT_EQ(project_activity::escapes_ok(c.line, kernel), c.ok);
        }
    }
    for (const auto& c : cases) EXPECT_EQ(project_activity::escapes_ok(c.line), c.ok) << c.name;
}

// Lines made of the characters escapes turn on, so that runs and their ends fall everywhere
// in and around the blocks.
TEST(EscapeCheck, EveryKernelAgreesWithTheByteLoopOnManyLines) {
    const char alphabet[] = {'\\', '\\', '\\', 'n', 'u', 'q', '0', 'd', '8', 'a'};
    std::uint64_t state = 0x9E3779B97F4A7C15ULL;
    auto next = [&] {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        return state;
    };
    const auto kernels = project_activity::available_escape_kernels();
    for (int n = 0; n < 20000; ++n) {
        std::string line(next() % 260, 'a');
        for (char& ch : line) ch = alphabet[next() % sizeof alphabet];
        const bool expected = project_activity::escapes_ok(line, EscapeKernel::Bytes);
        for (EscapeKernel kernel : kernels) {
            ASSERT_EQ(project_activity::escapes_ok(line, kernel), expected) << name_of(kernel) << ": " << line;
        }
    }
}

}  // namespace
