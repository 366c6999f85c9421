#pragma once

#include <exception>
#include <string_view>

#include "db/sqlite.h"
#include "error/api_error.h"

// The internal errors (500 "INTERNAL_ERROR") that the request layer maps failures into.

namespace corvane {

// "database error: " followed by SQLite's text.
ApiError internal_db(const db::DbError& error);
// The JSON writer's or reader's own text, without prefix.
ApiError json_error_to_internal(const std::exception& error);
// A stored idempotency answer that no longer parses.
ApiError stored_replay_error(const std::exception& parse_error);

// Runs the connection's cached statement with the arguments bound in order; a database
// failure is the internal database error.
template <typename... Args>
void run_cached(db::Connection& conn, std::string_view sql, const Args&... args) {
    try {
        conn.cached(sql).bind_all(args...).run();
    } catch (const db::DbError& e) {
        throw internal_db(e);
    }
}

}  // namespace corvane
