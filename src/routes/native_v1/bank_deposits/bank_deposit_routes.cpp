/*
 * Serves the list, creation, detail and reversal of bank deposits. Creation runs inside the
 * idempotent write frame: the payload becomes a balanced entry, the entry is posted, read back as
 * a deposit and audited, and that deposit is the response. The detail read and the reversal use
 * the same reader, so a deposit has one shape across these routes. The write handlers work on the
 * frame's transaction, whereas the detail read takes a pooled connection and checks the scope
 * itself.
 */
#include <nlohmann/json.hpp>
#include <string>

#include "crypto/crypto.h"
#include "error/api_error.h"
#include "http/query_fields.h"
#include "routes/handlers.h"
#include "routes/native_v1/bank_deposits/bank_deposit_list.h"
#include "routes/native_v1/audit_log/audit_service.h"
#include "routes/native_v1/bank_deposits/bank_deposit_records.h"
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
#include "routes/native_v1/settlements/settlement_records.h"
#include "routes/native_v1/transfers/transfer_records.h"
#include "state/app_state.h"
#include "text/unicode.h"

namespace corvane {

using nlohmann::json;

namespace bank_deposit_routes {

// Reversal is the one action in the table and asks for the same post scope as creation.
constexpr ActionSuffix kDepositActionSuffixes[] = {{":reverse", 0, Scope::post}};
constexpr ActionRoute kDepositActionRoute{"bank deposit", "bank_deposit_target", ":reverse", kDepositActionSuffixes, {}, {},
                                         "bank deposit action suffix is required"};

// The label a new deposit's default description names: "Bank account" when the account's
// code or name is not text.
std::string deposit_bank_label(const json& account) {
    const json* code = payload_field(account, "code");
    const json* name = payload_field(account, "name");
    if (!code || !name || !code->is_string() || !name->is_string()) return "Bank account";
    const std::string& code_text = code->get_ref<const std::string&>();
    const std::string& name_text = name->get_ref<const std::string&>();
    // Only a blank code is left out: code "1010" and name "Main" give "1010 · Main", while a code
    // of spaces gives "Main". The blank test trims a view, so a code that is used keeps its own
    // spacing.
    return trim_unicode_view(code_text).empty() ? name_text : code_text + " \u00b7 " + name_text;
}

// Posts the deposit entry of a create payload (the bank debited with the total first, one
// credit per source line, functional currency at rate 1, numbered "DEP"), audits "create".
json create_bank_deposit_record(db::Connection& conn, std::string_view book_id, const HeaderList& headers,
                                const json& payload) {
    const std::string deposit_date = checked_date(required_string(payload, "deposit_date"), "deposit_date");
    const std::string posting_date =
        checked_date(optional_string(payload, "posting_date").value_or(deposit_date), "posting_date");
    // The dates are compared as texts, which gives date order only for year-first, zero-padded
    // dates, the shape checked_date is relied on to give. Without a posting_date the deposit date
    // stands in for it and the two are equal, which passes.
    if (posting_date < deposit_date)
        throw validation_failed("posting_date must be on or after deposit_date", "posting_date");
    const json bank = resolve_bank_deposit_bank_account_reference(conn, book_id, required_string(payload, "bank_account"),
                                                                  "bank_account");
    const json* requested_lines = payload_field(payload, "lines");
    // A missing value and one that is no array share one message, and an empty array gets its own.
    // An entry without source lines could not be read back as a deposit, so it has to be stopped
    // here.
    if (!requested_lines || !requested_lines->is_array()) throw validation_failed("lines is required", "lines");
    if (requested_lines->empty()) throw validation_failed("enter at least one deposit source line", "lines");
    // The policy is the one in force on the posting date, not the deposit date. It fixes both the
    // scale the amounts are rounded to and the currency of the lines.
    const PolicyInfo policy = effective_policy_info(conn, book_id, posting_date);
    const std::string document_number =
        resolve_journal_resource_document_number(conn, book_id, "bank_deposit", "DEP");
    std::string uuid = crypto::uuid_v4();
    // A UUID's usual text of 36 characters shrinks to 32 without its four dashes. A request
    // without a source_ref thus gets a fresh reference each time this runs.
    std::erase(uuid, '-');
    const std::string source_ref = optional_string(payload, "source_ref").value_or("bank-deposit:" + uuid);
    const std::string description =
        optional_string(payload, "description").value_or("Deposit to " + deposit_bank_label(bank));

    json lines = json::array();
    Decimal total;
    for (size_t i = 0; i < requested_lines->size(); ++i) {
        const json& requested = (*requested_lines)[i];
        const std::string path = "lines[" + std::to_string(i) + "]";
        const std::optional<std::string> reference = optional_string(requested, "account_id");
        if (!reference) throw validation_failed(path + ".account_id is required", path + ".account_id");
        const json account = resolve_bank_deposit_source_account_reference(conn, book_id, *reference, path + ".account_id");
        // Each line at the book's scale, so the bank line is their exact sum.
        const Decimal amount = round_money(
            decimal_from_value(payload_field(requested, "amount"), path + ".amount", false), policy.scale);
        // The test comes after the rounding: at a scale of 2, an amount of 0.004 has become zero
        // and is refused, although the request gave a positive number. A line of zero would not be
        // counted as a source when the entry is read back.
        if (amount.signum() <= 0) throw validation_failed("must be greater than zero", path + ".amount");
        total += amount;
        json line = {{"line_no", i + 2},
                     {"account_id", account["id"]},
                     {"source_currency", policy.functional_currency},
                     {"exchange_rate", "1"},
                     {"credit_source", money_text(amount, policy.scale)}};
        // A description that is not text is left out of the line without an error.
        if (const json* text = payload_field(requested, "description"); text && text->is_string())
            line["description"] = *text;
        lines.push_back(std::move(line));
    }
    // The bank line is built last because its debit is the total the loop has just summed, then
    // put in front under the number 1 that the loop left free. With amounts of 40.00 and 60.00 it
    // debits 100.00, the equality the reader checks.
    lines.insert(lines.begin(), json{{"line_no", 1},
                                     {"account_id", bank["id"]},
                                     {"source_currency", policy.functional_currency},
                                     {"exchange_rate", "1"},
                                     {"debit_source", money_text(total, policy.scale)}});
    auto passed_on = [&](const char* key) {
        // An absent key becomes an empty array; a given value goes on to the entry writer
        // unchanged.
        const json* value = payload_field(payload, key);
        return value ? *value : json::array();
    };
    // The source type written here is the one the reader asks for. With any other text the read
    // back below would end in a 404.
    const json entry = create_posted_entry(conn, book_id,
                                           {{"transaction_date", deposit_date},
                                            {"posting_date", posting_date},
                                            {"source_ref", source_ref},
                                            {"source_type", "bank_deposit"},
                                            {"document_number", document_number},
                                            {"description", description},
                                            {"attachment_ids", passed_on("attachment_ids")},
                                            {"external_doc_ids", passed_on("external_doc_ids")},
                                            {"lines", lines}},
                                           headers);
    const json* id = payload_field(entry, "id");
    if (!id || !id->is_string()) throw ApiError::internal("bank deposit entry id missing");
    // Reading the entry back gives the response and the audit record the same form as a later GET.
    // It also puts the new entry through the reader's shape checks, and a failure there throws
    // before the audit is written.
    json deposit = get_bank_deposit_from_conn(conn, book_id, id->get<std::string>());
    write_audit(conn, std::string(book_id), "bank_deposit", id->get<std::string>(), "create", headers, std::nullopt,
                deposit);
    return deposit;
}

}  // namespace bank_deposit_routes

// GET /v1/books/{book_id}/bank-deposits
HttpResponse list_bank_deposits(Request& req) {
    return journal_resource_list_response(req, bank_deposit_list_kind(), &bank_statement_account_query_filter);
}

// POST /v1/books/{book_id}/bank-deposits
HttpResponse create_bank_deposit(Request& req) {
    const std::string& book_id = req.param("book_id");
    // The operation name contains the book id, so the same request to two books counts as two
    // operations.
    return idempotent_json_write(req, "POST /v1/books/" + book_id + "/bank-deposits", Scope::post,
                                 [&](Tx& tx) -> WriteResult {
                                     // The book is checked before the caller, so an unknown book
                                     // is reported first; the reverse handler keeps the same
                                     // order.
                                     ensure_book_exists(tx, book_id);
                                     tx.ensure_caller();
                                     return Created(bank_deposit_routes::create_bank_deposit_record(
                                         tx, book_id, tx.headers(), request_payload(req)));
                                 });
}

// GET /v1/books/{book_id}/bank-deposits/{bank_deposit_target}
HttpResponse get_bank_deposit_detail(Request& req) {
    const std::string& book_id = req.param("book_id");
    const std::string& target = req.param("bank_deposit_target");
    // An id with an action suffix is refused on GET before a connection is taken, since actions
    // are reached by POST.
    refuse_get_action_suffix(target, "bank_deposit", "bank_deposit_target");
    db::PooledConnection conn = req.app().connection();
    // The scope comes before the book here, unlike in the write handlers, so a caller without read
    // scope gets that error whether or not the book exists.
    ensure_scope(*conn, req.headers, Scope::read);
    ensure_book_exists(*conn, book_id);
    return json_body_response(200, get_bank_deposit_from_conn(*conn, book_id, target));
}

// POST /v1/books/{book_id}/bank-deposits/{bank_deposit_id}:reverse
HttpResponse mutate_bank_deposit(Request& req) {
    const std::string book_id = req.param("book_id");
    // The unnamed int is not looked at, because with a single suffix in the table each call that
    // gets this far is a reversal. A second suffix would need a branch here.
    return dispatch_action_route(req, bank_deposit_routes::kDepositActionRoute,
                                 "/v1/books/" + book_id + "/bank-deposits",
                                 [&](Tx& tx, int, const std::string& id, const json& payload) -> WriteResult {
                                     ensure_book_exists(tx, book_id);
                                     tx.ensure_caller();
                                     // The source type, the description prefix and the reader are
                                     // what fit the shared reversal to deposits; the type has to
                                     // match the one written on creation.
                                     return Ok(reverse_journal_resource(tx, book_id, id, tx.headers(), payload, "bank_deposit",
                                                                       "Reversal of bank deposit ",
                                                                       get_bank_deposit_from_conn));
                                 });
}

}  // namespace corvane
