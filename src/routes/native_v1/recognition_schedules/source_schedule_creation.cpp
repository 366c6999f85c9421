/*
 * Starts a recognition schedule from a posted receipt or payment by checking the document,
 * measuring its unapplied balance in the ledger and passing a completed payload to the schedule
 * creation. What differs between the documents (keys, signs, messages, readers) comes in through
 * the SourceScheduleSide, so the flow itself has one order for both. The checks go from the
 * document's state to its journal entry and then to the party deposit, and nothing is created
 * until they have passed. It all runs on the caller's Tx, and the document is read before and
 * after the creation so that the audit row holds both states.
 */
#include "routes/native_v1/recognition_schedules/source_schedule_creation.h"

#include "error/api_error.h"
#include "routes/native_v1/audit_log/audit_service.h"
#include "routes/native_v1/cash_application/cash_application_support.h"
#include "routes/native_v1/cash_application/party_deposit.h"
#include "routes/native_v1/recognition_schedules/schedule_service.h"
#include "routes/native_v1/recognition_schedules/source_schedule_links.h"
#include "routes/native_v1/request_frame/decimal_readers.h"
#include "routes/native_v1/request_frame/payload_readers.h"

namespace corvane {

using nlohmann::json;

namespace {

// A stored amount, already at the book's scale; anything but a string counts as zero.
Decimal stored_document_amount(const json& document, std::string_view key, const std::string& field_path) {
    const json* value = payload_field(document, key);
    if (value == nullptr || !value->is_string()) return Decimal();
    return decimal_from_text(value->get_ref<const std::string&>(), field_path);
}

}  // namespace

WriteResult create_source_recognition_schedule(Tx& tx, const SourceScheduleSide& side, std::string_view book_id,
                                               std::string_view document_id, const json& payload) {
    const std::string kind(side.kind);
    const std::string not_allowed = std::string(side.code_prefix) + "_RECOGNITION_SCHEDULE_NOT_ALLOWED";
    const json before = side.read(tx, book_id, document_id);
    // From here on the id is the one in the document JSON; the caller's text serves only as a
    // fallback.
    const std::string id = string_member_or(before, "id", document_id);
    if (string_member_or(before, "status") == "cancelled")
        throw ApiError::conflict(not_allowed, "cancelled " + kind + "s cannot create recognition schedules");
    ensure_document_without_active_recognition_schedule(
        tx, book_id, side.kind, id, std::string(side.code_prefix) + "_RECOGNITION_SCHEDULE_EXISTS",
        kind + " is already linked to an active recognition schedule");
    const Decimal total = stored_document_amount(before, "amount_total", kind + ".amount_total");
    const Decimal unapplied = stored_document_amount(before, "unapplied_amount", kind + ".unapplied_amount");
    // Equal amounts mean that nothing has been applied: a total of 100.00 with 60.00 unapplied is
    // refused. Two missing amounts both read as zero and pass here, which leaves the positive
    // ledger balance required below as the deciding test.
    if (total != unapplied)
        throw ApiError::conflict(not_allowed,
                                 kind + " must be fully unapplied before a recognition schedule can be created");
    const json* entry_id = payload_field(before, "journal_entry_id");
    // The balance and the dimensions are both read from this entry, so a document without one has
    // nothing to spread.
    if (entry_id == nullptr || !entry_id->is_string())
        throw ApiError::conflict("SUBLEDGER_NOT_POSTED",
                                 kind + " must be posted before a recognition schedule can be created");
    // A reference into `before`, which is const and outlives each use of it.
    const std::string& entry = entry_id->get_ref<const std::string&>();
    const std::optional<std::string> unapplied_account = side.unapplied_account(tx, book_id, before);
    if (!unapplied_account)
        throw ApiError::conflict(std::string(side.code_prefix) + "_UNAPPLIED_ACCOUNT_MISSING",
                                 std::string(side.account_missing_message));
    // The sign turns the entry's net on the account into a positive amount: a receipt that credits
    // 100.00 has a net of -100.00, and times -1 that is 100.00. Zero or a balance on the wrong
    // side is refused.
    const Decimal balance = load_entry_account_functional_net(tx, entry, *unapplied_account) * Decimal(side.balance_sign);
    if (!balance.is_positive()) throw ApiError::conflict(not_allowed, std::string(side.balance_message));
    const std::string recognition_account = resolve_recognition_schedule_account_reference(
        tx, book_id, required_string(payload, "recognition_account_id"), "recognition_account_id");
    // Compared after the reference is resolved, so naming the unapplied account by its code or
    // name is caught as well as by its id.
    if (recognition_account == *unapplied_account)
        throw validation_failed("recognition_account_id must differ from the " + kind + " unapplied account",
                                "recognition_account_id");
    const std::vector<json> dimensions = load_entry_account_dimensions(tx, entry, *unapplied_account);
    // The schedule turns the whole unapplied cash into revenue or expense: refused when
    // balance refunds already paid part of it back to the party.
    ensure_cash_document_withdrawable(tx, side.cash_side(), book_id, id, Decimal());

    json schedule_payload = payload.is_object() ? payload : json::object();
    // Fills a default only when the key is absent. A key the client sent as null counts as present
    // and keeps its null.
    const auto fill = [&](const char* key, json value) {
        if (!schedule_payload.contains(key)) schedule_payload[key] = std::move(value);
    };
    const json* number = payload_field(before, side.number_key);
    // The default name reads like "Receipt R-7 deferred revenue", with the document's id in place
    // of a number that is missing or not a string.
    fill("name", std::string(side.title) + " " + (number != nullptr && number->is_string() ? number->get<std::string>() : id) +
                     std::string(side.name_suffix));
    fill("schedule_kind", std::string(side.default_kind));
    const json* date = payload_field(before, side.date_key);
    fill("start_date", date != nullptr ? *date : json(nullptr));
    fill("period_count", 1);
    // The ledger's balance is at the book's scale already; the schedule reads it at its own.
    schedule_payload["amount_total"] = decimal_to_text(balance);
    // These keys are assigned, not filled: whatever the client sent for the amount, the accounts
    // or the source link is overwritten by what the document dictates. A payment debits the named
    // expense account, a receipt credits the named revenue account.
    schedule_payload["debit_account_id"] = side.recognition_account_debited ? recognition_account : *unapplied_account;
    schedule_payload["credit_account_id"] = side.recognition_account_debited ? *unapplied_account : recognition_account;
    schedule_payload["source_document_kind"] = kind;
    schedule_payload["source_document_id"] = id;
    if (!dimensions.empty()) fill("dimensions", dimensions);

    json schedule = create_recognition_schedule_record(tx, book_id, schedule_payload, tx.headers());
    // Read again only after the schedule exists, so that the audit row and the response show the
    // document with the schedule in place.
    json after = side.read(tx, book_id, id);
    // This row belongs to the document and comes on top of the "create" row that the schedule
    // creation writes for itself. It must precede the return, which moves `after` away.
    write_audit(tx, std::string(book_id), kind, id, "create_recognition_schedule", tx.headers(), before, after);
    return Created(json{{kind, std::move(after)}, {"recognition_schedule", std::move(schedule)}});
}

}  // namespace corvane
