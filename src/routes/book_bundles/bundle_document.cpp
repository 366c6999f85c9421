/*
 * Writes one book and its rows as a single JSON document, streamed table by table instead of being
 * built in memory. fetch_book_record produces the book object, and write_book_bundle takes its
 * "id" to select the rows and later embeds the whole object under "source". Each table is queried
 * twice, first for its count and then for its rows, and the two must agree. The text gathers in a
 * DocumentFile, which empties itself to disk between rows. The returned WrittenBundle carries the
 * counts, the total, the export time and the attachments found on the way.
 */
#include "routes/book_bundles/bundle_document.h"

#include "routes/native_v1/request_frame/frame_errors.h"

#include <sqlite3.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>

#include "error/api_error.h"
#include "routes/native_v1/request_frame/canonical_json.h"
#include "state/timestamps.h"
#include "text/unicode.h"

namespace corvane {

namespace fs = std::filesystem;
using nlohmann::json;

// A table added here needs a book_id column and a rowid, or its own case in table_statements. The
// size must be raised with it: a size larger than the list would leave empty names, which end up
// in the SQL text.
const std::array<std::string_view, 51> kBookBundleTables = {
    "book_policies",          "fiscal_years",          "periods",
    "close_runs",             "accounts",              "dimensions",
    "dimension_values",       "customers",             "vendors",
    "tax_codes",              "inventory_items",       "items",
    "recurring_templates",    "recurring_template_runs", "employees",
    "invoices",               "bills",                 "purchase_receipts",
    "sales_receipts",         "customer_refunds",      "receipts",
    "expenses",               "vendor_refunds",        "payments",
    "receipt_applications",   "payment_applications",  "journal_entries",
    "journal_lines",          "inventory_adjustments", "payroll_runs",
    "payroll_run_components", "fixed_assets",          "fixed_asset_depreciation_runs",
    "document_source_lines",  "bank_statement_lines",  "bank_line_matches",
    "bank_reconciliations",   "fx_remeasurement_runs", "tax_returns",
    "tax_posting_runs",       "document_sequences",    "attachments",
    "document_links",         "approval_requests",     "approval_events",
    "approval_consumptions",  "audit_log",             "book_preset_applications",
    "recognition_schedules",  "recognition_schedule_lines", "settlements",
};

// Database failures go through internal_db; any other exception keeps its message behind a general
// prefix.
ApiError bundle_database_error(const std::exception& error) {
    if (const auto* failure = dynamic_cast<const db::DbError*>(&error)) return internal_db(*failure);
    return ApiError::internal(std::string("database error: ") + error.what());
}

namespace {

// The statement that selects one table's rows of the book, and the one that counts them.
std::pair<std::string, std::string> table_statements(std::string_view table) {
    // Lines are tied to the book through their entry. Both statements of a pair need the same join
    // and condition, since write_book_bundle fails when the count and the rows read differ.
    if (table == "journal_lines")
        return {"SELECT l.* FROM journal_lines l JOIN journal_entries e ON e.id = l.entry_id WHERE e.book_id = ?1 "
                "ORDER BY e.posting_date ASC, l.entry_id ASC, l.line_no ASC",
                "SELECT COUNT(*) FROM journal_lines l JOIN journal_entries e ON e.id = l.entry_id WHERE e.book_id = ?1"};
    if (table == "approval_events")
        return {"SELECT e.* FROM approval_events e JOIN approval_requests r ON r.id = e.approval_id "
                "WHERE r.book_id = ?1 ORDER BY e.event_at ASC, e.id ASC",
                "SELECT COUNT(*) FROM approval_events e JOIN approval_requests r ON r.id = e.approval_id "
                "WHERE r.book_id = ?1"};
    // Table names come from the fixed list above, never from a request.
    const std::string name(table);
    if (table == "audit_log")
        return {"SELECT * FROM audit_log WHERE book_id = ?1 ORDER BY performed_at ASC, id ASC",
                "SELECT COUNT(*) FROM audit_log WHERE book_id = ?1"};
    // Sorting by rowid gives a repeatable order without relying on any column of the particular
    // table.
    return {"SELECT * FROM " + name + " WHERE book_id = ?1 ORDER BY rowid ASC",
            "SELECT COUNT(*) FROM " + name + " WHERE book_id = ?1"};
}

// Buffers the document's text and writes it out in large pieces.
class DocumentFile {
public:
    explicit DocumentFile(const fs::path& path) : path_(path) {
        file_ = std::fopen(path.c_str(), "wb");
        if (!file_) throw failure(errno);
        // The extra 64 KiB lets the row that crosses the flush limit fit, in the usual case,
        // without the buffer being reallocated.
        text.reserve(kFlushAt + 64 * 1024);
    }
    // Reached with an open file when an export is abandoned by an exception. Text still in the
    // buffer is dropped, so the file on disk is then incomplete.
    ~DocumentFile() {
        if (file_) std::fclose(file_);
    }
    // Called after a complete row, so the buffer can grow past the limit by one row: at 3.9 MiB a
    // row of 1 MiB is still appended whole, and the 4.9 MiB are then written together.
    void flush_if_full() {
        if (text.size() >= kFlushAt) flush();
    }
    void close() {
        flush();
        std::FILE* file = file_;
        // Cleared before fclose because the stream is gone even when fclose fails, and the
        // destructor would otherwise close it a second time. The result of fclose matters, as
        // bytes buffered by the C library may be written just then.
        file_ = nullptr;
        if (std::fclose(file) != 0) throw failure(errno);
    }

    std::string text;

private:
    static constexpr size_t kFlushAt = 4 * 1024 * 1024;
    void flush() {
        if (!text.empty() && std::fwrite(text.data(), 1, text.size(), file_) != text.size()) throw failure(errno);
        text.clear();
    }
    ApiError failure(int code) const {
        return ApiError::internal("failed to write book bundle " + path_.string() + ": " + std::strerror(code));
    }
    fs::path path_;
    std::FILE* file_ = nullptr;
};

void append_indented(std::string& out, const json& value, size_t indent) {
    const std::string text = value.dump(2);
    // dump escapes line breaks inside strings, so each newline met here belongs to the layout. The
    // first line gets no indent because it follows a key: with indent 4, a member that dump puts
    // at column 2 lands at column 6.
    for (char c : text) {
        out.push_back(c);
        if (c == '\n') out.append(indent, ' ');
    }
}

}  // namespace

void append_column_json(std::string& out, const db::Statement& statement, int column) {
    switch (statement.column_type(column)) {
        case SQLITE_NULL: out += "null"; return;
        case SQLITE_INTEGER: out += std::to_string(statement.column_int64(column)); return;
        case SQLITE_FLOAT: {
            const double value = statement.column_double(column);
            // JSON has no infinity, so such a value becomes null. A finite real keeps its
            // fraction, 1 being written as 1.0, which tells it apart from an integer column.
            out += std::isfinite(value) ? json(value).dump() : "null";
            return;
        }
        default: {
            // Text and blobs both arrive here. The pointer is fetched before the length, the order
            // SQLite asks for, and it is null for an empty blob, hence the fallback to "".
            const auto* bytes = static_cast<const char*>(sqlite3_column_blob(statement.raw(), column));
            const std::string_view raw(bytes ? bytes : "", static_cast<size_t>(sqlite3_column_bytes(statement.raw(), column)));
            // Valid bytes are written straight from SQLite's buffer; others are first copied with
            // the invalid parts replaced, as the document must be UTF-8.
            if (valid_utf8(raw)) append_json_string(out, raw);
            else append_json_string(out, utf8_lossy(raw));
        }
    }
}

json fetch_book_record(db::Connection& conn, const std::string& book_id) {
    try {
        db::Statement statement(conn, "SELECT * FROM books WHERE id = ?1");
        statement.bind(1, book_id);
        if (!statement.step()) throw ApiError::not_found("BOOK_NOT_FOUND", "book not found");
        std::map<std::string, int> columns;
        // Looking columns up by name makes the result independent of their order in the table and
        // lets an absent one be noticed.
        for (int i = 0; i < statement.column_count(); ++i) columns[statement.column_name(i)] = i;
        json record = json::object();
        for (const char* key : {"id", "code", "name", "status", "created_at", "updated_at"}) {
            auto it = columns.find(key);
            // These six are required, so a missing column and a NULL value both end in an error;
            // the contact fields below become null in either case.
            if (it == columns.end() || statement.is_null(it->second))
                throw ApiError::internal(std::string("database error: books.") + key + " is NULL");
            record[key] = utf8_lossy(statement.column_text(it->second));
        }
        for (const char* key : {"legal_name", "tax_id", "email", "phone", "address_line1", "address_line2", "city",
                                "region", "postal_code", "country"}) {
            auto it = columns.find(key);
            record[key] = it == columns.end() || statement.is_null(it->second)
                              ? json(nullptr)
                              : json(utf8_lossy(statement.column_text(it->second)));
        }
        return record;
    } catch (const db::DbError& error) {
        throw bundle_database_error(error);
    }
}

WrittenBundle write_book_bundle(db::Connection& conn, const json& book, const fs::path& file) {
    if (!book.contains("id") || !book["id"].is_string())
        throw ApiError::internal("book id missing while exporting bundle");
    const std::string book_id = book["id"].get<std::string>();

    std::vector<std::string_view> tables(kBookBundleTables.begin(), kBookBundleTables.end());
    // The rows must come out in the byte order of the table names, which is also the order in
    // which the counts object lists its keys.
    std::sort(tables.begin(), tables.end());

    WrittenBundle written;
    written.counts = json::object();
    written.counts["books"] = 1;
    // The book's own record counts as a row: a book with three accounts and nothing else has a
    // total of 4. It has a count but no array under "data".
    written.total_rows = 1;
    DocumentFile out(file);
    try {
        // The counts precede the rows in the text; both are read in the caller's transaction.
        for (std::string_view table : tables) {
            db::Statement count(conn, table_statements(table).second);
            count.bind(1, book_id);
            count.step();
            const int64_t rows = count.column_int64(0);
            written.counts[std::string(table)] = rows;
            written.total_rows += rows;
        }
        // The document is put together by hand, with keys in byte order and two spaces per level;
        // every separator below has to keep to that layout.
        out.text += "{\n  \"bundle_version\": 1,\n  \"counts\": {";
        bool first = true;
        for (const auto& [name, value] : written.counts.items()) {
            out.text += first ? "\n    " : ",\n    ";
            first = false;
            append_json_string(out.text, name);
            out.text += ": " + std::to_string(value.get<int64_t>());
        }
        out.text += "\n  },\n  \"data\": {";
        first = true;
        for (std::string_view table : tables) {
            out.text += first ? "\n    " : ",\n    ";
            first = false;
            append_json_string(out.text, table);
            out.text += ": [";
            db::Statement rows(conn, table_statements(table).first);
            rows.bind(1, book_id);
            // Columns in byte order of their names; of two alike, the later one's value.
            std::map<std::string, int> by_name;
            for (int i = 0; i < rows.column_count(); ++i) by_name[rows.column_name(i)] = i;
            std::vector<std::pair<std::string, int>> columns;
            for (const auto& [name, index] : by_name) {
                std::string key;
                append_json_string(key, name);
                // Escaping and padding each key once per table leaves just appends for each row.
                columns.emplace_back("        " + key + ": ", index);
            }
            const bool attachments = table == "attachments";
            const int id_column = by_name.count("id") ? by_name["id"] : -1;
            const int uri_column = by_name.count("uri") ? by_name["uri"] : -1;
            int64_t seen = 0;
            while (rows.step()) {
                out.text += seen == 0 ? "\n      {\n" : ",\n      {\n";
                ++seen;
                for (size_t k = 0; k < columns.size(); ++k) {
                    out.text += columns[k].first;
                    append_column_json(out.text, rows, columns[k].second);
                    out.text += k + 1 < columns.size() ? ",\n" : "\n";
                }
                out.text += "      }";
                // A row whose id or uri is not text is still exported but is not listed for the
                // caller. The listed pair is converted as the document's text is, so the two
                // match.
                if (attachments && id_column >= 0 && uri_column >= 0 && rows.column_type(id_column) == SQLITE_TEXT &&
                    rows.column_type(uri_column) == SQLITE_TEXT)
                    written.attachments.emplace_back(utf8_lossy(rows.column_text(id_column)),
                                                     utf8_lossy(rows.column_text(uri_column)));
                out.flush_if_full();
            }
            // The counts come earlier in the text and may already be on disk, so a difference
            // cannot be corrected and the export is given up.
            if (seen != written.counts[std::string(table)].get<int64_t>())
                throw ApiError::internal("database error: " + std::string(table) + " changed while exporting");
            // A table without rows closes on the same line as "[]".
            out.text += seen == 0 ? "]" : "\n    ]";
        }
    } catch (const db::DbError& error) {
        throw bundle_database_error(error);
    }
    try {
        written.exported_at = now_rfc3339();
    } catch (const ClockError& error) {
        throw ApiError::internal(error.what());
    }
    out.text += "\n  },\n  \"exported_at\": ";
    append_json_string(out.text, written.exported_at);
    out.text += ",\n  \"source\": {\n    \"book\": ";
    // The book object starts after its key at depth 4, so its members stand at 6 and its closing
    // brace at 4.
    append_indented(out.text, book, 4);
    out.text += "\n  },\n  \"total_rows\": " + std::to_string(written.total_rows) + "\n}";
    // Closing before the return turns a late write failure into an error instead of a result
    // describing an incomplete file.
    out.close();
    return written;
}

}  // namespace corvane
