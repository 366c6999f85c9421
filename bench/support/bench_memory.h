#pragma once

// Resident memory of a process as the kernel reports it: the current VmRSS and its peak
// VmHWM, in KiB.

#include <sys/types.h>

#include <cstdlib>
#include <fstream>
#include <string>

namespace corvane::bench {

struct Memory {
    long rss_kib = 0;
    long hwm_kib = 0;
};

inline Memory read_memory(pid_t pid) {
    Memory memory;
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0) memory.rss_kib = std::atol(line.c_str() + 6);
        if (line.rfind("VmHWM:", 0) == 0) memory.hwm_kib = std::atol(line.c_str() + 6);
    }
    return memory;
}

inline double mib(long kib) { return static_cast<double>(kib) / 1024.0; }

}  // namespace corvane::bench
