#pragma once
// Case-insensitive search for a query in log text: "the lower-cased text contains the lower-cased
// query" under full Unicode lower-casing, answered by ASCII folding wherever that gives the same
// answer, which is most of the time and many times faster.
#include <cstddef>
#include <cstring>
#include <string>
#include <string_view>

#include "util/line_reader.hpp"

namespace search {

bool is_ascii(std::string_view s);

// Whether s holds KELVIN SIGN or LATIN CAPITAL LETTER I WITH DOT ABOVE, the only characters beyond
// ASCII whose lower-case forms hold ASCII letters; without them ASCII folding finds an ASCII query
// exactly where full folding would.
bool may_fold_to_ascii(std::string_view s);

class Matcher {
public:
    explicit Matcher(std::string_view q);

    // `checked_ascii_folding`: the caller knows hay holds no character that folds to ASCII.
    bool contains(std::string_view hay, bool checked_ascii_folding = false);

    // Calls f(line) for each line of `block` (split as util::for_each_line) whose lower-cased form
    // holds the query, until f returns false. An ASCII query in a block without characters that
    // fold to ASCII is found in the block as a whole, so lines without it cost nothing.
    template <class F>
    void for_each_matching_line(std::string_view block, F&& f) {
        // Segments of whole lines, so that a reader that stops early folds little.
        constexpr std::size_t kSegment = 64 * 1024;
        std::size_t seg = 0;
        while (seg < block.size()) {
            std::size_t end = block.size();
            if (block.size() - seg > kSegment) {
                std::size_t nl = block.find('\n', seg + kSegment);
                if (nl != std::string_view::npos) end = nl + 1;
            }
            if (!matching_lines(block.substr(seg, end - seg), f)) return;
            seg = end;
        }
    }

private:
    // for_each_matching_line over whole lines; false once f asked to stop.
    template <class F>
    bool matching_lines(std::string_view block, F& f) {
        bool plain = !may_fold_to_ascii(block);
        if (q_lower_.empty() || !q_ascii_ || !plain) {
            bool go_on = true;
            util::for_each_line(block, [&](std::string_view line) { return !contains(line, plain) || (go_on = f(line)); });
            return go_on;
        }
        ascii_lower(block, block_lower_);  // same offsets as the block
        std::size_t from = 0;
        while (from < block.size()) {
            std::size_t hit = block_lower_.find(q_lower_, from);
            if (hit == std::string::npos) return true;
            std::size_t start = block.rfind('\n', hit);
            start = start == std::string_view::npos ? 0 : start + 1;
            std::size_t nl = block.find('\n', hit);
            std::size_t end = nl == std::string_view::npos ? block.size() : nl;
            if (nl != std::string_view::npos && end > start && block[end - 1] == '\r') --end;
            if (hit + q_lower_.size() > end) {  // runs past the line's end
                from = hit + 1;
                continue;
            }
            if (!f(block.substr(start, end - start))) return false;
            from = nl == std::string_view::npos ? block.size() : nl + 1;
        }
        return true;
    }

    static void ascii_lower(std::string_view in, std::string& out);

    std::string q_lower_;
    bool q_ascii_;
    std::string scratch_;
    std::string block_lower_;
};

}  // namespace search
