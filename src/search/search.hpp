#pragma once
// Search of the agents' conversation logs for a text: an external line-search tool
// lists candidate logs, then each candidate is read to pick out the matching messages.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>
#include <nlohmann/json.hpp>

#include "models.hpp"

namespace search {

struct SearchResult {
    std::string id;
    models::AgentType agent_type = models::AgentType::Claude;
    std::string session_name;
    std::optional<std::string> cwd;
    std::string snippet;
    std::optional<std::string> file_path;
};

nlohmann::json to_json(const SearchResult& r);

// 50 when absent, 0 counts as 1, anything above 100 as 100.
std::size_t effective_limit(std::optional<std::uint64_t> limit);

// The excerpt of `text` around the first case-insensitive occurrence of `q`.
std::string snippet(std::string_view text, std::string_view q);

// The tool a search runs: the first candidate that is a regular file (after following links),
// else /usr/bin/grep unchecked.
std::string choose_tool(const std::vector<std::filesystem::path>& candidates);
// "mosswell-search" beside the daemon's executable, then the usual ripgrep locations.
std::vector<std::filesystem::path> tool_candidates();
// The command line for one root; grep gets flags that give ripgrep's contract.
std::vector<std::string> tool_arguments(std::string_view tool, const std::string& q, const std::string& root);

// What a search depends on from outside, so that tests can aim it.
struct Environment {
    std::optional<std::filesystem::path> home;
    std::vector<std::filesystem::path> tool_candidates;
};

// One candidate log of the tree of `agent`; nullopt when it gives no result.
std::optional<SearchResult> examine(const std::string& path, models::AgentType agent, std::string_view q);

// Stable sort by the lower-cased session name.
void sort_results(std::vector<SearchResult>& results);

// The whole search under `env`; never fails, every problem shrinks the result.
std::vector<SearchResult> search_in(const Environment& env, const std::string& q, std::size_t limit);
// The same for the current user and the installed tools.
std::vector<SearchResult> search_blocking(const std::string& q, std::size_t limit);
// search_blocking on the pool for blocking work; an abnormal end gives the empty list.
boost::asio::awaitable<std::vector<SearchResult>> search(boost::asio::thread_pool& pool, const std::string& q,
                                                         std::size_t limit);

}  // namespace search
