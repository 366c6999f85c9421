/*
 * Builds a book through the service's own routes and then drives its bills and receipts the same
 * way, so a test sees only what a client would. The constructor leaves the book's path in base and
 * the ids in vin and vendor; the payload helpers fill these in and the request helpers post under
 * base. Some calls hand back the raw response, for tests that expect a refusal, and others the
 * JSON body of a success. After any steps, expect_consistent reads bills, receipts, ledger and
 * stock afresh and compares them.
 */
#pragma once
// A payables book for end-to-end tests of bills and purchase receipts: a light USD book
// for 2026, input VAT of 8% on 1400 ("VIN"), one vendor, and the inventory item BOLT with
// nothing on hand, with the calls its tests make.
#include <gtest/gtest.h>

#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "decimal/decimal.h"
#include "support/api_client.h"
#include "support/book_ledger.h"
#include "support/book_setup.h"

namespace corvane::testing {

using EntryLayout = std::vector<std::string>;

// One light USD book per test: 2026, input VAT of 8% on 1400, one vendor, BOLT in stock
// management with nothing on hand.
struct PayablesBook {
    PayablesBook() {
        // Counts across the whole test process, so codes run PAYABLES-1, PAYABLES-2 and no two
        // books share one.
        static int books = 0;
        const std::string company = create_company({{"name", "Payables Co"}})["id"];
        // Every later request is built on this path, so the book comes before the rest of the
        // setup.
        base = "/v1/books/" + create_book({{"company_id", company},
                                           {"code", "PAYABLES-" + std::to_string(++books)},
                                           {"name", "Payables"},
                                           {"approval_level", "light"}})["id"]
                                  .get<std::string>();
        post_created(base + "/policies", owner(),
                     {{"effective_from", "2026-01-01"}, {"functional_currency", "USD"}, {"presentation_currency", "USD"}});
        post_created(base + "/fiscal-years", owner(), {{"start_date", "2026-01-01"}, {"end_date", "2026-12-31"}});
        // The account is created while the arguments are evaluated, so 1400 exists before the tax
        // code that refers to it.
        vin = create_book_tax_code(base, owner(), "VIN", "Input VAT 8", "0.08", "purchase",
                                   create_book_account(base, "1400", "Input VAT", "asset", "debit", "tax_receivable"));
        vendor = post_created(base + "/vendors", owner(), {{"name", "Bolt Supply"}})["id"];
        post_created(base + "/items", owner(), {{"item_type", "inventory"}, {"code", "BOLT"}, {"name", "Bolt"}});
    }

    std::string account(const std::string& code, const std::string& name, const std::string& type,
                        const std::string& category) const {
        // The normal side follows from the type alone: "expense" gives debit, "liability" gives
        // credit. An account whose balance runs against its type can't be made here.
        return create_book_account(base, code, name, type, type == "asset" || type == "expense" ? "debit" : "credit",
                                   category);
    }

    nlohmann::json bill_payload(const std::string& issue, const std::string& due, const nlohmann::json& lines) const {
        return {{"vendor_id", vendor}, {"issue_date", issue}, {"due_date", due}, {"currency", "USD"}, {"lines", lines}};
    }
    ClientResponse create(const nlohmann::json& payload) const { return call_json("POST", base + "/bills", owner(), payload); }
    nlohmann::json created(const nlohmann::json& payload) const { return post_created(base + "/bills", owner(), payload); }
    // The action is joined to the id by a colon, as in "/bills/{id}:{action}", and an empty object
    // is sent when the test gives no body.
    ClientResponse act(const std::string& id, const std::string& action, const nlohmann::json& body = nlohmann::json::object()) const {
        return call_json("POST", base + "/bills/" + id + ":" + action, owner(), body);
    }
    nlohmann::json acted(const std::string& id, const std::string& action, const nlohmann::json& body = nlohmann::json::object()) const {
        ClientResponse response = act(id, action, body);
        // This expectation doesn't stop the test, so after a refusal the caller goes on with the
        // error's body.
        EXPECT_EQ(response.status, 200) << action << ": " << response.body;
        return body_of(response);
    }
    nlohmann::json get(const std::string& id) const { return body_of(call_json("GET", base + "/bills/" + id, owner())); }
    EntryLayout layout_of(const nlohmann::json& entry_id) const { return book_entry_layout(base, book_entry(base, entry_id)); }

    // The newest entry of the book with this source type.
    nlohmann::json latest_entry(const std::string& source_type) const {
        // The loop takes the first match, which is the newest only because of this sort order. One
        // request is made, so only the items in that answer are searched.
        const nlohmann::json newest_first = body_of(call_json("GET", base + "/entries?sort_by=created_at&sort_dir=desc", owner()));
        for (const nlohmann::json& item : newest_first["items"])
            if (item["source_type"] == source_type) return book_entry(base, item["id"]);
        // ADD_FAILURE records the failure without leaving the function, hence the empty object
        // below.
        ADD_FAILURE() << "no " << source_type << " entry";
        return nlohmann::json::object();
    }

    nlohmann::json receipt_payload(const std::string& date, const nlohmann::json& lines) const {
        return {{"vendor_id", vendor}, {"receipt_date", date}, {"currency", "USD"}, {"lines", lines}};
    }
    ClientResponse receive(const nlohmann::json& payload) const {
        return call_json("POST", base + "/purchase-receipts", owner(), payload);
    }
    nlohmann::json receipt(const std::string& id) const {
        return body_of(call_json("GET", base + "/purchase-receipts/" + id, owner()));
    }

    nlohmann::json received(const nlohmann::json& payload) const {
        return post_created(base + "/purchase-receipts", owner(), payload);
    }
    ClientResponse act_on_receipt(const std::string& id, const std::string& action,
                                  const nlohmann::json& body = nlohmann::json::object()) const {
        return call_json("POST", base + "/purchase-receipts/" + id + ":" + action, owner(), body);
    }

    // The payables side agrees with itself: a receipt is "billed" exactly when a bill that
    // is not void names it and it names that bill; clearing holds the unbilled receipts,
    // payables what the bills still owe, inventory the value of BOLT.
    void expect_consistent() const {
        const nlohmann::json bills = body_of(call_json("GET", base + "/bills", owner()))["items"];
        const nlohmann::json receipts = body_of(call_json("GET", base + "/purchase-receipts", owner()))["items"];
        Decimal owed, unbilled;
        std::map<std::string, std::string> named_by;
        for (const nlohmann::json& bill : bills) {
            // Added before the void check, so void bills count too: the comparison with 2000 holds
            // only if they owe nothing.
            owed += *Decimal::parse(bill["amount_due"].get<std::string>());
            if (bill["status"] == "void") continue;
            for (const nlohmann::json& receipt_id : bill["purchase_receipt_ids"]) named_by[receipt_id] = bill["id"];
        }
        for (const nlohmann::json& receipt : receipts) {
            SCOPED_TRACE(receipt["purchase_receipt_number"].get<std::string>());
            const auto named = named_by.find(receipt["id"]);
            if (receipt["status"] == "billed") {
                // Leaves the function when no bill names the receipt; otherwise the next line
                // would read through the end iterator.
                ASSERT_NE(named, named_by.end());
                EXPECT_EQ(receipt["linked_bill_id"], named->second);
            } else {
                EXPECT_EQ(named, named_by.end());
                EXPECT_EQ(receipt["linked_bill_id"], nullptr);
            }
            if (receipt["status"] == "received") unbilled += *Decimal::parse(receipt["amount_total"].get<std::string>());
        }
        // Not const, because operator[] adds an account the ledger lacks, with the same default
        // Decimal the sums start from.
        std::map<std::string, Decimal> ledger = book_ledger(base);
        const nlohmann::json item = body_of(call_json("GET", base + "/items/BOLT", owner()));
        // Credit balances are negative in this ledger: receipts of 35.00 still unbilled must show
        // as -35.00 on 2205. Inventory is a debit balance and is compared without the sign change.
        EXPECT_EQ(ledger["2205"], -unbilled);
        EXPECT_EQ(ledger["2000"], -owed);
        EXPECT_EQ(ledger["1200"], *Decimal::parse(item["on_hand_value"].get<std::string>()));
    }

    // Joins quantity and value as the service writes them, so an expected text must match their
    // decimal places too.
    std::string bolt_stock() const {
        const nlohmann::json item = body_of(call_json("GET", base + "/items/BOLT", owner()));
        return item["quantity_on_hand"].get<std::string>() + " / " + item["on_hand_value"].get<std::string>();
    }

    std::string base, vin, vendor;
};

inline nlohmann::json courier(const std::string& amount, const std::string& tax_code) {
    return {{"description", "Courier"}, {"amount_total", amount}, {"tax_code_id", tax_code}, {"tax_claimable_ratio", "0.5"}};
}

// bolt(10) is ten pieces at 3.50, or 35.00 before tax. Without a tax code the key is left out, not
// sent empty.
inline nlohmann::json bolt(int quantity, const std::string& tax_code = "") {
    nlohmann::json line = {{"item_id", "BOLT"}, {"quantity", quantity}, {"unit_price", "3.50"}};
    if (!tax_code.empty()) line["tax_code_id"] = tax_code;
    return line;
}


}  // namespace corvane::testing
