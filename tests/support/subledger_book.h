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
#include <sstream>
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

// The codes of the accounts the subledgers tie to: the service's defaults unless a preset's
// chart gave the book others.
struct SubledgerAccounts {
    std::string receivables = "1100", payables = "2000", deposits = "2105", advances = "1305", inventory = "1200";
};

// Source-amount nets (debit minus credit) of the posted lines per account code and source
// currency, for the accounts the subledgers tie to, of the book at base ("/v1/books/{id}").
// `remeasurement_aside` leaves out the FX remeasurement runs and their reversals, whose lines
// move functional amounts that no document owes.
inline std::map<std::pair<std::string, std::string>, Decimal> subledger_source_nets(
    const std::string& base, const SubledgerAccounts& accounts = {}, bool remeasurement_aside = false) {
    std::map<std::pair<std::string, std::string>, Decimal> nets;
    auto conn = open_shared_database();
    auto lines = conn->prepare(R"SQL(
        SELECT a.code, l.source_currency, l.debit_source, l.credit_source
        FROM journal_lines l JOIN journal_entries e ON e.id = l.entry_id JOIN accounts a ON a.id = l.account_id
        WHERE e.book_id = ?1 AND e.status IN ('posted', 'reversed') AND a.code IN (?2, ?3, ?4, ?5)
          AND NOT (?6 AND (e.source_type = 'fx_remeasurement' OR coalesce(e.reverses_entry_id, '') IN (
                SELECT r.id FROM journal_entries r WHERE r.book_id = ?1 AND r.source_type = 'fx_remeasurement'))))SQL");
    lines.bind(1, base.substr(std::string("/v1/books/").size()));
    lines.bind(2, accounts.receivables);
    lines.bind(3, accounts.payables);
    lines.bind(4, accounts.deposits);
    lines.bind(5, accounts.advances);
    lines.bind(6, static_cast<std::int64_t>(remeasurement_aside));
    while (lines.step())
        nets[{lines.column_text(0), lines.column_text(1)}] +=
            *Decimal::parse(lines.column_text(2)) - *Decimal::parse(lines.column_text(3));
    return nets;
}

// Cash put against the receivables or payables account without a document: the part of a
// receipt or payment (not cancelled) that is neither applied nor kept unapplied, per account
// code and currency, on the account's normal side.
inline std::map<std::pair<std::string, std::string>, Decimal> cash_on_account(const std::string& base,
                                                                              const SubledgerAccounts& accounts) {
    std::map<std::pair<std::string, std::string>, Decimal> on_account;
    auto conn = open_shared_database();
    auto cash = conn->prepare(R"SQL(
        SELECT 'r', c.currency, c.amount_total, c.unapplied_amount,
               (SELECT group_concat(a.amount_applied, ' ') FROM receipt_applications a WHERE a.receipt_id = c.id)
        FROM receipts c WHERE c.book_id = ?1 AND c.status NOT IN ('cancelled', 'void')
        UNION ALL
        SELECT 'p', c.currency, c.amount_total, c.unapplied_amount,
               (SELECT group_concat(a.amount_applied, ' ') FROM payment_applications a WHERE a.payment_id = c.id)
        FROM payments c WHERE c.book_id = ?1 AND c.status NOT IN ('cancelled', 'void'))SQL");
    cash.bind(1, base.substr(std::string("/v1/books/").size()));
    while (cash.step()) {
        Decimal rest = *Decimal::parse(cash.column_text(2)) - *Decimal::parse(cash.column_text(3));
        if (!cash.is_null(4)) {
            std::istringstream applied(cash.column_text(4));
            for (std::string amount; applied >> amount;) rest -= *Decimal::parse(amount);
        }
        const std::string& code = cash.column_text(0) == "r" ? accounts.receivables : accounts.payables;
        if (!rest.is_zero()) on_account[{code, cash.column_text(1)}] -= rest;
    }
    return on_account;
}

// Everything the identities read, taken at once.
struct SubledgerSnapshot {
    nlohmann::json trial, movements, invoices, bills, receipts, payments, customer_refunds, vendor_refunds, expenses,
        sales_receipts;
    std::vector<nlohmann::json> items;  // the book's inventory items
    std::map<std::pair<std::string, std::string>, Decimal> source;  // see subledger_source_nets
    std::int64_t entries = 0;
    SubledgerAccounts accounts;
    std::map<std::pair<std::string, std::string>, Decimal> on_account;  // see cash_on_account, when asked for

    static SubledgerSnapshot of(const SubledgerBook& book) { return of(book.base, {"BOLT", "NUT"}); }

    // The book at base ("/v1/books/{id}"), read as the owner, with the inventory items of the codes.
    static SubledgerSnapshot of(const std::string& base, const std::vector<std::string>& item_codes,
                                const SubledgerAccounts& accounts = {}) {
        const auto get = [&](const std::string& path) { return body_of(call_json("GET", base + path, owner())); };
        SubledgerSnapshot s;
        s.trial = get("/reports/trial-balance?as_of=2026-12-31");
        s.movements = get("/inventory-adjustments?limit=500");
        for (const std::string& code : item_codes) s.items.push_back(get("/items/" + code));
        s.invoices = get("/invoices?limit=500");
        s.bills = get("/bills?limit=500");
        s.receipts = get("/receipts?limit=500");
        s.payments = get("/payments?limit=500");
        s.customer_refunds = get("/customer-refunds?limit=500");
        s.vendor_refunds = get("/vendor-refunds?limit=500");
        s.expenses = get("/expenses?limit=500");
        s.sales_receipts = get("/sales-receipts?limit=500");
        s.entries = get("/entries?limit=1")["page"]["total_count"].get<std::int64_t>();
        s.source = subledger_source_nets(base, accounts);
        s.accounts = accounts;
        return s;
    }

    // What a refused request must leave as it was: balances, stock, every record's last
    // change and the number of entries.
    std::string fingerprint() const {
        nlohmann::json print = nlohmann::json::array({trial["rows"]});
        for (const nlohmann::json& item : items) print.push_back(item);
        print.push_back(entries);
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
    for (const nlohmann::json& item : s.items) {
        const std::string code = item["code"];
        const Decimal quantity = money_of(item["quantity_on_hand"]);
        const Decimal value = money_of(item["on_hand_value"]);
        expect(code + " quantity of its movements", moved[item["inventory_item_id"]].first, quantity);
        expect(code + " value of its movements", moved[item["inventory_item_id"]].second, value);
        if (quantity.is_zero() && !value.is_zero()) drift.push_back(code + ": value on zero units");
        stock_value += value;
    }
    const SubledgerAccounts& codes = s.accounts;
    expect("inventory " + codes.inventory, ledger[codes.inventory], stock_value);

    // Per currency, what the records say each account holds on its normal side.
    std::map<std::pair<std::string, std::string>, Decimal> records;  // account code, currency
    std::set<std::string> currencies;
    for (const auto& [key, net] : s.source) currencies.insert(key.second);
    for (const nlohmann::json& invoice : s.invoices["items"])
        records[{codes.receivables, invoice["currency"]}] += money_of(invoice["amount_due"]);
    for (const nlohmann::json& bill : s.bills["items"])
        records[{codes.payables, bill["currency"]}] += money_of(bill["amount_due"]);
    for (const auto& [key, amount] : s.on_account) records[key] += amount;
    const auto add_held = [&](const std::string& code, const std::string& what, const PartyAmounts& held) {
        for (const auto& [party, amount] : held) {
            records[{code, party.second}] += amount;
            if (amount.is_negative())
                drift.push_back(what + " of " + party.first + " in " + party.second + " below zero: " +
                                amount.to_string());
        }
    };
    add_held(codes.deposits, "customer deposits",
             party_deposits(s.receipts["items"], s.customer_refunds["items"], "customer_id", excess.customer));
    add_held(codes.advances, "vendor advances",
             party_deposits(s.payments["items"], s.vendor_refunds["items"], "vendor_id", excess.vendor));
    for (const auto& [key, amount] : records) currencies.insert(key.second);
    const std::pair<std::string, bool> sides[] = {
        {codes.receivables, true}, {codes.payables, false}, {codes.deposits, false}, {codes.advances, true}};
    for (const std::string& currency : currencies)
        for (const auto& [code, debit_normal] : sides) {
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
