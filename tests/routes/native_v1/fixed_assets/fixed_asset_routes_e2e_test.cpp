// The fixed asset routes seen from outside: the real binary over HTTP, a light book in USD
// for 2026, assets registered, depreciated, disposed of and unwound through their ledger.
#include <gtest/gtest.h>

#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "support/api_client.h"
#include "support/book_ledger.h"
#include "support/book_setup.h"
#include "support/test_server.h"

namespace fixed_asset_routes_e2e_test {

using corvane::testing::body_of;
using corvane::testing::call;
using corvane::testing::call_json;
using corvane::testing::ClientResponse;
using corvane::testing::expect_error;
using corvane::testing::owner;
using nlohmann::json;

// One book with the route prefixes built from its id. Tests create their books under distinct
// codes, so counts of entries and accounts are not disturbed by postings made elsewhere.
struct Book {
    // Members are initialised in the order declared here: base needs id, and assets and runs need
    // base. Moving a field up would build it from a string that does not exist yet.
    std::string id;
    std::string base;
    std::string assets;
    std::string runs;
    // The light level lets reversals through without an approval, which most tests here rely on.
    // The scale is the number of decimal places the book keeps amounts at.
    explicit Book(const std::string& code, const std::string& approval_level = "light", int scale = 2)
        : id(corvane::testing::create_posting_book(owner(), code, 2026, approval_level, "USD", scale)),
          base("/v1/books/" + id),
          assets(base + "/fixed-assets"),
          runs(base + "/fixed-asset-runs") {}

    // For creations that should succeed; refused ones are posted with call_json so that status and
    // message can be checked.
    json create(const json& body) const { return corvane::testing::post_created(assets, owner(), body); }

    // An asset of that cost, residual value and life, acquired on 2026-01-01; its id.
    std::string asset(const std::string& cost, const std::string& residual, int life) const {
        // No code is sent, so the route draws one, and no acquisition entry is named, so nothing
        // has debited the asset account. The name shows cost and life, as in "Asset 1000.00/36".
        return create({{"name", "Asset " + cost + "/" + std::to_string(life)},
                       {"acquisition_date", "2026-01-01"},
                       {"cost", cost},
                       {"residual_value", residual},
                       {"useful_life_months", life}})["id"];
    }

    // The action is a suffix after a colon on the asset id. The raw response is returned so that
    // refusals can be examined too.
    ClientResponse act(const std::string& asset_id, const std::string& action, const json& body) const {
        return call_json("POST", assets + "/" + asset_id + ":" + action, owner(), body);
    }

    // An action expected to succeed: {"asset", "run"}.
    json acted(const std::string& asset_id, const std::string& action, const json& body) const {
        const ClientResponse response = act(asset_id, action, body);
        // EXPECT is used because ASSERT cannot appear in a function that returns a value. After a
        // failure the caller gets both members as empty objects.
        EXPECT_EQ(response.status, 200) << action << ": " << response.body;
        return response.status == 200 ? body_of(response) : json{{"asset", json::object()}, {"run", json::object()}};
    }

    // The default date lies after the as_of dates of the runs reversed in these tests, since a
    // reversal dated before the original posting is refused.
    ClientResponse reverse(const json& run, const json& body = {{"reversal_date", "2026-12-01"}}) const {
        return call_json("POST", runs + "/" + run["id"].get<std::string>() + ":reverse", owner(), body);
    }
};

// The months are a request, not a promise: a run posts less when less is left to depreciate.
json depreciation(int months, const std::string& as_of = "2026-06-30") {
    return {{"months", months}, {"as_of", as_of}};
}

// The entry's lines as "Dr CODE AMOUNT / Cr CODE AMOUNT ..." in line order.
std::string entry_lines(const Book& book, const json& entry_id) {
    // A null entry id yields a readable text that fails the comparison, where the lookup would
    // need a string.
    if (!entry_id.is_string()) return "no entry";
    std::string text;
    for (const std::string& line :
         corvane::testing::book_entry_layout(book.base, corvane::testing::book_entry(book.base, entry_id)))
        text += (text.empty() ? "" : " / ") + line;
    return text;
}

json entry(const Book& book, const json& entry_id) { return corvane::testing::book_entry(book.base, entry_id); }

size_t entry_count(const Book& book) {
    // Counts the items of a single page, so the result is right only while a book holds no more
    // than 500 entries, far above what these tests post.
    return body_of(call("GET", book.base + "/entries?limit=500", owner()))["items"].size();
}

size_t accounts_with_code(const Book& book, const std::string& code) {
    size_t count = 0;
    // The comparison adds 0 or 1. Counting accounts and not just looking for one shows whether a
    // default account was made twice.
    for (const auto& [id, account_code] : corvane::testing::book_account_codes(book.base)) count += account_code == code;
    return count;
}

// Follows creation from lenient input through code numbering to the refusals, and ends by showing
// that the ledger is still untouched.
TEST(FixedAssetRoutesE2e, CreationNumbersChecksAndPostsNothing) {
    const Book book("FA-CREATE");
    // The input is untidy on purpose: a padded name, a residual value sent as a number, mixed-case
    // words, and an account id of the wrong type, which is treated as absent and comes back null.
    const json first = book.create({{"name", " Press "},
                                    {"acquisition_date", "2026-01-05"},
                                    {"cost", "1200"},
                                    {"residual_value", 100.5},
                                    {"useful_life_months", 60},
                                    {"depreciation_method", "Straight_Line"},
                                    {"status", "ARCHIVED"},
                                    {"asset_account_id", 5}});
    // The first code drawn in an empty book. The in-service date, which was not sent, falls back
    // to the acquisition date, and amounts are padded to the book's two places: 1200 becomes
    // 1200.00 and 100.5 becomes 100.50.
    EXPECT_EQ(first["code"], "FA-0001");
    EXPECT_EQ(first["name"], "Press");
    EXPECT_EQ(first["in_service_date"], "2026-01-05");
    EXPECT_EQ(first["cost"], "1200.00");
    EXPECT_EQ(first["residual_value"], "100.50");
    EXPECT_EQ(first["useful_life_months"], 60);
    EXPECT_EQ(first["depreciation_method"], "straight_line");
    EXPECT_EQ(first["status"], "archived");
    EXPECT_EQ(first["accumulated_depreciation"], "0.00");
    EXPECT_EQ(first["asset_account_id"], nullptr);
    EXPECT_EQ(first.size(), 18u);
    EXPECT_FALSE(first.contains("disposed_at"));

    // The detail read carries three members more than the creation answer, the disposal fields
    // among them, and shows them as null while the asset is in use.
    const json read = body_of(call("GET", book.assets + "/" + first["id"].get<std::string>(), owner()));
    EXPECT_EQ(read.size(), 21u);
    EXPECT_EQ(read["disposed_at"], nullptr);
    EXPECT_EQ(read["disposal_type"], nullptr);

    // A given code is upper-cased; the draw skips numbers already taken.
    EXPECT_EQ(book.create({{"code", "fa-0002"}, {"name", "B"}, {"acquisition_date", "2026-01-05"}, {"cost", "5"},
                           {"useful_life_months", 1}})["code"],
              "FA-0002");
    EXPECT_EQ(book.create({{"name", "C"}, {"acquisition_date", "2026-01-05"}, {"cost", "5"}, {"useful_life_months", 1}})
                  ["code"],
              "FA-0003");
    // The code differs from the stored FA-0002 only in case; it collides because codes are
    // upper-cased before they are compared.
    expect_error(call_json("POST", book.assets, owner(),
                           {{"code", "Fa-0002"}, {"name", "D"}, {"acquisition_date", "2026-01-05"}, {"cost", "5"},
                            {"useful_life_months", 1}}),
                 409, "FIXED_ASSET_CODE_EXISTS", "code already exists");

    // Accepted as it stands, so each case below, which replaces or adds one key, can only be
    // refused for that key.
    const json valid = {{"name", "E"}, {"acquisition_date", "2026-03-01"}, {"cost", "10"}, {"useful_life_months", 12}};
    struct Case {
        const char* key;
        json value;
        const char* message;
        const char* field;
    };
    // Some neighbours are easy to mix up. A cost sent as a number counts as missing, though the
    // residual value above was accepted as one. A life of 12.0 is refused because it is not a JSON
    // integer, and a residual value equal to the cost of 10 leaves nothing to depreciate.
    const Case cases[] = {
        {"name", "  ", "name is required", "name"},
        {"code", "", "must not be empty", "code"},
        {"code", 7, "must be a string", "code"},
        {"cost", 1200, "cost is required", "cost"},
        {"cost", "-1", "must be greater than zero", "cost"},
        {"residual_value", "10", "residual_value must be less than cost", "residual_value"},
        {"residual_value", "-1", "residual_value must be zero or positive", "residual_value"},
        {"useful_life_months", 12.0, "useful_life_months must be a positive integer", "useful_life_months"},
        {"useful_life_months", "12", "useful_life_months must be a positive integer", "useful_life_months"},
        {"useful_life_months", 0, "useful_life_months must be a positive integer", "useful_life_months"},
        {"in_service_date", "2026-02-28", "in_service_date must be on or after acquisition_date", "in_service_date"},
        {"acquisition_date", "2026/03/01", "invalid date", "acquisition_date"},
        {"depreciation_method", "declining", "depreciation_method has an unsupported value", "depreciation_method"},
        {"status", "sold", "status has an unsupported value", "status"},
    };
    for (const Case& c : cases) {
        json body = valid;
        // Works on a copy, so a change does not leak into the next case.
        body[c.key] = c.value;
        SCOPED_TRACE(c.key);
        expect_error(call_json("POST", book.assets, owner(), body), 400, "VALIDATION_FAILED", c.message, c.field);
    }
    // A well-formed id that leads to no entry is a 404 and not a validation error.
    json unknown_entry = valid;
    unknown_entry["acquisition_entry_id"] = "no-such-entry";
    expect_error(call_json("POST", book.assets, owner(), unknown_entry), 404, "ENTRY_NOT_FOUND", "entry not found");

    // Creation neither posts nor makes the default accounts.
    EXPECT_EQ(entry_count(book), 0u);
    for (const std::string code : {"1500", "1590", "6200"}) EXPECT_EQ(accounts_with_code(book, code), 0u) << code;
}

// The monthly amount is cost less residual value over the life, rounded to the book's scale. A run
// posts that times the months, but never more than the basis still left.
TEST(FixedAssetRoutesE2e, DepreciationRoundsTheMonthlyAmountAndStopsAtTheBasis) {
    const Book book("FA-DEPR");

    // (1000.00 - 100.00) / 36 is exactly 25.00, so two months give 50.00 with no rounding
    // involved.
    const std::string press = book.asset("1000.00", "100.00", 36);
    const json two_months = book.acted(press, "depreciate", depreciation(2));
    EXPECT_EQ(two_months["run"]["depreciation_amount"], "50.00");
    EXPECT_EQ(two_months["run"]["months"], 2);
    EXPECT_EQ(two_months["run"]["run_type"], "depreciation");
    EXPECT_EQ(two_months["run"]["note"], nullptr);
    EXPECT_EQ(two_months["run"]["gain_loss_amount"], "0.00");
    EXPECT_EQ(two_months["asset"]["accumulated_depreciation"], "50.00");
    EXPECT_EQ(two_months["asset"]["status"], "active");
    EXPECT_EQ(entry_lines(book, two_months["run"]["journal_entry_id"]), "Dr 6200 50.00 / Cr 1590 50.00");
    // The source reference ties the entry to its asset by code.
    EXPECT_EQ(entry(book, two_months["run"]["journal_entry_id"])["source_ref"],
              "fixed-asset:" + two_months["asset"]["code"].get<std::string>());

    // 1000.00 over three months is 333.33 a month: three months post 999.99, not 1000.00.
    const std::string laptop = book.asset("1000.00", "0", 3);
    const json three = book.acted(laptop, "depreciate", depreciation(3));
    EXPECT_EQ(three["run"]["depreciation_amount"], "999.99");
    EXPECT_EQ(three["asset"]["status"], "active");
    // Only 1000.00 - 999.99 = 0.01 is left, less than one month's 333.33, so the run takes just
    // that. Using up the basis is what turns the status to fully_depreciated.
    const json rest = book.acted(laptop, "depreciate", {{"months", "3"}, {"as_of", "2026-07-31"}});
    EXPECT_EQ(rest["run"]["months"], 1);  // a string counts as absent
    EXPECT_EQ(rest["run"]["depreciation_amount"], "0.01");
    EXPECT_EQ(rest["asset"]["accumulated_depreciation"], "1000.00");
    EXPECT_EQ(rest["asset"]["status"], "fully_depreciated");
    // With nothing left the run is refused outright, so no entry of zero is posted.
    expect_error(book.act(laptop, "depreciate", depreciation(1)), 409, "FIXED_ASSET_FULLY_DEPRECIATED",
                 "fixed asset has no remaining depreciable basis");
    expect_error(call_json("PATCH", book.assets + "/" + laptop, owner(), {{"status", "active"}}), 409,
                 "FIXED_ASSET_STATUS_LOCKED", "fully depreciated assets cannot change lifecycle status");

    // A monthly amount that rounds to nothing takes the whole basis; a huge month count is
    // capped at what remains.
    const std::string tiny = book.asset("0.10", "0", 60);
    EXPECT_EQ(book.acted(tiny, "depreciate", depreciation(1))["run"]["depreciation_amount"], "0.10");
    // The count is the largest signed 64-bit integer. Multiplied by the monthly 71.43 it would not
    // fit that type, yet the run must come out as the 500.00 that remain.
    const std::string big = book.asset("500.00", "0", 7);
    const json capped =
        book.acted(big, "depreciate", {{"months", 9223372036854775807LL}, {"as_of", "2026-06-30"}});
    EXPECT_EQ(capped["run"]["depreciation_amount"], "500.00");
    EXPECT_EQ(capped["asset"]["status"], "fully_depreciated");

    struct Case {
        json body;
        const char* message;
        const char* field;
    };
    // The last case is one day off: posting on 2026-06-29 for depreciation up to 2026-06-30.
    const Case refusals[] = {
        {{{"months", 0}}, "months must be a positive integer", "months"},
        {{{"as_of", "30-06-2026"}}, "invalid date", "as_of"},
        {{{"as_of", "2026-06-30"}, {"posting_date", "2026-06-29"}}, "posting_date must be on or after as_of",
         "posting_date"},
    };
    for (const Case& c : refusals)
        expect_error(book.act(press, "depreciate", c.body), 400, "VALIDATION_FAILED", c.message, c.field);

    // An archived asset is refused; nothing was posted by any refusal.
    ASSERT_EQ(call_json("PATCH", book.assets + "/" + press, owner(), {{"status", "Archived"}}).status, 200);
    expect_error(book.act(press, "depreciate", depreciation(1)), 409, "FIXED_ASSET_ARCHIVED",
                 "disposed or archived fixed assets cannot be depreciated");
    // One entry each for press, tiny and big and two for the laptop make five, so a sixth would
    // mean that a refused call had posted.
    EXPECT_EQ(entry_count(book), 5u);
    // The runs share one expense account, made when first needed and found again afterwards.
    EXPECT_EQ(accounts_with_code(book, "6200"), 1u);
}

// Takes one truck through two depreciation runs, a sale at a loss, its reversal, a sale at a gain
// and its reversal, then back to no depreciation at all. The steps build on each other, so their
// order matters.
TEST(FixedAssetRoutesE2e, SaleRecognisesLossOrGainAndUnwindsNewestFirst) {
    const Book book("FA-SALE");
    // 1000.00 over ten months is 100.00 a month, so the runs of four and two months post 400.00
    // and 200.00.
    const std::string truck = book.asset("1000.00", "0", 10);
    const json first = book.acted(truck, "depreciate", depreciation(4, "2026-04-30"));
    const json second = book.acted(truck, "depreciate", depreciation(2, "2026-06-30"));
    EXPECT_EQ(second["asset"]["accumulated_depreciation"], "600.00");

    // The padded disposal type is trimmed. The posting date is set a day after as_of so that later
    // checks can tell which of the two is used.
    const json loss = book.acted(truck, "dispose",
                                 {{"disposal_type", " sale "}, {"proceeds_amount", "250"}, {"as_of", "2026-07-01"},
                                  {"posting_date", "2026-07-02"}});
    // The carrying amount is 1000.00 - 600.00 = 400.00, and selling for 250.00 loses 150.00. The
    // debits 600.00 + 250.00 + 150.00 equal the cost credited.
    EXPECT_EQ(entry_lines(book, loss["run"]["journal_entry_id"]),
              "Dr 1590 600.00 / Dr 1000 250.00 / Dr 6255 150.00 / Cr 1500 1000.00");
    EXPECT_EQ(loss["run"]["run_type"], "sale");
    EXPECT_EQ(loss["run"]["months"], 0);
    EXPECT_EQ(loss["run"]["proceeds_amount"], "250.00");
    EXPECT_EQ(loss["run"]["carrying_amount"], "400.00");
    EXPECT_EQ(loss["run"]["gain_loss_amount"], "-150.00");
    EXPECT_EQ(loss["run"]["note"], "Dispose asset " + loss["asset"]["code"].get<std::string>() + " via sale");
    EXPECT_EQ(loss["asset"]["status"], "sold");
    // The disposal is dated by its posting date, not by as_of.
    EXPECT_EQ(loss["asset"]["disposed_at"], "2026-07-02");
    EXPECT_EQ(loss["asset"]["disposal_type"], "sale");
    EXPECT_EQ(loss["asset"]["disposal_entry_id"], loss["run"]["journal_entry_id"]);
    // The sale clears 1590 in the ledger, but the register keeps the 600.00, which the asset still
    // shows once the sale is reversed.
    EXPECT_EQ(loss["asset"]["accumulated_depreciation"], "600.00");
    expect_error(book.act(truck, "dispose", json::object()), 409, "FIXED_ASSET_DISPOSAL_LOCKED",
                 "archived or disposed fixed assets cannot be disposed again");
    expect_error(book.act(truck, "depreciate", json::object()), 409, "FIXED_ASSET_ARCHIVED",
                 "disposed or archived fixed assets cannot be depreciated");

    // The journal's own reversal leaves the asset's entries to this workflow.
    for (const json* event : {&second, &loss})
        expect_error(call_json("POST",
                               "/v1/books/" + book.id + "/entries/" + (*event)["run"]["journal_entry_id"].get<std::string>() +
                                   ":reverse",
                               owner(), {{"reversal_date", "2026-12-01"}}),
                     409, "ENTRY_REVERSE_USE_FIXED_ASSET_WORKFLOW",
                     "fixed asset events must be corrected from the fixed asset workflow instead of generic entry reverse");

    // The sale was posted after this run, so it must be undone first.
    expect_error(book.reverse(second["run"]), 409, "FIXED_ASSET_REVERSE_NOT_ALLOWED",
                 "only the latest posted event for a fixed asset can be reversed");
    // 2026-07-01 is the sale's as_of but a day before its posting date, which shows that the
    // posting date sets the limit.
    expect_error(book.reverse(loss["run"], {{"reversal_date", "2026-07-01"}}), 400, "REVERSAL_DATE_INVALID",
                 "reversal_date cannot be earlier than original posting date 2026-07-02");
    // Reversal gives back the state before the sale: active, disposal fields null, and the 600.00
    // of depreciation untouched.
    const ClientResponse unsold = book.reverse(loss["run"]);
    ASSERT_EQ(unsold.status, 200) << unsold.body;
    const json unsold_body = body_of(unsold);
    EXPECT_EQ(unsold_body["asset"]["status"], "active");
    EXPECT_EQ(unsold_body["asset"]["disposed_at"], nullptr);
    EXPECT_EQ(unsold_body["asset"]["disposal_type"], nullptr);
    EXPECT_EQ(unsold_body["asset"]["disposal_entry_id"], nullptr);
    EXPECT_EQ(unsold_body["asset"]["accumulated_depreciation"], "600.00");
    EXPECT_EQ(unsold_body["run"]["status"], "reversed");
    // The reversal is an entry of its own, and its source reference marks it as undoing a
    // disposal. The original entry stays and is marked reversed.
    const std::string reversal_id = unsold_body["run"]["reversal_entry_id"];
    EXPECT_EQ(entry(book, reversal_id)["source_ref"], "reversal:fixed-asset-disposal:" + loss["asset"]["code"].get<std::string>());
    EXPECT_EQ(entry(book, loss["run"]["journal_entry_id"])["status"], "reversed");
    // A second reversal is refused by the run's status, so the same sale cannot be undone twice.
    expect_error(book.reverse(loss["run"]), 409, "FIXED_ASSET_REVERSE_NOT_ALLOWED",
                 "only posted fixed asset events can be reversed");

    // Sold again from the same carrying amount of 400.00: proceeds of 500.00 give a gain of
    // 100.00, now credited to 4805. The proceeds are sent as a number this time.
    const json gain = book.acted(truck, "dispose", {{"disposal_type", "sale"}, {"proceeds_amount", 500}, {"as_of", "2026-07-03"}});
    EXPECT_EQ(entry_lines(book, gain["run"]["journal_entry_id"]),
              "Dr 1590 600.00 / Dr 1000 500.00 / Cr 1500 1000.00 / Cr 4805 100.00");
    EXPECT_EQ(gain["run"]["gain_loss_amount"], "100.00");
    // Needed before the depreciation runs can be undone, since this sale is now the latest event.
    ASSERT_EQ(book.reverse(gain["run"]).status, 200);

    // Unwinding the runs newest first lowers the accumulated depreciation run by run.
    const ClientResponse undone = book.reverse(second["run"]);
    ASSERT_EQ(undone.status, 200) << undone.body;
    EXPECT_EQ(body_of(undone)["asset"]["accumulated_depreciation"], "400.00");
    EXPECT_EQ(body_of(undone)["asset"]["status"], "active");
    EXPECT_EQ(entry(book, body_of(undone)["run"]["reversal_entry_id"])["source_ref"], "reversal:fixed-asset:" + loss["asset"]["code"].get<std::string>());
    ASSERT_EQ(book.reverse(first["run"]).status, 200);
    EXPECT_EQ(body_of(call("GET", book.assets + "/" + truck, owner()))["accumulated_depreciation"], "0.00");
}

// A disposal entry that stands ends the asset's use: reopening it by status would let it
// depreciate and be sold again, posting the cost out twice and the cash in twice.
TEST(FixedAssetRoutesE2e, ADisposedAssetStaysDisposedUntilItsDisposalIsReversed) {
    const Book book("FA-SOLD-ONCE");
    const std::string truck = book.asset("1000.00", "0", 10);
    // Sold with no depreciation, so the carrying amount is the full 1000.00 and proceeds of 800.00
    // leave a loss of 200.00.
    const json sale = book.acted(truck, "dispose",
                                 {{"disposal_type", "sale"}, {"proceeds_amount", "800"}, {"as_of", "2026-03-31"}});
    // Even sold, the status the asset already has, is refused: sending a status at all is what the
    // lock rejects.
    for (const char* status : {"active", "archived", "sold"})
        expect_error(call_json("PATCH", book.assets + "/" + truck, owner(), {{"status", status}}), 409,
                     "FIXED_ASSET_STATUS_LOCKED", "disposed fixed assets cannot change lifecycle status");
    // The lock covers the status only, so a sold asset can still be renamed.
    EXPECT_EQ(body_of(call_json("PATCH", book.assets + "/" + truck, owner(), {{"name", "Sold truck"}}))["status"], "sold");
    expect_error(book.act(truck, "depreciate", {{"as_of", "2026-04-30"}}), 409, "FIXED_ASSET_ARCHIVED",
                 "disposed or archived fixed assets cannot be depreciated");
    expect_error(book.act(truck, "dispose", {{"disposal_type", "sale"}, {"proceeds_amount", "800"}}), 409,
                 "FIXED_ASSET_DISPOSAL_LOCKED", "archived or disposed fixed assets cannot be disposed again");

    // The asset was registered without an acquisition entry: its cost leaves 1500 once.
    const auto ledger = corvane::testing::book_ledger(book.base);
    // Balances are debits less credits: -1000.00 + 800.00 + 200.00 comes to zero.
    const std::pair<const char*, const char*> expected[] = {
        {"1500", "-1000.00"}, {"1000", "800.00"}, {"6255", "200.00"}};
    for (const auto& [code, amount] : expected) {
        const auto found = ledger.find(code);
        // A code missing from the ledger gives "none", so it fails as a clear mismatch without
        // reading past the end.
        EXPECT_EQ(found == ledger.end() ? "none" : found->second.to_fixed(2), amount) << code;
    }
    // Nothing was depreciated, so the disposal has no line for 1590 and the account does not
    // appear.
    EXPECT_EQ(ledger.count("1590"), 0u);

    // Reversing the sale gives the asset back; then its status may change again.
    ASSERT_EQ(book.reverse(sale["run"]).status, 200);
    EXPECT_EQ(body_of(call_json("PATCH", book.assets + "/" + truck, owner(), {{"status", "archived"}}))["status"],
              "archived");
}

// In a book of whole units the register holds what the journal posts, so a sale after
// depreciation balances.
TEST(FixedAssetRoutesE2e, AssetAmountsAreWorkedAtThePolicyScale) {
    // Scale 0 keeps amounts without decimal places.
    const Book book("FA-WHOLE", "light", 0);
    const std::string press = book.asset("1000", "0", 7);
    // 1000 / 7 is about 142.86, which a book of whole units rounds to 143 in the register and in
    // the run alike.
    const json run = book.acted(press, "depreciate", depreciation(1, "2026-01-31"));
    EXPECT_EQ(run["asset"]["accumulated_depreciation"], "143");
    EXPECT_EQ(run["run"]["depreciation_amount"], "143");
    const json sale = book.acted(press, "dispose",
                                 {{"disposal_type", "sale"}, {"proceeds_amount", "800"}, {"as_of", "2026-02-28"}});
    // 1000 - 143 leaves 857, and proceeds of 800 fall 57 short. Had the register kept 142.86,
    // these figures would not match the entry.
    EXPECT_EQ(sale["run"]["carrying_amount"], "857");
    EXPECT_EQ(sale["run"]["gain_loss_amount"], "-57");

    const auto ledger = corvane::testing::book_ledger(book.base);
    // to_fixed(2) formats with two places whatever the book's scale, hence 143.00. 1590 was
    // credited and then debited by 143, so it is listed at zero.
    const std::pair<const char*, const char*> expected[] = {
        {"1500", "-1000.00"}, {"1590", "0.00"}, {"6200", "143.00"}, {"1000", "800.00"}, {"6255", "57.00"}};
    for (const auto& [code, amount] : expected) {
        const auto found = ledger.find(code);
        EXPECT_EQ(found == ledger.end() ? "none" : found->second.to_fixed(2), amount) << code;
    }

    // Unwound newest first, the register returns to nothing.
    ASSERT_EQ(book.reverse(sale["run"]).status, 200);
    const ClientResponse undone = book.reverse(run["run"]);
    ASSERT_EQ(undone.status, 200) << undone.body;
    EXPECT_EQ(body_of(undone)["asset"]["accumulated_depreciation"], "0");
}

// At every scale the register, the events and the ledger agree: a cost and proceeds sent
// with four places are kept at the book's scale, and a sale after a month's depreciation
// posts its loss from the carrying amount the register holds.
TEST(FixedAssetRoutesE2e, RegisterAndEventsKeepTheBooksScale) {
    // The amounts are text, so the number of decimal places is compared too. The loss has no sign
    // here and gets its minus where the run is checked.
    struct Case {
        int scale;
        std::string cost, monthly, carrying, proceeds, loss;
    };
    // At scale 2, 1000.0005 is kept as 1000.00, a month is 142.86, 857.14 is carried, and 800.00
    // in proceeds loses 57.14. At scale 3 the final 5 rounds up to 1000.001 and 800.001, so the
    // loss is 857.144 - 800.001 = 57.143.
    const Case cases[] = {
        {0, "1000", "143", "857", "800", "57"},
        {1, "1000.0", "142.9", "857.1", "800.0", "57.1"},
        {2, "1000.00", "142.86", "857.14", "800.00", "57.14"},
        {3, "1000.001", "142.857", "857.144", "800.001", "57.143"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("scale " + std::to_string(c.scale));
        const Book book("FA-SCALE-" + std::to_string(c.scale), "light", c.scale);
        const json created = book.create({{"name", "Lathe"},
                                          {"acquisition_date", "2026-01-01"},
                                          {"cost", "1000.0005"},
                                          {"useful_life_months", 7}});
        EXPECT_EQ(created["cost"], c.cost);
        // Zero has no decimal point at scale 0 and otherwise one 0 per place, such as 0.000 at
        // scale 3. Later checks reuse this value as the expected zero.
        EXPECT_EQ(created["residual_value"], c.scale == 0 ? "0" : "0." + std::string(c.scale, '0'));
        EXPECT_EQ(created["accumulated_depreciation"], created["residual_value"]);
        // Bought before the book's first policy, an asset is kept at the scale of its newest.
        EXPECT_EQ(book.create({{"name", "Old lathe"},
                               {"acquisition_date", "2025-06-01"},
                               {"cost", "1000.0005"},
                               {"useful_life_months", 7}})["cost"],
                  c.cost);
        const std::string lathe = created["id"];
        const json run = book.acted(lathe, "depreciate", depreciation(1, "2026-01-31"));
        EXPECT_EQ(run["run"]["depreciation_amount"], c.monthly);
        EXPECT_EQ(run["run"]["proceeds_amount"], created["residual_value"]);  // zero at the scale
        EXPECT_EQ(entry_lines(book, run["run"]["journal_entry_id"]), "Dr 6200 " + c.monthly + " / Cr 1590 " + c.monthly);
        // The proceeds come with four places like the cost, so both must be rounded before the
        // loss is worked out, or the entry would not balance at this scale.
        const json sale = book.acted(lathe, "dispose",
                                     {{"disposal_type", "sale"}, {"proceeds_amount", "800.0005"}, {"as_of", "2026-02-28"}});
        EXPECT_EQ(sale["run"]["proceeds_amount"], c.proceeds);
        EXPECT_EQ(sale["run"]["depreciation_amount"], created["residual_value"]);
        EXPECT_EQ(sale["run"]["carrying_amount"], c.carrying);
        EXPECT_EQ(sale["run"]["gain_loss_amount"], "-" + c.loss);
        const auto places = static_cast<std::uint32_t>(c.scale);
        // The expected values follow the order of the codes in the call. 1590 is back at zero
        // because the sale clears the month's depreciation.
        EXPECT_EQ(corvane::testing::book_balances(book.base, {"1500", "1590", "6200", "1000", "6255"}, places),
                  (std::vector<std::string>{"-" + c.cost, created["residual_value"], c.monthly, c.proceeds, c.loss}));
    }
}

TEST(FixedAssetRoutesE2e, WriteOffAndScrapPostTheCarryingAmountAsLoss) {
    const Book book("FA-WRITE-OFF");
    // Never depreciated, so its whole cost is lost and the entry has no line for 1590. The type
    // dispose is accepted and recorded as a write_off run.
    const std::string never = book.asset("800.00", "0", 8);
    const json written_off = book.acted(never, "dispose", {{"disposal_type", "dispose"}, {"as_of", "2026-05-01"}});
    EXPECT_EQ(entry_lines(book, written_off["run"]["journal_entry_id"]), "Dr 6255 800.00 / Cr 1500 800.00");
    EXPECT_EQ(written_off["run"]["run_type"], "write_off");
    EXPECT_EQ(written_off["asset"]["status"], "disposed");
    EXPECT_EQ(written_off["run"]["gain_loss_amount"], "-800.00");

    // Fully depreciated before being scrapped: the carrying amount is zero, so the entry only
    // clears cost against depreciation and has no loss line.
    const std::string done = book.asset("300.00", "0", 3);
    book.acted(done, "depreciate", depreciation(3, "2026-03-31"));
    const json scrapped = book.acted(done, "dispose", {{"disposal_type", "scrap"}, {"as_of", "2026-04-01"}});
    EXPECT_EQ(entry_lines(book, scrapped["run"]["journal_entry_id"]), "Dr 1590 300.00 / Cr 1500 300.00");
    EXPECT_EQ(scrapped["asset"]["status"], "scrapped");
    EXPECT_EQ(scrapped["run"]["gain_loss_amount"], "0.00");
    const ClientResponse unscrapped = book.reverse(scrapped["run"]);
    ASSERT_EQ(unscrapped.status, 200) << unscrapped.body;
    // Reversal does not simply set active: with the basis used up, the asset returns to
    // fully_depreciated.
    EXPECT_EQ(body_of(unscrapped)["asset"]["status"], "fully_depreciated");

    const std::string other = book.asset("100.00", "0", 4);
    struct Case {
        json body;
        const char* message;
        const char* field;
    };
    // Capital letters are not accepted here, though surrounding blanks were in the sale test, and
    // a hyphen does not stand in for the underscore. Even 0.01 in proceeds is refused for a scrap.
    const Case refusals[] = {
        {{{"disposal_type", "Sale"}}, "disposal_type must be sale, scrap, or write_off", "disposal_type"},
        {{{"disposal_type", "write-off"}}, "disposal_type must be sale, scrap, or write_off", "disposal_type"},
        {{{"disposal_type", "sale"}, {"proceeds_amount", -1}}, "proceeds_amount must be zero or positive",
         "proceeds_amount"},
        {{{"disposal_type", "scrap"}, {"proceeds_amount", "0.01"}}, "proceeds_amount is only allowed for sale disposals",
         "proceeds_amount"},
    };
    for (const Case& c : refusals)
        expect_error(book.act(other, "dispose", c.body), 400, "VALIDATION_FAILED", c.message, c.field);
    // Accounts a disposal does not need are never looked at.
    const json quiet = book.acted(other, "dispose",
                                  {{"proceeds_amount", "0.00"}, {"gain_account_id", "nothing"}, {"cash_account_id", "x"},
                                   {"as_of", "2026-05-01"}});
    EXPECT_EQ(quiet["asset"]["status"], "disposed");
}

TEST(FixedAssetRoutesE2e, PathSuffixesAreCheckedBeforeAnythingElse) {
    const Book book("FA-PATHS");
    const std::string id = book.asset("100.00", "0", 4);
    // The empty credential would be refused on its own, so the suffix message shows that the path
    // is checked before the caller.
    expect_error(call("GET", book.assets + "/" + id + ":depreciate", ""), 400, "VALIDATION_FAILED",
                 "GET fixed asset route does not accept action suffix", "asset_target");
    expect_error(call("GET", book.runs + "/" + id + ":reverse", ""), 400, "VALIDATION_FAILED",
                 "GET fixed asset run route does not accept action suffix", "run_target");
    // Suffixes are case-sensitive: Depreciate and REVERSE are treated like a missing suffix.
    expect_error(call("POST", book.assets + "/" + id + ":Depreciate", owner(), "", "-"), 400, "VALIDATION_FAILED",
                 "POST fixed asset route requires :depreciate or :dispose suffix", "asset_target");
    expect_error(call("POST", book.runs + "/" + id + ":REVERSE", owner(), "", "-"), 400, "VALIDATION_FAILED",
                 "POST fixed asset run route requires :reverse suffix", "run_target");
    expect_error(call_json("PATCH", book.assets + "/" + id + ":x", owner(), json::object(), "-"), 400,
                 "VALIDATION_FAILED", "PATCH fixed asset route does not accept action suffix");

    // Ids are looked up within the book in the path, so another book's asset or run reads as not
    // found. A missing book is reported as such, ahead of the asset.
    const Book other("FA-PATHS-2");
    expect_error(call("GET", other.assets + "/" + id, owner()), 404, "FIXED_ASSET_NOT_FOUND", "fixed asset not found");
    expect_error(other.act(id, "depreciate", json::object()), 404, "FIXED_ASSET_NOT_FOUND", "fixed asset not found");
    expect_error(call("GET", "/v1/books/no-book/fixed-assets/" + id, owner()), 404, "BOOK_NOT_FOUND", "book not found");
    const json run = book.acted(id, "depreciate", depreciation(1));
    expect_error(call("GET", other.runs + "/" + run["run"]["id"].get<std::string>(), owner()), 404,
                 "FIXED_ASSET_RUN_NOT_FOUND", "fixed asset run not found");

    // The same key replays the answer; on the other action it is another scope.
    const ClientResponse once = call_json("POST", book.assets + "/" + id + ":depreciate", owner(), depreciation(1), "fa-replay");
    const ClientResponse twice = call_json("POST", book.assets + "/" + id + ":depreciate", owner(), depreciation(1), "fa-replay");
    ASSERT_EQ(once.status, 200) << once.body;
    EXPECT_EQ(once.body, twice.body);
    EXPECT_EQ(body_of(twice)["asset"]["accumulated_depreciation"], "50.00");
    // The disposal goes through under the used key, since the stored answer belongs to the
    // depreciate action alone.
    EXPECT_EQ(call_json("POST", book.assets + "/" + id + ":dispose", owner(), json::object(), "fa-replay").status, 200);
}

TEST(FixedAssetRoutesE2e, PatchChangesOnlyCodeNameAndStatus) {
    const Book book("FA-PATCH");
    const std::string id = book.asset("100.00", "0", 4);
    const std::string other = book.asset("200.00", "0", 4);
    // The cost sent along is ignored, not refused: the call succeeds and the asset keeps 100.00.
    const json changed = body_of(call_json("PATCH", book.assets + "/" + id, owner(),
                                           {{"code", "fa-0007"}, {"name", " Lathe "}, {"cost", "1"}}));
    EXPECT_EQ(changed["code"], "FA-0007");
    EXPECT_EQ(changed["name"], "Lathe");
    EXPECT_EQ(changed["cost"], "100.00");
    EXPECT_EQ(changed.size(), 21u);
    // An asset may be given its own code again, in whatever case, while the same code on another
    // asset is a conflict.
    EXPECT_EQ(call_json("PATCH", book.assets + "/" + id, owner(), {{"code", "Fa-0007"}}).status, 200);
    expect_error(call_json("PATCH", book.assets + "/" + other, owner(), {{"code", "fA-0007"}}), 409,
                 "FIXED_ASSET_CODE_EXISTS", "code already exists");
    // Null is treated differently by field: a null code is refused, whereas a null status further
    // down brings the archived asset back to active.
    expect_error(call_json("PATCH", book.assets + "/" + id, owner(), {{"code", nullptr}}), 400, "VALIDATION_FAILED",
                 "code is required", "code");
    expect_error(call_json("PATCH", book.assets + "/" + id, owner(), {{"name", "  "}}), 400, "VALIDATION_FAILED",
                 "name is required", "name");
    EXPECT_EQ(body_of(call_json("PATCH", book.assets + "/" + id, owner(), {{"status", "ARCHIVED"}}))["status"], "archived");
    EXPECT_EQ(body_of(call_json("PATCH", book.assets + "/" + id, owner(), {{"status", nullptr}}))["status"], "active");
}

// Depreciating passes without an approval even at the strict level; it is the reversal that needs
// one.
TEST(FixedAssetRoutesE2e, ReversalAsksForApprovalAboveTheLightLevel) {
    const Book book("FA-STRICT", "strict");
    const std::string id = book.asset("100.00", "0", 4);
    const json run = book.acted(id, "depreciate", depreciation(1));
    expect_error(book.reverse(run["run"]), 400, "VALIDATION_FAILED",
                 "approval_id is required for this action under current approval_level", "approval_id");
    // An empty approval id gets a message of its own and is not treated like a missing one.
    expect_error(book.reverse(run["run"], {{"reversal_date", "2026-12-01"}, {"approval_id", ""}}), 400, "VALIDATION_FAILED", "must not be empty",
                 "approval_id");
}

TEST(FixedAssetRoutesE2e, AssetListSortsFiltersAndSearchesInMemory) {
    const Book book("FA-LIST");
    // An empty list is still a normal page with a total of zero.
    const json empty = body_of(call("GET", book.assets, owner()));
    EXPECT_EQ(empty["items"].size(), 0u);
    EXPECT_EQ(empty["page"]["total_count"], 0);
    for (const auto& [name, cost, date] : {std::tuple{"Printing Press", "1200", "2026-01-01"},
                                           std::tuple{"Van", "900", "2026-06-01"},
                                           std::tuple{"Desk", "150.5", "2026-06-01"}})
        book.create({{"name", name}, {"cost", cost}, {"acquisition_date", date}, {"useful_life_months", 12}});
    // Its code holds the word press while its name does not, so the search below shows that codes
    // are searched as well as names.
    book.create({{"code", "press-1"}, {"name", "Shelf"}, {"cost", "5"}, {"acquisition_date", "2025-01-01"},
                 {"useful_life_months", 12}, {"status", "archived"}});

    // Reduces a listing to its names in the order returned, so that one comparison checks both
    // selection and order.
    auto names = [&](const std::string& query) {
        const ClientResponse response = call("GET", book.assets + query, owner());
        EXPECT_EQ(response.status, 200) << query << ": " << response.body;
        const json body = body_of(response);
        std::vector<std::string> listed;
        for (const json& item : body["items"]) listed.push_back(item["name"]);
        return listed;
    };
    // Costs sort as numbers: 5, 150.5, 900, 1200. As text 1200 would come first. Field and
    // direction are accepted in capitals.
    EXPECT_EQ(names("?sort_by=COST&sort_dir=ASC"), (std::vector<std::string>{"Shelf", "Desk", "Van", "Printing Press"}));
    EXPECT_EQ(names("?search=press"), (std::vector<std::string>{"Printing Press", "Shelf"}));
    // The filter value is in capitals and still matches the stored lower-case status.
    EXPECT_EQ(names(std::string("?filters=") + R"([{"field":"status","operator":"is","value":"ARCHIVED"}])"),
              (std::vector<std::string>{"Shelf"}));
    // The residual value is part of an asset but not a field it can be sorted by, and the message
    // lists those that are allowed.
    expect_error(call("GET", book.assets + "?sort_by=residual_value", owner()), 400, "VALIDATION_FAILED",
                 "sort_by must be one of in_service_date, acquisition_date, code, name, cost, accumulated_depreciation, "
                 "status, created_at, updated_at",
                 "sort_by");
    // The total counts the four matching assets, not the three on this page. Listed assets carry
    // the disposal fields as nulls, as in the detail read.
    const json first = body_of(call("GET", book.assets + "?limit=3", owner()));
    EXPECT_EQ(first["items"].size(), 3u);
    EXPECT_EQ(first["items"][0]["disposed_at"], nullptr);
    EXPECT_EQ(first["page"]["total_count"], 4);
}

// Ties are what make paging hard: both assets have runs on the same dates, and asset b repeats the
// same month count. Without a fixed order among equals, a page boundary could skip or repeat an
// event.
TEST(FixedAssetRoutesE2e, EventListPagesEveryEventOnceForEverySortField) {
    const Book book("FA-RUNS");
    const std::string a = book.asset("1200.00", "0", 12);
    const std::string b = book.asset("600.00", "0", 6);
    std::vector<json> events;
    for (int month = 1; month <= 3; ++month) {
        const std::string as_of = "2026-0" + std::to_string(month) + "-28";
        // Asset a gets 2, 3 and 12 months. At 100.00 a month only 700.00 is left for the last run,
        // which still records the 12 months requested.
        events.push_back(book.acted(a, "depreciate", depreciation(month == 3 ? 12 : month + 1, as_of))["run"]);
        events.push_back(book.acted(b, "depreciate", depreciation(1, as_of))["run"]);
    }
    // The seventh event, later than the rest and the only one that is not a depreciation.
    events.push_back(book.acted(b, "dispose", {{"disposal_type", "sale"}, {"proceeds_amount", "10"}, {"as_of", "2026-04-02"}})["run"]);

    for (const std::string sort : {"posting_date", "as_of", "asset_code", "asset_name", "months", "depreciation_amount",
                                   "status", "created_at"}) {
        for (const std::string dir : {"asc", "desc"}) {
            SCOPED_TRACE(sort + " " + dir);
            // The unpaged answer is the reference for the order. It fits on one default page,
            // which the size check below confirms before the paging starts.
            const json whole = body_of(call("GET", book.runs + "?sort_by=" + sort + "&sort_dir=" + dir, owner()));
            std::vector<std::string> expected;
            for (const json& item : whole["items"]) expected.push_back(item["id"]);
            ASSERT_EQ(expected.size(), events.size());
            std::vector<std::string> paged;
            std::string cursor;
            // The first request carries no cursor, and each later one sends back the cursor from
            // the page before. A next_cursor that is not a string ends the loop.
            do {
                const json page = body_of(call("GET", book.runs + "?limit=2&sort_by=" + sort + "&sort_dir=" + dir +
                                                          (cursor.empty() ? "" : "&cursor=" + cursor),
                                                owner()));
                EXPECT_EQ(page["page"]["total_count"], 7);
                for (const json& item : page["items"]) paged.push_back(item["id"]);
                cursor = page["page"]["next_cursor"].is_string() ? page["page"]["next_cursor"].get<std::string>() : "";
            } while (!cursor.empty() && paged.size() <= events.size());
            // Comparing the ids in order catches a skipped, a repeated and a misplaced event
            // alike.
            EXPECT_EQ(paged, expected);
        }
    }

    // Lists only the month counts, which tell the runs of asset a apart.
    auto months = [&](const std::string& query) {
        const ClientResponse response = call("GET", book.runs + query, owner());
        EXPECT_EQ(response.status, 200) << query << ": " << response.body;
        const json body = body_of(response);
        std::vector<long long> listed;
        for (const json& item : body["items"]) listed.push_back(item["months"]);
        return listed;
    };
    // Months sort as numbers (12 above 3), not as text.
    EXPECT_EQ(months("?sort_by=months&sort_dir=desc&asset_id=" + a), (std::vector<long long>{12, 3, 2}));
    EXPECT_EQ(months("").front(), 0);  // the sale has the newest posting date
    // The comparison is strict, so the run of exactly 3 months is left out. The value is sent as
    // text but compared as a number; as text, 12 would sort before 3.
    const std::string gt3 = R"([{"field":"months","operator":"gt","value":"3"}])";
    EXPECT_EQ(months("?filters=" + gt3), (std::vector<long long>{12}));
    // Only the disposal run matches the word sale.
    EXPECT_EQ(months("?search=sale").size(), 1u);
    // An asset id that matches nothing gives an empty list, not an error.
    EXPECT_EQ(months("?asset_id=unknown").size(), 0u);
    expect_error(call("GET", book.runs + "?sort_by=run_type", owner()), 400, "VALIDATION_FAILED",
                 "sort_by must be one of posting_date, as_of, asset_code, asset_name, months, depreciation_amount, "
                 "status, created_at",
                 "sort_by");
    // The value 3 was accepted for months above; here the refusal comes from status being a text
    // field, where greater-than has no meaning.
    expect_error(call("GET", book.runs + std::string("?filters=") +
                                 R"([{"field":"status","operator":"gt","value":"3"}])",
                      owner()),
                 400, "VALIDATION_FAILED", "gt filters require numeric values", "filters");
}

}  // namespace fixed_asset_routes_e2e_test
