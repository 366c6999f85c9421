#include "routes/native_v1/posted_documents/document_list_paging.h"

#include <sqlite3.h>

#include <algorithm>
#include <cstdint>
#include <numeric>

#include "decimal/decimal.h"
#include "error/api_error.h"
#include "routes/native_v1/request_frame/canonical_json.h"
#include "routes/native_v1/request_frame/frame_errors.h"
#include "state/document_search_texts.h"
#include "text/unicode.h"

namespace corvane {

using nlohmann::json;

bool sql_filter_equals_list_rule(const SqlResourceListSpec& spec, const ResourceListFilter& filter) {
    // "before" counts blank values in SQL, "between" orders its bounds there, and the list
    // rule reports an unknown operator or a non-numeric operand only when an item reaches it.
    const std::string_view name = trim_unicode_view(filter.field);
    const std::string_view op = trim_unicode_view(filter.op);
    const std::string_view value = trim_unicode_view(filter.value);
    if (name.empty() || value.empty()) return false;
    const auto field = std::find_if(spec.fields.begin(), spec.fields.end(),
                                    [&](const SqlResourceField& f) { return f.name == name; });
    if (field == spec.fields.end()) return false;
    if (op == "is" || op == "on" || op == "is_not" || op == "contains" || op == "after") return true;
    if (op == "eq" || op == "gt" || op == "gte" || op == "lt" || op == "lte") {
        const std::optional<Decimal> bound = text_as_decimal(value);
        return field->kind == SqlResourceFieldKind::number && bound && decimal_exact_as_double(*bound);
    }
    return false;
}

bool query_needs_completed_items(const CursorPageQuery& query, const SqlResourceListSpec& spec) {
    // A query whose filters do not parse goes to SQL, which refuses it in the same order.
    if (resolve_list_search(query.search)) return true;
    std::vector<ResourceListFilter> filters;
    try {
        filters = parse_resource_list_filters(query.filters);
    } catch (const ApiError&) {
        return false;
    }
    return !std::all_of(filters.begin(), filters.end(),
                        [&](const ResourceListFilter& filter) { return sql_filter_equals_list_rule(spec, filter); });
}

std::vector<json> read_book_document_rows(db::Connection& conn, const DocumentListPaging& list,
                                          std::string_view book_id) {
    // The SQL text comes from the list's fixed description; the book id is bound. The rows
    // come in id order: where the rule's order of mixed numbers and words is not transitive,
    // its answer then still depends on nothing but the rows.
    const std::string sql = "SELECT " + std::string(list.source.select_list) + " FROM " +
                            std::string(list.source.from_clause) + " WHERE " + list.book_column + " = ?1 ORDER BY " +
                            std::string(list.spec.id_expression);
    std::vector<json> rows;
    try {
        db::Statement select = conn.prepare(sql);
        select.bind(1, book_id);
        const SqlRow row(select);
        while (select.step()) rows.push_back(list.source.row_writer(row));
    } catch (const db::DbError& error) {
        throw internal_db(error);
    }
    return rows;
}

namespace document_list_paging {

// The list rule over the given rows, each completed only when the rule looks at more than
// the row.
json list_by_rule(db::Connection& conn, const DocumentListPaging& list, std::string_view book_id,
                  std::vector<json> rows, const CursorPageQuery& query,
                  std::optional<KeptSearchMatches> kept = std::nullopt) {
    ResourceListSpec rule_spec{"created_at", list.spec.default_sort_field, {}, list.spec.default_descending};
    for (const SqlResourceField& field : list.spec.fields)
        if (field.sortable) rule_spec.sort_fields.push_back(field.name);
    const EnrichedDocumentListSource source(conn, book_id, std::move(rows), list.row_members, list.complete,
                                            std::move(kept));
    return maybe_paginated_resource_list_response(source, query, rule_spec);
}

namespace kept_search {

// Ids bound per statement, well below SQLite's parameter limit.
constexpr std::size_t kIdsPerStatement = 500;

void read_rows(db::Statement& select, const DocumentListPaging& list, std::optional<bool> holds,
               std::vector<json>& rows, KeptSearchMatches& kept) {
    const SqlRow row(select);
    while (select.step()) {
        rows.push_back(list.source.row_writer(row));
        kept.holds.push_back(holds);
    }
}

std::string select_rows(const DocumentListPaging& list) {
    return "SELECT " + std::string(list.source.select_list) + " FROM " + std::string(list.source.from_clause);
}

std::uint64_t count(db::Connection& conn, const std::string& sql, std::string_view book_id) {
    db::Statement& select = conn.cached(sql);
    select.bind(1, book_id);
    const std::uint64_t counted = select.step() ? static_cast<std::uint64_t>(select.column_int64(0)) : 0;
    select.reset();
    return counted;
}

// Whether a kept text, read as the columns document_id, search_text, party_id, entry_id
// and text_digest from `first` on, matches its digest as a text of the book and table.
bool kept_text_verified(const db::Statement& text, int first, std::string_view book_id,
                        std::string_view document_table) {
    return text.column_type(first + 4) == SQLITE_INTEGER &&
           text.column_int64(first + 4) ==
               document_search_text_digest(text.column_text_view(first).value_or(""), book_id, document_table,
                                           text.column_text_view(first + 2), text.column_text_view(first + 3),
                                           text.column_text_view(first + 1).value_or(""));
}

// The rows of the book with the given ids that the extra condition keeps, each with
// `holds` for what its text tells.
void read_rows_by_id(db::Connection& conn, const DocumentListPaging& list, std::string_view book_id,
                     const SqlCondition& extra, const std::vector<std::string>& wanted, std::optional<bool> holds,
                     std::vector<json>& rows, KeptSearchMatches& kept) {
    const std::string id(list.spec.id_expression);
    // The SQL text comes from the list's fixed description; every value is bound.
    for (std::size_t first = 0; first < wanted.size(); first += kIdsPerStatement) {
        const std::size_t batch = std::min(kIdsPerStatement, wanted.size() - first);
        std::string ids;
        std::vector<SqlValue> parameters;
        for (std::size_t i = 0; i < batch; ++i) {
            ids += i == 0 ? "?" : ", ?";
            parameters.emplace_back(wanted[first + i]);
        }
        parameters.emplace_back(std::string(book_id));
        parameters.insert(parameters.end(), extra.parameters.begin(), extra.parameters.end());
        // "+" keeps SQLite from walking the book's list index for every batch.
        db::Statement select = conn.prepare(select_rows(list) + " WHERE " + id + " IN (" + ids + ") AND +" +
                                            list.book_column + " = ? AND (" + extra.text + ")");
        bind_sql_values(select, parameters);
        read_rows(select, list, holds, rows, kept);
    }
}

// The rows, with what their texts tell, put in the order read_book_document_rows reads
// them: by id, a row without a string id first as SQL puts a NULL. The rule's order of
// mixed numbers and words is not transitive, so its answer depends on the order it is
// given the rows in.
void order_rows_by_id(std::vector<json>& rows, KeptSearchMatches& kept) {
    const auto id_of = [&](std::size_t index) -> const std::string* {
        const auto found = rows[index].find("id");
        return found != rows[index].end() && found->is_string() ? &found->get_ref<const std::string&>() : nullptr;
    };
    std::vector<std::size_t> order(rows.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
        const std::string* left = id_of(a);
        const std::string* right = id_of(b);
        return right != nullptr && (left == nullptr || *left < *right);
    });
    std::vector<json> ordered_rows;
    std::vector<std::optional<bool>> ordered_holds;
    ordered_rows.reserve(rows.size());
    ordered_holds.reserve(rows.size());
    for (const std::size_t index : order) {
        ordered_rows.push_back(std::move(rows[index]));
        ordered_holds.push_back(kept.holds[index]);
    }
    rows = std::move(ordered_rows);
    kept.holds = std::move(ordered_holds);
}

// The rows of the book with what their kept texts tell of `term`: those whose text holds
// it, read by id after one pass over the book's texts, and those without a text, each run
// in an order of its own. The texts belong to documents of the book, so when there are as
// many as documents, every document has one. A row whose text lacks the term is never read.
void read_holding_and_unknown_rows(db::Connection& conn, const DocumentListPaging& list, std::string_view book_id,
                                   const SqlCondition& extra, std::vector<json>& rows, KeptSearchMatches& kept) {
    const std::string id(list.spec.id_expression);
    std::vector<std::string> holding;
    std::vector<std::string> unverified;  // texts that do not match their digest count as none
    std::uint64_t texts = 0;
    db::Statement& scan = conn.cached(
        "SELECT document_id, search_text, party_id, entry_id, text_digest FROM document_search_texts "
        "WHERE book_id = ?1 AND document_table = ?2");
    scan.bind(1, book_id).bind(2, list.kept_text_table);
    while (scan.step()) {
        ++texts;
        if (!kept_text_verified(scan, 0, book_id, list.kept_text_table))
            unverified.push_back(scan.column_text(0));
        else if (scan.column_text_view(1).value_or("").find(kept.term) != std::string_view::npos)
            holding.push_back(scan.column_text(0));
    }
    scan.reset();
    read_rows_by_id(conn, list, book_id, extra, holding, true, rows, kept);
    read_rows_by_id(conn, list, book_id, extra, unverified, std::nullopt, rows, kept);
    const std::string documents = "SELECT COUNT(*) FROM " + quote_sql_identifier(list.kept_text_table) +
                                  " WHERE book_id = ?1";
    if (texts >= count(conn, documents, book_id)) return;
    db::Statement unkept = conn.prepare(select_rows(list) + " WHERE " + list.book_column + " = ? AND NOT EXISTS "
                                        "(SELECT 1 FROM document_search_texts t WHERE t.document_id = " + id +
                                        ") AND (" + extra.text + ")");
    std::vector<SqlValue> parameters{std::string(book_id)};
    parameters.insert(parameters.end(), extra.parameters.begin(), extra.parameters.end());
    bind_sql_values(unkept, parameters);
    read_rows(unkept, list, std::nullopt, rows, kept);
}

// Every row of the book, in the order read_book_document_rows reads them, each with what
// its kept text tells of `term`.
void read_every_row(db::Connection& conn, const DocumentListPaging& list, std::string_view book_id,
                    const SqlCondition& extra, std::vector<json>& rows, KeptSearchMatches& kept) {
    const std::string id(list.spec.id_expression);
    db::Statement select = conn.prepare("SELECT " + std::string(list.source.select_list) +
                                        ", t.document_id AS corvane_kept_document_id"
                                        ", t.search_text AS corvane_kept_search_text"
                                        ", t.party_id AS corvane_kept_party_id, t.entry_id AS corvane_kept_entry_id"
                                        ", t.text_digest AS corvane_kept_text_digest FROM " +
                                        std::string(list.source.from_clause) +
                                        " LEFT JOIN document_search_texts t ON t.document_id = " + id + " WHERE " +
                                        list.book_column + " = ? AND (" + extra.text + ") ORDER BY " + id);
    std::vector<SqlValue> parameters{std::string(book_id)};
    parameters.insert(parameters.end(), extra.parameters.begin(), extra.parameters.end());
    bind_sql_values(select, parameters);
    const SqlRow row(select);
    const int text = select.column_count() - 5;
    while (select.step()) {
        std::optional<bool> holds;
        if (select.column_type(text) != SQLITE_NULL && kept_text_verified(select, text, book_id, list.kept_text_table))
            holds = select.column_text_view(text + 1).value_or("").find(kept.term) != std::string_view::npos;
        rows.push_back(list.source.row_writer(row));
        kept.holds.push_back(holds);
    }
}

}  // namespace kept_search

// The conditions joined into one; "1" for none.
SqlCondition all_of(const std::vector<SqlCondition>& conditions) {
    SqlCondition joined{"1", {}};
    for (const SqlCondition& condition : conditions) {
        joined.text += " AND (" + condition.text + ")";
        joined.parameters.insert(joined.parameters.end(), condition.parameters.begin(), condition.parameters.end());
    }
    return joined;
}

// The list rule searching for `term` with the kept search texts, over the rows the extra
// conditions keep: a document with a kept text is completed only when it reaches the page.
// Without generic filters, a document whose text lacks the term is not even read; with
// them, which may refuse on any row that reaches them, every row is read.
json list_searched_by_rule(db::Connection& conn, const DocumentListPaging& list, std::string_view book_id,
                           const std::string& term, const CursorPageQuery& query,
                           const std::vector<SqlCondition>& extra = {}) {
    bool unfiltered = false;
    try {
        unfiltered = parse_resource_list_filters(query.filters).empty();
    } catch (const ApiError&) {
        // The rule refuses the filters once a row reaches them.
    }
    std::vector<json> rows;
    KeptSearchMatches kept{term, {}};
    try {
        if (unfiltered) {
            kept_search::read_holding_and_unknown_rows(conn, list, book_id, all_of(extra), rows, kept);
            kept_search::order_rows_by_id(rows, kept);
        } else {
            kept_search::read_every_row(conn, list, book_id, all_of(extra), rows, kept);
        }
    } catch (const db::DbError& error) {
        throw internal_db(error);
    }
    return list_by_rule(conn, list, book_id, std::move(rows), query, std::move(kept));
}

// A page as the list answers it: its tree, or its text when the list writes its SQL page
// as text.
struct ListedPage {
    json tree;
    std::optional<std::string> text{};
};

// The SQL page under the book and the extra conditions, with only its documents completed.
ListedPage sql_page(db::Connection& conn, const DocumentListPaging& list, std::string_view book_id,
                    const CursorPageQuery& query, const std::vector<SqlCondition>& extra, bool as_text) {
    std::vector<std::string> conditions{list.book_column + " = ?"};
    std::vector<SqlValue> parameters{std::string(book_id)};
    for (const SqlCondition& condition : extra) {
        conditions.push_back("(" + condition.text + ")");
        parameters.insert(parameters.end(), condition.parameters.begin(), condition.parameters.end());
    }
    // The kept count knows nothing of the extra conditions.
    SqlResourceListSource source = list.source;
    if (!extra.empty()) source.kept_count = {};
    if (as_text && list.page_writer) {
        const std::unique_ptr<DocumentPageWriter> writer = list.page_writer();
        SqlKeysetPage page = read_sql_resource_page(
            conn, query, list.spec, source, conditions, parameters, [&](const SqlRow& row) { writer->take_row(row); },
            extra.empty());
        // The row past the page only tells that more follow: it is never completed.
        const std::size_t count = std::min<std::size_t>(page.positions.size(), page.state.limit);
        std::vector<std::string> texts = writer->write(conn, book_id, count);
        texts.resize(page.positions.size());
        return {json(), finalize_keyset_page_text(std::move(texts), page.positions, page.state, page.total)};
    }
    // Own filters make the conditions' text follow the request.
    json page =
        sql_paginated_resource_list_response(conn, query, list.spec, source, conditions, parameters, extra.empty());
    // Completed in place: the page's items are never copied.
    json::array_t& items = page["items"].get_ref<json::array_t&>();
    list.complete(conn, book_id, items);
    return {std::move(page), std::nullopt};
}

// The list's own filters as SQL conditions, or none when one of them needs the rule.
std::optional<std::vector<SqlCondition>> own_filter_conditions(const OwnListFilters& own,
                                                               const std::vector<ResourceListFilter>& filters) {
    std::vector<SqlCondition> conditions;
    for (const ResourceListFilter& filter : filters) {
        std::optional<SqlCondition> condition = own.sql_condition(filter);
        if (!condition) return std::nullopt;
        conditions.push_back(std::move(*condition));
    }
    return conditions;
}

// Whether the book has a row the condition finds.
bool book_has_row(db::Connection& conn, const DocumentListPaging& list, std::string_view book_id,
                  std::string_view condition) {
    const std::string sql = "SELECT EXISTS (SELECT 1 FROM " + std::string(list.source.from_clause) + " WHERE " +
                            list.book_column + " = ?1 AND (" + std::string(condition) + "))";
    try {
        db::Statement& exists = conn.cached(sql);
        exists.bind(1, book_id);
        const bool found = exists.step() && exists.column_int64(0) != 0;
        exists.reset();
        return found;
    } catch (const db::DbError& error) {
        throw internal_db(error);
    }
}

// Whether the query sorts on a field whose order in this book only the rule gives. A sort
// the list refuses goes to SQL, which refuses it in the same order.
bool sort_needs_rule(db::Connection& conn, const DocumentListPaging& list, std::string_view book_id,
                     const CursorPageQuery& query) {
    if (list.rule_ordered_sorts.empty()) return false;
    std::string_view sort_field;
    try {
        sort_field = resolve_sql_resource_sort_field(query.sort_by, list.spec).name;
    } catch (const ApiError&) {
        return false;
    }
    for (const RuleOrderedSortField& ordered : list.rule_ordered_sorts)
        if (ordered.field == sort_field) return book_has_row(conn, list, book_id, ordered.doubtful_row);
    return false;
}

// Whether a generic number filter compares a field some row of this book holds in a form
// SQL may read otherwise than the rule. Filters that do not parse go to SQL, which refuses
// them as the rule does.
bool number_filters_need_rule(db::Connection& conn, const DocumentListPaging& list, std::string_view book_id,
                              const CursorPageQuery& query) {
    if (list.rule_ordered_sorts.empty()) return false;
    std::vector<ResourceListFilter> filters;
    try {
        filters = parse_resource_list_filters(query.filters);
    } catch (const ApiError&) {
        return false;
    }
    for (const ResourceListFilter& filter : filters) {
        const std::string_view op = trim_unicode_view(filter.op);
        if (op != "eq" && op != "gt" && op != "gte" && op != "lt" && op != "lte") continue;
        for (const RuleOrderedSortField& ordered : list.rule_ordered_sorts)
            if (ordered.field == trim_unicode_view(filter.field) &&
                book_has_row(conn, list, book_id, ordered.doubtful_row))
                return true;
    }
    return false;
}

// Whether a filter's SQL condition may judge a row of this book otherwise than the rule.
bool own_filters_need_rule(db::Connection& conn, const DocumentListPaging& list, std::string_view book_id,
                           const std::vector<ResourceListFilter>& filters) {
    if (list.own_filters->doubtful_rows == nullptr) return false;
    for (const ResourceListFilter& filter : filters) {
        const std::string_view doubtful = list.own_filters->doubtful_rows(filter);
        if (!doubtful.empty() && book_has_row(conn, list, book_id, doubtful)) return true;
    }
    return false;
}

// The page by SQL or by rule, whichever answers as the rule does; as text when the list
// writes its SQL page as text and `as_text` asks for it.
ListedPage list_page(db::Connection& conn, const DocumentListPaging& list, std::string_view book_id,
                     CursorPageQuery query, bool as_text) {
    if (list.own_filters == nullptr) {
        const std::optional<std::string> term = resolve_list_search(query.search);
        if (term && !list.kept_text_table.empty()) return {list_searched_by_rule(conn, list, book_id, *term, query)};
        if (query_needs_completed_items(query, list.spec) || sort_needs_rule(conn, list, book_id, query) ||
            number_filters_need_rule(conn, list, book_id, query))
            return {list_by_rule(conn, list, book_id, read_book_document_rows(conn, list, book_id), query)};
        return sql_page(conn, list, book_id, query, {}, as_text);
    }
    // The own filters read only row members, so on the rule's path they run before any
    // document is completed; the list layer then sees no generic filters.
    const std::vector<ResourceListFilter> filters = list.own_filters->parse(query.filters);
    query.filters.reset();
    const std::optional<std::vector<SqlCondition>> conditions = own_filter_conditions(*list.own_filters, filters);
    const std::optional<std::string> term = resolve_list_search(query.search);
    // A search keeps to the rows the filters' conditions keep; the rule sorts them.
    if (term && !list.kept_text_table.empty() && conditions && !own_filters_need_rule(conn, list, book_id, filters))
        return {list_searched_by_rule(conn, list, book_id, *term, query, *conditions)};
    if (!conditions || term || own_filters_need_rule(conn, list, book_id, filters) ||
        sort_needs_rule(conn, list, book_id, query))
        return {list_by_rule(conn, list, book_id,
                             list.own_filters->filter_rows(read_book_document_rows(conn, list, book_id), filters),
                             query)};
    return sql_page(conn, list, book_id, query, *conditions, as_text);
}

}  // namespace document_list_paging

json list_posted_documents(db::Connection& conn, const DocumentListPaging& list, std::string_view book_id,
                           CursorPageQuery query) {
    return document_list_paging::list_page(conn, list, book_id, std::move(query), false).tree;
}

std::string list_posted_documents_text(db::Connection& conn, const DocumentListPaging& list,
                                       std::string_view book_id, CursorPageQuery query) {
    try {
        document_list_paging::ListedPage page =
            document_list_paging::list_page(conn, list, book_id, std::move(query), true);
        return page.text ? std::move(*page.text) : write_json_text(page.tree);
    } catch (const JsonWriteError& error) {
        throw json_error_to_internal(error);
    }
}

}  // namespace corvane
