#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "db/sqlite.h"

// Per-book counters (table document_sequences) that hand out document numbers and
// master-record codes: "{PREFIX}-{counter}", the counter zero-padded to four digits
// (JVN-0001 ... JVN-9999, JVN-10000). Every function runs on the request's connection
// inside the write transaction: reading and advancing a counter are two statements, made
// safe by the process-wide writer lock. A rolled-back request restores the counters.
// Failures are ApiError: a database failure is internal "database error: ...".

namespace corvane {

// How many candidates a draw tries before giving up.
inline constexpr int kMaxSequenceCandidates = 256;

// Advances the book's counter of `doc_type` by one (creating the row at 0 first) and
// returns the formatted number. The prefix is trimmed and upper-cased; blank is internal
// "default prefix is empty for sequence type {doc_type}". Does not check that the number
// is unused anywhere.
std::string advance_sequence_number(db::Connection& conn, std::string_view book_id, std::string_view doc_type,
                                    std::string_view default_prefix);

// Draws candidates from the sequence until `is_taken` says no, at most
// kMaxSequenceCandidates times; taken candidates stay consumed. Exhaustion is internal
// "failed to allocate unique document number for {doc_type}". Errors of `is_taken` pass
// through unchanged. The shared loop of every allocator below (and of document-number
// allocators that test their own tables).
std::string draw_unused_sequence_number(db::Connection& conn, std::string_view book_id, std::string_view doc_type,
                                        std::string_view default_prefix,
                                        const std::function<bool(const std::string&)>& is_taken);

// Whether an entry of the book of any status, other than `excluded_entry_id`, carries
// exactly (case-sensitive) this document number.
bool journal_document_number_exists(db::Connection& conn, std::string_view book_id,
                                    std::string_view document_number,
                                    std::optional<std::string_view> excluded_entry_id = std::nullopt);

// The same test; a taken number is 409 "DOCUMENT_SEQUENCE_CONFLICT"
// "document number already exists".
void ensure_document_number_available(db::Connection& conn, std::string_view book_id,
                                      std::string_view document_number,
                                      std::optional<std::string_view> excluded_entry_id = std::nullopt);

// The next free journal document number (sequence "journal", prefix "JVN"). The excluded
// entry's own number does not count as taken (the draft being posted).
std::string next_document_number(db::Connection& conn, std::string_view book_id,
                                 std::optional<std::string_view> excluded_entry_id = std::nullopt);

// The same loop on a sequence of its own whose numbers live on journal entries
// ("transfer"/"XFER", "bank_deposit"/"DEP", "settlement"/"SET").
std::string resolve_journal_resource_document_number(db::Connection& conn, std::string_view book_id,
                                                     std::string_view doc_type, std::string_view default_prefix,
                                                     std::optional<std::string_view> excluded_entry_id = std::nullopt);

// Whether a row of `table` in the book holds `value` in `column`, ignoring ASCII case.
// Table and column are fixed names of the caller, never client input (anything but
// letters, digits and '_' is refused as internal).
bool book_scoped_text_value_exists_ci(db::Connection& conn, std::string_view table, std::string_view column,
                                      std::string_view book_id, std::string_view value);

// The code of a new master record. A requested code is returned as given when free
// (the counter is untouched) and is 409 {conflict_code} {conflict_message} when taken,
// ignoring case; without one a code is drawn from the sequence until free in the column.
// Example: resolve_book_scoped_entity_code(conn, "accounts", "code", book_id, requested,
//          "ACCOUNT_CODE_EXISTS", "account code already exists", "account_code", "ACC").
std::string resolve_book_scoped_entity_code(db::Connection& conn, std::string_view table, std::string_view column,
                                            std::string_view book_id,
                                            const std::optional<std::string>& requested_code,
                                            std::string_view conflict_code, std::string_view conflict_message,
                                            std::string_view doc_type, std::string_view default_prefix);

// "{prefix}-{number}" with the number zero-padded to at least four digits.
std::string format_sequence_number(std::string_view prefix, int64_t number);

}  // namespace corvane
