/*
 * Serves a paged list of resources that exist only as journal entries. A request's query is read,
 * read scope, book and account are checked, and a page is then produced in one of two ways. The
 * usual way lets SQL pick and order the ids of one page, then loads the lines of those entries and
 * folds them into items. The other reads every matching line of the book, folds it with the same
 * function and pages in memory; it answers whenever SQL could differ. Both ways share the
 * projection columns and the grouping step, which needs the lines of an entry to arrive next to
 * each other. The helpers at the end write SQL that has to agree with the values the fold
 * computes.
 */
#include "routes/native_v1/transfers/journal_resource_list.h"

#include <sqlite3.h>

#include <algorithm>
#include <unordered_map>

#include "db/sql_text.h"
#include "error/api_error.h"
#include "http/query_fields.h"
#include "routes/native_v1/books/book_service.h"
#include "routes/native_v1/request_frame/auth.h"
#include "routes/native_v1/request_frame/write_frame.h"
#include "state/app_state.h"
#include "routes/native_v1/attachments/document_link_fields.h"
#include "routes/native_v1/lists/cursor_page.h"
#include "routes/native_v1/posted_documents/document_list_paging.h"
#include "routes/native_v1/request_frame/frame_errors.h"
#include "routes/native_v1/request_frame/payload_readers.h"
#include "state/entry_list_order.h"
#include "state/journal_resource_list_counts.h"
#include "text/unicode.h"

namespace corvane {

using nlohmann::json;

namespace journal_resource_list {

// The column order is a contract with projection_from_row, which reads indexes 0 to 19 by
// position; line_no comes last and is not read. The account must belong to the entry's own book,
// so a line on another book's account yields no row.
constexpr std::string_view kProjectionColumns = R"SQL(
    SELECT je.id AS entry_id, je.book_id, je.entry_no, je.document_number, je.status, je.transaction_date,
           je.posting_date, je.description, je.source_ref, je.reversed_by_entry_id, je.posted_at, je.created_at,
           jl.account_id, a.code AS account_code, a.name AS account_name, a.statement_account_kind,
           jl.source_currency, jl.debit_source, jl.credit_source, jl.description AS line_description, jl.line_no
    FROM journal_entries je
    JOIN journal_lines jl ON jl.entry_id = je.id
    JOIN accounts a ON a.id = jl.account_id AND a.book_id = je.book_id)SQL";

// The id breaks ties between entries with the same posting date and creation time. Without it
// their lines could interleave, and the grouping would split one entry into several runs.
constexpr std::string_view kProjectionOrder = "ORDER BY je.posting_date DESC, je.created_at DESC, je.id DESC, jl.line_no ASC";

// A text column; NULL or another type fails the read as the row conversion does.
std::string required_text(const db::Statement& row, int column) {
    // SQLite converts a number to text when asked for text, so the storage type is tested before
    // the value is read.
    if (row.column_type(column) != SQLITE_TEXT)
        throw db::DbError(SQLITE_MISMATCH, "invalid column type at index " + std::to_string(column) + ": expected text");
    return row.column_text(column);
}

// Only NULL counts as absent: an empty string is kept as a present value, and a number still
// throws.
std::optional<std::string> optional_text(const db::Statement& row, int column) {
    if (row.column_type(column) == SQLITE_NULL) return std::nullopt;
    return required_text(row, column);
}

// Fields are filled by position, and neighbours mostly share a type, so a swapped pair would
// compile and mix up values silently. Change this list, the struct and kProjectionColumns
// together.
JournalResourceLineProjection projection_from_row(const db::Statement& row) {
    return JournalResourceLineProjection{
        required_text(row, 0),  required_text(row, 1),  optional_text(row, 2),  optional_text(row, 3),
        required_text(row, 4),  required_text(row, 5),  required_text(row, 6),  required_text(row, 7),
        required_text(row, 8),  optional_text(row, 9),  optional_text(row, 10), required_text(row, 11),
        required_text(row, 12), required_text(row, 13), required_text(row, 14), required_text(row, 15),
        required_text(row, 16), required_text(row, 17), required_text(row, 18), optional_text(row, 19)};
}

void read_projections(db::Statement& select, std::vector<JournalResourceLineProjection>& rows) {
    while (select.step()) rows.push_back(projection_from_row(select));
}

// The display number of an entry: trimmed document number, else trimmed entry number, else
// the id's first 8 characters.
std::string display_number(const JournalResourceLineProjection& row) {
    // A document number of blanks with an entry number " 17 " gives "17"; a blank number is passed
    // over just as a missing one is. sql_entry_display_number has to make the same choice, since
    // sorting uses that text.
    for (const std::optional<std::string>* number : {&row.document_number, &row.entry_no})
        if (*number && !trim_white_space(**number).empty()) return std::string(trim_white_space(**number));
    return row.entry_id.substr(0, 8);
}

// An absent value becomes an explicit null, so the member is still present in the item.
json optional_json(const std::optional<std::string>& text) { return text ? json(*text) : json(nullptr); }

// The items of the given entries of the book, keyed by entry id; entries whose lines form
// none are absent.
std::unordered_map<std::string, json> items_of_entries(db::Connection& conn, const JournalResourceListKind& kind,
                                                       std::string_view book_id, const std::vector<std::string>& ids) {
    std::vector<JournalResourceLineProjection> rows;
    // With no ids no statement is run, and the empty rows lead to an empty map.
    if (!ids.empty()) {
        std::string placeholders;
        // Values are bound by position: the book's placeholder comes first in the text, then one
        // for each id. Three ids give "?, ?, ?" and four bound values.
        std::vector<SqlValue> parameters{std::string(book_id)};
        for (const std::string& id : ids) {
            placeholders += placeholders.empty() ? "?" : ", ?";
            parameters.emplace_back(id);
        }
        // The text comes from the kind's fixed description; every value is bound. A page
        // holds at most 500 entries, well below SQLite's parameter limit. In id order, so
        // that the entries are found by id rather than in a walk of the book; the page
        // keeps its own order.
        try {
            // The text varies with the number of ids, so the statement is prepared for this call
            // rather than taken from the cache. Ordering by id also keeps the lines of an entry
            // together for the fold.
            db::Statement select = conn.prepare(std::string(kProjectionColumns) + "\nWHERE je.book_id = ? AND " +
                                                std::string(kind.kind_condition) +
                                                " AND je.status IN ('posted', 'reversed') AND je.id IN (" +
                                                placeholders + ")\nORDER BY je.id, jl.line_no");
            bind_sql_values(select, parameters);
            read_projections(select, rows);
        } catch (const db::DbError& error) {
            throw internal_db(error);
        }
    }
    std::unordered_map<std::string, json> items;
    // The id is copied out before emplace runs, and std::move by itself moves nothing, so the key
    // is read from an intact item.
    for (json& item : build_journal_resource_list_items(std::move(rows), kind.item_from_lines))
        items.emplace(item["id"].get<std::string>(), std::move(item));
    return items;
}

void attach_links(db::Connection& conn, std::string_view book_id, std::vector<json>& items) {
    attach_document_link_fields(items, load_document_link_payloads(conn, book_id, collect_journal_entry_ids(items)));
}

// Takes the default order and the sortable fields from the SQL spec, so that the in-memory path
// works from the same sort keys.
ResourceListSpec rule_spec(const SqlResourceListSpec& spec) {
    ResourceListSpec rule{"created_at", spec.default_sort_field, {}, spec.default_descending};
    for (const SqlResourceField& field : spec.fields)
        if (field.sortable) rule.sort_fields.push_back(field.name);
    return rule;
}

bool exists(db::Connection& conn, const std::string& sql, const std::vector<SqlValue>& parameters) {
    try {
        // EXISTS gives one row holding 0 or 1 and lets SQLite stop at the first match. The value
        // is read before the reset, which ends the read and leaves the cached statement ready for
        // its next use.
        db::Statement& select = conn.cached("SELECT EXISTS (" + sql + ")");
        bind_sql_values(select, parameters);
        const bool found = select.step() && select.column_int64(0) != 0;
        select.reset();
        return found;
    } catch (const db::DbError& error) {
        throw internal_db(error);
    }
}

// Whether the book holds an entry or an item whose values SQL may order or compare
// otherwise than the rule, for the fields this query sorts on. A query the list refuses
// goes to SQL, which refuses it in the same order.
bool book_needs_rule(db::Connection& conn, const JournalResourceListKind& kind, std::string_view book_id,
                     const CursorPageQuery& query) {
    const std::vector<SqlValue> book{std::string(book_id)};
    // Each found through a partial index of its own, so a book without such entries costs
    // two look-ups.
    auto has_entry = [&](std::string_view index, std::string_view condition) {
        // INDEXED BY makes SQLite refuse the statement if the index is missing or cannot serve it.
        // The condition passed in must therefore imply the partial index's own condition.
        return exists(conn, "SELECT 1 FROM journal_entries INDEXED BY " + std::string(index) +
                                " WHERE book_id = ?1 AND " + std::string(condition), book);
    };
    // This check and the next apply whatever the query sorts on, so they come before the sort
    // field is resolved.
    if (!kind.doubtful_entry.empty() && has_entry(kind.doubtful_entry_index, kind.doubtful_entry)) return true;
    if (has_entry(kEntryPostingDateUnsureIndex, kEntryPostingDateUnsure)) return true;
    const SqlResourceField* sort_field = nullptr;
    try {
        sort_field = &resolve_sql_resource_sort_field(query.sort_by, kind.spec);
    } catch (const ApiError&) {
        return false;
    }
    // Posting dates of the sure shape and amounts of cents order alike both ways; a text the
    // rule may read as a number orders by value there.
    if (sort_field->kind != SqlResourceFieldKind::text || sort_field->name == "posting_date") return false;
    // Only entries that form an item are probed, as others cannot affect the order. Display
    // numbers "9" and "10" show the difference: as text "10" comes first, by value "9" does.
    std::string sql = "SELECT 1 FROM " + journal_resource_well_formed_from(kind, true) + " WHERE je.book_id = ?1";
    // Conditions are joined with a bare AND, so one with an OR at its top level must bring its own
    // brackets.
    for (const std::string& condition : kind.well_formed_conditions) sql += " AND " + condition;
    return exists(conn, sql + " AND " + sql_decimal_like_text(sort_field->expression), book);
}

}  // namespace journal_resource_list

std::vector<JournalResourceLineProjection> list_journal_resource_line_projections(
    db::Connection& conn, std::string_view book_id, const std::optional<std::string>& account_id,
    std::string_view kind_condition) {
    using namespace journal_resource_list;
    std::vector<JournalResourceLineProjection> rows;
    try {
        // The account test selects entries, not lines: filtering the lines themselves would leave
        // a transfer with one side, which the fold rejects. An absent account makes the second
        // parameter NULL and the test passes. The kind's condition is pasted into the text, so it
        // must be fixed SQL, bracketed if it holds an OR.
        db::Statement& select = conn.cached(
            std::string(kProjectionColumns) + "\nWHERE je.book_id = ?1 AND " + std::string(kind_condition) +
            " AND je.status IN ('posted', 'reversed')"
            " AND (?2 IS NULL OR EXISTS (SELECT 1 FROM journal_lines scoped"
            " WHERE scoped.entry_id = je.id AND scoped.account_id = ?2))\n" +
            std::string(kProjectionOrder));
        select.bind(1, book_id).bind(2, account_id);
        read_projections(select, rows);
        select.reset();
    } catch (const db::DbError& error) {
        throw internal_db(error);
    }
    return rows;
}

std::vector<json> build_journal_resource_list_items(
    std::vector<JournalResourceLineProjection> rows,
    json (*item_from_lines)(const std::vector<JournalResourceLineProjection>& rows)) {
    std::vector<json> items;
    std::vector<JournalResourceLineProjection> group;
    // Folds the collected run and empties it for the next one. The clear is reached after a
    // rejected run too, so its lines cannot leak into the following entry.
    auto close_group = [&] {
        if (group.empty()) return;
        // An entry whose lines form no item is left out without a word.
        try {
            items.push_back(item_from_lines(group));
        } catch (const ApiError&) {
        } catch (const std::exception&) {
        }
        group.clear();
    };
    for (JournalResourceLineProjection& row : rows) {
        // The id is compared before the row is moved into the group, because the move may empty
        // it. Only neighbours are compared: rows of A, B, A would make three runs.
        if (!group.empty() && group.front().entry_id != row.entry_id) close_group();
        group.push_back(std::move(row));
    }
    // The last run has no following row to close it; with no rows at all this does nothing.
    close_group();
    return items;
}

// Takes any one row of the entry, since these members come from header columns that repeat on
// every line.
json journal_resource_list_item(const JournalResourceLineProjection& first, const char* date_key) {
    using journal_resource_list::optional_json;
    json item = json::object();
    item["id"] = first.entry_id;
    item["journal_entry_id"] = first.entry_id;
    item["book_id"] = first.book_id;
    item["entry_no"] = optional_json(first.entry_no);
    item["document_number"] = optional_json(first.document_number);
    item["display_number"] = journal_resource_list::display_number(first);
    item["status"] = first.status;
    item[date_key] = first.transaction_date;
    item["posting_date"] = first.posting_date;
    item["description"] = first.description;
    item["source_ref"] = first.source_ref;
    item["reversed_by_entry_id"] = optional_json(first.reversed_by_entry_id);
    item["posted_at"] = optional_json(first.posted_at);
    item["created_at"] = first.created_at;
    item["attachment_ids"] = json::array();
    item["external_doc_ids"] = json::array();
    return item;
}

// The result lacks the word FROM, which callers that build a whole statement put in front. The
// index hint has to follow the alias, before the joins.
std::string journal_resource_well_formed_from(const JournalResourceListKind& kind, bool through_order_index) {
    return "journal_entries je" +
           (through_order_index ? " INDEXED BY " + std::string(kind.entry_index) : std::string()) + "\n    " +
           std::string(kind.well_formed_joins);
}

// Links are attached to all items before the list layer searches, filters or cuts them, so the
// cost follows the size of the whole list, not of the page.
json list_journal_resource_page_by_rule(db::Connection& conn, const JournalResourceListKind& kind,
                                        std::string_view book_id, const std::optional<std::string>& account_id,
                                        const CursorPageQuery& query) {
    using namespace journal_resource_list;
    std::vector<json> items = build_journal_resource_list_items(
        list_journal_resource_line_projections(conn, book_id, account_id, kind.kind_condition), kind.item_from_lines);
    attach_links(conn, book_id, items);
    return maybe_paginated_resource_list_response(std::move(items), query, rule_spec(kind.spec));
}

json list_journal_resource_page(db::Connection& conn, const JournalResourceListKind& kind, std::string_view book_id,
                                const std::optional<std::string>& account_id, const CursorPageQuery& query) {
    using namespace journal_resource_list;
    // The query is judged first, so one that needs completed items skips the probes of the book.
    if (query_needs_completed_items(query, kind.spec) || book_needs_rule(conn, kind, book_id, query))
        return list_journal_resource_page_by_rule(conn, kind, book_id, account_id, query);

    // Placeholders are positional: the book comes first and the optional account last. The kind's
    // conditions in between must hold no placeholder, or the values would shift.
    std::vector<std::string> conditions{"je.book_id = ?"};
    conditions.insert(conditions.end(), kind.well_formed_conditions.begin(), kind.well_formed_conditions.end());
    std::vector<SqlValue> parameters{std::string(book_id)};
    if (account_id) {
        conditions.emplace_back(
            "EXISTS (SELECT 1 FROM journal_lines scoped WHERE scoped.entry_id = je.id AND scoped.account_id = ?)");
        parameters.emplace_back(*account_id);
    }
    const std::string from = journal_resource_well_formed_from(kind, true);
    SqlResourceListSource source{"je.id AS corvane_entry_id", from, {}};
    // The well-formed entries are counted as they are written, per book and per account.
    source.kept_count = [&kind, book_id, &account_id](db::Connection& conn, const std::string& snapshot) {
        return kept_journal_resource_count(conn, kind.source_type, book_id, account_id, snapshot);
    };
    std::vector<std::string> ids;
    SqlKeysetPage page = read_sql_resource_page(conn, query, kind.spec, source, conditions, parameters,
                                                [&](const SqlRow& row) { ids.push_back(row.text("corvane_entry_id")); });
    // Only the page's entries are built, by the rule's own fold; the row past the page only
    // tells that more follow.
    ids.resize(std::min<size_t>(ids.size(), page.state.limit));
    std::unordered_map<std::string, json> built = items_of_entries(conn, kind, book_id, ids);
    std::vector<json> items;
    items.reserve(page.positions.size());
    // The map has no order, so walking the ids restores the order SQL chose.
    for (const std::string& id : ids) {
        auto it = built.find(id);
        // SQL took for an item an entry the fold leaves out: the rule answers instead.
        if (it == built.end()) return list_journal_resource_page_by_rule(conn, kind, book_id, account_id, query);
        items.push_back(std::move(it->second));
    }
    attach_links(conn, book_id, items);
    // Leaves one item for each position before both are handed over together.
    items.resize(page.positions.size());
    return finalize_keyset_page(std::move(items), page.positions, page.state, page.total);
}

HttpResponse journal_resource_list_response(Request& req, const JournalResourceListKind& kind,
                                            JournalResourceAccountFilter account_filter) {
    const std::string& book_id = req.param("book_id");
    const QueryFields fields(req.query, {"limit", "cursor", "page_mode", "search", "filters", "sort_by", "sort_dir",
                                         "account_id"});
    const CursorPageQuery query = read_cursor_page_fields(fields);
    db::PooledConnection conn = req.app().connection();
    // Scope is checked before the book, and both before the account filter runs with the book's
    // id.
    ensure_scope(*conn, req.headers, Scope::read);
    ensure_book_exists(*conn, book_id);
    const std::optional<std::string> account_id = account_filter(*conn, book_id, fields.text("account_id"));
    return json_body_response(200, list_journal_resource_page(*conn, kind, book_id, account_id, query));
}

std::uint32_t stored_amount_places(std::string_view stored) {
    // "12.50" gives 5 - 2 - 1 = 2; "12" has no point and gives 0.
    const std::size_t point = stored.find('.');
    return point == std::string_view::npos ? 0 : static_cast<std::uint32_t>(stored.size() - point - 1);
}

std::string sql_stored_amount_whole(std::string_view column) {
    const std::string x = "(" + std::string(column) + ")";
    // instr counts from 1 and returns 0 when there is no point. For "12.50" it is 3, so the first
    // 2 characters are cast to 12. The brackets around the column let a whole expression be
    // passed.
    const std::string point = "instr(" + x + ", '.')";
    return "CAST(CASE WHEN " + point + " = 0 THEN " + x + " ELSE substr(" + x + ", 1, " + point +
           " - 1) END AS INTEGER)";
}

std::string sql_stored_amount_millionths(std::string_view column) {
    const std::string x = "(" + std::string(column) + ")";
    const std::string point = "instr(" + x + ", '.')";
    // Padding on the right before the cut gives each digit its place value: "12.5" becomes
    // "5000000", then "500000", while "12.05" gives 50000. A missing fraction gives 0, and digits
    // past the sixth place would be dropped.
    return "CAST(substr((CASE WHEN " + point + " = 0 THEN '' ELSE substr(" + x + ", " + point +
           " + 1) END || '000000'), 1, 6) AS INTEGER)";
}

std::string sql_stored_amounts_total(std::string_view column, std::string_view from_where,
                                     std::string_view total_column) {
    // Whole parts and fractions are summed apart, so no amount is ever scaled past an integer.
    const std::string fractions = "SUM(" + sql_stored_amount_millionths(column) + ")";
    // Integer division carries full millions into the whole part. For 1.60 + 2.70 against 4.30,
    // the wholes give 3 and the fractions 1300000, so 3 + 1 = 4 and the remainder 300000 both
    // match. Over no rows SUM is NULL, so the test does not hold.
    return "(SELECT SUM(" + sql_stored_amount_whole(column) + ") + " + fractions +
           " / 1000000 = " + sql_stored_amount_whole(total_column) + " AND " + fractions +
           " % 1000000 = " + sql_stored_amount_millionths(total_column) + " " + std::string(from_where) + ")";
}

std::string sql_stored_amount_digits(std::string_view column) {
    const std::string x = "(" + std::string(column) + ")";
    // Zeros on the right are cut only after a point, or "100" would equal "1". The point goes in a
    // separate step, so "10.00" becomes "10." and then "10". Zero in any spelling ends as the
    // empty string.
    return "ltrim(CASE WHEN instr(" + x + ", '.') > 0 THEN rtrim(rtrim(" + x + ", '0'), '.') ELSE " + x +
           " END, '0')";
}

std::string sql_account_label(std::string_view alias) {
    const std::string a(alias);
    // Trimming only decides whether the code is blank; the label shows the code as stored. Lists
    // sort on this text while items show the label built in C++, so the two must agree.
    return "(CASE WHEN " + sql_trim_white_space(a + ".code") + " = '' THEN " + a + ".name ELSE " + a +
           ".code || ' \u00b7 ' || " + a + ".name END)";
}

std::string sql_entry_display_number() {
    const std::string document_number = sql_trim_white_space("je.document_number");
    const std::string entry_no = sql_trim_white_space("je.entry_no");
    // A comparison with NULL is not true, so a missing number falls through to the next choice
    // like a blank one.
    return "(CASE WHEN " + document_number + " <> '' THEN " + document_number + " WHEN " + entry_no + " <> '' THEN " +
           entry_no + " ELSE substr(je.id, 1, 8) END)";
}

}  // namespace corvane
