#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "db/sqlite.h"
#include "decimal/decimal.h"
#include "routes/native_v1/tax_engine/tax_breakdown.h"

// The JSON form of a line's tax breakdown (DocumentTaxDetail), stored compact in the
// tax_detail_json columns of journal_lines and document_source_lines and returned as the
// tax_detail of document lines. Keys come out in byte order (nlohmann::json).

namespace corvane {

// Every key written: amounts at the breakdown's places, the ratio and component rates at 4, a missing
// override or reason as null. Never fails.
nlohmann::json document_tax_detail_to_value(const DocumentTaxBreakdown& breakdown);

// Appends value_search_blob(document_tax_detail_to_value(breakdown)) without the tree (see
// append_value_search_text).
void append_document_tax_detail_search_text(std::string& blob, const DocumentTaxBreakdown& breakdown);

// Appends write_json_text(document_tax_detail_to_value(breakdown)) without the tree.
void append_document_tax_detail_text(std::string& out, const DocumentTaxBreakdown& breakdown);
// The same text on its own: the stored form of a line's tax detail.
std::string document_tax_detail_text(const DocumentTaxBreakdown& breakdown);

// Reads a detail written by the writer above or sent by a client. `label` is the field
// path that errors name ("lines[0].tax_detail"). Throws the 400 "VALIDATION_FAILED"
// errors: not an object, a missing tax_code_id, missing or unreadable decimals, a
// component that is no object or misses a required field. Amounts are kept as read.
// `places`: those of the line's currency for a caller's detail, which the amounts it leaves
// out are worked out at; none for a stored detail, read at the places it was written with.
DocumentTaxBreakdown document_tax_detail_from_value(const nlohmann::json& value, std::string_view label,
                                                    std::optional<std::uint32_t> places = std::nullopt);

// document_tax_detail_from_value(document_tax_detail_to_value(breakdown), label): the
// detail as a reader of its written form gets it, read from its text where it reads there;
// and document_tax_detail_text of that detail.
struct ReadBackTaxDetail {
    DocumentTaxBreakdown detail;
    std::string text;
};
ReadBackTaxDetail document_tax_detail_read_back(const DocumentTaxBreakdown& breakdown, std::string_view label);
// The same when the caller has written the breakdown already: `text` is
// document_tax_detail_text(breakdown).
ReadBackTaxDetail document_tax_detail_read_back(const DocumentTaxBreakdown& breakdown, std::string text,
                                                std::string_view label);

// The stored detail of a line when its text is not blank (text that is not JSON is the
// internal "failed to parse stored {label}: ..."); none for a blank one.
std::optional<DocumentTaxBreakdown> stored_document_tax_detail(const std::optional<std::string>& stored_detail,
                                                               std::string_view label);
// The same, but for a blank text the breakdown rebuilt from the tax code in exclusive mode
// at the line amount.
DocumentTaxBreakdown stored_document_tax_detail_or_rebuild(
    db::Connection& conn, std::string_view book_id, std::string_view tax_code_id,
    const std::optional<std::string>& stored_detail, std::string_view role, const Decimal& line_amount,
    const std::optional<Decimal>& tax_amount_override, const std::optional<std::string>& tax_override_reason,
    const std::optional<Decimal>& tax_claimable_ratio, std::string_view label);

// Whether `read`, read back from the text of `written`, writes that same text again (the
// check document_tax_detail_read_back makes).
bool document_tax_detail_writes_same_text(const DocumentTaxBreakdown& read, const DocumentTaxBreakdown& written);

}  // namespace corvane
