#pragma once
// Whether the daemon's channel to each agent works: a connected server of the agent's, or pieces
// installed into it that have called in. Written by whoever holds the channel, read by GET /agents.
#include <array>
#include <atomic>
#include <cstddef>

#include "models.hpp"

namespace models {

class AgentLinks {
public:
    void set_live(AgentType type, bool live) {
        if (auto* f = flag(type)) f->store(live, std::memory_order_relaxed);
    }
    bool live(AgentType type) const {
        auto* f = const_cast<AgentLinks*>(this)->flag(type);
        return f && f->load(std::memory_order_relaxed);
    }

private:
    std::atomic<bool>* flag(AgentType type) {
        auto i = static_cast<std::size_t>(type);
        return i < flags_.size() ? &flags_[i] : nullptr;
    }
    std::array<std::atomic<bool>, static_cast<std::size_t>(AgentType::Other) + 1> flags_{};
};

}  // namespace models
