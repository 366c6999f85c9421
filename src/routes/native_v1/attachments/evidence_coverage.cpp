/*
 * Builds a book's evidence report: whether each item has attachments, only a matched bank
 * statement line, or neither. CoverageCollector gathers items source by source, then finish()
 * loads links and bank matches for the whole set, gives each item its status and sorts them. Order
 * matters: documents() and payroll_runs() claim the journal entries they stand for, and
 * journal_entries() lists only unclaimed ones, so it must run after both. The route checks scope
 * and book, builds the summary and turns it into JSON.
 */
#include "routes/native_v1/attachments/evidence_coverage.h"

#include <sqlite3.h>

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include "error/api_error.h"
#include "routes/handlers.h"
#include "routes/native_v1/attachments/document_link_fields.h"
#include "routes/native_v1/books/book_service.h"
#include "routes/native_v1/request_frame/auth.h"
#include "routes/native_v1/request_frame/frame_errors.h"
#include "routes/native_v1/request_frame/write_frame.h"
#include "state/app_state.h"
#include "text/unicode.h"

namespace corvane {

using nlohmann::json;

namespace {

// One document table of the report; every name is this table's own, never input.
struct DocumentSource {
    // Also the prefix of the item's id, which then reads like "invoices:" followed by the row id.
    std::string_view page_id;
    std::string_view table;
    // Joined through party_column; the party's name becomes the item's subtitle.
    std::string_view party_table;
    std::string_view party_column;
    std::string_view number_column;
    std::string_view date_column;
    // Opens the label, before the document's number or, when that is blank, before the start of
    // its id.
    std::string_view kind_word;
    std::string_view subtitle_fallback;
};

constexpr DocumentSource kDocumentSources[] = {
    {"invoices", "invoices", "customers", "customer_id", "invoice_number", "issue_date", "Invoice", "Customer invoice"},
    {"bills", "bills", "vendors", "vendor_id", "bill_number", "issue_date", "Bill", "Vendor bill"},
    {"purchase_receipts", "purchase_receipts", "vendors", "vendor_id", "purchase_receipt_number", "receipt_date",
     "Purchase Receipt", "Purchase receipt"},
    {"sales_receipts", "sales_receipts", "customers", "customer_id", "sales_receipt_number", "sale_date",
     "Sales Receipt", "Sales receipt"},
    {"customer_refunds", "customer_refunds", "customers", "customer_id", "customer_refund_number", "refund_date",
     "Customer Refund", "Customer refund"},
    {"receipts", "receipts", "customers", "customer_id", "receipt_number", "receipt_date", "Receipt", "Receipt"},
    {"expenses", "expenses", "vendors", "vendor_id", "expense_number", "expense_date", "Expense", "Expense"},
    {"vendor_refunds", "vendor_refunds", "vendors", "vendor_id", "vendor_refund_number", "refund_date",
     "Vendor Refund", "Vendor refund"},
    {"payments", "payments", "vendors", "vendor_id", "payment_number", "payment_date", "Payment", "Payment"},
};

// Table and column names cannot be bound as parameters, so they are joined into the SQL from the
// fixed table above, while the book id stays a bound value. documents() reads the result by
// position: id, entry id, number, party name, date, amount. The inner join gives no row for a
// document whose party row is absent; its entry is then not claimed either.
std::string document_query(const DocumentSource& source) {
    const std::string d(source.table), p(source.party_table);
    return "SELECT " + d + ".id, " + d + ".journal_entry_id, " + d + "." + std::string(source.number_column) + ", " +
           p + ".name, " + d + "." + std::string(source.date_column) + ", " + d + ".amount_total FROM " + d +
           " JOIN " + p + " ON " + p + ".id = " + d + "." + std::string(source.party_column) + " WHERE " + d +
           ".book_id = ?1 AND " + d + ".journal_entry_id IS NOT NULL AND trim(" + d + ".journal_entry_id) <> ''";
}

// A column the report needs as text: NULL or another type fails the report.
std::string required_text(const db::Statement& row, int col) {
    // SQLite can store any type in most columns, and reading a number as text would convert it
    // silently. Checking the stored type first turns such a value into an error.
    if (row.column_type(col) != SQLITE_TEXT)
        throw db::DbError(SQLITE_MISMATCH, "invalid type for required text column " + row.column_name(col));
    return row.column_text(col);
}

std::optional<std::string> optional_text(const db::Statement& row, int col) {
    if (row.column_type(col) == SQLITE_NULL) return std::nullopt;
    return required_text(row, col);
}

// The first `count` characters of UTF-8 text (bytes for text that is not UTF-8).
std::string_view first_characters(std::string_view text, std::size_t count) {
    std::size_t at = 0;
    // Each round takes one byte and then the continuation bytes that follow it (those of the form
    // 10xxxxxx), so the cut never splits a character. For "é12" and a count of 2 it passes the two
    // bytes of "é" and then "1", giving 3 bytes.
    for (std::size_t seen = 0; at < text.size() && seen < count; ++seen) {
        ++at;
        while (at < text.size() && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) ++at;
    }
    return text.substr(0, at);
}

// Absent and blank texts are passed over, and the chosen one is returned trimmed: an absent text
// followed by " 17 " gives "17". The fallback is returned as it stands.
std::string first_non_blank(std::initializer_list<std::optional<std::string>> texts, std::string fallback) {
    for (const auto& text : texts)
        if (text) {
            std::string trimmed = trim_unicode(*text);
            if (!trimmed.empty()) return trimmed;
        }
    return fallback;
}

// The non-blank texts of a JSON array of texts; 0 for anything else.
std::uint64_t payroll_attachment_count(std::string_view stored) {
    // With exceptions turned off, malformed JSON gives a discarded value, which is not an array
    // and so counts as 0 instead of failing the report.
    const json ids = json::parse(stored, nullptr, false);
    if (!ids.is_array()) return 0;
    std::uint64_t count = 0;
    for (const json& id : ids) {
        // One element that is not text voids the whole list: ["a", 5] counts 0, while ["a", " "]
        // counts 1.
        if (!id.is_string()) return 0;
        if (!trim_unicode_view(id.get_ref<const std::string&>()).empty()) ++count;
    }
    return count;
}

std::unordered_set<std::string> matched_bank_entry_ids(db::Connection& conn, std::string_view book_id) {
    std::unordered_set<std::string> ids;
    // The left join keeps matched lines that have no row in bank_line_matches. Where there is such
    // a row with an entry id, it takes precedence over the line's own matched_entry_id.
    db::Statement select = conn.prepare(R"(
        SELECT DISTINCT COALESCE(m.entry_id, l.matched_entry_id)
        FROM bank_statement_lines l
        LEFT JOIN bank_line_matches m ON m.book_id = l.book_id AND m.bank_line_id = l.id
        WHERE l.book_id = ?1 AND l.status = 'matched' AND COALESCE(m.entry_id, l.matched_entry_id) IS NOT NULL)");
    select.bind(1, book_id);
    while (select.step()) {
        std::string id = trim_unicode(required_text(select, 0));
        if (!id.empty()) ids.insert(std::move(id));
    }
    return ids;
}

// Meant for one run: the source methods append to shared lists, and finish() moves the items out.
// It holds the connection by reference and the book id as a view, so both must outlive it.
class CoverageCollector {
public:
    CoverageCollector(db::Connection& conn, std::string_view book_id) : conn_(conn), book_id_(book_id) {}

    void documents(const DocumentSource& source) {
        db::Statement select = run(document_query(source));
        while (select.step()) {
            EvidenceCoverageItem item = start(source.page_id, required_text(select, 0), required_text(select, 1));
            // Without the claim, journal_entries() would list the same entry a second time.
            claim(item.journal_entry_id);
            count_links(item.journal_entry_id);
            const std::string number = trim_unicode(required_text(select, 2));
            // Number "INV-7" gives "Invoice INV-7"; a blank number with the id "a1b2c3d4e5" gives
            // "Invoice a1b2c3d4".
            item.label = number.empty() ? evidence_reference_label(item.row_id, source.kind_word)
                                        : std::string(source.kind_word) + " " + number;
            item.subtitle = evidence_trimmed_or_fallback(required_text(select, 3), source.subtitle_fallback);
            item.posting_date = required_text(select, 4);
            item.amount = evidence_optional_amount(required_text(select, 5));
            items_.push_back(std::move(item));
        }
    }

    // The entry is its own row here, so the row id and the entry id are equal. No claim is needed,
    // because journal_entries() leaves out this source type in its query. The amount stays unset
    // and becomes null in the JSON.
    void opening_balances() {
        db::Statement select = run(R"(
            SELECT id, document_number, entry_no, description, posting_date FROM journal_entries
            WHERE book_id = ?1 AND source_type = 'opening_balance' AND status IN ('posted', 'reversed'))");
        while (select.step()) {
            const std::string id = required_text(select, 0);
            EvidenceCoverageItem item = start("opening_balances", id, id);
            count_links(id);
            item.label = first_non_blank({optional_text(select, 1), optional_text(select, 2)},
                                         evidence_reference_label(id, "Opening"));
            item.subtitle = evidence_trimmed_or_fallback(required_text(select, 3), "Opening balance entry");
            item.posting_date = required_text(select, 4);
            items_.push_back(std::move(item));
        }
    }

    void payroll_runs() {
        db::Statement select = run(R"(
            SELECT id, journal_entry_id, employee_name, employee_code, pay_date, gross_pay, attachment_ids_json
            FROM payroll_runs
            WHERE book_id = ?1 AND journal_entry_id IS NOT NULL AND trim(journal_entry_id) <> ''
              AND status != 'draft')");
        while (select.step()) {
            EvidenceCoverageItem item = start("payroll", required_text(select, 0), required_text(select, 1));
            // A run carries its evidence in its own list; links of its entry do not count.
            claim(item.journal_entry_id);
            const std::string name = required_text(select, 2);
            // The employee code is preferred, then the name, then the first 8 characters of the
            // run's id.
            item.label = "Payroll " + first_non_blank({optional_text(select, 3), name},
                                                      std::string(first_characters(item.row_id, 8)));
            item.subtitle = evidence_trimmed_or_fallback(name, "Payroll run");
            item.posting_date = required_text(select, 4);
            item.amount = evidence_optional_amount(required_text(select, 5));
            // Set here for good: finish() does not recount items of the payroll page.
            item.attachment_count = payroll_attachment_count(required_text(select, 6));
            items_.push_back(std::move(item));
        }
    }

    void journal_entries() {
        db::Statement select = run(R"(
            SELECT id, document_number, entry_no, description, source_ref, posting_date FROM journal_entries
            WHERE book_id = ?1 AND source_type != 'opening_balance' AND status IN ('posted', 'reversed'))");
        while (select.step()) {
            const std::string id = required_text(select, 0);
            // An entry already shown through its document or payroll run is skipped. An invoice
            // posted as entry "e1" gives one item under invoices and none here.
            if (claimed_.contains(id)) continue;
            EvidenceCoverageItem item = start("journal_entries", id, id);
            count_links(id);
            item.label = first_non_blank({optional_text(select, 1), optional_text(select, 2)},
                                         evidence_reference_label(id, "Entry"));
            item.subtitle =
                first_non_blank({required_text(select, 3), required_text(select, 4)}, "Journal entry");
            item.posting_date = required_text(select, 5);
            items_.push_back(std::move(item));
        }
    }

    // Runs after the sources, so that one load covers the links of every entry they noted. Counts
    // and statuses are settled before sorting, and the three totals add up to the number of items
    // because each item takes exactly one branch.
    EvidenceCoverageSummary finish() {
        const auto links = load_document_link_payloads(conn_, book_id_, linked_entry_ids_);
        const std::unordered_set<std::string> matched = matched_bank_entry_ids(conn_, book_id_);
        EvidenceCoverageSummary summary;
        for (EvidenceCoverageItem& item : items_) {
            // The text must equal the page id that payroll_runs() passes to start(); otherwise the
            // count taken from the run's own list would be overwritten.
            if (item.page_id != "payroll") {
                item.attachment_count = 0;
                if (auto found = links.find(item.journal_entry_id); found != links.end())
                    for (const std::string& id : found->second.attachment_ids)
                        if (!trim_unicode_view(id).empty()) ++item.attachment_count;
            }
            // Attachments outrank a bank match: an item with two links and a matched statement
            // line is attached, and only one with a count of 0 is looked up among the matched
            // entries.
            if (item.attachment_count > 0) {
                item.status = EvidenceCoverageStatus::attached;
                ++summary.attached;
            } else if (matched.contains(item.journal_entry_id)) {
                item.status = EvidenceCoverageStatus::statement_only;
                ++summary.statement_only;
            } else {
                item.status = EvidenceCoverageStatus::missing;
                ++summary.missing;
            }
        }
        sort_evidence_coverage_items(items_);
        summary.items = std::move(items_);
        return summary;
    }

private:
    // Each source query names the book as ?1 and has no other parameter. The statement comes back
    // bound but not yet stepped.
    db::Statement run(const std::string& sql) {
        db::Statement select = conn_.prepare(sql);
        select.bind(1, book_id_);
        return select;
    }

    EvidenceCoverageItem start(std::string_view page_id, std::string row_id, std::string entry_id) {
        EvidenceCoverageItem item;
        // The page id keeps ids apart when rows of two tables share an id. This line has to
        // precede the move of row_id below, which leaves that text unspecified.
        item.id = std::string(page_id) + ":" + row_id;
        item.page_id = std::string(page_id);
        item.row_id = std::move(row_id);
        item.journal_entry_id = std::move(entry_id);
        return item;
    }
    void claim(const std::string& entry_id) { claimed_.insert(entry_id); }
    void count_links(const std::string& entry_id) { linked_entry_ids_.push_back(entry_id); }

    db::Connection& conn_;
    std::string_view book_id_;
    std::vector<EvidenceCoverageItem> items_;
    // Entries already represented by a document or a payroll run.
    std::unordered_set<std::string> claimed_;
    // Entries whose links finish() loads. The same id may occur more than once, which the loader
    // allows.
    std::vector<std::string> linked_entry_ids_;
};

const char* status_text(EvidenceCoverageStatus status) {
    switch (status) {
        case EvidenceCoverageStatus::attached:
            return "attached";
        case EvidenceCoverageStatus::statement_only:
            return "statement_only";
        case EvidenceCoverageStatus::missing:
            // Shares the return after the switch, so a value outside the enumeration is reported
            // as missing too.
            break;
    }
    return "missing";
}

// The amount is passed on as text, so its digits reach the answer without floating-point rounding;
// an unset one becomes null.
json item_to_json(const EvidenceCoverageItem& item) {
    return json{
        {"id", item.id},
        {"pageId", item.page_id},
        {"rowId", item.row_id},
        {"label", item.label},
        {"subtitle", item.subtitle},
        {"postingDate", item.posting_date},
        {"amount", item.amount ? json(*item.amount) : json(nullptr)},
        {"journalEntryId", item.journal_entry_id},
        {"attachmentCount", item.attachment_count},
        {"status", status_text(item.status)},
    };
}

}  // namespace

// Text made up only of blanks counts as empty and gives the fallback, which is itself not trimmed.
std::string evidence_trimmed_or_fallback(std::string_view text, std::string_view fallback) {
    std::string_view trimmed = trim_unicode_view(text);
    return std::string(trimmed.empty() ? fallback : trimmed);
}

// Blank text becomes no amount at all rather than an empty one, so the JSON shows null instead of
// "".
std::optional<std::string> evidence_optional_amount(std::string_view text) {
    std::string_view trimmed = trim_unicode_view(text);
    if (trimmed.empty()) return std::nullopt;
    return std::string(trimmed);
}

std::string evidence_reference_label(std::string_view row_id, std::string_view kind_word) {
    return std::string(kind_word) + " " + std::string(first_characters(row_id, 8));
}

// Orders by posting date descending, then amount descending, then label ascending, comparing all
// three as text. An item without an amount counts as empty text, so it follows those of the same
// date that have one. Full ties keep the order in which the sources were collected.
void sort_evidence_coverage_items(std::vector<EvidenceCoverageItem>& items) {
    std::stable_sort(items.begin(), items.end(), [](const EvidenceCoverageItem& a, const EvidenceCoverageItem& b) {
        if (a.posting_date != b.posting_date) return a.posting_date > b.posting_date;
        const std::string_view amount_a = a.amount ? std::string_view(*a.amount) : std::string_view();
        const std::string_view amount_b = b.amount ? std::string_view(*b.amount) : std::string_view();
        if (amount_a != amount_b) return amount_a > amount_b;
        return a.label < b.label;
    });
}

EvidenceCoverageSummary build_attachment_evidence_coverage_summary(db::Connection& conn, std::string_view book_id) {
    // A database error in any source, or a mistyped column, ends the whole report here; no partial
    // summary is returned.
    try {
        CoverageCollector collector(conn, book_id);
        for (const DocumentSource& source : kDocumentSources) collector.documents(source);
        collector.opening_balances();
        collector.payroll_runs();
        collector.journal_entries();
        return collector.finish();
    } catch (const db::DbError& e) {
        throw internal_db(e);
    }
}

// The two shorter lists repeat items from the full one and keep its order, since they are filled
// in the same pass.
json evidence_coverage_summary_to_json(const EvidenceCoverageSummary& summary) {
    json items = json::array();
    json missing_items = json::array();
    json statement_only_items = json::array();
    for (const EvidenceCoverageItem& item : summary.items) {
        json value = item_to_json(item);
        if (item.status == EvidenceCoverageStatus::missing) missing_items.push_back(value);
        if (item.status == EvidenceCoverageStatus::statement_only) statement_only_items.push_back(value);
        // The move comes last because the lists above take copies of the same value.
        items.push_back(std::move(value));
    }
    const std::uint64_t total = summary.items.size();
    // With 6 attached, 2 statement-only and 2 missing, covered is 8 of 10 and the rate 0.8. An
    // empty book gets the rate 0.0 without dividing by zero.
    const std::uint64_t covered = summary.attached + summary.statement_only;
    return json{
        {"total", total},
        {"attached", summary.attached},
        {"statementOnly", summary.statement_only},
        {"missing", summary.missing},
        {"covered", covered},
        {"coverageRate", total == 0 ? 0.0 : static_cast<double>(covered) / static_cast<double>(total)},
        {"items", std::move(items)},
        {"missingItems", std::move(missing_items)},
        {"statementOnlyItems", std::move(statement_only_items)},
    };
}

// GET /v1/books/{book_id}/attachments/evidence-coverage
HttpResponse get_attachment_evidence_coverage(Request& req) {
    const std::string& book_id = req.param("book_id");
    db::PooledConnection conn = req.app().connection();
    // Scope is checked before the book, so a caller lacking it learns nothing about which books
    // exist.
    ensure_scope(*conn, req.headers, Scope::read);
    ensure_book_exists(*conn, book_id);
    return json_body_response(200, evidence_coverage_summary_to_json(
                                       build_attachment_evidence_coverage_summary(*conn, book_id)));
}

}  // namespace corvane
