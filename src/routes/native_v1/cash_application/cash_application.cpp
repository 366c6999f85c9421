/*
 * Applies cash documents to counter-documents and takes such applications back, each time with a
 * journal entry, changed balances and signed ledger rows. Both actions load the cash document, put
 * currency, rate, dimensions and places in an EntryFrame, gather allocations, settle the two
 * accounts and post the entry. After that they update the counter-documents, insert ledger rows
 * and finish in update_cash_and_answer. Applying adds positive rows and unapplying negative ones,
 * and their net limits what can be taken back. Some counter-document checks run after the entry is
 * posted, so the writes must stand or fall together in the caller's transaction.
 */
#include "routes/native_v1/cash_application/cash_application.h"

#include <map>
#include <set>

#include "crypto/crypto.h"
#include "decimal/money.h"
#include "error/api_error.h"
#include "routes/native_v1/audit_log/audit_service.h"
#include "routes/native_v1/book_policies/effective_policy.h"
#include "routes/native_v1/books/book_service.h"
#include "routes/native_v1/books/profile_fields.h"
#include "routes/native_v1/cash_application/cash_application_support.h"
#include "routes/native_v1/cash_application/party_deposit.h"
#include "routes/native_v1/document_lines/document_lifecycle.h"
#include "routes/native_v1/fx_remeasurement/document_exchange_rates.h"
#include "routes/native_v1/journal/entry_writer.h"
#include "routes/native_v1/lists/sql_resource_list.h"
#include "routes/native_v1/posted_documents/document_entry_layout.h"
#include "routes/native_v1/posted_documents/document_search_text.h"
#include "routes/native_v1/posted_documents/posted_document_kind.h"
#include "routes/native_v1/recognition_schedules/source_schedule_links.h"
#include "routes/native_v1/request_frame/dates.h"
#include "routes/native_v1/request_frame/decimal_readers.h"
#include "routes/native_v1/request_frame/frame_errors.h"
#include "routes/native_v1/request_frame/payload_readers.h"
#include "routes/native_v1/tax_engine/document_tax_summaries.h"
#include "text/ascii.h"

namespace corvane {

using nlohmann::json;

namespace cash_application {

// Builds error codes that differ by side: a cash_code of "RECEIPT" and the suffix
// "UNAPPLY_NOT_ALLOWED" give "RECEIPT_UNAPPLY_NOT_ALLOWED".
std::string side_code(const CashApplicationSide& side, std::string_view suffix) {
    return std::string(side.cash_code) + "_" + std::string(suffix);
}

// Joins the parts without a separator, so callers write the spaces and underscores themselves.
std::string words(std::initializer_list<std::string_view> parts) {
    std::string text;
    for (std::string_view part : parts) text += part;
    return text;
}

// The cash document as both actions start: book, caller, the before image, the guard.
json load_cash_document(Tx& tx, const CashApplicationSide& side, std::string_view book_id, std::string_view cash_id,
                        std::string_view action) {
    // Read before anything is changed; the callers keep this object as the "before" state for the
    // audit and take all amounts and accounts from it.
    json cash = side.read_cash(tx, book_id, cash_id);
    ensure_cash_document_action_allowed(tx, book_id, side.cash_word, cash_id, action);
    return cash;
}

// One element of "applications": its counter id and positive amount at the cash
// document's places, at their paths.
Allocation read_allocation(const CashApplicationSide& side, const json& element, size_t index,
                           std::uint32_t places) {
    // The index counts from zero, so a bad amount in the third element is reported at
    // "applications[2].amount".
    const std::string path = "applications[" + std::to_string(index) + "]";
    // A JSON null stands in for an absent amount, so the decimal reader reports the missing value
    // at its path and no null pointer is followed.
    static const json missing;
    const json* amount = payload_field(element, "amount");
    Allocation allocation;
    allocation.counter_id = required_value_string(payload_field(element, side.counter_key),
                                                  path + "." + std::string(side.counter_key));
    allocation.amount = required_positive_decimal_value(amount ? *amount : missing, path + ".amount", places);
    return allocation;
}

json dimensions_of(const json& payload) {
    const json* dimensions = payload_field(payload, "dimensions");
    return dimensions ? *dimensions : json(nullptr);
}

// What the lines of one entry have in common. It is filled once per action, so the lines cannot
// differ in currency, rate, dimensions or rounding.
struct EntryFrame {
    std::string currency;
    Decimal rate;
    json dimensions;
    std::uint32_t places;  // of the document's currency in this book
};

json line(const EntryFrame& frame, std::int64_t line_no, const std::string& account_id, bool debit,
          const Decimal& amount) {
    json payload = journal_line_payload(line_no, account_id, frame.currency, frame.rate, debit, amount, frame.places);
    // Set even when the request named none; the member is then null.
    payload["dimensions"] = frame.dimensions;
    return payload;
}

json counter_line(const CashApplicationSide& side, const EntryFrame& frame, std::int64_t line_no,
                  const std::string& account_id, bool debit, const Allocation& allocation) {
    json payload = line(frame, line_no, account_id, debit, allocation.amount);
    // Ties the line to its counter-document, so that the entry shows which one each control amount
    // belongs to.
    payload["dimension_json"] = {{std::string(side.counter_key), allocation.counter_id}};
    return payload;
}

std::string post_application_entry(Tx& tx, const CashApplicationSide& side, std::string_view book_id,
                                   std::string_view cash_id, const std::string& transaction_date,
                                   const std::string& posting_date, const std::string& description,
                                   std::vector<json> lines, std::string_view missing_id_message) {
    json payload = json::object();
    payload["transaction_date"] = transaction_date;
    payload["posting_date"] = posting_date;
    payload["source_type"] = words({side.cash_word, "_application"});
    // Built from the cash document alone: with the word "receipt" and the id r1 it is
    // "receipt-application:r1". Applying and unapplying share it, so one reference can lead to
    // several entries.
    payload["source_ref"] = words({side.cash_word, "-application:", cash_id});
    payload["description"] = description;
    payload["lines"] = std::move(lines);
    const json entry = create_posted_entry(tx, book_id, payload, tx.headers());
    const std::optional<std::string> entry_id = document_string(entry, "id");
    // The ledger rows written later carry this id, so the action cannot go on without it.
    if (!entry_id) throw ApiError::internal(std::string(missing_id_message));
    return *entry_id;
}

// The counter-document's own mismatches against the cash document, in the order of
// the checks: posted, party, currency, control account.
void ensure_counter_matches(const CashApplicationSide& side, const json& counter, const json& cash,
                            const std::optional<std::string>& counter_account, const std::string& control_account,
                            const std::string& field_path, std::string_view not_posted_text) {
    // The caller's text completes the sentence, because applying and unapplying word it
    // differently. States of a record are raised as conflicts, while mismatches with the request
    // are validation errors at field_path.
    if (!document_string(counter, "journal_entry_id"))
        throw ApiError::conflict("SUBLEDGER_NOT_POSTED",
                                 words({side.counter_word, " must be posted ", not_posted_text}));
    if (document_string(counter, side.party_key).value_or("") != document_string(cash, side.party_key).value_or(""))
        throw ApiError::validation(field_path, words({side.party_code, "_MISMATCH"}),
                                   words({side.counter_word, " ", side.party_word, " does not match the ",
                                          side.cash_word, " ", side.party_word}));
    if (document_string(counter, "currency").value_or("") != document_string(cash, "currency").value_or(""))
        throw ApiError::validation(
            field_path, "CURRENCY_MISMATCH",
            words({side.counter_word, " currency does not match the ", side.cash_word, " currency"}));
    // Tested before the comparison below, which reads the optional. Applying has already refused a
    // missing account by then; unapplying relies on this test.
    if (!counter_account)
        throw ApiError::conflict(words({ascii_upper(side.counter_word), "_", side.control_code,
                                        "_ACCOUNT_MISSING"}),
                                 words({side.counter_word, " ", side.control_word,
                                        " control account could not be resolved"}));
    if (*counter_account != control_account)
        throw ApiError::validation(field_path, words({side.control_code, "_ACCOUNT_MISMATCH"}),
                                   words({side.counter_word, " ", side.control_word,
                                          " control account does not match the ", side.cash_word,
                                          " settlement account"}));
}

void update_counter(Tx& tx, const CashApplicationSide& side, std::string_view book_id, std::string_view counter_id,
                    const Decimal& amount_due, std::uint32_t places, const std::string& status,
                    const std::string& now) {
    // Table names cannot be bound in SQL, so the side's name is quoted into the text and the
    // values are bound. Amount and status go out in one statement and never disagree in between.
    run_cached(tx, "UPDATE " + quote_sql_identifier(side.counter_table) +
                       " SET amount_due = ?3, status = ?4, updated_at = ?5 WHERE book_id = ?1 AND id = ?2",
               book_id, counter_id, money_text(amount_due, places), status, now);
}

void insert_ledger_row(Tx& tx, const CashApplicationSide& side, std::string_view book_id, std::string_view cash_id,
                       const std::string& entry_id, const std::string& counter_id, const Decimal& signed_amount,
                       std::uint32_t places, const std::string& applied_at, const std::string& now, std::string_view audit_action) {
    // The same object feeds the insert and the audit record, so both carry the same id and the
    // same formatted amount.
    json row = json::object();
    row["id"] = crypto::uuid_v4();
    row["book_id"] = book_id;
    row[std::string(side.ledger_owner)] = cash_id;
    row[std::string(side.counter_key)] = counter_id;
    row["journal_entry_id"] = entry_id;
    // The sign is the caller's: an application of 100.00 and a later return of 30.00 are two rows,
    // 100.00 and -30.00, with a net of 70.00. Earlier rows are not changed.
    row["amount_applied"] = money_text(signed_amount, places);
    row["applied_at"] = applied_at;
    row["created_at"] = now;
    run_cached(tx,
               "INSERT INTO " + quote_sql_identifier(side.ledger_table) + " (id, book_id, " +
                   quote_sql_identifier(side.ledger_owner) + ", " + quote_sql_identifier(side.counter_key) +
                   ", journal_entry_id, amount_applied, applied_at, created_at)"
                   " VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)",
               row["id"].get<std::string>(), book_id, cash_id, counter_id, entry_id,
               row["amount_applied"].get<std::string>(), applied_at, now);
    write_audit(tx, std::string(book_id), words({side.cash_word, "_application"}), row["id"].get<std::string>(),
                audit_action, tx.headers(), std::nullopt, row);
}

WriteResult update_cash_and_answer(Tx& tx, const CashApplicationSide& side, std::string_view book_id,
                                   std::string_view cash_id, const json& before, const Decimal& amount_total,
                                   const Decimal& unapplied, std::uint32_t places, const std::string& now,
                                   std::string_view action) {
    // The status is derived anew from the total and the new unapplied amount, and both are then
    // stored together.
    const std::string status = derive_cash_application_status(amount_total, unapplied, std::nullopt, "status");
    run_cached(tx, "UPDATE " + quote_sql_identifier(side.cash_table) +
                       " SET unapplied_amount = ?3, status = ?4, updated_at = ?5 WHERE book_id = ?1 AND id = ?2",
               book_id, cash_id, money_text(unapplied, places), status, now);
    // Read back after the update, so the search text, the audit record and the answer all show the
    // stored row.
    json after = side.read_cash(tx, book_id, cash_id);
    keep_document_search_text(tx, side.cash_kind(), book_id, after);
    write_audit(tx, std::string(book_id), side.cash_word, cash_id, action, tx.headers(), before, after);
    return Ok(std::move(after));
}

// The account a request names for the application: resolved, and equal to the cash
// document's own when it has one.
std::optional<std::string> requested_account(Tx& tx, std::string_view book_id, const json& payload,
                                             std::string_view key, const DefaultAccount& defaults,
                                             const std::optional<std::string>& own, const std::string& mismatch_code,
                                             const std::string& mismatch_message) {
    const std::optional<std::string> reference = optional_string(payload, key);
    // No reference means no account is resolved here; the caller then goes on to its own
    // fallbacks.
    if (!reference) return std::nullopt;
    const std::string resolved = resolve_typed_account(tx, book_id, tx.headers(), reference, key, defaults);
    // Naming the document's own account is allowed but not needed. A different one is refused, as
    // the amount would leave an account it was never posted to.
    if (own && resolved != *own) throw ApiError::validation(std::string(key), mismatch_code, mismatch_message);
    return resolved;
}

}  // namespace cash_application

WriteResult apply_cash_document(Tx& tx, const CashApplicationSide& side, std::string_view book_id,
                                std::string_view cash_id, const json& payload) {
    using namespace cash_application;
    ensure_book_exists(tx, book_id);
    tx.ensure_caller();
    const json* applications = payload_field(payload, "applications");
    // Unlike unapplying, which reads an empty list as "everything", applying needs at least one
    // allocation. The later steps count on it: there is always a counter-document and a control
    // line.
    if (applications == nullptr || !applications->is_array() || applications->empty())
        throw validation_failed("applications must contain at least one allocation", "applications");
    const json before = load_cash_document(tx, side, book_id, cash_id, "apply");
    // Checked first because the entry moves an amount that only the document's own posting put on
    // the unapplied account.
    if (!document_string(before, "journal_entry_id"))
        throw ApiError::conflict("SUBLEDGER_NOT_POSTED",
                                 words({side.cash_word, " must be posted to the ledger before it can be applied"}));
    const std::string cash_word(side.cash_word);
    const Decimal amount_total = document_money(before, "amount_total", cash_word + ".amount_total");
    const Decimal unapplied = document_money(before, "unapplied_amount", cash_word + ".unapplied_amount");

    const std::string application_date = optional_action_date(payload, "application_date");
    // Parsed before the posting date, which is checked against it.
    const std::string posting_date = posting_date_on_or_after(payload, application_date, "application_date");
    // The side chooses which date picks the policy. That policy affects the exchange rate and the
    // places at which the amounts below are read and rounded.
    const PolicyInfo policy = effective_policy_info(
        tx, book_id, side.apply_policy_on_posting_date ? posting_date : application_date);
    const std::string currency = document_string(before, "currency").value_or("");
    const EntryFrame frame{currency, resolve_exchange_rate(payload, currency, policy), dimensions_of(payload),
                           cash_money_places(policy, currency)};
    const std::optional<std::string> own_unapplied = side.cash_unapplied_account(tx, book_id, before);
    const std::optional<std::string> own_control = side.cash_control_account(tx, book_id, before);

    std::vector<Allocation> allocations;
    // Several allocations may name the same counter-document, so their sum is kept per id. Against
    // an open amount of 100, allocations of 60 and 50 would each pass alone; only the sum of 110
    // shows the excess.
    std::map<std::string, Decimal> per_counter;
    Decimal total;
    for (size_t i = 0; i < applications->size(); ++i) {
        allocations.push_back(read_allocation(side, (*applications)[i], i, frame.places));
        const std::string path = "applications[" + std::to_string(i) + "].amount";
        // Both sums are checked as they grow, so an overflow is reported at the element that
        // caused it.
        total = sum_in_range(total, allocations.back().amount, frame.places, path);
        Decimal& counter_total = per_counter[allocations.back().counter_id];
        counter_total = sum_in_range(counter_total, allocations.back().amount, frame.places, path);
    }
    // The limit is the cash document's own remainder: with 100 unapplied, 60 and 40 pass, while 60
    // and 50 are refused. This also keeps the new unapplied amount at the end from going below
    // zero.
    if (total > unapplied)
        throw validation_failed(words({"allocations cannot exceed ", side.cash_word, " unapplied_amount"}),
                                "applications");
    // Cash a balance refund already paid back is no longer the party's to apply.
    ensure_party_deposit_covers(tx, side, book_id,
                                {document_string(before, side.party_key).value_or(""), frame.currency, total,
                                 std::nullopt},
                                frame.places);

    // A counter-document as it was before the entry, with its control account. The later update
    // computes from this state and hands it to the audit as the "before" image.
    struct CounterSnapshot {
        json document;
        std::optional<std::string> control_account;
    };
    std::map<std::string, CounterSnapshot> counters;
    std::set<std::string> counter_accounts;
    for (const auto& [counter_id, counter_total] : per_counter) {
        CounterSnapshot snapshot{side.read_counter(tx, book_id, counter_id), std::nullopt};
        snapshot.control_account = side.counter_control_account(tx, book_id, snapshot.document);
        // Refused before the entry is built, since these accounts may have to supply the control
        // account below.
        if (!snapshot.control_account)
            throw ApiError::conflict(words({ascii_upper(side.counter_word), "_", side.control_code,
                                            "_ACCOUNT_MISSING"}),
                                     words({side.counter_word, " ", side.control_word,
                                            " control account could not be resolved"}));
        // A set, so counter-documents on the same account count once when the control account is
        // inferred.
        counter_accounts.insert(*snapshot.control_account);
        counters.emplace(counter_id, std::move(snapshot));
    }

    std::optional<std::string> unapplied_account =
        requested_account(tx, book_id, payload, "unapplied_account_id", side.unapplied_account, own_unapplied,
                          side_code(side, "UNAPPLIED_ACCOUNT_MISMATCH"),
                          words({side.cash_word, " must be applied with the same ", side.unapplied_word,
                                 " account it was originally posted to"}));
    // Order of choice: the account the request names, then the one the document was posted to,
    // then the side's default.
    if (!unapplied_account) unapplied_account = own_unapplied;
    if (!unapplied_account)
        unapplied_account = resolve_typed_account(tx, book_id, tx.headers(), std::nullopt, "unapplied_account_id",
                                                  side.unapplied_account);
    std::optional<std::string> control_account = requested_account(
        tx, book_id, payload, side.control_key, side.control_account, own_control,
        side_code(side, words({side.control_code, "_ACCOUNT_MISMATCH"})),
        words({side.cash_word, " must be applied with the same ", side.control_word,
               " control account it was originally posted to"}));
    if (!control_account) control_account = own_control;
    // Inferred only when the counter-documents all sit on one account. With two different ones
    // there is no right choice, and the request is refused below.
    if (!control_account && counter_accounts.size() == 1) control_account = *counter_accounts.begin();
    if (!control_account)
        throw ApiError::conflict(side_code(side, words({side.control_code, "_ACCOUNT_REQUIRED"})),
                                 words({side.cash_word, " ", side.control_word,
                                        " control account could not be inferred; provide ", side.control_key,
                                        " and apply only against ", side.counter_plural, " on that same account"}));

    // The unapplied line carries the total; each allocation its own control line.
    std::vector<json> lines;
    // The total line takes this side and the allocation lines the opposite one. As the total is
    // the sum of the allocations, the entry balances: 100 on one side, 60 and 40 on the other.
    const bool unapplied_debit = side.unapplied_debited_on_apply;
    std::int64_t line_no = 1;
    if (side.apply_total_line_first) lines.push_back(line(frame, line_no++, *unapplied_account, unapplied_debit, total));
    for (const Allocation& allocation : allocations)
        lines.push_back(counter_line(side, frame, line_no++, *control_account, !unapplied_debit, allocation));
    if (!side.apply_total_line_first) lines.push_back(line(frame, line_no++, *unapplied_account, unapplied_debit, total));
    const std::string entry_id = post_application_entry(
        tx, side, book_id, cash_id, application_date, posting_date,
        words({"Apply ", side.cash_word, " ", document_string(before, side.cash_number_key).value_or("")}),
        std::move(lines), words({side.cash_word, " application entry id missing"}));

    // One timestamp for the counter-documents, the ledger rows and the cash document, so the whole
    // action carries the same time.
    const std::string now = now_or_internal();
    const std::string counter_word(side.counter_word);
    // Runs over the sums, not the single allocations, so each counter-document is checked, updated
    // and audited once however often the request names it.
    for (const auto& [counter_id, counter_total] : per_counter) {
        const CounterSnapshot& snapshot = counters.at(counter_id);
        const std::string field_path = "applications." + counter_id;
        // Every counter-document must sit on the one chosen control account, because the entry's
        // allocation lines are all written to it. The throw comes after the entry was created and
        // has to undo it.
        ensure_counter_matches(side, snapshot.document, before, snapshot.control_account, *control_account,
                               field_path, "to the ledger before it can be settled");
        const Decimal counter_amount_total =
            document_money(snapshot.document, "amount_total", counter_word + ".amount_total");
        const Decimal gross = round_money(
            document_gross_amount(tx, book_id, document_string(snapshot.document, "journal_entry_id"),
                                  counter_amount_total),
            frame.places);
        const Decimal due = document_money_at(snapshot.document, "amount_due", counter_word + ".amount_due", frame.places);
        // Compares the sum for this counter-document, which the earlier check against the cash
        // amount does not cover: 150 may fit the cash document and still exceed an open amount of
        // 100.
        if (counter_total > due)
            throw ApiError::validation(field_path, "ALLOCATION_EXCEEDS_OPEN_BALANCE",
                                       words({"allocation exceeds ", side.counter_word, " amount_due"}));
        // Not negative after the check above: an open amount of 100 less 60 leaves 40, and paying
        // it in full leaves zero.
        const Decimal new_due = round_money(due - counter_total, frame.places);
        const std::string status =
            derive_open_item_status(gross, new_due, std::nullopt, {}, side.apply_status_fallback, "status");
        update_counter(tx, side, book_id, counter_id, new_due, frame.places, status, now);
        // The update must come first, because the search text and the audit's "after" image are
        // built from the row as read here.
        const json after = side.read_counter(tx, book_id, counter_id);
        keep_document_search_text(tx, side.counter_kind(), book_id, after);
        write_audit(tx, std::string(book_id), side.counter_word, counter_id, words({"apply_", side.cash_word}),
                    tx.headers(), snapshot.document, after);
    }
    // One row per allocation as requested, not per counter-document, so the rows correspond one to
    // one to the entry's control lines.
    for (const Allocation& allocation : allocations)
        insert_ledger_row(tx, side, book_id, cash_id, entry_id, allocation.counter_id, allocation.amount,
                          frame.places, application_date, now, "create");
    // The amount left over: 100 unapplied less a total of 60 stores 40, and the status is derived
    // from that.
    return update_cash_and_answer(tx, side, book_id, cash_id, before, amount_total,
                                  round_money(unapplied - total, frame.places), frame.places, now, "apply");
}

WriteResult unapply_cash_document(Tx& tx, const CashApplicationSide& side, std::string_view book_id,
                                  std::string_view cash_id, const json& payload) {
    using namespace cash_application;
    ensure_book_exists(tx, book_id);
    tx.ensure_caller();
    const json before = load_cash_document(tx, side, book_id, cash_id, "unapply");
    const std::string cash_word(side.cash_word);
    const Decimal amount_total = document_money(before, "amount_total", cash_word + ".amount_total");
    const Decimal unapplied = document_money(before, "unapplied_amount", cash_word + ".unapplied_amount");
    // Built once because two places throw it: when the balances show nothing applied, and when the
    // ledger nets leave nothing to take back.
    const ApiError nothing_applied = ApiError::conflict(
        side_code(side, "UNAPPLY_NOT_ALLOWED"), words({side.cash_word, " does not have any applied amount to unapply"}));
    // The difference is what has been applied. A document of 100 with 100 still unapplied gives
    // zero and is refused before dates or policy are read.
    if (!(amount_total - unapplied).is_positive()) throw nothing_applied;

    // The policy of the posting date gives the places the taken-back amounts are read at.
    const std::string unapply_date = optional_action_date(payload, "unapply_date");
    const std::string posting_date = posting_date_on_or_after(payload, unapply_date, "unapply_date");
    const PolicyInfo policy = effective_policy_info(tx, book_id, posting_date);
    const std::string currency = document_string(before, "currency").value_or("");
    const EntryFrame frame{currency, resolve_exchange_rate(payload, currency, policy), dimensions_of(payload),
                           cash_money_places(policy, currency)};

    // The net per counter-document over this cash document's ledger rows, with earlier returns
    // already deducted. It bounds the requested amounts and supplies them when none are given.
    const std::map<std::string, Decimal> net =
        load_net_application_amounts(tx, side.ledger_table, side.ledger_owner, side.counter_key, cash_id);
    std::vector<Allocation> items;
    const json* applications = payload_field(payload, "applications");
    // A list that is absent, empty or not an array selects the other branch, which takes back
    // everything still applied.
    if (applications != nullptr && applications->is_array() && !applications->empty()) {
        // Elements naming one counter-document are taken back in turn from its one net.
        std::map<std::string, Decimal> requested;
        for (size_t i = 0; i < applications->size(); ++i) {
            Allocation item = read_allocation(side, (*applications)[i], i, frame.places);
            const auto applied = net.find(item.counter_id);
            // The running sum, not the single amount, is held against the net. With 50 applied,
            // elements of 30 and 30 are refused at "applications[1].amount", because the second
            // brings the sum to 60.
            requested[item.counter_id] = sum_in_range(requested[item.counter_id], item.amount, frame.places,
                                                      "applications[" + std::to_string(i) + "].amount");
            // A counter-document without ledger rows has a net of zero, so any positive amount for
            // it is refused.
            if (requested[item.counter_id] > (applied == net.end() ? Decimal() : applied->second))
                throw ApiError::validation("applications[" + std::to_string(i) + "].amount",
                                           "UNAPPLY_EXCEEDS_APPLIED_BALANCE",
                                           words({"unapply amount exceeds the ", side.cash_word,
                                                  "'s current applied balance on that ", side.counter_word}));
            items.push_back(std::move(item));
        }
    } else {
        // A counter-document whose applications were already taken back in full nets to zero and
        // is left out, as the entry lines need positive amounts.
        for (const auto& [counter_id, amount] : net)
            if (amount.is_positive()) items.push_back({counter_id, amount});
    }
    if (items.empty()) throw nothing_applied;

    // Both accounts come from the cash document itself. The request cannot name one and no default
    // is used, so the amounts go back between the accounts the document gives.
    const std::optional<std::string> unapplied_account = side.cash_unapplied_account(tx, book_id, before);
    if (!unapplied_account)
        throw ApiError::conflict(side_code(side, "UNAPPLIED_ACCOUNT_MISSING"),
                                 words({side.cash_word, " ", side.unapplied_word, " account could not be resolved"}));
    const std::optional<std::string> control_account = side.cash_control_account(tx, book_id, before);
    if (!control_account)
        throw ApiError::conflict(side_code(side, words({side.control_code, "_ACCOUNT_MISSING"})),
                                 words({side.cash_word, " ", side.control_word, " control account could not be resolved"}));
    const Decimal total = round_money(sum_decimal_amounts(items), frame.places);

    // The reverse of an application: the unapplied account takes the total back first.
    std::vector<json> lines;
    // The opposite of the side used when applying, so the two entries cancel out for equal amounts
    // at an equal rate.
    const bool unapplied_debit = !side.unapplied_debited_on_apply;
    lines.push_back(line(frame, 1, *unapplied_account, unapplied_debit, total));
    for (const Allocation& item : items)
        lines.push_back(counter_line(side, frame, static_cast<std::int64_t>(lines.size()) + 1, *control_account,
                                     !unapplied_debit, item));
    // The id stands in for a document without a number, so the default description still
    // identifies it.
    const std::string number =
        document_string(before, side.cash_number_key).value_or(std::string(cash_id));
    const std::string entry_id = post_application_entry(
        tx, side, book_id, cash_id, unapply_date, posting_date,
        action_reason(payload, words({"Unapply ", side.cash_word, " ", number})), std::move(lines),
        words({side.cash_word, " unapply entry id missing"}));

    const std::string now = now_or_internal();
    const std::string counter_word(side.counter_word);
    // The counter-document is read anew for each item. When two items name the same one, the
    // second builds on the first's result: an open amount of 40 with items of 10 and 20 goes to
    // 50, then 70.
    for (const Allocation& item : items) {
        const json counter = side.read_counter(tx, book_id, item.counter_id);
        const std::optional<std::string> counter_account = side.counter_control_account(tx, book_id, counter);
        ensure_counter_matches(side, counter, before, counter_account, *control_account, "applications",
                               "before it can be unapplied");
        const Decimal counter_amount_total = document_money(counter, "amount_total", counter_word + ".amount_total");
        const Decimal gross = round_money(
            document_gross_amount(tx, book_id, document_string(counter, "journal_entry_id"), counter_amount_total),
            frame.places);
        const Decimal due = document_money_at(counter, "amount_due", counter_word + ".amount_due", frame.places);
        // The open amount never rises above the gross amount: 90 open plus 30 taken back would be
        // 120, but with a gross of 100 it becomes 100.
        const Decimal new_due = round_money(std::min(due + item.amount, gross), frame.places);
        const std::string counter_number =
            document_string(counter, side.counter_number_key).value_or(item.counter_id);
        // Credit notes also lower the open amount, so their total goes into the status together
        // with the gross and the new open amount.
        const Decimal credited = load_document_credit_note_total(
            tx, book_id, document_credit_note_source_ref(side.counter_word, counter_number), *counter_account);
        const std::string status = derive_replaced_document_status(
            document_string(counter, "status").value_or("open"), gross, new_due, credited, "open");
        update_counter(tx, side, book_id, item.counter_id, new_due, frame.places, status, now);
        const json after = side.read_counter(tx, book_id, item.counter_id);
        keep_document_search_text(tx, side.counter_kind(), book_id, after);
        write_audit(tx, std::string(book_id), side.counter_word, item.counter_id, words({"unapply_", side.cash_word}),
                    tx.headers(), counter, after);
        // The negative amount lowers the net that the next unapply reads, so the same application
        // cannot be taken back twice.
        insert_ledger_row(tx, side, book_id, cash_id, entry_id, item.counter_id, -item.amount, frame.places,
                          unapply_date, now, "unapply");
    }
    // The reverse of applying: 40 unapplied plus 30 taken back stores 70. The total is the sum of
    // the items and matches the entry's first line.
    return update_cash_and_answer(tx, side, book_id, cash_id, before, amount_total,
                                  round_money(unapplied + total, frame.places), frame.places, now, "unapply");
}

}  // namespace corvane
