// The event journal as a long poll and as a stream of Server-Sent Events.
#include <chrono>
#include <optional>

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
    // A position from another run of the daemon says nothing about this journal's numbers.
    bool other_epoch = false;
    if (auto it = query->find("epoch"); it != query->end()) other_epoch = it->second != journal.epoch();
    if (!after) {
        events::Batch none;
        none.next = journal.last();
        none.reset = other_epoch;
        Response r = json_response(200, nullptr);
        r.body = batch_body(journal, none);
        co_return r;
    }
    if (other_epoch) {
        auto batch = journal.after(0, kBatchLimit);
        batch.reset = true;
        Response r = json_response(200, nullptr);
        r.body = batch_body(journal, batch);
        co_return r;
    }
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(wait);
    std::shared_ptr<util::Wakeup> waiter;
    if (wait > 0) waiter = std::make_shared<util::Wakeup>(co_await boost::asio::this_coro::executor);
    std::optional<Hold::Span> held;  // from the first wait on: the door may answer it early
    events::Batch batch;
    for (;;) {
        batch = journal.after(*after, kBatchLimit, waiter);
        if (!batch.events.empty() || batch.reset || !waiter) break;
        if (!held) held.emplace(req.hold, waiter, true);
        // Shed or its client gone: answered now with what there is ("nothing new").
        if (!co_await waiter->wait_until(deadline) || ended(req.hold) != Hold::End::None) {
            batch = journal.after(*after, kBatchLimit);
            break;
        }
    }
    Response r = json_response(200, nullptr);
    r.body = batch_body(journal, batch);
    co_return r;
}

Awaitable stream_events(State state, Request& req) {
    if (req.door == Door::Relay)
        co_return error_response(400, "the event stream cannot pass through the relay, which carries one whole "
                                      "answer per request: use GET /events?after=<seq>&wait=<0..8> instead");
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
    r.stream = [journal, after, hold = req.hold](const StreamWrite& write) mutable -> boost::asio::awaitable<void> {
        auto waiter = std::make_shared<util::Wakeup>(co_await boost::asio::this_coro::executor);
        Hold::Span held(hold, waiter, true);  // shed or its client gone: the stream ends
        std::string out = "retry: 3000\n\n";
        for (;;) {
            auto batch = journal->after(after, kBatchLimit, waiter);
            if (batch.reset) {
                // A position this journal never had (another run's) or no longer keeps: the client
                // starts again from its state now, and the stream follows on from the newest event.
                std::uint64_t newest = journal->last();
                out += "event: reset\ndata: {\"epoch\":" + dump_json(journal->epoch()) +
                       ",\"next\":" + std::to_string(newest) + "}\n\n";
                after = newest;
                continue;
            }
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
            bool woken = co_await waiter->wait_until(std::chrono::steady_clock::now() + kStreamComment);
            if (ended(hold) != Hold::End::None) co_return;
            if (!woken) out = ": keep-alive\n\n";
        }
    };
    co_return r;
}

}  // namespace api
