#pragma once
// What a device is told about one journal event: the payload its service worker shows, and how
// long and how urgently the push service should keep trying to hand it over.
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "app_state.hpp"

namespace push {

struct Notice {
    std::string type;     // the event's type, matched against what each device wants
    std::string payload;  // JSON, what the service worker reads
    int ttl = 3600;       // seconds
    std::string urgency = "normal";
};

// None for events no device is told of. `state` names the session's or run's agent and folder.
std::optional<Notice> notice_for(std::string_view type, const nlohmann::json& data, const AppState* state);

// The part of a tool's input a person recognises it by: the command, the file, the address; else
// the input itself, cut to `limit` bytes.
std::string short_input(const nlohmann::json& input, std::size_t limit = 120);

}  // namespace push
