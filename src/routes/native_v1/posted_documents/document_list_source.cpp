#include "routes/native_v1/posted_documents/document_list_source.h"

#include <algorithm>

namespace corvane {

EnrichedDocumentListSource::EnrichedDocumentListSource(db::Connection& conn, std::string_view book_id,
                                                       std::vector<nlohmann::json> rows,
                                                       std::span<const std::string_view> row_members, Enrich enrich)
    : conn_(conn), book_id_(book_id), rows_(std::move(rows)), row_members_(row_members), enrich_(std::move(enrich)) {
    enriched_.resize(rows_.size());
}

const nlohmann::json* EnrichedDocumentListSource::field(size_t index, std::string_view name) const {
    const bool from_row = std::find(row_members_.begin(), row_members_.end(), name) != row_members_.end();
    const nlohmann::json& item = from_row ? rows_[index] : enriched(index);
    const auto it = item.find(name);
    return it == item.end() ? nullptr : &*it;
}

std::string EnrichedDocumentListSource::search_blob(size_t index) const { return value_search_blob(enriched(index)); }

const nlohmann::json& EnrichedDocumentListSource::enriched(size_t index) const {
    if (!enriched_[index]) {
        std::vector<nlohmann::json> one{rows_[index]};
        enrich_(conn_, book_id_, one);
        enriched_[index] = std::move(one.front());
    }
    return *enriched_[index];
}

}  // namespace corvane
