#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "search/matcher.hpp"
#include "util/text.hpp"

namespace {

using search::Matcher;

// What the matcher must answer: the lower-cased line holds the lower-cased query.
bool folded_contains(std::string_view hay, std::string_view q) {
    return util::to_lower_unicode(hay).find(util::to_lower_unicode(q)) != std::string::npos;
}

std::vector<std::string> matching_lines(std::string_view q, std::string_view block) {
    Matcher m(q);
    std::vector<std::string> out;
    m.for_each_matching_line(block, [&](std::string_view line) {
        out.emplace_back(line);
        return true;
    });
    return out;
}

std::vector<std::string> expected_lines(std::string_view q, std::string_view block) {
    std::vector<std::string> out;
    util::for_each_line(block, [&](std::string_view line) {
        if (folded_contains(line, q)) out.emplace_back(line);
        return true;
    });
    return out;
}

const std::string kKelvin = "\xE2\x84\xAA", kDottedI = "\xC4\xB0";

struct Case {
    const char* name;
    std::string line;
    std::string q;
    bool found;
};

const Case kCases[] = {
    {"ASCII, other case", "Needle in a HAYSTACK", "haystack", true},
    {"ASCII, absent", "needle in a haystack", "thread", false},
    {"query of upper-case ASCII", "the word Agent here", "AGENT", true},
    {"empty query matches anything", "whatever", "", true},
    {"empty query matches an empty line", "", "", true},
    {"KELVIN SIGN lower-cases to k", "5 " + kKelvin + "elvin", "kelvin", true},
    {"KELVIN SIGN found by an ASCII query of its own", kKelvin, "K", true},
    {"a query with KELVIN SIGN finds k", "kelvin", kKelvin + "elvin", true},
    {"dotted capital I lower-cases to i + combining dot", kDottedI + "stanbul", "i\xCC\x87stanbul", true},
    {"dotted capital I holds an ASCII i", "D" + kDottedI + "YARBAKIR", "di", true},
    {"dotted capital I is not a plain I", kDottedI + "x", "ix", false},
    {"final sigma: capital sigma at a word's end", "\xCE\x9F\xCE\x94\xCE\x9F\xCE\xA3", "\xCE\xBF\xCE\xB4\xCE\xBF\xCF\x82", true},
    {"non-final capital sigma", "\xCE\xA3\xCE\x91", "\xCF\x83\xCE\xB1", true},
    {"final sigma query against a non-final sigma", "\xCE\xA3\xCE\x91", "\xCF\x82\xCE\xB1", false},
    {"non-ASCII query in ASCII text", "cafe", "caf\xC3\xA9", false},
    {"non-ASCII query of another case", "CAF\xC3\x89 noir", "caf\xC3\xA9", true},
    {"multi-byte characters right around the hit", "\xE2\x80\x94needle\xE2\x80\x9C", "NEEDLE", true},
    {"hit ending right before a multi-byte character", "\xC3\xA9\xC3\xA9x\xC3\xA9", "X", true},
    {"dash lead bytes without KELVIN SIGN", "\xE2\x80\x94\xE2\x84\xA2 text", "TEXT", true},
    {"the first bytes of KELVIN SIGN at the end", "abc\xE2\x84", "ABC", true},
};

// Each case line alone, and inside blocks where the matcher takes its other paths: a block with
// a character that folds to ASCII is matched line by line, one without it as a whole.
TEST(SearchMatcher, FastPathAndFullFoldingAgree) {
    for (const auto& c : kCases) {
        ASSERT_EQ(folded_contains(c.line, c.q), c.found) << c.name;
        Matcher m(c.q);
        EXPECT_EQ(m.contains(c.line), c.found) << c.name;
        if (!search::may_fold_to_ascii(c.line)) {
            EXPECT_EQ(m.contains(c.line, true), c.found) << c.name;
        }

        const std::string plain = "nothing here\r\n" + c.line + "\nafter\n";
        const std::string folding = plain + kKelvin + kDottedI + "\n";
        for (const auto& block : {c.line, plain, folding, c.line + "\r\n" + plain})
            EXPECT_EQ(matching_lines(c.q, block), expected_lines(c.q, block)) << c.name << " in " << block;
    }
}

// Blocks are matched in segments of whole lines of 64 KiB or more: a line on either side of a
// segment edge, the last line without "\n", and a query that would match across lines.
TEST(SearchMatcher, LinesAtSegmentEdges) {
    const std::string filler(100, 'z');
    std::string block;
    while (block.size() < 64 * 1024 - 10) block += filler + "\n";
    block += "edge Needle x";  // crosses the 64 KiB mark
    block += "\n" + std::string("needle right after the edge\n");
    block += std::string(70 * 1024, 'y') + "\n";
    block += "tail ne\nedle across a line end\nlast NEEDLE";
    for (const std::string& extra : {std::string(), "\n" + kKelvin}) {
        const std::string b = block + extra;
        auto got = matching_lines("needle", b);
        EXPECT_EQ(got, expected_lines("needle", b));
        EXPECT_EQ(got, (std::vector<std::string>{"edge Needle x", "needle right after the edge", "last NEEDLE"}));
    }
    // A reader that stops after the first line gets no more.
    Matcher m("needle");
    int calls = 0;
    m.for_each_matching_line(block, [&](std::string_view) { return ++calls < 1; });
    EXPECT_EQ(calls, 1);
}

TEST(SearchMatcher, FoldsToAsciiOnlyForKelvinAndDottedI) {
    EXPECT_TRUE(search::may_fold_to_ascii(std::string(20, 'a') + kKelvin));
    EXPECT_TRUE(search::may_fold_to_ascii(std::string(7, 'a') + kDottedI + std::string(20, 'a')));
    EXPECT_FALSE(search::may_fold_to_ascii("\xE2\x80\x94 \xE2\x84\xA2 \xC4\xB1 \xE2\x84"));
    EXPECT_FALSE(search::may_fold_to_ascii(""));
}

}  // namespace
