/*
 * Records each variable's earlier state before changing the process-wide environment, so that the
 * destructor can undo the changes.
 */
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace corvane::testing {

// Sets or unsets environment variables for one test and puts the old values back.
class ScopedEnv {
public:
    ScopedEnv() = default;
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;
    ~ScopedEnv() {
        // Backwards, so that a name set twice ends at its first value: with A=1, setting 2 then 3
        // saves 1, 2 and puts back 2, then 1.
        for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) apply(it->first, it->second);
    }

    ScopedEnv& set(const std::string& name, const std::optional<std::string>& value) {
        const char* old = ::getenv(name.c_str());
        // Copied before the change, since setenv may invalidate getenv's pointer; nullopt marks a
        // variable that was unset, as distinct from empty.
        saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
        apply(name, value);
        return *this;
    }
    ScopedEnv& unset(const std::string& name) { return set(name, std::nullopt); }

private:
    static void apply(const std::string& name, const std::optional<std::string>& value) {
        if (value) {
            ::setenv(name.c_str(), value->c_str(), 1);
        } else {
            ::unsetenv(name.c_str());
        }
    }
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

}  // namespace corvane::testing
