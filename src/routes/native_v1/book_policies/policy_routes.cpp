// The policy version routes: create, list, read, the effective version and its correction.

#include "crypto/crypto.h"
#include "error/api_error.h"
#include "routes/handlers.h"
#include "routes/native_v1/audit_log/audit_service.h"
#include "routes/native_v1/book_policies/effective_policy.h"
#include "routes/native_v1/book_policies/policy_records.h"
#include "routes/native_v1/book_policies/policy_update.h"
#include "routes/native_v1/books/book_records.h"
#include "routes/native_v1/books/book_service.h"
#include "routes/native_v1/books/profile_fields.h"
#include "routes/native_v1/fiscal_periods/fiscal_year_service.h"
#include "routes/native_v1/lists/cursor_page.h"
#include "routes/native_v1/request_frame/auth.h"
#include "routes/native_v1/request_frame/dates.h"
#include "routes/native_v1/request_frame/frame_errors.h"
#include "routes/native_v1/request_frame/payload_readers.h"
#include "routes/native_v1/request_frame/write_frame.h"
#include "state/app_state.h"

namespace corvane {

namespace {

using nlohmann::json;

// The policy is const, so operator[] does not add missing keys: all 16 must be present, with null
// standing for an absent optional value.
void insert_policy(db::Connection& conn, const json& policy) {
    auto& insert = conn.cached(R"(
        INSERT INTO book_policies (id, book_id, effective_from, effective_to, accounting_basis, functional_currency,
                                   presentation_currency, scale, rounding_mode, fiscal_year_start_month,
                                   year_close_mode, tax_mode, document_sequence_policy, change_reason, approved_by,
                                   created_at)
        VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16))");
    try {
        // Values are bound by position and must stay in the order of the column list above. Scale
        // and start month are bound as integers, the rest as text or null.
        insert.bind_all(policy["id"].get<std::string>(), policy["book_id"].get<std::string>(),
                        policy["effective_from"].get<std::string>(),
                        nullable_json_text(&policy["effective_to"]),
                        policy["accounting_basis"].get<std::string>(),
                        policy["functional_currency"].get<std::string>(),
                        policy["presentation_currency"].get<std::string>(), policy["scale"].get<std::int64_t>(),
                        policy["rounding_mode"].get<std::string>(),
                        policy["fiscal_year_start_month"].get<std::int64_t>(),
                        policy["year_close_mode"].get<std::string>(), policy["tax_mode"].get<std::string>(),
                        nullable_json_text(&policy["document_sequence_policy"]),
                        nullable_json_text(&policy["change_reason"]), nullable_json_text(&policy["approved_by"]),
                        policy["created_at"].get<std::string>());
        insert.run();
    } catch (const db::DbError& e) {
        throw internal_db(e);
    }
}

// A version created without an end succeeds the one in effect on its start date: that
// one ends the day before. A version starting the same day is left for the range check
// to refuse.
void close_preceding_version(Tx& tx, std::string_view book_id, std::string_view effective_from) {
    // Uses the strict lookup, so two versions already covering the start date end the request with
    // a conflict before anything is changed.
    std::optional<json> preceding = find_effective_policy_json(tx, book_id, effective_from);
    // Also returns when no version covers the start date, as for a book's first version: there is
    // nothing to close then.
    if (!preceding || (*preceding)["effective_from"].get<std::string>() >= effective_from) return;
    // Going through a day number lets the calendar functions handle month and year ends: a start
    // of 2024-03-01 gives 2024-02-29.
    const std::string day_before =
        format_date(civil_from_days(days_from_civil(parse_date(effective_from)) - 1));
    const std::string id = (*preceding)["id"].get<std::string>();
    // A version with a fixed end is shortened too. With 2024-01-01..2024-12-31 in place and a new
    // start of 2024-07-01, it now ends on 2024-06-30, and the new open version covers the rest.
    run_cached(tx, "UPDATE book_policies SET effective_to = ?1 WHERE book_id = ?2 AND id = ?3", day_before, book_id,
               id);
    // Read back so that the audit entry sets the stored row after the change against `preceding`,
    // which was read before it.
    const json closed = get_book_policy_json(tx, book_id, id);
    write_audit(tx, std::string(book_id), "book_policy", id, "update", tx.headers(), preceding, closed);
}

// The currency of a patch: the given one must be a non-blank string.
std::string patched_currency(const json& payload, std::string_view key) {
    return uppercase_code(required_string(payload, key));
}

}  // namespace

// An empty list means that nothing stands in the way of editing the policy; patch_effective_policy
// turns any entry into a conflict.
std::vector<ErrorDetail> collect_book_policy_update_conflicts(db::Connection& conn, std::string_view book_id) {
    return book_policy_activity_details(conn, book_id);
}

// POST /v1/books/{book_id}/policies
HttpResponse create_policy(Request& req) {
    const std::string book_id = req.param("book_id");
    return idempotent_json_write(req, "POST /v1/books/" + book_id + "/policies", Scope::admin,
        [&](Tx& tx) -> WriteResult {
            ensure_book_exists(tx, book_id);
            tx.ensure_caller();
            const PolicyVersionInput input = read_policy_version_input(request_payload(req));
            // Must come before the range check, which would otherwise refuse every successor of an
            // open version. A version with an explicit end does not shorten its predecessor and
            // must fit into a free range.
            if (!input.effective_to) close_preceding_version(tx, book_id, input.effective_from);
            // Closing the predecessor does not free the future: with another version starting on
            // 2025-01-01, a new open one from 2024-07-01 still overlaps it and is refused.
            ensure_policy_range_available(tx, book_id, input.effective_from, input.effective_to);

            // Built once and used for the insert, the audit entry and the response, so all three
            // carry the same id and creation time.
            json policy = json::object();
            policy["id"] = crypto::uuid_v4();
            policy["book_id"] = book_id;
            policy["effective_from"] = input.effective_from;
            // A missing end is written as null, which the range lookups read as open-ended.
            policy["effective_to"] = optional_to_json(input.effective_to);
            policy["accounting_basis"] = input.accounting_basis;
            policy["functional_currency"] = input.functional_currency;
            policy["presentation_currency"] = input.presentation_currency;
            policy["scale"] = input.scale;
            policy["rounding_mode"] = input.rounding_mode;
            policy["fiscal_year_start_month"] = input.fiscal_year_start_month;
            policy["year_close_mode"] = input.year_close_mode;
            policy["tax_mode"] = input.tax_mode;
            policy["document_sequence_policy"] = input.document_sequence_policy;
            policy["change_reason"] = input.change_reason;
            policy["approved_by"] = input.approved_by;
            // More than a record of the moment: created_at is the second sort key for the newest
            // version and the key by which list_policies pages.
            policy["created_at"] = now_or_internal();
            insert_policy(tx, policy);
            write_audit(tx, book_id, "book_policy", policy["id"].get<std::string>(), "create", tx.headers(),
                        std::nullopt, policy);
            return Created(policy);
        });
}

// GET /v1/books/{book_id}/policies
HttpResponse list_policies(Request& req) {
    const std::string book_id = req.param("book_id");
    const CursorPageQuery query = read_cursor_page_query(req.query);
    db::PooledConnection conn = req.app().connection();
    ensure_scope(*conn, req.headers, Scope::read);
    ensure_book_exists(*conn, book_id);
    // The loader's SELECT has no ORDER BY, so the creation time given here is the key that paging
    // goes by.
    return json_body_response(200, maybe_paginated_items_response(load_book_policies(*conn, book_id), query,
                                                                  PagedItemKey::creation_time("created_at")));
}

// GET /v1/books/{book_id}/policies/{policy_id}
HttpResponse get_policy_detail(Request& req) {
    const std::string book_id = req.param("book_id");
    const std::string policy_id = req.param("policy_id");
    db::PooledConnection conn = req.app().connection();
    ensure_scope(*conn, req.headers, Scope::read);
    ensure_book_exists(*conn, book_id);
    return json_body_response(200, get_book_policy_json(*conn, book_id, policy_id));
}

// GET /v1/books/{book_id}/policies:effective
HttpResponse effective_policy(Request& req) {
    const std::string book_id = req.param("book_id");
    const QueryFields fields(req.query, {"as_of"});
    const std::optional<std::string> as_of = fields.text("as_of");
    // Answered before a connection is taken and before the token's scope is checked, so a request
    // without as_of gets this 400 whatever its token.
    if (!as_of) throw HttpRejection{400, "Failed to deserialize query string: missing field `as_of`"};
    db::PooledConnection conn = req.app().connection();
    ensure_scope(*conn, req.headers, Scope::read);
    ensure_book_exists(*conn, book_id);
    // The date's shape is checked here because the lookup compares texts and does not check it.
    // This comes after the book check, so an unknown book is reported ahead of a malformed date.
    return json_body_response(200, get_effective_policy_json(*conn, book_id, checked_date(*as_of, "as_of")));
}

// PATCH /v1/books/{book_id}/policies:effective
HttpResponse patch_effective_policy(Request& req) {
    const std::string book_id = req.param("book_id");
    return idempotent_json_write(req, "PATCH /v1/books/" + book_id + "/policies:effective", Scope::admin,
        [&](Tx& tx) -> WriteResult {
            ensure_book_exists(tx, book_id);
            tx.ensure_caller();
            const json& payload = request_payload(req);
            // Taken once, so the version lookup and the test for a future start date work with the
            // same day.
            const std::string today = today_iso();
            // The patch corrects the version in effect today. A book with no version for today is
            // refused here, even if it has past or future ones.
            const json current = get_effective_policy_json(tx, book_id, today);
            const std::string policy_id = current["id"].get<std::string>();

            // The three flags record which fields the body names. They are kept because a field
            // left out falls back differently from one that was given.
            const bool functional_given = payload_field(payload, "functional_currency") != nullptr;
            const bool presentation_given = payload_field(payload, "presentation_currency") != nullptr;
            const bool start_given = payload_field(payload, "fiscal_year_start_date") != nullptr;
            if (!functional_given && !presentation_given && !start_given)
                throw validation_failed("at least one book policy field is required", "policy");

            // Accounting activity pins the policy: it is checked before any field, so it
            // wins over an invalid value in the same body.
            std::vector<ErrorDetail> conflicts = collect_book_policy_update_conflicts(tx, book_id);
            if (!conflicts.empty())
                throw ApiError::conflict_with_details(
                    "BOOK_POLICY_EDIT_CONFLICT", "Book policy can only be changed before accounting activity exists.",
                    std::move(conflicts));
            const std::vector<json> years = list_book_fiscal_years(tx, book_id);
            // The patch rebuilds the fiscal year along with the policy, so there must be exactly
            // one to rebuild; a book without any year is refused as well.
            if (years.size() != 1)
                throw ApiError::conflict("BOOK_POLICY_REQUIRES_SINGLE_FISCAL_YEAR",
                                         "Book policy can only be edited while this book has exactly one fiscal "
                                         "year. Use Fiscal Years & Periods to manage later windows first.");
            const json& year = years.front();

            const std::string functional = functional_given ? patched_currency(payload, "functional_currency")
                                                            : current["functional_currency"].get<std::string>();
            if (functional.empty()) throw validation_failed("functional_currency is required", "functional_currency");
            // A new functional currency carries the presentation currency with it unless that is
            // given too. From USD/USD, a patch of functional EUR gives EUR/EUR, while a patch of
            // presentation GBP alone gives USD/GBP.
            const std::string presentation = presentation_given ? patched_currency(payload, "presentation_currency")
                                             : functional_given ? functional
                                                                : current["presentation_currency"].get<std::string>();
            if (presentation.empty())
                throw validation_failed("presentation_currency is required", "presentation_currency");
            // Without a new start the year keeps its own, so a patch of currencies alone still
            // goes through the same date steps and the rebuild below.
            const std::string start_date =
                start_given ? required_date(payload, "fiscal_year_start_date") : year["start_date"].get<std::string>();
            // Both are ISO date texts, so comparing them as text follows the calendar. A start of
            // today is accepted.
            if (start_date > today)
                throw validation_failed("fiscal_year_start_date cannot be in the future", "fiscal_year_start_date");
            const std::string end_date = derive_fiscal_year_end_date(start_date);
            // The policy stores only the month of the start date: 2024-04-01 gives 4. It is
            // derived from the same date as the year's end, which keeps the policy and the fiscal
            // year in step.
            const std::int64_t start_month = parse_date(start_date).month;

            try {
                // Changes the version in place: its id, effective range, scale and modes stay as
                // they are, and no new version is created.
                auto& update = tx.conn().cached(R"(
                    UPDATE book_policies
                    SET functional_currency = ?3, presentation_currency = ?4, fiscal_year_start_month = ?5
                    WHERE book_id = ?1 AND id = ?2)");
                update.bind_all(book_id, policy_id, functional, presentation, start_month);
                update.run();
            } catch (const db::DbError& e) {
                throw internal_db(e);
            }
            // Runs on the same transaction as the policy update, since the start month just stored
            // describes the year being rebuilt here.
            rebuild_fiscal_year(tx, book_id, year["id"].get<std::string>(), start_date, end_date);
            // `current` still holds the row from before the update, so the audit entry gets both
            // states.
            const json after = get_book_policy_json(tx, book_id, policy_id);
            write_audit(tx, book_id, "book_policy", policy_id, "update", tx.headers(), current, after);
            return Ok(after);
        });
}

}  // namespace corvane
