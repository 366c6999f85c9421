#pragma once
// A book whose stock, receivables and payables are held against its ledger: one customer,
// one vendor, the inventory items BOLT and NUT with nothing on hand, every document of one
// day, and the identities that tie the subledgers to the trial balance read back through
// the routes.
#include <gtest/gtest.h>

#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "decimal/decimal.h"
#include "support/api_client.h"
#include "support/book_setup.h"

namespace corvane::testing {

inline constexpr const char* kSubledgerDay = "2026-03-02";

struct SubledgerBook {
    SubledgerBook() {
        static int books = 0;
        base = "/v1/books/" + create_posting_book(owner(), "SUBLEDGER-" + std::to_string(++books), 2026);
        customer = post_created(base + "/customers", owner(), {{"name", "Kestrel"}})["id"];
        vendor = post_created(base + "/vendors", owner(), {{"name", "Wren"}})["id"];
        for (const char* code : {"BOLT", "NUT"})
            post_created(base + "/items", owner(), {{"item_type", "inventory"}, {"code", code}, {"name", code}});
    }

    ClientResponse post(const std::string& path, const nlohmann::json& body = nlohmann::json::object()) const {
        return call_json("POST", base + path, owner(), body);
    }
    // A 200 or 201 answer's body; any other answer fails the test.
    nlohmann::json ok(const std::string& path, const nlohmann::json& body = nlohmann::json::object()) const {
        const ClientResponse response = post(path, body);
        EXPECT_TRUE(response.status == 200 || response.status == 201) << path << ": " << response.body;
        return body_of(response);
    }
    nlohmann::json get(const std::string& path) const { return body_of(call_json("GET", base + path, owner())); }

    nlohmann::json invoice(const nlohmann::json& lines) const {
        return ok("/invoices", {{"customer_id", customer}, {"issue_date", kSubledgerDay}, {"due_date", "2026-04-30"},
                                {"currency", "USD"}, {"lines", lines}});
    }
    nlohmann::json bill(const nlohmann::json& lines) const {
        return ok("/bills", {{"vendor_id", vendor}, {"issue_date", kSubledgerDay}, {"due_date", "2026-04-30"},
                             {"currency", "USD"}, {"lines", lines}});
    }

    // "quantity / value" of an item's stock.
    std::string stock(const std::string& code) const {
        const nlohmann::json item = get("/items/" + code);
        return item["quantity_on_hand"].get<std::string>() + " / " + item["on_hand_value"].get<std::string>();
    }

    // Net balance (debit minus credit) per account code of a trial balance; accounts
    // without lines are absent.
    static std::map<std::string, Decimal> nets_of(const nlohmann::json& trial_balance) {
        std::map<std::string, Decimal> nets;
        for (const nlohmann::json& row : trial_balance["rows"])
            if (row["code"] != "TOTAL") nets[row["code"]] = *Decimal::parse(row["net"].get<std::string>());
        return nets;
    }
    std::map<std::string, Decimal> balances() const { return nets_of(get("/reports/trial-balance?as_of=2026-12-31")); }

    // The newest posted entry of the source type.
    std::string newest_entry(const std::string& source_type) const {
        const nlohmann::json newest_first = get("/entries?sort_by=created_at&sort_dir=desc&limit=20");
        for (const nlohmann::json& item : newest_first["items"])
            if (item["source_type"] == source_type) return item["id"];
        ADD_FAILURE() << "no " << source_type << " entry";
        return "";
    }
    // The entry that reversed the entry.
    std::string reversal_of(const std::string& entry_id) const {
        const nlohmann::json entry = get("/entries/" + entry_id);
        return entry["reversed_by_entry_id"].is_string() ? entry["reversed_by_entry_id"].get<std::string>() : "";
    }

    std::string base, customer, vendor;
};

// What a credit note left beside the document: the part its document no longer owed goes
// to customer deposits (invoices) or vendor advances (bills).
struct CreditExcess {
    Decimal customer;
    Decimal vendor;
};

inline Decimal sum_of(const nlohmann::json& items, const char* key, const char* skip_status = nullptr) {
    Decimal total;
    for (const nlohmann::json& item : items)
        if (!skip_status || item["status"] != skip_status) total += *Decimal::parse(item[key].get<std::string>());
    return total;
}

// Balance refunds that still stand, drawn from deposits or advances.
inline Decimal standing_balance_refunds(const nlohmann::json& refunds) {
    Decimal total;
    for (const nlohmann::json& refund : refunds)
        if (refund["refund_mode"] == "balance" && refund["status"] != "cancelled")
            total += *Decimal::parse(refund["amount_total"].get<std::string>());
    return total;
}

// Every identity between the subledgers and the ledger, as text for each that fails (empty
// when all hold): per item, quantity and value are the sum of its posted movements and no
// value stays on zero units; stock equals the inventory account; receivables and payables
// equal what the documents still owe; deposits and advances equal the unapplied cash plus
// the credit notes' excess less the standing balance refunds; the trial balance ties.
inline std::vector<std::string> subledger_drift(const SubledgerBook& book, const CreditExcess& excess) {
    std::vector<std::string> drift;
    auto expect = [&](const std::string& what, const Decimal& ledger, const Decimal& records) {
        if (ledger != records) drift.push_back(what + ": ledger " + ledger.to_fixed(2) + ", records " + records.to_fixed(2));
    };
    const ClientResponse trial = call_json("GET", book.base + "/reports/trial-balance?as_of=2026-12-31", owner());
    if (trial.status != 200) return {"trial balance: " + trial.body};
    std::map<std::string, Decimal> ledger = SubledgerBook::nets_of(body_of(trial));

    std::map<std::string, std::pair<Decimal, Decimal>> moved;  // stock record -> quantity, value
    const nlohmann::json movements = book.get("/inventory-adjustments?limit=500");
    for (const nlohmann::json& row : movements["items"]) {
        if (row["status"] != "posted") continue;
        auto& [quantity, value] = moved[row["inventory_item_id"]];
        quantity += *Decimal::parse(row["quantity_delta"].get<std::string>());
        value += *Decimal::parse(row["amount_total"].get<std::string>());
    }
    Decimal stock_value;
    for (const char* code : {"BOLT", "NUT"}) {
        const nlohmann::json item = book.get(std::string("/items/") + code);
        const Decimal quantity = *Decimal::parse(item["quantity_on_hand"].get<std::string>());
        const Decimal value = *Decimal::parse(item["on_hand_value"].get<std::string>());
        const auto& [moved_quantity, moved_value] = moved[item["inventory_item_id"]];
        expect(std::string(code) + " quantity (movements)", moved_quantity, quantity);
        expect(std::string(code) + " value (movements)", moved_value, value);
        if (quantity.is_zero() && !value.is_zero()) drift.push_back(std::string(code) + ": value on zero units");
        stock_value += value;
    }
    expect("inventory 1200", ledger["1200"], stock_value);
    expect("receivables 1100", ledger["1100"], sum_of(book.get("/invoices?limit=500")["items"], "amount_due"));
    expect("payables 2000", -ledger["2000"], sum_of(book.get("/bills?limit=500")["items"], "amount_due"));
    expect("customer deposits 2105", -ledger["2105"],
           sum_of(book.get("/receipts?limit=500")["items"], "unapplied_amount", "cancelled") + excess.customer -
               standing_balance_refunds(book.get("/customer-refunds?limit=500")["items"]));
    expect("vendor advances 1305", ledger["1305"],
           sum_of(book.get("/payments?limit=500")["items"], "unapplied_amount", "cancelled") + excess.vendor -
               standing_balance_refunds(book.get("/vendor-refunds?limit=500")["items"]));
    return drift;
}

}  // namespace corvane::testing
