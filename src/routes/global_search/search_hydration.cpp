/*
 * Turns a search hit, a type and an id, into the JSON row shown for it. The hit's type picks an
 * entry from a fixed table holding a SQL statement, a builder function and a word for error
 * messages. The statement is run with the id bound, and the builder reads its first row through
 * checked column readers, composing title and subtitle from the current record. A failed database
 * call or a column of an unexpected kind leaves as one ApiError naming the kind of record.
 * Builders address columns by number, so each SELECT list and its builder must change together.
 */
#include "routes/global_search/search_hydration.h"

#include <sqlite3.h>

#include <functional>
#include <map>
#include <stdexcept>

#include "error/api_error.h"
#include "text/unicode.h"

namespace corvane {

namespace {

using nlohmann::json;

constexpr std::string_view kDot = " \xC2\xB7 ";  // blank, U+00B7, blank

// A column that is not of the kind its statement promises.
struct ColumnKindError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// The type is checked before the read because SQLite converts on demand: column_text would turn an
// integer into digits, and the mismatch would pass unnoticed. NULL fails here too. The UTF-8 check
// puts the failure inside the hydration error, since nlohmann::json accepts any bytes when a
// string is stored and by default throws only when it is dumped.
std::string text_at(const db::Statement& row, int col) {
    if (row.column_type(col) != SQLITE_TEXT) throw ColumnKindError("column " + std::to_string(col) + " is not text");
    std::string value = row.column_text(col);
    if (!valid_utf8(value)) throw ColumnKindError("column " + std::to_string(col) + " is not valid UTF-8");
    return value;
}

// NULL gives none, while an empty string gives a present, empty value. Any other non-text type
// still throws through text_at, so optional means nullable, not lenient.
std::optional<std::string> optional_text_at(const db::Statement& row, int col) {
    if (row.column_type(col) == SQLITE_NULL) return std::nullopt;
    return text_at(row, col);
}

// As with text, the type is checked first, since column_int64 would quietly turn NULL or
// non-numeric text into 0.
std::int64_t integer_at(const db::Statement& row, int col) {
    if (row.column_type(col) != SQLITE_INTEGER)
        throw ColumnKindError("column " + std::to_string(col) + " is not an integer");
    return row.column_int64(col);
}

// Empty parts are kept: "" and "Open" give " · Open". The flag, rather than a test for empty text,
// is what puts the dot after an empty first part, so callers that want a part dropped go through
// with_optional.
std::string joined(std::initializer_list<std::string> parts) {
    std::string text;
    bool first = true;
    for (const std::string& part : parts) {
        if (!first) text += kDot;
        text += part;
        first = false;
    }
    return text;
}

// The fixed part, then the optional text trimmed when it is not blank.
std::string with_optional(std::string fixed, const std::optional<std::string>& optional) {
    if (!optional) return fixed;
    // The view points into the caller's optional, and the return below copies it into a new string
    // before that optional can go away. A value of nothing but blanks counts as absent, so no
    // dangling dot is left behind.
    const std::string_view trimmed = trim_unicode_view(*optional);
    if (trimmed.empty()) return fixed;
    return fixed + std::string(kDot) + std::string(trimmed);
}

// The first ten bytes of a timestamp when that cut ends on a character boundary.
std::string date_part(const std::string& created_at) {
    if (created_at.size() < 10) return created_at;
    // Byte 10 is the first one cut off. If it has the form 10xxxxxx it continues a character begun
    // earlier, and cutting there would put half a character into the JSON, so the whole text is
    // returned. "2024-03-05T08:00:00Z" has "T" there and becomes "2024-03-05".
    if (created_at.size() > 10 && (static_cast<unsigned char>(created_at[10]) & 0xC0) == 0x80) return created_at;
    return created_at.substr(0, 10);
}

// The keys every book record's row carries: columns 0 to 2 are its id, book and company.
json book_record_row(const db::Statement& row, const std::string& type, const char* page_id, const char* type_label) {
    // The id is unique across types because the type is put before it: invoice 42 has id
    // "invoice:42" and row_id "42". Book and company are read as required text, so a NULL in
    // columns 0 to 2 fails the hit. Callers add title and subtitle, and sometimes an amount, to
    // the object returned.
    const std::string id = text_at(row, 0);
    return {{"id", type + ":" + id}, {"entity_type", type},       {"page_id", page_id},
            {"row_id", id},          {"book_id", text_at(row, 1)}, {"company_id", text_at(row, 2)},
            {"type_label", type_label}};
}

using RowBuilder = std::function<json(const db::Statement&, const std::string&)>;

// One entry of the table. A null sql stands for kJournalSql, which two types share. build is
// called with the statement standing on its row, and it must copy what it needs, as the statement
// is gone once hydration returns.
struct HitKind {
    const char* error_word;  // "failed to hydrate {word} search hit"
    const char* sql;
    RowBuilder build;
};

// Code and name, the title of most book records.
std::string code_and_name(const db::Statement& row, int code_col) {
    return joined({text_at(row, code_col), text_at(row, code_col + 1)});
}

// Invoices, bills, receipts and payments: number, party, date, amount, currency, status.
RowBuilder document_row(const char* page_id, const char* type_label, const char* date_prefix) {
    // The capture copies the pointers, not the characters. The builder ends up in a static table
    // and runs long after this call, so the arguments must be string literals or otherwise last as
    // long as the program.
    return [=](const db::Statement& row, const std::string& type) {
        json result = book_record_row(row, type, page_id, type_label);
        result["title"] = text_at(row, 3);
        // An invoice gives "Acme · Due 2024-03-05 · Partially Paid"; receipts and payments pass an
        // empty prefix and show the bare date. Amount and currency go out as stored text, with no
        // arithmetic or rounding on the way.
        result["subtitle"] =
            joined({text_at(row, 4), date_prefix + text_at(row, 5), display_status_label(text_at(row, 8))});
        result["amount"] = text_at(row, 6);
        result["currency"] = text_at(row, 7);
        return result;
    };
}

// Customers and vendors: code and name, then the label and the email when there is one.
RowBuilder counterparty_row(const char* page_id, const char* type_label) {
    return [=](const db::Statement& row, const std::string& type) {
        json result = book_record_row(row, type, page_id, type_label);
        result["title"] = code_and_name(row, 3);
        // The status comes first because it is required, and the nullable email follows it. Column
        // 5 is read as optional, so a customer without an email still gets a row with the status
        // alone.
        result["subtitle"] = with_optional(display_status_label(text_at(row, 6)), optional_text_at(row, 5));
        return result;
    };
}

// Dimensions and employees: code and name, the status label alone beneath.
RowBuilder status_only_row(const char* page_id, const char* type_label) {
    return [=](const db::Statement& row, const std::string& type) {
        json result = book_record_row(row, type, page_id, type_label);
        result["title"] = code_and_name(row, 3);
        result["subtitle"] = display_status_label(text_at(row, 5));
        return result;
    };
}

// Both journal types read the same table with the same columns. Page and label follow the type in
// the index hit; nothing in the record is consulted to tell an opening balance from an ordinary
// entry.
json journal_row(const db::Statement& row, const std::string& type) {
    const bool opening = type == "opening_balance";
    json result = book_record_row(row, type, opening ? "opening_balances" : "journal_entries",
                                  opening ? "Opening Balance" : "Journal Entry");
    result["title"] = text_at(row, 3);
    // Column 4, the description, may be NULL and goes last: "Posting 2024-03-05 · Posted · Rent",
    // or without the final part when the description is blank.
    result["subtitle"] = with_optional(joined({"Posting " + text_at(row, 5), display_status_label(text_at(row, 6))}),
                                       optional_text_at(row, 4));
    return result;
}

// Built on the first call and not changed afterwards, so references into it stay valid, and C++
// makes that first initialisation happen once even with several threads. A new record type needs
// an entry here, keyed by the exact entity_type in the index, or its hits give no row.
const std::map<std::string, HitKind, std::less<>>& hit_kinds() {
    static const std::map<std::string, HitKind, std::less<>> kinds = {
        {"company",
         {"company",
          "SELECT c.id, c.name, c.status, COUNT(b.id) AS book_count FROM companies AS c "
          "LEFT JOIN books AS b ON b.company_id = c.id WHERE c.id = ?1 GROUP BY c.id, c.name, c.status",
          [](const db::Statement& row, const std::string& type) {
              const std::string id = text_at(row, 0);
              // The LEFT JOIN keeps a company without books, and COUNT(b.id) skips the NULL it
              // brings, giving "0 books"; one gives "1 book". The GROUP BY also matters for an
              // unknown id: without it the aggregate would return a row even when no company
              // matches.
              const std::int64_t books = integer_at(row, 3);
              return json{{"id", type + ":" + id},
                          {"entity_type", type},
                          {"page_id", "companies"},
                          {"row_id", id},
                          {"title", text_at(row, 1)},
                          {"subtitle", joined({display_status_label(text_at(row, 2)),
                                               std::to_string(books) + (books == 1 ? " book" : " books")})},
                          {"type_label", "Company"}};
          }}},
        {"book",
         {"book",
          "SELECT b.id, b.company_id, b.code, b.name, b.status, COALESCE(c.name, 'Standalone company') "
          "FROM books AS b LEFT JOIN companies AS c ON c.id = b.company_id WHERE b.id = ?1 LIMIT 1",
          [](const db::Statement& row, const std::string& type) {
              // A book is its own book_id, so book_record_row, which expects the book in column 1,
              // does not fit. The subtitle takes column 5 before column 4: the company name, or
              // "Standalone company" when the join finds none, then the status.
              const std::string id = text_at(row, 0);
              return json{{"id", type + ":" + id},
                          {"entity_type", type},
                          {"page_id", "books"},
                          {"row_id", id},
                          {"book_id", id},
                          {"company_id", text_at(row, 1)},
                          {"title", code_and_name(row, 2)},
                          {"subtitle", joined({text_at(row, 5), display_status_label(text_at(row, 4))})},
                          {"type_label", "Book"}};
          }}},
        {"customer",
         {"customer",
          "SELECT c.id, c.book_id, b.company_id, c.code, c.name, c.email, c.status FROM customers AS c "
          "JOIN books AS b ON b.id = c.book_id WHERE c.id = ?1 LIMIT 1",
          counterparty_row("customers", "Customer")}},
        {"vendor",
         {"vendor",
          "SELECT v.id, v.book_id, b.company_id, v.code, v.name, v.email, v.status FROM vendors AS v "
          "JOIN books AS b ON b.id = v.book_id WHERE v.id = ?1 LIMIT 1",
          counterparty_row("vendors", "Vendor")}},
        {"invoice",
         {"invoice",
          "SELECT i.id, i.book_id, b.company_id, i.invoice_number, c.name, i.due_date, i.amount_due, i.currency, "
          "i.status FROM invoices AS i JOIN customers AS c ON c.id = i.customer_id JOIN books AS b ON b.id = "
          "i.book_id WHERE i.id = ?1 LIMIT 1",
          document_row("invoices", "Invoice", "Due ")}},
        {"bill",
         {"bill",
          "SELECT bl.id, bl.book_id, b.company_id, bl.bill_number, v.name, bl.due_date, bl.amount_due, bl.currency, "
          "bl.status FROM bills AS bl JOIN vendors AS v ON v.id = bl.vendor_id JOIN books AS b ON b.id = bl.book_id "
          "WHERE bl.id = ?1 LIMIT 1",
          document_row("bills", "Bill", "Due ")}},
        {"receipt",
         {"receipt",
          "SELECT r.id, r.book_id, b.company_id, r.receipt_number, c.name, r.receipt_date, r.amount_total, "
          "r.currency, r.status FROM receipts AS r JOIN customers AS c ON c.id = r.customer_id JOIN books AS b ON "
          "b.id = r.book_id WHERE r.id = ?1 LIMIT 1",
          document_row("receipts", "Receipt", "")}},
        {"payment",
         {"payment",
          "SELECT p.id, p.book_id, b.company_id, p.payment_number, v.name, p.payment_date, p.amount_total, "
          "p.currency, p.status FROM payments AS p JOIN vendors AS v ON v.id = p.vendor_id JOIN books AS b ON b.id = "
          "p.book_id WHERE p.id = ?1 LIMIT 1",
          document_row("payments", "Payment", "")}},
        {"journal_entry", {"journal", nullptr, journal_row}},
        {"opening_balance", {"journal", nullptr, journal_row}},
        {"account",
         {"account",
          "SELECT a.id, a.book_id, b.company_id, a.code, a.name, a.type, a.report_category, a.status "
          "FROM accounts AS a JOIN books AS b ON b.id = a.book_id WHERE a.id = ?1 LIMIT 1",
          [](const db::Statement& row, const std::string& type) {
              json result = book_record_row(row, type, "chart_of_accounts", "Account");
              result["title"] = code_and_name(row, 3);
              // Type and report category are shown as stored; only the status is passed through
              // display_status_label.
              result["subtitle"] = joined({text_at(row, 5), text_at(row, 6), display_status_label(text_at(row, 7))});
              return result;
          }}},
        {"dimension",
         {"dimension",
          "SELECT d.id, d.book_id, b.company_id, d.code, d.name, d.status FROM dimensions AS d "
          "JOIN books AS b ON b.id = d.book_id WHERE d.id = ?1 LIMIT 1",
          status_only_row("dimensions", "Dimension")}},
        {"dimension_value",
         {"dimension value",
          "SELECT dv.id, dv.book_id, b.company_id, dv.dimension_id, dv.code, dv.name, dv.status, d.code, d.name "
          "FROM dimension_values AS dv JOIN dimensions AS d ON d.id = dv.dimension_id JOIN books AS b ON b.id = "
          "dv.book_id WHERE dv.id = ?1 LIMIT 1",
          [](const db::Statement& row, const std::string& type) {
              json result = book_record_row(row, type, "dimension_values", "Dimension Value");
              result["dimension_id"] = text_at(row, 3);
              // The parent's id sits in column 3, which moves code and name to 4 and 5. Columns 7
              // and 8 are the parent dimension's code and name, so the subtitle says which
              // dimension the value belongs to.
              result["title"] = code_and_name(row, 4);
              result["subtitle"] = joined({text_at(row, 7), text_at(row, 8), display_status_label(text_at(row, 6))});
              return result;
          }}},
        {"inventory_item",
         {"inventory",
          "SELECT i.id, i.book_id, b.company_id, i.sku, i.name, i.quantity_on_hand, i.status "
          "FROM inventory_items AS i JOIN books AS b ON b.id = i.book_id WHERE i.id = ?1 LIMIT 1",
          [](const db::Statement& row, const std::string& type) {
              json result = book_record_row(row, type, "inventory", "Inventory Item");
              result["title"] = code_and_name(row, 3);
              // The quantity must be stored as text; a numeric value in column 5 makes text_at
              // throw. It is shown digit for digit, "12.50" as "12.50 on hand".
              result["subtitle"] = text_at(row, 5) + " on hand" + std::string(kDot) +
                                   display_status_label(text_at(row, 6));
              return result;
          }}},
        {"employee",
         {"employee",
          "SELECT e.id, e.book_id, b.company_id, e.code, e.display_name, e.status FROM employees AS e "
          "JOIN books AS b ON b.id = e.book_id WHERE e.id = ?1 LIMIT 1",
          status_only_row("employees", "Employee")}},
        {"fixed_asset",
         {"fixed asset",
          "SELECT f.id, f.book_id, b.company_id, f.code, f.name, f.in_service_date, f.cost, f.status "
          "FROM fixed_assets AS f JOIN books AS b ON b.id = f.book_id WHERE f.id = ?1 LIMIT 1",
          [](const db::Statement& row, const std::string& type) {
              json result = book_record_row(row, type, "fixed_assets", "Fixed Asset");
              result["title"] = code_and_name(row, 3);
              result["subtitle"] = joined({"In service " + text_at(row, 5), display_status_label(text_at(row, 7))});
              // The statement selects no currency, so unlike an invoice's row this one has an
              // amount and no currency key.
              result["amount"] = text_at(row, 6);
              return result;
          }}},
        {"tax_code",
         {"tax code",
          "SELECT t.id, t.book_id, b.company_id, t.code, t.name, t.rate, t.direction, t.status "
          "FROM tax_codes AS t JOIN books AS b ON b.id = t.book_id WHERE t.id = ?1 LIMIT 1",
          [](const db::Statement& row, const std::string& type) {
              json result = book_record_row(row, type, "tax_codes", "Tax Code");
              result["title"] = code_and_name(row, 3);
              // The rate is taken as a percentage already and not scaled: a stored "7.5" shows as
              // "7.5%".
              result["subtitle"] =
                  joined({text_at(row, 5) + "%", text_at(row, 6), display_status_label(text_at(row, 7))});
              return result;
          }}},
        {"attachment",
         {"attachment",
          "SELECT a.id, a.book_id, b.company_id, CASE WHEN trim(COALESCE(a.name, '')) <> '' THEN a.name ELSE a.uri "
          "END, a.mime, a.created_at, a.retention_status FROM attachments AS a JOIN books AS b ON b.id = a.book_id "
          "WHERE a.id = ?1 LIMIT 1",
          [](const db::Statement& row, const std::string& type) {
              json result = book_record_row(row, type, "attachments", "Attachment");
              result["title"] = text_at(row, 3);
              // A NULL mime shows as "File"; an empty one is kept as it is. The title in column 3
              // falls back to the uri when the name is NULL, empty or only spaces.
              result["subtitle"] = joined({optional_text_at(row, 4).value_or("File"), date_part(text_at(row, 5)),
                                           display_status_label(text_at(row, 6))});
              return result;
          }}},
    };
    return kinds;
}

// The title is the first of document number, entry number and id that is neither NULL nor empty.
// NULLIF turns '' into NULL so that COALESCE passes over it: '' and 'JE-7' give "JE-7".
constexpr const char* kJournalSql =
    "SELECT j.id, j.book_id, b.company_id, COALESCE(NULLIF(j.document_number, ''), NULLIF(j.entry_no, ''), j.id), "
    "j.description, j.posting_date, j.status FROM journal_entries AS j JOIN books AS b ON b.id = j.book_id "
    "WHERE j.id = ?1 LIMIT 1";

}  // namespace

std::optional<json> hydrate_global_search_result(db::Connection& conn, const GlobalSearchHit& hit) {
    const auto found = hit_kinds().find(hit.entity_type);
    // An unknown type is answered before any statement is prepared, so it is a skipped hit and not
    // an error.
    if (found == hit_kinds().end()) return std::nullopt;
    const HitKind& kind = found->second;
    try {
        auto select = conn.prepare(kind.sql != nullptr ? kind.sql : kJournalSql);
        select.bind(1, hit.entity_id);
        // No row means the record is gone, or that an inner join found no partner: an invoice
        // whose customer or book row is missing is dropped here as well.
        if (!select.step()) return std::nullopt;
        // The builder runs inside the try so that a bad column is reported with the record's kind,
        // as in "failed to hydrate inventory search hit: column 5 is not text".
        return kind.build(select, hit.entity_type);
    } catch (const std::runtime_error& e) {  // db::DbError and ColumnKindError alike
        throw ApiError::internal("failed to hydrate " + std::string(kind.error_word) + " search hit: " + e.what());
    }
}

std::string display_status_label(std::string_view status) {
    std::string label;
    size_t start = 0;
    // The test is <= so that the step past the last word, to size + 1, ends the loop. For an empty
    // status, or one ending in a separator, the last round finds a word of length zero and adds
    // nothing.
    while (start <= status.size()) {
        size_t end = status.find_first_of("_- ", start);
        if (end == std::string_view::npos) end = status.size();
        // Runs of separators give empty words, skipped here so that blanks do not double:
        // "past__due" becomes "Past Due".
        if (end > start) {
            if (!label.empty()) label += ' ';
            for (size_t i = start; i < end; ++i) {
                const char c = status[i];
                // Only ASCII letters change case, "VOID" becoming "Void". Bytes of other
                // characters pass unchanged, which keeps UTF-8 intact.
                if (i == start) label += (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
                else label += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
            }
        }
        start = end + 1;
    }
    return label;
}

}  // namespace corvane
