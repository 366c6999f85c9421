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
#include <set>
#include <utility>
#include <string>
#include <vector>

#include "decimal/decimal.h"
#include "support/api_client.h"
#include "support/book_setup.h"

namespace corvane::testing {

inline constexpr const char* kSubledgerDay = "2026-03-02";

struct SubledgerBook {
    // `scale`: the policy's, its default when none.
    explicit SubledgerBook(std::optional<int> scale = std::nullopt) {
        static int books = 0;
        base = "/v1/books/" + create_posting_book(owner(), "SUBLEDGER-" + std::to_string(++books), 2026, "light", "USD",
                                                  scale);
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

// What credit notes left beside their documents, per party id and currency: the part a
// document no longer owed goes to customer deposits (invoices) or vendor advances (bills).
using PartyAmounts = std::map<std::pair<std::string, std::string>, Decimal>;
struct CreditExcess {
    PartyAmounts customer;
    PartyAmounts vendor;
};

// Source-amount nets (debit minus credit) of the posted lines per account code and source
// currency, for the accounts the subledgers tie to.
inline std::map<std::pair<std::string, std::string>, Decimal> subledger_source_nets(const SubledgerBook& book) {
    std::map<std::pair<std::string, std::string>, Decimal> nets;
    auto conn = open_shared_database();
    auto lines = conn->prepare(R"SQL(
        SELECT a.code, l.source_currency, l.debit_source, l.credit_source
        FROM journal_lines l JOIN journal_entries e ON e.id = l.entry_id JOIN accounts a ON a.id = l.account_id
        WHERE e.book_id = ?1 AND e.status IN ('posted', 'reversed') AND a.code IN ('1100', '2000', '2105', '1305'))SQL");
    lines.bind(1, book.base.substr(std::string("/v1/books/").size()));
    while (lines.step())
        nets[{lines.column_text(0), lines.column_text(1)}] +=
            *Decimal::parse(lines.column_text(2)) - *Decimal::parse(lines.column_text(3));
    return nets;
}

// Everything the identities read, taken at once.
struct SubledgerSnapshot {
    nlohmann::json trial, movements, bolt, nut, invoices, bills, receipts, payments, customer_refunds,
        vendor_refunds, expenses, sales_receipts;
    std::map<std::pair<std::string, std::string>, Decimal> source;  // see subledger_source_nets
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
        s.source = subledger_source_nets(book);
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

// What each party holds per currency on one side: its cash documents' unapplied cash (not
// cancelled) and its credit notes' excess, less the balance refunds that still stand.
inline PartyAmounts party_deposits(const nlohmann::json& cash, const nlohmann::json& refunds, const char* party_key,
                                   const PartyAmounts& excess) {
    PartyAmounts held = excess;
    for (const nlohmann::json& item : cash)
        if (item["status"] != "cancelled")
            held[{item[party_key], item["currency"]}] += money_of(item["unapplied_amount"]);
    for (const nlohmann::json& refund : refunds)
        if (refund["refund_mode"] == "balance" && refund["status"] != "cancelled")
            held[{refund[party_key], refund["currency"]}] -= money_of(refund["amount_total"]);
    return held;
}

// Every identity between the subledgers and the ledger, as text for each that fails (empty
// when all hold): per item, quantity and value are the sum of its posted movements and no
// value stays on zero units; stock equals the inventory account; per currency, in source
// amounts, receivables and payables equal what the documents still owe and deposits and
// advances equal the sum of what each party holds; no party holds less than nothing; the
// trial balance ties.
inline std::vector<std::string> subledger_drift(const SubledgerSnapshot& s, const CreditExcess& excess) {
    std::vector<std::string> drift;
    auto expect = [&](const std::string& what, const Decimal& ledger, const Decimal& records) {
        if (ledger != records)
            drift.push_back(what + ": ledger " + ledger.to_string() + ", records " + records.to_string());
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

    // Per currency, what the records say each account holds on its normal side.
    std::map<std::pair<std::string, std::string>, Decimal> records;  // account code, currency
    std::set<std::string> currencies;
    for (const auto& [key, net] : s.source) currencies.insert(key.second);
    for (const nlohmann::json& invoice : s.invoices["items"])
        records[{"1100", invoice["currency"]}] += money_of(invoice["amount_due"]);
    for (const nlohmann::json& bill : s.bills["items"])
        records[{"2000", bill["currency"]}] += money_of(bill["amount_due"]);
    const auto add_held = [&](const std::string& code, const std::string& what, const PartyAmounts& held) {
        for (const auto& [party, amount] : held) {
            records[{code, party.second}] += amount;
            if (amount.is_negative())
                drift.push_back(what + " of " + party.first + " in " + party.second + " below zero: " +
                                amount.to_fixed(2));
        }
    };
    add_held("2105", "customer deposits",
             party_deposits(s.receipts["items"], s.customer_refunds["items"], "customer_id", excess.customer));
    add_held("1305", "vendor advances",
             party_deposits(s.payments["items"], s.vendor_refunds["items"], "vendor_id", excess.vendor));
    for (const auto& [key, amount] : records) currencies.insert(key.second);
    static const std::pair<const char*, bool> kAccounts[] = {
        {"1100", true}, {"2000", false}, {"2105", false}, {"1305", true}};
    for (const std::string& currency : currencies)
        for (const auto& [code, debit_normal] : kAccounts) {
            const auto found = s.source.find({code, currency});
            const Decimal net = found == s.source.end() ? Decimal() : found->second;
            expect(std::string(code) + " in " + currency, debit_normal ? net : -net, records[{code, currency}]);
        }
    return drift;
}

inline std::vector<std::string> subledger_drift(const SubledgerBook& book, const CreditExcess& excess) {
    return subledger_drift(SubledgerSnapshot::of(book), excess);
}

}  // namespace corvane::testing
