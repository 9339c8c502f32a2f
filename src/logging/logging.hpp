#pragma once
// One line per event on standard output:
//   <UTC time, 6 fraction digits, Z> <LEVEL> <target>: <message> name=value ...
// Per-target levels come from MOSSWELL_LOG ("info,mosswell_daemon::relay=debug"); NO_COLOR turns
// colours off.
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

namespace logging {

enum class Level { Trace = 0, Debug = 1, Info = 2, Warn = 3, Error = 4, Off = 5 };

using Field = std::pair<std::string_view, std::string>;

// Reads MOSSWELL_LOG and NO_COLOR; safe to call more than once.
void init();
// Installs a filter from directive text (for tests and init).
void set_filter(std::string_view directives);
bool enabled(Level level, std::string_view target);
void write(Level level, std::string_view target, std::string_view message, std::initializer_list<Field> fields = {});
// The line as it would be written, without colour (exposed for tests).
std::string format_line(Level level, std::string_view target, std::string_view message,
                        std::initializer_list<Field> fields, bool colour);

inline void trace(std::string_view target, std::string_view msg, std::initializer_list<Field> f = {}) {
    write(Level::Trace, target, msg, f);
}
inline void debug(std::string_view target, std::string_view msg, std::initializer_list<Field> f = {}) {
    write(Level::Debug, target, msg, f);
}
inline void info(std::string_view target, std::string_view msg, std::initializer_list<Field> f = {}) {
    write(Level::Info, target, msg, f);
}
inline void warn(std::string_view target, std::string_view msg, std::initializer_list<Field> f = {}) {
    write(Level::Warn, target, msg, f);
}
inline void error(std::string_view target, std::string_view msg, std::initializer_list<Field> f = {}) {
    write(Level::Error, target, msg, f);
}

}  // namespace logging
