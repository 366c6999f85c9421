/*
 * Serves a list from rows already read and completes a row only when a caller needs more than the
 * row itself holds. Lookups of row members go straight to the rows; other members, whole items and
 * search texts go through a cache with one slot per row. An empty slot is filled in batches by the
 * enrich callback, and a filled one is reused. The const methods fill that cache without locking,
 * so one source belongs to one thread at a time.
 */
#include "routes/native_v1/posted_documents/document_list_source.h"

#include <algorithm>

namespace corvane {

namespace {

// Documents enriched together while the list walks every item: large enough that the
// per-statement cost vanishes, small enough to hold little.
constexpr size_t kEnrichedAhead = 256;

}  // namespace

// The connection and the storage behind `row_members` are only referenced, so both must outlive
// the source.
EnrichedDocumentListSource::EnrichedDocumentListSource(db::Connection& conn, std::string_view book_id,
                                                       std::vector<nlohmann::json> rows,
                                                       std::span<const std::string_view> row_members, Enrich enrich,
                                                       std::optional<KeptSearchMatches> kept)
    : conn_(conn),
      book_id_(book_id),
      rows_(std::move(rows)),
      row_members_(row_members),
      enrich_(std::move(enrich)),
      kept_(std::move(kept)) {
    enriched_.resize(rows_.size());
}

// The kept answers count only for the exact term they were worked out for.
bool EnrichedDocumentListSource::search_matches(size_t index, std::string_view term) const {
    if (kept_ && kept_->term == term && kept_->holds[index]) return *kept_->holds[index];
    return search_blob(index).find(term) != std::string::npos;
}

// The pointer stays valid as long as the source, since neither vector is resized after
// construction. A member holding JSON null gives a pointer to null, not nullptr.
const nlohmann::json* EnrichedDocumentListSource::field(size_t index, std::string_view name) const {
    const bool from_row = std::find(row_members_.begin(), row_members_.end(), name) != row_members_.end();
    const nlohmann::json& item = from_row ? rows_[index] : enriched(index);
    const auto it = item.find(name);
    return it == item.end() ? nullptr : &*it;
}

std::vector<nlohmann::json> EnrichedDocumentListSource::items(const std::vector<size_t>& indexes) const {
    std::vector<size_t> missing;
    for (size_t index : indexes)
        if (!enriched_[index]) missing.push_back(index);
    enrich_indices(missing);
    std::vector<nlohmann::json> built;
    built.reserve(indexes.size());
    for (size_t index : indexes) built.push_back(*enriched_[index]);
    return built;
}

// The list walks items in index order, so the items ahead of this one come next.
const nlohmann::json& EnrichedDocumentListSource::enriched(size_t index) const {
    if (!enriched_[index]) {
        std::vector<size_t> ahead;
        // With 600 rows and nothing completed, index 0 completes 0 to 255, index 256 completes 256
        // to 511, and index 512 the last 88.
        for (size_t next = index; next < rows_.size() && ahead.size() < kEnrichedAhead; ++next)
            if (!enriched_[next]) ahead.push_back(next);
        enrich_indices(ahead);
    }
    return *enriched_[index];
}

void EnrichedDocumentListSource::enrich_indices(const std::vector<size_t>& indices) const {
    if (indices.empty()) return;
    std::vector<nlohmann::json> documents;
    documents.reserve(indices.size());
    for (size_t index : indices) documents.push_back(rows_[index]);
    // The callback works on copies and must keep their number and order, because results return to
    // their slots by position. If it throws, no slot has been filled.
    enrich_(conn_, book_id_, documents);
    for (size_t i = 0; i < indices.size(); ++i) enriched_[indices[i]] = std::move(documents[i]);
}

}  // namespace corvane
