#pragma once

#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "db/sqlite.h"
#include "routes/native_v1/lists/resource_list.h"

// The list of a posted document kind: the book's rows read once, each item enriched only
// when the list looks at an enriched member or at the whole item, so a plain page
// enriches the page's documents alone. Enrichment runs over many documents at once: the
// page's together, and while the list walks every item (a search, a filter on an
// enriched member) a run of the items ahead of it.

namespace corvane {

// What the documents' kept search texts tell of one search term: per row, whether its text
// holds the term, or nothing for a row without a kept text.
struct KeptSearchMatches {
    std::string term;
    std::vector<std::optional<bool>> holds;
};

class EnrichedDocumentListSource final : public ResourceListSource {
public:
    using Enrich = std::function<void(db::Connection&, std::string_view, std::vector<nlohmann::json>&)>;

    // rows: the unenriched documents; row_members: the members the rows already answer;
    // kept: what the kept texts tell of the search term, one per row, when the kind keeps them.
    EnrichedDocumentListSource(db::Connection& conn, std::string_view book_id, std::vector<nlohmann::json> rows,
                               std::span<const std::string_view> row_members, Enrich enrich,
                               std::optional<KeptSearchMatches> kept = std::nullopt);

    size_t size() const override { return rows_.size(); }
    const nlohmann::json* field(size_t index, std::string_view name) const override;
    std::string search_blob(size_t index) const override { return value_search_blob(enriched(index)); }
    // From the row's kept text when it has one; otherwise the completed document's text.
    bool search_matches(size_t index, std::string_view term) const override;
    nlohmann::json item(size_t index) const override { return enriched(index); }
    std::vector<nlohmann::json> items(const std::vector<size_t>& indexes) const override;

private:
    const nlohmann::json& enriched(size_t index) const;
    void enrich_indices(const std::vector<size_t>& indices) const;

    db::Connection& conn_;
    std::string book_id_;
    std::vector<nlohmann::json> rows_;
    std::span<const std::string_view> row_members_;
    Enrich enrich_;
    std::optional<KeptSearchMatches> kept_;
    mutable std::vector<std::optional<nlohmann::json>> enriched_;
};

}  // namespace corvane
