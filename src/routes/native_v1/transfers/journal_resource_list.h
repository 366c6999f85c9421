#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "db/sqlite.h"
#include "decimal/decimal.h"
#include "http/message.h"
#include "routes/native_v1/lists/list_query.h"
#include "routes/native_v1/lists/resource_list.h"
#include "routes/native_v1/lists/sql_resource_list.h"

// The lists of the resources kept only as their posted entries (transfers, bank deposits).
// The rule: every line of the book's entries of the kind, folded entry by entry into items
// (an entry whose lines form no item is left out), then the in-memory list layer. The
// lists answer as that rule does, but page in SQL by keyset over the entries that form an
// item, building only the page's items, wherever SQL gives the rule's answer; a search, a
// filter SQL compares otherwise, or a book whose values SQL may order otherwise runs the
// rule itself.

namespace corvane {

// One journal line of a listed entry, with its entry's header and its account.
struct JournalResourceLineProjection {
    std::string entry_id;
    std::string book_id;
    std::optional<std::string> entry_no;
    std::optional<std::string> document_number;
    std::string status;
    std::string transaction_date;
    std::string posting_date;
    std::string description;
    std::string source_ref;
    std::optional<std::string> reversed_by_entry_id;
    std::optional<std::string> posted_at;
    std::string created_at;
    std::string account_id;
    std::string account_code;
    std::string account_name;
    std::string statement_account_kind;  // as stored
    std::string source_currency;
    std::string debit_source;
    std::string credit_source;
    std::optional<std::string> line_description;
};

// A kind of listed resource.
struct JournalResourceListKind {
    // Over journal_entries `je`: the entries of the kind the rule reads.
    std::string_view kind_condition;
    // The source type of the entries the SQL list takes, and their order index (which
    // every start ensures).
    std::string_view source_type;
    std::string_view entry_index;
    // The joins after `journal_entries je` and the conditions that keep exactly one row
    // per entry of the book whose lines form an item, for a book SQL can answer.
    std::string_view well_formed_joins;
    std::span<const std::string> well_formed_conditions;
    // Its fields are the item's members, named as the item names them; the sortable ones
    // are the rule's sort keys, in the order its refusal names them.
    const SqlResourceListSpec& spec;
    // A condition over journal_entries (no alias) finding an entry of the book that SQL
    // cannot judge as the rule does, and the partial index that holds those entries; the
    // book then runs the rule. Empty: none.
    std::string_view doubtful_entry;
    std::string_view doubtful_entry_index;
    // One item from the rows of one entry, in line order; throws when they form none.
    nlohmann::json (*item_from_lines)(const std::vector<JournalResourceLineProjection>& rows);
};

// The lines of the book's entries of the kind in status "posted" or "reversed", newest
// posting date, then creation time, then id first, each entry's lines in line order; with
// an account, only entries holding a line on it (all their lines). 500 "database error:
// ..." on any failure, a NULL or non-text value in a text field included.
std::vector<JournalResourceLineProjection> list_journal_resource_line_projections(
    db::Connection& conn, std::string_view book_id, const std::optional<std::string>& account_id,
    std::string_view kind_condition);

// One item per run of rows of one entry, in row order; a run that forms no item is left out.
std::vector<nlohmann::json> build_journal_resource_list_items(
    std::vector<JournalResourceLineProjection> rows,
    nlohmann::json (*item_from_lines)(const std::vector<JournalResourceLineProjection>& rows));

// The members every listed item takes from its entry: id and journal_entry_id, book_id,
// the numbers and display number, status, the transaction date under `date_key`,
// posting_date, description, source_ref, the reversal, posted_at, created_at, and empty
// attachment_ids and external_doc_ids.
nlohmann::json journal_resource_list_item(const JournalResourceLineProjection& first, const char* date_key);

// The FROM clause of the kind's well-formed entries: over its order index for the list,
// bare for a look-up of given entries.
std::string journal_resource_well_formed_from(const JournalResourceListKind& kind, bool through_order_index);

// A page of the list (the account already checked), with the entries' document links.
nlohmann::json list_journal_resource_page(db::Connection& conn, const JournalResourceListKind& kind,
                                          std::string_view book_id, const std::optional<std::string>& account_id,
                                          const CursorPageQuery& query);

// The same page as the rule alone answers it.
nlohmann::json list_journal_resource_page_by_rule(db::Connection& conn, const JournalResourceListKind& kind,
                                                  std::string_view book_id,
                                                  const std::optional<std::string>& account_id,
                                                  const CursorPageQuery& query);

// SQL over a canonical stored amount (digits, at most one point, as journal lines hold
// them at their book's scale, 0 to 6 places): its whole part and its fraction in
// millionths, as integers, which sum exactly at any scale; and its digits without leading
// or trailing zeros, equal for equal values.
std::string sql_stored_amount_whole(std::string_view column);
std::string sql_stored_amount_millionths(std::string_view column);
std::string sql_stored_amount_digits(std::string_view column);

// The places a stored amount was written with: its fractional digits. The journal writes
// every line of an entry at its book's scale, so a figure computed from a line's amounts
// shows at that scale without the policy being read for each row.
std::uint32_t stored_amount_places(std::string_view stored);

// SQL that holds when the stored amounts under `column` of the rows `from_where` selects
// ("FROM ... WHERE ...") add up exactly to the stored amount under `total_column`.
std::string sql_stored_amounts_total(std::string_view column, std::string_view from_where,
                                     std::string_view total_column);

// SQL of an account's label over an accounts row aliased `alias`: code, " · " and name, or
// the name alone when the code trimmed of white space is blank.
std::string sql_account_label(std::string_view alias);

// SQL of an entry's display number over `je`: trimmed document number, else trimmed entry
// number, else the first 8 characters of the id.
std::string sql_entry_display_number();

// A list route of such a kind: the list query with `account_id`, read scope, the book, the
// account scope as the kind checks it, then the page.
using JournalResourceAccountFilter = std::optional<std::string> (*)(db::Connection& conn, std::string_view book_id,
                                                                    const std::optional<std::string>& account_id);
HttpResponse journal_resource_list_response(Request& req, const JournalResourceListKind& kind,
                                            JournalResourceAccountFilter account_filter);

}  // namespace corvane
