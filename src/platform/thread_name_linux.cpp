#include "platform/thread_name.hpp"

#include <pthread.h>

#include <string>

namespace platform {

void name_this_thread(std::string_view name) {
    // The kernel refuses (ERANGE) a name longer than 15 bytes, so it is cut here.
    std::string cut(name.substr(0, 15));
    ::pthread_setname_np(::pthread_self(), cut.c_str());
}

}  // namespace platform
