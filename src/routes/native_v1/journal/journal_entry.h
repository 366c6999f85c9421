#pragma once

#include <array>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/sqlite.h"

// The stored journal entry read back as its resource. Every read goes through the
// caller's connection, so inside a write it sees the transaction's own rows.

namespace corvane {

// The JournalEntry resource: a generic JSON map (keys in byte order), every key present,
// null columns as null; amounts, rates and ratios as the stored decimal texts; lines in
// ascending line_no; attachment_ids and external_doc_ids from the entry's document links
// in (created_at, id) order.
using JournalEntry = nlohmann::json;

// The entry's own members, in the order the reader selects them.
inline constexpr std::string_view kJournalEntryColumns =
    "id, book_id, entry_no, status, transaction_date, posting_date, policy_id, source_ref, source_type, "
    "document_number, description, reverses_entry_id, reversed_by_entry_id, request_id, agent_id, posted_at, "
    "created_at";
inline constexpr int kJournalEntryColumnCount = 17;

// Those columns of one row, NULL as none; filled in place, so a long read moves no strings.
using JournalEntryColumns = std::array<std::optional<std::string>, kJournalEntryColumnCount>;
void read_journal_entry_columns(const db::Statement& row, JournalEntryColumns& columns);

// One journal_lines row as the resource shows it, read from the columns of
// kJournalLineColumns in that order.
struct JournalLineRow {
    std::string id;
    std::int64_t line_no = 0;
    std::string account_id;
    std::optional<std::string> description;
    std::string source_currency;
    std::string exchange_rate;
    std::string debit_source;
    std::string credit_source;
    std::string debit_functional;
    std::string credit_functional;
    std::optional<std::string> tax_code_id;
    std::optional<std::string> tax_amount_override;
    std::optional<std::string> tax_override_reason;
    std::optional<std::string> tax_claimable_ratio;
    std::optional<std::string> tax_detail_json;
    std::optional<std::string> dimension_json;
};

inline constexpr std::string_view kJournalLineColumns =
    "id, line_no, account_id, description, source_currency, exchange_rate, debit_source, credit_source, "
    "debit_functional, credit_functional, tax_code_id, tax_amount_override, tax_override_reason, "
    "tax_claimable_ratio, tax_detail_json, dimension_json";

// The line's columns starting at `first_column`; the second form fills `line` in place,
// so a long read moves no strings.
JournalLineRow read_journal_line_row(const db::Statement& row, int first_column = 0);
void read_journal_line_row(const db::Statement& row, int first_column, JournalLineRow& line);
// One element of the entry's "lines".
nlohmann::json journal_line_to_json(const JournalLineRow& line);
// The line's "tax_detail": its stored JSON text read back, null when absent or unreadable.
nlohmann::json journal_line_tax_detail(const std::optional<std::string>& tax_detail_json);

// One entry's rows as the reader reads them: its columns, its lines in ascending line_no,
// the ids of its document links in (created_at, id) order.
struct JournalEntryRows {
    JournalEntryColumns columns;
    std::vector<JournalLineRow> lines;
    std::vector<std::string> attachment_ids;
    std::vector<std::string> external_doc_ids;
};

// The rows of the entry of that book; errors as get_entry_from_conn.
JournalEntryRows get_entry_rows_from_conn(db::Connection& conn, std::string_view book_id, std::string_view entry_id);
// What get_entry_from_conn, get_entry_texts_from_conn and get_entry_search_text_from_conn
// give for an entry of those rows: a writer that knows the rows it wrote answers without
// reading them back. A stored text that is not UTF-8 is the internal error.
JournalEntry journal_entry_from_rows(JournalEntryRows rows);
std::string journal_entry_text(const JournalEntryRows& rows);
std::string journal_entry_search_text(const JournalEntryRows& rows);

// The entry of that book. 404 "ENTRY_NOT_FOUND" "entry not found"; database failures
// are the internal "database error: ...".
JournalEntry get_entry_from_conn(db::Connection& conn, std::string_view book_id, std::string_view entry_id);

// The search text (value_search_blob) of the entry get_entry_from_conn gives, written from
// its rows; errors as get_entry_from_conn.
std::string get_entry_search_text_from_conn(db::Connection& conn, std::string_view book_id,
                                            std::string_view entry_id);

// The entries of those ids, in that order, each as get_entry_from_conn gives it, read with
// one statement for their rows, one for their lines and one for their links. The ids are
// distinct; the first one the book lacks is 404 "ENTRY_NOT_FOUND" "entry not found".
std::vector<JournalEntry> get_entries_from_conn(db::Connection& conn, std::string_view book_id,
                                               const std::vector<std::string>& entry_ids);

// The JSON text of each of those entries, in that order, exactly as write_json_text writes
// get_entries_from_conn's entries, written straight from the rows without building them.
// The same errors; a stored text that is not UTF-8 is the internal error.
std::vector<std::string> get_entry_texts_from_conn(db::Connection& conn, std::string_view book_id,
                                                   const std::vector<std::string>& entry_ids);

// As get_entry_from_conn (its errors unchanged), then the entry's source_type must equal
// expected_source_type byte for byte; else 404 with the caller's code and message.
JournalEntry get_source_typed_entry_from_conn(db::Connection& conn, std::string_view book_id,
                                              std::string_view entry_id, std::string_view expected_source_type,
                                              std::string_view not_found_code, std::string_view not_found_message);

// Every entry of the book with that source_type, whatever its status, newest
// posting_date first, then newest created_at.
std::vector<JournalEntry> list_entries_for_source_type_all(db::Connection& conn, std::string_view book_id,
                                                           std::string_view source_type);

// The number shown for an entry: its trimmed document_number when not blank, else its
// trimmed entry_no when not blank, else the first 8 characters of its id. Never fails.
std::string entry_display_number(const JournalEntry& entry);

}  // namespace corvane
