#include "platform/thread_name.hpp"

#include <pthread.h>

#include <string>

namespace platform {

void name_this_thread(std::string_view name) {
    // macOS names only the calling thread, and takes up to 63 bytes (MAXTHREADNAMESIZE - 1).
    std::string cut(name.substr(0, 63));
    ::pthread_setname_np(cut.c_str());
}

}  // namespace platform
