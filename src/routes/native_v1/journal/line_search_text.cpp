/*
 * Builds one journal line's search text by appending pieces to a blob the caller owns, so lines
 * and entry members can share one string. Plain members pass through the record search writer,
 * while stored JSON is first turned into search text and remembered per distinct text in two
 * caches, one for each conversion. The order of the appends is part of the result, so a new member
 * has to go in at its name's byte position.
 */
#include "routes/native_v1/journal/line_search_text.h"

#include "routes/native_v1/chart_of_accounts/dimension_links.h"
#include "routes/native_v1/lists/record_list.h"
#include "routes/native_v1/lists/resource_list.h"

namespace corvane::entry_search_text {

namespace {

// A line's tax detail is the stored text as read (journal_line_tax_detail); its dimensions
// are the links read out of the stored text.
std::string tax_detail_search_text(const std::string& text) { return stored_json_search_blob(text); }
std::string dimensions_search_text(const std::string& text) {
    return value_search_blob(nlohmann::json(extract_dimensions_from_text(text)));
}

}  // namespace

void append_text(std::string& blob, std::string_view text) {
    append_record_search_text(blob, RecordValue::of_text(text));
}

void append_optional_text(std::string& blob, const std::optional<std::string>& text) {
    if (text) append_text(blob, *text);
}

// The space goes in only between two non-empty pieces: "ab" then "cd" gives "ab cd", and an empty
// piece adds no stray space.
void append_search_piece(std::string& blob, std::string_view piece) {
    if (piece.empty()) return;
    if (!blob.empty()) blob += ' ';
    blob += piece;
}

// The returned reference points into the cache and lasts until a later call clears it, so use or
// copy it before calling again.
const std::string& StoredJsonSearchTexts::of(const std::string& text) {
    auto it = texts_.find(text);
    if (it != texts_.end()) return it->second;
    // A full cache is dropped whole, and repeated texts are then worked out once more.
    if (texts_.size() >= kMaxTexts) texts_.clear();
    return texts_.emplace(text, search_text_(text)).first->second;
}

LineSearchText::LineSearchText()
    : tax_detail_texts_(tax_detail_search_text), dimension_texts_(dimensions_search_text) {}

void LineSearchText::append(std::string& blob, const JournalLineRow& line) {
    append_text(blob, line.account_id);
    append_text(blob, line.credit_functional);
    append_text(blob, line.credit_source);
    append_text(blob, line.debit_functional);
    append_text(blob, line.debit_source);
    append_optional_text(blob, line.description);
    append_optional_text(blob, line.dimension_json);
    // The stored text has just gone in raw; this adds the links read out of it as a second piece.
    if (line.dimension_json) append_search_piece(blob, dimension_texts_.of(*line.dimension_json));
    append_text(blob, line.exchange_rate);
    append_text(blob, line.id);
    append_record_search_text(blob, RecordValue::of_integer(line.line_no));
    append_text(blob, line.source_currency);
    append_optional_text(blob, line.tax_amount_override);
    append_optional_text(blob, line.tax_claimable_ratio);
    append_optional_text(blob, line.tax_code_id);
    if (line.tax_detail_json) append_search_piece(blob, tax_detail_texts_.of(*line.tax_detail_json));
    append_optional_text(blob, line.tax_override_reason);
}

}  // namespace corvane::entry_search_text
