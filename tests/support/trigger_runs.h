#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <functional>
#include <string_view>
#include <utility>

#include "db/sqlite.h"

namespace corvane::testing {

// Counts, while it lives, how often the connection starts the program of a trigger whose
// name `counted` accepts: what a write ran through its triggers, whatever set them aside.
class TriggerRuns {
public:
    TriggerRuns(db::Connection& conn, std::function<bool(std::string_view)> counted)
        : conn_(conn), counted_(std::move(counted)) {
        sqlite3_trace_v2(conn_.raw(), SQLITE_TRACE_STMT, &TriggerRuns::traced, this);
    }
    ~TriggerRuns() { sqlite3_trace_v2(conn_.raw(), 0, nullptr, nullptr); }
    TriggerRuns(const TriggerRuns&) = delete;
    TriggerRuns& operator=(const TriggerRuns&) = delete;

    std::int64_t count() const { return count_; }

private:
    static int traced(unsigned, void* self, void*, void* text) {
        // A trigger's program announces itself as "-- TRIGGER <name>".
        constexpr std::string_view kPrefix = "-- TRIGGER ";
        const std::string_view said = text ? static_cast<const char*>(text) : "";
        auto& runs = *static_cast<TriggerRuns*>(self);
        if (said.starts_with(kPrefix) && runs.counted_(said.substr(kPrefix.size()))) ++runs.count_;
        return 0;
    }

    db::Connection& conn_;
    std::function<bool(std::string_view)> counted_;
    std::int64_t count_ = 0;
};

}  // namespace corvane::testing
