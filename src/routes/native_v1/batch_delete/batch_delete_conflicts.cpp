/*
 * Explains, row by row, why selected records cannot be batch deleted.
 * collect_batch_delete_conflict_details passes one shared map, from row id to a set of reasons,
 * through several queries: foreign keys found in the live schema, references stored without a key,
 * and ties to posted or reversed journal entries. It also reads a readable identifier for the rows
 * where the resource has one, then turns the map into one error detail per blocked id, in the
 * order of the request. The code only reads, and an empty result means that these checks found no
 * obstacle.
 */
#include "routes/native_v1/batch_delete/batch_delete_conflicts.h"

#include <map>
#include <set>
#include <utility>

#include "routes/native_v1/lists/sql_resource_list.h"
#include "routes/native_v1/request_frame/frame_errors.h"
#include "text/ascii.h"
#include "text/unicode.h"

namespace corvane {

namespace {

// Keeps every IN list within a statement size that any SQLite build accepts.
constexpr size_t kChunkSize = 200;
// Longest identifier quoted in a message, counted in characters rather than bytes; the "..." of a
// shortened one comes on top.
constexpr size_t kIdentifierLength = 72;

using Reasons = std::map<std::string, std::set<std::string>>;
using Relation = std::pair<std::string, std::string>;  // referencing table, column

// Numbering starts at `first` so that other parameters can come before the list: placeholders(2,
// 3) gives "?2, ?3, ?4" and leaves ?1 free for a book id.
std::string placeholders(size_t first, size_t count) {
    std::string text;
    for (size_t i = 0; i < count; ++i) text += (i == 0 ? "?" : ", ?") + std::to_string(first + i);
    return text;
}

// Restricting keys of every table that point at the target table's id, from the live schema.
std::set<Relation> batch_delete_dependencies(db::Connection& conn, std::string_view target_table) {
    std::vector<std::string> tables;
    auto list = conn.prepare("SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%' "
                             "ORDER BY name ASC");
    while (list.step()) tables.push_back(list.column_text(0));
    // A set, so two foreign keys declared over the same column give one relation and one counting
    // query.
    std::set<Relation> relations;
    for (const std::string& table : tables) {
        auto keys = conn.prepare("PRAGMA foreign_key_list(" + quote_sql_identifier(table) + ")");
        while (keys.step()) {
            const std::string on_delete = ascii_upper(trim_unicode_view(keys.column_text(6)));
            if (ascii_iequals(keys.column_text(2), target_table) && ascii_iequals(keys.column_text(4), "id") &&
                (on_delete.empty() || on_delete == "RESTRICT" || on_delete == "NO ACTION"))
                relations.emplace(table, keys.column_text(3));
        }
    }
    return relations;
}

// Expects the referenced id in column 0 and the count in column 1. Three posted lines that name an
// id add "Referenced by Journal Entry Lines (3)" to it.
void add_counted_reasons(db::Statement& select, Reasons& reasons, const std::string& label) {
    while (select.step())
        if (select.column_int64(1) > 0)
            reasons[select.column_text(0)].insert("Referenced by " + label + " (" +
                                                  std::to_string(select.column_int64(1)) + ")");
}

// Counts child rows per id for each restricting key. Children are counted whatever their book, and
// also when they belong to the same batch.
void add_reference_counts(db::Connection& conn, const std::vector<std::string>& ids, Reasons& reasons,
                          std::string_view target_table) {
    for (const auto& [table, column] : batch_delete_dependencies(conn, target_table)) {
        const std::string quoted_column = quote_sql_identifier(column);
        // The label names the table but not the column. Two columns of one table that refer to the
        // same id give two reasons when their counts differ, and a single one when the texts are
        // equal, since the reasons form a set.
        const std::string label = batch_delete_table_label(table);
        // 450 ids are read as 200, 200 and 50. The whole count for an id comes from one query, so
        // nothing has to be added up across chunks; an id given twice yields the same text again,
        // which the set drops.
        for (size_t start = 0; start < ids.size(); start += kChunkSize) {
            const size_t count = std::min(kChunkSize, ids.size() - start);
            auto select = conn.prepare("SELECT " + quoted_column + " AS parent_id, COUNT(*) AS ref_count FROM " +
                                       quote_sql_identifier(table) + " WHERE " + quoted_column + " IN (" +
                                       placeholders(1, count) + ") GROUP BY " + quoted_column);
            // SQLite numbers parameters from 1, while the ids are indexed from 0.
            for (size_t i = 0; i < count; ++i) select.bind(static_cast<int>(i + 1), ids[start + i]);
            add_counted_reasons(select, reasons, label);
        }
    }
}

// References the schema keeps without a foreign key: plain id columns of posted lines, and
// ids named inside stored rules and templates. Deleting what they name would leave a
// posted line, a tax code or a recurring template pointing at nothing.
struct UnkeyedColumn {
    // The table whose rows are to be deleted; `table` and `column` below say where their ids are
    // stored.
    std::string_view target_table;
    std::string_view table;
    std::string_view column;
};

// A new column that holds an id without a declared foreign key needs a row here, because the
// schema scan cannot find it.
constexpr UnkeyedColumn kUnkeyedColumns[] = {
    {"tax_codes", "journal_lines", "tax_code_id"},
    {"tax_codes", "document_source_lines", "tax_code_id"},
    {"journal_entries", "recurring_template_runs", "generated_journal_entry_id"},
};

// JSON documents whose "..._id" members and "..._ids" elements name rows of any table.
constexpr std::pair<std::string_view, std::string_view> kIdBearingDocuments[] = {
    {"tax_codes", "sales_rule_json"},
    {"tax_codes", "purchase_rule_json"},
    {"recurring_templates", "payload_json"},
};

void add_unkeyed_reference_counts(db::Connection& conn, const std::vector<std::string>& ids, Reasons& reasons,
                                  std::string_view target_table) {
    for (size_t start = 0; start < ids.size(); start += kChunkSize) {
        const size_t count = std::min(kChunkSize, ids.size() - start);
        // Both kinds of query below put the ids at ?1 to ?count and take no other parameter, so
        // one binder serves them.
        const auto bind_ids = [&](db::Statement& select) {
            for (size_t i = 0; i < count; ++i) select.bind(static_cast<int>(i + 1), ids[start + i]);
        };
        for (const UnkeyedColumn& reference : kUnkeyedColumns) {
            // Compared exactly, unlike the schema scan, which ignores case in table names.
            if (reference.target_table != target_table) continue;
            const std::string column = quote_sql_identifier(reference.column);
            auto select = conn.prepare("SELECT " + column + ", COUNT(*) FROM " + quote_sql_identifier(reference.table) +
                                       " WHERE " + column + " IN (" + placeholders(1, count) + ") GROUP BY " + column);
            bind_ids(select);
            add_counted_reasons(select, reasons, batch_delete_table_label(reference.table));
        }
        // Not filtered by target table, since a stored document may name rows of any table. A hit
        // depends on the id text, whichever "..._id" member holds it.
        for (const auto& [table, column] : kIdBearingDocuments) {
            // The prefix is needed because json_tree brings columns of its own, among them one
            // called id.
            const std::string document = "d." + quote_sql_identifier(column);
            // json_tree raises an error on malformed JSON, so such a document is replaced by an
            // empty object and simply adds no hits. In LIKE a bare underscore stands for any one
            // character; escaped, it lets "tax_code_id" through but not "paid". COUNT(DISTINCT
            // d.id) counts documents rather than mentions, so a template that names an id in five
            // places counts once.
            auto select = conn.prepare(
                "SELECT j.value, COUNT(DISTINCT d.id) FROM " + quote_sql_identifier(table) +
                " AS d, json_tree(CASE WHEN json_valid(" + document + ") THEN " + document + " ELSE '{}' END) AS j" +
                R"SQL( WHERE j.type = 'text' AND (j.key LIKE '%\_id' ESCAPE '\' OR j.path LIKE '%\_ids' ESCAPE '\'))SQL" +
                " AND j.value IN (" + placeholders(1, count) + ") GROUP BY j.value");
            bind_ids(select);
            // Both rule columns of tax_codes share one label, so equal counts from the two show up
            // as a single reason.
            add_counted_reasons(select, reasons, batch_delete_table_label(table));
        }
    }
}

// Gives the SQL expression that names a row to the user. COALESCE takes the first column that is
// not NULL, so an item without a code shows its name. The text is spliced into a query unquoted,
// so only fixed literals belong in this table.
std::optional<std::string_view> batch_delete_identifier_sql(std::string_view resource) {
    static const std::map<std::string_view, std::string_view> expressions = {
        {"books", "NULLIF(trim(code), '')"},
        {"accounts", "NULLIF(trim(code), '')"},
        {"customers", "NULLIF(trim(code), '')"},
        {"vendors", "NULLIF(trim(code), '')"},
        {"tax_codes", "NULLIF(trim(code), '')"},
        {"dimensions", "NULLIF(trim(code), '')"},
        {"fixed_assets", "NULLIF(trim(code), '')"},
        {"companies", "NULLIF(trim(name), '')"},
        {"items", "COALESCE(NULLIF(trim(code), ''), NULLIF(trim(name), ''))"},
        {"bills", "NULLIF(trim(bill_number), '')"},
        {"invoices", "NULLIF(trim(invoice_number), '')"},
        {"expenses", "NULLIF(trim(expense_number), '')"},
        {"payments", "NULLIF(trim(payment_number), '')"},
        {"receipts", "NULLIF(trim(receipt_number), '')"},
        {"sales_receipts", "NULLIF(trim(sales_receipt_number), '')"},
        {"vendor_refunds", "NULLIF(trim(vendor_refund_number), '')"},
        {"customer_refunds", "NULLIF(trim(customer_refund_number), '')"},
        {"purchase_receipts", "NULLIF(trim(purchase_receipt_number), '')"},
        {"bank_lines", "COALESCE(NULLIF(trim(reference), ''), NULLIF(trim(description), ''))"},
        {"attachments", "COALESCE(NULLIF(trim(name), ''), NULLIF(trim(uri), ''))"},
        {"payroll_runs", "NULLIF(trim(employee_name), '')"},
        {"inventory_items", "NULLIF(trim(sku), '')"},
        {"inventory_adjustments", "NULLIF(trim(posting_date), '')"},
        {"fixed_asset_runs", "NULLIF(trim(as_of), '')"},
        {"journal_entries",
         "COALESCE(NULLIF(trim(entry_no), ''), NULLIF(trim(document_number), ''), NULLIF(trim(source_ref), ''))"},
        {"opening_balances",
         "COALESCE(NULLIF(trim(entry_no), ''), NULLIF(trim(document_number), ''), NULLIF(trim(source_ref), ''))"},
    };
    const auto found = expressions.find(resource);
    // No expression means that read_identifiers skips its query and the messages name rows by
    // their position.
    if (found == expressions.end()) return std::nullopt;
    return found->second;
}

// Chosen by the resource name, whereas the reference checks go by table name. The views point at
// string literals, so they stay valid after the call; resources without an entry get the general
// text at the end.
std::string_view batch_delete_linked_entry_reason(std::string_view resource) {
    static const std::map<std::string_view, std::string_view> reasons = {
        {"bills", "Bills linked to posted or reversed journal entries must be corrected from the bill workflow "
                  "(:void, :replace, or :replace-tax-code as appropriate) instead of batch delete"},
        {"invoices", "Invoices linked to posted or reversed journal entries must be corrected from the invoice "
                     "workflow (:void, :replace, or :replace-tax-code as appropriate) instead of batch delete"},
        {"expenses", "Expenses linked to posted or reversed journal entries must be corrected from the expense "
                     "workflow (:cancel or :replace) instead of batch delete"},
        {"receipts", "Receipts linked to posted or reversed journal entries must be corrected from the receipt "
                     "workflow (:cancel or :replace) instead of batch delete"},
        {"payments", "Payments linked to posted or reversed journal entries must be corrected from the payment "
                     "workflow (:cancel or :replace) instead of batch delete"},
        {"sales_receipts", "Sales receipts linked to posted or reversed journal entries must be corrected from the "
                           "sales receipt workflow (:cancel or :replace) instead of batch delete"},
        {"vendor_refunds", "Vendor refunds linked to posted or reversed journal entries must be corrected from the "
                           "vendor refund workflow (:cancel or :replace) instead of batch delete"},
        {"customer_refunds", "Customer refunds linked to posted or reversed journal entries must be corrected from "
                             "the customer refund workflow (:cancel or :replace) instead of batch delete"},
        {"purchase_receipts", "Purchase receipts linked to posted or reversed journal entries must be corrected "
                              "from the purchase receipt workflow (:void or :reopen) instead of batch delete"},
        {"payroll_runs", "Payroll runs linked to posted or reversed journal entries must be corrected from the "
                         "payroll workflow instead of batch delete"},
        {"fixed_assets", "Fixed asset activity linked to posted or reversed journal entries must be corrected from "
                         "the fixed asset workflow instead of batch delete"},
        {"fixed_asset_runs", "Fixed asset activity linked to posted or reversed journal entries must be corrected "
                             "from the fixed asset workflow instead of batch delete"},
        {"inventory_adjustments", "Inventory adjustments linked to posted or reversed journal entries must be "
                                  "corrected from the inventory workflow instead of batch delete"},
    };
    const auto found = reasons.find(resource);
    if (found != reasons.end()) return found->second;
    return "Rows linked to posted or reversed journal entries are immutable in batch delete; use the owning "
           "workflow instead of hard delete";
}

// Maps row ids to shortened identifiers. Rows with none are left out of the map, which the caller
// reads as a sign to use the position instead.
std::map<std::string, std::string> read_identifiers(db::Connection& conn, const std::optional<std::string>& book_id,
                                                    const BatchDeleteTarget& target,
                                                    const std::vector<std::string>& ids) {
    std::map<std::string, std::string> identifiers;
    const std::optional<std::string_view> expression = batch_delete_identifier_sql(target.resource);
    if (!expression) return identifiers;
    auto select = conn.prepare("SELECT id, " + std::string(*expression) + " AS identifier FROM " +
                               quote_sql_identifier(target.table) + " WHERE " +
                               build_batch_delete_filter_sql(target, ids.size()));
    // Has to be given the same ids as the filter above, whose placeholders were laid out for
    // ids.size().
    bind_batch_delete_parameters(select, book_id, ids);
    while (select.step()) {
        const std::optional<std::string> identifier = select.column_optional_text(1);
        if (!identifier) continue;
        // SQL trim strips only spaces, so the value is trimmed again here for other white space
        // and dropped if nothing remains.
        const std::string_view trimmed = trim_unicode_view(*identifier);
        if (!trimmed.empty()) identifiers[select.column_text(0)] = shortened_batch_delete_identifier(trimmed);
    }
    return identifiers;
}

// Narrows the known link columns down to those the table really has, so that the later SELECT
// names no others. The result follows the order of the list below, not that of the table.
std::vector<std::string> batch_delete_linked_entry_columns(db::Connection& conn, std::string_view table) {
    std::set<std::string> columns;
    auto info = conn.prepare("PRAGMA table_info(" + quote_sql_identifier(table) + ")");
    while (info.step()) columns.insert(info.column_text(1));
    std::vector<std::string> linked;
    for (const char* column : {"journal_entry_id", "reversal_entry_id", "acquisition_entry_id", "disposal_entry_id"})
        if (columns.contains(column)) linked.emplace_back(column);
    return linked;
}

// Works in two passes: first collect the entries that the selected rows link to, then ask which of
// them are posted or reversed in this book. Links to entries in any other status do not block a
// delete.
void add_linked_entry_reasons(db::Connection& conn, const std::string& book_id, const BatchDeleteTarget& target,
                              const std::vector<std::string>& ids, Reasons& reasons) {
    const std::vector<std::string> columns = batch_delete_linked_entry_columns(conn, target.table);
    if (columns.empty()) return;
    std::string column_list;
    // Each name brings its own leading comma because the list follows "id" in the SELECT. The id
    // is column 0, so the link columns are read from 1 upwards.
    for (const std::string& column : columns) column_list += ", " + quote_sql_identifier(column);
    auto select = conn.prepare("SELECT id" + column_list + " FROM " + quote_sql_identifier(target.table) + " WHERE " +
                               build_batch_delete_filter_sql(target, ids.size()));
    bind_batch_delete_parameters(select, book_id, ids);
    std::map<std::string, std::vector<std::string>> linked;
    // A set, so an entry shared by several rows is looked up once.
    std::set<std::string> all_entries;
    while (select.step())
        for (int col = 1; col <= static_cast<int>(columns.size()); ++col)
            if (std::optional<std::string> entry = select.column_optional_text(col)) {
                linked[select.column_text(0)].push_back(*entry);
                all_entries.insert(*entry);
            }
    if (all_entries.empty()) return;

    const std::vector<std::string> entries(all_entries.begin(), all_entries.end());
    std::set<std::string> posted;
    for (size_t start = 0; start < entries.size(); start += kChunkSize) {
        const size_t count = std::min(kChunkSize, entries.size() - start);
        auto lookup = conn.prepare("SELECT id FROM journal_entries WHERE book_id = ?1 AND status IN ('posted', "
                                   "'reversed') AND id IN (" + placeholders(2, count) + ")");
        // The book takes ?1, so the entry ids start at ?2 and a full chunk binds 201 parameters.
        lookup.bind(1, book_id);
        for (size_t i = 0; i < count; ++i) lookup.bind(static_cast<int>(i + 2), entries[start + i]);
        while (lookup.step()) posted.insert(lookup.column_text(0));
    }
    if (posted.empty()) return;
    const std::string reason(batch_delete_linked_entry_reason(target.resource));
    for (const auto& [id, row_entries] : linked)
        for (const std::string& entry : row_entries)
            if (posted.contains(entry)) {
                reasons[id].insert(reason);
                // The text is the same for each entry of the resource, so the first posted one
                // settles the row.
                break;
            }
}

// Here the selected rows are the journal entries themselves, so their own status decides. Unlike
// the linked-entry check, it also runs when there is no book id.
void add_immutable_entry_reasons(db::Connection& conn, const std::optional<std::string>& book_id,
                                 const BatchDeleteTarget& target, const std::vector<std::string>& ids,
                                 Reasons& reasons) {
    auto select = conn.prepare("SELECT id FROM journal_entries WHERE status IN ('posted', 'reversed') AND " +
                               build_batch_delete_filter_sql(target, ids.size()));
    bind_batch_delete_parameters(select, book_id, ids);
    while (select.step()) reasons[select.column_text(0)].insert("Posted or reversed journal entries are immutable");
}

std::string batch_delete_entity_label(std::string_view entity_type) {
    return entity_type == "entry" ? "Journal Entry" : humanize_identifier(entity_type);
}

}  // namespace

std::string batch_delete_table_label(std::string_view table) {
    if (table == "book_policies") return "Accounting Policies";
    if (table == "journal_lines") return "Journal Entry Lines";
    return humanize_identifier(table);
}

// An identifier of 72 characters stays whole; one of 73 is cut to its first 72 and gets "..."
// appended.
std::string shortened_batch_delete_identifier(std::string_view identifier) {
    size_t characters = 0;
    for (size_t i = 0; i < identifier.size(); ++i) {
        // Count characters at their lead bytes; the cut never splits one.
        if ((static_cast<unsigned char>(identifier[i]) & 0xC0) == 0x80) continue;
        // The comparison uses the count before the increment, so it holds at the lead byte of the
        // 73rd character, and i is then the length in bytes of the first 72. With two-byte
        // characters the cut falls at byte 144.
        if (characters++ == kIdentifierLength) return std::string(identifier.substr(0, i)) + "...";
    }
    return std::string(identifier);
}

// Returns at most one detail per position in `ids`; an id that occurs twice and is blocked is
// reported at both positions.
std::vector<ErrorDetail> collect_batch_delete_conflict_details(db::Connection& conn,
                                                               const std::optional<std::string>& book_id,
                                                               const BatchDeleteTarget& target,
                                                               const std::vector<std::string>& ids) {
    // Without ids there is nothing to look up, and the filter built for them would have an empty
    // list.
    if (ids.empty()) return {};
    Reasons reasons;
    std::map<std::string, std::string> identifiers;
    // All queries share this try, so a database failure in any of them ends the whole check with
    // an internal error instead of a partial list of conflicts.
    try {
        add_reference_counts(conn, ids, reasons, target.table);
        add_unkeyed_reference_counts(conn, ids, reasons, target.table);
        identifiers = read_identifiers(conn, book_id, target, ids);
        // Entries are looked up within a book, so rows without a book id skip this step. Journal
        // entries are left to the status check on the next line.
        if (book_id && target.table != "journal_entries") add_linked_entry_reasons(conn, *book_id, target, ids, reasons);
        if (target.table == "journal_entries") add_immutable_entry_reasons(conn, book_id, target, ids, reasons);
    } catch (const db::DbError& e) {
        throw internal_db(e);
    }

    const std::string item_label = batch_delete_entity_label(target.entity_type);
    std::vector<ErrorDetail> details;
    // Walks the request rather than the map, which is sorted by id, to keep the caller's order and
    // to have the index at hand for the field name.
    for (size_t i = 0; i < ids.size(); ++i) {
        const auto found = reasons.find(ids[i]);
        if (found == reasons.end() || found->second.empty()) continue;
        const auto identifier = identifiers.find(ids[i]);
        // The position shown to the user counts from 1 and the field name from 0: a third journal
        // entry without an identifier reads "Journal Entry (Selected item 3) cannot be deleted:
        // ..." at "ids[2]".
        std::string message = item_label + " (" +
                              (identifier != identifiers.end() ? identifier->second
                                                               : "Selected item " + std::to_string(i + 1)) +
                              ") cannot be deleted: ";
        bool first = true;
        // The set yields the reasons in text order, so the same conflicts give the same message
        // whichever check found them first.
        for (const std::string& reason : found->second) {
            message += (first ? "" : "; ") + reason;
            first = false;
        }
        details.push_back({"ids[" + std::to_string(i) + "]", "DELETE_CONFLICT", std::move(message)});
    }
    return details;
}

}  // namespace corvane
