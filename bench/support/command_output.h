#pragma once

// Running a tool such as wrk and reading figures out of what it printed.

#include <cstdio>
#include <regex>
#include <string>

namespace corvane::bench {

// Everything the command wrote to standard output.
inline std::string run(const std::string& command) {
    std::string out;
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, pipe)) > 0) out.append(buf, n);
    pclose(pipe);
    return out;
}

// The first capture group of the pattern's first match, or "?".
inline std::string find(const std::string& text, const std::string& pattern) {
    std::smatch m;
    return std::regex_search(text, m, std::regex(pattern)) ? m[1].str() : "?";
}

}  // namespace corvane::bench
