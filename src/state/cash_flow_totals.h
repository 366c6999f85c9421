#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "db/sqlite.h"
#include "state/derived_table_check.h"
#include "state/derived_tables.h"

// The cash movements of the posted and reversed entries per book and posting date, split
// into financing, investing and operating inflows and outflows, kept by triggers within the
// writing statement so that a cash-flow statement reads a row per day instead of every line.
//
// Two tables: entry_cash_flow_parts holds, per counting entry, the linear parts its movement
// is made of (the net of its cash lines and per activity the weight of its other lines, in
// millionths); cash_flow_day_totals holds the sum of the entries' movements per day at the
// book's kept scale, each movement worked out from its entry's parts exactly as the
// statement allocates it. A change to a line replaces its entry's movement in the day's
// totals; a change to an account's fields that decide the classification, or to an entry's
// source type, works its entries out again; a policy version that changes the book's kept
// scale works its days out again. All amounts are SQLite integers; a part that is not one (an unreadable
// side, a sum or product beyond 64 bits) turns the day's totals into NULL or REAL, which the
// reader takes as "read the lines instead".

namespace corvane {

// The words of the cash-flow classification, which the statement's line reader and the
// kept totals' triggers both apply.
inline constexpr std::array<std::string_view, 5> kCashCategoryWords = {"cash", "bank", "cash_equivalent",
                                                                       "cash-equivalent", "cash_equivalents"};
inline constexpr std::array<std::string_view, 3> kInvestingSourceTypes = {"fixed_asset_depreciation",
                                                                          "fixed_asset_disposal", "fixed_asset"};
inline constexpr std::array<std::string_view, 11> kInvestingAssetWords = {
    "non_current_asset", "non-current-asset", "fixed_asset", "fixed asset", "property_plant_equipment",
    "property plant equipment", "equipment", "vehicle", "building", "investment", "intangible"};
inline constexpr std::array<std::string_view, 15> kFinancingLiabilityWords = {
    "loan",       "note payable", "note_payable", "line_of_credit", "line of credit",
    "debt",       "lease liability", "lease_liability", "mortgage",  "owner_draw",
    "owner draw", "distribution", "dividend",     "equity",         "financing"};

// The objects, the script that drops and rebuilds them from the journal, and the query that
// lists every kept row that differs from what the journal gives (none when in step).
const DerivedTables& cash_flow_totals_tables();
const std::string& cash_flow_totals_check_sql();

// Creates the tables and triggers, filled from the journal, when any is missing. Runs at
// every start. Throws StartupError.
void ensure_cash_flow_totals(db::Connection& conn);

// The check after start: the kept rows that differ from the journal ({table, key}), and
// their repair, which builds both tables afresh from the journal in one go (a part can only
// be wrong where something bypassed the triggers).
std::vector<DerivedKey> cash_flow_total_disagreements(db::Connection& conn);
std::vector<DerivedKey> cash_flow_total_disagreements_in(db::Connection& conn, const DayRange& range);
DerivedRebuild prepare_cash_flow_total_rebuild(db::Connection& conn, std::span<const DerivedKey> keys);
// Adds the parts and day totals of a book that has none from its journal.
void fill_cash_flow_totals_of_new_book(db::Connection& conn, const std::string& book_id);

// The same parts and day totals kept per link of each line, for the tables `parts` and
// `days` (triggers named "<prefix>_..."): both keyed also by (dimension_id, value_id), a
// link as `links` reads a line's links (the SQL of a JSON array of link objects for the
// line row, a table alias, NEW or OLD), beside the movements the lines' count and the net
// of their cash lines and of their revenue and expense lines. Lines whose account is
// missing are counted but move nothing. A `partition` gives every line exactly one link,
// lines without a text too, and its parts carry `split`: 1 on every part of an entry whose
// lines fall under two links or more and one of them moves cash (indexed per book and day).
struct KeyedCashFlowTables {
    std::string_view parts, days, prefix;
    std::string (*links)(std::string_view line);
    // The same reading of a line's links, its text's checks taken from the row `checked` of
    // checked_texts, which checks each text that `texts` selects (one column, text) once:
    // the lines of a large entry repeat a few texts. None: every line is checked.
    std::string (*checked_links)(std::string_view line, std::string_view checked) = nullptr;
    std::string (*checked_texts)(std::string_view texts) = nullptr;
    bool partition = false;
};
DerivedTables keyed_cash_flow_tables(const KeyedCashFlowTables& keyed);
std::string keyed_cash_flow_check_sql(const KeyedCashFlowTables& keyed);
void fill_keyed_cash_flow_tables_of_new_book(const KeyedCashFlowTables& keyed, db::Connection& conn,
                                             const std::string& book_id);

// Inflows and outflows in units of the scale they were worked out at (10^-scale), both
// non-negative, indexed financing, investing, operating.
struct CashFlowTotals {
    std::array<__int128, 3> inflows{};
    std::array<__int128, 3> outflows{};
};

// What an entry's movement is worked out from, for some of its lines, in millionths: the
// net of those on cash accounts, and the weights of the others (the sum of each line's net
// without its sign), indexed financing, investing, operating.
struct CashMovementParts {
    __int128 cash_micros = 0;
    std::array<__int128, 3> weights{};
};

// The kept day rows hold each day's movements at the finest scale of the book's policy
// versions (kDefaultPolicyScale without one), in a column `scale` beside them; a statement
// at another scale reads the lines.
//
// Adds the movements of a kept day row (its scale in column `first`, the six movement
// columns after it) to `totals`; false when the row was worked out at another scale than
// `scale` or a figure is not an exact integer.
bool add_kept_day_movements(const db::Statement& row, int first, std::uint32_t scale, CashFlowTotals& totals);

// The kept totals at `scale` of the entries posted from `date_from` through `date_to` (ISO
// texts); nullopt when the totals have not passed their check since the start, a day was
// worked out at another scale, or a day's totals are not exact integers, and the lines must
// be read. Throws db::DbError.
std::optional<CashFlowTotals> kept_cash_flow_totals(db::Connection& conn, std::string_view book_id,
                                                    std::string_view date_from, std::string_view date_to,
                                                    std::uint32_t scale);

}  // namespace corvane
