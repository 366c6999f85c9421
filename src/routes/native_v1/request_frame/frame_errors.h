#pragma once

#include <cstdint>
#include <exception>
#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "db/sqlite.h"
#include "error/api_error.h"

// The internal errors (500 "INTERNAL_ERROR") that the request layer maps failures into.

namespace corvane {

// "database error: " followed by SQLite's text; a file call out of descriptors is
// descriptor_shortage (503), the service's trouble too.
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

// The count a cached COUNT(*) statement answers with the arguments bound in order (0 when it
// answers no row); a database failure is the internal database error.
template <typename... Args>
std::int64_t count_cached(db::Connection& conn, std::string_view sql, const Args&... args) {
    try {
        db::Statement& select = conn.cached(sql);
        select.bind_all(args...);
        const std::int64_t count = select.step() ? select.column_int64(0) : 0;
        select.reset();
        return count;
    } catch (const db::DbError& e) {
        throw internal_db(e);
    }
}

// The first row the connection's cached statement answers with the arguments bound in order,
// made JSON by `row_to_json`; nullopt when there is none. A database failure is the internal
// database error.
template <typename RowToJson, typename... Args>
std::optional<nlohmann::json> read_json_row(db::Connection& conn, std::string_view sql, RowToJson&& row_to_json,
                                            const Args&... args) {
    try {
        db::Statement& select = conn.cached(sql);
        select.bind_all(args...);
        std::optional<nlohmann::json> row;
        try {
            if (select.step()) row = row_to_json(select);
        } catch (...) {
            select.reset();
            throw;
        }
        select.reset();
        return row;
    } catch (const db::DbError& e) {
        throw internal_db(e);
    }
}

// Hands every row the connection's cached statement answers with the arguments bound in
// order to `on_row`; a database failure is the internal database error.
template <typename OnRow, typename... Args>
void for_each_cached_row(db::Connection& conn, std::string_view sql, OnRow&& on_row, const Args&... args) {
    try {
        db::Statement& select = conn.cached(sql);
        select.bind_all(args...);
        try {
            while (select.step()) on_row(select);
        } catch (...) {
            select.reset();  // a failed read keeps no snapshot open on the connection
            throw;
        }
        select.reset();
    } catch (const db::DbError& e) {
        throw internal_db(e);
    }
}

// Every row the connection's cached statement answers with the arguments bound in order,
// each read by `read_row` into a Row; a database failure is the internal database error.
template <typename Row, typename ReadRow, typename... Args>
std::vector<Row> read_cached_rows(db::Connection& conn, std::string_view sql, ReadRow&& read_row, const Args&... args) {
    std::vector<Row> rows;
    for_each_cached_row(
        conn, sql, [&](db::Statement& row) { rows.push_back(read_row(row)); }, args...);
    return rows;
}

// The same, each row made JSON by `row_to_json`.
template <typename RowToJson, typename... Args>
std::vector<nlohmann::json> read_json_rows(db::Connection& conn, std::string_view sql, RowToJson&& row_to_json,
                                           const Args&... args) {
    return read_cached_rows<nlohmann::json>(conn, sql, std::forward<RowToJson>(row_to_json), args...);
}

}  // namespace corvane
