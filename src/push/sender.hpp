#pragma once
// Sends the journal's events that devices asked for to their push services: on its own thread,
// which sleeps until the journal has news.
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include "app_state.hpp"
#include "push/crypto.hpp"
#include "util/result.hpp"

namespace push {

// The daemon's VAPID key (<data>/push-key.pem, owner-only), made on first use.
util::Result<Key> load_or_create_key(const std::filesystem::path& data_dir);

struct Options {
    // Who runs this daemon, for the push services (RFC 8292 `sub`): MOSSWELL_PUSH_SUBJECT, a mailto:
    // or https: address.
    std::string subject = "mailto:mosswell-daemon@localhost";
    // One request, from the look-up to the answer.
    std::chrono::milliseconds request_limit{10'000};
    // Tries of one message to one device, and how many messages may wait at once.
    int max_tries = 10;
    std::size_t max_queued = 4096;
};
Options options_from_env();

// Runs until the process ends.
void run(std::shared_ptr<AppState> state, Key key, Options options);

}  // namespace push
