#include "logging.hpp"

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <vector>

#include "util/time.hpp"

namespace logging {
namespace {

struct Directive {
    std::string target;  // empty: default level
    Level level;
};

// The logger is the daemon's one piece of global mutable state.
struct Logger {
    std::mutex mutex;
    std::vector<Directive> directives{{"", Level::Info}};
    bool colour = true;
};

Logger& logger() {
    static Logger instance;
    return instance;
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

bool parse_level(std::string_view s, Level& out) {
    std::string l;
    for (char c : s) l += static_cast<char>((c >= 'A' && c <= 'Z') ? c - 'A' + 'a' : c);
    if (l == "trace") out = Level::Trace;
    else if (l == "debug") out = Level::Debug;
    else if (l == "info") out = Level::Info;
    else if (l == "warn" || l == "warning") out = Level::Warn;
    else if (l == "error") out = Level::Error;
    else if (l == "off") out = Level::Off;
    else return false;
    return true;
}

const char* level_name(Level l) {
    switch (l) {
        case Level::Trace: return "TRACE";
        case Level::Debug: return "DEBUG";
        case Level::Info: return " INFO";
        case Level::Warn: return " WARN";
        case Level::Error: return "ERROR";
        case Level::Off: break;
    }
    return "";
}

const char* level_colour(Level l) {
    switch (l) {
        case Level::Trace: return "\x1b[35m";
        case Level::Debug: return "\x1b[34m";
        case Level::Info: return "\x1b[32m";
        case Level::Warn: return "\x1b[33m";
        case Level::Error: return "\x1b[31m";
        case Level::Off: break;
    }
    return "";
}

// A directive for target "a::b" applies to "a::b" and "a::b::c", the longest match winning.
bool matches(std::string_view directive, std::string_view target) {
    if (target.substr(0, directive.size()) != directive) return false;
    return target.size() == directive.size() || target.substr(directive.size(), 2) == "::";
}

}  // namespace

void set_filter(std::string_view text) {
    std::vector<Directive> parsed{{"", Level::Info}};
    while (!text.empty()) {
        auto comma = text.find(',');
        auto part = trim(text.substr(0, comma));
        text = comma == std::string_view::npos ? std::string_view{} : text.substr(comma + 1);
        if (part.empty()) continue;
        Level level;
        auto eq = part.find('=');
        if (eq == std::string_view::npos) {
            if (parse_level(part, level)) parsed[0].level = level;
            else parsed.push_back({std::string(part), Level::Trace});
        } else if (parse_level(trim(part.substr(eq + 1)), level)) {
            parsed.push_back({std::string(trim(part.substr(0, eq))), level});
        }
    }
    auto& lg = logger();
    std::lock_guard lock(lg.mutex);
    lg.directives = std::move(parsed);
}

void init() {
    const char* filter = std::getenv("MOSSWELL_LOG");
    set_filter(filter ? filter : "");
    const char* no_colour = std::getenv("NO_COLOR");
    auto& lg = logger();
    std::lock_guard lock(lg.mutex);
    lg.colour = !(no_colour && *no_colour);
}

bool enabled(Level level, std::string_view target) {
    auto& lg = logger();
    std::lock_guard lock(lg.mutex);
    Level threshold = lg.directives[0].level;
    std::size_t best = 0;
    for (std::size_t i = 1; i < lg.directives.size(); ++i) {
        const auto& d = lg.directives[i];
        if (matches(d.target, target) && d.target.size() >= best) {
            best = d.target.size();
            threshold = d.level;
        }
    }
    return level >= threshold && level != Level::Off;
}

std::string format_line(Level level, std::string_view target, std::string_view message,
                        std::initializer_list<Field> fields, bool colour) {
    std::string line = util::format_log_timestamp(util::now());
    line += ' ';
    if (colour) line += level_colour(level);
    line += level_name(level);
    if (colour) line += "\x1b[0m";
    line += ' ';
    line += target;
    line += ": ";
    line += message;
    for (const auto& [name, value] : fields) {
        line += ' ';
        line += name;
        line += '=';
        line += value;
    }
    line += '\n';
    return line;
}

void write(Level level, std::string_view target, std::string_view message, std::initializer_list<Field> fields) {
    if (!enabled(level, target)) return;
    auto& lg = logger();
    bool colour;
    {
        std::lock_guard lock(lg.mutex);
        colour = lg.colour;
    }
    auto line = format_line(level, target, message, fields, colour);
    std::lock_guard lock(lg.mutex);
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
}

}  // namespace logging
