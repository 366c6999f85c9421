#include "routes/discovery/global_search/search_relevance.h"

#include <sqlite3.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <optional>
#include <string_view>

namespace corvane {

namespace {

// What bm25 works out once per statement: the rows and tokens of the whole table and, per
// phrase of the expression, the rows holding it.
struct TableFigures {
    bool known = false;
    sqlite3_int64 rows = 0;
    sqlite3_int64 tokens = 0;
    std::vector<int64_t> rows_with_phrase;
};

constexpr const char* kFiguresPointer = "corvane_search_figures";

int count_row(const Fts5ExtensionApi*, Fts5Context*, void* count) {
    ++*static_cast<int64_t*>(count);
    return SQLITE_OK;
}

// corvane_search_frequencies(fts, figures): the row's weighted count of each phrase (a title
// instance 10, a keyword instance 1, as bm25 weighs them) as a blob of doubles; on its first
// call it also fills the table figures.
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
    double frequencies[8] = {};
    const int kept = std::min(phrases, 8);
    for (int i = 0; i < kept; ++i) {
        Fts5PhraseIter at;
        int column = 0, offset = 0;
        for (api->xPhraseFirst(fts, i, &at, &column, &offset); column >= 0; api->xPhraseNext(fts, &at, &column, &offset))
            frequencies[i] += column == 0 ? 10.0 : 1.0;
    }
    sqlite3_result_blob(context, frequencies, static_cast<int>(sizeof(double)) * kept, SQLITE_TRANSIENT);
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

constexpr const char* kRelevanceSql =
    "SELECT global_search_index_fts.rowid, corvane_search_frequencies(global_search_index_fts, ?2), sizes.sz "
    "FROM global_search_index_fts JOIN global_search_index_fts_docsize AS sizes "
    "ON sizes.id = global_search_index_fts.rowid WHERE global_search_index_fts MATCH ?1";

}  // namespace

// bm25 reads each row's size with a statement of its own, most of its time on a broad
// search; here one join reads them, and the score is bm25's own arithmetic, step for step,
// so that ties and order come out as the ranked statement's.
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

    constexpr double k1 = 1.2;
    constexpr double b = 0.75;
    std::vector<double> idf;
    double average_tokens = 0.0;
    std::vector<SearchRelevance> scored;
    while (select->step()) {
        if (idf.empty()) {
            if (!figures.known) throw db::DbError(SQLITE_ERROR, "search relevance figures are missing");
            average_tokens = static_cast<double>(figures.tokens) / static_cast<double>(figures.rows);
            for (const int64_t hits : figures.rows_with_phrase) {
                double value = std::log((static_cast<double>(figures.rows - hits) + 0.5) / (static_cast<double>(hits) + 0.5));
                idf.push_back(value <= 0.0 ? 1e-6 : value);
            }
            if (idf.size() > 8) throw db::DbError(SQLITE_ERROR, "search expression has more than eight phrases");
        }
        sqlite3_stmt* row = select->raw();
        const void* frequencies_blob = sqlite3_column_blob(row, 1);
        if (static_cast<std::size_t>(sqlite3_column_bytes(row, 1)) != idf.size() * sizeof(double))
            throw db::DbError(SQLITE_ERROR, "search relevance frequencies do not fit the expression");
        double frequencies[8] = {};
        std::memcpy(frequencies, frequencies_blob, idf.size() * sizeof(double));
        const auto* sizes = static_cast<const char*>(sqlite3_column_blob(row, 2));
        const auto tokens = static_cast<double>(
            document_tokens(std::string_view(sizes == nullptr ? "" : sizes, static_cast<std::size_t>(sqlite3_column_bytes(row, 2)))));
        double score = 0.0;
        for (std::size_t i = 0; i < idf.size(); ++i)
            score += idf[i] * ((frequencies[i] * (k1 + 1.0)) / (frequencies[i] + k1 * (1 - b + b * tokens / average_tokens)));
        scored.push_back({select->column_int64(0), -1.0 * score});
    }
    if (!std::is_sorted(scored.begin(), scored.end(),
                        [](const SearchRelevance& x, const SearchRelevance& y) { return x.rowid < y.rowid; }))
        std::sort(scored.begin(), scored.end(),
                  [](const SearchRelevance& x, const SearchRelevance& y) { return x.rowid < y.rowid; });
    return scored;
}

}  // namespace corvane
