/*
 * Writes the schema bodies for fixed assets: the requests to create, change, depreciate, dispose
 * of and reverse, and the asset, run and result shapes that answers carry. Requests use object
 * with a list of required names, while the run and the result use record. The depreciation and
 * disposal requests append the same event members, so a change to those reaches both. Each
 * function only builds text from constants and keeps no state.
 */
#include "routes/discovery/fixed_asset_schemas.h"

namespace corvane::fixed_asset_shapes {

using namespace schema_members;

namespace fixed_asset_members {

// The statuses an asset can show when read. The create and patch requests accept only the first
// two of them.
constexpr std::string_view kAssetStatuses = "active, archived, fully_depreciated, sold, scrapped, disposed";
// The minimum rules out zero, both for an asset's useful life and for the months of one
// depreciation run.
constexpr std::string_view kPositiveInteger = "type: integer\nminimum: 1";

// The members a depreciation run and a disposal both read.
Members event_request_members() {
    // Neither caller lists these names as required, so all of them may be left out; the
    // descriptions of the two dates say what then applies.
    return {
        {"as_of", described(kDate, "Today's UTC date when absent; the entry's transaction date.")},
        {"posting_date", described(kDate, "The as_of date when absent; not before it.")},
        {"description", kString},
        {"dimensions", kNullableDimensionLinks},
    };
}

}  // namespace fixed_asset_members

using namespace fixed_asset_members;

// The first argument names the members a client must send, and each name has to be spelled as in
// the list below it. The others are optional, and where a default exists their description states
// it.
std::string fixed_asset_create_request() {
    return object({"name", "acquisition_date", "cost", "useful_life_months"},
                  {
                      {"code", described(kNullableText, "Upper-cased; the next FA number when absent.")},
                      {"name", kText},
                      {"acquisition_date", kDate},
                      {"in_service_date",
                       described(kNullableDate, "Not before acquisition_date; the acquisition date when absent.")},
                      {"cost", described(ledger_money(Sign::positive, Given::text_only),
                                         "Decimal text greater than zero, rounded to the book's scale on the acquisition "
                                         "date (a value that rounds to zero is refused).")},
                      {"residual_value", described(or_null(ledger_money(Sign::non_negative)),
                                                   "Zero (the default) or more, below cost.")},
                      {"useful_life_months", kPositiveInteger},
                      {"depreciation_method", one_of("straight_line")},
                      {"asset_account_id", described(kString, "An active asset account by id, code or name.")},
                      {"accumulated_depreciation_account_id",
                       described(kString, "An active asset account by id, code or name.")},
                      {"depreciation_expense_account_id",
                       described(kString, "An active expense account by id, code or name.")},
                      {"acquisition_entry_id", described(kString, "An entry of the book, kept as a reference.")},
                      {"status", one_of("active, archived")},
                  });
}

// Nothing is required, so a client sends just the members it changes. Cost, dates, useful life and
// accounts are not among them, so this shape offers no way to change those after creation.
std::string fixed_asset_patch_request() {
    return object({}, {
                          {"code", kText},
                          {"name", kText},
                          {"status", described(or_null(one_of("active, archived")), "Refused on a fully depreciated asset.")},
                      });
}

// The type Members is spelled out because a bare braced list cannot be an operand of +. The
// request's own member comes first, the shared ones after it.
std::string fixed_asset_depreciation_request() {
    return object({}, Members{{"months", described(kPositiveInteger, "Months depreciated; 1 when absent.")}} +
                          event_request_members());
}

// An empty object fits this shape, as no member is required. The type "dispose" exists only in the
// request: the asset and run shapes list just sale, scrap and write_off.
std::string fixed_asset_disposal_request() {
    return object({}, Members{
                          {"disposal_type", described(one_of("sale, scrap, write_off, dispose"),
                                                      "write_off when absent; dispose is stored as write_off.")},
                          {"proceeds_amount",
                           described(or_null(ledger_money(Sign::non_negative)), "Zero or more; above zero only for a sale.")},
                          {"gain_account_id", kString},
                          {"loss_account_id", kString},
                          {"cash_account_id", kString},
                      } + event_request_members());
}

// Being nullable and being optional are separate here. acquisition_entry_id may be null but is
// still required, while disposal_type may be null or absent. Its nullable line is added to the
// text by hand, on a new line at the same level as the rest of the body.
std::string fixed_asset() {
    Members members = sorted({
        {"accumulated_depreciation", kMoney},
        {"accumulated_depreciation_account_id", kNullableString},
        {"acquisition_date", kDate},
        {"acquisition_entry_id", kNullableString},
        {"asset_account_id", kNullableString},
        {"book_id", kString},
        {"code", kString},
        {"cost", kMoney},
        {"created_at", kDateTime},
        {"depreciation_expense_account_id", kNullableString},
        {"depreciation_method", one_of("straight_line")},
        {"disposal_entry_id", kNullableString},
        {"disposal_type", one_of("sale, scrap, write_off") + "\nnullable: true"},
        {"disposed_at", kNullableDate},
        {"id", kString},
        {"in_service_date", kDate},
        {"name", kString},
        {"residual_value", kMoney},
        {"status", one_of(kAssetStatuses)},
        {"updated_at", kDateTime},
        {"useful_life_months", kPositiveInteger},
    });
    // The creation answer leaves out the disposal members; every read shows them.
    std::vector<std::string> required;
    // Required names are taken from the member list, so a new member becomes required by itself
    // unless it is added to this condition. Of the 21 members, 18 end up required.
    for (const std::string& name : names_of(members))
        if (name != "disposal_entry_id" && name != "disposal_type" && name != "disposed_at") required.push_back(name);
    // Uses object, not record, because the list of required names differs from the list of
    // members.
    return object(required, members);
}

// One shape serves depreciation runs and disposals, and run_type tells them apart. A depreciation
// of three months has months 3, a disposal has 0.
std::string fixed_asset_run() {
    return record({
        {"as_of", kDate},
        {"asset_code", kString},
        {"asset_id", kString},
        {"asset_name", kString},
        {"book_id", kString},
        {"carrying_amount", kMoney},
        {"created_at", kDateTime},
        {"depreciation_amount", kMoney},
        {"gain_loss_amount", described(kString, "Positive for a gain, negative for a loss.")},
        {"id", kString},
        {"journal_entry_id", kString},
        {"months", described(kInteger, "0 for a disposal.")},
        {"note", kNullableString},
        {"posting_date", kDate},
        {"proceeds_amount", kMoney},
        {"reversal_entry_id", kNullableString},
        {"run_type", one_of("depreciation, sale, scrap, write_off")},
        {"status", one_of("posted, reversed")},
        {"updated_at", kDateTime},
    });
}

// Both parts are references by name, so changes to the asset or run shape show here without an
// edit.
std::string fixed_asset_result() {
    return record({{"asset", ref_to("FixedAsset")}, {"run", ref_to("FixedAssetDepreciationRun")}});
}

// With no required member, an empty object fits this shape. The approval is optional here because
// the need for it depends on the book's approval level, which the schema cannot express.
std::string fixed_asset_run_reverse_request() {
    return object({}, {
                          {"reversal_date",
                           described(kDate, "Today's UTC date when absent; not before the event's posting date.")},
                          {"reason", kString},
                          {"approval_id",
                           described(kNullableText, "The approval to consume when the book's approval level requires one.")},
                      });
}

}  // namespace corvane::fixed_asset_shapes
