// The event journal as a long poll and as a stream of Server-Sent Events.
#include <chrono>

#include <boost/asio/this_coro.hpp>

#include "api/extract.hpp"
#include "api/handlers.hpp"
#include "util/wakeup.hpp"

namespace api {
namespace {

constexpr int kMaxWaitSecs = 25;
constexpr std::size_t kBatchLimit = 1000;
constexpr auto kStreamComment = std::chrono::seconds(15);

std::optional<std::uint64_t> parse_unsigned(std::string_view text, std::uint64_t max) {
    if (text.empty() || text.size() > 20) return std::nullopt;
    std::uint64_t n = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        unsigned digit = static_cast<unsigned>(c - '0');
        if (n > (max - digit) / 10) return std::nullopt;
        n = n * 10 + digit;
    }
    return n;
}

std::string batch_body(const events::Journal& journal, const events::Batch& batch) {
    // Events are kept serialised: the answer is assembled around them.
    std::string body = "{\"epoch\":" + dump_json(journal.epoch()) + ",\"events\":[";
    for (std::size_t i = 0; i < batch.events.size(); ++i) {
        if (i) body += ',';
        body += batch.events[i]->json;
    }
    body += "],\"next\":" + std::to_string(batch.next);
    if (batch.reset) body += ",\"reset\":true";
    body += '}';
    return body;
}

}  // namespace

Awaitable get_events(State state, Request& req) {
    auto query = parse_query(req.query);
    if (!query) co_return error_response(400, "the query string is not valid UTF-8");
    std::optional<std::uint64_t> after;
    int wait = 0;
    if (auto it = query->find("after"); it != query->end()) {
        after = parse_unsigned(it->second, UINT64_MAX);
        if (!after) co_return error_response(400, "after must be a non-negative integer");
    }
    if (auto it = query->find("wait"); it != query->end()) {
        auto w = parse_unsigned(it->second, UINT64_MAX);
        if (!w || *w > kMaxWaitSecs) co_return error_response(400, "wait must be an integer from 0 to 25");
        wait = static_cast<int>(*w);
    }
    auto& journal = *state->journal;
    if (!after) {
        events::Batch none;
        none.next = journal.last();
        Response r = json_response(200, nullptr);
        r.body = batch_body(journal, none);
        co_return r;
    }
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(wait);
    std::shared_ptr<util::Wakeup> waiter;
    if (wait > 0) waiter = std::make_shared<util::Wakeup>(co_await boost::asio::this_coro::executor);
    events::Batch batch;
    for (;;) {
        batch = journal.after(*after, kBatchLimit, waiter);
        if (!batch.events.empty() || batch.reset || !waiter) break;
        if (!co_await waiter->wait_until(deadline)) {
            batch = journal.after(*after, kBatchLimit);
            break;
        }
    }
    Response r = json_response(200, nullptr);
    r.body = batch_body(journal, batch);
    co_return r;
}

Awaitable stream_events(State state, Request& req) {
    std::uint64_t after = state->journal->last();
    if (req.headers) {
        if (auto it = req.headers->find("last-event-id"); it != req.headers->end()) {
            if (auto id = parse_unsigned(std::string_view(it->value().data(), it->value().size()), UINT64_MAX))
                after = *id;
        }
    }
    Response r;
    r.content_type = "text/event-stream";
    r.headers.emplace_back("cache-control", "no-cache");
    auto journal = state->journal;
    r.stream = [journal, after](const StreamWrite& write) mutable -> boost::asio::awaitable<void> {
        auto waiter = std::make_shared<util::Wakeup>(co_await boost::asio::this_coro::executor);
        std::string out = "retry: 3000\n\n";
        for (;;) {
            auto batch = journal->after(after, kBatchLimit, waiter);
            for (const auto& e : batch.events) {
                out += "id: " + std::to_string(e->seq) + "\nevent: " + e->type + "\ndata: " + e->json + "\n\n";
            }
            after = batch.next;
            if (!out.empty()) {
                if (!co_await write(out)) co_return;
                out.clear();
            }
            if (!batch.events.empty()) continue;
            // A comment now and then keeps proxies from closing a quiet stream and finds a
            // client that went away.
            if (!co_await waiter->wait_until(std::chrono::steady_clock::now() + kStreamComment)) out = ": keep-alive\n\n";
        }
    };
    co_return r;
}

}  // namespace api
