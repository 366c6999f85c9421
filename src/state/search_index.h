#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/sqlite.h"

// The global search index: one denormalised row per searchable record in
// global_search_index, an FTS5 table over its title and keywords, and triggers on the
// seventeen source tables that keep both current within the writing statement. These
// functions run on the caller's connection and transaction and throw db::DbError
// unchanged; callers add their own message.

namespace corvane {

// The source tables, in the order the rebuild reads them.
inline constexpr std::array<std::string_view, 17> kSearchIndexedResources = {
    "companies", "books", "customers", "vendors", "invoices", "bills",
    "receipts", "payments", "journal_entries", "accounts", "dimensions", "dimension_values",
    "inventory_items", "employees", "fixed_assets", "tax_codes", "attachments",
};

struct SearchIndexStatus {
    std::string provider;  // always "sqlite-fts5"
    uint64_t document_count = 0;
    std::optional<std::string> last_rebuilt_at;
    std::array<std::string_view, 17> indexed_resources = kSearchIndexedResources;
};

// Creates the index table, its FTS5 table and every sync trigger that is missing.
void install_global_search_index_schema(db::Connection& conn);

// Builds the full-text table afresh, filled from the index rows in one transaction, when
// its stored definition differs from search_index.sql's (a file made before the prefix
// indexes); makes the index's own triggers afresh and fills the packed token counts when
// the triggers do not keep them (a file made before them); otherwise two look-ups. Runs at
// every start. Returns true when it changed anything. Throws StartupError.
bool ensure_global_search_full_text(db::Connection& conn);

// Each index row's token count, packed by rowid into global_search_token_counts (see
// search_index.sql): the block of a rowid and the offset of its two bytes in the block.
inline int64_t search_token_count_block(int64_t rowid) { return rowid >> 8; }
inline std::size_t search_token_count_slot(int64_t rowid) { return static_cast<std::size_t>(rowid & 255) * 2; }
inline constexpr std::size_t kSearchTokenCountBlockBytes = 512;

// Writes the packed token counts afresh from the full-text table's size rows, for a fill
// that bypassed the index's triggers; in the caller's transaction.
void fill_global_search_token_counts(db::Connection& conn);

// Derives every index row afresh from the source tables, fills the full-text table from
// them in one pass, and stamps `rebuilt_at`; in the caller's transaction, or one of its own.
// Returns the number of index rows.
uint64_t rebuild_global_search_index(db::Connection& conn, const std::string& rebuilt_at);

// Derives the index rows of one book's records (every source but companies and books) as the
// rebuild does, for a book whose records were written with their insert triggers dropped;
// in the caller's transaction. The book must have no index rows for those records yet.
void fill_global_search_index_for_book(db::Connection& conn, const std::string& book_id);

// The rebuild's statements, one per source table in the order the rebuild runs them.
struct SearchIndexFill {
    std::string source;     // the table it reads
    std::string statement;  // INSERT INTO global_search_index ... FROM <source>
};
std::vector<SearchIndexFill> global_search_index_fills();

// Records `rebuilt_at` as the index's last rebuild.
void stamp_global_search_index_rebuilt(db::Connection& conn, const std::string& rebuilt_at);

SearchIndexStatus load_search_index_status(db::Connection& conn);

}  // namespace corvane
