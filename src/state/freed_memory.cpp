/*
 * Asks jemalloc to purge unused pages in all its arenas through one mallctl call.
 */
#include "state/freed_memory.h"

#include <jemalloc/jemalloc.h>

#include <string>

namespace corvane {

void return_freed_memory() {
    static const std::string purge = "arena." + std::to_string(MALLCTL_ARENAS_ALL) + ".purge";
    mallctl(purge.c_str(), nullptr, nullptr, nullptr, 0);
}

}  // namespace corvane
