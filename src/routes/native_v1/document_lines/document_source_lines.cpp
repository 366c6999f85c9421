#include "routes/native_v1/document_lines/document_source_lines.h"

#include <algorithm>
#include <array>
#include <functional>
#include <unordered_set>

#include "app/work_beside.h"
#include "crypto/crypto.h"
#include "db/row_batches.h"
#include "db/suspended_triggers.h"
#include "error/api_error.h"
#include "routes/native_v1/chart_of_accounts/dimension_links.h"
#include "routes/native_v1/lists/resource_list.h"
#include "routes/native_v1/request_frame/decimal_readers.h"
#include "routes/native_v1/request_frame/canonical_json.h"
#include "routes/native_v1/request_frame/frame_errors.h"
#include "routes/native_v1/request_frame/payload_readers.h"
#include "routes/native_v1/tax_engine/tax_computation.h"
#include "routes/native_v1/tax_engine/tax_detail.h"
#include "routes/native_v1/tax_engine/tax_rules.h"
#include "state/timestamps.h"
#include "text/text_keyed_values.h"

namespace corvane {

namespace {


std::optional<std::string> scaled_text(const std::optional<Decimal>& value, std::uint32_t places) {
    if (!value) return std::nullopt;
    return decimal_to_scale_text(*value, places);
}

std::optional<Decimal> optional_column_decimal(const std::optional<std::string>& text, std::string_view column) {
    if (!text) return std::nullopt;
    return decimal_from_text(*text, column);
}

// From this many lines a document's lines go in past the insert triggers of
// document_source_lines: at every line they forget the kept document text of the line's
// entry (and, for a line that conflicts with another, which fails a plain insert, the
// other's). The entry's text is forgotten once instead. A file with any other insert
// trigger on the lines goes row by row.
constexpr size_t kSourceLinesPastTriggersFrom = 1000;
constexpr std::string_view kSourceLines[] = {"document_source_lines"};
constexpr std::string_view kSourceLineInsertTriggers[] = {"trg_document_search_texts_source_line_ai",
                                                          "trg_document_search_texts_source_line_bi"};

std::optional<std::string> dimensions_text(const nlohmann::json& dimensions) {
    if (dimensions.is_null()) return std::nullopt;
    return dimensions.dump();
}

nlohmann::json dimensions_value(const std::optional<std::string>& text) {
    return nlohmann::json(extract_dimensions_from_text(text));
}

ApiError document_lines_missing() {
    return ApiError::conflict("DOCUMENT_LINES_MISSING", "document entry does not contain any reusable business lines");
}

// One stored row as read, before any conversion.
struct StoredLineRow {
    std::array<std::optional<std::string>, 20> columns;
};

enum StoredColumn {
    kItemId,
    kItemCode,
    kItemName,
    kItemType,
    kItemUnit,
    kInventoryItemId,
    kInventoryAccountId,
    kCogsAccountId,
    kPurchaseUnitCost,
    kAccountId,
    kDescription,
    kQuantity,
    kUnitPrice,
    kAmountTotal,
    kTaxCodeId,
    kOverride,
    kOverrideReason,
    kRatio,
    kTaxDetail,
    kDimensions,
};

// The stored texts of a batch read so far: the lines of a batch mostly repeat a few tax
// details and dimension lists, and a stored text alone decides what it reads as. Bounded:
// the lines of a large document mostly carry details of their own.
struct StoredLineTexts {
    TextKeyedValues<DocumentTaxBreakdown> breakdowns;  // by trimmed detail text
    TextKeyedValues<nlohmann::json> dimensions;        // by dimension text

    nlohmann::json dimensions_of(const std::optional<std::string>& text) {
        if (!text) return dimensions_value(text);
        return dimensions.of(*text, [&] { return dimensions_value(text); });
    }
};

// Thrown where a line can be read only with the database (its tax detail is blank) and
// none was given.
struct NeedsDatabase {};

// `conn` is needed only by a line whose tax detail is blank: without it such a line throws
// NeedsDatabase.
DocumentInputLine stored_row_to_line(db::Connection* conn, std::string_view book_id, std::string_view direction,
                                     const StoredLineRow& row, StoredLineTexts& texts) {
    const auto& c = row.columns;
    DocumentInputLine line;
    const Decimal amount = decimal_from_text(c[kAmountTotal].value_or(""), "amount_total");
    line.quantity = optional_column_decimal(c[kQuantity], "quantity");
    line.unit_price = optional_column_decimal(c[kUnitPrice], "unit_price");
    const std::optional<Decimal> override_amount = optional_column_decimal(c[kOverride], "tax_amount_override");
    const std::optional<Decimal> ratio = optional_column_decimal(c[kRatio], "tax_claimable_ratio");
    if (c[kTaxCodeId]) {
        const std::string_view stored = c[kTaxDetail] ? trim_white_space(*c[kTaxDetail]) : std::string_view();
        const auto read = [&] {
            if (!conn) {
                if (auto held = stored_document_tax_detail(c[kTaxDetail], "document_source_lines.tax_detail_json"))
                    return std::move(*held);
                throw NeedsDatabase{};
            }
            return stored_document_tax_detail_or_rebuild(*conn, book_id, *c[kTaxCodeId], c[kTaxDetail], direction,
                                                         amount, override_amount, c[kOverrideReason], ratio,
                                                         "document_source_lines.tax_detail_json");
        };
        // A blank detail is worked out again from the line's own figures each time.
        line.tax = stored.empty() ? read() : texts.breakdowns.of(stored, read);
    }
    line.dimensions = texts.dimensions_of(c[kDimensions]);
    if (c[kItemId]) {
        line.item = DocumentCatalogItemRef{*c[kItemId],
                                           c[kItemCode].value_or(""),
                                           c[kItemName].value_or(""),
                                           c[kItemType].value_or("service"),
                                           c[kItemUnit].value_or("unit"),
                                           c[kInventoryItemId],
                                           c[kInventoryAccountId],
                                           c[kCogsAccountId],
                                           c[kPurchaseUnitCost]};
    }
    line.account_id = c[kAccountId].value_or("");
    line.description = c[kDescription];
    // A stored amount keeps the places it was written with: the document's.
    line.amount_total = amount;
    line.places = amount.scale();
    return line;
}

constexpr std::string_view kStoredLineColumns = R"SQL(item_id, item_code, item_name, item_type, item_unit_of_measure,
    inventory_item_id, inventory_account_id, cogs_account_id, item_purchase_unit_cost, account_id, description, quantity,
    unit_price, amount_total, tax_code_id, tax_amount_override, tax_override_reason, tax_claimable_ratio,
    tax_detail_json, dimension_json)SQL";

void read_stored_row(const db::Statement& statement, int first_column, StoredLineRow& row) {
    for (int i = 0; i < static_cast<int>(row.columns.size()); ++i)
        row.columns[i] = statement.column_optional_text(first_column + i);
}

std::vector<StoredLineRow> read_stored_rows(db::Connection& conn, std::string_view book_id,
                                            std::string_view entry_id) {
    std::vector<StoredLineRow> rows;
    db::Statement& statement = conn.cached("SELECT " + std::string(kStoredLineColumns) + R"SQL(
        FROM document_source_lines
        WHERE book_id = ?1 AND journal_entry_id = ?2
        ORDER BY line_no ASC, id ASC)SQL");
    statement.bind(1, book_id).bind(2, entry_id);
    while (statement.step()) read_stored_row(statement, 0, rows.emplace_back());
    statement.reset();
    return rows;
}

// The stored rows of many entries, keyed by entry id, each entry's in line order. The ids go
// in as one JSON array, so one kept statement serves every batch size.
std::unordered_map<std::string, std::vector<StoredLineRow>> read_stored_rows_of_entries(
    db::Connection& conn, std::string_view book_id, const std::vector<std::string>& entry_ids) {
    std::unordered_map<std::string, std::vector<StoredLineRow>> rows;
    if (entry_ids.empty()) return rows;
    static const std::string sql = "SELECT journal_entry_id, " + std::string(kStoredLineColumns) + R"SQL(
        FROM document_source_lines
        WHERE book_id = ?1 AND journal_entry_id IN (SELECT value FROM json_each(?2))
        ORDER BY journal_entry_id, line_no ASC, id ASC)SQL";
    db::Statement& statement = conn.cached(sql);
    statement.bind_all(book_id, json_text_array(entry_ids));
    while (statement.step()) read_stored_row(statement, 1, rows[statement.column_text(0)].emplace_back());
    statement.reset();
    return rows;
}

// One journal line of the entry, as the rebuild reads it.
struct JournalLineRow {
    std::string account_id;
    std::optional<std::string> description;
    std::string debit_source;
    std::string credit_source;
    std::optional<std::string> tax_code_id;
    std::optional<std::string> tax_amount_override;
    std::optional<std::string> tax_override_reason;
    std::optional<std::string> dimension_json;
    std::string account_type;
    std::string report_category;
};

bool is_expense_entry(db::Connection& conn, std::string_view book_id, std::string_view entry_id) {
    db::Statement& statement = conn.cached("SELECT source_type FROM journal_entries WHERE id = ?1 AND book_id = ?2");
    statement.bind(1, entry_id).bind(2, book_id);
    const bool expense = statement.step() && statement.column_text(0) == "expense";
    statement.reset();
    return expense;
}

std::vector<DocumentInputLine> rebuild_lines_from_journal(db::Connection& conn, std::string_view book_id,
                                                          std::string_view entry_id, std::string_view direction) {
    if (direction != "sales" && direction != "purchase")
        throw ApiError::internal("document line reload requires sales or purchase direction");
    const bool sales = direction == "sales";
    const bool expense_mode = !sales && is_expense_entry(conn, book_id, entry_id);
    auto eligible = [&](std::string_view type) {
        if (sales) return type == "revenue";
        if (type == "expense" || type == "asset") return true;
        return expense_mode && (type == "liability" || type == "equity");
    };

    std::vector<JournalLineRow> rows;
    db::Statement& statement = conn.cached(R"SQL(
        SELECT jl.account_id, jl.description, jl.debit_source, jl.credit_source, jl.tax_code_id,
               jl.tax_amount_override, jl.tax_override_reason, jl.dimension_json, a.type, a.report_category
        FROM journal_lines jl
        JOIN accounts a ON a.id = jl.account_id
        WHERE jl.entry_id = ?1 AND a.book_id = ?2
        ORDER BY jl.line_no ASC, jl.id ASC)SQL");
    statement.bind(1, entry_id).bind(2, book_id);
    while (statement.step())
        rows.push_back({statement.column_text(0), statement.column_optional_text(1), statement.column_text(2),
                        statement.column_text(3), statement.column_optional_text(4), statement.column_optional_text(5),
                        statement.column_optional_text(6), statement.column_optional_text(7), statement.column_text(8),
                        statement.column_text(9)});
    statement.reset();

    const bool has_non_tax_business_row = std::any_of(rows.begin(), rows.end(), [&](const JournalLineRow& row) {
        return eligible(row.account_type) && !is_tax_control_report_category(row.report_category);
    });

    std::vector<DocumentInputLine> lines;
    for (const JournalLineRow& row : rows) {
        if (!eligible(row.account_type)) continue;
        // An expense whose only eligible lines are tax control lines still yields them.
        if (is_tax_control_report_category(row.report_category) && (!expense_mode || has_non_tax_business_row))
            continue;
        const Decimal debit = decimal_from_text(row.debit_source, "debit_source");
        const Decimal credit = decimal_from_text(row.credit_source, "credit_source");
        const Decimal amount = sales ? credit : debit;
        if (!amount.is_positive()) continue;

        DocumentInputLine& line = lines.emplace_back();
        line.account_id = row.account_id;
        line.description = row.description;
        // The journal holds a source amount at its currency's places.
        line.amount_total = amount;
        line.places = amount.scale();
        line.dimensions = dimensions_value(row.dimension_json);
        if (row.tax_code_id) {
            const std::optional<Decimal> override_amount =
                optional_column_decimal(row.tax_amount_override, "tax_amount_override");
            line.tax = rebuild_document_tax_breakdown_exclusive(conn, book_id, *row.tax_code_id, amount, direction,
                                                                override_amount, row.tax_override_reason,
                                                                std::nullopt, line.places, "tax_code_id");
        }
    }
    if (lines.empty()) throw document_lines_missing();
    return lines;
}

// The trimmed journal_entry_id of a document, or "" when it has none.
std::string document_entry_id(const nlohmann::json& document) {
    const nlohmann::json* id = payload_field(document, "journal_entry_id");
    if (id == nullptr || !id->is_string()) return "";
    return std::string(trim_white_space(id->get_ref<const std::string&>()));
}

// Without `conn`, see stored_row_to_line.
std::vector<DocumentInputLine> stored_rows_to_lines(db::Connection* conn, std::string_view book_id,
                                                    std::string_view direction,
                                                    const std::vector<StoredLineRow>& rows, StoredLineTexts& texts) {
    std::vector<DocumentInputLine> lines;
    lines.reserve(rows.size());
    for (const StoredLineRow& row : rows) lines.push_back(stored_row_to_line(conn, book_id, direction, row, texts));
    return lines;
}

// The entry ids of the documents whose `wanted` holds.
std::vector<std::string> wanted_entry_ids(const std::vector<nlohmann::json>& documents,
                                          const std::function<bool(const nlohmann::json&)>& wanted) {
    std::vector<std::string> entry_ids;
    for (const nlohmann::json& document : documents)
        if (std::string id = document_entry_id(document); !id.empty() && wanted(document))
            entry_ids.push_back(std::move(id));
    return entry_ids;
}

// Sets "lines" of each document whose `wanted` holds from the loaded lines of its entry;
// the others get none.
void attach_loaded_lines(std::vector<nlohmann::json>& documents, const DocumentLinesByEntry& loaded,
                         const std::function<bool(const nlohmann::json&)>& wanted) {
    for (nlohmann::json& document : documents) {
        nlohmann::json lines = nlohmann::json::array();
        if (wanted(document))
            if (const std::vector<DocumentInputLine>* found = loaded_entry_lines(loaded, document_entry_id(document)))
                for (const DocumentInputLine& line : *found) lines.push_back(document_input_line_to_json_value(line));
        if (!document.is_object()) throw ApiError::internal("document payload must be a JSON object");
        document["lines"] = std::move(lines);
    }
}

bool every_document(const nlohmann::json&) { return true; }

}  // namespace

const std::vector<DocumentInputLine>* loaded_entry_lines(const DocumentLinesByEntry& loaded,
                                                         std::string_view entry_id) {
    if (entry_id.empty()) return nullptr;
    const auto found = loaded.find(std::string(entry_id));
    if (found == loaded.end()) throw document_lines_missing();
    return &found->second;
}

namespace {

// The row a line is stored as, in the order of kStoredLineColumns: the very texts bound.
StoredLineRow stored_row_of(const DocumentInputLine& line) {
    StoredLineRow row;
    auto& c = row.columns;
    if (line.item) {
        const DocumentCatalogItemRef& item = *line.item;
        c[kItemId] = item.item_id;
        c[kItemCode] = item.item_code;
        c[kItemName] = item.item_name;
        c[kItemType] = item.item_type;
        c[kItemUnit] = item.item_unit_of_measure;
        c[kInventoryItemId] = item.inventory_item_id;
        c[kInventoryAccountId] = item.inventory_account_id;
        c[kCogsAccountId] = item.cogs_account_id;
        c[kPurchaseUnitCost] = item.item_purchase_unit_cost;
    }
    c[kAccountId] = line.account_id;
    c[kDescription] = line.description;
    c[kQuantity] = scaled_text(line.quantity, kUnitPlaces);
    c[kUnitPrice] = scaled_text(line.unit_price, kUnitPlaces);
    c[kAmountTotal] = decimal_to_scale_text(line.amount_total, line.places);
    if (line.tax) {
        const DocumentTaxBreakdown& tax = *line.tax;
        c[kTaxCodeId] = tax.tax_code_id;
        c[kOverride] = scaled_text(tax.tax_amount_override, line.places);
        c[kOverrideReason] = tax.tax_override_reason;
        c[kRatio] = scaled_text(tax.tax_claimable_ratio, kUnitPlaces);
        c[kTaxDetail] = document_tax_detail_text(tax);
    }
    c[kDimensions] = dimensions_text(line.dimensions);
    return row;
}

// Writes the rows as the document's stored lines; see persist_document_source_lines.
void write_stored_rows(db::Connection& conn, std::string_view book_id, std::string_view owner_kind,
                       std::string_view owner_id, std::string_view journal_entry_id,
                       const std::vector<StoredLineRow>& rows) {
    std::string created_at;
    try {
        created_at = now_rfc3339();
    } catch (const ClockError& error) {
        throw ApiError::internal(error.what());
    }
    try {
        db::Statement& remove = conn.cached(
            "DELETE FROM document_source_lines WHERE book_id = ?1 AND owner_kind = ?2 AND owner_id = ?3");
        remove.bind(1, book_id).bind(2, owner_kind).bind(3, owner_id);
        remove.run();
        remove.reset();

        std::optional<db::SuspendedInsertTriggers> suspended;
        if (rows.size() >= kSourceLinesPastTriggersFrom)
            suspended.emplace(conn, kSourceLines, kSourceLineInsertTriggers,
                              db::SuspendedInsertTriggers::Aside::switched_off);
        // Ascending, as a large entry's journal lines (entry_writer.cpp).
        const std::vector<std::string> ids = crypto::ascending_uuid_v4s(rows.size());
        constexpr int kRowColumns = static_cast<int>(std::tuple_size_v<decltype(StoredLineRow::columns)>);
        db::insert_rows(
            conn,
            "INSERT INTO document_source_lines (id, book_id, owner_kind, owner_id, journal_entry_id, line_no, " +
                std::string(kStoredLineColumns) + ", created_at) VALUES ",
            kRowColumns + 7, rows.size(), [&](db::Statement& insert, int first, size_t index) {
                insert.bind_from(first, ids[index], book_id, owner_kind, owner_id, journal_entry_id,
                                 static_cast<std::int64_t>(index + 1));
                for (int column = 0; column < kRowColumns; ++column)
                    insert.bind(first + 6 + column, rows[index].columns[column]);
                insert.bind(first + 6 + kRowColumns, created_at);
            });
        if (suspended && suspended->suspended()) {
            suspended->restore();
            conn.cached("DELETE FROM document_search_texts WHERE entry_id = ?1").bind_all(journal_entry_id).run();
        }
    } catch (const db::DbError& error) {
        throw internal_db(error);
    }
}

std::vector<StoredLineRow> stored_rows_of(const std::vector<DocumentInputLine>& lines) {
    std::vector<StoredLineRow> rows;
    rows.reserve(lines.size());
    for (const DocumentInputLine& line : lines) rows.push_back(stored_row_of(line));
    return rows;
}

// Whether the tax detail of a line as read writes the text stored for it.
bool tax_detail_read_as_stored(const DocumentInputLine& written, const StoredLineRow& row,
                               const DocumentInputLine& read) {
    return read.tax && written.tax && row.columns[kTaxDetail] &&
           document_tax_detail_writes_same_text(*read.tax, *written.tax);
}

// Beside each line, tax_detail_read_as_stored.
std::vector<bool> tax_details_read_as_stored(const std::vector<DocumentInputLine>& written,
                                             const std::vector<StoredLineRow>& rows,
                                             const std::vector<DocumentInputLine>& read) {
    std::vector<bool> same(rows.size(), false);
    for (std::size_t index = 0; index < rows.size(); ++index)
        same[index] = tax_detail_read_as_stored(written[index], rows[index], read[index]);
    return same;
}

// The lines as read, with tax_details_read_as_stored.
struct LinesAsRead {
    std::vector<DocumentInputLine> lines;
    std::vector<bool> read_as_stored;
};

// The stored rows of the `written` lines as read; without `conn`, see stored_row_to_line.
LinesAsRead lines_as_read(db::Connection* conn, std::string_view book_id, std::string_view direction,
                          const std::vector<DocumentInputLine>& written, const std::vector<StoredLineRow>& rows) {
    LinesAsRead read;
    StoredLineTexts texts;
    read.lines = stored_rows_to_lines(conn, book_id, direction, rows, texts);
    read.read_as_stored = tax_details_read_as_stored(written, rows, read.lines);
    return read;
}

// lines_as_read without the database, each written line replaced by its line as read as
// soon as that is made, so that a large document's lines are not held twice; for rows that
// every one reads without it. Beside each line, tax_details_read_as_stored; none when
// reading one failed, and the lines are then partly replaced.
std::optional<std::vector<bool>> read_in_place_without_database(std::vector<DocumentInputLine>& lines,
                                                                const std::vector<StoredLineRow>& rows,
                                                                std::string_view direction) {
    try {
        StoredLineTexts texts;
        std::vector<bool> same(rows.size(), false);
        for (std::size_t index = 0; index < rows.size(); ++index) {
            DocumentInputLine read = stored_row_to_line(nullptr, "", direction, rows[index], texts);
            same[index] = tax_detail_read_as_stored(lines[index], rows[index], read);
            lines[index] = std::move(read);
        }
        return same;
    } catch (...) {
        return std::nullopt;
    }
}

// Whether every line with a tax code holds a non-blank detail: only then is each line read
// without the database.
bool every_tax_detail_held(const std::vector<StoredLineRow>& rows) {
    return std::none_of(rows.begin(), rows.end(), [](const StoredLineRow& row) {
        return row.columns[kTaxCodeId] && trim_white_space(row.columns[kTaxDetail].value_or("")).empty();
    });
}

}  // namespace

void persist_document_source_lines(db::Connection& conn, std::string_view book_id, std::string_view owner_kind,
                                   std::string_view owner_id, std::string_view journal_entry_id,
                                   const std::vector<DocumentInputLine>& lines) {
    write_stored_rows(conn, book_id, owner_kind, owner_id, journal_entry_id, stored_rows_of(lines));
}

std::optional<WrittenSourceLines> persist_document_source_lines_as_read(
    db::Connection& conn, std::string_view book_id, std::string_view owner_kind, std::string_view owner_id,
    std::string_view journal_entry_id, std::string_view direction, std::vector<DocumentInputLine>&& lines) {
    std::vector<StoredLineRow> rows = stored_rows_of(lines);
    const bool details_held = every_tax_detail_held(rows);
    // A large document's lines as read are made from the rows while the rows are written,
    // in the place of the lines written. Declared after the rows it reads: a failure below
    // waits for it before they go.
    std::future<std::optional<std::vector<bool>>> read_beside;
    if (rows.size() >= kWorkBesideFromLines && details_held)
        read_beside = work_beside(
            [&lines, &rows, direction] { return read_in_place_without_database(lines, rows, direction); });
    write_stored_rows(conn, book_id, owner_kind, owner_id, journal_entry_id, rows);
    if (rows.empty()) return std::nullopt;
    try {
        // The texts bound are the texts a read gives back (every column is TEXT), in line_no
        // order; they are the entry's lines only when no other row names the entry.
        db::Statement& count = conn.cached(
            "SELECT count(*) FROM document_source_lines WHERE book_id = ?1 AND journal_entry_id = ?2");
        count.bind(1, book_id).bind(2, journal_entry_id);
        const bool only_these = count.step() && count.column_int64(0) == static_cast<std::int64_t>(rows.size());
        count.reset();
        // The lines replaced in part by a failed read are no longer the lines written: the
        // caller reads them.
        std::optional<std::vector<bool>> read_in_place = read_beside.valid() ? read_beside.get() : std::nullopt;
        if (!only_these || (read_beside.valid() && !read_in_place)) return std::nullopt;
        WrittenSourceLines written;
        written.every_tax_detail_stored = details_held;
        std::vector<bool> read_as_stored;
        if (read_in_place) {
            written.lines = std::move(lines);
            read_as_stored = std::move(*read_in_place);
        } else {
            LinesAsRead read = lines_as_read(&conn, book_id, direction, lines, rows);
            written.lines = std::move(read.lines);
            read_as_stored = std::move(read.read_as_stored);
        }
        // A detail read that writes the text it was read from is answered with that text.
        written.tax_detail_texts.resize(rows.size());
        for (std::size_t index = 0; index < rows.size(); ++index)
            if (read_as_stored[index]) written.tax_detail_texts[index] = std::move(*rows[index].columns[kTaxDetail]);
        return written;
    } catch (const db::DbError& error) {
        throw internal_db(error);
    }
}

std::vector<DocumentInputLine> load_document_input_lines_for_entry(db::Connection& conn, std::string_view book_id,
                                                                   std::string_view journal_entry_id,
                                                                   std::string_view direction) {
    try {
        const std::vector<StoredLineRow> rows = read_stored_rows(conn, book_id, journal_entry_id);
        if (rows.empty()) return rebuild_lines_from_journal(conn, book_id, journal_entry_id, direction);
        StoredLineTexts texts;
        return stored_rows_to_lines(&conn, book_id, direction, rows, texts);
    } catch (const db::DbError& error) {
        throw internal_db(error);
    }
}

DocumentLinesByEntry load_document_input_lines_for_entries(db::Connection& conn, std::string_view book_id,
                                                           const std::vector<std::string>& journal_entry_ids,
                                                           std::string_view direction) {
    std::vector<std::string> distinct;
    std::unordered_set<std::string> seen;
    for (const std::string& id : journal_entry_ids)
        if (seen.insert(id).second) distinct.push_back(id);
    DocumentLinesByEntry lines;
    try {
        const auto stored = read_stored_rows_of_entries(conn, book_id, distinct);
        StoredLineTexts texts;
        for (const std::string& id : distinct) {
            if (const auto found = stored.find(id); found != stored.end()) {
                lines.emplace(id, stored_rows_to_lines(&conn, book_id, direction, found->second, texts));
                continue;
            }
            // Entries written before lines were stored: rebuilt one by one, as they are few.
            try {
                lines.emplace(id, rebuild_lines_from_journal(conn, book_id, id, direction));
            } catch (const ApiError& error) {
                if (error.code() != "DOCUMENT_LINES_MISSING") throw;
            }
        }
    } catch (const db::DbError& error) {
        throw internal_db(error);
    }
    return lines;
}

DocumentLinesByEntry load_document_lines_of(db::Connection& conn, std::string_view book_id,
                                            const std::vector<nlohmann::json>& documents, std::string_view direction) {
    return load_document_input_lines_for_entries(conn, book_id, wanted_entry_ids(documents, every_document), direction);
}

void attach_document_source_lines(db::Connection& conn, std::string_view book_id,
                                  std::vector<nlohmann::json>& documents, std::string_view direction) {
    attach_loaded_lines(documents, load_document_lines_of(conn, book_id, documents, direction), every_document);
}

void attach_document_source_lines(std::vector<nlohmann::json>& documents, const DocumentLinesByEntry& lines) {
    attach_loaded_lines(documents, lines, every_document);
}

std::vector<DocumentInputLine> take_document_source_lines(DocumentLinesByEntry& loaded,
                                                          const nlohmann::json& document) {
    const std::string entry_id = document_entry_id(document);
    if (loaded_entry_lines(loaded, entry_id) == nullptr) return {};
    return std::move(loaded.find(entry_id)->second);
}

std::string document_text_with_lines(const nlohmann::json& document, const std::vector<DocumentInputLine>& lines,
                                     const std::vector<std::string>* tax_detail_texts) {
    if (!document.is_object()) throw ApiError::internal("document payload must be a JSON object");
    // Room for the lines at once, so that a large document's text is not copied at each
    // doubling: a line's members take a few hundred bytes beside its tax detail's text.
    std::size_t room = 4096 + 512 * lines.size();
    if (tax_detail_texts != nullptr)
        for (const std::string& text : *tax_detail_texts) room += text.size();
    else
        room += 768 * lines.size();
    std::string out;
    out.reserve(room);
    out += '{';
    bool first = true;
    auto member = [&](std::string_view key) -> std::string& {
        if (!first) out += ',';
        first = false;
        append_json_string(out, key);
        return out += ':';
    };
    bool lines_written = false;
    auto write_lines = [&] {
        member("lines") += '[';
        for (std::size_t index = 0; index < lines.size(); ++index) {
            if (index > 0) out += ',';
            append_document_input_line_text_with_tax_text(
                out, lines[index], tax_detail_texts ? std::string_view((*tax_detail_texts)[index]) : "");
        }
        out += ']';
        lines_written = true;
    };
    for (const auto& [key, value] : document.get_ref<const nlohmann::json::object_t&>()) {
        if (key == "lines") continue;
        if (!lines_written && key > "lines") write_lines();
        append_json_text(member(key), value);
    }
    if (!lines_written) write_lines();
    out += '}';
    return out;
}

std::string document_search_blob_with_lines(const nlohmann::json& document,
                                            const std::vector<DocumentInputLine>& lines) {
    if (!document.is_object()) throw ApiError::internal("document payload must be a JSON object");
    std::string blob;
    bool lines_written = false;
    auto write_lines = [&] {
        for (const DocumentInputLine& line : lines) append_document_input_line_search_text(blob, line);
        lines_written = true;
    };
    for (const auto& [key, value] : document.get_ref<const nlohmann::json::object_t&>()) {
        if (key == "lines") continue;
        if (!lines_written && key > "lines") write_lines();
        append_value_search_text(blob, value);
    }
    if (!lines_written) write_lines();
    return blob;
}

void attach_conditional_document_source_lines(db::Connection& conn, std::string_view book_id,
                                              std::vector<nlohmann::json>& refunds, std::string_view direction) {
    auto document_mode = [](const nlohmann::json& refund) {
        const nlohmann::json* mode = payload_field(refund, "refund_mode");
        return mode == nullptr || !mode->is_string() || mode->get_ref<const std::string&>() == "document";
    };
    attach_loaded_lines(refunds,
                        load_document_input_lines_for_entries(conn, book_id, wanted_entry_ids(refunds, document_mode),
                                                              direction),
                        document_mode);
}

}  // namespace corvane
