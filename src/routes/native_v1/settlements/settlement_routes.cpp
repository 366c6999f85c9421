/*
 * Answers the settlement requests of a book: list, detail, create, and the reverse and replace
 * actions. Both reads check the scope and then the book on a pooled connection before they look at
 * settlements, and both build their JSON through get_settlement_from_conn, so a list item has the
 * same form as a detail. Both writes run in a Tx handed in by a shared frame, check the book and
 * then the caller, and leave the work to the creation or correction functions. The handlers keep
 * no state between requests.
 */
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "error/api_error.h"
#include "http/query_fields.h"
#include "routes/handlers.h"
#include "routes/native_v1/books/book_service.h"
#include "routes/native_v1/chart_of_accounts/account_service.h"
#include "routes/native_v1/lists/list_query.h"
#include "routes/native_v1/lists/resource_list.h"
#include "routes/native_v1/request_frame/action_suffixes.h"
#include "routes/native_v1/request_frame/auth.h"
#include "routes/native_v1/request_frame/frame_errors.h"
#include "routes/native_v1/request_frame/payload_readers.h"
#include "routes/native_v1/request_frame/write_frame.h"
#include "routes/native_v1/settlements/settlement_corrections.h"
#include "routes/native_v1/settlements/settlement_creation.h"
#include "routes/native_v1/settlements/settlement_records.h"
#include "state/app_state.h"
#include "text/unicode.h"

namespace corvane {

using nlohmann::json;

namespace settlement_routes {

// These names are matched against the JSON items built for the list, not against columns in the
// SQL, so a name added here has to exist in what get_settlement_from_conn returns.
const ResourceListSpec kSettlementListSpec{
    "created_at",
    "posting_date",
    {"transaction_date", "posting_date", "display_number", "status", "party_kind", "party_name", "settlement_kind",
     "bank_account_label", "gross_amount", "net_amount", "source_ref", "document_number", "entry_no", "created_at"},
    true,
};

enum class SettlementAction { reverse, replace };

// The action crosses the shared dispatcher as an int and is cast back in mutate_settlement. A
// further action needs an enum value, a row here, its suffix in the route's message text and its
// own branch in the handler.
constexpr ActionSuffix kSettlementActionSuffixes[] = {
    {":reverse", static_cast<int>(SettlementAction::reverse), Scope::post},
    {":replace", static_cast<int>(SettlementAction::replace), Scope::post},
};

constexpr ActionRoute kSettlementActionRoute{"settlement", "settlement_target", ":reverse or :replace",
                                             kSettlementActionSuffixes};

}  // namespace settlement_routes

// GET /v1/books/{book_id}/settlements
HttpResponse list_settlements(Request& req) {
    using namespace settlement_routes;
    const std::string& book_id = req.param("book_id");
    const QueryFields fields(req.query, {"limit", "cursor", "page_mode", "search", "filters", "sort_by", "sort_dir",
                                         "status", "account_id", "party_kind"});
    const CursorPageQuery query = read_cursor_page_fields(fields);
    db::PooledConnection conn = req.app().connection();
    ensure_scope(*conn, req.headers, Scope::read);
    ensure_book_exists(*conn, book_id);

    // No status means no filter. Otherwise the folded word must be one of the three below, so
    // "draft" is refused rather than answered with an empty list.
    const std::optional<std::string> status = folded_choice(fields.text("status"));
    if (status && *status != "posted" && *status != "reversed" && *status != "replaced")
        throw validation_failed("status must be posted, reversed, or replaced", "status");
    const std::optional<std::string> account_id =
        bank_statement_account_query_filter(*conn, book_id, fields.text("account_id"));
    std::optional<std::string> party_kind;
    // Blank text counts as no filter. Other text is trimmed but not checked against known kinds,
    // so one that no row carries gives an empty list.
    if (auto text = fields.text("party_kind"); text && !trim_unicode_view(*text).empty())
        party_kind = std::string(trim_unicode_view(*text));

    // Ids are gathered first: the select ends with the try block, before the reads for each id
    // start on the same connection.
    std::vector<std::string> ids;
    try {
        // Each filter is switched off by a NULL parameter, so one statement serves every
        // combination. The id settles the order of rows with equal created_at, which keeps the
        // sequence stable between requests.
        db::Statement select = conn->prepare(R"SQL(
            SELECT id FROM settlements
            WHERE book_id = ?1 AND (?2 IS NULL OR status = ?2) AND (?3 IS NULL OR bank_account_id = ?3)
              AND (?4 IS NULL OR party_kind = ?4)
            ORDER BY created_at DESC, id DESC)SQL");
        select.bind_all(book_id, status, account_id, party_kind);
        while (select.step()) ids.push_back(select.column_text(0));
    } catch (const db::DbError& error) {
        throw internal_db(error);
    }
    std::vector<json> items;
    // Each settlement that passes the filters is built in full before the result is cut to a page,
    // so the cost follows the number of matches and not the page limit.
    for (const std::string& id : ids) items.push_back(get_settlement_from_conn(*conn, book_id, id));
    return json_body_response(200, maybe_paginated_resource_list_response(std::move(items), query, kSettlementListSpec));
}

// GET /v1/books/{book_id}/settlements/{settlement_target}
HttpResponse get_settlement_detail(Request& req) {
    const std::string& book_id = req.param("book_id");
    const std::string& target = req.param("settlement_target");
    // Stops a target such as "s1:reverse" from being looked up as an id, and does so before a
    // connection is taken.
    refuse_get_action_suffix(target, "settlement", "settlement_target");
    db::PooledConnection conn = req.app().connection();
    ensure_scope(*conn, req.headers, Scope::read);
    ensure_book_exists(*conn, book_id);
    return json_body_response(200, get_settlement_from_conn(*conn, book_id, target));
}

// POST /v1/books/{book_id}/settlements
HttpResponse create_settlement(Request& req) {
    const std::string& book_id = req.param("book_id");
    // The operation name holds the book id, so creating in book b1 and in book b2 are two
    // different operations to the idempotency frame.
    return idempotent_json_write(req, "POST /v1/books/" + book_id + "/settlements", Scope::post,
                                 [&](Tx& tx) -> WriteResult {
                                     ensure_book_exists(tx, book_id);
                                     tx.ensure_caller();
                                     return Created(create_settlement_from_payload(tx, book_id, request_payload(req),
                                                                                   tx.headers(), std::nullopt,
                                                                                   std::nullopt));
                                 });
}

// POST /v1/books/{book_id}/settlements/{settlement_id}:{reverse|replace}
HttpResponse mutate_settlement(Request& req) {
    using namespace settlement_routes;
    const std::string book_id = req.param("book_id");
    return dispatch_action_route(
        req, kSettlementActionRoute, "/v1/books/" + book_id + "/settlements",
        [&](Tx& tx, int action, const std::string& id, const json& payload) -> WriteResult {
            ensure_book_exists(tx, book_id);
            tx.ensure_caller();
            // Whatever is not reverse is treated as replace, which holds as long as the suffix
            // table has just these two actions.
            if (static_cast<SettlementAction>(action) == SettlementAction::reverse)
                return Ok(reverse_settlement(tx, book_id, id, tx.headers(), payload));
            return Ok(replace_settlement(tx, book_id, id, tx.headers(), payload));
        });
}

}  // namespace corvane
