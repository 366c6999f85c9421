// One book driven through a few hundred random operations over the document, cash, stock,
// journal, fixed asset, payroll, recognition and batch delete routes, every correction path
// among them, for two customers and two vendors, in the book's currency and in EUR at rates
// that round. After every step the stock and the asset register must equal the ledger;
// receivables, payables, deposits and advances must equal it per currency in source
// amounts, deposits and advances as the sum of what each party holds; no party holds less
// than nothing and the accounts keep their normal sign; no row names a missing tax code or
// account; and a refused request must have changed nothing. A failure names the seed and
// the shortest sequence found that still fails; CORVANE_SUBLEDGER_SEED and
// CORVANE_SUBLEDGER_STEPS replay or lengthen a run. The book keeps 2 places, none (yen) or 3
// (dinars); the amounts it is sent have the book's places.
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "support/api_client.h"
#include "support/book_ledger.h"
#include "support/book_setup.h"
#include "support/random_picks.h"
#include "support/subledger_book.h"

namespace corvane::testing {
namespace subledger_random_sequence {

using nlohmann::json;

constexpr const char* kDay = kSubledgerDay;

// One step: which operation, and the seed of its own choices, so a step keeps its meaning
// when the steps before it are dropped.
struct Step {
    int operation = 0;
    std::uint32_t seed = 0;
};

// One run of steps on a fresh book.
class RandomRun {
public:
    explicit RandomRun(int scale) : book_(scale), scale_(static_cast<std::uint32_t>(scale)) {
        state_tax_ = create_book_account(book_.base, "2200", "State Tax", "liability", "credit", "current_liability");
        prepaid_ = create_book_account(book_.base, "1450", "Prepaid Cover", "asset", "debit", "current_asset");
        cover_ = create_book_account(book_.base, "6450", "Cover Expense", "expense", "debit", "expense");
        other_customer_ = post_created(book_.base + "/customers", owner(), {{"name", "Osprey"}})["id"];
        other_vendor_ = post_created(book_.base + "/vendors", owner(), {{"name", "Heron"}})["id"];
    }

    // The first failure, as text naming the step; none when every step held.
    std::optional<std::string> run(const std::vector<Step>& steps) {
        SubledgerSnapshot before = SubledgerSnapshot::of(book_);
        for (size_t i = 0; i < steps.size(); ++i) {
            rng_.seed(steps[i].seed);
            status_ = 0;
            described_.clear();
            kOperations[steps[i].operation].second(*this);
            log_.push_back(std::to_string(i) + " " + kOperations[steps[i].operation].first + ": " + described_);
            const std::string at = "step " + std::to_string(i) + " (" + log_.back() + ")";
            if (status_ >= 500) return at + " failed: " + response_;
            const SubledgerSnapshot after = SubledgerSnapshot::of(book_);
            if (status_ >= 400 && after.fingerprint() != before.fingerprint())
                return at + " was refused with " + std::to_string(status_) + " but changed the book: " + response_;
            std::vector<std::string> drift = subledger_drift(after, excess());
            for (std::string& found : ledger_drift(after)) drift.push_back(std::move(found));
            if (!drift.empty()) return at + " drifted: " + ::testing::PrintToString(drift);
            before = after;
        }
        return std::nullopt;
    }

    const std::vector<std::string>& log() const { return log_; }

    using Operation = std::pair<const char*, std::function<void(RandomRun&)>>;
    static const std::vector<Operation> kOperations;

private:
    // ---- requests -------------------------------------------------------------------
    ClientResponse send(const std::string& path, const json& body = json::object(), const std::string& method = "POST") {
        described_ += (described_.empty() ? "" : "; ") + (method == "POST" ? "" : method + " ") + path + " " + body.dump();
        const ClientResponse response = call_json(method, book_.base + path, owner(), body);
        status_ = response.status;
        response_ = response.body;
        described_ += " -> " + std::to_string(response.status);
        if (response.status >= 400) described_ += " " + response.body.substr(0, 160);
        return response;
    }
    bool succeeded() const { return status_ == 200 || status_ == 201; }

    // ---- choices --------------------------------------------------------------------
    int number(int low, int high) { return std::uniform_int_distribution<int>(low, high)(rng_); }
    // An amount between the two, in the book's last place.
    std::string money(int low_cents, int high_cents) {
        std::int64_t unit = 1;  // of the book's last place, in hundredths of a unit...
        for (std::uint32_t place = scale_; place < 2; ++place) unit *= 10;
        std::int64_t places = 1;  // ...or hundredths in such units
        for (std::uint32_t place = 2; place < scale_; ++place) places *= 10;
        const int units = number(static_cast<int>(low_cents * places / unit), static_cast<int>(high_cents * places / unit));
        return Decimal::from_parts(false, static_cast<unsigned __int128>(units), scale_).to_fixed(scale_);
    }
    // A random member's id of a list, or "" when it is empty.
    std::string any_id(const std::string& list) {
        const json items = book_.get(list + "?limit=500")["items"];
        if (items.empty()) return "";
        return items[static_cast<size_t>(number(0, static_cast<int>(items.size()) - 1))]["id"];
    }
    json any_of(const std::string& list) {
        const json items = book_.get(list + "?limit=500")["items"];
        if (items.empty()) return json();
        return items[static_cast<size_t>(number(0, static_cast<int>(items.size()) - 1))];
    }

    json item_line() {
        return {{"item_id", chance(rng_, 50) ? "BOLT" : "NUT"},
                {"quantity", std::to_string(number(1, 4))},
                {"unit_price", money(50, 900)}};
    }
    json plain_line() {
        json line = {{"description", "Service"}, {"amount_total", money(100, 9000)}};
        return line;
    }
    // Lines of a sale or purchase: stock lines, lines naming no account, or both.
    json lines(bool with_items = true) {
        json result = json::array();
        const int count = number(1, 2);
        for (int i = 0; i < count; ++i) result.push_back(with_items && chance(rng_, 60) ? item_line() : plain_line());
        return result;
    }

    // ---- parties and currencies -----------------------------------------------------
    const std::string& party(bool customer) {
        if (customer) return chance(rng_, 60) ? book_.customer : other_customer_;
        return chance(rng_, 60) ? book_.vendor : other_vendor_;
    }
    std::string rate() {
        static const char* kRates[] = {"1.0833", "1.1", "1.23", "1.5", "1.005"};
        return pick(rng_, kRates);
    }
    // A new record in the book's currency, or in EUR at a rate that rounds.
    json in_currency(json body) {
        if (chance(rng_, 40)) {
            body["currency"] = "EUR";
            body["exchange_rate"] = rate();
        } else {
            body["currency"] = "USD";
        }
        return body;
    }
    // An action on a stored record: a foreign one is posted at a rate of the day.
    json at_rate_of(const json& record, json body) {
        if (record["currency"] != "USD") body["exchange_rate"] = rate();
        return body;
    }
    // A random member of a list whose party and currency are the record's, or null.
    json any_matching(const std::string& list, const json& record, const char* party_key) {
        json matching = json::array();
        for (const json& item : book_.get(list + "?limit=500")["items"])
            if (item[party_key] == record[party_key] && item["currency"] == record["currency"]) matching.push_back(item);
        if (matching.empty()) return json();
        return matching[static_cast<size_t>(number(0, static_cast<int>(matching.size()) - 1))];
    }

    // ---- the credit notes' excess ----------------------------------------------------
    CreditExcess excess() const {
        CreditExcess total;
        for (const auto& [entry, note] : notes_) (note.customer ? total.customer : total.vendor)[note.party] += note.excess;
        return total;
    }
    const std::string& account_id(const std::string& code) {
        if (!account_ids_.count(code))
            for (const auto& [id, account_code] : book_account_codes(book_.base)) account_ids_[account_code] = id;
        return account_ids_[code];
    }
    // Records what the newest credit note, of `document`, left on deposits or advances.
    void note_credit(bool customer, const json& document) {
        const std::string id = book_.newest_entry("credit_note");
        const json entry = book_.get("/entries/" + id);
        const std::string& excess_account = account_id(customer ? "2105" : "1305");
        Decimal excess;
        for (const json& line : entry["lines"])
            if (line["account_id"] == excess_account)
                excess += money_of(line[customer ? "credit_source" : "debit_source"]);
        notes_[id] = {customer, {document[customer ? "customer_id" : "vendor_id"], document["currency"]}, excess};
    }
    // What the party holds per currency on its side, as the records say.
    PartyAmounts held(bool customer) const {
        const SubledgerSnapshot s = SubledgerSnapshot::of(book_);
        const CreditExcess credited = excess();
        return customer ? party_deposits(s.receipts["items"], s.customer_refunds["items"], "customer_id",
                                         credited.customer)
                        : party_deposits(s.payments["items"], s.vendor_refunds["items"], "vendor_id", credited.vendor);
    }

    // ---- the ledger beside the register and the references --------------------------
    // The asset register against its accounts (assets are registered without an acquisition
    // entry, so only disposals move their cost), the sign of deposits and advances, and the
    // references the schema keeps without a foreign key.
    std::vector<std::string> ledger_drift(const SubledgerSnapshot& s) const {
        std::vector<std::string> drift;
        std::map<std::string, Decimal> ledger = SubledgerBook::nets_of(s.trial);
        Decimal held_accumulated, disposed_cost;
        const json assets = book_.get("/fixed-assets?limit=500");
        for (const json& asset : assets["items"]) {
            if (asset["disposal_entry_id"].is_null()) held_accumulated += money_of(asset["accumulated_depreciation"]);
            else disposed_cost += money_of(asset["cost"]);
        }
        if (-ledger["1590"] != held_accumulated)
            drift.push_back("accumulated depreciation 1590: ledger " + (-ledger["1590"]).to_fixed(2) + ", register " +
                            held_accumulated.to_fixed(2));
        if (-ledger["1500"] != disposed_cost)
            drift.push_back("fixed assets 1500: ledger " + (-ledger["1500"]).to_fixed(2) + ", disposed cost " +
                            disposed_cost.to_fixed(2));
        for (const auto& [key, net] : s.source) {
            if (key.first == "2105" && net.is_positive())
                drift.push_back("customer deposits 2105 hold a debit in " + key.second + ": " + net.to_fixed(2));
            if (key.first == "1305" && net.is_negative())
                drift.push_back("vendor advances 1305 hold a credit in " + key.second + ": " + net.to_fixed(2));
        }

        const std::string book_id = book_.base.substr(std::string("/v1/books/").size());
        auto conn = open_shared_database();
        auto dangling = conn->prepare(R"SQL(
            SELECT (SELECT COUNT(*) FROM journal_lines l JOIN journal_entries e ON e.id = l.entry_id
                    WHERE e.book_id = ?1 AND l.tax_code_id IS NOT NULL
                      AND NOT EXISTS (SELECT 1 FROM tax_codes t WHERE t.id = l.tax_code_id)),
                   (SELECT COUNT(*) FROM document_source_lines l
                    WHERE l.book_id = ?1 AND l.tax_code_id IS NOT NULL
                      AND NOT EXISTS (SELECT 1 FROM tax_codes t WHERE t.id = l.tax_code_id)),
                   (SELECT COUNT(*) FROM tax_codes t, json_tree(t.sales_rule_json) j
                    WHERE t.book_id = ?1 AND j.key = 'account_id'
                      AND NOT EXISTS (SELECT 1 FROM accounts a WHERE a.id = j.value)))SQL");
        dangling.bind(1, book_id);
        if (dangling.step())
            for (int column = 0; column < 3; ++column)
                if (dangling.column_int64(column) != 0)
                    drift.push_back("rows naming a missing tax code or account (" + std::to_string(column) +
                                    "): " + std::to_string(dangling.column_int64(column)));
        return drift;
    }

    // ---- operations -----------------------------------------------------------------
    void create_invoice() {
        send("/invoices", in_currency({{"customer_id", party(true)}, {"issue_date", kDay}, {"due_date", "2026-04-30"},
                                       {"lines", lines()}}));
    }
    void create_bill() {
        send("/bills", in_currency({{"vendor_id", party(false)}, {"issue_date", kDay}, {"due_date", "2026-04-30"},
                                    {"lines", lines()}}));
    }
    void create_expense() {
        send("/expenses", in_currency({{"vendor_id", party(false)}, {"expense_date", kDay}, {"lines", lines()}}));
    }
    void create_sales_receipt() {
        send("/sales-receipts", in_currency({{"customer_id", party(true)}, {"sale_date", kDay}, {"lines", lines()}}));
    }

    // A correction of an invoice, bill, expense or sales receipt: void or cancel, reopen,
    // replace with new lines, the stored ones or lines naming the account, or a credit note
    // by amount or by lines.
    void correct_document() {
        static const char* kKinds[] = {"/invoices", "/bills", "/expenses", "/sales-receipts"};
        const std::string list = pick(rng_, kKinds);
        const json document = any_of(list);
        if (document.is_null()) return;
        const std::string path = list + "/" + document["id"].get<std::string>();
        const bool open_item = list == "/invoices" || list == "/bills";
        const std::string business = list == "/invoices" || list == "/sales-receipts" ? "revenue_account_id"
                                                                                      : "expense_account_id";
        switch (number(0, open_item ? 4 : 2)) {
            case 0:
                send(path + (open_item ? ":void" : ":cancel"), {{"action_date", kDay}});
                return;
            case 1:
                send(path + ":reopen", {{"posting_date", kDay}});
                return;
            case 2: {
                json body = at_rate_of(document, {{"posting_date", kDay}});
                if (chance(rng_, 70)) body["lines"] = lines();
                if (chance(rng_, 20)) body[business] = list == "/invoices" || list == "/sales-receipts" ? "4000" : "5000";
                send(path + ":replace", body);
                return;
            }
            default:
                credit_note(list == "/invoices" ? "/invoices" : "/bills");
        }
    }

    // A credit note by amount (up to the whole gross, so beyond what is still owed) or by
    // lines, its net on the named or the inferred business account.
    void credit_note(const std::string& list) {
        const json document = any_of(list);
        if (document.is_null()) return;
        const bool invoice = list == "/invoices";
        json body = at_rate_of(document, {{"posting_date", kDay}});
        if (chance(rng_, 60)) {
            const int gross_cents = static_cast<int>(std::stod(document["gross_amount_total"].get<std::string>()) * 100);
            body["credit_amount"] = money(1, std::max(1, gross_cents));
        } else {
            body["lines"] = json::array({!invoice && chance(rng_, 60) ? item_line() : plain_line()});
        }
        if (chance(rng_, 20)) body[invoice ? "revenue_account_id" : "expense_account_id"] = invoice ? "4000" : "5000";
        send(list + "/" + document["id"].get<std::string>() + ":credit-note", body);
        if (succeeded()) note_credit(invoice, document);
    }

    // Receipts and payments: created, applied to what a document still owes, taken back,
    // cancelled, reopened, replaced.
    void cash() {
        const bool customer = chance(rng_, 50);
        const std::string list = customer ? "/receipts" : "/payments";
        const std::string documents = customer ? "/invoices" : "/bills";
        switch (number(0, 5)) {
            case 0:
            case 1: {
                json body = in_currency({{customer ? "customer_id" : "vendor_id", party(customer)},
                                         {customer ? "receipt_date" : "payment_date", kDay},
                                         {"amount_total", money(500, 15000)}});
                if (customer) body["deposit_account"] = "1000";
                send(list, body);
                return;
            }
            case 2: {
                const json cash = any_of(list);
                if (cash.is_null()) return;
                // Mostly a document the cash may settle; now and then any, to be refused.
                const json document = chance(rng_, 85) ? any_matching(documents, cash, customer ? "customer_id" : "vendor_id")
                                                       : any_of(documents);
                if (document.is_null()) return;
                const Decimal room = std::min(money_of(cash["unapplied_amount"]), money_of(document["amount_due"]));
                const std::string applied = room.is_positive() ? room.to_fixed(room.scale()) : "1.00";
                send(list + "/" + cash["id"].get<std::string>() + ":apply",
                     at_rate_of(cash, {{"application_date", kDay},
                                       {"applications", json::array({{{customer ? "invoice_id" : "bill_id", document["id"]},
                                                                      {"amount", applied}}})}}));
                return;
            }
            case 3: {
                const json cash = any_of(list);
                if (!cash.is_null())
                    send(list + "/" + cash["id"].get<std::string>() + ":unapply", at_rate_of(cash, {{"unapply_date", kDay}}));
                return;
            }
            case 4: {
                const std::string id = any_id(list);
                if (id.empty()) return;
                if (chance(rng_, 50))
                    send(list + "/" + id + ":cancel", {{"action_date", kDay}});
                else
                    send(list + "/" + id + ":reopen", {{"posting_date", kDay}});
                return;
            }
            default: {
                // Any amount, or one below what the document holds: refunds may have drawn on it.
                const json cash = any_of(list);
                if (cash.is_null()) return;
                const int held_cents = static_cast<int>(std::stod(cash["unapplied_amount"].get<std::string>()) * 100);
                const std::string amount = chance(rng_, 50) || held_cents < 2 ? money(500, 15000) : money(1, held_cents - 1);
                send(list + "/" + cash["id"].get<std::string>() + ":replace",
                     at_rate_of(cash, {{customer ? "receipt_date" : "payment_date", kDay}, {"amount_total", amount}}));
            }
        }
    }

    // Refunds of either party, by balance or by lines, created, replaced into either mode,
    // cancelled and reopened. A balance refund mostly pays out about what the party holds in
    // one currency (unapplied cash, a credit note's excess), now and then a cent beyond.
    void refund() {
        const bool customer = chance(rng_, 50);
        const std::string list = customer ? "/customer-refunds" : "/vendor-refunds";
        const char* party_key = customer ? "customer_id" : "vendor_id";
        auto lines_content = [&](json body) {
            body["lines"] = json::array({!customer && chance(rng_, 60) ? item_line() : plain_line()});
            if (chance(rng_, 20)) body[customer ? "revenue_account_id" : "expense_account_id"] = customer ? "4000" : "5000";
            return body;
        };
        const int action = number(0, 4);
        if (action <= 1) {
            json body = {{party_key, party(customer)}, {"refund_date", kDay}};
            if (chance(rng_, 55)) {
                send(list, lines_content(in_currency(body)));
                return;
            }
            const PartyAmounts held_now = held(customer);
            json holding = json::array();
            for (const auto& [key, amount] : held_now)
                if (amount.is_positive()) holding.push_back({key.first, key.second, amount.to_fixed(2)});
            if (holding.empty() || chance(rng_, 15)) {
                body = in_currency(body);
                body["refund_amount"] = money(100, 5000);
            } else {
                const json& one = holding[static_cast<size_t>(number(0, static_cast<int>(holding.size()) - 1))];
                body[party_key] = one[0];
                body = at_rate_of(json{{"currency", one[1]}}, body);
                body["currency"] = one[1];
                const int cents = static_cast<int>(std::stod(one[2].get<std::string>()) * 100);
                body["refund_amount"] = chance(rng_, 40) ? one[2].get<std::string>() : money(1, cents + 1);
            }
            send(list, body);
            return;
        }
        const json refund = any_of(list);
        if (refund.is_null()) return;
        const std::string path = list + "/" + refund["id"].get<std::string>();
        if (action == 2) {
            json body = at_rate_of(refund, json::object());
            if (chance(rng_, 75)) {
                if (chance(rng_, 45)) body["refund_amount"] = money(100, 5000);
                else body = lines_content(body);
            }
            send(path + ":replace", body);
        } else if (action == 3) {
            send(path + ":cancel", {{"action_date", kDay}});
        } else {
            send(path + ":reopen", {{"posting_date", kDay}});
        }
    }

    // Stock moved by hand and moves taken back.
    void stock() {
        const std::string item = chance(rng_, 50) ? "/items/BOLT" : "/items/NUT";
        switch (number(0, 5)) {
            case 0:
                send(item + ":receive",
                     {{"quantity", number(1, 6)}, {"unit_cost", money(50, 900)}, {"adjustment_date", kDay}});
                return;
            case 1: {
                json body = {{"quantity", number(1, 4)}, {"adjustment_date", kDay}};
                if (chance(rng_, 40)) body["unit_cost"] = money(10, 900);
                send(item + ":issue", body);
                return;
            }
            case 2:
                send(item + ":adjust", {{"quantity_delta", number(-3, 3)}, {"adjustment_date", kDay}});
                return;
            case 3:
                send(item + ":revalue", chance(rng_, 50)
                                            ? json{{"amount_delta", "-" + money(1, 2000)}, {"adjustment_date", kDay}}
                                            : json{{"new_unit_cost", money(1, 900)}, {"adjustment_date", kDay}});
                return;
            default: {
                const std::string id = any_id("/inventory-adjustments");
                if (!id.empty()) send("/inventory-adjustments/" + id + ":reverse", {{"reversal_date", kDay}});
            }
        }
    }

    // Fixed assets registered, depreciated, disposed of, their status changed and their
    // latest event reversed.
    void asset() {
        switch (number(0, 5)) {
            case 0:
                send("/fixed-assets", {{"name", "Press"},
                                       {"acquisition_date", "2026-01-01"},
                                       {"cost", money(10000, 500000)},
                                       {"residual_value", chance(rng_, 30) ? money(0, 5000) : "0"},
                                       {"useful_life_months", number(1, 24)}});
                return;
            case 1: {
                const std::string id = any_id("/fixed-assets");
                if (!id.empty()) send("/fixed-assets/" + id + ":depreciate", {{"months", number(1, 6)}, {"as_of", kDay}});
                return;
            }
            case 2: {
                const std::string id = any_id("/fixed-assets");
                if (id.empty()) return;
                static const char* kDisposals[] = {"sale", "scrap", "write_off"};
                json body = {{"disposal_type", pick(rng_, kDisposals)}, {"as_of", kDay}};
                if (body["disposal_type"] == "sale") body["proceeds_amount"] = money(0, 300000);
                send("/fixed-assets/" + id + ":dispose", body);
                return;
            }
            case 3: {
                const std::string id = any_id("/fixed-assets");
                static const char* kStatuses[] = {"active", "archived"};
                if (!id.empty()) send("/fixed-assets/" + id, {{"status", pick(rng_, kStatuses)}}, "PATCH");
                return;
            }
            default: {
                const std::string id = any_id("/fixed-asset-runs");
                if (!id.empty()) send("/fixed-asset-runs/" + id + ":reverse", {{"reversal_date", kDay}});
            }
        }
    }

    // Payroll runs paid inside their pay period, and their replacement.
    void payroll() {
        const std::string id = chance(rng_, 70) ? "" : any_id("/payroll-runs");
        if (id.empty()) {
            send("/payroll-runs", {{"employee_name", "Ann Lee"},
                                   {"pay_period_start", "2026-03-01"},
                                   {"pay_period_end", "2026-03-31"},
                                   {"pay_date", kDay},
                                   {"gross_pay", money(10000, 300000)},
                                   {"withholding_tax", money(0, 2000)},
                                   {"employer_tax", money(0, 2000)}});
            return;
        }
        send("/payroll-runs/" + id + ":replace", {{"pay_date", kDay}});
    }

    // Recognition schedules of a few cents over up to a dozen days: terms that would leave a
    // line at 0.00 are refused; the others post their due lines.
    void recognition() {
        const std::string id = chance(rng_, 50) ? "" : any_id("/recognition-schedules");
        if (id.empty()) {
            send("/recognition-schedules", {{"name", "Cover"},
                                            {"amount_total", money(1, 3000)},
                                            {"period_count", number(1, 12)},
                                            {"cadence", "daily"},
                                            {"start_date", kDay},
                                            {"debit_account_id", cover_},
                                            {"credit_account_id", prepaid_}});
            return;
        }
        send("/recognition-schedules/" + id + ":postDue", {{"as_of", chance(rng_, 50) ? kDay : "2026-03-20"}});
    }

    // A tax code whose second component has an account of its own, and an invoice using a
    // code of the book.
    void taxed_invoice() {
        if (chance(rng_, 40)) {
            const std::string code = std::to_string(2300 + ++tax_codes_);
            const std::string local =
                create_book_account(book_.base, code, "Local Tax " + code, "liability", "credit", "current_liability");
            deletable_accounts_.push_back(local);
            const auto component = [](const char* name, const char* rate, const std::string& account) {
                return json{{"code", name},           {"name", name},        {"rate", rate},
                            {"account_id", account}, {"compound_on", "net"}, {"settlement_effect", "add"}};
            };
            send("/tax-codes", {{"code", "TX" + code},
                                {"name", "Tax " + code},
                                {"direction", "sales"},
                                {"sales_rule",
                                 {{"treatment", "standard"},
                                  {"components",
                                   {component("STATE", "0.05", state_tax_), component("LOCAL", "0.02", local)}}}}});
            return;
        }
        const std::string tax_code = any_id("/tax-codes");
        if (tax_code.empty()) return;
        json line = plain_line();
        line["tax_code_id"] = tax_code;
        send("/invoices", {{"customer_id", book_.customer}, {"issue_date", kDay}, {"due_date", "2026-04-30"},
                           {"currency", "USD"}, {"lines", json::array({line})}});
    }

    // Batch deletes of tax codes, the accounts this run made and customers: what a posted
    // line, a rule or a document names is refused, the rest goes. The book's own customer
    // is named only once it has documents, so later steps keep it.
    void batch_delete() {
        std::string resource = "tax_codes", id;
        switch (number(0, 2)) {
            case 0:
                id = any_id("/tax-codes");
                break;
            case 1:
                resource = "accounts";
                if (!deletable_accounts_.empty())
                    id = deletable_accounts_[static_cast<size_t>(number(0, static_cast<int>(deletable_accounts_.size()) - 1))];
                break;
            default:
                resource = "customers";
                id = !book_.get("/invoices?limit=1")["items"].empty() && chance(rng_, 50)
                         ? book_.customer
                         : post_created(book_.base + "/customers", owner(), {{"name", "Spare"}})["id"].get<std::string>();
        }
        if (!id.empty()) send("/resources:batchDelete", {{"resource", resource}, {"ids", json::array({id})}});
    }

    // The journal's own reversal of any posted entry: workflow entries are refused, credit
    // notes give their document its due back, reversals of workflows are refused too.
    void reverse_entry() {
        // Mostly the entries the journal may reverse, and the reversals it may not.
        const json posted = book_.get("/entries?status=posted&limit=500")["items"];
        json entries = json::array();
        const bool reversible_only = chance(rng_, 70);
        for (const json& entry : posted)
            if (!reversible_only || entry["source_type"] == "credit_note" || entry["source_type"] == "reversal")
                entries.push_back(entry);
        if (entries.empty()) return;
        const json entry = entries[static_cast<size_t>(number(0, static_cast<int>(entries.size()) - 1))];
        send("/entries/" + entry["id"].get<std::string>() + ":reverse", {{"reversal_date", kDay}});
        if (succeeded()) notes_.erase(entry["id"]);
    }

    SubledgerBook book_;
    std::uint32_t scale_;
    std::mt19937 rng_;
    int status_ = 0;
    std::string response_, described_;
    std::vector<std::string> log_;
    struct Note {
        bool customer = true;
        std::pair<std::string, std::string> party;  // party id, currency
        Decimal excess;                             // in that currency
    };
    std::map<std::string, Note> notes_;  // credit-note entry -> what it left with its party
    std::map<std::string, std::string> account_ids_;         // code -> id
    std::string state_tax_, prepaid_, cover_, other_customer_, other_vendor_;
    std::vector<std::string> deletable_accounts_;  // the tax codes' own accounts
    int tax_codes_ = 0;
};

const std::vector<RandomRun::Operation> RandomRun::kOperations = {
    {"invoice", [](RandomRun& r) { r.create_invoice(); }},
    {"bill", [](RandomRun& r) { r.create_bill(); }},
    {"expense", [](RandomRun& r) { r.create_expense(); }},
    {"sales receipt", [](RandomRun& r) { r.create_sales_receipt(); }},
    {"correct document", [](RandomRun& r) { r.correct_document(); }},
    {"correct document", [](RandomRun& r) { r.correct_document(); }},
    {"correct document", [](RandomRun& r) { r.correct_document(); }},
    {"cash", [](RandomRun& r) { r.cash(); }},
    {"cash", [](RandomRun& r) { r.cash(); }},
    {"cash", [](RandomRun& r) { r.cash(); }},
    {"refund", [](RandomRun& r) { r.refund(); }},
    {"refund", [](RandomRun& r) { r.refund(); }},
    {"refund", [](RandomRun& r) { r.refund(); }},
    {"stock", [](RandomRun& r) { r.stock(); }},
    {"stock", [](RandomRun& r) { r.stock(); }},
    {"credit note", [](RandomRun& r) { r.credit_note("/invoices"); }},
    {"credit note", [](RandomRun& r) { r.credit_note("/bills"); }},
    {"journal reverse", [](RandomRun& r) { r.reverse_entry(); }},
    {"journal reverse", [](RandomRun& r) { r.reverse_entry(); }},
    {"asset", [](RandomRun& r) { r.asset(); }},
    {"asset", [](RandomRun& r) { r.asset(); }},
    {"payroll", [](RandomRun& r) { r.payroll(); }},
    {"recognition", [](RandomRun& r) { r.recognition(); }},
    {"taxed invoice", [](RandomRun& r) { r.taxed_invoice(); }},
    {"batch delete", [](RandomRun& r) { r.batch_delete(); }},
};

std::uint32_t env_number(const char* name, std::uint32_t fallback) {
    const char* text = std::getenv(name);
    return text && *text ? static_cast<std::uint32_t>(std::strtoul(text, nullptr, 10)) : fallback;
}

std::vector<Step> generate(std::uint32_t seed, size_t count) {
    std::mt19937 rng(seed);
    std::vector<Step> steps(count);
    for (Step& step : steps) {
        step.operation =
            std::uniform_int_distribution<int>(0, static_cast<int>(RandomRun::kOperations.size()) - 1)(rng);
        step.seed = static_cast<std::uint32_t>(rng());
    }
    return steps;
}

// The failing steps cut down while they still fail: chunks dropped, halving the chunk size,
// within a bounded number of replays.
std::vector<Step> shortest_failing(std::vector<Step> steps, int scale) {
    int replays = 60;
    for (size_t chunk = steps.size() / 2; chunk >= 1 && replays > 0; chunk /= 2) {
        for (size_t start = 0; start < steps.size() && replays > 0;) {
            std::vector<Step> fewer = steps;
            fewer.erase(fewer.begin() + static_cast<std::ptrdiff_t>(start),
                        fewer.begin() + static_cast<std::ptrdiff_t>(std::min(steps.size(), start + chunk)));
            --replays;
            if (!fewer.empty() && RandomRun(scale).run(fewer)) steps = std::move(fewer);
            else start += chunk;
        }
        if (chunk == 1) break;
    }
    return steps;
}

class SubledgerRandomSequence : public ::testing::TestWithParam<int> {};

TEST_P(SubledgerRandomSequence, StockReceivablesAndPayablesHoldThroughEveryCorrection) {
    const int scale = GetParam();
    const std::uint32_t seed = env_number("CORVANE_SUBLEDGER_SEED", 38);
    const std::vector<Step> steps = generate(seed, env_number("CORVANE_SUBLEDGER_STEPS", 240));
    RandomRun first(scale);
    const std::optional<std::string> failure = first.run(steps);
    if (!failure) return;
    const std::vector<Step> prefix(steps.begin(), steps.begin() + static_cast<std::ptrdiff_t>(first.log().size()));
    const std::vector<Step> shortest = shortest_failing(prefix, scale);
    RandomRun replay(scale);
    const std::optional<std::string> replayed = replay.run(shortest);
    std::string sequence;
    for (const std::string& line : replay.log()) sequence += "\n  " + line;
    ADD_FAILURE() << "scale " << scale << ", seed " << seed << ": " << *failure << "\nshortest failing sequence ("
                  << shortest.size() << " steps): " << replayed.value_or("(no longer fails)") << sequence;
}

INSTANTIATE_TEST_SUITE_P(BookScales, SubledgerRandomSequence, ::testing::Values(2, 0, 3),
                         [](const ::testing::TestParamInfo<int>& info) { return "Scale" + std::to_string(info.param); });

}  // namespace subledger_random_sequence
}  // namespace corvane::testing
