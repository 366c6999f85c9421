#pragma once

#include <nlohmann/json.hpp>
#include <string_view>

#include "db/sqlite.h"
#include "decimal/decimal.h"
#include "http/message.h"

// A transfer between two statement accounts has no table: it is one posted entry of source
// type "transfer" (debit the destination, credit the source), and the Transfer resource is
// rebuilt from that entry and its two accounts on every read.

namespace corvane {

// The Transfer of the entry with that id; 404 "TRANSFER_NOT_FOUND" for any entry that is
// not a posted or reversed transfer of the book.
nlohmann::json get_transfer_from_conn(db::Connection& conn, std::string_view book_id, std::string_view transfer_id);

// An entry as get_entry_from_conn gives it, shaped into a Transfer; a malformed transfer
// entry is an internal error naming the defect.
nlohmann::json transfer_to_json_from_entry(db::Connection& conn, std::string_view book_id, const nlohmann::json& entry);

// A line's amount under `key` ("0" when not a string), as the journal keeps it at the
// book's scale; an unreadable text is the internal error "{label} line {key} is invalid".
Decimal entry_resource_line_decimal(const nlohmann::json& line, std::string_view key, std::string_view label);

// What every resource kept only as its posted entry shows of that entry: its id (also as
// journal_entry_id), numbers, status, dates (the transaction date under `date_key`),
// references, reversal and links.
nlohmann::json journal_resource_from_entry(const nlohmann::json& entry, const char* date_key);

// The reversal of such a resource: the before image, the approval-gated reversal of its
// entry (reason "{reason_prefix}{id}" unless given), the after image and the audit row.
nlohmann::json reverse_journal_resource(db::Connection& conn, std::string_view book_id, const std::string& id,
                                        const HeaderList& headers, const nlohmann::json& payload,
                                        std::string_view entity_type, std::string_view reason_prefix,
                                        nlohmann::json (*read)(db::Connection&, std::string_view, std::string_view));

// The active bank/debit or credit-card account a reference (id, code or name) names; else
// 400 "ACCOUNT_NOT_FOUND", "ACCOUNT_INACTIVE" or "STATEMENT_ACCOUNT_REQUIRED" at `field`.
nlohmann::json resolve_transfer_statement_account_reference(db::Connection& conn, std::string_view book_id,
                                                            std::string_view reference, std::string_view field);

}  // namespace corvane
