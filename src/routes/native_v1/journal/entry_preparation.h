#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "db/sqlite.h"
#include "decimal/decimal.h"

// Every journal entry passes here before it is stored or reported on: the payload is
// read, checked against the book (policy, open period, accounts, tax codes, attachments,
// dimensions), rounded to the policy's scale and proven balanced. Reads only; the first
// failure is thrown as ApiError.

namespace corvane {

// The guards of the ledger add amounts as integer millionths in 64 bits; a total beyond
// this cannot be summed there, so it is refused before anything posts.
const Decimal& ledger_total_limit();

// One prepared line; the fields map one to one onto the journal_lines columns.
struct PreparedLine {
    std::int64_t line_no = 0;
    std::string account_id;
    std::optional<std::string> description;
    std::string source_currency;  // trimmed, upper-cased
    Decimal exchange_rate;        // as given, greater than zero, at most 12 fractional digits
    Decimal debit_source;         // rounded to source_places; never negative
    Decimal credit_source;
    // Its currency's: the book's scale in the functional one, else the currency's minor units;
    // a reversal's, those of the line it mirrors when finer.
    std::uint32_t source_places = 0;
    Decimal debit_functional;
    Decimal credit_functional;
    std::optional<std::string> tax_code_id;
    std::optional<Decimal> tax_amount_override;  // present only when positive, at the source places
    std::optional<std::string> tax_override_reason;
    std::optional<Decimal> tax_claimable_ratio;  // only with a tax code; rounded to 4 places
    std::optional<std::string> tax_detail_json;
    std::optional<std::string> dimension_json;
};

// A validated entry ready to be stored.
struct PreparedEntry {
    std::string book_id;
    std::string transaction_date;  // YYYY-MM-DD
    std::string posting_date;
    std::string source_ref;
    std::string source_type;
    std::string description;
    std::string policy_id;
    std::vector<std::string> attachment_ids;
    std::vector<std::string> external_doc_ids;
    std::vector<PreparedLine> lines;
    std::optional<std::string> document_number;
    std::uint32_t scale = 0;  // decimal places of every functional amount (0..6)
    // Upper-cased; a source amount in another currency keeps that currency's minor units.
    std::string functional_currency;
};

struct DocumentTaxBreakdown;

// A line of an entry as its JSON payload would hold it, built by a poster without the JSON
// (a large document's lines): the entry reads it member by member as it would read that
// payload, so both give the same prepared line. Rate and amount are the payload's texts.
struct EntryLineFields {
    std::int64_t line_no = 0;
    std::string account_id;
    std::string source_currency;
    std::string exchange_rate;
    bool debit = true;  // the amount is debit_source, else credit_source
    std::string amount;
    std::optional<std::string> description;
    const nlohmann::json* dimensions = nullptr;  // the "dimensions" member; none when not set
    const DocumentTaxBreakdown* tax = nullptr;   // the tax members and detail of a taxed line
    // The functional amount on the same side when it is set rather than derived (the line
    // that takes a document's rounding); empty: the amount times the rate.
    std::string functional;
};

// The payload those fields stand for.
nlohmann::json entry_line_payload(const EntryLineFields& line);

// One line of an entry to prepare: its JSON payload, or the fields of one.
using EntryLineInput = std::variant<nlohmann::json, EntryLineFields>;

// Lines converted one by one at a rate round apart, so an entry balanced in its currency
// may not balance in the functional one. Gives each line payload of `lines` (a source amount
// and exchange_rate each) its functional amount, the source amount times the rate at
// `scale`, and the line at `absorbing` what balances the others: it takes the rounding.
void balance_functional_rounding(nlohmann::json& lines, std::size_t absorbing, std::uint32_t scale);
// The same over lines given apart from a payload; only the line at `absorbing` is given its
// functional amount, the others derive theirs as they would without it.
void balance_functional_rounding(std::vector<EntryLineInput>& lines, std::size_t absorbing, std::uint32_t scale);

// The most fractional digits the ledger stores for an exchange rate.
inline constexpr std::uint32_t kStoredRateDigits = 12;

// allow_inactive_references: false requires every account and tax code to be active,
// true lets existing but inactive ones pass (the reversal of an older entry), whose source
// amounts keep the places of the lines they mirror.
PreparedEntry prepare_entry_with_reference_policy(db::Connection& conn, std::string_view book_id,
                                                  const nlohmann::json& payload, bool allow_inactive_references);
// The same with the lines given apart from the payload, whose own "lines" are ignored.
PreparedEntry prepare_entry_with_reference_policy(db::Connection& conn, std::string_view book_id,
                                                  const nlohmann::json& payload,
                                                  const std::vector<EntryLineInput>& lines,
                                                  bool allow_inactive_references);

// Each id, in order (duplicates looked up again), must name an account of the book
// (404 "ACCOUNT_NOT_FOUND"); unless inactive references are allowed its status must be
// "active" (400 "ACCOUNT_INACTIVE" "account is inactive: {id}").
void ensure_posting_accounts_with_policy(db::Connection& conn, std::string_view book_id,
                                         const std::vector<std::string>& account_ids,
                                         bool allow_inactive_references);

// Each id must name an attachment of the book (404 "ATTACHMENT_NOT_FOUND" "attachment not
// found: {id}") whose retention_status is "active" (400 "ATTACHMENT_RETAINED" "attachment
// is not active: {id}").
void ensure_attachment_ids(db::Connection& conn, std::string_view book_id, const std::vector<std::string>& ids);

}  // namespace corvane
