// Messages of Codex's own server (one JSON-RPC message a line) as the daemon's bridge takes them,
// for a run and for a terminal session: never fails, every permission request becomes one Codex
// approval, a decision is answered to the request that asked, and closing ends every approval.
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include "agents/codex/app_server.hpp"
#include "fuzz_check.hpp"

namespace {

class Recorder final : public agents::codex::Transport {
public:
    explicit Recorder(boost::asio::any_io_executor ex) : Transport(std::move(ex)) {}
    boost::asio::awaitable<std::optional<std::string>> read() override { co_return std::nullopt; }
    void close() override {}
    std::vector<std::string> sent;

protected:
    boost::asio::awaitable<bool> write(const std::string& message) override {
        sent.push_back(message);
        co_return true;
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto text = fuzz_text(data, size);
    for (const char* run_id : {"", "run-1"}) {
        boost::asio::io_context io;
        auto journal = std::make_shared<events::Journal>();
        auto board = std::make_shared<approvals::Board>(journal, std::chrono::seconds(300));
        auto recorder = std::make_shared<Recorder>(io.get_executor());
        agents::codex::Bridge bridge(recorder, {board, journal}, run_id);
        std::string_view rest = text;
        while (!rest.empty()) {
            auto nl = rest.find('\n');
            auto line = rest.substr(0, nl);
            rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
            bridge.handle(nlohmann::json::parse(line, nullptr, false));
            io.restart();
            io.poll();
        }
        auto pending = board->pending();
        for (const auto& a : pending) {
            FUZZ_CHECK(a.agent_type == models::AgentType::Codex);
            FUZZ_CHECK(a.tool_name == "commandExecution" || a.tool_name == "fileChange");
            FUZZ_CHECK(a.run_id == run_id);
        }
        if (!pending.empty()) {
            recorder->sent.clear();
            FUZZ_CHECK(board->decide(pending.front().id, approvals::Decision::Allow, "") ==
                       approvals::Board::Result::Decided);
            io.restart();
            io.poll();
            FUZZ_CHECK(recorder->sent.size() == 1);
            auto answer = nlohmann::json::parse(recorder->sent.front(), nullptr, false);
            FUZZ_CHECK(answer.is_object() && answer["result"]["decision"] == "accept");
        }
        for (const auto& m : recorder->sent) FUZZ_CHECK(nlohmann::json::parse(m, nullptr, false).is_object());
        bridge.close();
        io.restart();
        io.poll();
        FUZZ_CHECK(board->pending().empty());
    }
    return 0;
}
