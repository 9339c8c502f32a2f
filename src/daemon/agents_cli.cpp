// `mosswell-daemon agents install|uninstall|status`: the daemon's pieces in the agents' own
// extension points, for sessions started elsewhere. Needs no running daemon.
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string_view>

#include <nlohmann/json.hpp>

#include "agents/agent.hpp"
#include "agents/channel.hpp"
#include "commands.hpp"

namespace commands {
namespace {

int usage() {
    std::fprintf(stderr,
                 "usage: mosswell-daemon agents install [claude|codex|opencode]...\n"
                 "       mosswell-daemon agents uninstall [claude|codex|opencode]...\n"
                 "       mosswell-daemon agents status\n");
    return 2;
}

std::string name_of(const agents::Agent& a) { return std::string(models::to_string(a.type)); }

// The agents named, or every one the daemon can install into when none is.
std::optional<std::vector<const agents::Agent*>> chosen(int argc, char** argv) {
    std::vector<const agents::Agent*> out;
    for (int i = 0; i < argc; ++i) {
        const agents::Agent* found = nullptr;
        for (const auto& a : agents::all())
            if (name_of(a) == argv[i] && a.install) found = &a;
        if (!found) {
            std::fprintf(stderr, "Error: no agent \"%s\" to install into (claude, codex, opencode)\n", argv[i]);
            return std::nullopt;
        }
        out.push_back(found);
    }
    if (argc == 0)
        for (const auto& a : agents::all())
            if (a.install) out.push_back(&a);
    return out;
}

std::optional<std::string> read_token(const std::filesystem::path& data_dir) {
    std::ifstream in(data_dir / "pairing-token");
    if (!in) return std::nullopt;
    std::string token;
    std::getline(in, token);
    while (!token.empty() && (token.back() == '\r' || token.back() == ' ')) token.pop_back();
    if (token.empty()) return std::nullopt;
    return token;
}

// What the running daemon says of each agent's channel, when it answers.
std::optional<nlohmann::json> daemon_agents(const std::filesystem::path& data_dir) {
    auto address = agents::channel::read_address(data_dir);
    auto token = read_token(data_dir);
    if (!address || !token) return std::nullopt;
    auto answer = local_request(*address, "GET", "/agents", {{"Authorization", "Bearer " + *token}}, "",
                                std::chrono::milliseconds(1000));
    if (!answer || answer->status != 200) return std::nullopt;
    auto parsed = nlohmann::json::parse(answer->body, nullptr, false);
    if (!parsed.is_object() || !parsed.contains("agents") || !parsed["agents"].is_array()) return std::nullopt;
    return parsed["agents"];
}

}  // namespace

int agents(const std::filesystem::path& home, const std::filesystem::path& data_dir,
           const std::filesystem::path& program, int argc, char** argv) {
    if (argc < 1) return usage();
    std::string_view verb = argv[0];
    agents::InstallPlace place{home, data_dir, program};

    if (verb == "status") {
        if (argc != 1) return usage();
        auto running = daemon_agents(data_dir);
        for (const auto& a : agents::all()) {
            if (!a.installed) continue;
            std::string name = name_of(a);
            bool installed = a.installed(place);
            std::string line = name + ": " + (installed ? "installed" : "not installed");
            if (installed) {
                bool live = false;
                if (running)
                    for (const auto& e : *running)
                        if (e.value("agentType", "") == name) live = e.value("live", false);
                line += running ? (live ? ", live" : ", not live yet") : ", daemon not running";
            }
            std::printf("%s\n", line.c_str());
        }
        return 0;
    }
    if (verb != "install" && verb != "uninstall") return usage();
    auto list = chosen(argc - 1, argv + 1);
    if (!list) return 2;
    if (verb == "install") {
        if (auto secret = agents::channel::ensure_secret(data_dir); !secret) {
            std::fprintf(stderr, "Error: %s\n", secret.error().describe().c_str());
            return 1;
        }
    }
    int status = 0;
    for (const auto* a : *list) {
        auto done = verb == "install" ? a->install(place) : a->uninstall(place);
        if (done) {
            std::printf("%s: %s\n", name_of(*a).c_str(), verb == "install" ? "installed" : "uninstalled");
        } else {
            std::fprintf(stderr, "Error: %s: %s\n", name_of(*a).c_str(), done.error().describe().c_str());
            status = 1;
        }
    }
    return status;
}

}  // namespace commands
