// The fiscal-year routes: create, read one, delete.
#include "crypto/crypto.h"
#include "routes/handlers.h"
#include "routes/native_v1/audit_log/audit_service.h"
#include "routes/native_v1/books/book_service.h"
#include "routes/native_v1/books/profile_fields.h"
#include "routes/native_v1/fiscal_periods/fiscal_year_service.h"
#include "routes/native_v1/request_frame/frame_errors.h"
#include "routes/native_v1/request_frame/payload_readers.h"
#include "routes/native_v1/request_frame/write_frame.h"
#include "state/app_state.h"

namespace corvane {

namespace {

using nlohmann::json;

// Both tested and cut off by mutate_fiscal_year, so the length removed follows this text.
constexpr std::string_view kDeleteSuffix = ":delete";

// The year must hold all five keys as strings: on a const json, operator[] has no defined result
// for a missing key.
void insert_fiscal_year(db::Connection& conn, const json& year) {
    try {
        auto& insert = conn.cached(
            "INSERT INTO fiscal_years (id, book_id, start_date, end_date, created_at) VALUES (?1, ?2, ?3, ?4, ?5)");
        insert.bind_all(year["id"].get<std::string>(), year["book_id"].get<std::string>(),
                        year["start_date"].get<std::string>(), year["end_date"].get<std::string>(),
                        year["created_at"].get<std::string>());
        insert.run();
    } catch (const db::DbError& e) {
        throw internal_db(e);
    }
}

}  // namespace

// POST /v1/books/{book_id}/fiscal-years
HttpResponse create_fiscal_year(Request& req) {
    const std::string& book_id = req.param("book_id");
    // The route text carries the actual book id and not the path pattern, so writes to two books
    // are told apart.
    return idempotent_json_write(req, "POST /v1/books/" + book_id + "/fiscal-years", Scope::admin,
                                 [&](Tx& tx) -> WriteResult {
        ensure_book_exists(tx, book_id);
        tx.ensure_caller();
        const json& payload = request_payload(req);
        const std::string start_date = required_date(payload, "start_date");
        const std::string end_date = required_date(payload, "end_date");
        // Compared as text, which agrees with calendar order for zero-padded dates written year
        // first. Equal dates pass, giving a year of one day.
        if (end_date < start_date) throw validation_failed("end_date must be on or after start_date", "end_date");
        // Has to run before the insert, or the new year would be found as overlapping itself.
        ensure_fiscal_year_range_available(tx, book_id, start_date, end_date);

        json year = json::object();
        year["book_id"] = book_id;
        year["created_at"] = now_or_internal();
        year["end_date"] = end_date;
        year["id"] = crypto::uuid_v4();
        year["start_date"] = start_date;
        insert_fiscal_year(tx, year);
        // Follows the year's own row, since each period refers to it by id. Both use the same json
        // object, so the stored year and its periods cannot differ in dates.
        create_periods_for_fiscal_year(tx, year);
        // A creation has no earlier state, hence nullopt before the year. The call must stay ahead
        // of the return below, which moves the year away.
        write_audit(tx, book_id, "fiscal_year", year["id"].get<std::string>(), "create", tx.headers(), std::nullopt,
                    year);
        return Created(std::move(year));
    });
}

// GET /v1/books/{book_id}/fiscal-years/{fiscal_year_target}
HttpResponse get_fiscal_year_detail(Request& req) {
    const std::string& book_id = req.param("book_id");
    const std::string& target = req.param("fiscal_year_target");
    // A colon suffix names an action, which only POST serves.
    if (target.find(':') != std::string::npos)
        throw validation_failed("GET fiscal year route does not accept action suffix", "fiscal_year_target");
    db::PooledConnection conn = req.app().connection();
    ensure_scope(*conn, req.headers, Scope::read);
    ensure_book_exists(*conn, book_id);
    return json_body_response(200, get_fiscal_year(*conn, book_id, target));
}

// POST /v1/books/{book_id}/fiscal-years/{fiscal_year_id}:delete
HttpResponse mutate_fiscal_year(Request& req) {
    const std::string& book_id = req.param("book_id");
    const std::string& target = req.param("fiscal_year_target");
    if (!target.ends_with(kDeleteSuffix))
        throw validation_failed("POST on fiscal year route requires :delete suffix", "fiscal_year_target");
    // With the target "fy1:delete" this leaves "fy1". The suffix check above guarantees that the
    // subtraction cannot wrap below zero.
    const std::string fiscal_year_id = target.substr(0, target.size() - kDeleteSuffix.size());
    // The full target, suffix included, goes into the route text, so the action is part of the
    // operation's name.
    return idempotent_json_write(req, "POST /v1/books/" + book_id + "/fiscal-years/" + target, Scope::admin,
                                 [&](Tx& tx) -> WriteResult {
        ensure_book_exists(tx, book_id);
        tx.ensure_caller();
        // Looks the year up by book and id together, so a year of another book ends in a 404 and
        // is not deleted.
        return Ok(delete_fiscal_year(tx, tx.headers(), book_id, fiscal_year_id));
    });
}

}  // namespace corvane
