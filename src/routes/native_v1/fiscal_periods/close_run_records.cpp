/*
 * Stores close runs and turns their rows back into JSON objects. Both reading functions go through
 * close_run_to_json, so a single run and a listed one have the same shape and the same column
 * checks. The checklist is kept as JSON text in one column: it is written out on insert and parsed
 * again on read. Database errors caught here are rethrown as internal errors, while a missing run
 * stays a 404.
 */
#include "routes/native_v1/fiscal_periods/close_run_records.h"

#include <sqlite3.h>

#include <string>

#include "error/api_error.h"
#include "routes/native_v1/books/profile_fields.h"
#include "routes/native_v1/request_frame/canonical_json.h"
#include "routes/native_v1/request_frame/frame_errors.h"
#include "text/json_reader.h"

namespace corvane {

namespace {

using nlohmann::json;

// Text or null; another storage class fails the read like a NULL in a required column.
json optional_text_column(const db::Statement& row, std::string_view name) {
    // Columns are found by name, since the queries use SELECT * and the position depends on the
    // table. The type check is needed because SQLite lets an ordinary column hold a value of
    // another storage class than the declared one.
    const int col = column_index(row, name);
    if (row.is_null(col)) return nullptr;
    if (row.column_type(col) != SQLITE_TEXT)
        throw ApiError::internal("database error: invalid column type at column " + std::string(name));
    return row.column_text(col);
}

std::string required_text_column(const db::Statement& row, std::string_view name) {
    json value = optional_text_column(row, name);
    if (value.is_null())
        throw ApiError::internal("database error: invalid column type Null at column " + std::string(name));
    return value.get<std::string>();
}

}  // namespace

json close_run_to_json(const db::Statement& row) {
    const std::string checklist_text = required_text_column(row, "checklist_json");
    // A checklist that cannot be parsed falls back to its raw text, so one bad row does not make a
    // whole listing fail.
    json checklist = parse_stored_json(checklist_text).value_or(json(checklist_text));

    json run = json::object();
    run["id"] = required_text_column(row, "id");
    run["book_id"] = required_text_column(row, "book_id");
    run["period_id"] = required_text_column(row, "period_id");
    run["status"] = required_text_column(row, "status");
    run["reason"] = optional_text_column(row, "reason");
    run["signed_off_by"] = optional_text_column(row, "signed_off_by");
    run["signed_off_at"] = optional_text_column(row, "signed_off_at");
    run["created_at"] = required_text_column(row, "created_at");
    run["checklist"] = std::move(checklist);
    return run;
}

json get_close_run_json(db::Connection& conn, std::string_view book_id, std::string_view run_id) {
    try {
        // Asking for the book as well as the id makes a run of another book look missing.
        auto& select = conn.cached("SELECT * FROM close_runs WHERE id = ?1 AND book_id = ?2");
        select.bind(1, run_id);
        select.bind(2, book_id);
        if (!select.step()) throw ApiError::not_found("CLOSE_RUN_NOT_FOUND", "close run not found");
        json run = close_run_to_json(select);
        // The row has been copied into run by now. Resetting ends the read, which a cached
        // statement would otherwise keep open.
        select.reset();
        return run;
    } catch (const db::DbError& e) {
        throw internal_db(e);
    }
}

std::vector<json> load_book_close_runs(db::Connection& conn, std::string_view book_id) {
    // The id settles the order of runs with the same created_at, so repeated listings agree.
    return read_json_rows(conn, "SELECT * FROM close_runs WHERE book_id = ?1 ORDER BY created_at ASC, id ASC",
                          close_run_to_json, book_id);
}

void insert_close_run(db::Connection& conn, const json& close_run) {
    std::string checklist_json;
    try {
        // Done ahead of the insert and in its own try, so a checklist that is missing or cannot be
        // written is reported as a JSON error before the table is touched.
        checklist_json = write_json_text(close_run.at("checklist"));
    } catch (const std::exception& e) {
        throw json_error_to_internal(e);
    }
    try {
        auto& insert = conn.cached(R"(
            INSERT INTO close_runs (id, book_id, period_id, status, checklist_json, reason, signed_off_by,
                                    signed_off_at, created_at)
            VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9))");
        // Values are bound by position and must follow the column list. Each of these keys has to
        // hold a string: at() throws on a missing key and get throws on null, although reason and
        // the sign-off columns may be null when read.
        insert.bind_all(close_run.at("id").get<std::string>(), close_run.at("book_id").get<std::string>(),
                        close_run.at("period_id").get<std::string>(), close_run.at("status").get<std::string>(),
                        checklist_json, close_run.at("reason").get<std::string>(),
                        close_run.at("signed_off_by").get<std::string>(),
                        close_run.at("signed_off_at").get<std::string>(),
                        close_run.at("created_at").get<std::string>());
        insert.run();
    } catch (const db::DbError& e) {
        throw internal_db(e);
    }
}

}  // namespace corvane
