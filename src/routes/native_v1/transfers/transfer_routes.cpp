/*
 * Serves the transfer endpoints of a book: list, create, read one and reverse. Creating checks the
 * payload, resolves both accounts, posts a two-line journal entry and then reads the transfer back
 * from that entry, so create, read and reverse all answer with the shape get_transfer_from_conn
 * builds. Writes run inside a callback that receives a Tx, and both callbacks confirm the book and
 * the caller before touching the journal. The handlers keep no state of their own; the journal
 * entry is the record.
 */
#include <nlohmann/json.hpp>
#include <string>

#include "crypto/crypto.h"
#include "error/api_error.h"
#include "http/query_fields.h"
#include "routes/handlers.h"
#include "routes/native_v1/bank_reconciliation/statement_line_matching.h"
#include "routes/native_v1/audit_log/audit_service.h"
#include "routes/native_v1/book_policies/approval_gate.h"
#include "decimal/money.h"
#include "routes/native_v1/book_policies/effective_policy.h"
#include "routes/native_v1/books/book_service.h"
#include "routes/native_v1/journal/document_numbering.h"
#include "routes/native_v1/journal/entry_writer.h"
#include "routes/native_v1/request_frame/action_suffixes.h"
#include "routes/native_v1/request_frame/auth.h"
#include "routes/native_v1/request_frame/decimal_readers.h"
#include "routes/native_v1/request_frame/payload_readers.h"
#include "routes/native_v1/request_frame/write_frame.h"
#include "routes/native_v1/transfers/transfer_list.h"
#include "routes/native_v1/transfers/transfer_records.h"
#include "state/app_state.h"

namespace corvane {

using nlohmann::json;

namespace transfer_routes {

// The callback in mutate_transfer ignores its int argument and reverses whatever it is given, so a
// second suffix here would need a branch there.
constexpr ActionSuffix kTransferActionSuffixes[] = {{":reverse", 0, Scope::post}};
constexpr ActionRoute kTransferActionRoute{"transfer", "transfer_target", ":reverse", kTransferActionSuffixes, {}, {},
                                          "transfer action suffix is required"};

// Posts the transfer entry of a create payload (debit the destination, credit the source,
// functional currency at rate 1, numbered "XFER"), audits "create"; the Transfer.
json create_transfer_record(db::Connection& conn, std::string_view book_id, const HeaderList& headers,
                            const json& payload) {
    // The posting date falls back to the transfer date, so a payload with only transfer_date posts
    // on that day and passes the order check below.
    const std::string transfer_date = checked_date(required_string(payload, "transfer_date"), "transfer_date");
    const std::string posting_date =
        checked_date(optional_string(payload, "posting_date").value_or(transfer_date), "posting_date");
    // Compares the dates as text, which matches calendar order only while checked_date returns
    // year-first, zero-padded dates.
    if (posting_date < transfer_date)
        throw validation_failed("posting_date must be on or after transfer_date", "posting_date");
    const std::string from_reference = required_string(payload, "from_account");
    const std::string to_reference = required_string(payload, "to_account");
    const json from = resolve_transfer_statement_account_reference(conn, book_id, from_reference, "from_account");
    const json to = resolve_transfer_statement_account_reference(conn, book_id, to_reference, "to_account");
    // Compares resolved ids, not the references as typed, so naming one account by its code on one
    // side and by its name on the other is still caught.
    if (from["id"] == to["id"])
        throw validation_failed("from_account and to_account must be different statement accounts", "to_account");
    // The policy is the one in effect on the posting date. Its scale governs how the amount is
    // read and written, and its functional currency goes on both lines, so a payload cannot choose
    // another currency.
    const PolicyInfo policy = effective_policy_info(conn, book_id, posting_date);
    // Formatted once and used for both lines, so debit and credit carry identical text and meet
    // the equal-amount check when the transfer is read back.
    const std::string amount = money_text(required_decimal_positive(payload, "amount", policy.scale), policy.scale);
    std::string uuid = crypto::uuid_v4();
    // Drops the dashes, leaving 32 hex digits, so a generated reference reads "transfer:" followed
    // by one unbroken run.
    std::erase(uuid, '-');
    const std::string source_ref = optional_string(payload, "source_ref").value_or("transfer:" + uuid);
    const std::string document_number = resolve_journal_resource_document_number(conn, book_id, "transfer", "XFER");
    const std::string description = optional_string(payload, "description")
                                        .value_or("Transfer " + string_member_or(from, "code") + " -> " +
                                                  string_member_or(to, "code"));
    // The side is the JSON key that receives the amount, "debit_source" or "credit_source"; the
    // other key is left out of the line altogether.
    auto line = [&](int line_no, const json& account, const char* side) {
        return json{{"line_no", line_no},
                    {"account_id", account["id"]},
                    {"source_currency", policy.functional_currency},
                    {"exchange_rate", "1"},
                    {side, amount}};
    };
    // A list the payload does not give is sent on as an empty array, so the entry input has both
    // link keys in either case.
    auto passed_on = [&](const char* key) {
        const json* value = payload_field(payload, key);
        return value ? *value : json::array();
    };
    const json entry = create_posted_entry(conn, book_id,
                                           {{"transaction_date", transfer_date},
                                            {"posting_date", posting_date},
                                            {"source_ref", source_ref},
                                            {"source_type", "transfer"},
                                            {"document_number", document_number},
                                            {"description", description},
                                            {"attachment_ids", passed_on("attachment_ids")},
                                            {"external_doc_ids", passed_on("external_doc_ids")},
                                            {"lines", {line(1, to, "debit_source"), line(2, from, "credit_source")}}},
                                           headers);
    const json* id = payload_field(entry, "id");
    if (!id || !id->is_string()) throw ApiError::internal("transfer entry id missing");
    // Reading back through the normal path puts the new entry through the same line and account
    // checks as a GET, and gives the audit row the image that the caller receives. An entry that
    // fails them throws before the audit is written.
    json transfer = get_transfer_from_conn(conn, book_id, id->get<std::string>());
    write_audit(conn, std::string(book_id), "transfer", id->get<std::string>(), "create", headers, std::nullopt,
                transfer);
    return transfer;
}

}  // namespace transfer_routes

// GET /v1/books/{book_id}/transfers
HttpResponse list_transfers(Request& req) {
    // The shared list code does the work; this handler supplies only what makes it a transfer
    // list, the kind and the statement-account filter.
    return journal_resource_list_response(req, transfer_list_kind(), &statement_account_query_filter);
}

// POST /v1/books/{book_id}/transfers
HttpResponse create_transfer(Request& req) {
    const std::string& book_id = req.param("book_id");
    // The operation name carries the book id, so creates in two books have different names. The
    // callback captures by reference and relies on running before this handler returns.
    return idempotent_json_write(req, "POST /v1/books/" + book_id + "/transfers", Scope::post,
                                 [&](Tx& tx) -> WriteResult {
                                     ensure_book_exists(tx, book_id);
                                     tx.ensure_caller();
                                     return Created(transfer_routes::create_transfer_record(tx, book_id, tx.headers(),
                                                                                            request_payload(req)));
                                 });
}

// GET /v1/books/{book_id}/transfers/{transfer_target}
HttpResponse get_transfer_detail(Request& req) {
    const std::string& book_id = req.param("book_id");
    const std::string& target = req.param("transfer_target");
    // A target with an action suffix is refused before a connection is taken, so it is not looked
    // up as a transfer id.
    refuse_get_action_suffix(target, "transfer", "transfer_target");
    db::PooledConnection conn = req.app().connection();
    // Scope comes before the book lookup: a caller without read scope gets the scope error whether
    // or not the book exists.
    ensure_scope(*conn, req.headers, Scope::read);
    ensure_book_exists(*conn, book_id);
    return json_body_response(200, get_transfer_from_conn(*conn, book_id, target));
}

// POST /v1/books/{book_id}/transfers/{transfer_id}:reverse
HttpResponse mutate_transfer(Request& req) {
    const std::string book_id = req.param("book_id");
    return dispatch_action_route(req, transfer_routes::kTransferActionRoute, "/v1/books/" + book_id + "/transfers",
                                 [&](Tx& tx, int, const std::string& id, const json& payload) -> WriteResult {
                                     ensure_book_exists(tx, book_id);
                                     tx.ensure_caller();
                                     // get_transfer_from_conn supplies both the before and the
                                     // after image, so an id that is no transfer fails with its
                                     // 404 before anything is reversed.
                                     return Ok(reverse_journal_resource(tx, book_id, id, tx.headers(), payload, "transfer",
                                                                       "Reversal of transfer ",
                                                                       get_transfer_from_conn));
                                 });
}

}  // namespace corvane
