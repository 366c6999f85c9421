#include "routes/global_search/search_relevance.h"

#include <sqlite3.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <optional>
#include <string_view>

#include "state/search_index.h"

namespace corvane {

namespace {

// What bm25 works out once per statement: the rows and tokens of the whole table and, per
// phrase of the expression, the rows holding it; and each matching row's weighted phrase
// counts, collected as the statement steps.
struct TableFigures {
    bool known = false;
    sqlite3_int64 rows = 0;
    sqlite3_int64 tokens = 0;
    std::vector<int64_t> rows_with_phrase;
    std::vector<int64_t> rowids;
    std::vector<double> frequencies;  // rows_with_phrase.size() per row
};

constexpr const char* kFiguresPointer = "corvane_search_figures";

int count_row(const Fts5ExtensionApi*, Fts5Context*, void* count) {
    ++*static_cast<int64_t*>(count);
    return SQLITE_OK;
}

// corvane_search_frequencies(fts, figures): adds the row and its weighted count of each
// phrase (a title instance 10, a keyword instance 1, as bm25 weighs them) to the figures; on
// its first call it also fills the table figures.
void search_frequencies(const Fts5ExtensionApi* api, Fts5Context* fts, sqlite3_context* context, int count,
                        sqlite3_value** values) {
    auto* figures = count == 1 ? static_cast<TableFigures*>(sqlite3_value_pointer(values[0], kFiguresPointer))
                               : nullptr;
    if (figures == nullptr) {
        sqlite3_result_error(context, "corvane_search_frequencies needs the table figures", -1);
        return;
    }
    const int phrases = api->xPhraseCount(fts);
    if (!figures->known) {
        int rc = api->xRowCount(fts, &figures->rows);
        if (rc == SQLITE_OK) rc = api->xColumnTotalSize(fts, -1, &figures->tokens);
        figures->rows_with_phrase.assign(static_cast<std::size_t>(phrases), 0);
        for (int i = 0; rc == SQLITE_OK && i < phrases; ++i)
            rc = api->xQueryPhrase(fts, i, &figures->rows_with_phrase[static_cast<std::size_t>(i)], count_row);
        if (rc != SQLITE_OK) {
            sqlite3_result_error_code(context, rc);
            return;
        }
        figures->known = true;
    }
    figures->rowids.push_back(api->xRowid(fts));
    for (int i = 0; i < phrases; ++i) {
        double frequency = 0.0;
        Fts5PhraseIter at;
        int column = 0, offset = 0;
        for (api->xPhraseFirst(fts, i, &at, &column, &offset); column >= 0; api->xPhraseNext(fts, &at, &column, &offset))
            frequency += column == 0 ? 10.0 : 1.0;
        figures->frequencies.push_back(frequency);
    }
    sqlite3_result_null(context);
}

void register_search_frequencies(db::Connection& conn) {
    fts5_api* api = nullptr;
    auto lookup = conn.prepare("SELECT fts5(?1)");
    sqlite3_bind_pointer(lookup.raw(), 1, static_cast<void*>(&api), "fts5_api_ptr", nullptr);
    lookup.step();
    if (api == nullptr) throw db::DbError(SQLITE_ERROR, "the full-text module is not available");
    db::check(conn.raw(), api->xCreateFunction(api, "corvane_search_frequencies", nullptr, search_frequencies, nullptr));
}

// A row's tokens: the sum of the per-column sizes in the full-text table's size row (one
// SQLite varint per column).
int64_t document_tokens(std::string_view sizes) {
    int64_t tokens = 0;
    for (std::size_t at = 0; at < sizes.size();) {
        uint64_t value = 0;
        int used = 0;
        for (; used < 9 && at < sizes.size(); ++used) {
            const auto byte = static_cast<unsigned char>(sizes[at++]);
            if (used == 8) {
                value = (value << 8) | byte;
                break;
            }
            value = (value << 7) | (byte & 0x7F);
            if ((byte & 0x80) == 0) break;
        }
        tokens += static_cast<int32_t>(static_cast<uint32_t>(value));
    }
    return tokens;
}

std::string_view blob_of(const db::Statement& statement, int column) {
    const auto* bytes = static_cast<const char*>(sqlite3_column_blob(statement.raw(), column));
    return bytes == nullptr ? std::string_view()
                            : std::string_view(bytes, static_cast<std::size_t>(sqlite3_column_bytes(statement.raw(), column)));
}

// The token count of each row (ascending rowids): from the packed counts, and from the
// row's own size row where its slot holds none.
std::vector<int64_t> row_tokens(db::Connection& conn, const std::vector<int64_t>& rowids) {
    constexpr int64_t kUnknown = -1;
    std::vector<int64_t> tokens(rowids.size(), kUnknown);
    if (rowids.empty()) return tokens;
    auto blocks = conn.prepare("SELECT block, sizes FROM global_search_token_counts WHERE block BETWEEN ?1 AND ?2 "
                               "ORDER BY block");
    blocks.bind(1, search_token_count_block(rowids.front()));
    blocks.bind(2, search_token_count_block(rowids.back()));
    std::size_t at = 0;
    while (at < rowids.size() && blocks.step()) {
        const int64_t block = blocks.column_int64(0);
        const std::string_view sizes = blob_of(blocks, 1);
        while (at < rowids.size() && search_token_count_block(rowids[at]) < block) ++at;
        for (; at < rowids.size() && search_token_count_block(rowids[at]) == block; ++at) {
            const std::size_t slot = search_token_count_slot(rowids[at]);
            if (slot + 2 > sizes.size()) continue;
            const auto first = static_cast<unsigned char>(sizes[slot]);
            const auto second = static_cast<unsigned char>(sizes[slot + 1]);
            // Two one-byte varints; anything else sends the row to its size row.
            if (first < 0x80 && second < 0x80 && (first | second) != 0) tokens[at] = first + second;
        }
    }
    std::optional<db::Statement> sizes;
    for (std::size_t i = 0; i < rowids.size(); ++i) {
        if (tokens[i] != kUnknown) continue;
        if (!sizes) sizes.emplace(conn, "SELECT sz FROM global_search_index_fts_docsize WHERE id = ?1");
        sizes->reset();
        sizes->bind(1, rowids[i]);
        tokens[i] = sizes->step() ? document_tokens(blob_of(*sizes, 0)) : 0;
    }
    return tokens;
}

constexpr const char* kRelevanceSql =
    "SELECT corvane_search_frequencies(global_search_index_fts, ?2) FROM global_search_index_fts "
    "WHERE global_search_index_fts MATCH ?1";

}  // namespace

// bm25 reads each row's size with a statement of its own, most of its time on a broad
// search; here the sizes come from their packed copy, and the score is bm25's own
// arithmetic, step for step, so that ties and order come out as the ranked statement's.
std::vector<SearchRelevance> search_relevance(db::Connection& conn, const std::string& match) {
    std::optional<db::Statement> select;
    try {
        select.emplace(conn, kRelevanceSql);
    } catch (const db::DbError& e) {
        // A connection learns the function the first time the statement fails without it.
        if (std::string_view(e.what()).find("no such function") == std::string_view::npos) throw;
        register_search_frequencies(conn);
        select.emplace(conn, kRelevanceSql);
    }
    TableFigures figures;
    select->bind(1, match);
    db::check(conn.raw(), sqlite3_bind_pointer(select->raw(), 2, &figures, kFiguresPointer, nullptr));
    while (select->step()) {
    }
    std::vector<SearchRelevance> scored;
    if (figures.rowids.empty()) return scored;
    if (!figures.known) throw db::DbError(SQLITE_ERROR, "search relevance figures are missing");
    const std::size_t phrases = figures.rows_with_phrase.size();
    if (phrases == 0 || phrases > 8 || figures.frequencies.size() != phrases * figures.rowids.size())
        throw db::DbError(SQLITE_ERROR, "search relevance frequencies do not fit the expression");

    // In rowid order, as the full-text table gives them.
    std::vector<std::size_t> order(figures.rowids.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    if (!std::is_sorted(figures.rowids.begin(), figures.rowids.end()))
        std::sort(order.begin(), order.end(),
                  [&](std::size_t x, std::size_t y) { return figures.rowids[x] < figures.rowids[y]; });
    std::vector<int64_t> rowids;
    rowids.reserve(order.size());
    for (const std::size_t i : order) rowids.push_back(figures.rowids[i]);
    const std::vector<int64_t> tokens = row_tokens(conn, rowids);

    constexpr double k1 = 1.2;
    constexpr double b = 0.75;
    const double average_tokens = static_cast<double>(figures.tokens) / static_cast<double>(figures.rows);
    std::vector<double> idf;
    for (const int64_t hits : figures.rows_with_phrase) {
        double value = std::log((static_cast<double>(figures.rows - hits) + 0.5) / (static_cast<double>(hits) + 0.5));
        idf.push_back(value <= 0.0 ? 1e-6 : value);
    }
    scored.reserve(rowids.size());
    for (std::size_t n = 0; n < rowids.size(); ++n) {
        const double* frequencies = &figures.frequencies[order[n] * phrases];
        const auto length = static_cast<double>(tokens[n]);
        double score = 0.0;
        for (std::size_t i = 0; i < phrases; ++i)
            score += idf[i] * ((frequencies[i] * (k1 + 1.0)) / (frequencies[i] + k1 * (1 - b + b * length / average_tokens)));
        scored.push_back({rowids[n], -1.0 * score});
    }
    return scored;
}

}  // namespace corvane
