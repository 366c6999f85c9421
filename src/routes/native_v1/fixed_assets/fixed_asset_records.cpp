/*
 * Reads fixed assets and their runs from the database, turns them into JSON and inserts new run
 * rows. Asset rows pass through one column list and one positional reader into a record, and a
 * table of named fields turns that record into JSON. Runs skip the record step: they are read by
 * column name from a join with their asset. Queries on either table filter by book, so an id from
 * another book is treated as not found. Both sides use cached statements or shared helpers on the
 * caller's connection and begin no transaction.
 */
#include "routes/native_v1/fixed_assets/fixed_asset_records.h"

#include <algorithm>
#include <array>
#include <sqlite3.h>

#include "crypto/crypto.h"
#include "error/api_error.h"
#include "routes/native_v1/request_frame/frame_errors.h"

namespace corvane {

using nlohmann::json;

namespace fixed_asset_records {

// The columns in the order asset_from_row reads them.
constexpr std::string_view kAssetColumns =
    "id, book_id, code, name, acquisition_date, in_service_date, cost, residual_value, useful_life_months, "
    "depreciation_method, asset_account_id, accumulated_depreciation_account_id, depreciation_expense_account_id, "
    "acquisition_entry_id, accumulated_depreciation, status, disposed_at, disposal_type, disposal_entry_id, "
    "created_at, updated_at";

// Columns are read by position, so a name added to or moved in kAssetColumns needs the same change
// in the indexes here. A mismatch between two text columns would raise no error and simply swap
// their values.
FixedAssetRecord asset_from_row(const db::Statement& row) {
    FixedAssetRecord asset;
    asset.id = row.column_text(0);
    asset.book_id = row.column_text(1);
    asset.code = row.column_text(2);
    asset.name = row.column_text(3);
    asset.acquisition_date = row.column_text(4);
    asset.in_service_date = row.column_text(5);
    asset.cost = row.column_text(6);
    asset.residual_value = row.column_text(7);
    // SQLite can store text in an integer column and would convert it silently, "abc" reading as
    // 0. The explicit type check turns that into an error instead of a wrong useful life.
    if (row.column_type(8) != SQLITE_INTEGER)
        throw db::DbError(SQLITE_MISMATCH, "fixed_assets.useful_life_months is not an integer");
    asset.useful_life_months = row.column_int64(8);
    asset.depreciation_method = row.column_text(9);
    // The account, entry and disposal columns may be null, and null is kept apart from empty text:
    // fixed_asset_is_disposed depends on whether disposal_entry_id has a value.
    asset.asset_account_id = row.column_optional_text(10);
    asset.accumulated_depreciation_account_id = row.column_optional_text(11);
    asset.depreciation_expense_account_id = row.column_optional_text(12);
    asset.acquisition_entry_id = row.column_optional_text(13);
    asset.accumulated_depreciation = row.column_text(14);
    asset.status = row.column_text(15);
    asset.disposed_at = row.column_optional_text(16);
    asset.disposal_type = row.column_optional_text(17);
    asset.disposal_entry_id = row.column_optional_text(18);
    asset.created_at = row.column_text(19);
    asset.updated_at = row.column_text(20);
    return asset;
}

// Shared by the list and the single lookup. The arguments are bound in order to ?1, ?2 and so on,
// and the SQL must select exactly kAssetColumns.
template <typename... Args>
std::vector<FixedAssetRecord> read_assets(db::Connection& conn, const std::string& sql, const Args&... args) {
    std::vector<FixedAssetRecord> assets;
    try {
        db::Statement& select = conn.cached(sql);
        select.bind_all(args...);
        // The inner try handles any exception, including one from asset_from_row, so that the
        // statement is reset before the error leaves. The outer one then only has to translate
        // database errors.
        try {
            while (select.step()) assets.push_back(asset_from_row(select));
        } catch (...) {
            select.reset();  // a failed read keeps no snapshot open on the connection
            throw;
        }
        // The statement belongs to the connection's cache and outlives this call, so it is reset
        // on success too and not left for a destructor.
        select.reset();
    } catch (const db::DbError& error) {
        // Only DbError is converted to the service's internal error. Other exceptions, such as a
        // failed allocation, pass through unchanged.
        throw internal_db(error);
    }
    return assets;
}

using Field = RecordField<FixedAssetRecord>;
using Value = RecordValue;

// Each entry pairs a JSON key with a function that reads it from the record; of_nullable_text is
// used for the optional members. A new member needs its entry at its sorted place here, besides a
// column and an index in asset_from_row.
constexpr Field kAssetFields[] = {
    {"accumulated_depreciation", [](const FixedAssetRecord& a) { return Value::of_text(a.accumulated_depreciation); }},
    {"accumulated_depreciation_account_id",
     [](const FixedAssetRecord& a) { return Value::of_nullable_text(a.accumulated_depreciation_account_id); }},
    {"acquisition_date", [](const FixedAssetRecord& a) { return Value::of_text(a.acquisition_date); }},
    {"acquisition_entry_id", [](const FixedAssetRecord& a) { return Value::of_nullable_text(a.acquisition_entry_id); }},
    {"asset_account_id", [](const FixedAssetRecord& a) { return Value::of_nullable_text(a.asset_account_id); }},
    {"book_id", [](const FixedAssetRecord& a) { return Value::of_text(a.book_id); }},
    {"code", [](const FixedAssetRecord& a) { return Value::of_text(a.code); }},
    {"cost", [](const FixedAssetRecord& a) { return Value::of_text(a.cost); }},
    {"created_at", [](const FixedAssetRecord& a) { return Value::of_text(a.created_at); }},
    {"depreciation_expense_account_id",
     [](const FixedAssetRecord& a) { return Value::of_nullable_text(a.depreciation_expense_account_id); }},
    {"depreciation_method", [](const FixedAssetRecord& a) { return Value::of_text(a.depreciation_method); }},
    {"disposal_entry_id", [](const FixedAssetRecord& a) { return Value::of_nullable_text(a.disposal_entry_id); }},
    {"disposal_type", [](const FixedAssetRecord& a) { return Value::of_nullable_text(a.disposal_type); }},
    {"disposed_at", [](const FixedAssetRecord& a) { return Value::of_nullable_text(a.disposed_at); }},
    {"id", [](const FixedAssetRecord& a) { return Value::of_text(a.id); }},
    {"in_service_date", [](const FixedAssetRecord& a) { return Value::of_text(a.in_service_date); }},
    {"name", [](const FixedAssetRecord& a) { return Value::of_text(a.name); }},
    {"residual_value", [](const FixedAssetRecord& a) { return Value::of_text(a.residual_value); }},
    {"status", [](const FixedAssetRecord& a) { return Value::of_text(a.status); }},
    {"updated_at", [](const FixedAssetRecord& a) { return Value::of_text(a.updated_at); }},
    {"useful_life_months", [](const FixedAssetRecord& a) { return Value::of_integer(a.useful_life_months); }},
};

// Checked while compiling, so an entry put in the wrong place stops the build. For instance,
// "disposal_type" must come before "disposed_at", because 'a' sorts before 'e'.
static_assert(std::is_sorted(std::begin(kAssetFields), std::end(kAssetFields),
                             [](const Field& a, const Field& b) { return a.name < b.name; }),
              "the search text follows the item's key order");

// The run JSON's text keys; months is the one integer.
constexpr std::array<std::string_view, 16> kRunTextKeys{
    "as_of",           "asset_code",      "asset_id",         "asset_name",    "book_id",        "carrying_amount",
    "created_at",      "depreciation_amount", "gain_loss_amount", "id",       "journal_entry_id", "posting_date",
    "proceeds_amount", "run_type",        "status",           "updated_at"};
// These two may be null: a run is inserted with no reversal entry, and depreciation sets no note
// itself. A null in any of the text keys above is an error instead.
constexpr std::array<std::string_view, 2> kRunNullableKeys{"note", "reversal_entry_id"};

}  // namespace fixed_asset_records

// The span refers to a constant table with static lifetime, so callers may keep it.
std::span<const RecordField<FixedAssetRecord>> fixed_asset_record_fields() {
    return fixed_asset_records::kAssetFields;
}

json fixed_asset_to_json(const FixedAssetRecord& asset) { return record_to_json(asset, fixed_asset_record_fields()); }

// Assets put in service latest come first, and the code orders those that share a date. A book
// without assets gives an empty vector, not an error.
std::vector<FixedAssetRecord> load_book_fixed_assets(db::Connection& conn, std::string_view book_id) {
    // Built once, on the first call, and then reused, so the cached statement is looked up with
    // the same text each time.
    static const std::string sql = "SELECT " + std::string(fixed_asset_records::kAssetColumns) +
                                   " FROM fixed_assets WHERE book_id = ?1 ORDER BY in_service_date DESC, code ASC";
    return fixed_asset_records::read_assets(conn, sql, book_id);
}

// The vector from read_assets is used as "zero or one row": empty becomes a 404, otherwise the
// first record is moved out.
FixedAssetRecord get_fixed_asset_record(db::Connection& conn, std::string_view book_id, std::string_view asset_id) {
    static const std::string sql = "SELECT " + std::string(fixed_asset_records::kAssetColumns) +
                                   " FROM fixed_assets WHERE book_id = ?1 AND id = ?2";
    std::vector<FixedAssetRecord> assets = fixed_asset_records::read_assets(conn, sql, book_id, asset_id);
    if (assets.empty()) throw ApiError::not_found("FIXED_ASSET_NOT_FOUND", "fixed asset not found");
    return std::move(assets.front());
}

json get_fixed_asset(db::Connection& conn, std::string_view book_id, std::string_view asset_id) {
    return fixed_asset_to_json(get_fixed_asset_record(conn, book_id, asset_id));
}

// "active" and "fully_depreciated" are not in the list, so an asset with nothing left to
// depreciate can still be disposed of.
bool fixed_asset_status_is_closed(std::string_view status) {
    return status == "sold" || status == "archived" || status == "scrapped" || status == "disposed";
}

// Narrower on status than fixed_asset_status_is_closed, since "archived" alone is not a disposal.
// It is wider in another way: a disposal entry id is enough, whatever the status.
bool fixed_asset_is_disposed(const FixedAssetRecord& asset) {
    return asset.disposal_entry_id.has_value() || asset.status == "sold" || asset.status == "scrapped" ||
           asset.status == "disposed";
}

// r.* brings the run's own columns, and the asset's code and name are renamed to the keys the JSON
// reader looks up. Renaming either alias breaks that lookup.
const std::string_view kFixedAssetRunSelectList = "r.*, a.code AS asset_code, a.name AS asset_name";
// Queries built on this must use the aliases r and a. It is an inner join, so a run whose asset
// row does not exist is not returned.
const std::string_view kFixedAssetRunFrom = "fixed_asset_depreciation_runs r JOIN fixed_assets a ON a.id = r.asset_id";

// Columns are found by name, so their order in the table does not matter, but the row must come
// from the select list and join above to have asset_code and asset_name.
json fixed_asset_depreciation_run_to_json(const SqlRow& row) {
    json run = json::object();
    for (std::string_view key : fixed_asset_records::kRunTextKeys) {
        const std::optional<std::string> text = row.optional_text(key);
        // The error names the column, which a plain conversion failure on one of sixteen keys
        // would not show.
        if (!text) throw db::DbError(SQLITE_MISMATCH, "fixed asset run column " + std::string(key) + " is null");
        run[std::string(key)] = *text;
    }
    for (std::string_view key : fixed_asset_records::kRunNullableKeys) {
        std::optional<std::string> text = row.optional_text(key);
        run[std::string(key)] = text ? json(std::move(*text)) : json(nullptr);
    }
    const int months = row.index("months");
    // The same strict check as for useful_life_months: a null or text value would otherwise be
    // read as a number.
    if (row.statement().column_type(months) != SQLITE_INTEGER)
        throw db::DbError(SQLITE_MISMATCH, "fixed asset run column months is not an integer");
    run["months"] = row.statement().column_int64(months);
    return run;
}

// The JSON is built while the row is current and only then returned. No matching row gives a 404
// with the run's own code.
json get_fixed_asset_run(db::Connection& conn, std::string_view book_id, std::string_view run_id) {
    static const std::string sql = "SELECT " + std::string(kFixedAssetRunSelectList) + " FROM " +
                                   std::string(kFixedAssetRunFrom) + " WHERE r.book_id = ?1 AND r.id = ?2";
    std::optional<json> run =
        read_json_row(conn, sql, [](const db::Statement& row) { return fixed_asset_depreciation_run_to_json(SqlRow(row)); },
                      book_id, run_id);
    if (!run) throw ApiError::not_found("FIXED_ASSET_RUN_NOT_FOUND", "fixed asset run not found");
    return std::move(*run);
}

// Returns the new id so the caller can read the run back. The run starts as "posted" with no
// reversal entry, and `now` is bound once as ?14 for both timestamps, so they are equal on a new
// row.
std::string insert_fixed_asset_run(db::Connection& conn, std::string_view book_id, const FixedAssetRunRow& row,
                                   std::string_view now) {
    const std::string id = crypto::uuid_v4();
    // Values are bound by position: ?1 is the id, ?2 the book, and the rest follow the argument
    // list, not the column list, which has the literal NULL and 'posted' in between.
    run_cached(conn, R"SQL(
        INSERT INTO fixed_asset_depreciation_runs (id, book_id, asset_id, journal_entry_id, reversal_entry_id, as_of,
                                                   posting_date, months, depreciation_amount, run_type,
                                                   proceeds_amount, carrying_amount, gain_loss_amount, note, status,
                                                   created_at, updated_at)
        VALUES (?1, ?2, ?3, ?4, NULL, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, 'posted', ?14, ?14))SQL",
               id, book_id, row.asset_id, row.journal_entry_id, row.as_of, row.posting_date, row.months,
               row.depreciation_amount, row.run_type, row.proceeds_amount, row.carrying_amount, row.gain_loss_amount,
               row.note, now);
    return id;
}

// Runs with any other status are skipped, so the answer is the newest run that still stands as
// posted, or none.
std::optional<std::string> latest_posted_fixed_asset_run_id(db::Connection& conn, std::string_view book_id,
                                                            std::string_view asset_id) {
    // Ids are random, so sorting by id does not show which of two runs with the same created_at is
    // later. It only makes the choice the same on each call.
    const std::optional<json> id = read_json_row(
        conn, R"SQL(
            SELECT id FROM fixed_asset_depreciation_runs
            WHERE book_id = ?1 AND asset_id = ?2 AND status = 'posted'
            ORDER BY created_at DESC, id DESC LIMIT 1)SQL",
        [](const db::Statement& row) { return json(row.column_text(0)); }, book_id, asset_id);
    // The id travels as a JSON string because read_json_row answers JSON, and is unwrapped here.
    return id ? std::optional<std::string>(id->get<std::string>()) : std::nullopt;
}

}  // namespace corvane
