#pragma once
// A name for the calling thread, as `ps -L`, top and debuggers show it, so that the cost of each of
// the daemon's threads can be told apart.
#include <string_view>

namespace platform {

// Names the calling thread. Linux keeps 15 bytes of it, macOS 63; the rest is dropped. Best
// effort: a name the system refuses leaves the thread as it was.
void name_this_thread(std::string_view name);

}  // namespace platform
