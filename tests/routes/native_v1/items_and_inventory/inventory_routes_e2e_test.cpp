// The item and stock routes seen from outside: the real binary over HTTP, a light book in
// USD for 2026, the stock history of one gear followed through its ledger.
#include <gtest/gtest.h>

#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "db/sqlite.h"
#include "decimal/decimal.h"
#include "support/api_client.h"
#include "support/book_ledger.h"
#include "support/book_setup.h"
#include "support/test_server.h"

namespace inventory_routes_e2e_test {

using corvane::testing::body_of;
using corvane::testing::call;
using corvane::testing::call_json;
using corvane::testing::ClientResponse;
using corvane::testing::expect_error;
using corvane::testing::owner;
using nlohmann::json;

// The id must stay declared before the two paths: members are initialised in declaration order,
// and both paths are built from it.
struct Book {
    std::string id;
    std::string items;
    std::string adjustments;
    explicit Book(const std::string& code, int scale = 2)
        : id(corvane::testing::create_posting_book(owner(), code, 2026, "light", "USD", scale)),
          items("/v1/books/" + id + "/items"),
          adjustments("/v1/books/" + id + "/inventory-adjustments") {}
};

// The get calls throw when a field is a number or null, so this also requires the three figures to
// be JSON strings. Comparing text checks the number of places too: "8.0000 / 1.2500 / 10.00"
// differs from "8 / 1.25 / 10".
std::string figures(const json& stock) {
    return stock["quantity_on_hand"].get<std::string>() + " / " + stock["unit_cost"].get<std::string>() + " / " +
           stock["on_hand_value"].get<std::string>();
}

// A movement POST expected to succeed; its answer.
json move_in(const std::string& target, const json& body) {
    // An ASSERT needs a function returning void, so a refused movement is recorded here and the
    // test goes on with whatever body came back.
    const ClientResponse response = call_json("POST", target, owner(), body);
    EXPECT_EQ(response.status, 200) << target << ": " << response.body;
    return body_of(response);
}

// The target is an item reference with its action suffix, such as "GEAR-9:receive". It goes into
// the URL unchanged, so a reference with a space must arrive already encoded.
json move(const Book& book, const std::string& target, const json& body) {
    return move_in(book.items + "/" + target, body);
}

// The first column of the first row, "<none>" without one. Each read finishes its
// statement, so the connection keeps no old snapshot of the server's writes.
std::string stored_text(corvane::db::Connection& conn, const std::string& sql, const std::string& parameter) {
    auto select = conn.prepare(sql);
    select.bind(1, parameter);
    return select.step() ? select.column_text(0) : "<none>";
}

// "Dr CODE AMOUNT / Cr CODE AMOUNT" of an entry's two lines.
std::string entry_lines(corvane::db::Connection& conn, const json& entry_id) {
    // A movement whose value rounds to zero carries a null entry id; this turns it into a readable
    // mismatch instead of a JSON type error.
    if (!entry_id.is_string()) return "no entry";
    auto select = conn.prepare(R"(
        SELECT a.code, l.debit_source, l.credit_source FROM journal_lines l JOIN accounts a ON a.id = l.account_id
        WHERE l.entry_id = ?1 ORDER BY l.line_no)");
    select.bind(1, entry_id.get<std::string>());
    std::string text;
    while (select.step()) {
        // The sign of the debit decides which side and which column is printed. A line with debit
        // 10.00 on 1200 becomes "Dr 1200 10.00"; a line without a positive debit is shown as a
        // credit. The amount is the stored text, so its places are compared as well.
        const bool debit = corvane::Decimal::parse(select.column_text(1))->is_positive();
        text += std::string(text.empty() ? "" : " / ") + (debit ? "Dr " : "Cr ") + select.column_text(0) + " " +
                select.column_text(debit ? 1 : 2);
    }
    return text;
}

// Debit minus credit per account code over the book's posted and reversed lines.
std::map<std::string, std::string> ledger(corvane::db::Connection& conn, const std::string& book_id) {
    // Reversed entries must be counted with the posted ones: a reversed entry and its reversal
    // cancel out only when both are in the sum. Leaving out 'reversed' would keep just the
    // reversal's half.
    auto select = conn.prepare(R"(
        SELECT a.code, l.debit_functional, l.credit_functional FROM journal_lines l
        JOIN journal_entries e ON e.id = l.entry_id JOIN accounts a ON a.id = l.account_id
        WHERE e.book_id = ?1 AND e.status IN ('posted', 'reversed'))");
    select.bind(1, book_id);
    std::map<std::string, corvane::Decimal> sums;
    // A code seen for the first time starts from a zero Decimal, and the sums stay decimal, so no
    // binary rounding enters the balances. Credit balances come out negative.
    while (select.step())
        sums[select.column_text(0)] += *corvane::Decimal::parse(select.column_text(1)) -
                                       *corvane::Decimal::parse(select.column_text(2));
    std::map<std::string, std::string> texts;
    for (const auto& [code, sum] : sums) texts[code] = sum.to_fixed(2);
    return texts;
}

TEST(InventoryRoutesE2e, InventoryItemGetsItsStockRecordAndDefaultAccounts) {
    const Book book("INV-CREATE");
    // The type is sent with spaces and a capital and the code in lower case, so success depends on
    // both being normalised; the code is stored as GEAR-9.
    const json gear = corvane::testing::post_created(book.items, owner(),
                                                     {{"item_type", " Inventory "}, {"code", "gear-9"}, {"name", "Spur Gear"}});
    EXPECT_EQ(gear["code"], "GEAR-9");
    EXPECT_EQ(gear["sku"], "GEAR-9");
    EXPECT_EQ(figures(gear), "0.0000 / 0.0000 / 0.00");
    EXPECT_EQ(gear["cost_method"], "weighted_average");
    // Pins the size of the answer: adding or dropping a field of the item makes this fail even
    // when the fields checked by name are right.
    EXPECT_EQ(gear.size(), 26u);
    // The answer holds account ids, which differ from book to book, so each one is looked up and
    // its account code compared.
    for (const auto& [field, code] : {std::pair{"sales_account_id", "4000"}, std::pair{"inventory_account_id", "1200"},
                                      std::pair{"cogs_account_id", "5001"}}) {
        const ClientResponse account =
            call("GET", "/v1/books/" + book.id + "/accounts/" + gear[field].get<std::string>(), owner());
        EXPECT_EQ(body_of(account)["code"], code) << field;
    }
    // "Gear-9" differs from the stored code only in case, so uniqueness has to be judged after
    // upper-casing.
    expect_error(call_json("POST", book.items, owner(), {{"item_type", "inventory"}, {"code", "Gear-9"}, {"name", "X"}}),
                 409, "ITEM_CODE_EXISTS", "code already exists");

    // Opening stock keeps four places and posts nothing.
    const json bolt = corvane::testing::post_created(
        book.items, owner(),
        {{"item_type", "inventory"}, {"name", "Bolt"}, {"quantity_on_hand", "1.0005"}, {"unit_cost", "3.3333"}});
    // With no code given, a stocked item gets a numbered SKU code, while the service below starts
    // its own ITEM series at 0001.
    EXPECT_EQ(bolt["code"], "SKU-0001");
    // 1.0005 x 3.3333 = 3.33496665, which is kept as 3.33 at the book's two places while the
    // quantity and the unit cost keep four.
    EXPECT_EQ(figures(bolt), "1.0005 / 3.3333 / 3.33");
    // The opening unit cost also becomes the purchase cost when none is sent.
    EXPECT_EQ(bolt["purchase_unit_cost"], "3.3333");
    auto conn = corvane::testing::open_shared_database();
    // The count is read from the table itself, so an entry that the routes did not report would
    // show up as well.
    EXPECT_EQ(stored_text(*conn, "SELECT COUNT(*) FROM journal_entries WHERE book_id = ?1", book.id), "0");

    const json service = corvane::testing::post_created(book.items, owner(),
                                                        {{"item_type", "Non-Inventory"}, {"name", "Freight"}});
    EXPECT_EQ(service["code"], "ITEM-0001");
    EXPECT_EQ(service["sku"], nullptr);
    EXPECT_EQ(service["sales_account_id"], nullptr);
    // The key alone is enough for the refusal: quantity_on_hand is null here, yet a service may
    // not name it at all.
    expect_error(call_json("POST", book.items, owner(),
                           {{"item_type", "service"}, {"name", "Labour"}, {"quantity_on_hand", nullptr}}),
                 400, "VALIDATION_FAILED", "quantity_on_hand is only supported for inventory items", "quantity_on_hand");

    // Reduces a listing to its codes in the order served, so the comparisons below test the
    // sorting and not the item contents.
    auto listed_codes = [&](const std::string& query) {
        const json listed = body_of(call("GET", book.items + query, owner()));
        std::vector<std::string> codes;
        for (const json& item : listed["items"]) codes.push_back(item["code"]);
        return codes;
    };
    // The default order is by code, not by creation: the service was created last but stands
    // before SKU-0001.
    EXPECT_EQ(listed_codes(""), (std::vector<std::string>{"GEAR-9", "ITEM-0001", "SKU-0001"}));
    // By value the bolt (3.33) comes before the gear (0.00), and the service, which has no stock
    // value, comes last. The sort key is accepted in capitals.
    EXPECT_EQ(listed_codes("?sort_by=ON_HAND_VALUE&sort_dir=desc"),
              (std::vector<std::string>{"SKU-0001", "GEAR-9", "ITEM-0001"}));
}

// Approval under the strict level hangs on the journal entry, not on the movement: taking back a
// movement that posted nothing leaves the ledger untouched and needs none.
TEST(InventoryRoutesE2e, OnlyAMovementThatPostedAnEntryAsksApprovalToReverse) {
    const std::string book_id = corvane::testing::create_posting_book(owner(), "INV-STRICT", 2026, "strict");
    const std::string items = "/v1/books/" + book_id + "/items";
    corvane::testing::post_created(items, owner(), {{"item_type", "inventory"}, {"code", "pin"}, {"name", "Pin"}});
    // 2 x 1 gives a value of 2.00, so this receipt has something to post.
    const json valued = move_in(items + "/PIN:receive", {{"quantity", 2}, {"unit_cost", 1}});
    // 0.0001 x 1 rounds to 0.00 at two places, so the quantity changes without an entry.
    const json unvalued = move_in(items + "/PIN:adjust", {{"quantity_delta", "0.0001"}});
    ASSERT_EQ(unvalued["adjustment"]["journal_entry_id"], nullptr);
    const std::string adjustments = "/v1/books/" + book_id + "/inventory-adjustments/";
    // The later movement has to go first, because only an item's latest posted movement can be
    // reversed. Once it is gone the receipt is the latest, and the refusal that follows can only
    // be about approval.
    const ClientResponse reversed = call("POST", adjustments + unvalued["adjustment"]["id"].get<std::string>() + ":reverse",
                                         owner());
    ASSERT_EQ(reversed.status, 200) << reversed.body;
    expect_error(call("POST", adjustments + valued["adjustment"]["id"].get<std::string>() + ":reverse", owner()), 400,
                 "VALIDATION_FAILED", "approval_id is required for this action under current approval_level",
                 "approval_id");
}

// The steps build on one another: each expected figure starts from the stock left by the movement
// before, so changing one quantity or cost shifts the numbers down to the final balances.
TEST(InventoryRoutesE2e, StockHistoryMovesAtAverageCostAndUnwindsNewestFirst) {
    const Book book("INV-FLOW");
    corvane::testing::post_created(book.items, owner(), {{"item_type", "inventory"}, {"code", "gear-9"}, {"name", "Spur Gear"}});
    auto conn = corvane::testing::open_shared_database();
    // The body is taken by value, so the date is added to a copy. All movements get the same date,
    // inside the book's year.
    auto dated = [](json body) {
        body["adjustment_date"] = "2026-02-10";
        return body;
    };

    // 8 x 1.25 = 10.00 enters inventory against 2205.
    const json first = move(book, "GEAR-9:receive", dated({{"quantity", 8}, {"unit_cost", "1.25"}}));
    EXPECT_EQ(entry_lines(*conn, first["adjustment"]["journal_entry_id"]), "Dr 1200 10.00 / Cr 2205 10.00");
    EXPECT_EQ(figures(first["item"]), "8.0000 / 1.2500 / 10.00");
    // The average is taken from the total value: 10.00 + 4 x 1.40 = 15.60, and 15.60 / 12 = 1.30.
    EXPECT_EQ(figures(move(book, "gear-9:receive", dated({{"quantity", "4"}, {"unit_cost", "1.40"}}))["item"]),
              "12.0000 / 1.3000 / 15.60");
    // The item is named by its name here, with the space percent-encoded for the URL. Stock leaves
    // at the average: 5 x 1.30 = 6.50, which leaves 15.60 - 6.50 = 9.10 for 7 units.
    const json issued = move(book, "Spur%20Gear:issue", dated({{"quantity", 5}}));
    EXPECT_EQ(entry_lines(*conn, issued["adjustment"]["journal_entry_id"]), "Dr 5001 6.50 / Cr 1200 6.50");
    EXPECT_EQ(figures(issued["item"]), "7.0000 / 1.3000 / 9.10");
    // Only the difference is posted: 7 x 1.50 = 10.50 against the 9.10 held gives 1.40. The
    // quantity does not move, so its delta is zero and the unit cost shown is the new one.
    const json revalued = move(book, "GEAR-9:revalue", dated({{"new_unit_cost", "1.50"}}));
    EXPECT_EQ(entry_lines(*conn, revalued["adjustment"]["journal_entry_id"]), "Dr 1200 1.40 / Cr 2205 1.40");
    EXPECT_EQ(revalued["adjustment"]["quantity_delta"], "0.0000");
    EXPECT_EQ(revalued["adjustment"]["unit_cost"], "1.5000");
    EXPECT_EQ(revalued["adjustment"]["amount_total"], "1.40");
    // 2 x 1.50 = 3.00 leaves stock. A decrease by adjustment is charged to 5105, whereas the issue
    // above went to the cost-of-goods account 5001.
    const json adjusted = move(book, "GEAR-9:adjust", dated({{"quantity_delta", -2}}));
    EXPECT_EQ(entry_lines(*conn, adjusted["adjustment"]["journal_entry_id"]), "Dr 5105 3.00 / Cr 1200 3.00");
    EXPECT_EQ(figures(adjusted["item"]), "5.0000 / 1.5000 / 7.50");
    EXPECT_EQ(stored_text(*conn, "SELECT description FROM journal_entries WHERE id = ?1",
                          adjusted["adjustment"]["journal_entry_id"].get<std::string>()),
              "Inventory decrease for GEAR-9");
    // The issue found the book's cost-of-goods account instead of making a "5005".
    EXPECT_EQ(stored_text(*conn, "SELECT COUNT(*) FROM accounts WHERE book_id = ?1 AND code = '5005'", book.id), "0");

    // Returns the raw response, since some of these calls are expected to be refused. The reversal
    // is dated after the movements.
    auto reverse = [&](const json& movement) {
        return call_json("POST", book.adjustments + "/" + movement["adjustment"]["id"].get<std::string>() + ":reverse",
                         owner(), {{"reversal_date", "2026-02-20"}});
    };
    // The first receipt has four later movements built on its average cost, so taking it out now
    // is refused.
    expect_error(reverse(first), 409, "INVENTORY_REVERSE_NOT_ALLOWED",
                 "only the latest posted movement for an inventory item can be reversed");
    // Must come before the revaluation is reversed: a reversed movement no longer counts as the
    // latest, which makes the revaluation next in line.
    ASSERT_EQ(reverse(adjusted).status, 200);
    const ClientResponse unrevalued = reverse(revalued);
    ASSERT_EQ(unrevalued.status, 200) << unrevalued.body;
    // Undoing the revaluation takes the 1.40 off the 10.50 again and restores the average of
    // 1.3000 that stood before it.
    EXPECT_EQ(figures(body_of(unrevalued)["item"]), "7.0000 / 1.3000 / 9.10");
    EXPECT_EQ(body_of(unrevalued)["item"]["sku"], "GEAR-9");  // the stock record, not the catalogue item
    EXPECT_EQ(body_of(unrevalued)["adjustment"]["status"], "reversed");
    EXPECT_TRUE(body_of(unrevalued)["adjustment"]["reversal_entry_id"].is_string());

    // 0.0001 x 1.30 = 0.00013 rounds to 0.00, so no entry is made. The quantity becomes 7.0001
    // while the value stays 9.10, and the average still reads 1.3000 at four places.
    const json tiny = move(book, "GEAR-9:adjust", dated({{"quantity_delta", "0.0001"}}));
    EXPECT_EQ(tiny["adjustment"]["journal_entry_id"], nullptr);
    EXPECT_EQ(figures(tiny["item"]), "7.0001 / 1.3000 / 9.10");
    const ClientResponse tiny_reversed = reverse(tiny);
    ASSERT_EQ(tiny_reversed.status, 200) << tiny_reversed.body;
    // With no entry to reverse there is no reversal entry either, yet the quantity still goes back
    // to 7.0000.
    EXPECT_EQ(body_of(tiny_reversed)["adjustment"]["reversal_entry_id"], nullptr);
    EXPECT_EQ(figures(body_of(tiny_reversed)["item"]), "7.0000 / 1.3000 / 9.10");

    // Inventory is 10.00 + 5.60 - 6.50 = 9.10, since the revaluation and the adjustment cancel
    // with their reversals. 2205 keeps the two receipts, -15.60, and 5105 returns to zero but
    // still appears because its lines remain.
    const auto balances = ledger(*conn, book.id);
    EXPECT_EQ(balances.at("1200"), "9.10");  // the inventory account holds the stock value
    EXPECT_EQ(balances.at("2205"), "-15.60");
    EXPECT_EQ(balances.at("5001"), "6.50");
    EXPECT_EQ(balances.at("5105"), "0.00");

    // Six movements, newest date first, two a page, none repeated.
    std::set<std::string> seen;
    std::string cursor;
    int pages = 0;
    // The page limit of ten ends the loop if the cursor never runs out; the count of six after it
    // then shows whether anything was missed.
    do {
        const ClientResponse page = call("GET", book.adjustments + "?item_id=GEAR-9&limit=2" +
                                                    (cursor.empty() ? "" : "&cursor=" + cursor), owner());
        ASSERT_EQ(page.status, 200) << page.body;
        const json body = body_of(page);
        // The total counts the whole filtered list, not the two rows of the page. It is six
        // because a reversal marks its movement and adds no row of its own.
        if (pages == 0) {
            EXPECT_EQ(body["page"]["total_count"], 6);
        }
        // insert reports false for an id already seen, so a row served on two pages fails here.
        // The movements share one date, so the paging cannot tell them apart by date alone.
        for (const json& row : body["items"]) EXPECT_TRUE(seen.insert(row["id"].get<std::string>()).second);
        // The last page carries no cursor string, which becomes the empty text that ends the loop.
        cursor = body["page"]["next_cursor"].is_string() ? body["page"]["next_cursor"].get<std::string>() : "";
        ++pages;
    } while (!cursor.empty() && pages < 10);
    EXPECT_EQ(seen.size(), 6u);
    const std::string reversed_filter = R"([{"field":"status","operator":"is","value":"Reversed"}])";
    std::string encoded;
    // Percent-encodes everything but letters and digits, as the JSON filter holds quotes, braces
    // and brackets. '{' is 0x7B: the high four bits give 7 and the low four B, so it becomes
    // "%7B". The cast is needed because isalnum is undefined for negative char values.
    for (char c : reversed_filter) {
        static const char* hex = "0123456789ABCDEF";
        if (isalnum(static_cast<unsigned char>(c))) encoded += c;
        else encoded += std::string("%") + hex[(c >> 4) & 15] + hex[c & 15];
    }
    const ClientResponse reversed = call("GET", book.adjustments + "?filters=" + encoded, owner());
    ASSERT_EQ(reversed.status, 200) << reversed.body;
    // The adjustment, the revaluation and the tiny adjustment were reversed. The filter value is
    // written "Reversed" while the status is "reversed", so the match ignores case.
    EXPECT_EQ(body_of(reversed)["items"].size(), 3u);
}

// At every scale an item's stock value is what its postings hold: movements, a purchase
// receipt, a sale's cost of goods, a revaluation, the last units leaving and a reversal
// each keep the value at the book's scale, equal to the inventory account, while
// quantities and unit costs keep their four places.
TEST(InventoryRoutesE2e, StockValueIsWhatItsPostingsHoldAtEveryScale) {
    struct Case {
        int scale;
        std::string received;  // 3 at 33.5555
        std::string revalued;  // what is left at 40.3333
    };
    // 3 x 33.5555 = 100.6665 gives 101, 100.7, 100.67 and 100.667; the last one shows that a half
    // is rounded away from zero, as rounding to even would give 100.666. 2 x 40.3333 = 80.6666
    // gives 81, 80.7, 80.67 and 80.667.
    const Case cases[] = {{0, "101", "81"}, {1, "100.7", "80.7"}, {2, "100.67", "80.67"}, {3, "100.667", "80.667"}};
    for (const Case& c : cases) {
        SCOPED_TRACE("scale " + std::to_string(c.scale));
        // Each scale has a book of its own, because the balance of 1200 is compared with this
        // single item and other stock in the book would break the equality.
        const Book book("INV-SCALE-" + std::to_string(c.scale), c.scale);
        const std::string base = "/v1/books/" + book.id;
        const auto places = static_cast<std::uint32_t>(c.scale);
        const json gear = corvane::testing::post_created(book.items, owner(),
                                                         {{"item_type", "inventory"}, {"code", "GEAR"}, {"name", "Gear"}});
        // Even an item without stock shows its zero at the book's scale: "0" at scale 0, "0.00" at
        // scale 2.
        EXPECT_EQ(gear["on_hand_value"], corvane::Decimal().to_fixed(places));
        // The stock record's value, which the inventory account must hold.
        const auto value_holds = [&](const char* step) {
            // Fetches the item again rather than using the movement's answer, so the stored state
            // is tested, and so is the state after documents, whose answers are not looked at
            // here.
            const json item = body_of(call("GET", book.items + "/GEAR", owner()));
            const std::string value = item["on_hand_value"];
            // Formatting the value again at the book's scale must give the same text; a value with
            // extra or missing places fails even if the amount is right.
            EXPECT_EQ(value, corvane::Decimal::parse(value)->to_fixed(places)) << step;
            // The step name is printed on a mismatch, which tells where in the sequence stock and
            // ledger parted.
            EXPECT_EQ(corvane::testing::book_balances(base, {"1200"}, places).front(), value) << step;
            return value;
        };
        const auto dated = [](json body) {
            body["adjustment_date"] = "2026-02-10";
            return body;
        };

        // The unit cost keeps its four places at every scale; only the amount is rounded to the
        // book's.
        const json received = move(book, "GEAR:receive", dated({{"quantity", 3}, {"unit_cost", "33.5555"}}));
        EXPECT_EQ(received["adjustment"]["unit_cost"], "33.5555");
        EXPECT_EQ(received["adjustment"]["amount_total"], c.received);
        EXPECT_EQ(value_holds("receive"), c.received);

        const std::string vendor = corvane::testing::post_created(base + "/vendors", owner(), {{"name", "Cogs & Co"}})["id"];
        // 2 x 10.2555 = 20.511 is finer than scales 0 to 2 can hold, so document line and stock
        // record have to round to the same amount. This step checks their equality, not a fixed
        // figure. Stock is now 5.
        corvane::testing::post_created(base + "/purchase-receipts", owner(),
                                       {{"vendor_id", vendor},
                                        {"receipt_date", "2026-02-11"},
                                        {"currency", "USD"},
                                        {"lines", json::array({{{"item_id", "GEAR"}, {"quantity", 2}, {"unit_price", "10.2555"}}})}});
        value_holds("purchase receipt");

        const std::string customer = corvane::testing::post_created(base + "/customers", owner(), {{"name", "Mill"}})["id"];
        // The sale takes 2 units and leaves 3. Its price of 50 is revenue and must not show in the
        // stock value, which falls by the cost only.
        corvane::testing::post_created(base + "/invoices", owner(),
                                       {{"customer_id", customer},
                                        {"issue_date", "2026-02-12"},
                                        {"due_date", "2026-03-12"},
                                        {"currency", "USD"},
                                        {"lines", json::array({{{"item_id", "GEAR"}, {"quantity", 2}, {"unit_price", "50"}}})}});
        value_holds("sale");
        // Leaves 2 units, the quantity that the revalued figures in the table are worked out for.
        move(book, "GEAR:adjust", dated({{"quantity_delta", -1}}));
        value_holds("adjust");
        const json revalued = move(book, "GEAR:revalue", dated({{"new_unit_cost", "40.3333"}}));
        EXPECT_EQ(revalued["item"]["on_hand_value"], c.revalued);
        EXPECT_EQ(value_holds("revalue"), c.revalued);
        // Issuing everything must bring the value to exactly zero; a rounding remainder would
        // leave value on an item with no units.
        const json issued = move(book, "GEAR:issue", dated({{"quantity", 2}}));
        EXPECT_EQ(value_holds("last units"), corvane::Decimal().to_fixed(places));
        // The issue is the item's latest movement, so it can be reversed. The value returns to
        // what it was before the issue, although the stock had been empty in between.
        const ClientResponse reversed =
            call_json("POST", book.adjustments + "/" + issued["adjustment"]["id"].get<std::string>() + ":reverse",
                      owner(), {{"reversal_date", "2026-02-20"}});
        ASSERT_EQ(reversed.status, 200) << reversed.body;
        EXPECT_EQ(value_holds("reversal"), c.revalued);
    }
}

// A movement is tied to a document through the source type of its journal entry. Entry and
// movement are written straight into the tables, so no real invoice is needed.
TEST(InventoryRoutesE2e, MovementOfADocumentEntryIsCorrectedOnlyByItsDocument) {
    const Book book("INV-DOC");
    const json gear = corvane::testing::post_created(
        book.items, owner(), {{"item_type", "inventory"}, {"name", "Gear"}, {"quantity_on_hand", 5}, {"unit_cost", 2}});
    auto conn = corvane::testing::open_shared_database();
    auto insert = conn->prepare(R"(
        INSERT INTO journal_entries (id, book_id, status, transaction_date, posting_date, source_ref, source_type,
                                     description, created_at, updated_at)
        VALUES ('doc-entry-1', ?1, 'posted', '2026-02-10', '2026-02-10', 'invoice:INV-0001', 'invoice', 'Invoice',
                't', 't');
    )");
    insert.bind(1, book.id);
    insert.run();
    // The row points to the invoice entry and to the gear's stock record. Its amount fits the
    // opening stock, 1 x 2.0000 = 2.00, but the insert leaves the quantity on the stock record as
    // it was.
    auto movement = conn->prepare(R"(
        INSERT INTO inventory_adjustments (id, book_id, inventory_item_id, journal_entry_id, adjustment_date,
                                           posting_date, movement_type, quantity_delta, unit_cost, amount_total,
                                           created_at, updated_at, status)
        VALUES ('doc-move-1', ?1, ?2, 'doc-entry-1', '2026-02-10', '2026-02-10', 'issue', '-1.0000', '2.0000', '-2.00',
                '2026-02-10T00:00:00.000Z', '2026-02-10T00:00:00.000Z', 'posted'))");
    movement.bind_all(book.id, gear["inventory_item_id"].get<std::string>());
    movement.run();

    // This is the item's only movement, so the rule about the latest one cannot be the cause; the
    // message confirms that the document is.
    expect_error(call("POST", book.adjustments + "/doc-move-1:reverse", owner()), 409, "INVENTORY_REVERSE_NOT_ALLOWED",
                 "document inventory movements must be corrected from the document workflow");
    // The refused call must leave the movement posted.
    const ClientResponse shown = call("GET", book.adjustments + "/doc-move-1", owner());
    EXPECT_EQ(body_of(shown)["status"], "posted");
    // The row stores only the stock record's id, so the route has to find the catalogue item that
    // belongs to it.
    EXPECT_EQ(body_of(shown)["item_id"], gear["id"]);
}

TEST(InventoryRoutesE2e, RoutesRefuseWhatTheyCannotServe) {
    const Book book("INV-REFUSE");
    corvane::testing::post_created(book.items, owner(), {{"item_type", "service"}, {"code", "svc"}, {"name", "Labour"}});
    // The nut has no stock and no unit cost, which the cases for a first receipt without a cost
    // and for an issue below zero depend on.
    corvane::testing::post_created(book.items, owner(), {{"item_type", "inventory"}, {"code", "nut"}, {"name", "Nut"}});
    // Some cases turn on one detail: "0.00004" is above zero but becomes 0.0000 at four places; an
    // empty body counts as one without fields; a missing :reverse suffix is refused before the
    // unknown id "nothing" is looked up; and an issue that is too large is reported under
    // quantity_delta although the request sent quantity.
    const struct {
        std::string method, target, body;
        int status;
        std::string code, message, field;
    } cases[] = {
        {"GET", book.items + "/NUT:adjust", "", 400, "VALIDATION_FAILED", "GET item route does not accept action suffix",
         "item_target"},
        {"POST", book.items + "/NUT:count", "{}", 400, "VALIDATION_FAILED",
         "POST item route requires :adjust, :receive, :issue, or :revalue suffix", "item_target"},
        {"POST", book.items + "/SVC:receive", R"({"quantity":1})", 400, "ITEM_TYPE_INVALID",
         "item_id must reference an inventory item", "item_id"},
        {"POST", book.items + "/:adjust", "{}", 404, "ITEM_NOT_FOUND", "item not found", ""},
        {"POST", book.items + "/NUT:adjust", "", 400, "VALIDATION_FAILED", "quantity_delta is required",
         "quantity_delta"},
        {"POST", book.items + "/NUT:receive", R"({"quantity":"0.00004"})", 400, "VALIDATION_FAILED",
         "quantity must be greater than zero", "quantity"},
        {"POST", book.items + "/NUT:receive", R"({"quantity":1})", 400, "VALIDATION_FAILED",
         "unit_cost is required for the first inbound inventory adjustment", "unit_cost"},
        {"POST", book.items + "/NUT:issue", R"({"quantity":1,"unit_cost":1})", 400, "VALIDATION_FAILED",
         "quantity_delta would reduce quantity_on_hand below zero", "quantity_delta"},
        {"POST", book.adjustments + "/nothing", "{}", 400, "VALIDATION_FAILED",
         "POST inventory adjustment route requires :reverse suffix", "adjustment_target"},
        {"POST", book.adjustments + "/nothing:reverse", "{}", 404, "INVENTORY_ADJUSTMENT_NOT_FOUND",
         "inventory adjustment not found", ""},
        {"GET", book.adjustments + "?item_id=SVC", "", 400, "ITEM_TYPE_INVALID",
         "item_id must reference an inventory item", "item_id"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.method + " " + c.target);
        // An empty field in the table stands for errors that name none, such as the two 404
        // answers.
        expect_error(call(c.method, c.target, owner(), c.body), c.status, c.code, c.message, c.field);
    }
    // Refused before the write frame: no Idempotency-Key needed, no details.
    expect_error(call("PATCH", book.items + "/NUT:adjust", owner(), "{}", "-"), 400, "VALIDATION_FAILED",
                 "PATCH item route does not accept action suffix");
}

TEST(InventoryRoutesE2e, PatchKeepsTheStockRecordInStep) {
    const Book book("INV-PATCH");
    const json gear = corvane::testing::post_created(
        book.items, owner(),
        {{"item_type", "inventory"}, {"code", "w-1"}, {"name", "Widget"}, {"quantity_on_hand", 2}, {"unit_cost", 3}});
    // Holds the code W-9 for the conflict below. It is a service, which shows that codes are
    // unique across item types.
    corvane::testing::post_created(book.items, owner(), {{"item_type", "service"}, {"code", "w-9"}, {"name", "Fit"}});
    // Addressed by id, because the code changes with the first PATCH and the old one would no
    // longer find the item.
    const std::string target = book.items + "/" + gear["id"].get<std::string>();

    // Code and sku differ only in case and so count as equal. The blank description is stored as
    // null, and quantity_on_hand is passed over without an error, so the 99 has no effect.
    const ClientResponse renamed = call_json(
        "PATCH", target, owner(),
        {{"code", "w-2"}, {"sku", "W-2"}, {"name", "Big Widget"}, {"status", "ARCHIVED"}, {"description", "  "},
         {"purchase_unit_cost", "2.3456"}, {"quantity_on_hand", 99}});
    ASSERT_EQ(renamed.status, 200) << renamed.body;
    const json item = body_of(renamed);
    EXPECT_EQ(item["code"], "W-2");
    EXPECT_EQ(item["sku"], "W-2");
    EXPECT_EQ(item["status"], "archived");
    EXPECT_EQ(item["description"], nullptr);
    EXPECT_EQ(item["purchase_unit_cost"], "2.3456");
    EXPECT_EQ(figures(item), "2.0000 / 3.0000 / 6.00");  // stock figures move only through movements
    auto conn = corvane::testing::open_shared_database();
    // Reads the stock record directly: code, name and status live in both tables, and a PATCH that
    // updated only the catalogue item would leave the two apart.
    EXPECT_EQ(stored_text(*conn, "SELECT sku || ' ' || name || ' ' || status FROM inventory_items WHERE id = ?1",
                          gear["inventory_item_id"].get<std::string>()),
              "W-2 Big Widget archived");

    expect_error(call_json("PATCH", target, owner(), {{"code", "W-9"}}), 409, "ITEM_CODE_EXISTS", "code already exists");
    // "w-2" is the item's present code, so the refusal comes from the disagreement with the sku
    // and not from a code conflict.
    expect_error(call_json("PATCH", target, owner(), {{"code", "w-2"}, {"sku", "w-3"}}), 400, "VALIDATION_FAILED",
                 "code and sku must match when both are supplied", "sku");
    // The item is archived by now, yet PATCH still reaches this check: archiving does not close an
    // item to edits.
    expect_error(call_json("PATCH", target, owner(), {{"item_type", "service"}}), 400, "VALIDATION_FAILED",
                 "item_type cannot be changed after creation", "item_type");
    // An archived stock record takes no movement.
    expect_error(call_json("POST", book.items + "/W-2:issue", owner(), {{"quantity", 1}}), 400,
                 "INVENTORY_ITEM_INACTIVE", "inventory item must be active before inventory activity can be posted",
                 "item_id");
}

}  // namespace inventory_routes_e2e_test
