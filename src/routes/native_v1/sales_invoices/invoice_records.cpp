/*
 * Reads invoices from the database as JSON objects and completes them with data that is not in
 * their row. The three single-invoice getters differ in their SQL and parameters and share
 * read_one, which maps the row through invoice_to_json and then enriches it as a list of one. The
 * list path enters at enrich_invoices, so both paths run the same enrichment code in the same
 * order. Source lines are loaded once per call and serve the tax summary first, then the lines
 * shown.
 */
#include "routes/native_v1/sales_invoices/invoice_records.h"

#include "error/api_error.h"
#include "routes/native_v1/attachments/document_link_fields.h"
#include "routes/native_v1/document_lines/document_source_lines.h"
#include "routes/native_v1/posted_documents/document_accounts.h"
#include "routes/native_v1/request_frame/frame_errors.h"
#include "routes/native_v1/request_frame/payload_readers.h"
#include "routes/native_v1/sales_invoices/invoice_service.h"
#include "routes/native_v1/tax_engine/document_tax_summaries.h"

namespace corvane {

using nlohmann::json;

namespace invoice_records {

// Matched to kInvoiceColumns by position alone: index 4, ar_account_id, reads i.ar_account_id, and
// index 5, customer_code, reads c.code. A column added to or moved in one list must change in the
// other too, or later values land under the wrong keys.
constexpr std::string_view kInvoiceKeys[] = {
    "id",         "book_id",  "customer_id", "journal_entry_id", "ar_account_id", "customer_code",
    "customer_name", "invoice_number", "issue_date", "due_date", "currency", "amount_total",
    "amount_due", "status", "description", "created_at", "updated_at"};

// The first three enrichments; the source lines loaded for the tax summary are returned.
// `known` lines, when given, are the lines of their entries as read, and are not read again.
DocumentLinesByEntry enrich_invoices_but_lines(db::Connection& conn, std::string_view book_id,
                                               std::vector<json>& invoices, DocumentLinesByEntry* known = nullptr) {
    attach_invoice_control_account_fields(conn, book_id, invoices);
    // One load covers the whole list. Lines passed in `known` are moved out, so the caller's map
    // must not be read afterwards; the returned map takes its place.
    DocumentLinesByEntry lines = known ? std::move(*known) : load_document_lines_of(conn, book_id, invoices, "sales");
    attach_document_tax_fields(conn, book_id, invoices, PreloadedDocumentLines{&lines, "sales"});
    attach_document_attachment_fields(conn, book_id, invoices);
    return lines;
}

// The invoice, enriched, with its lines attached, or apart in `lines` when given.
json read_one(db::Connection& conn, std::string_view sql, std::string_view book_id, std::string_view first,
              std::string_view second, std::string_view not_found_message,
              std::vector<DocumentInputLine>* lines = nullptr, std::string_view written_entry_id = {}) {
    // `first` and `second` fill ?1 and ?2, so their order follows each query: id then book for a
    // read by id, book then number for a read by number.
    auto invoice = read_json_row(conn, sql, invoice_to_json, first, second);
    if (!invoice) throw ApiError::not_found("INVOICE_NOT_FOUND", std::string(not_found_message));
    try {
        std::vector<json> invoices{std::move(*invoice)};
        // Lines just written stand for a read only when the invoice is on their entry.
        std::optional<DocumentLinesByEntry> known;
        // An invoice on entry "e1" with written_entry_id "e2" fails this test, and its lines are
        // then loaded from the database. On a match the caller's vector is moved from here and
        // filled again below, so after an exception its contents are not to be used.
        if (lines != nullptr && !written_entry_id.empty() &&
            document_string(invoices.front(), "journal_entry_id") == written_entry_id)
            known.emplace().emplace(std::string(written_entry_id), std::move(*lines));
        DocumentLinesByEntry loaded = enrich_invoices_but_lines(conn, book_id, invoices, known ? &*known : nullptr);
        if (lines == nullptr)
            attach_document_source_lines(invoices, loaded);
        else
            *lines = take_document_source_lines(loaded, invoices.front());
        return std::move(invoices.front());
    } catch (const db::DbError& error) {
        // Covers database errors of the enrichments only; an ApiError thrown by them passes
        // unchanged, and the row read above lies outside this try.
        throw internal_db(error);
    }
}

std::string get_invoice_sql() {
    return "SELECT " + std::string(kInvoiceColumns) +
           " FROM invoices i JOIN customers c ON c.id = i.customer_id WHERE i.id = ?1 AND i.book_id = ?2";
}

}  // namespace invoice_records

json invoice_to_json(const db::Statement& row) {
    json invoice = json::object();
    for (int i = 0; i < static_cast<int>(std::size(invoice_records::kInvoiceKeys)); ++i) {
        // Every column is read as text, amounts included, so a present amount_total leaves as a
        // JSON string and not as a number.
        const std::optional<std::string> value = row.column_optional_text(i);
        invoice[std::string(invoice_records::kInvoiceKeys[i])] = value ? json(*value) : json(nullptr);
    }
    return invoice;
}

json get_invoice(db::Connection& conn, std::string_view book_id, std::string_view invoice_id) {
    static const std::string sql = invoice_records::get_invoice_sql();
    return invoice_records::read_one(conn, sql, book_id, invoice_id, book_id, "invoice not found");
}

json get_invoice_apart_from_lines(db::Connection& conn, std::string_view book_id, std::string_view invoice_id,
                                  std::vector<DocumentInputLine>& lines, std::string_view written_entry_id) {
    static const std::string sql = invoice_records::get_invoice_sql();
    return invoice_records::read_one(conn, sql, book_id, invoice_id, book_id, "invoice not found", &lines,
                                     written_entry_id);
}

// Here the book is ?1 and the number ?2, the reverse of the reads by id, where the book comes
// second.
json get_invoice_by_number(db::Connection& conn, std::string_view book_id, std::string_view number) {
    static const std::string sql = "SELECT " + std::string(kInvoiceColumns) +
                                   " FROM invoices i JOIN customers c ON c.id = i.customer_id"
                                   " WHERE i.book_id = ?1 AND i.invoice_number = ?2";
    return invoice_records::read_one(conn, sql, book_id, book_id, number, "invoice linked to credit note was not found");
}

std::optional<std::string> resolve_invoice_ar_account_id_from_value(db::Connection& conn, std::string_view book_id,
                                                                    const json& invoice) {
    return document_control_account_from_value(conn, book_id, invoice_document_kind(), invoice);
}

void attach_invoice_control_account_fields(db::Connection& conn, std::string_view book_id,
                                           std::vector<json>& invoices) {
    for (json& invoice : invoices) {
        const std::optional<std::string> account = resolve_invoice_ar_account_id_from_value(conn, book_id, invoice);
        // Checked before the assignment because operator[] with a key would turn a null element
        // into an object and throw the JSON library's own type error for other kinds.
        if (!invoice.is_object()) throw ApiError::internal("invoice payload must be a JSON object");
        invoice["ar_account_id"] = account ? json(*account) : json(nullptr);
    }
}

void enrich_invoices(db::Connection& conn, std::string_view book_id, std::vector<json>& invoices) {
    // The inner call finishes before attach_document_source_lines starts, which keeps the lines
    // the last of the enrichments.
    attach_document_source_lines(invoices, invoice_records::enrich_invoices_but_lines(conn, book_id, invoices));
}

}  // namespace corvane
