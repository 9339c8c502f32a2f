// Query strings: decoding never grows a text, what parse_query answers is UTF-8 throughout, and
// any bytes written as %XX escapes decode back to themselves.
#include <string>

#include "api/extract.hpp"
#include "fuzz_check.hpp"
#include "util/text.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto text = fuzz_text(data, size);
    auto pairs = api::query_pairs(text);
    std::size_t amps = 0;
    for (char c : text) amps += c == '&';
    FUZZ_CHECK(pairs.size() <= amps + 1);
    for (auto [name, value] : pairs) {
        FUZZ_CHECK(api::percent_decode(name, true).size() <= name.size());
        FUZZ_CHECK(api::percent_decode(value, false).size() <= value.size());
    }
    if (auto query = api::parse_query(text)) {
        FUZZ_CHECK(query->size() <= pairs.size());
        for (const auto& [name, value] : *query) FUZZ_CHECK(util::is_valid_utf8(name) && util::is_valid_utf8(value));
    }

    static constexpr char kHex[] = "0123456789aBcDeF";
    std::string escaped;
    for (unsigned char c : text) {
        escaped += '%';
        escaped += kHex[c >> 4];
        escaped += kHex[c & 15];
    }
    FUZZ_CHECK(api::percent_decode(escaped, true) == text);
    return 0;
}
