#include <charconv>
#include <cstdint>
#include <optional>
#include <string>

#include "api/extract.hpp"
#include "api/handlers.hpp"
#include "search/search.hpp"
#include "util/result.hpp"
#include "util/text.hpp"

namespace api {
namespace {

struct SearchQuery {
    std::string q;
    std::optional<std::uint64_t> limit;
};

// An unsigned integer as the query-string reader spells its failures.
util::Result<std::uint64_t> parse_unsigned(std::string_view s) {
    if (s.empty()) return util::Error{"cannot parse integer from empty string"};
    std::string_view digits = s.front() == '+' ? s.substr(1) : s;
    if (digits.empty()) return util::Error{"invalid digit found in string"};
    for (char c : digits)
        if (c < '0' || c > '9') return util::Error{"invalid digit found in string"};
    std::uint64_t v = 0;
    auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
    if (ec != std::errc{} || ptr != digits.data() + digits.size())
        return util::Error{"number too large to fit in target type"};
    return v;
}

// Pairs in order; the first misfit (a repeated key, a bad limit) ends the reading, and a
// missing "q" is found at the end. Other keys are ignored.
util::Result<SearchQuery> read_search_query(std::string_view query) {
    std::optional<std::string> q;
    std::optional<std::uint64_t> limit;
    bool limit_seen = false;
    for (auto [raw_name, raw_value] : query_pairs(query)) {
        std::string name = util::to_utf8_lossy(percent_decode(raw_name, true));
        if (name == "q") {
            if (q) return util::Error{"duplicate field `q`"};
            q = util::to_utf8_lossy(percent_decode(raw_value, true));
        } else if (name == "limit") {
            if (limit_seen) return util::Error{"duplicate field `limit`"};
            limit_seen = true;
            auto v = parse_unsigned(util::to_utf8_lossy(percent_decode(raw_value, true)));
            if (!v) return v.error();
            limit = *v;
        }
    }
    if (!q) return util::Error{"missing field `q`"};
    return SearchQuery{std::move(*q), limit};
}

}  // namespace

Awaitable search(State state, Request& req) {
    auto query = read_search_query(req.query);
    if (!query) co_return query_rejection(query.error().message);
    const std::string& q = query->q;
    std::size_t limit = ::search::effective_limit(query->limit);
    auto results = co_await ::search::search(*state->searches, q, limit);
    auto list = nlohmann::json::array();
    for (const auto& r : results) list.push_back(::search::to_json(r));
    co_return json_response(200, {{"results", std::move(list)}});
}

}  // namespace api
