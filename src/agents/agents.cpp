// The table of agents: one line each.
#include "agents/agent.hpp"
#include "agents/claude/claude.hpp"
#include "agents/codex/codex.hpp"
#include "agents/opencode/opencode.hpp"
#include "agents/tidewright/tidewright.hpp"

namespace agents {

namespace {

struct Table {
    std::array<Agent, 4> agents{
        claude::agent(),
        codex::agent(),
        opencode::agent(),
        tidewright::agent(),
    };
};

const Table& table() {
    static const Table t;
    return t;
}

}  // namespace

std::span<const Agent> all() { return table().agents; }

const Agent& of(models::AgentType type) {
    for (const auto& a : all())
        if (a.type == type) return a;
    return all().front();  // every type has a line above
}

}  // namespace agents
