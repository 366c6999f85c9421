#include "routes/native_v1/journal/journal_entry.h"

#include <algorithm>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

#include "error/api_error.h"
#include "routes/native_v1/books/profile_fields.h"
#include "routes/native_v1/chart_of_accounts/dimension_links.h"
#include "routes/native_v1/request_frame/frame_errors.h"
#include "routes/native_v1/request_frame/payload_readers.h"
#include "text/json_reader.h"

namespace corvane {

namespace {

using nlohmann::json;

// The entry's own members from a row whose columns are kJournalEntryColumns from `first` on.
// Members go in in byte order of their names, each at the end of the map: a page of entries
// builds thousands of them.
json entry_row_to_json(const db::Statement& row, int first = 0) {
    static const std::vector<std::pair<std::string, int>> kNamesInOrder = [] {
        std::vector<std::pair<std::string, int>> names;
        std::string_view rest = kJournalEntryColumns;
        for (size_t comma; (comma = rest.find(", ")) != std::string_view::npos; rest.remove_prefix(comma + 2))
            names.emplace_back(rest.substr(0, comma), static_cast<int>(names.size()));
        names.emplace_back(rest, static_cast<int>(names.size()));
        std::sort(names.begin(), names.end());
        return names;
    }();
    json entry = json::object();
    json::object_t& members = entry.get_ref<json::object_t&>();
    for (const auto& [name, col] : kNamesInOrder)
        members.emplace_hint(members.end(), name, optional_to_json(row.column_optional_text(first + col)));
    return entry;
}

// One element of "lines", its members put in in byte order of their names.
json line_to_json(const JournalLineRow& row, json tax_detail) {
    json line = json::object();
    json::object_t& members = line.get_ref<json::object_t&>();
    auto put = [&](const char* name, json value) { members.emplace_hint(members.end(), name, std::move(value)); };
    put("account_id", row.account_id);
    put("credit_functional", row.credit_functional);
    put("credit_source", row.credit_source);
    put("debit_functional", row.debit_functional);
    put("debit_source", row.debit_source);
    put("description", optional_to_json(row.description));
    put("dimension_json", optional_to_json(row.dimension_json));
    put("dimensions", json(extract_dimensions_from_text(row.dimension_json)));
    put("exchange_rate", row.exchange_rate);
    put("id", row.id);
    put("line_no", row.line_no);
    put("source_currency", row.source_currency);
    put("tax_amount_override", optional_to_json(row.tax_amount_override));
    put("tax_claimable_ratio", optional_to_json(row.tax_claimable_ratio));
    put("tax_code_id", optional_to_json(row.tax_code_id));
    put("tax_detail", std::move(tax_detail));
    put("tax_override_reason", optional_to_json(row.tax_override_reason));
    return line;
}

// The lines of a batch mostly repeat a few stored tax details: each text is read once.
class TaxDetails {
public:
    json of(const std::optional<std::string>& text) {
        if (!text) return nullptr;
        auto it = parsed_.find(*text);
        if (it == parsed_.end()) it = parsed_.emplace(*text, journal_line_tax_detail(text)).first;
        return it->second;
    }

private:
    std::unordered_map<std::string, json> parsed_;
};

// Document links in (created_at, id) order, split into the entry's two id lists.
void add_document_link(json& entry, const db::Statement& row, int first) {
    if (auto id = row.column_optional_text(first)) entry["attachment_ids"].push_back(*id);
    if (auto id = row.column_optional_text(first + 1)) entry["external_doc_ids"].push_back(*id);
}

void start_entry_collections(json& entry) {
    entry["lines"] = json::array();
    entry["attachment_ids"] = json::array();
    entry["external_doc_ids"] = json::array();
}

JournalEntry read_entry(db::Connection& conn, std::string_view book_id, std::string_view entry_id) {
    static const std::string entry_sql =
        "SELECT " + std::string(kJournalEntryColumns) + " FROM journal_entries WHERE id = ?1 AND book_id = ?2";
    auto& entry_row = conn.cached(entry_sql);
    entry_row.bind_all(entry_id, book_id);
    if (!entry_row.step()) {
        entry_row.reset();
        throw ApiError::not_found("ENTRY_NOT_FOUND", "entry not found");
    }
    JournalEntry entry = entry_row_to_json(entry_row);
    entry_row.reset();
    start_entry_collections(entry);

    static const std::string line_sql = "SELECT " + std::string(kJournalLineColumns) +
                                        " FROM journal_lines WHERE entry_id = ?1 ORDER BY line_no ASC";
    auto& line_rows = conn.cached(line_sql);
    line_rows.bind_all(entry_id);
    while (line_rows.step()) entry["lines"].push_back(journal_line_to_json(read_journal_line_row(line_rows)));
    line_rows.reset();

    auto& link_rows = conn.cached(R"(
        SELECT attachment_id, external_doc_id FROM document_links
        WHERE book_id = ?1 AND entry_id = ?2 ORDER BY created_at ASC, id ASC)");
    link_rows.bind_all(book_id, entry_id);
    while (link_rows.step()) add_document_link(entry, link_rows, 0);
    link_rows.reset();
    return entry;
}

// As read_entry for each id, with one statement for the rows, one for the lines and one
// for the links of them all.
std::vector<JournalEntry> read_entries(db::Connection& conn, std::string_view book_id,
                                       const std::vector<std::string>& entry_ids) {
    const std::string ids = json(entry_ids).dump();
    std::unordered_map<std::string_view, size_t> position;
    for (size_t i = 0; i < entry_ids.size(); ++i) position.emplace(entry_ids[i], i);
    std::vector<JournalEntry> entries(entry_ids.size());
    // The read fills the slot of each id found; every place it finds a row for is its own.
    auto slot_of = [&](const db::Statement& row) -> JournalEntry& {
        auto it = position.find(row.column_text_view(0).value_or(""));
        if (it == position.end()) throw ApiError::internal("entry batch read returned an unasked entry");
        return entries[it->second];
    };

    static const std::string entry_sql = "SELECT id, " + std::string(kJournalEntryColumns) +
                                         " FROM journal_entries WHERE book_id = ?1 AND id IN (SELECT value FROM "
                                         "json_each(?2))";
    auto& entry_rows = conn.cached(entry_sql);
    entry_rows.bind_all(book_id, ids);
    while (entry_rows.step()) {
        JournalEntry& entry = slot_of(entry_rows);
        entry = entry_row_to_json(entry_rows, 1);
        start_entry_collections(entry);
    }
    entry_rows.reset();
    for (const JournalEntry& entry : entries)
        if (entry.is_null()) throw ApiError::not_found("ENTRY_NOT_FOUND", "entry not found");

    static const std::string line_sql = "SELECT entry_id, " + std::string(kJournalLineColumns) +
                                        " FROM journal_lines WHERE entry_id IN (SELECT value FROM json_each(?1)) "
                                        "ORDER BY entry_id, line_no";
    auto& line_rows = conn.cached(line_sql);
    line_rows.bind_all(ids);
    JournalLineRow line;
    TaxDetails tax_details;
    while (line_rows.step()) {
        read_journal_line_row(line_rows, 1, line);
        slot_of(line_rows)["lines"].push_back(line_to_json(line, tax_details.of(line.tax_detail_json)));
    }
    line_rows.reset();

    auto& link_rows = conn.cached(R"(
        SELECT entry_id, attachment_id, external_doc_id FROM document_links
        WHERE book_id = ?1 AND entry_id IN (SELECT value FROM json_each(?2))
        ORDER BY entry_id, created_at ASC, id ASC)");
    link_rows.bind_all(book_id, ids);
    while (link_rows.step()) add_document_link(slot_of(link_rows), link_rows, 1);
    link_rows.reset();
    return entries;
}

}  // namespace

namespace {

void assign_optional_text(const db::Statement& row, int col, std::optional<std::string>& into) {
    std::optional<std::string_view> view = row.column_text_view(col);
    if (!view)
        into.reset();
    else if (into)
        into->assign(*view);
    else
        into.emplace(*view);
}

}  // namespace

void read_journal_entry_columns(const db::Statement& row, JournalEntryColumns& columns) {
    for (int col = 0; col < kJournalEntryColumnCount; ++col) assign_optional_text(row, col, columns[col]);
}

void read_journal_line_row(const db::Statement& row, int first, JournalLineRow& line) {
    auto text = [&](int col, std::string& into) { into.assign(row.column_text_view(first + col).value_or("")); };
    auto optional_text = [&](int col, std::optional<std::string>& into) { assign_optional_text(row, first + col, into); };
    text(0, line.id);
    line.line_no = row.column_int64(first + 1);
    text(2, line.account_id);
    optional_text(3, line.description);
    text(4, line.source_currency);
    text(5, line.exchange_rate);
    text(6, line.debit_source);
    text(7, line.credit_source);
    text(8, line.debit_functional);
    text(9, line.credit_functional);
    optional_text(10, line.tax_code_id);
    optional_text(11, line.tax_amount_override);
    optional_text(12, line.tax_override_reason);
    optional_text(13, line.tax_claimable_ratio);
    optional_text(14, line.tax_detail_json);
    optional_text(15, line.dimension_json);
}

JournalLineRow read_journal_line_row(const db::Statement& row, int first) {
    JournalLineRow line;
    read_journal_line_row(row, first, line);
    return line;
}

json journal_line_tax_detail(const std::optional<std::string>& tax_detail_json) {
    if (!tax_detail_json) return nullptr;
    std::optional<json> parsed = parse_stored_json(*tax_detail_json);
    return parsed ? std::move(*parsed) : json(nullptr);
}

json journal_line_to_json(const JournalLineRow& row) {
    return line_to_json(row, journal_line_tax_detail(row.tax_detail_json));
}

JournalEntry get_entry_from_conn(db::Connection& conn, std::string_view book_id, std::string_view entry_id) {
    try {
        return read_entry(conn, book_id, entry_id);
    } catch (const db::DbError& e) {
        throw internal_db(e);
    }
}

std::vector<JournalEntry> get_entries_from_conn(db::Connection& conn, std::string_view book_id,
                                               const std::vector<std::string>& entry_ids) {
    try {
        return read_entries(conn, book_id, entry_ids);
    } catch (const db::DbError& e) {
        throw internal_db(e);
    }
}

JournalEntry get_source_typed_entry_from_conn(db::Connection& conn, std::string_view book_id,
                                              std::string_view entry_id, std::string_view expected_source_type,
                                              std::string_view not_found_code, std::string_view not_found_message) {
    JournalEntry entry = get_entry_from_conn(conn, book_id, entry_id);
    const json& source_type = entry["source_type"];
    if (!source_type.is_string() || source_type.get_ref<const std::string&>() != expected_source_type)
        throw ApiError::not_found(std::string(not_found_code), std::string(not_found_message));
    return entry;
}

std::vector<JournalEntry> list_entries_for_source_type_all(db::Connection& conn, std::string_view book_id,
                                                           std::string_view source_type) {
    std::vector<std::string> ids;
    try {
        auto rows = conn.prepare(R"(
            SELECT id FROM journal_entries WHERE book_id = ?1 AND source_type = ?2
            ORDER BY posting_date DESC, created_at DESC)");
        rows.bind_all(book_id, source_type);
        while (rows.step()) ids.push_back(rows.column_text(0));
    } catch (const db::DbError& e) {
        throw internal_db(e);
    }
    std::vector<JournalEntry> entries;
    entries.reserve(ids.size());
    for (const auto& id : ids) entries.push_back(get_entry_from_conn(conn, book_id, id));
    return entries;
}

std::string entry_display_number(const JournalEntry& entry) {
    if (auto number = optional_string(entry, "document_number")) return *number;
    if (auto number = optional_string(entry, "entry_no")) return *number;
    auto it = entry.find("id");
    if (it == entry.end() || !it->is_string()) return "";
    return it->get_ref<const std::string&>().substr(0, 8);
}

}  // namespace corvane
