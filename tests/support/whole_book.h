/*
 * Fills a new book by sending a fixed series of requests to a running service, with no access to
 * its storage. ServerClient turns JSON bodies into authorised requests, and Builder uses it to
 * make a company and a book and then runs ten steps in a fixed order. The first step stores the
 * ids of accounts, tax codes and parties in the builder, and the later ones put them into their
 * documents, so the order of the steps matters. A refused request is recorded as a test failure
 * but doesn't stop the run; what depended on it goes on with an empty id and usually fails as
 * well, so the first failure reported is the one to look at.
 */
#pragma once
// A whole book made through the routes only, on any server: a small company's first half
// year with every flow that writes a table a backup or a book bundle carries, for the tests
// that move books between installations and read them back, and for those that keep books at
// other scales than dollars' two places.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "crypto/crypto.h"
#include "decimal/money.h"
#include "support/api_book.h"
#include "support/api_client.h"
#include "support/test_server.h"

namespace corvane::testing {

// One server as seen by a token: the shared test server or a server of its own.
class ServerClient {
public:
    // Keeps the server's address and not a copy, so the server has to outlive this client. The
    // token is copied.
    ServerClient(const TestServer& server, std::string token) : server_(&server), token_(std::move(token)) {}

    // One request; a body goes as JSON, every method but GET carries a fresh Idempotency-Key.
    // `as` replaces the client's token, `agent` is sent as X-Agent-Id.
    ClientResponse send(const std::string& method, const std::string& target, const nlohmann::json& body = nullptr,
                        const std::string& as = "", const std::string& agent = "") const {
        // An empty `as` means the client's own token, so a caller who passes a token it failed to
        // obtain ends up acting as the client.
        std::vector<std::pair<std::string, std::string>> headers = {
            {"Authorization", "Bearer " + (as.empty() ? token_ : as)}};
        // A null body means no body at all, without a Content-Type; an empty object is not null
        // and is sent as "{}".
        if (!body.is_null()) headers.emplace_back("Content-Type", "application/json");
        // The key is new for each call, so sending the same body twice asks for two documents and
        // not for a replay of the first.
        if (method != "GET") headers.emplace_back("Idempotency-Key", fresh_idempotency_key());
        if (!agent.empty()) headers.emplace_back("X-Agent-Id", agent);
        return server_->request(method, target, headers, body.is_null() ? "" : body.dump());
    }

    // The body of a 200 or 201 answer; any other answer fails the test and gives an empty object.
    nlohmann::json ok(const std::string& method, const std::string& target, const nlohmann::json& body = nullptr,
                      const std::string& as = "", const std::string& agent = "") const {
        // ADD_FAILURE marks the test as failed without leaving it, so a caller gets an object in
        // either case and can chain .value("id", "") on the result. A successful answer still has
        // to be JSON, or parse() throws.
        const ClientResponse response = send(method, target, body, as, agent);
        if (response.status != 200 && response.status != 201) {
            ADD_FAILURE() << method << " " << target << " " << body.dump() << ": " << response.status << " "
                          << response.body;
            return nlohmann::json::object();
        }
        return nlohmann::json::parse(response.body);
    }

    const std::string& token() const { return token_; }

private:
    // Not owned.
    const TestServer* server_;
    std::string token_;
};

// The money of the book's policy: its functional (and presentation) currency and its scale.
// The fixture's amounts are written with two places; a book at another scale rounds them, and
// the few amounts that must agree with others (a settlement's net) are worked out at its scale.
struct BookMoney {
    // The two defaults belong together: a caller that changes the currency to one without minor
    // units has to set the scale as well, since neither is derived from the other.
    std::string currency = "USD";
    std::uint32_t scale = 2;
};

// What the tests need of the book made: its id, its routes' base and its code.
struct WholeBook {
    // Empty if the book could not be made; `base` is then just "/v1/books/" and the requests built
    // on it go to no book.
    std::string book_id;
    std::string base;  // "/v1/books/{book_id}"
    std::string code;
};

// Told the book and the name of each part of it once that part is kept ("chart", "ledger",
// "sales", ...).
using WholeBookStep = std::function<void(const WholeBook& book, const std::string& step)>;

namespace whole_book_detail {

using nlohmann::json;

// Holds the state the steps share. chart() fills the id members, ledger() adds the entry that
// banking() matches, and period_end() leaves January open and February closed for other_roads().
// One builder makes one book: the constructor creates it and build() is meant to run once after
// it.
class Builder {
public:
    // Sends requests already: the approver's token, then the company, then the book that needs the
    // company's id. `client` is held by reference and must live until build() has returned.
    Builder(const ServerClient& client, const std::string& code, BookMoney money, WholeBookStep after_step)
        : client_(client), money_(std::move(money)), after_step_(std::move(after_step)) {
        // The approver's principal is the book's own, so books of one server stay apart.
        approver_ = client_
                        .ok("POST", "/api/settings/tokens",
                            {{"label", "approver " + code},
                             {"principal_id", "whole-book-approver-" + code},
                             {"preset", "approver"}})
                        .value("secret", "");
        // The company's name comes from the book's code, "ABC" giving "ABC Co", so a code that is
        // unique on the server keeps the companies apart too.
        const std::string company = client_.ok("POST", "/v1/companies", {{"name", code + " Co"}}).value("id", "");
        book_.code = code;
        book_.book_id =
            client_
                .ok("POST", "/v1/books",
                    {{"company_id", company}, {"code", code}, {"name", code + " books"}, {"approval_level", "light"}})
                .value("id", "");
        // Set last, because post() and what is built on it prefix their paths with it.
        book_.base = "/v1/books/" + book_.book_id;
    }

    WholeBook build() {
        // The order is a dependency order. The ledger and the documents need the chart's ids,
        // banking() matches an entry of ledger(), and the steps that date documents in January and
        // February run before period_end() closes those months. The names are passed to
        // after_step_, so a test may depend on their spelling.
        const std::pair<const char*, void (Builder::*)()> steps[] = {
            {"chart", &Builder::chart},
            {"ledger", &Builder::ledger},
            {"sales", &Builder::sales},
            {"purchases", &Builder::purchases},
            {"cash and stock", &Builder::cash_and_stock},
            {"banking", &Builder::banking},
            {"payroll and assets", &Builder::payroll_and_assets},
            {"schedules", &Builder::schedules},
            {"period end", &Builder::period_end},
            {"other roads", &Builder::other_roads},
        };
        for (const auto& [name, step] : steps) {
            (this->*step)();
            // Called after the step's requests have been answered, whether or not one of them
            // failed. An empty function is skipped.
            if (after_step_) after_step_(book_, name);
        }
        return book_;
    }

private:
    // `path` starts with a slash and is relative to the book. Without a body the request carries
    // "{}", which is what the bare actions such as ":pause" send.
    json post(const std::string& path, const json& body = json::object()) const {
        return client_.ok("POST", book_.base + path, body);
    }
    // Reads an "id" at the top level of the answer. Where the id sits deeper, as in a run or a
    // replacement, the callers take it from the nested object themselves.
    std::string id_of_post(const std::string& path, const json& body) const { return post(path, body).value("id", ""); }

    std::string account(const std::string& code, const std::string& name, const std::string& type,
                        const std::string& category) const {
        // Liabilities, equity and revenue come out as credit accounts. Account 4901, Refunds, is
        // made as revenue, so it too is credit-normal although refunds are debited to it.
        const bool debit_normal = type == "asset" || type == "expense";
        return id_of_post("/accounts", {{"code", code},
                                        {"name", name},
                                        {"type", type},
                                        {"normal_balance", debit_normal ? "debit" : "credit"},
                                        {"report_category", category}});
    }
    // An entry line in the functional currency.
    json line(const std::string& account, const std::string& debit, const std::string& credit) const {
        // Gives no exchange rate; the euro lines of ledger() call line_payload() themselves to
        // pass one.
        return line_payload(account, debit, credit, money_.currency);
    }
    // A fixture amount rounded to the book's scale, as the book keeps it.
    Decimal kept(const char* amount) const { return round_money(*Decimal::parse(amount), money_.scale); }
    // Writes a computed amount as the text a request carries. Literal amounts in the fixtures are
    // sent as they stand, with their two places.
    std::string at_scale(const Decimal& amount) const { return money_text(amount, money_.scale); }
    // Builds the one-element list for the Region dimension. `value` must be an id of one of its
    // values, north_ or south_, so chart() has to have run.
    json dimensions(const std::string& value) const {
        return json::array({{{"dimension_id", region_}, {"dimension_value_id", value}}});
    }
    // Takes the line by value and returns the changed copy, so the caller's line stays without a
    // dimension.
    json tagged(json line, const std::string& value) const {
        line["dimensions"] = dimensions(value);
        return line;
    }
    // Evidence with its file: the content goes in the request and the service keeps the file.
    std::string attachment(const std::string& name, const std::string& text) const {
        // The digest is taken over the plain text, not over its base64 form, so it describes the
        // bytes the file holds after decoding.
        return id_of_post("/attachments", {{"name", name},
                                           {"mime", "text/plain"},
                                           {"content_base64", crypto::base64_encode(text)},
                                           {"sha256", crypto::sha256_hex(text)}});
    }
    // `document_path` is the document's path without an action, such as "/bills/" and its id; the
    // action is appended to it. The same call thus serves entries, invoices, receipts and bills.
    void attach(const std::string& document_path, const std::string& attachment_id) const {
        post(document_path + ":add-attachments", {{"attachment_ids", json::array({attachment_id})}});
    }

    // A preset's chart, a policy, the year and its periods, the accounts, dimensions, tax
    // codes, parties and items the documents use.
    void chart() {
        post("/presets:apply", {{"preset_id", "smb"}});
        // Takes effect on the earliest date used in the book, 2026-01-01, which the assets and the
        // opening balances carry.
        post("/policies", {{"effective_from", "2026-01-01"},
                           {"functional_currency", money_.currency},
                           {"presentation_currency", money_.currency},
                           {"scale", money_.scale}});
        // The later steps expect this year to be divided into twelve periods and stop early if it
        // isn't. Its end lies well beyond the last document date, so the July and August postings
        // fall inside it.
        post("/fiscal-years", {{"start_date", "2026-01-01"}, {"end_date", "2026-12-31"}});
        // The members hold ids, but some requests name an account by its code instead: "1010" and
        // "1020" for deposits and payments, "4001" and "6401" for recognition. Renumbering one of
        // these four means changing those strings too.
        bank_ = account("1010", "Operating Bank", "asset", "bank");
        euro_bank_ = account("1020", "Euro Bank", "asset", "bank");
        card_ = account("2101", "Company Card", "liability", "credit_card");
        reserve_ = account("1460", "Processor Reserve", "asset", "current_asset");
        input_tax_ = account("1401", "Input VAT", "asset", "tax_receivable");
        sales_tax_ = account("2201", "Sales Tax", "liability", "current_liability");
        tax_settlement_ = account("2301", "Tax Settlement", "liability", "current_liability");
        capital_ = account("3001", "Capital", "equity", "equity");
        revenue_ = account("4001", "Services", "revenue", "revenue");
        refunds_ = account("4901", "Refunds", "revenue", "revenue");
        fees_ = account("6101", "Processor Fees", "expense", "expense");
        rent_ = account("6301", "Rent", "expense", "expense");
        prepaid_ = account("1301", "Prepaid Insurance", "asset", "current_asset");
        insurance_ = account("6401", "Insurance", "expense", "expense");
        payable_ = account("2151", "Wages Payable", "liability", "current_liability");
        deferred_ = account("2401", "Deferred Support Revenue", "liability", "current_liability");
        employer_tax_ = account("6121", "Employer Taxes", "expense", "expense");

        // The dimension has to exist before its values, whose path contains its id. Two values let
        // one side of an entry or one document be told from another by region.
        region_ = id_of_post("/dimensions", {{"name", "Region"}});
        north_ = id_of_post("/dimensions/" + region_ + "/values", {{"name", "North"}});
        south_ = id_of_post("/dimensions/" + region_ + "/values", {{"name", "South"}});

        // The sales code names a payable account and the purchase code below a receivable one, so
        // tax charged and tax paid land in different accounts. Both use ten per cent, which keeps
        // the amounts easy to follow: 30.00 bears 3.00.
        vat_ = id_of_post("/tax-codes", {{"code", "VAT10"},
                                         {"name", "VAT 10"},
                                         {"rate", "0.10"},
                                         {"direction", "sales"},
                                         {"tax_payable_account_id", sales_tax_}});
        vin_ = id_of_post("/tax-codes", {{"code", "VIN10"},
                                         {"name", "Input VAT 10"},
                                         {"rate", "0.10"},
                                         {"direction", "purchase"},
                                         {"tax_receivable_account_id", input_tax_}});
        // The second customer is the one with euro documents; keeping it apart means the first
        // customer's balance is in the functional currency alone.
        customer_ = id_of_post("/customers", {{"name", "Kestrel Foods"}});
        euro_customer_ = id_of_post("/customers", {{"name", "Lyon Bistro"}});
        vendor_ = id_of_post("/vendors", {{"name", "Wren Supply"}});
        // The ids are not kept, because later requests name the items by their codes, BOLT and
        // CONSULT.
        post("/items", {{"item_type", "inventory"}, {"code", "BOLT"}, {"name", "Bolt"}});
        post("/items", {{"item_type", "service"}, {"code", "CONSULT"}, {"name", "Consulting"}});
    }

    // Capital in dollars and in euros at a rate that rounds, a sale on a dimension, and an
    // entry reversed; evidence linked to the first.
    void ledger() {
        // Sends four drafts in one request; nothing is posted until the ids come back. The euro
        // entry uses the same rate on both lines, so it balances in euros and in the functional
        // currency: 1000.00 at 1.08375 is 1083.75. In the fourth entry one line has a dimension
        // and the other has none.
        const json drafts =
            post("/entries:batchCreate",
                 {{"items", json::array({entry_payload("2026-01-02", "Owner capital",
                                                       {line(bank_, "20000.00", "0"), line(capital_, "0", "20000.00")}),
                                         entry_payload("2026-01-03", "Euro capital",
                                                       {line_payload(euro_bank_, "1000.00", "0", "EUR", "1.08375"),
                                                        line_payload(capital_, "0", "1000.00", "EUR", "1.08375")}),
                                         entry_payload("2026-01-05", "Consulting north",
                                                       {tagged(line(bank_, "300.00", "0"), north_),
                                                        tagged(line(revenue_, "0", "300.00"), north_)}),
                                         entry_payload("2026-01-06", "Mistake",
                                                       {tagged(line(rent_, "50.00", "0"), south_),
                                                        line(bank_, "0", "50.00")})})}});
        json ids = json::array();
        // The ids are used by position below: 0 is the owner's capital, 1 the euro capital, 2 the
        // consulting sale and 3 the mistake. That relies on the answer listing the entries in the
        // order they were sent.
        for (const json& item : drafts.value("items", json::array())) ids.push_back(item["id"]);
        // Guards the fixed positions used below. After this return consulting_entry_ stays empty,
        // so the match in banking() fails as well.
        if (ids.size() != 4) {
            ADD_FAILURE() << "entries not made: " << drafts;
            return;
        }
        // Posted before the reversal, which is for an entry that is in the books already and not
        // for a draft.
        post("/entries:batchPost", {{"entry_ids", ids}});
        post("/entries/" + ids[3].get<std::string>() + ":reverse",
             {{"reversal_date", "2026-01-07"}, {"reason", "wrong account"}});
        // Kept for banking(), where a statement line of the same date and amount, 300.00 on
        // 2026-01-05, is matched to it.
        consulting_entry_ = ids[2];
        attach("/entries/" + ids[0].get<std::string>(), attachment("capital.txt", "capital wire advice"));
    }

    json invoice(const std::string& customer, const std::string& issue, const std::string& due, const json& lines,
                 const std::string& currency = "", const std::string& rate = "") const {
        // The currency falls back to the book's own. The rate is left out unless given, so a call
        // with a foreign currency has to pass one, as the euro invoice does. Returns the whole
        // answer, from which the callers take the id.
        json payload = {{"customer_id", customer},
                        {"issue_date", issue},
                        {"due_date", due},
                        {"currency", currency.empty() ? money_.currency : currency},
                        {"lines", lines}};
        if (!rate.empty()) payload["exchange_rate"] = rate;
        return post("/invoices", payload);
    }

    // Invoices in dollars (taxed, on a dimension, of an item) and in euros; a credit note;
    // receipts applied at creation, by :apply and unapplied in part; refunds.
    void sales() {
        // Covers two kinds of line: one with a total, a tax code and a region, and one priced by
        // item, 2 at 125.00 making 250.00. The first line bears tax and the second names no tax
        // code.
        const std::string catering =
            invoice(customer_, "2026-02-02", "2026-03-04",
                    json::array({{{"description", "Catering"},
                                  {"amount_total", "1000.00"},
                                  {"tax_code_id", vat_},
                                  {"dimensions", dimensions(north_)}},
                                 {{"item_id", "CONSULT"}, {"quantity", 2}, {"unit_price", "125.00"}}}))
                .value("id", "");
        const std::string delivery = invoice(customer_, "2026-02-10", "2026-03-12",
                                             json::array({{{"description", "Delivery"}, {"amount_total", "400.00"}}}))
                                         .value("id", "");
        // At this rate 333.33 euros come to 361.2463875, which has to be rounded at two places and
        // makes the books carry a real rounding.
        const std::string menu =
            invoice(euro_customer_, "2026-02-12", "2026-03-14",
                    json::array({{{"description", "Menu design"}, {"amount_total", "333.33"}}}), "EUR", "1.08375")
                .value("id", "");
        attach("/invoices/" + catering, attachment("invoice-1.txt", "signed order 1"));
        // Takes 50.00 off the 400.00 invoice, so 350.00 of it remain before the receipts below are
        // applied.
        post("/invoices/" + delivery + ":credit-note", {{"credit_amount", "50.00"}, {"posting_date", "2026-02-15"}});

        // Of 200.00 received, 50.00 are declared unapplied, which leaves 150.00 to be applied
        // while the receipt is created. No invoice is named here, unlike in the :apply call below.
        post("/receipts", {{"customer_id", customer_},
                           {"receipt_date", "2026-02-20"},
                           {"currency", money_.currency},
                           {"amount_total", "200.00"},
                           {"unapplied_amount", "50.00"},
                           {"deposit_account", "1010"}});
        // Created without an application, so that the next two requests can work on it. It takes
        // 600.00 and 100.00, 700.00 of its 900.00; then 40.00 are taken back, which leaves 660.00
        // applied and 240.00 free.
        const std::string applied = id_of_post("/receipts", {{"customer_id", customer_},
                                                             {"receipt_date", "2026-02-21"},
                                                             {"currency", money_.currency},
                                                             {"amount_total", "900.00"},
                                                             {"deposit_account", "1010"}});
        post("/receipts/" + applied + ":apply",
             {{"application_date", "2026-02-22"},
              {"applications", json::array({{{"invoice_id", catering}, {"amount", "600.00"}},
                                            {{"invoice_id", delivery}, {"amount", "100.00"}}})}});
        // Takes back a part of what was applied, less than the 100.00 the delivery invoice got, so
        // a 60.00 application remains beside its partial undoing.
        post("/receipts/" + applied + ":unapply",
             {{"unapply_date", "2026-02-23"},
              {"applications", json::array({{{"invoice_id", delivery}, {"amount", "40.00"}}})}});
        attach("/receipts/" + applied, attachment("remittance.txt", "remittance advice"));
        // The invoice was booked at 1.08375 and the money arrives at 1.0913. For 200.00 euros that
        // is 216.75 against 218.26, an exchange difference of 1.51. The remaining 133.33 euros
        // stay open on the invoice.
        const std::string euros = id_of_post("/receipts", {{"customer_id", euro_customer_},
                                                           {"receipt_date", "2026-02-25"},
                                                           {"currency", "EUR"},
                                                           {"exchange_rate", "1.0913"},
                                                           {"amount_total", "200.00"},
                                                           {"deposit_account", "1020"}});
        post("/receipts/" + euros + ":apply",
             {{"application_date", "2026-02-25"},
              {"exchange_rate", "1.0913"},
              {"applications", json::array({{{"invoice_id", menu}, {"amount", "200.00"}}})}});
        // Two shapes of the same document: the first gives an amount alone, the second explains
        // its 30.00 with a line that has a tax code. The line's total and the refund amount have
        // to be changed together.
        post("/customer-refunds", {{"customer_id", customer_},
                                   {"refund_date", "2026-02-27"},
                                   {"currency", money_.currency},
                                   {"refund_amount", "25.00"}});
        post(
            "/customer-refunds",
            {{"customer_id", customer_},
             {"refund_date", "2026-02-27"},
             {"currency", money_.currency},
             {"refund_amount", "30.00"},
             {"lines",
              json::array({{{"description", "Returned service"}, {"amount_total", "30.00"}, {"tax_code_id", vat_}}})}});
    }

    json bill(const std::string& issue, const std::string& due, const json& lines,
              const json& extra = json::object()) const {
        // `extra` is merged last and at the top level: a key it shares with the payload replaces
        // the value whole, and other keys are added. A `lines` in it would replace the lines and
        // not extend them.
        json payload = {{"vendor_id", vendor_},
                        {"issue_date", issue},
                        {"due_date", due},
                        {"currency", money_.currency},
                        {"lines", lines}};
        payload.update(extra);
        return post("/bills", payload);
    }

    // Bills, a credit note, payments applied at creation, by :apply and unapplied in part, a
    // vendor refund.
    void purchases() {
        // The 500.00 line with ten per cent on it makes 550.00, the amount the second payment
        // applies to this bill further down.
        const std::string hosting = bill("2026-03-02", "2026-04-01",
                                         json::array({{{"description", "Hosting"},
                                                       {"amount_total", "500.00"},
                                                       {"tax_code_id", vin_},
                                                       {"dimensions", dimensions(south_)}}}))
                                        .value("id", "");
        const std::string couriers =
            bill("2026-03-03", "2026-04-02", json::array({{{"description", "Couriers"}, {"amount_total", "120.00"}}}))
                .value("id", "");
        attach("/bills/" + hosting, attachment("bill-1.txt", "hosting bill scan"));
        // Brings the 120.00 bill down to 100.00.
        post("/bills/" + couriers + ":credit-note", {{"credit_amount", "20.00"}, {"posting_date", "2026-03-04"}});
        // The mirror of the first receipt in sales(): 100.00 paid with 40.00 unapplied, so 60.00
        // are to be applied at creation.
        post("/payments", {{"vendor_id", vendor_},
                           {"payment_date", "2026-03-05"},
                           {"currency", money_.currency},
                           {"amount_total", "100.00"},
                           {"unapplied_amount", "40.00"},
                           {"funding_account", "1010"}});
        // Goes through the two steps separately: 550.00 of the 600.00 are applied, then 50.00
        // taken back, which leaves 500.00 applied and 100.00 free on the payment.
        const std::string paid = id_of_post("/payments", {{"vendor_id", vendor_},
                                                          {"payment_date", "2026-03-06"},
                                                          {"currency", money_.currency},
                                                          {"amount_total", "600.00"},
                                                          {"funding_account", "1010"}});
        post("/payments/" + paid + ":apply",
             {{"application_date", "2026-03-07"},
              {"applications", json::array({{{"bill_id", hosting}, {"amount", "550.00"}}})}});
        post("/payments/" + paid + ":unapply",
             {{"unapply_date", "2026-03-08"},
              {"applications", json::array({{{"bill_id", hosting}, {"amount", "50.00"}}})}});
        post("/vendor-refunds", {{"vendor_id", vendor_},
                                 {"refund_date", "2026-03-09"},
                                 {"currency", money_.currency},
                                 {"refund_amount", "20.00"}});
    }

    // Cash sales and expenses; stock received, issued, adjusted and a move reversed; goods
    // received on purchase receipts, one billed; stock sold on an invoice.
    void cash_and_stock() {
        // Paid on the spot, so the payload has a sale date but no due date and names no invoice.
        post("/sales-receipts",
             {{"customer_id", customer_},
              {"sale_date", "2026-03-10"},
              {"currency", money_.currency},
              {"lines",
               json::array({{{"description", "Counter sale"}, {"amount_total", "80.00"}, {"tax_code_id", vat_}}})}});
        post("/expenses", {{"vendor_id", vendor_},
                           {"expense_date", "2026-03-11"},
                           {"currency", money_.currency},
                           {"lines", json::array({{{"description", "Taxi"},
                                                   {"amount_total", "40.00"},
                                                   {"tax_code_id", vin_},
                                                   {"dimensions", dimensions(north_)}}})}});
        // The BOLT quantity can be followed through this step: 100 received, 90 after the issue,
        // 88 after the adjustment, 90 again once that is reversed, 114 with the two goods receipts
        // and 109 after the sale. A changed quantity here moves what the later revaluation works
        // on.
        post("/items/BOLT:receive", {{"adjustment_date", "2026-03-12"}, {"quantity", 100}, {"unit_cost", "2.50"}});
        post("/items/BOLT:issue", {{"adjustment_date", "2026-03-13"}, {"quantity", 10}});
        const json adjusted = post("/items/BOLT:adjust", {{"adjustment_date", "2026-03-14"}, {"quantity_delta", -2}});
        // The answer to the adjustment nests the record under "adjustment". If it is absent the id
        // is empty, the path names no adjustment and the refused request shows up as a failure.
        post("/inventory-adjustments/" + adjusted.value("adjustment", json::object()).value("id", "") + ":reverse",
             {{"reversal_date", "2026-03-15"}});
        // Gives the id of a purchase receipt at a unit price of 2.60, unlike the 2.50 of the first
        // stock, so the item has been bought at two costs.
        const auto goods = [&](const std::string& date, int quantity) {
            return id_of_post(
                "/purchase-receipts",
                {{"vendor_id", vendor_},
                 {"receipt_date", date},
                 {"currency", money_.currency},
                 {"lines", json::array({{{"item_id", "BOLT"}, {"quantity", quantity}, {"unit_price", "2.60"}}})}});
        };
        // Its id is dropped on purpose of the flow: these 20 pieces stay received and not billed,
        // beside the 4 below that are billed.
        goods("2026-03-16", 20);
        const std::string billed = goods("2026-03-18", 4);
        // Repeats the receipt's 4 pieces at 2.60, 10.40 in total, and names the receipt, which
        // ties the bill to goods already in stock. Quantity and price have to follow the receipt
        // if that changes.
        bill("2026-03-19", "2026-04-18", json::array({{{"item_id", "BOLT"}, {"quantity", 4}, {"unit_price", "2.60"}}}),
             {{"purchase_receipt_ids", json::array({billed})}});
        // Dated between the two goods receipts although it is sent after both, so its date and its
        // place in the sequence differ.
        invoice(customer_, "2026-03-17", "2026-04-16",
                json::array({{{"item_id", "BOLT"}, {"quantity", 5}, {"unit_price", "6.00"}}}));
    }

    // Gross and tax less fee, refund and reserve: 92.50 at two places.
    json payout(const std::string& date) const {
        // The net is derived from the rounded fee, not rounded by itself. At two places it is
        // 100.00 + 10.00 - 2.50 - 5.00 - 10.00 = 92.50. At scale 0 a fee kept as 3 gives 92, and
        // one kept as 2 gives 93; rounding 92.50 separately could miss that by one and leave the
        // settlement out of balance.
        const Decimal fee = kept("2.50");
        // The 95.00 stands for gross and tax less refund and reserve, 110.00 - 15.00. Changing one
        // of those four amounts means changing it as well.
        return {{"transaction_date", date},       {"bank_account", bank_},        {"gross_amount", "100.00"},
                {"tax_amount", "10.00"},          {"fee_amount", at_scale(fee)},      {"refund_amount", "5.00"},
                {"reserve_amount", "10.00"},      {"net_amount", at_scale(kept("95.00") - fee)},
                {"gross_account_id", revenue_},   {"tax_account_id", sales_tax_}, {"fee_account_id", fees_},
                {"refund_account_id", refunds_},  {"reserve_account_id", reserve_},
                {"party_name", "Acme Payments"}};
    }

    // Settlements (one replaced twice, so that rows name each other; one reversed),
    // transfers and bank deposits (one of each reversed), statement lines matched, reviewed
    // and ignored, and a reconciliation.
    void banking() {
        // Makes a chain of three: the first is replaced by the second and the second by a third.
        // The second is thus both a replacement and replaced, and its id has to come from
        // "replacement_settlement" in the answer, since the path names the old one.
        const std::string first = id_of_post("/settlements", payout("2026-04-04"));
        const std::string second = post("/settlements/" + first + ":replace", {{"party_name", "Acme Pay Ltd"}})
                                       .value("replacement_settlement", json::object())
                                       .value("id", "");
        post("/settlements/" + second + ":replace", {{"posting_date", "2026-04-06"}});
        // A settlement of its own, so that the reversal doesn't touch the chain above.
        const std::string reversed = id_of_post("/settlements", payout("2026-04-08"));
        post("/settlements/" + reversed + ":reverse", {{"reversal_date", "2026-04-09"}});

        // This one stays while the 30.00 below is reversed two days later, so the book holds a
        // live transfer and an undone one. Their different amounts tell them apart.
        post("/transfers",
             {{"transfer_date", "2026-04-10"}, {"from_account", bank_}, {"to_account", card_}, {"amount", "300.00"}});
        const std::string transfer = id_of_post(
            "/transfers",
            {{"transfer_date", "2026-04-10"}, {"from_account", bank_}, {"to_account", card_}, {"amount", "30.00"}});
        post("/transfers/" + transfer + ":reverse", {{"reversal_date", "2026-04-12"}});
        const auto deposit = [&](const std::string& amount, const std::string& description) {
            return id_of_post(
                "/bank-deposits",
                {{"deposit_date", "2026-04-11"},
                 {"bank_account", bank_},
                 {"lines",
                  json::array({{{"account_id", capital_}, {"amount", amount}, {"description", description}}})}});
        };
        deposit("40.00", "capital top-up");
        // The inner call runs first and supplies the id for the path, so the deposit is made and
        // then reversed. The 40.00 one above stays.
        post("/bank-deposits/" + deposit("15.00", "entered twice") + ":reverse", {{"reversal_date", "2026-04-12"}});

        // The sign gives the direction as seen from the bank account: positive for money in,
        // negative for money out.
        const auto statement_line = [&](const std::string& date, const std::string& amount,
                                        const std::string& description) {
            return id_of_post("/bank-lines", {{"account_id", bank_},
                                              {"statement_date", date},
                                              {"amount", amount},
                                              {"currency", money_.currency},
                                              {"description", description},
                                              {"source", "csv"}});
        };
        // The line agrees in date and amount with the bank side of the consulting entry, a debit
        // of 300.00 on 2026-01-05. Changing that entry in ledger() means changing this line too.
        post("/bank-lines/" + statement_line("2026-01-05", "300.00", "Consulting north") + ":match",
             {{"entry_id", consulting_entry_}, {"note", "consulting"}});
        // This line and the next end without an entry behind them, one as a reviewed exception and
        // one ignored, so three different outcomes of a statement line are in the book.
        post("/bank-lines/" + statement_line("2026-04-20", "-12.34", "Unknown charge") + ":review-exception",
             {{"note", "asked the bank"}});
        post("/bank-lines/" + statement_line("2026-04-21", "-1.00", "Duplicate line") + ":ignore",
             {{"note", "duplicate"}});
        // Dated at the end of January, so of the three lines above only the matched one falls
        // within it; the other two are from April.
        post("/reconciliations",
             {{"account_id", bank_}, {"statement_date", "2026-01-31"}, {"statement_ending_balance", "20250.00"}});
    }

    // Payroll runs of both payload models (one with components, replaced; one reversed);
    // assets depreciated, a run reversed, one asset sold.
    void payroll_and_assets() {
        // The liability account set here serves the first run, which names the employee by id and
        // gives no account of its own.
        const std::string employee =
            id_of_post("/employees",
                       {{"display_name", "Ann Lee"}, {"code", "emp-0001"}, {"default_liability_account_id", payable_}});
        // The summary form: three totals and no components. The employee is paid 3000 less 450,
        // that is 2550; the employer's 240 comes on top and is not taken from the pay.
        post("/payroll-runs", {{"employee_id", employee},
                               {"pay_period_start", "2026-04-01"},
                               {"pay_period_end", "2026-04-30"},
                               {"pay_date", "2026-04-30"},
                               {"gross_pay", "3000"},
                               {"withholding_tax", "450"},
                               {"employer_tax", "240"}});
        // The detailed form, with the employee given by name and code instead of an id. Earnings
        // are 1000 and 200, the latter also as 4 at 50; less the deduction of 150 that makes 1050
        // to pay. The contribution of 80 names both its expense and its liability account.
        const std::string detailed = id_of_post(
            "/payroll-runs",
            {{"employee_name", "Bo Chen"},
             {"employee_code", "E-7"},
             {"pay_period_start", "2026-04-01"},
             {"pay_period_end", "2026-04-30"},
             {"pay_date", "2026-04-30"},
             {"description", "April payroll"},
             {"earnings", json::array({{{"code", "BASE"}, {"label", "Base salary"}, {"amount", "1000"}},
                                       {{"code", "OT"},
                                        {"amount", "200"},
                                        {"quantity", "4"},
                                        {"rate", "50"},
                                        {"tags", json::array({"overtime"})}}})},
             {"deductions", json::array({{{"code", "FICA"}, {"amount", "150"}, {"liability_account_id", payable_}}})},
             {"employer_contributions",
              json::array(
                  {{{"amount", "80"}, {"expense_account_id", employer_tax_}, {"liability_account_id", payable_}}})}});
        // Sends the changed date alone, so the components of the replacement have to come from the
        // run it replaces.
        post("/payroll-runs/" + detailed + ":replace", {{"pay_date", "2026-05-01"}});
        // A third run just for the reversal, so neither the plain run nor the replaced one is
        // undone.
        const std::string reversed = id_of_post("/payroll-runs", {{"employee_name", "Cy Dee"},
                                                                  {"pay_period_start", "2026-05-01"},
                                                                  {"pay_period_end", "2026-05-31"},
                                                                  {"pay_date", "2026-05-31"},
                                                                  {"gross_pay", "500"},
                                                                  {"withholding_tax", "50"},
                                                                  {"employer_tax", "20"}});
        post("/payroll-runs/" + reversed + ":reverse", {{"reversal_date", "2026-06-01"}});

        // With no residual value the whole cost is spread over the life. Evenly spread, the press
        // bears 12000.00 / 60 = 200.00 a month and the truck 1000.00 / 10 = 100.00.
        const auto asset = [&](const std::string& name, const std::string& cost, int months) {
            return id_of_post("/fixed-assets", {{"name", name},
                                                {"acquisition_date", "2026-01-01"},
                                                {"cost", cost},
                                                {"residual_value", "0"},
                                                {"useful_life_months", months}});
        };
        const std::string press = asset("Press", "12000.00", 60);
        const std::string truck = asset("Truck", "1000.00", 10);
        // Two runs on one asset: three months up to March and one more for April. The reversal
        // below takes back the later one, so three months, 600.00 on an even spread, remain.
        post("/fixed-assets/" + press + ":depreciate", {{"months", 3}, {"as_of", "2026-03-31"}});
        const json extra = post("/fixed-assets/" + press + ":depreciate", {{"months", 1}, {"as_of", "2026-04-30"}});
        // The run's id is nested under "run" in the answer, and the reversal goes to the run and
        // not to the asset.
        post("/fixed-asset-runs/" + extra.value("run", json::object()).value("id", "") + ":reverse",
             {{"reversal_date", "2026-05-02"}});
        // Four months bring the truck from 1000.00 to 600.00 on an even spread. Sold for 500
        // afterwards, it goes at a loss, which a sale at book value would not show.
        post("/fixed-assets/" + truck + ":depreciate", {{"months", 4}, {"as_of", "2026-04-30"}});
        post("/fixed-assets/" + truck + ":dispose",
             {{"disposal_type", "sale"}, {"proceeds_amount", "500"}, {"as_of", "2026-05-03"}});
    }

    // A recognition schedule posted and its latest posting reversed, a customer advance
    // deferred from its receipt; recurring templates of an entry and an invoice run due.
    void schedules() {
        // Twelve shares of 100.00 each. With monthly periods from the end of January, five are due
        // by 2026-05-31, and reversing the latest leaves four posted. The start on a 31st also
        // makes the schedule cross months that are shorter.
        const std::string insurance = id_of_post("/recognition-schedules", {{"name", "Annual insurance"},
                                                                            {"amount_total", "1200.00"},
                                                                            {"period_count", 12},
                                                                            {"start_date", "2026-01-31"},
                                                                            {"debit_account_id", insurance_},
                                                                            {"credit_account_id", prepaid_}});
        post("/recognition-schedules/" + insurance + ":postDue", {{"as_of", "2026-05-31"}});
        // Takes no posting id: the service picks the latest one, so this has to follow :postDue.
        post("/recognition-schedules/" + insurance + ":reverseLatest", {{"reversal_date", "2026-05-31"}});
        // A receipt for no invoice, so its 600.00 are an advance. Half of it is deferred below,
        // 300.00 over 6 periods, 50.00 each, and the other half stays on the receipt.
        const std::string advance = id_of_post("/receipts", {{"customer_id", customer_},
                                                             {"receipt_date", "2026-06-01"},
                                                             {"currency", money_.currency},
                                                             {"amount_total", "600.00"},
                                                             {"deposit_account", "1010"}});
        const json deferred =
            post("/receipts/" + advance + ":create-recognition-schedule",
                 {{"recognition_account_id", "4001"}, {"period_count", 6}, {"amount_total", "300.00"}});
        // The schedule's id is nested under "recognition_schedule". The date goes to the end of
        // July, later than the other dates of this step.
        post("/recognition-schedules/" + deferred.value("recognition_schedule", json::object()).value("id", "") +
                 ":postDue",
             {{"as_of", "2026-07-31"}});

        // The template stores its lines written out by hand, with the source currency and a rate
        // of "1"; they have to balance, here 1000.00 on both sides, because each run makes an
        // entry from them.
        const json rent_lines = json::array({{{"line_no", 1},
                                              {"account_id", rent_},
                                              {"source_currency", money_.currency},
                                              {"exchange_rate", "1"},
                                              {"debit_source", "1000.00"}},
                                             {{"line_no", 2},
                                              {"account_id", bank_},
                                              {"source_currency", money_.currency},
                                              {"exchange_rate", "1"},
                                              {"credit_source", "1000.00"}}});
        // Six months, January to June, are due by the date of the run below, 6000.00 of rent in
        // all. These entries reach back to January, which is why this step comes before
        // period_end().
        post("/recurring-templates", {{"name", "Office rent"},
                                      {"template_kind", "entry"},
                                      {"cadence", "monthly"},
                                      {"start_date", "2026-01-01"},
                                      {"end_date", "2026-06-30"},
                                      {"template", {{"lines", rent_lines}}}});
        // Quarterly from the last day of January: the next turns are in April, which has no 31st,
        // and in July, after the run. So two invoices are due by 2026-06-30.
        post("/recurring-templates",
             {{"name", "Retainer"},
              {"template_kind", "invoice"},
              {"cadence", "monthly"},
              {"interval_count", 3},
              {"start_date", "2026-01-31"},
              {"template",
               {{"customer_id", customer_},
                {"currency", money_.currency},
                {"due_in_days", 30},
                {"lines", json::array({{{"description", "Retainer"}, {"amount_total", "500.00"}}})}}}});
        // One call runs both templates, so it has to come after they are made.
        post("/recurring-templates:runDue", {{"as_of", "2026-06-30"}});
    }

    // The euros remeasured, tax posted and a return filed; January closed, then reopened
    // under an approval an approver granted; February closed.
    void period_end() {
        // Up to here the euro bank has taken in 1000.00 at 1.08375 and 200.00 at 1.0913, carried
        // at 1302.01 in a book kept in dollars. At 1.0957 the 1200.00 euros are worth 1314.84, a
        // difference of 12.83. The euro invoice is still open for 133.33.
        post("/fx-remeasurements", {{"as_of", "2026-06-30"}, {"rates", {{"EUR", "1.0957"}}}, {"rate_source", "ecb"}});
        // The tax of the first quarter is posted directly and that of the second goes through a
        // return; the dates join at the end of March without overlapping.
        post("/tax-postings", {{"as_of", "2026-03-31"}, {"offset_account_id", tax_settlement_}});
        const std::string tax_return = id_of_post(
            "/tax-returns",
            {{"period_start", "2026-04-01"}, {"period_end", "2026-06-30"}, {"offset_account_id", tax_settlement_}});
        // A separate request, so the return first exists unfiled and is filed after that.
        post("/tax-returns/" + tax_return + ":file");

        // The months are picked by position, 0 for January and 1 for February, which relies on the
        // list coming in date order. The count is checked first, because a constant array must not
        // be indexed past its end.
        const json periods = client_.ok("GET", book_.base + "/periods").value("items", json::array());
        if (periods.size() != 12) {
            ADD_FAILURE() << "periods: " << periods;
            return;
        }
        const std::string january = periods[0]["id"], february = periods[1]["id"];
        // Shared by both closings, so the two periods are closed with the same checklist and
        // reason.
        const json close = {{"checklist", {{"bank", "reconciled"}}}, {"reason", "month end"}};
        post("/periods/" + january + ":close", close);
        // Leaves January open again, and other_roads() needs that: its opening balances are dated
        // 2026-01-01. February below stays closed, so later steps must not post into it.
        approved("period.reopen", january, "/periods/" + january + ":reopen", {{"reason", "late invoice"}});
        post("/periods/" + february + ":close", close);
    }

    // Approves `action` on `target` with the approver's token, then sends `body` with the
    // approval to `path`: requested, granted and consumed.
    void approved(const std::string& action, const std::string& target, const std::string& path,
                  const json& body) const {
        // The approval records the body as it will be sent, without the approval's own id, which
        // doesn't exist yet.
        const std::string approval =
            id_of_post("/approvals", {{"action", action}, {"target_id", target}, {"request_payload", body}});
        // Granted with the approver's token and not the client's, so the one who asks and the one
        // who approves are different principals. The agent id goes along as a header.
        client_.ok("POST", book_.base + "/approvals/" + approval + ":approve", {{"reason", "looked at it"}}, approver_,
                   "approver-desk");
        // Works on a copy, as `body` is constant; the copy differs from the approved payload by
        // the approval's id alone. Use the same body for both, or the request sent is not the one
        // approved.
        json consumed = body;
        consumed["approval_id"] = approval;
        post(path, consumed);
    }

    // The other roads of July: documents voided, reopened, replaced and cancelled, a credit
    // note beyond what was due, euros paid on a bill, parties merged, stock revalued, assets
    // scrapped and written off, schedules paused and cancelled, statement lines that create
    // their transactions, a draft, opening balances, a soft close, runs reversed through
    // their entries, an approval expired, evidence detached.
    void other_roads() {
        // Gives the id of a taxed July invoice. The calls below use a different amount each,
        // 100.00 to 130.00 and 60.00, so a document can be recognised by its total when the book
        // is read back.
        const auto sales_invoice = [&](const std::string& amount) {
            return invoice(
                       customer_, "2026-07-01", "2026-08-31",
                       json::array({{{"description", "July work"}, {"amount_total", amount}, {"tax_code_id", vat_}}}))
                .value("id", "");
        };
        // Stays void, while the next invoice is voided and reopened, so both end states are in the
        // book.
        post("/invoices/" + sales_invoice("100.00") + ":void", {{"action_date", "2026-07-02"}});
        const std::string reopened = sales_invoice("110.00");
        post("/invoices/" + reopened + ":void", {{"action_date", "2026-07-02"}});
        post("/invoices/" + reopened + ":reopen", {{"posting_date", "2026-07-03"}});
        // Replaced while it is still open, without a void before it.
        post("/invoices/" + sales_invoice("120.00") + ":replace", {{"posting_date", "2026-07-04"}});
        // Has the rate, direction and payable account of VAT10, so exchanging one for the other
        // changes the code on the invoice and not the tax amount.
        const std::string same_rate = id_of_post("/tax-codes", {{"code", "VAT10B"},
                                                                {"name", "VAT 10 B"},
                                                                {"rate", "0.10"},
                                                                {"direction", "sales"},
                                                                {"tax_payable_account_id", sales_tax_}});
        post("/invoices/" + sales_invoice("130.00") + ":replace-tax-code",
             {{"source_tax_code_id", vat_}, {"replacement_tax_code_id", same_rate}});
        // 60.00 with ten per cent tax is 66.00. The receipt pays 30.00 of that, so 36.00 are due
        // when the credit note of 66.00 arrives, 30.00 more than that. The receipt itself keeps
        // 36.00 of its 66.00 unapplied. The application has to come before the credit note for
        // this to happen.
        const std::string over_credited = sales_invoice("60.00");
        const std::string paid = id_of_post("/receipts", {{"customer_id", customer_},
                                                          {"receipt_date", "2026-07-06"},
                                                          {"currency", money_.currency},
                                                          {"amount_total", "66.00"},
                                                          {"deposit_account", "1010"}});
        post("/receipts/" + paid + ":apply",
             {{"application_date", "2026-07-06"},
              {"applications", json::array({{{"invoice_id", over_credited}, {"amount", "30.00"}}})}});
        post("/invoices/" + over_credited + ":credit-note",
             {{"credit_amount", "66.00"}, {"posting_date", "2026-07-07"}});
        post("/customer-refunds", {{"customer_id", customer_},
                                   {"refund_date", "2026-07-08"},
                                   {"currency", money_.currency},
                                   {"refund_amount", "10.00"}});
        // Nothing is applied to these receipts, so they can be cancelled without an :unapply
        // first.
        const auto receipt = [&](const std::string& amount) {
            return id_of_post("/receipts", {{"customer_id", customer_},
                                            {"receipt_date", "2026-07-09"},
                                            {"currency", money_.currency},
                                            {"amount_total", amount},
                                            {"deposit_account", "1010"}});
        };
        // One receipt goes through cancel, reopen and replace in turn; replacing comes last, when
        // the receipt is live again. The 20.00 one below is cancelled and left so.
        const std::string replaced_receipt = receipt("70.00");
        post("/receipts/" + replaced_receipt + ":cancel", {{"action_date", "2026-07-10"}});
        post("/receipts/" + replaced_receipt + ":reopen", {{"posting_date", "2026-07-11"}});
        post("/receipts/" + replaced_receipt + ":replace", {{"receipt_date", "2026-07-12"}, {"amount_total", "75.00"}});
        post("/receipts/" + receipt("20.00") + ":cancel", {{"action_date", "2026-07-10"}});

        // Unlike invoice() it takes the currency as it is, with no fallback, so the callers pass
        // the book's own currency by name and an empty rate with it.
        const auto purchase = [&](const std::string& amount, const std::string& currency, const std::string& rate) {
            json payload = {{"vendor_id", vendor_},
                            {"issue_date", "2026-07-01"},
                            {"due_date", "2026-08-31"},
                            {"currency", currency},
                            {"lines", json::array({{{"description", "July supplies"}, {"amount_total", amount}}})}};
            if (!rate.empty()) payload["exchange_rate"] = rate;
            return id_of_post("/bills", payload);
        };
        // Voided and reopened a day later, the same path as the reopened invoice, but on the
        // purchase side.
        const std::string reopened_bill = purchase("90.00", money_.currency, "");
        post("/bills/" + reopened_bill + ":void", {{"action_date", "2026-07-02"}});
        post("/bills/" + reopened_bill + ":reopen", {{"posting_date", "2026-07-03"}});
        // Its id is used again at the end of this step, where evidence is attached to the replaced
        // bill and taken off.
        const std::string replaced_bill = purchase("95.00", money_.currency, "");
        post("/bills/" + replaced_bill + ":replace", {{"posting_date", "2026-07-04"}});
        // 45.45 euros are 49.408695 at the bill's rate and 49.535955 at the payment's, so both
        // sides round at two places, to 49.41 and 49.54, and leave an exchange difference of 0.13.
        // The bill is paid in full, so no euros stay open on it.
        const std::string euro_bill = purchase("45.45", "EUR", "1.0871");
        const std::string euro_payment = id_of_post("/payments", {{"vendor_id", vendor_},
                                                                  {"payment_date", "2026-07-05"},
                                                                  {"currency", "EUR"},
                                                                  {"exchange_rate", "1.0899"},
                                                                  {"amount_total", "45.45"},
                                                                  {"funding_account", "1020"}});
        post("/payments/" + euro_payment + ":apply",
             {{"application_date", "2026-07-05"},
              {"exchange_rate", "1.0899"},
              {"applications", json::array({{{"bill_id", euro_bill}, {"amount", "45.45"}}})}});
        const auto payment = [&](const std::string& amount) {
            return id_of_post("/payments", {{"vendor_id", vendor_},
                                            {"payment_date", "2026-07-06"},
                                            {"currency", money_.currency},
                                            {"amount_total", amount},
                                            {"funding_account", "1010"}});
        };
        // Goes the way of the replaced receipt: cancelled, reopened, then replaced with a new
        // amount, 36.00 for 33.00.
        const std::string replaced_payment = payment("33.00");
        post("/payments/" + replaced_payment + ":cancel", {{"action_date", "2026-07-07"}});
        post("/payments/" + replaced_payment + ":reopen", {{"posting_date", "2026-07-08"}});
        post("/payments/" + replaced_payment + ":replace", {{"payment_date", "2026-07-08"}, {"amount_total", "36.00"}});
        // No amount is given, unlike for the customer's advance, where 300.00 of 600.00 were
        // named. If the whole 120.00 is taken, the 4 periods bear 30.00 each.
        post("/payments/" + payment("120.00") + ":create-recognition-schedule",
             {{"recognition_account_id", "6401"}, {"period_count", 4}});
        // Voided and reopened, so its 3 pieces count in the end and bring BOLT from 109 to 112.
        const std::string voided_goods =
            id_of_post("/purchase-receipts",
                       {{"vendor_id", vendor_},
                        {"receipt_date", "2026-07-07"},
                        {"currency", money_.currency},
                        {"lines", json::array({{{"item_id", "BOLT"}, {"quantity", 3}, {"unit_price", "2.70"}}})}});
        post("/purchase-receipts/" + voided_goods + ":void", {{"action_date", "2026-07-08"}});
        post("/purchase-receipts/" + voided_goods + ":reopen", {{"posting_date", "2026-07-09"}});

        // Same order as for the receipt: cancel, reopen, then replace, with later dates from one
        // action to the next.
        const std::string sale = id_of_post(
            "/sales-receipts", {{"customer_id", customer_},
                                {"sale_date", "2026-07-10"},
                                {"currency", money_.currency},
                                {"lines", json::array({{{"description", "Sale"}, {"amount_total", "25.00"}}})}});
        post("/sales-receipts/" + sale + ":cancel", {{"action_date", "2026-07-11"}});
        post("/sales-receipts/" + sale + ":reopen", {{"posting_date", "2026-07-12"}});
        post("/sales-receipts/" + sale + ":replace", {{"description", "Corrected"}, {"posting_date", "2026-07-13"}});
        // `extra` is how a rate gets in: an empty object for the book's own currency, an exchange
        // rate for euros. 33.33 at 1.0933 is 36.439689, again an amount that has to be rounded.
        const auto expense = [&](const std::string& currency, const json& extra) {
            json payload = {{"vendor_id", vendor_},
                            {"expense_date", "2026-07-10"},
                            {"currency", currency},
                            {"lines", json::array({{{"description", "Travel"}, {"amount_total", "33.33"}}})}};
            payload.update(extra);
            return id_of_post("/expenses", payload);
        };
        post("/expenses/" + expense(money_.currency, json::object()) + ":cancel", {{"action_date", "2026-07-11"}});
        post("/expenses/" + expense("EUR", {{"exchange_rate", "1.0933"}}) + ":replace",
             {{"description", "Train to Paris"}, {"exchange_rate", "1.0933"}});
        // The refund is made inside the expression that builds the path, so it exists before the
        // cancellation is sent. The customer refund below does the same and is replaced, 4.00 for
        // 5.00.
        post("/vendor-refunds/" +
                 id_of_post("/vendor-refunds", {{"vendor_id", vendor_},
                                                {"refund_date", "2026-07-12"},
                                                {"currency", money_.currency},
                                                {"refund_amount", "5.00"}}) +
                 ":cancel",
             {{"action_date", "2026-07-13"}});
        post("/customer-refunds/" +
                 id_of_post("/customer-refunds", {{"customer_id", customer_},
                                                  {"refund_date", "2026-07-12"},
                                                  {"currency", money_.currency},
                                                  {"refund_amount", "5.00"}}) +
                 ":replace",
             {{"refund_amount", "4.00"}});

        // The path names the party that stays and the body the one merged into it. The direction
        // matters: customer_ and vendor_ are used by requests further down.
        post("/customers/" + customer_ + ":merge",
             {{"source_customer_id", id_of_post("/customers", {{"name", "Kestrel Foods Dup"}})}});
        post("/vendors/" + vendor_ + ":merge", {{"source_vendor_id", id_of_post("/vendors", {{"name", "Wren Dup"}})}});
        // An account of its own, because deactivating one of the chart's would get in the way of
        // the postings that follow.
        post("/accounts/" + account("6999", "Spare", "expense", "expense") + ":deactivate");
        // Follows the last change in stock, so the new cost meets the 112 pieces left by the
        // quantities above, 308.00 at 2.75.
        post("/items/BOLT:revalue", {{"adjustment_date", "2026-07-14"}, {"new_unit_cost", "2.75"}});
        // The two disposals without proceeds, beside the sale in payroll_and_assets(). `kind`
        // serves both as the disposal type and in the name, as in "Old write_off". Two of twelve
        // months, 50.00 on an even spread, are depreciated first, so 250.00 are left to dispose
        // of.
        for (const char* kind : {"scrap", "write_off"}) {
            const std::string asset = id_of_post("/fixed-assets", {{"name", std::string("Old ") + kind},
                                                                   {"acquisition_date", "2026-01-01"},
                                                                   {"cost", "300.00"},
                                                                   {"residual_value", "0"},
                                                                   {"useful_life_months", 12}});
            post("/fixed-assets/" + asset + ":depreciate", {{"months", 2}, {"as_of", "2026-07-14"}});
            post("/fixed-assets/" + asset + ":dispose", {{"disposal_type", kind}, {"as_of", "2026-07-15"}});
        }
        // Three shares of 30.00. The schedules differ by name alone, and nothing is posted on them
        // before one is paused and the other cancelled.
        const auto support = [&](const std::string& name) {
            return id_of_post("/recognition-schedules", {{"name", name},
                                                         {"amount_total", "90.00"},
                                                         {"period_count", 3},
                                                         {"start_date", "2026-07-31"},
                                                         {"debit_account_id", deferred_},
                                                         {"credit_account_id", revenue_}});
        };
        post("/recognition-schedules/" + support("Support") + ":pause");
        post("/recognition-schedules/" + support("Support cancelled") + ":cancel");
        const std::string paused =
            id_of_post("/recurring-templates",
                       {{"name", "Storage"},
                        {"template_kind", "bill"},
                        {"cadence", "monthly"},
                        {"start_date", "2026-07-01"},
                        {"template",
                         {{"vendor_id", vendor_},
                          {"currency", money_.currency},
                          {"lines", json::array({{{"description", "Storage"}, {"amount_total", "10.00"}}})}}}});
        // Run by itself and not by date as :runDue does; it comes before the pause, so the
        // template has made a bill by the time it is paused.
        post("/recurring-templates/" + paused + ":run");
        post("/recurring-templates/" + paused + ":pause");

        // Has a fixed date and the same sign rule as the one in banking(). The lines made with it
        // match nothing in the book; the requests below create the transaction from the line.
        const auto statement_line = [&](const std::string& amount, const std::string& description) {
            return id_of_post("/bank-lines", {{"account_id", bank_},
                                              {"statement_date", "2026-07-16"},
                                              {"amount", amount},
                                              {"currency", money_.currency},
                                              {"description", description},
                                              {"source", "csv"}});
        };
        // The sign of the line fits what is made of it: money in becomes an entry or a receipt,
        // and the -44.00 below becomes a payment to the vendor.
        post("/bank-lines/" + statement_line("12.00", "Interest") + ":create-entry",
             {{"offset_account_id", revenue_}, {"note", "interest"}});
        post("/bank-lines/" + statement_line("310.00", "Customer wire") + ":create-receipt",
             {{"customer_id", customer_}});
        post("/bank-lines/" + statement_line("-44.00", "Vendor debit") + ":create-payment", {{"vendor_id", vendor_}});
        // The line's amount is worked out from the rounded gross and fee, 97.50 at two places, so
        // that it equals gross less fee at other scales too. At scale 0 a fee kept as 3 makes it
        // 97.
        post("/bank-lines/" + statement_line(at_scale(kept("100.00") - kept("2.50")), "Stripe payout") +
                 ":create-processor-settlement",
             {{"gross_amount", "100.00"},
              {"gross_account_id", revenue_},
              {"fee_amount", at_scale(kept("2.50"))},
              {"fee_account_id", fees_}});
        // Reviewed and then put back, so the line ends up unreviewed with a review behind it. It
        // is the last of this step's lines, and no transaction is made from it.
        const std::string unreviewed = statement_line("-3.00", "Reviewed, then not");
        post("/bank-lines/" + unreviewed + ":review-exception",
             {{"note", "timing"}, {"exception_kind", "timing_difference"}});
        post("/bank-lines/" + unreviewed + ":unreview");
        // Gives no ending balance, unlike the January one in banking(), so both forms of the
        // request are used.
        post("/reconciliations", {{"account_id", bank_}, {"statement_date", "2026-07-31"}});
        // No :batchPost follows, so the entry stays a draft in the finished book.
        post("/entries", entry_payload("2026-07-18", "Draft left",
                                       {line(rent_, "7.00", "0"), line(bank_, "0", "7.00")}));
        // Dated in January, which period_end() closed and opened again; without the reopening this
        // would post into a closed month. The two lines in braces form an array, since neither is
        // a pair that starts with a string.
        post("/opening-balances", {{"opening_date", "2026-01-01"},
                                   {"lines", {line(bank_, "5.00", "0"), line(capital_, "0", "5.00")}}});

        const json periods = client_.ok("GET", book_.base + "/periods").value("items", json::array());
        // Quiet, because period_end() has already reported a wrong number of periods. The rest of
        // this step is left out then, the detached evidence included.
        if (periods.size() != 12) return;
        const json checklist = {{"checklist", {{"bank", "done"}}}};
        // March is the first month after the two that period_end() worked on, and the step dates
        // no document in it after this point.
        const std::string march = periods[2]["id"];
        approved("period.soft_close", march, "/periods/" + march + ":softClose", checklist);
        // Both runs are complete before the first reversal is sent, since the list is built before
        // the loop starts. Each run's entries are then reversed through the entry route, a day
        // after the run's date, and not through a route of the run itself. A run that generated
        // nothing adds nothing to reverse.
        for (const json& run :
             {post("/tax-postings", {{"as_of", "2026-07-31"}, {"offset_account_id", tax_settlement_}}),
              post("/fx-remeasurements", {{"as_of", "2026-07-31"}, {"rates", {{"EUR", "1.1011"}}}})})
            for (const json& entry_id : run.value("generated_entry_ids", json::array()))
                post("/entries/" + entry_id.get<std::string>() + ":reverse", {{"reversal_date", "2026-08-01"}});
        // A request the book's level does not need expires when the settings are written.
        post("/approvals",
             {{"action", "period.close"}, {"target_id", periods[5]["id"]}, {"request_payload", checklist}});
        // Sends the level the book was created with; it is the writing of the settings that
        // matters for the request above, so this has to come after it.
        client_.ok("PATCH", book_.base + "/settings", {{"approval_level", "light"}});
        // Attached and then removed with a reason, so the file has been linked to a document it no
        // longer belongs to. The bill is the one replaced earlier, not its replacement.
        const std::string misfiled = attachment("wrong.txt", "attached to the wrong bill");
        attach("/bills/" + replaced_bill, misfiled);
        post("/bills/" + replaced_bill + ":remove-attachments",
             {{"attachment_ids", json::array({misfiled})}, {"reason", "wrong bill"}});
    }

    // Not owned; see the constructor for how long it has to live.
    const ServerClient& client_;
    BookMoney money_;
    WholeBookStep after_step_;
    // Filled by the constructor; the steps read its base, and build() returns a copy.
    WholeBook book_;
    // The secret of the approver's token, not its id. Used by approved() alone.
    std::string approver_;
    // Account ids as the service gave them, set in chart() and constant from then on. An empty one
    // means that the account was refused.
    std::string bank_, euro_bank_, card_, reserve_, input_tax_, sales_tax_, tax_settlement_, capital_, revenue_,
        refunds_, fees_, rent_, prepaid_, insurance_, payable_, employer_tax_, deferred_;
    // Ids as well, set by chart() except for the last, which ledger() sets once its entries are
    // posted.
    std::string region_, north_, south_, vat_, vin_, customer_, euro_customer_, vendor_, consulting_entry_;
};

}  // namespace whole_book_detail

// Makes the book `code` (unique on its server) through `client`, an owner's, in `money`;
// `after_step`, when given, is called after each part of the book.
inline WholeBook build_whole_book(const ServerClient& client, const std::string& code, BookMoney money = {},
                                  WholeBookStep after_step = {}) {
    // The builder is a temporary that lasts until the end of this statement, and `client` outlives
    // it, so the reference it holds stays valid. The requests of its constructor are sent before
    // build() begins.
    return whole_book_detail::Builder(client, code, std::move(money), std::move(after_step)).build();
}

}  // namespace corvane::testing
