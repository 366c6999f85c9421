// Books kept in yen (scale 0), at one place, in dollars and in dinars (scale 3), through every
// flow: after each step every document equals its entry, what documents owe and what parties
// hold add up to their accounts, stock to the inventory account, a schedule posts exactly its
// total, a filed return leaves the tax accounts at zero, every document settles exactly, and
// the reports print at the book's scale. The amounts are chosen so that rounding at the scale
// matters: half a unit beyond it, tax of half a unit, thirds.
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "decimal/money.h"
#include "support/book_ledger.h"
#include "support/book_setup.h"
#include "support/subledger_book.h"
#include "support/whole_book.h"

namespace corvane::money_at_book_scale_e2e_test {

using nlohmann::json;
using testing::BookMoney;
using testing::ServerClient;

struct BookScale {
    const char* name;
    const char* currency;
    std::uint32_t scale;
};

void PrintTo(const BookScale& book, std::ostream* out) { *out << book.currency << " at scale " << book.scale; }

constexpr BookScale kScales[] = {
    {"Yen", "JPY", 0}, {"OnePlace", "XTS", 1}, {"Dollars", "USD", 2}, {"Dinars", "KWD", 3}};

constexpr const char* kForeign = "EUR";

Decimal decimal_of(const json& value) {
    if (value.is_string())
        if (const auto parsed = Decimal::parse(value.get<std::string>())) return *parsed;
    ADD_FAILURE() << "not a decimal text: " << value;
    return Decimal();
}

// Drift found by a check, one text per identity that fails.
using Drift = std::vector<std::string>;

class MoneyAtBookScale : public ::testing::TestWithParam<BookScale> {
protected:
    std::uint32_t scale() const { return GetParam().scale; }
    std::string currency() const { return GetParam().currency; }

    // The digits with the point placed so that one digit stands beyond the book's scale:
    // beyond("1005") is 100.5 in yen, 1.005 in dollars, 0.1005 in dinars.
    std::string beyond(const std::string& digits) const {
        const std::size_t places = scale() + 1;
        std::string padded = std::string(places + 1 > digits.size() ? places + 1 - digits.size() : 0, '0') + digits;
        return padded.insert(padded.size() - places, ".");
    }
    // The digits as an amount at the scale: at("12345") is 12345 yen, 123.45 dollars, 12.345 dinars.
    std::string at(const std::string& digits) const {
        std::string padded = std::string(scale() + 1 > digits.size() ? scale() + 1 - digits.size() : 0, '0') + digits;
        return scale() == 0 ? padded : padded.insert(padded.size() - scale(), ".");
    }
    Decimal kept(const std::string& amount) const { return round_money(*Decimal::parse(amount), scale()); }
    std::string text(const Decimal& amount) const { return money_text(amount, scale()); }

    json get(const std::string& path) const { return client().ok("GET", book_.base + path); }
    json post(const std::string& path, const json& body = json::object()) const {
        return client().ok("POST", book_.base + path, body);
    }
    std::string id_of_post(const std::string& path, const json& body) const { return post(path, body).value("id", ""); }
    static ServerClient client() { return ServerClient(testing::shared_server(), testing::owner()); }

    const std::string& account_id(const std::string& code) {
        if (!account_ids_.count(code))
            for (const auto& [id, account_code] : testing::book_account_codes(book_.base))
                account_ids_[account_code] = id;
        return account_ids_[code];
    }
    std::string account_code(const std::string& id) {
        if (!account_codes_.count(id)) account_codes_ = testing::book_account_codes(book_.base);
        return account_codes_.count(id) ? account_codes_[id] : id;
    }

    // ---- the identities ---------------------------------------------------------------

    // What credit notes left on customer deposits and vendor advances, per currency, read
    // from their entries (what a note leaves there is its excess over what was due).
    testing::CreditExcess credit_excess(const testing::SubledgerAccounts& accounts) const {
        testing::CreditExcess excess;
        auto conn = testing::open_shared_database();
        auto lines = conn->prepare(R"SQL(
            SELECT a.code, l.source_currency, l.debit_source, l.credit_source
            FROM journal_lines l JOIN journal_entries e ON e.id = l.entry_id JOIN accounts a ON a.id = l.account_id
            WHERE e.book_id = ?1 AND e.source_type = 'credit_note' AND e.status IN ('posted', 'reversed')
              AND a.code IN (?2, ?3))SQL");
        lines.bind(1, book_id());
        lines.bind(2, accounts.deposits);
        lines.bind(3, accounts.advances);
        while (lines.step()) {
            const Decimal debit = *Decimal::parse(lines.column_text(2)), credit = *Decimal::parse(lines.column_text(3));
            if (lines.column_text(0) == accounts.deposits)
                excess.customer[{"credit notes", lines.column_text(1)}] += credit - debit;
            else excess.vendor[{"credit notes", lines.column_text(1)}] += debit - credit;
        }
        // A schedule deferred from a receipt or payment recognises what its party held.
        for (const auto& [list, party_key, held] : {std::tuple{"/receipts", "customer_id", &excess.customer},
                                                    std::tuple{"/payments", "vendor_id", &excess.vendor}})
            for (const json& cash : get(std::string(list) + "?limit=500").value("items", json::array()))
                for (const json& schedule : cash.value("linked_recognition_schedules", json::array()))
                    (*held)[{cash[party_key], cash["currency"]}] -= decimal_of(schedule["recognized_amount"]);
        return excess;
    }

    // The accounts the book's documents and stock post to (a preset's chart names its own).
    testing::SubledgerAccounts subledger_accounts() {
        testing::SubledgerAccounts accounts;
        const auto from = [&](const char* list, const char* field, std::string& code) {
            const json items = get(std::string(list) + "?limit=1").value("items", json::array());
            if (!items.empty() && items[0][field].is_string()) code = account_code(items[0][field]);
        };
        from("/invoices", "ar_account_id", accounts.receivables);
        from("/bills", "ap_account_id", accounts.payables);
        from("/receipts", "unapplied_account_id", accounts.deposits);
        from("/payments", "unapplied_account_id", accounts.advances);
        const json bolt = get("/items/BOLT");
        if (bolt["inventory_account_id"].is_string()) accounts.inventory = account_code(bolt["inventory_account_id"]);
        return accounts;
    }

    // Each document's own entry posts its total on its control, cash or bank account.
    Drift documents_against_entries() {
        struct Kind {
            const char* list;
            const char* account_field;
            bool debit;
            const char* total_field;
        };
        static const Kind kinds[] = {
            {"/invoices", "ar_account_id", true, "gross_amount_total"},
            {"/bills", "ap_account_id", false, "gross_amount_total"},
            {"/receipts", "deposit_account", true, "amount_total"},
            {"/payments", "funding_account", false, "amount_total"},
            {"/sales-receipts", "cash_account_id", true, "gross_amount_total"},
            {"/expenses", "funding_account_id", false, "gross_amount_total"},
            {"/customer-refunds", "funding_account_id", false, "gross_amount_total"},
            {"/vendor-refunds", "funding_account_id", true, "gross_amount_total"},
            {"/transfers", "from_account_id", false, "amount"},
            {"/bank-deposits", "bank_account_id", true, "amount"},
            {"/settlements", "bank_account_id", true, "net_amount"},
        };
        Drift drift;
        for (const Kind& kind : kinds)
            for (const json& document : get(std::string(kind.list) + "?limit=500").value("items", json::array())) {
                if (!document["journal_entry_id"].is_string()) continue;
                // Cash documents name their account by code, the others by id.
                std::string account = document.value(kind.account_field, "");
                if (account_code(account) == account) account = account_id(account);
                const json entry = get("/entries/" + document["journal_entry_id"].get<std::string>());
                Decimal posted;
                for (const json& line : entry.value("lines", json::array()))
                    if (line["account_id"] == account)
                        posted += decimal_of(line["debit_source"]) - decimal_of(line["credit_source"]);
                if (!kind.debit) posted = -posted;
                const Decimal total = decimal_of(document[kind.total_field]);
                if (posted != total)
                    drift.push_back(std::string(kind.list) + " " + document.value("id", "") + " " + kind.total_field +
                                    " " + total.to_string() + ", its entry posts " + posted.to_string());
            }
        for (const json& run : get("/payroll-runs?limit=500").value("items", json::array())) {
            if (!run["journal_entry_id"].is_string()) continue;
            const json entry = get("/entries/" + run["journal_entry_id"].get<std::string>());
            Decimal debits;
            for (const json& line : entry.value("lines", json::array())) debits += decimal_of(line["debit_source"]);
            const Decimal cost = decimal_of(run["gross_pay"]) + decimal_of(run["employer_tax"]);
            if (debits != cost)
                drift.push_back("payroll run " + run.value("id", "") + " costs " + cost.to_string() +
                                ", its entry debits " + debits.to_string());
        }
        return drift;
    }

    // A schedule's lines add up to its total, its posted lines to what it recognised.
    Drift schedules_post_their_totals() {
        Drift drift;
        for (const json& listed : get("/recognition-schedules?limit=500").value("items", json::array())) {
            const json schedule = get("/recognition-schedules/" + listed["id"].get<std::string>());
            Decimal planned, posted;
            for (const json& line : schedule.value("lines", json::array())) {
                if (line["status"] == "cancelled") continue;
                planned += decimal_of(line["amount_total"]);
                if (line["status"] == "posted") posted += decimal_of(line["amount_total"]);
            }
            const Decimal total = decimal_of(schedule["amount_total"]);
            if (schedule["status"] != "cancelled" && planned != total)
                drift.push_back("schedule " + schedule.value("name", "") + " plans " + planned.to_string() + " of " +
                                total.to_string());
            if (posted != decimal_of(schedule["recognized_amount"]))
                drift.push_back("schedule " + schedule.value("name", "") + " posted " + posted.to_string() +
                                ", recognised " + schedule["recognized_amount"].dump());
            if (decimal_of(schedule["recognized_amount"]) + decimal_of(schedule["remaining_amount"]) != total &&
                schedule["status"] != "cancelled")
                drift.push_back("schedule " + schedule.value("name", "") + " recognised and remaining miss " +
                                total.to_string());
        }
        return drift;
    }

    // Every money figure of the answer printed with exactly `places` (the book's scale unless
    // said): decimal texts under keys that are not rates, quantities, unit costs or amounts in
    // a source currency.
    void expect_printed_at_scale(const json& answer, const std::string& what) const {
        expect_printed_at(answer, what, scale());
    }
    // Each document of the list at the places of its currency: the scale, a foreign one's own
    // minor units.
    void expect_documents_at_scale(const json& list, const std::string& what) const {
        for (const json& document : list.value("items", json::array()))
            expect_printed_at(document, what + " " + document.value("id", ""),
                              currency_places(scale(), document.value("currency", ""), currency()));
    }
    void expect_printed_at(const json& answer, const std::string& what, std::uint32_t places) const {
        static const std::regex decimal_text(R"(-?[0-9]+\.([0-9]+))");
        static const std::regex not_money(R"(rate|ratio|quantity|unit_cost|unit_price|percent|source|exchange)");
        std::vector<std::string> wrong;
        const std::function<void(const json&, const std::string&)> walk = [&](const json& value,
                                                                              const std::string& key) {
            if (value.is_object())
                for (const auto& [k, v] : value.items()) walk(v, k);
            else if (value.is_array())
                for (const json& v : value) walk(v, key);
            else if (value.is_string() && !std::regex_search(key, not_money)) {
                std::smatch match;
                const std::string text = value.get<std::string>();
                const bool decimal = std::regex_match(text, match, decimal_text);
                if (decimal && static_cast<std::uint32_t>(match[1].length()) != places)
                    wrong.push_back(key + "=" + text);
            }
        };
        walk(answer, "");
        if (wrong.size() > 5) wrong.resize(5);
        EXPECT_EQ(wrong, std::vector<std::string>{}) << what << " prints money at other places than " << places;
    }

    void expect_ties(const std::string& step) {
        SCOPED_TRACE("after " + step);
        const testing::SubledgerAccounts accounts = subledger_accounts();
        testing::SubledgerSnapshot snapshot = testing::SubledgerSnapshot::of(book_.base, {"BOLT"}, accounts);
        snapshot.on_account = testing::cash_on_account(book_.base, accounts);
        snapshot.source = testing::subledger_source_nets(book_.base, accounts, true);
        EXPECT_EQ(testing::subledger_drift(snapshot, credit_excess(accounts)), Drift{});
        EXPECT_EQ(documents_against_entries(), Drift{});
        EXPECT_EQ(schedules_post_their_totals(), Drift{});
        expect_printed_at_scale(snapshot.trial, "the trial balance");
        for (const auto* list : {&snapshot.invoices, &snapshot.bills, &snapshot.receipts, &snapshot.payments})
            expect_documents_at_scale(*list, "the document");
    }

    // Functional net (debit minus credit) per account code, as of the date.
    std::map<std::string, Decimal> balances_as_of(const std::string& date) const {
        return testing::SubledgerBook::nets_of(get("/reports/trial-balance?as_of=" + date));
    }
    std::string book_id() const { return book_.base.substr(std::string("/v1/books/").size()); }

    // ---- the steps beyond the whole book ------------------------------------------------

    void chart_beyond() {
        customer_ = get("/customers?limit=500")["items"][0]["id"];
        vendor_ = get("/vendors?limit=500")["items"][0]["id"];
        bank_ = account_id("1010");
        euro_bank_ = account_id("1020");
        capital_ = account_id("3001");
        revenue_ = account_id("4001");
        fees_ = account_id("6101");
        tax_settlement_ = account_id("2301");
        const std::string reduced_tax =
            testing::create_book_account(book_.base, "2202", "Reduced Sales Tax", "liability", "credit",
                                         "current_liability");
        for (const json& code : get("/tax-codes?limit=500").value("items", json::array()))
            if (code["code"] == "VAT10") vat_ = code["id"];
            else if (code["code"] == "VIN10") vin_ = code["id"];
        reduced_ = id_of_post("/tax-codes", {{"code", "VAT5"},
                                             {"name", "VAT 5"},
                                             {"rate", "0.05"},
                                             {"direction", "sales"},
                                             {"tax_payable_account_id", reduced_tax}});
        purchase_eight_ = id_of_post("/tax-codes", {{"code", "VIN8"},
                                                    {"name", "Input VAT 8"},
                                                    {"rate", "0.08"},
                                                    {"direction", "purchase"},
                                                    {"tax_receivable_account_id", account_id("1401")}});
    }

    json invoice(const std::string& date, const json& lines, const std::string& currency_code = "",
                 const std::string& rate = "") const {
        json payload = {{"customer_id", customer_},
                        {"issue_date", date},
                        {"due_date", "2026-12-31"},
                        {"currency", currency_code.empty() ? currency() : currency_code},
                        {"lines", lines}};
        if (!rate.empty()) payload["exchange_rate"] = rate;
        return post("/invoices", payload);
    }
    json bill(const std::string& date, const json& lines) const {
        return post("/bills", {{"vendor_id", vendor_},
                               {"issue_date", date},
                               {"due_date", "2026-12-31"},
                               {"currency", currency()},
                               {"lines", lines}});
    }
    json line(const std::string& amount, const std::string& tax_code = "") const {
        json made = {{"description", "Work"}, {"amount_total", amount}};
        if (!tax_code.empty()) made["tax_code_id"] = tax_code;
        return made;
    }

    // Invoices and bills of several lines and codes, a tax override, credit notes partial, by
    // amount and beyond what is due.
    void documents() {
        // 12,345 yen at 10 % owes 13,580: the tax of 1,234.5 is kept at 1,235.
        const json taxed = invoice("2026-09-01", json::array({line(at("12345"), vat_)}));
        EXPECT_EQ(taxed["amount_due"], text(kept(at("12345")) + kept(beyond("12345")))) << taxed;
        // Two lines of half a unit beyond the scale on two codes with their own accounts.
        invoice("2026-09-02", json::array({line(beyond("1005"), vat_), line(beyond("1005"), reduced_)}));
        json overridden = line(at("12345"), vat_);
        overridden["tax_amount_override"] = beyond("12345");
        overridden["tax_override_reason"] = "agreed with the customer";
        invoice("2026-09-03", json::array({overridden, line(beyond("55"), reduced_)}));
        const std::string credited = invoice("2026-09-04", json::array({line(at("12345"), vat_)})).value("id", "");
        post("/invoices/" + credited + ":credit-note",
             {{"credit_amount", at("4321")}, {"reason", "short delivery"}, {"posting_date", "2026-09-05"}});
        // Part paid, then credited in full: what was paid goes to the customer's deposits.
        const std::string over = invoice("2026-09-04", json::array({line(beyond("1005"), vat_)})).value("id", "");
        json due = get("/invoices/" + over);
        json part = due;
        part["amount_due"] = at("50");
        pay_in_full(part, "2026-09-05", "");
        post("/invoices/" + over + ":credit-note",
             {{"credit_amount", due["gross_amount_total"]}, {"reason", "cancelled"}, {"posting_date", "2026-09-06"}});
        bill("2026-09-07", json::array({line(beyond("1005"), vin_), line(beyond("55"), vin_)}));
        const std::string billed = bill("2026-09-08", json::array({line(at("12345"), vin_)})).value("id", "");
        post("/bills/" + billed + ":credit-note", {{"credit_amount", at("1000")}, {"posting_date", "2026-09-09"}});
    }

    // Receipts and payments applied at creation, by :apply, unapplied in part; refunds in
    // document and balance mode; a sale and an expense in cash.
    void cash() {
        // One side at a time: receipts against an invoice, payments against a bill.
        struct Side {
            const char* cash;
            const char* party_key;
            std::string party;
            const char* date_key;
            const char* account_key;
            const char* document_key;
            std::string document;
        };
        const Side sides[] = {
            {"/receipts", "customer_id", customer_, "receipt_date", "deposit_account", "invoice_id",
             invoice("2026-09-10", json::array({line(beyond("100005"), vat_)})).value("id", "")},
            {"/payments", "vendor_id", vendor_, "payment_date", "funding_account", "bill_id",
             bill("2026-09-10", json::array({line(beyond("100005"), vin_)})).value("id", "")},
        };
        for (const Side& side : sides) {
            const auto cash = [&](const std::string& date, const std::string& amount) {
                return json{{side.party_key, side.party},
                            {side.date_key, date},
                            {"currency", currency()},
                            {"amount_total", amount},
                            {side.account_key, "1010"}};
            };
            const auto applications = [&](const json& amount) {
                return json::array({{{side.document_key, side.document}, {"amount", amount}}});
            };
            const std::string unapplied = id_of_post(side.cash, cash("2026-09-11", beyond("200015")));
            const std::string path = std::string(side.cash) + "/" + unapplied;
            const json owed = get((side.document_key == std::string("invoice_id") ? "/invoices/" : "/bills/") +
                                  side.document);
            post(path + ":apply",
                 {{"application_date", "2026-09-11"}, {"applications", applications(owed["amount_due"])}});
            post(path + ":unapply", {{"unapply_date", "2026-09-12"}, {"applications", applications(beyond("10005"))}});
            // Applied at creation: what is not left unapplied goes against the control account.
            json applied = cash("2026-09-12", beyond("30015"));
            applied["unapplied_amount"] = beyond("10005");
            post(side.cash, applied);
        }
        post("/customer-refunds", {{"customer_id", customer_},
                                   {"refund_date", "2026-09-13"},
                                   {"currency", currency()},
                                   {"refund_amount", beyond("10005")}});
        post("/customer-refunds",
             {{"customer_id", customer_},
              {"refund_date", "2026-09-13"},
              {"currency", currency()},
              {"refund_amount", beyond("1005")},
              {"lines", json::array({line(beyond("1005"), vat_)})}});
        post("/vendor-refunds", {{"vendor_id", vendor_},
                                 {"refund_date", "2026-09-13"},
                                 {"currency", currency()},
                                 {"refund_amount", beyond("5005")}});
        post("/sales-receipts", {{"customer_id", customer_},
                                 {"sale_date", "2026-09-14"},
                                 {"currency", currency()},
                                 {"lines", json::array({line(beyond("1005"), vat_), line(beyond("55"), reduced_)})}});
        post("/expenses", {{"vendor_id", vendor_},
                           {"expense_date", "2026-09-14"},
                           {"currency", currency()},
                           {"lines", json::array({line(beyond("1005"), vin_), line(beyond("1005"))})}});
    }

    // Goods received at a unit cost that does not divide, sold and adjusted.
    void stock() {
        post("/purchase-receipts",
             {{"vendor_id", vendor_},
              {"receipt_date", "2026-09-15"},
              {"currency", currency()},
              {"lines", json::array({{{"item_id", "BOLT"}, {"quantity", 3}, {"unit_price", "33.3333"}}})}});
        invoice("2026-09-16", json::array({{{"item_id", "BOLT"}, {"quantity", 7}, {"unit_price", "41.6667"}}}));
        post("/items/BOLT:adjust", {{"adjustment_date", "2026-09-17"}, {"quantity_delta", -1}});
        post("/items/BOLT:receive", {{"adjustment_date", "2026-09-18"}, {"quantity", 7}, {"unit_cost", "2.8571"}});
    }

    // Payroll in both models: the legacy run with half a unit beyond the scale, the detailed
    // run of three earnings of a third.
    void payroll() {
        post("/payroll-runs", {{"employee_name", "Di Eve"},
                               {"pay_period_start", "2026-09-01"},
                               {"pay_period_end", "2026-09-30"},
                               {"pay_date", "2026-09-30"},
                               {"gross_pay", beyond("10000005")},
                               {"withholding_tax", beyond("150005")},
                               {"employer_tax", beyond("80005")}});
        const std::string third = beyond("333333");
        post("/payroll-runs",
             {{"employee_name", "Ed Fox"},
              {"pay_period_start", "2026-09-01"},
              {"pay_period_end", "2026-09-30"},
              {"pay_date", "2026-09-30"},
              {"earnings", json::array({{{"code", "A"}, {"amount", third}},
                                        {{"code", "B"}, {"amount", third}},
                                        {{"code", "C"}, {"amount", third}}})},
              {"deductions", json::array({{{"code", "TAX"}, {"amount", beyond("33335")}}})},
              {"employer_contributions", json::array({{{"amount", beyond("11115")},
                                                        {"expense_account_id", account_id("6121")},
                                                        {"liability_account_id", account_id("2151")}}})}});
    }

    // A schedule of a total that does not divide by its lines, posted in full; a recurring
    // invoice of half a unit beyond the scale run once.
    void schedules() {
        const std::string schedule = id_of_post("/recognition-schedules", {{"name", "Thirds"},
                                                                           {"amount_total", at("100000")},
                                                                           {"period_count", 3},
                                                                           {"start_date", "2026-09-30"},
                                                                           {"debit_account_id", account_id("6401")},
                                                                           {"credit_account_id", account_id("1301")}});
        post("/recognition-schedules/" + schedule + ":postDue", {{"as_of", "2026-11-30"}});
        const json posted = get("/recognition-schedules/" + schedule);
        EXPECT_EQ(posted["status"], "completed") << posted;
        EXPECT_EQ(posted["recognized_amount"], text(kept(at("100000")))) << posted;
        post("/recurring-templates",
             {{"name", "Half beyond"},
              {"template_kind", "invoice"},
              {"cadence", "monthly"},
              {"start_date", "2026-09-20"},
              {"end_date", "2026-09-30"},
              {"template",
               {{"customer_id", customer_},
                {"currency", currency()},
                {"due_in_days", 30},
                {"lines", json::array({line(beyond("1005"), vat_)})}}}});
        post("/recurring-templates:runDue", {{"as_of", "2026-09-30"}});
    }

    // A settlement with a fee beyond the scale, a transfer and a deposit of two lines beyond
    // it, a statement line matched to the transfer, a reconciliation that ties.
    void banking() {
        const Decimal fee = kept(beyond("12345")), gross = kept(at("100000"));
        post("/settlements", {{"transaction_date", "2026-10-05"},
                              {"bank_account", bank_},
                              {"gross_amount", at("100000")},
                              {"fee_amount", beyond("12345")},
                              {"net_amount", text(gross - fee)},
                              {"gross_account_id", revenue_},
                              {"fee_account_id", fees_},
                              {"party_name", "Acme Payments"}});
        const json transfer = post("/transfers", {{"transfer_date", "2026-10-06"},
                                                  {"from_account", bank_},
                                                  {"to_account", account_id("2101")},
                                                  {"amount", beyond("10005")}});
        post("/bank-deposits",
             {{"deposit_date", "2026-10-07"},
              {"bank_account", bank_},
              {"lines", json::array({{{"account_id", capital_}, {"amount", beyond("1004")}, {"description", "a"}},
                                     {{"account_id", capital_}, {"amount", beyond("504")}, {"description", "b"}}})}});
        const std::string statement_line = id_of_post("/bank-lines", {{"account_id", bank_},
                                                                      {"statement_date", "2026-10-06"},
                                                                      {"amount", "-" + beyond("10005")},
                                                                      {"currency", currency()},
                                                                      {"description", "Transfer out"},
                                                                      {"source", "csv"}});
        post("/bank-lines/" + statement_line + ":match",
             {{"entry_id", transfer.value("journal_entry_id", "")}, {"note", "transfer"}});
        // Without an ending balance the statement is the ledger and its unmatched lines: the
        // matched line and the transfer leave no difference.
        const json reconciliation =
            post("/reconciliations", {{"account_id", bank_}, {"statement_date", "2026-10-31"}});
        EXPECT_EQ(reconciliation["ledger_balance"], text(balances_as_of("2026-10-31")["1010"])) << reconciliation;
        EXPECT_EQ(reconciliation["difference"], text(Decimal())) << reconciliation;
        expect_printed_at_scale(reconciliation, "the reconciliation");
        const json bank = get("/accounts/" + bank_);
        EXPECT_EQ(bank["current_balance"], text(balances_as_of("2026-12-31")["1010"])) << bank;
    }

    // A euro invoice keeps its cents, whatever the book's places, in the book's entry and
    // settles exactly; a euro entry of a cent, remeasured at a rate of four places.
    void foreign_currency() {
        const std::string euros =
            invoice("2026-10-10", json::array({line("100.01", vat_)}), kForeign, "1.5233").value("id", "");
        const json owed = get("/invoices/" + euros);
        // Its tax of 10.001 is kept at the euro's cents: 110.01 due in every book, dinars too.
        EXPECT_EQ(owed["amount_due"], "110.01") << owed;
        pay_in_full(owed, "2026-10-12", "1.5301");
        const json settled = get("/invoices/" + euros);
        EXPECT_EQ(decimal_of(settled["amount_due"]), Decimal()) << settled;
        const std::vector<json> lines = {testing::line_payload(euro_bank_, "1000.01", "0", kForeign, "1.5233"),
                                         testing::line_payload(capital_, "0", "1000.01", kForeign, "1.5233")};
        const json drafts = post("/entries:batchCreate",
                                 {{"items", json::array({testing::entry_payload("2026-10-13", "Euro cent", lines)})}});
        post("/entries:batchPost", {{"entry_ids", json::array({drafts["items"][0]["id"]})}});
        post("/fx-remeasurements", {{"as_of", "2026-10-31"}, {"rates", {{kForeign, "1.5233333"}}}});
        // The euro bank then holds its euros at the rate, rounded once to the scale.
        auto conn = testing::open_shared_database();
        auto nets = conn->prepare(R"SQL(
            SELECT l.source_currency, l.debit_source, l.credit_source, l.debit_functional, l.credit_functional
            FROM journal_lines l JOIN journal_entries e ON e.id = l.entry_id
            WHERE e.book_id = ?1 AND e.status IN ('posted', 'reversed') AND l.account_id = ?2
              AND e.posting_date <= '2026-10-31')SQL");
        nets.bind(1, book_id());
        nets.bind(2, euro_bank_);
        Decimal source, functional;
        while (nets.step()) {
            if (nets.column_text(0) == kForeign)
                source += *Decimal::parse(nets.column_text(1)) - *Decimal::parse(nets.column_text(2));
            functional += *Decimal::parse(nets.column_text(3)) - *Decimal::parse(nets.column_text(4));
        }
        EXPECT_EQ(functional, kept((source * *Decimal::parse("1.5233333")).to_string()))
            << "euro bank of " << source.to_string() << " EUR";
    }

    // From November the book's prices include their tax: an inclusive bill of three lines at
    // 8 % and an inclusive invoice of a line beyond the scale on two codes.
    void inclusive_prices() {
        post("/policies", {{"effective_from", "2026-11-01"},
                           {"functional_currency", currency()},
                           {"presentation_currency", currency()},
                           {"scale", scale()},
                           {"tax_mode", "inclusive"}});
        bill("2026-11-02", json::array({line(at("333"), purchase_eight_), line(at("333"), purchase_eight_),
                                        line(at("333"), purchase_eight_)}));
        invoice("2026-11-03", json::array({line(beyond("1005"), vat_), line(beyond("1005"), reduced_)}));
    }

    // What standing settlements posted to the account as their tax by the date (a credit is
    // negative). A settlement's tax carries no tax code, so no tax run or return moves it.
    Decimal settlement_tax_on(const std::string& account, const std::string& as_of) const {
        Decimal held;
        for (const json& settlement : get("/settlements?limit=500").value("items", json::array()))
            if (settlement["status"] == "posted" && settlement["tax_account_id"] == account &&
                settlement.value("posting_date", "") <= as_of)
                held -= decimal_of(settlement["tax_amount"]);
        return held;
    }

    // The tax summary previewed at the scale, a run, then a return of the rest filed: the tax
    // accounts then hold exactly the settlements' tax, which is no tax code's.
    void tax() {
        const json summary = get("/tax-summary?as_of=2026-11-30");
        expect_printed_at_scale(summary, "the tax summary");
        post("/tax-postings", {{"as_of", "2026-09-30"}, {"offset_account_id", tax_settlement_}});
        const std::string tax_return = id_of_post(
            "/tax-returns",
            {{"period_start", "2026-07-01"}, {"period_end", "2026-11-30"}, {"offset_account_id", tax_settlement_}});
        const json filed = post("/tax-returns/" + tax_return + ":file");
        expect_printed_at_scale(filed, "the tax return");
        const std::map<std::string, Decimal> held = balances_as_of("2026-11-30");
        for (const char* code : {"2201", "2202", "1401"}) {
            const auto found = held.find(code);
            const Decimal holds = found == held.end() ? Decimal() : found->second;
            const Decimal settled = settlement_tax_on(account_id(code), "2026-11-30");
            EXPECT_EQ(holds, settled) << "tax account " << code << " holds " << holds.to_string()
                                      << ", its settlements' tax is " << settled.to_string();
        }
        // The book's settlement puts its tax on the sales tax account, so the check above is
        // not one of zeros alone.
        EXPECT_TRUE(settlement_tax_on(account_id("2201"), "2026-11-30").is_negative());
    }

    // A receipt or payment of what the invoice or bill (as read, or its `amount_due` set to a
    // part) owes, applied to it.
    void pay_in_full(const json& owed, const std::string& date, const std::string& foreign_rate) {
        const bool invoice = owed.contains("invoice_number");
        const bool foreign = owed["currency"] != currency();
        json cash = {{"currency", owed["currency"]}, {"amount_total", owed["amount_due"]}};
        cash[invoice ? "customer_id" : "vendor_id"] = owed[invoice ? "customer_id" : "vendor_id"];
        cash[invoice ? "receipt_date" : "payment_date"] = date;
        cash[invoice ? "deposit_account" : "funding_account"] = foreign ? "1020" : "1010";
        json apply = {{"application_date", date},
                      {"applications", json::array({{{invoice ? "invoice_id" : "bill_id", owed["id"]},
                                                     {"amount", owed["amount_due"]}}})}};
        if (foreign) cash["exchange_rate"] = apply["exchange_rate"] = foreign_rate;
        const char* list = invoice ? "/receipts/" : "/payments/";
        post(list + id_of_post(invoice ? "/receipts" : "/payments", cash) + ":apply", apply);
    }

    // Every document still owing is paid by its amount due, and each settles to nothing.
    void settle_everything() {
        for (const char* list : {"/invoices", "/bills"})
            for (const json& owed : get(std::string(list) + "?limit=500").value("items", json::array()))
                if (!decimal_of(owed["amount_due"]).is_zero() && owed["status"] != "void")
                    pay_in_full(owed, "2026-11-30", "1.5233");
        for (const char* list : {"/invoices", "/bills"})
            for (const json& document : get(std::string(list) + "?limit=500").value("items", json::array()))
                EXPECT_TRUE(decimal_of(document["amount_due"]).is_zero()) << list << " " << document;
    }

    void expect_reports_at_scale() {
        for (const char* report :
             {"/reports/trial-balance?as_of=2026-12-31",
              "/reports/income-statement?date_from=2026-01-01&date_to=2026-12-31",
              "/reports/income-statement?date_from=2026-01-01&date_to=2026-12-31&basis=cash",
              "/reports/balance-sheet?as_of=2026-12-31", "/reports/ar-ap-aging?as_of=2026-12-31",
              "/reports/cash-flow?date_from=2026-01-01&date_to=2026-12-31",
              "/reports/general-ledger?date_from=2026-09-01&date_to=2026-12-31&limit=500", "/tasks",
              "/accounts?view=banking&limit=500"})
            expect_printed_at_scale(get(report), report);
    }

    // The steps beyond the whole book, each followed by the identities.
    void keep_the_rest_of_the_year() {
        chart_beyond();
        const std::pair<const char*, void (MoneyAtBookScale::*)()> steps[] = {
            {"documents", &MoneyAtBookScale::documents},
            {"cash", &MoneyAtBookScale::cash},
            {"stock", &MoneyAtBookScale::stock},
            {"payroll", &MoneyAtBookScale::payroll},
            {"schedules beyond", &MoneyAtBookScale::schedules},
            {"banking beyond", &MoneyAtBookScale::banking},
            {"foreign currency", &MoneyAtBookScale::foreign_currency},
            {"inclusive prices", &MoneyAtBookScale::inclusive_prices},
            {"tax", &MoneyAtBookScale::tax},
            {"settling everything", &MoneyAtBookScale::settle_everything},
        };
        for (const auto& [name, step] : steps) {
            SCOPED_TRACE(name);
            (this->*step)();
            expect_ties(name);
        }
    }

    testing::WholeBook book_;
    std::map<std::string, std::string> account_ids_, account_codes_;
    std::string customer_, vendor_, bank_, euro_bank_, capital_, revenue_, fees_, tax_settlement_, vat_, vin_,
        reduced_, purchase_eight_;
};

TEST_P(MoneyAtBookScale, EveryFlowTiesOutAtTheBooksScale) {
    const BookScale& book_scale = GetParam();
    book_ = testing::build_whole_book(client(), std::string("SCALE-") + book_scale.name,
                                      BookMoney{book_scale.currency, book_scale.scale},
                                      [&](const testing::WholeBook& kept, const std::string& step) {
                                          book_ = kept;
                                          expect_ties(step);
                                      });
    ASSERT_FALSE(book_.book_id.empty());
    keep_the_rest_of_the_year();
    expect_reports_at_scale();
}

INSTANTIATE_TEST_SUITE_P(Scales, MoneyAtBookScale, ::testing::ValuesIn(kScales),
                         [](const ::testing::TestParamInfo<BookScale>& info) { return std::string(info.param.name); });

}  // namespace corvane::money_at_book_scale_e2e_test
