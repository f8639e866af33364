#include "platform/thread.hpp"

#include <pthread.h>

namespace platform {

void name_current_thread(const std::string& name) {
    // The system keeps 15 bytes and refuses longer names outright.
    const std::string kept = name.substr(0, 15);
    ::pthread_setname_np(::pthread_self(), kept.c_str());
}

}  // namespace platform
