#pragma once

#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "db/sqlite.h"
#include "routes/native_v1/lists/list_query.h"
#include "routes/native_v1/lists/resource_list.h"
#include "routes/native_v1/lists/sql_resource_list.h"
#include "routes/native_v1/lists/sql_values.h"
#include "routes/native_v1/posted_documents/document_list_source.h"

// The list of a posted document kind, answered exactly as the in-memory list rule would
// answer it over the book's completed documents: sorted, filtered and paged in SQL by
// keyset with only the page completed wherever SQL gives the same answer, and by the rule
// itself (search, derived members, filters SQL compares otherwise) everywhere else.

namespace corvane {

// A list's own filter language in place of the generic `filters`.
struct OwnListFilters {
    // Reads the `filters` text; throws the list's refusal.
    std::vector<ResourceListFilter> (*parse)(const std::optional<std::string>& filters);
    // The condition that keeps exactly the rows filter_rows keeps, or none when only the
    // rule can answer (a filter it may refuse once a row reaches it, a test SQL cannot
    // repeat).
    std::optional<SqlCondition> (*sql_condition)(const ResourceListFilter& filter);
    // The rows that pass every filter in turn, as the rule applies them.
    std::vector<nlohmann::json> (*filter_rows)(std::vector<nlohmann::json> rows,
                                               const std::vector<ResourceListFilter>& filters);
    // A condition over the list's FROM clause finding a row whose value the SQL condition
    // of the filter may judge otherwise (an amount beyond a double's digits), or empty: a
    // book that has such a row runs the rule.
    std::string_view (*doubtful_rows)(const ResourceListFilter& filter) = nullptr;
};

// Writes the documents of a SQL page as JSON text straight from their rows, each byte for
// byte as the completed document's tree would be written, so that no tree is built.
class DocumentPageWriter {
public:
    virtual ~DocumentPageWriter() = default;
    virtual void take_row(const SqlRow& row) = 0;
    // The texts of the first `count` rows taken, in order, completed as `complete` would
    // complete them (throwing what it would throw, in the same order).
    virtual std::vector<std::string> write(db::Connection& conn, std::string_view book_id, std::size_t count) = 0;
};

struct DocumentListPaging {
    // Its sortable fields are the rule's sort keys, in the order its refusal names them.
    const SqlResourceListSpec& spec;
    // The row writer gives the document's row members.
    const SqlResourceListSource& source;
    std::string book_column;                        // "e.book_id"
    std::span<const std::string_view> row_members;  // what a row answers before completion
    EnrichedDocumentListSource::Enrich complete;    // completes many documents at once
    const OwnListFilters* own_filters = nullptr;    // none: the generic list filters
    std::span<const RuleOrderedSortField> rule_ordered_sorts = {};
    // The kind's table as its kept search texts name it ("expenses"); none when it keeps
    // none (posted_documents/document_search_text.h). The spec's id expression is then the
    // document id.
    std::string_view kept_text_table{};
    // A writer of the SQL page as text; none: the page's tree is written.
    std::function<std::unique_ptr<DocumentPageWriter>()> page_writer = {};
};

// Whether SQL answers the generic filter exactly as the list rule does: a row member named
// as the item names it, with an operator that compares the same way and cannot fail on an
// item.
bool sql_filter_equals_list_rule(const SqlResourceListSpec& spec, const ResourceListFilter& filter);

// Whether the generic query needs the completed documents: a search (the whole item's
// text) or a filter SQL cannot answer as the list rule does.
bool query_needs_completed_items(const CursorPageQuery& query, const SqlResourceListSpec& spec);

// Every row of the book in id order, as the row writer gives it.
std::vector<nlohmann::json> read_book_document_rows(db::Connection& conn, const DocumentListPaging& list,
                                                    std::string_view book_id);

// A page of the book's documents.
nlohmann::json list_posted_documents(db::Connection& conn, const DocumentListPaging& list, std::string_view book_id,
                                     CursorPageQuery query);

// The same page as its response text, the SQL page written by the list's page writer.
std::string list_posted_documents_text(db::Connection& conn, const DocumentListPaging& list,
                                       std::string_view book_id, CursorPageQuery query);

}  // namespace corvane
