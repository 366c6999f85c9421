#pragma once
// A book whose stock, receivables and payables are held against its ledger: one customer,
// one vendor, the inventory items BOLT and NUT with nothing on hand, every document of one
// day, and the identities that tie the subledgers to the trial balance read back through
// the routes.
#include <gtest/gtest.h>

#include <cstdint>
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

// Everything the identities read, taken at once.
struct SubledgerSnapshot {
    nlohmann::json trial, movements, bolt, nut, invoices, bills, receipts, payments, customer_refunds,
        vendor_refunds, expenses, sales_receipts;
    std::int64_t entries = 0;

    static SubledgerSnapshot of(const SubledgerBook& book) {
        SubledgerSnapshot s;
        s.trial = book.get("/reports/trial-balance?as_of=2026-12-31");
        s.movements = book.get("/inventory-adjustments?limit=500");
        s.bolt = book.get("/items/BOLT");
        s.nut = book.get("/items/NUT");
        s.invoices = book.get("/invoices?limit=500");
        s.bills = book.get("/bills?limit=500");
        s.receipts = book.get("/receipts?limit=500");
        s.payments = book.get("/payments?limit=500");
        s.customer_refunds = book.get("/customer-refunds?limit=500");
        s.vendor_refunds = book.get("/vendor-refunds?limit=500");
        s.expenses = book.get("/expenses?limit=500");
        s.sales_receipts = book.get("/sales-receipts?limit=500");
        s.entries = book.get("/entries?limit=1")["page"]["total_count"].get<std::int64_t>();
        return s;
    }

    // What a refused request must leave as it was: balances, stock, every record's last
    // change and the number of entries.
    std::string fingerprint() const {
        nlohmann::json print = nlohmann::json::array({trial["rows"], bolt, nut, entries});
        for (const nlohmann::json* list : {&movements, &invoices, &bills, &receipts, &payments, &customer_refunds,
                                           &vendor_refunds, &expenses, &sales_receipts})
            for (const nlohmann::json& item : (*list)["items"]) print.push_back(item["updated_at"]);
        return print.dump();
    }
};

inline Decimal money_of(const nlohmann::json& text) { return *Decimal::parse(text.get<std::string>()); }

inline Decimal sum_of(const nlohmann::json& items, const char* key, const char* skip_status = nullptr) {
    Decimal total;
    for (const nlohmann::json& item : items)
        if (!skip_status || item["status"] != skip_status) total += money_of(item[key]);
    return total;
}

// Balance refunds that still stand, drawn from deposits or advances.
inline Decimal standing_balance_refunds(const nlohmann::json& refunds) {
    Decimal total;
    for (const nlohmann::json& refund : refunds)
        if (refund["refund_mode"] == "balance" && refund["status"] != "cancelled") total += money_of(refund["amount_total"]);
    return total;
}

// Every identity between the subledgers and the ledger, as text for each that fails (empty
// when all hold): per item, quantity and value are the sum of its posted movements and no
// value stays on zero units; stock equals the inventory account; receivables and payables
// equal what the documents still owe; deposits and advances equal the unapplied cash plus
// the credit notes' excess less the standing balance refunds; the trial balance ties.
inline std::vector<std::string> subledger_drift(const SubledgerSnapshot& s, const CreditExcess& excess) {
    std::vector<std::string> drift;
    auto expect = [&](const std::string& what, const Decimal& ledger, const Decimal& records) {
        if (ledger != records)
            drift.push_back(what + ": ledger " + ledger.to_fixed(2) + ", records " + records.to_fixed(2));
    };
    // The report refuses a trial balance that does not tie.
    if (!s.trial.contains("rows")) return {"trial balance: " + s.trial.dump()};
    std::map<std::string, Decimal> ledger = SubledgerBook::nets_of(s.trial);
    std::map<std::string, std::pair<Decimal, Decimal>> moved;  // stock record -> quantity, value
    for (const nlohmann::json& row : s.movements["items"]) {
        if (row["status"] != "posted") continue;
        moved[row["inventory_item_id"]].first += money_of(row["quantity_delta"]);
        moved[row["inventory_item_id"]].second += money_of(row["amount_total"]);
    }
    Decimal stock_value;
    for (const nlohmann::json* item : {&s.bolt, &s.nut}) {
        const std::string code = (*item)["code"];
        const Decimal quantity = money_of((*item)["quantity_on_hand"]);
        const Decimal value = money_of((*item)["on_hand_value"]);
        expect(code + " quantity of its movements", moved[(*item)["inventory_item_id"]].first, quantity);
        expect(code + " value of its movements", moved[(*item)["inventory_item_id"]].second, value);
        if (quantity.is_zero() && !value.is_zero()) drift.push_back(code + ": value on zero units");
        stock_value += value;
    }
    expect("inventory 1200", ledger["1200"], stock_value);
    expect("receivables 1100", ledger["1100"], sum_of(s.invoices["items"], "amount_due"));
    expect("payables 2000", -ledger["2000"], sum_of(s.bills["items"], "amount_due"));
    expect("customer deposits 2105", -ledger["2105"],
           sum_of(s.receipts["items"], "unapplied_amount", "cancelled") + excess.customer -
               standing_balance_refunds(s.customer_refunds["items"]));
    expect("vendor advances 1305", ledger["1305"],
           sum_of(s.payments["items"], "unapplied_amount", "cancelled") + excess.vendor -
               standing_balance_refunds(s.vendor_refunds["items"]));
    return drift;
}

inline std::vector<std::string> subledger_drift(const SubledgerBook& book, const CreditExcess& excess) {
    return subledger_drift(SubledgerSnapshot::of(book), excess);
}

}  // namespace corvane::testing
