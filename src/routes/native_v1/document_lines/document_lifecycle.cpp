/*
 * Shared steps in the life of invoices and bills: choosing a number, deriving a status, measuring
 * how much credit notes have already taken, and posting a copy of an entry. Credit notes are tied
 * to their document only by the text of the journal entry's source_ref, so the function that
 * builds this reference, the one that reads its kind back and the query that sums the notes must
 * agree on one format. Status and balance functions are pure calculations on amounts the caller
 * supplies. Database errors caught here leave as internal errors.
 */
#include "routes/native_v1/document_lines/document_lifecycle.h"

#include <algorithm>

#include "error/api_error.h"
#include "routes/native_v1/document_lines/document_business_accounts.h"
#include "routes/native_v1/journal/document_numbering.h"
#include "routes/native_v1/journal/entry_writer.h"
#include "routes/native_v1/journal/journal_entry.h"
#include "routes/native_v1/lists/sql_resource_list.h"
#include "routes/native_v1/request_frame/decimal_readers.h"
#include "routes/native_v1/request_frame/frame_errors.h"
#include "routes/native_v1/request_frame/payload_readers.h"
#include "routes/native_v1/tax_engine/tax_rules.h"

namespace corvane {

namespace {

nlohmann::json member_or(const nlohmann::json& object, std::string_view key, nlohmann::json fallback) {
    const nlohmann::json* value = payload_field(object, key);
    return value ? *value : fallback;
}

// Matches against the builder's own output for an empty number, so the format is written in one
// place: "credit-note:bill:B-12" starts with "credit-note:bill:" and gives "bill". The closing
// colon is part of the match, so a longer word that merely begins with a kind is not taken for it.
// The returned view points at a literal and does not depend on `source_ref` staying alive.
std::optional<std::string_view> credit_note_source_kind(std::string_view source_ref) {
    for (const std::string_view kind : {std::string_view("invoice"), std::string_view("bill")})
        if (source_ref.starts_with(document_credit_note_source_ref(kind, ""))) return kind;
    return std::nullopt;
}

}  // namespace

// Any `kind` other than "invoice" is read as a bill, so callers settle the kind first. Example: an
// invoice note that credits 100 to the receivable and 20 to a customer deposit counts 100 + 20 =
// 120.
Decimal credit_note_line_credited_amount(std::string_view kind, std::string_view control_account_id,
                                         const CreditNoteLine& line) {
    // Invoice notes credit the receivable, an excess going to a customer deposit (liability);
    // bill notes debit the payable, an excess going to a vendor advance (asset).
    const bool invoice = kind == "invoice";
    const bool on_control = line.account_id == control_account_id;
    // Tax control accounts can share the type of the excess account, so they are ruled out by
    // report category; otherwise tax lines could be counted as credit given.
    const bool excess = line.account_type == (invoice ? "liability" : "asset") &&
                        !is_tax_control_report_category(line.report_category);
    // Zero for every other line lets a caller add up all lines of an entry without filtering them.
    if (!on_control && !excess) return Decimal();
    return invoice ? decimal_from_text(line.credit_source, "credit_source")
                   : decimal_from_text(line.debit_source, "debit_source");
}

// The callback tells the sequence whether a candidate number already exists in this book's table.
std::string resolve_document_number(db::Connection& conn, std::string_view book_id, const DocumentNumbering& kind) {
    // Table and column come from the kind's fixed descriptor, never from a request.
    const std::string sql = "SELECT id FROM " + quote_sql_identifier(kind.table) + " WHERE book_id = ?1 AND " +
                            quote_sql_identifier(kind.number_column) + " = ?2 LIMIT 1";
    return draw_unused_sequence_number(conn, book_id, kind.doc_type, kind.default_prefix,
                                       [&](const std::string& number) {
                                           try {
                                               db::Statement& taken = conn.cached(sql);
                                               taken.bind(1, book_id).bind(2, number);
                                               const bool found = taken.step();
                                               // The cached statement is shared through the
                                               // connection and must be reset before it can be
                                               // bound again for the next candidate.
                                               taken.reset();
                                               return found;
                                           } catch (const db::DbError& error) {
                                               throw internal_db(error);
                                           }
                                       });
}

// A non-blank explicit status decides alone: it is folded and must be in `allowed`, whatever the
// amounts say. Without one, a total of 100 gives "paid" at 0 due, "partial" at 40 due and the
// default at 100 due.
std::string derive_open_item_status(const Decimal& amount_total, const Decimal& amount_due,
                                    const std::optional<std::string>& explicit_status,
                                    std::span<const std::string_view> allowed, std::string_view default_status,
                                    std::string_view field_path) {
    if (explicit_status && !trim_white_space(*explicit_status).empty()) {
        const std::optional<std::string> status = folded_choice(explicit_status);
        if (status && std::find(allowed.begin(), allowed.end(), *status) != allowed.end()) return *status;
        throw validation_failed("invalid status", std::string(field_path));
    }
    // Tested before the comparison, since 0 due is also less than a positive total and would come
    // out as "partial".
    if (amount_due.is_zero()) return "paid";
    if (amount_due < amount_total) return "partial";
    return std::string(default_status);
}

// Money still due rules out "paid" and "credited". With nothing due, a positive credit note total,
// or a document already "credited", gives "credited" rather than "paid".
std::string derive_replaced_document_status(std::string_view current_status, const Decimal& amount_total,
                                            const Decimal& amount_due, const Decimal& credit_note_total,
                                            std::string_view default_status) {
    if (!amount_due.is_zero()) {
        if (amount_due < amount_total) return "partial";
        // With the full amount due, only these unsettled statuses survive the replacement; a
        // document that was "paid" or "partial" returns to the default.
        if (current_status == "open" || current_status == "overdue" || current_status == "issued")
            return std::string(current_status);
        return std::string(default_status);
    }
    return credit_note_total.is_positive() || current_status == "credited" ? "credited" : "paid";
}

// Stored entries are found by exact equality with this text, so changing the format would detach
// existing credit notes from their documents.
std::string document_credit_note_source_ref(std::string_view kind, std::string_view number) {
    return "credit-note:" + std::string(kind) + ":" + std::string(number);
}

// Only posted entries count, and no matching entry gives zero. For a known kind the sum is in
// source amounts, the document's own currency.
Decimal load_document_credit_note_total(db::Connection& conn, std::string_view book_id,
                                        std::string_view credit_note_source_ref,
                                        std::string_view control_account_id) {
    const std::optional<std::string_view> kind = credit_note_source_kind(credit_note_source_ref);
    Decimal total;
    try {
        db::Statement rows = conn.prepare(R"SQL(
            SELECT jl.account_id, jl.debit_source, jl.credit_source, jl.debit_functional, a.type, a.report_category
            FROM journal_entries je
            JOIN journal_lines jl ON jl.entry_id = je.id
            JOIN accounts a ON a.id = jl.account_id
            WHERE je.book_id = ?1 AND je.source_type = 'credit_note' AND je.source_ref = ?2
              AND je.status = 'posted')SQL");
        rows.bind(1, book_id).bind(2, credit_note_source_ref);
        while (rows.step()) {
            if (!kind) {
                // A reference of no known kind: every debit of its notes.
                total += decimal_from_text(rows.column_text(3), "debit_functional");
                continue;
            }
            // Columns are taken out of select order to fit the struct: account, type, category,
            // then debit and credit. Swapping the last two would read the wrong side of the line.
            total += credit_note_line_credited_amount(
                *kind, control_account_id,
                CreditNoteLine{rows.column_text(0), rows.column_text(4), rows.column_text(5), rows.column_text(1),
                               rows.column_text(2)});
        }
    } catch (const db::DbError& error) {
        throw internal_db(error);
    }
    // Amounts the journal keeps at the document's places: the sum is exact.
    return total;
}

// `amount` must be in the same currency as the summed notes. 100 with 30 credited leaves 70; 100
// with 120 credited leaves 0, never a negative capacity.
Decimal remaining_document_credit_capacity(db::Connection& conn, std::string_view book_id,
                                           std::string_view credit_note_source_ref,
                                           std::string_view control_account_id, const Decimal& amount) {
    const Decimal remaining =
        amount - load_document_credit_note_total(conn, book_id, credit_note_source_ref, control_account_id);
    return remaining.is_positive() ? remaining : Decimal();
}

// Both ends are allowed: 0 and the full total pass.
void validate_remaining_balance(const Decimal& total, const Decimal& remaining, std::string_view field_path) {
    if (remaining.is_negative()) throw validation_failed("cannot be negative", std::string(field_path));
    if (remaining > total) throw validation_failed("cannot exceed amount_total", std::string(field_path));
}

// Reads the existing entry and posts a new one from it, with `posting_date` as both dates. The new
// reference puts the prefix before the old one, so "copy" and "INV-7" give "copy:INV-7"; the entry
// id stands in when there is no old reference.
nlohmann::json clone_posted_document_entry(db::Connection& conn, std::string_view book_id, std::string_view entry_id,
                                           std::string_view posting_date, std::string_view reference_prefix,
                                           std::string_view description, const HeaderList& headers,
                                           std::vector<nlohmann::json> extra_lines) {
    const JournalEntry entry = get_entry_from_conn(conn, book_id, entry_id);
    const std::string old_reference = string_member_or(entry, "source_ref", entry_id);
    const nlohmann::json* lines = payload_field(entry, "lines");
    if (lines == nullptr || !lines->is_array()) throw ApiError::internal("entry lines missing");

    nlohmann::json payload = nlohmann::json::object();
    payload["transaction_date"] = posting_date;
    payload["posting_date"] = posting_date;
    payload["source_ref"] = std::string(reference_prefix) + ":" + old_reference;
    payload["source_type"] = string_member_or(entry, "source_type", "manual");
    payload["description"] = description;
    payload["attachment_ids"] = member_or(entry, "attachment_ids", nlohmann::json::array());
    payload["external_doc_ids"] = member_or(entry, "external_doc_ids", nlohmann::json::array());
    nlohmann::json copied = nlohmann::json::array();
    // Functional amounts travel as posted: the line that took the document's rounding was
    // balanced, not derived. So do the tax override, its reason, the claimable ratio and the
    // detail, so an overridden tax stays as posted.
    for (const nlohmann::json& line : *lines) {
        nlohmann::json copy = nlohmann::json::object();
        // Only these keys travel, so anything else the stored line holds is left behind; a key the
        // line lacks is sent as null.
        for (std::string_view key : {"line_no", "account_id", "description", "source_currency", "exchange_rate",
                                     "debit_source", "credit_source", "debit_functional", "credit_functional",
                                     "tax_code_id", "tax_amount_override",
                                     "tax_override_reason", "tax_claimable_ratio", "tax_detail", "dimension_json"})
            copy[std::string(key)] = member_or(line, key, nullptr);
        copied.push_back(std::move(copy));
    }
    std::int64_t line_no = 0;
    for (const nlohmann::json& line : copied)
        if (const nlohmann::json* number = payload_field(line, "line_no"); number && number->is_number_integer())
            line_no = std::max(line_no, number->get<std::int64_t>());
    for (nlohmann::json& line : extra_lines) {
        // Replaces any line number the caller had set on the extra line.
        line["line_no"] = ++line_no;
        copied.push_back(std::move(line));
    }
    payload["lines"] = std::move(copied);
    return create_posted_entry(conn, book_id, payload, headers);
}

// Attachments given in the payload replace the current ones outright, so an empty array clears
// them; null results when neither side has the key.
nlohmann::json replacement_attachment_ids(const nlohmann::json& payload, const nlohmann::json& current_entry) {
    if (const nlohmann::json* given = payload_field(payload, "attachment_ids")) return *given;
    return member_or(current_entry, "attachment_ids", nullptr);
}

// An unknown kind gives no id without running a query, the same answer as a number that does not
// exist in the book.
std::optional<std::string> find_credited_document_id(db::Connection& conn, std::string_view book_id,
                                                     std::string_view kind, std::string_view number) {
    const char* sql = kind == "invoice" ? "SELECT id FROM invoices WHERE book_id = ?1 AND invoice_number = ?2"
                      : kind == "bill"  ? "SELECT id FROM bills WHERE book_id = ?1 AND bill_number = ?2"
                                        : nullptr;
    if (sql == nullptr) return std::nullopt;
    try {
        db::Statement& row = conn.cached(sql);
        row.bind(1, book_id).bind(2, number);
        std::optional<std::string> id;
        // Copied into its own string before the reset, which ends the life of SQLite's column
        // text.
        if (row.step()) id = row.column_text(0);
        row.reset();
        return id;
    } catch (const db::DbError& error) {
        throw internal_db(error);
    }
}

}  // namespace corvane
