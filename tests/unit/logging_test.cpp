/*
 * Checks how a log line is laid out and which levels the filter lets through for a target. The
 * layout test matches one line against a pattern, then looks for the escape byte that starts
 * terminal colours. The filter test installs its strings one after another in a setting shared by
 * later calls, so it ends by putting the empty filter back.
 */
#include <gtest/gtest.h>

#include <regex>

#include "logging.hpp"

namespace {

using logging::Level;

TEST(Logging, LineCarriesUtcStampLevelTargetMessageAndFields) {
    auto line = logging::format_line(Level::Warn, "mosswell_daemon::relay", "relay: connection failed",
                                     {{"error", "refused"}, {"attempt", "2"}}, false);
    // regex_match has to cover the whole line, so the six fractional digits, the order of the
    // fields and the final newline are checked too.
    EXPECT_TRUE(std::regex_match(line, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z  WARN mosswell_daemon::relay: relay: connection failed error=refused attempt=2\n)")))
        << line;
    auto coloured = logging::format_line(Level::Info, "t", "m", {}, true);
    EXPECT_NE(coloured.find("\x1b["), std::string::npos);
    EXPECT_EQ(logging::format_line(Level::Info, "t", "m", {}, false).find("\x1b["), std::string::npos);
}

TEST(Logging, FilterSelectsLevelsPerTarget) {
    // The longer matching target wins: with mosswell_daemon=trace and
    // mosswell_daemon::relay=error, Warn is refused for relay while Trace passes for search.
    // Matching stops at whole segments, so mosswell_daemon::rel does not reach relay.
    struct Case {
        const char* filter;
        Level level;
        const char* target;
        bool enabled;
    } cases[] = {
        {"", Level::Info, "mosswell_daemon", true},
        {"", Level::Debug, "mosswell_daemon", false},
        {"debug", Level::Debug, "mosswell_daemon::relay", true},
        {"warn,mosswell_daemon::relay=debug", Level::Debug, "mosswell_daemon::relay", true},
        {"warn,mosswell_daemon::relay=debug", Level::Info, "mosswell_daemon", false},
        {"mosswell_daemon=trace,mosswell_daemon::relay=error", Level::Warn, "mosswell_daemon::relay", false},
        {"mosswell_daemon=trace,mosswell_daemon::relay=error", Level::Trace, "mosswell_daemon::search", true},
        {"mosswell_daemon::rel=trace", Level::Debug, "mosswell_daemon::relay", false},
        {"off", Level::Error, "mosswell_daemon", false},
        {"nonsense=loud, info", Level::Info, "nonsense", true},
    };
    for (const auto& c : cases) {
        logging::set_filter(c.filter);
        EXPECT_EQ(logging::enabled(c.level, c.target), c.enabled) << c.filter << " / " << c.target;
    }
    logging::set_filter("");
}

}  // namespace
