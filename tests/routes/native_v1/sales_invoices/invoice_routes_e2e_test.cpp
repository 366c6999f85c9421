// Invoices seen from outside: the real binary, an owner token, books set up through their
// own routes, and the ledger read back through the entry list.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <set>
#include <nlohmann/json.hpp>
#include <string>

#include "crypto/crypto.h"
#include "decimal/decimal.h"
#include "routes/native_v1/lists/resource_list.h"
#include "state/derived_table_check.h"
#include "support/api_client.h"
#include "support/book_setup.h"
#include "support/test_server.h"

namespace corvane::testing {
namespace invoice_routes_e2e {

using nlohmann::json;

// An id missing from the map records a non-fatal failure and is returned as it stands, so the
// layout or balance being built still shows which account was not found and the test runs on.
std::string code_of(const std::map<std::string, std::string>& codes, const std::string& account_id) {
    const auto it = codes.find(account_id);
    if (it == codes.end()) ADD_FAILURE() << "account " << account_id << " is not in the chart";
    return it == codes.end() ? account_id : it->second;
}

// One book of its own per test: USD, 2026, a sales tax of 8% on account 2200.
struct InvoiceBook {
    // Each step uses ids from the steps before it: the book needs the company, every later route
    // needs base, and the tax code needs the tax account. The currency given becomes both the
    // functional and the presentation currency, so in a default book an invoice in USD needs no
    // exchange rate.
    explicit InvoiceBook(const std::string& approval_level = "light", const std::string& currency = "USD") {
        // The counter is shared by all books of the process, which keeps the codes distinct
        // (INV-E2E-1, INV-E2E-2 and so on) even when one test opens two books.
        static int books = 0;
        const std::string company = create_company({{"name", "Invoice Co"}})["id"];
        base = "/v1/books/" + create_book({{"company_id", company},
                                           {"code", "INV-E2E-" + std::to_string(++books)},
                                           {"name", "Invoices"},
                                           {"approval_level", approval_level}})["id"]
                                  .get<std::string>();
        post_created(base + "/policies", owner(),
                     {{"effective_from", "2026-01-01"},
                      {"functional_currency", currency},
                      {"presentation_currency", currency}});
        post_created(base + "/fiscal-years", owner(), {{"start_date", "2026-01-01"}, {"end_date", "2026-12-31"}});
        // The tax account is created before the tax code, whose payload names its id. Accounts
        // 1100, 1200, 4000 and 5001, which the tests expect in postings, are not created here.
        tax_account = account("2200", "Sales Tax Payable", "liability", "credit", "current_liability");
        vat8 = post_created(base + "/tax-codes", owner(),
                            {{"code", "VAT8"},
                             {"name", "VAT 8"},
                             {"rate", "0.08"},
                             {"direction", "sales"},
                             {"tax_payable_account_id", tax_account}})["id"];
        customer = post_created(base + "/customers", owner(), {{"name", "Acme Stores"}})["id"];
        post_created(base + "/items", owner(), {{"item_type", "inventory"}, {"code", "NUT"}, {"name", "Hex Nut"}});
        // Ten units at 2.00 put stock at 10.0000 / 20.00. All cost of goods figures in the tests
        // follow from this unit cost, and all stock figures from this quantity.
        ClientResponse received = call_json("POST", base + "/items/NUT:receive", owner(),
                                            {{"quantity", 10}, {"unit_cost", "2.00"}, {"adjustment_date", "2026-01-15"}});
        // EXPECT and not ASSERT, because gtest's fatal assertions return from the function and
        // cannot be used in a constructor.
        EXPECT_EQ(received.status, 200) << received.body;
    }

    // NUT's quantity on hand and value.
    std::string nut_stock() const {
        // Both fields are compared as text, so the number of decimals is checked too: ten units at
        // 2.00 read "10.0000 / 20.00".
        const json item = body_of(call_json("GET", base + "/items/NUT", owner()));
        return item["quantity_on_hand"].get<std::string>() + " / " + item["on_hand_value"].get<std::string>();
    }

    // The newest credit-note entry of the book.
    json latest_credit_note() const {
        // With the newest entries first, the first match in the loop is the latest note. The list
        // item only supplies the id; the entry with its lines is read through the get route.
        const json newest_first = body_of(call_json("GET", base + "/entries?sort_by=created_at&sort_dir=desc", owner()));
        for (const json& item : newest_first["items"])
            if (item["source_type"] == "credit_note") return entry(item["id"]);
        ADD_FAILURE() << "no credit note";
        return json::object();
    }

    // Returns the new account's id, converted from JSON to a string. The constructor already calls
    // it, so it may rely on nothing but base.
    std::string account(const std::string& code, const std::string& name, const std::string& type,
                        const std::string& balance, const std::string& category) const {
        return post_created(base + "/accounts", owner(),
                            {{"code", code},
                             {"name", name},
                             {"type", type},
                             {"normal_balance", balance},
                             {"report_category", category}})["id"];
    }

    // A sales tax code named after its code, posting to the book's tax account.
    std::string sales_tax_code(const std::string& code, const std::string& rate) const {
        return post_created(base + "/tax-codes", owner(),
                            {{"code", code},
                             {"name", code},
                             {"rate", rate},
                             {"direction", "sales"},
                             {"tax_payable_account_id", tax_account}})["id"];
    }

    // The currency is sent in lower case while answers are expected to read "USD", so each use
    // also covers the change of case. Tests that need other fields or another currency change the
    // returned object before sending it.
    json invoice_payload(const std::string& issue, const std::string& due, const json& lines) const {
        return {{"customer_id", customer}, {"issue_date", issue}, {"due_date", due}, {"currency", "usd"},
                {"lines", lines}};
    }
    // Returns the raw response, for tests that expect a refusal or compare the body's exact text;
    // created is the variant for a creation that must succeed.
    ClientResponse create(const json& payload) const { return call_json("POST", base + "/invoices", owner(), payload); }
    json created(const json& payload) const { return post_created(base + "/invoices", owner(), payload); }
    // An empty token stands for the owner's. The status is not checked here, so refusals can be
    // passed on to expect_error.
    ClientResponse act(const std::string& id, const std::string& action, const json& body = json::object(),
                       const std::string& token = "") const {
        return call_json("POST", base + "/invoices/" + id + ":" + action, token.empty() ? owner() : token, body);
    }
    // The check is non-fatal: on a refusal the failure is recorded with the response body, and the
    // refusal's own JSON is what the caller gets.
    json acted(const std::string& id, const std::string& action, const json& body = json::object()) const {
        ClientResponse response = act(id, action, body);
        EXPECT_EQ(response.status, 200) << action << ": " << response.body;
        return body_of(response);
    }
    json get(const std::string& id) const { return body_of(call_json("GET", base + "/invoices/" + id, owner())); }
    json entry(const std::string& id) const { return body_of(call_json("GET", base + "/entries/" + id, owner())); }
    // Looks an account up by its code through the list route, the reverse of account_codes. Tests
    // use it for accounts they did not create themselves, such as 1100.
    std::string account_id(const std::string& code) const {
        const json accounts = body_of(call_json("GET", base + "/accounts", owner()));
        for (const json& item : accounts["items"])
            if (item["code"] == code) return item["id"];
        ADD_FAILURE() << "no account " << code;
        return "";
    }

    // Functional debit minus credit per account code over every entry of the book.
    std::map<std::string, Decimal> ledger() const {
        const std::map<std::string, std::string> codes = account_codes();
        std::map<std::string, Decimal> balances;
        const json entries = body_of(call_json("GET", base + "/entries", owner()));
        for (const json& item : entries["items"]) {
            // The lines are taken from the get route, one request per listed entry. A code seen
            // for the first time starts from a zero Decimal.
            const json posted = entry(item["id"]);
            for (const json& line : posted["lines"])
                balances[code_of(codes, line["account_id"])] +=
                    *Decimal::parse(line["debit_functional"].get<std::string>()) -
                    *Decimal::parse(line["credit_functional"].get<std::string>());
        }
        return balances;
    }

    // Account id -> code.
    std::map<std::string, std::string> account_codes() const {
        std::map<std::string, std::string> codes;
        const json accounts = body_of(call_json("GET", base + "/accounts", owner()));
        for (const json& item : accounts["items"]) codes[item["id"]] = item["code"];
        return codes;
    }

    std::string base, tax_account, vat8, customer;
};

// The entry's lines as "Dr|Cr code amount", in line order.
std::vector<std::string> entry_layout(const InvoiceBook& book, const json& entry) {
    const std::map<std::string, std::string> codes = book.account_codes();
    std::vector<std::string> layout;
    for (const json& line : entry["lines"]) {
        const std::string debit = line["debit_source"];
        // The amount is compared as a number and not as text, so a zero debit counts as zero
        // however many decimals it has. A line whose debit is zero is shown as a credit.
        const bool is_debit = *Decimal::parse(debit) != Decimal();
        layout.push_back(std::string(is_debit ? "Dr " : "Cr ") + code_of(codes, line["account_id"]) + " " +
                         (is_debit ? debit : line["credit_source"].get<std::string>()));
    }
    return layout;
}

// The amount is net and tax comes on top: line("Setup fee", "80", vat8) adds 80.00 to amount_total
// and 6.40 to tax_amount. Without a tax code the field is left out, not sent empty.
json line(const std::string& description, const std::string& amount, const std::string& tax_code = "") {
    json value = {{"description", description}, {"amount_total", amount}};
    if (!tax_code.empty()) value["tax_code_id"] = tax_code;
    return value;
}

// Untaxed and without a description or an account. Each unit sells for 12.50 and costs 2.00, so a
// line of three posts 37.50 of revenue and moves 6.00 from stock to cost of goods.
json nut_line(int quantity) { return {{"item_id", "NUT"}, {"quantity", quantity}, {"unit_price", "12.50"}}; }

// The worked life of one invoice: created, credited by amount, refused a void, replaced
// with what was credited carried, credited by lines to the limit, and a credit note
// reversed through the journal.
TEST(InvoiceRoutesE2E, AnInvoiceThroughCreditsReplacementAndReversal) {
    const InvoiceBook book;
    const json invoice =
        book.created(book.invoice_payload("2026-02-02", "2026-03-04",
                                          {nut_line(3), line("Setup fee", "80", book.vat8),
                                           line("Freight", "15.25")}));
    const std::string id = invoice["id"];
    EXPECT_EQ(invoice["invoice_number"], "INV-0001");
    EXPECT_EQ(invoice["status"], "issued");
    EXPECT_EQ(invoice["currency"], "USD");
    // amount_total is net: 37.50 + 80.00 + 15.25 = 132.75. Only the setup fee is taxed, 8% of
    // 80.00 being 6.40, and the two together give the gross 139.15, all of it due at first.
    EXPECT_EQ(invoice["amount_total"], "132.75");
    EXPECT_EQ(invoice["tax_amount"], "6.40");
    EXPECT_EQ(invoice["amount_due"], "139.15");
    EXPECT_EQ(invoice["gross_amount_total"], "139.15");
    EXPECT_EQ(invoice["ar_account_id"], book.account_id("1100"));
    EXPECT_EQ(invoice["lines"].size(), 3u);
    EXPECT_EQ(book.get(id), invoice);
    const json posted = book.entry(invoice["journal_entry_id"]);
    // The payload gave no description for the invoice, and its first line has only an item, so the
    // entry is named after that item.
    EXPECT_EQ(posted["description"], "Hex Nut");
    EXPECT_EQ(posted["source_ref"], "invoice:INV-0001");
    EXPECT_EQ(posted["external_doc_ids"], json::array({"INV-0001"}));
    // The receivable comes first at gross, then one revenue line per invoice line, then the cost
    // pair for the three nuts, then the tax. Later checks by index rely on this order.
    EXPECT_EQ(entry_layout(book, posted),
              (std::vector<std::string>{"Dr 1100 139.15", "Cr 4000 37.50", "Cr 4000 80.00", "Cr 4000 15.25",
                                        "Dr 5001 6.00", "Cr 1200 6.00", "Cr 2200 6.40"}));
    // Seven nuts are left after the first invoice, so twelve are refused at the line that asks for
    // them. The stock read afterwards shows that the refused invoice took nothing.
    expect_error(book.create(book.invoice_payload("2026-02-02", "2026-03-04", json::array({nut_line(12)}))), 400,
                 "INVENTORY_QUANTITY_UNAVAILABLE",
                 "quantity would reduce quantity_on_hand below zero for this inventory item", "lines[0].quantity");
    EXPECT_EQ(book.nut_stock(), "7.0000 / 14.00");

    // Credit by amount: the tax share is the invoice's own proportion.
    json credited = book.acted(id, "credit-note", {{"credit_amount", "50.00"}, {"posting_date", "2026-02-10"}});
    EXPECT_EQ(credited["amount_due"], "89.15");
    EXPECT_EQ(credited["status"], "partial");
    const json notes = body_of(call_json(
        "GET", book.base + "/entries?filters=" + json::array({{{"field", "source_type"}, {"operator", "is"},
                                                               {"value", "credit_note"}}})
                                                        .dump(),
        owner()))["items"];
    // Fatal, since the next line indexes the first note; it also shows that the credit made
    // exactly one entry.
    ASSERT_EQ(notes.size(), 1u);
    const json note = book.entry(notes[0]["id"]);
    EXPECT_EQ(note["source_ref"], "credit-note:invoice:INV-0001");
    EXPECT_EQ(note["description"], "Credit note for invoice INV-0001");
    EXPECT_EQ(entry_layout(book, note), (std::vector<std::string>{"Dr 4000 47.70", "Dr 2200 2.30", "Cr 1100 50.00"}));
    // The revenue line of the note carries the tax code as well, although the tax itself is posted
    // on a line of its own.
    EXPECT_EQ(note["lines"][0]["tax_code_id"], book.vat8);
    // The 50.00 credited above is what blocks the void; nothing has been collected on this
    // invoice.
    expect_error(book.act(id, "void"), 409, "INVOICE_VOID_NOT_ALLOWED",
                 "invoice can only be voided before any collections or credits are applied");

    // Replacement: what the credit note settled stays settled.
    expect_error(book.act(id, "replace", {{"lines", json::array({line("Smaller", "49.99")})}, {"posting_date", "2026-02-12"}}), 400,
                 "VALIDATION_FAILED", "replacement gross amount cannot be less than the amount already settled or credited",
                 "lines");
    // Net is 25.00 + 80.00 = 105.00 and tax 6.40, so gross is 111.40; less the 50.00 credited,
    // 61.40 stays due. Three nuts go back and two are taken, which moves stock from 7 to 8.
    const json replaced = book.acted(
        id, "replace",
        {{"lines", {nut_line(2), line("Setup fee", "80", book.vat8)}}, {"posting_date", "2026-02-12"}});
    EXPECT_EQ(replaced["amount_total"], "105.00");
    EXPECT_EQ(replaced["amount_due"], "61.40");
    EXPECT_EQ(replaced["status"], "partial");
    EXPECT_EQ(replaced["invoice_number"], "INV-0001");
    EXPECT_EQ(replaced["description"], "Hex Nut");
    // A replacement does not edit the posted entry. The old one is reversed by an entry of its own
    // and the invoice points to a new one, while the invoice keeps its id and number.
    EXPECT_NE(replaced["journal_entry_id"], invoice["journal_entry_id"]);
    const json old_entry = book.entry(invoice["journal_entry_id"]);
    EXPECT_EQ(old_entry["status"], "reversed");
    EXPECT_EQ(book.entry(old_entry["reversed_by_entry_id"])["description"], "Replace invoice INV-0001");
    EXPECT_EQ(entry_layout(book, book.entry(replaced["journal_entry_id"])),
              (std::vector<std::string>{"Dr 1100 111.40", "Cr 4000 25.00", "Cr 4000 80.00", "Dr 5001 4.00",
                                        "Cr 1200 4.00", "Cr 2200 6.40"}));

    // Credit by lines, then by amount up to the remaining capacity exactly.
    const json by_lines =
        book.acted(id, "credit-note", {{"lines", json::array({nut_line(1)})}, {"posting_date", "2026-02-15"}});
    EXPECT_EQ(by_lines["amount_due"], "48.90");
    EXPECT_EQ(entry_layout(book, book.latest_credit_note()),
              (std::vector<std::string>{"Dr 4000 12.50", "Dr 1200 2.00", "Cr 5001 2.00", "Cr 1100 12.50"}));
    EXPECT_EQ(book.nut_stock(), "9.0000 / 18.00");
    // One cent above the 48.90 still creditable is refused, and the exact amount is then accepted,
    // which pins the limit from both sides.
    expect_error(book.act(id, "credit-note", {{"credit_amount", "48.91"}, {"posting_date", "2026-02-15"}}), 400,
                 "VALIDATION_FAILED", "credit_amount cannot exceed the remaining creditable invoice amount",
                 "credit_amount");
    const json full = book.acted(id, "credit-note", {{"credit_amount", "48.90"}, {"posting_date", "2026-02-15"}});
    EXPECT_EQ(full["amount_due"], "0.00");
    EXPECT_EQ(full["status"], "credited");
    // With nothing left to credit, the refusal is about the state of the invoice and is a 409,
    // unlike the 400 above for an amount that was merely too large.
    expect_error(book.act(id, "credit-note", {{"credit_amount", "1.00"}}), 409, "INVOICE_CREDIT_LIMIT_REACHED",
                 "invoice has no remaining amount available to credit");

    // The journal's reversal of the last credit note gives the invoice its amount back.
    const json last = book.latest_credit_note();
    const std::string last_note = last["id"];
    // The proportion is now that of the replacement: 48.90 x 6.40 / 111.40 = 2.809, rounded to
    // 2.81, leaving 46.09 for revenue.
    EXPECT_EQ(entry_layout(book, last), (std::vector<std::string>{"Dr 4000 46.09", "Dr 2200 2.81", "Cr 1100 48.90"}));
    // The reversal goes through the entry's route and not the invoice's, so the invoice has to
    // follow a change made in the journal. Its amount due returns from 0.00 to 48.90 and its
    // status from credited to partial.
    ClientResponse reversed =
        call_json("POST", book.base + "/entries/" + last_note + ":reverse", owner(), {{"reversal_date", "2026-02-20"}});
    ASSERT_EQ(reversed.status, 200) << reversed.body;
    const json restored = book.get(id);
    EXPECT_EQ(restored["amount_due"], "48.90");
    EXPECT_EQ(restored["status"], "partial");

    // The first invoice entry and the last note cancel with their reversals. What remains is the
    // replacement less two notes: 1100 is 111.40 - 50.00 - 12.50 = 48.90, 2200 is -6.40 + 2.30 =
    // -4.10, 4000 is -105.00 + 47.70 + 12.50 = -44.80, and 1200 is 20.00 - 4.00 + 2.00 = 18.00.
    const std::map<std::string, Decimal> ledger = book.ledger();
    EXPECT_EQ(ledger.at("1100"), *Decimal::parse("48.90"));
    EXPECT_EQ(ledger.at("2200"), *Decimal::parse("-4.10"));
    EXPECT_EQ(ledger.at("4000"), *Decimal::parse("-44.80"));
    EXPECT_EQ(ledger.at("1200"), *Decimal::parse("18.00"));
    EXPECT_EQ(ledger.at("5001"), *Decimal::parse("2.00"));
}

// The audit row of a creation holds the answer's own text, byte for byte.
TEST(InvoiceRoutesE2E, TheCreationAuditRowHoldsTheAnswerAsSent) {
    const InvoiceBook book;
    const ClientResponse created = book.create(book.invoice_payload(
        "2026-02-02", "2026-03-04", json::array({line("Setup fee", "80", book.vat8), line("Freight", "15.25")})));
    ASSERT_EQ(created.status, 201) << created.body;
    const std::string id = json::parse(created.body)["id"];
    int found = 0;
    const json events = body_of(call_json("GET", book.base + "/audit-log?entity_id=" + id, owner()));
    for (const json& row : events["items"]) {
        // Rows of other actions on the same entity are passed over. The count checked after the
        // loop keeps the test from passing when no creation row was found at all.
        if (row["action"] != "create") continue;
        ++found;
        // after_json is a string holding JSON, compared with the raw body. Comparing parsed values
        // would hide differences in key order and number format, because nlohmann's json sorts its
        // object keys.
        EXPECT_EQ(row["after_json"], created.body);
        EXPECT_EQ(row["before_json"], nullptr);
    }
    EXPECT_EQ(found, 1);
}

// A creation answers from the lines it stores rather than reading them again: every kind of
// line, tax and currency answers what the get route reads, and its audit row holds the answer.
TEST(InvoiceRoutesE2E, CreatedAnswersAreWhatTheGetRouteReads) {
    const InvoiceBook book;
    // A direct connection to the server's database, for what is checked in the tables themselves
    // and not through a route.
    const auto conn = open_shared_database();
    // The rate would give 8.00 of tax; the override makes it 7.99. The reason has spaces at both
    // ends, so the answer and the later read must treat them in the same way.
    json overridden = line("Consulting", "100", book.vat8);
    overridden["tax_amount_override"] = "7.99";
    overridden["tax_override_reason"] = "  rounding on the order ";
    // The quotes and accented letters exercise JSON escaping. 1.2345 x 8.1 is 9.99945, which is no
    // whole number of cents, so the line amount has to be rounded the same way in the answer and
    // in what is stored.
    json units = {{"description", "Hours \"on site\" \u00e9t\u00e9"}, {"quantity", "1.2345"}, {"unit_price", "8.1"},
                  {"tax_code_id", book.vat8}};
    // The smallest amount, on a line that leaves out the description, to cover an absent optional
    // field.
    json untitled = {{"amount_total", "0.01"}};
    // The currency has a default, so only the foreign case has to name one.
    struct Case {
        const char* name;
        json lines;
        std::string currency = "usd";
    };
    const std::vector<Case> cases = {
        {"plain and taxed", json::array({line("Setup fee", "80", book.vat8), line("Freight", "15.25")})},
        {"units, item and override", json::array({units, nut_line(2), overridden})},
        {"a cent and no description", json::array({line("Small", "10.5", book.vat8), untitled})},
        {"foreign currency", json::array({line("Travel", "20"), line("Consulting", "100.10", book.vat8)}), "EUR"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        json payload = book.invoice_payload("2026-04-01", "2026-04-30", c.lines);
        payload["currency"] = c.currency;
        // EUR differs from the book's functional currency, so a rate has to be sent; the other
        // cases send none.
        if (c.currency == "EUR") payload["exchange_rate"] = "1.250000";
        const ClientResponse created = book.create(payload);
        ASSERT_EQ(created.status, 201) << created.body;
        const json answer = json::parse(created.body);
        EXPECT_EQ(book.get(answer["id"]), answer);
        const json events = body_of(call_json("GET", book.base + "/audit-log?entity_id=" + answer["id"].get<std::string>(), owner()));
        // Fatal, because the row is indexed next. It also shows that a creation writes a single
        // audit row for the invoice.
        ASSERT_EQ(events["items"].size(), 1u);
        EXPECT_EQ(events["items"][0]["after_json"], created.body);
        // Its search text is kept at once, the lines it was made from being all its entry's.
        auto kept = conn->prepare("SELECT count(*) FROM document_search_texts WHERE document_id = ?1");
        kept.bind_all(answer["id"].get<std::string>());
        ASSERT_TRUE(kept.step());
        EXPECT_EQ(kept.column_int64(0), 1);
    }
}

// Invoices of 1,000 lines go in past the insert triggers of their lines, and so do their
// entries, replacements and voids: the answers are what the get route reads, the search
// finds the replacement and no longer the replaced lines, every kept table agrees with the
// journal as before, and the triggers are as they were.
TEST(InvoiceRoutesE2E, LargeInvoicesKeepEveryKeptTableInAgreement) {
    const InvoiceBook book;
    const auto conn = open_shared_database();
    // Puts the name and definition of every trigger into one string, in name order so that two
    // snapshots can be compared. A trigger that was dropped and not put back, or put back with
    // other text, changes the string.
    auto triggers = [&] {
        return conn->query_text("SELECT group_concat(name || sql, ';') FROM (SELECT name, sql FROM sqlite_master "
                                "WHERE type = 'trigger' ORDER BY name)");
    };
    // Collects every key on which a derived table differs from its source, as "table|part|part".
    // The set is compared with one taken before the writes and not with an empty one, because the
    // database is shared and only differences made by this test matter.
    auto disagreements = [&] {
        std::set<std::string> found;
        for (const DerivedTableCheck& check : derived_table_checks())
            for (const DerivedKey& key : check.disagreements(*conn)) {
                std::string text(check.table);
                for (const std::string& part : key) text += "|" + part;
                found.insert(text);
            }
        return found;
    };
    // Even lines are 12.50 with tax and odd ones 30.00 without, so 1,000 lines come to 500 x 12.50
    // + 500 x 30.00 = 21250.00 net. The word stands in each description, which lets a search tell
    // the original lines from the replacement's.
    auto lines_of = [&](const std::string& word) {
        json lines = json::array();
        for (int i = 0; i < 1000; ++i)
            lines.push_back(i % 2 == 0 ? line(word + " " + std::to_string(i), "12.50", book.vat8)
                                       : line(word + " " + std::to_string(i), "30.00"));
        return lines;
    };
    // Counts the invoices found, not the lines, so an invoice with 1,000 matching lines counts as
    // one.
    auto found_by = [&](const std::string& term) {
        return body_of(call_json("GET", book.base + "/invoices?search=" + term, owner()))["items"].size();
    };
    // Both snapshots must be taken before the first large write, or a change made by that write
    // would be part of the baseline.
    const auto triggers_before = triggers();
    const auto disagreeing_before = disagreements();

    const ClientResponse created = book.create(book.invoice_payload("2026-02-02", "2026-03-04", lines_of("Bulk")));
    // Only the start of the body is printed, as an answer with 1,000 lines would flood the test
    // log.
    ASSERT_EQ(created.status, 201) << created.body.substr(0, 300);
    const json invoice = json::parse(created.body);
    const std::string id = invoice["id"];
    EXPECT_EQ(invoice["amount_total"], "21250.00");
    EXPECT_EQ(book.get(id), invoice);
    EXPECT_EQ(found_by("bulk"), 1u);
    // Every description changes from Bulk to Renewed, so the old word may no longer find the
    // invoice: its search text has to be rebuilt and not just added to.
    const json replaced = book.acted(id, "replace", {{"lines", lines_of("Renewed")}, {"posting_date", "2026-02-12"}});
    EXPECT_EQ(book.get(id), replaced);
    EXPECT_EQ(found_by("renewed"), 1u);
    EXPECT_EQ(found_by("bulk"), 0u);
    EXPECT_EQ(book.acted(id, "void", {{"action_date", "2026-02-13"}})["status"], "void");

    // Checked after the create, the replace and the void, so a trigger or table left wrong by any
    // of the three shows up here.
    EXPECT_EQ(triggers(), triggers_before);
    EXPECT_EQ(disagreements(), disagreeing_before);
}

// A large invoice whose lines differ as a real one's do (accounts, tax codes, an override,
// amounts and unit prices, dimensions) answers byte for byte what the get route reads, and
// the search texts kept for it and its entry are the texts of what the get routes read.
TEST(InvoiceRoutesE2E, AVariedLargeInvoiceAnswersWhatItsReadsGive) {
    const InvoiceBook book;
    const auto conn = open_shared_database();
    const std::vector<std::string> accounts = {
        book.account("4110", "Consulting revenue", "revenue", "credit", "revenue"),
        book.account("4120", "Licence revenue", "revenue", "credit", "revenue")};
    const std::string vat20 = book.sales_tax_code("VAT20", "0.20");
    // Filled in order: positions 0 to 2 hold the Project values and 3 to 5 the Region values. The
    // line loop below picks by these positions.
    std::vector<json> links;
    for (const char* name : {"Project", "Region"}) {
        const std::string dimension = post_created(book.base + "/dimensions", owner(), {{"name", name}})["id"];
        for (int value = 1; value <= 3; ++value)
            links.push_back({{"dimension_id", dimension},
                             {"dimension_value_id",
                              post_created(book.base + "/dimensions/" + dimension + "/values", owner(),
                                           {{"name", std::string(name) + " " + std::to_string(value)}})["id"]}});
    }
    json lines = json::array();
    for (int i = 0; i < 1200; ++i) {
        // Spreads the prices without randomness, so a failure can be repeated. Adding 100
        // guarantees at least three digits for the split into units and cents: i = 0 gives "100"
        // and so 1.00, i = 1 gives "8019" and so 80.19, and the largest possible is 900.99.
        const std::string cents = std::to_string(100 + (i * 7919) % 90000);
        const std::string price = cents.substr(0, cents.size() - 2) + "." + cents.substr(cents.size() - 2);
        json value = {{"description", "Service \u00e9 " + std::to_string(i)}};
        // Every fifth line names no account, so the choice of a default is covered; the others
        // alternate between the two revenue accounts.
        if (i % 5 != 0) value["account_id"] = accounts[static_cast<size_t>(i) % accounts.size()];
        // A line gives either a total or a quantity with a unit price, never both. Quantities run
        // from 1 to 7, with a quarter added when i is a multiple of four: i = 4 gives 5.25.
        if (i % 3 == 0) {
            value["amount_total"] = price;
        } else {
            value["quantity"] = std::to_string(1 + i % 7) + (i % 4 == 0 ? ".25" : "");
            value["unit_price"] = price;
        }
        // Even lines take the 8% code, lines with i % 4 == 1 the 20% code, and those with i % 4 ==
        // 3 stay untaxed.
        if (i % 4 != 3) value["tax_code_id"] = i % 2 == 0 ? book.vat8 : vat20;
        if (i % 97 == 1 && value.contains("tax_code_id")) {
            value["tax_amount_override"] = "1.00";
            value["tax_override_reason"] = "agreed";
        }
        json dimensions = json::array();
        if (i % 4 == 0) dimensions.push_back(links[static_cast<size_t>(i) % 3]);
        if (i % 6 == 0) dimensions.push_back(links[3 + static_cast<size_t>(i) % 3]);
        if (!dimensions.empty()) value["dimensions"] = std::move(dimensions);
        lines.push_back(std::move(value));
    }
    const ClientResponse created = book.create(book.invoice_payload("2026-05-04", "2026-06-03", lines));
    ASSERT_EQ(created.status, 201) << created.body.substr(0, 300);
    const json invoice = json::parse(created.body);
    const std::string id = invoice["id"];
    ASSERT_EQ(invoice["lines"].size(), 1200u);
    EXPECT_EQ(invoice["lines"][4]["dimensions"].size(), 1u);
    EXPECT_EQ(invoice["lines"][1]["tax_amount_override"], "1.00");
    // Read with call to keep the raw body for a byte comparison. EXPECT_TRUE on the equality
    // avoids printing both bodies of 1,200 lines when they differ.
    const ClientResponse read = call("GET", book.base + "/invoices/" + id, owner());
    ASSERT_EQ(read.status, 200);
    EXPECT_TRUE(read.body == created.body) << "the answer and the get route's read differ";

    // A missing row gives "(none)", so a text that was never stored fails as a readable mismatch.
    auto kept_text = [&](const char* sql, const std::string& key) {
        auto select = conn->prepare(sql);
        select.bind_all(key);
        return select.step() ? select.column_text(0) : std::string("(none)");
    };
    const std::string entry_id = invoice["journal_entry_id"];
    // The expected text is built from the entry as the get route returns it, so the stored text
    // must match one computed afresh from the public answer.
    EXPECT_EQ(kept_text("SELECT search_text FROM journal_entry_search_texts WHERE entry_id = ?1", entry_id),
              value_search_blob(book.entry(entry_id)));
    EXPECT_EQ(kept_text("SELECT search_text FROM document_search_texts WHERE document_id = ?1", id),
              value_search_blob(invoice));
}

// The journal is never rewritten: voiding reverses the current entry, and reopening posts a copy
// under a new entry. The stock follows each step, from 8 back to 10 on the void and to 8 again on
// the reopening.
TEST(InvoiceRoutesE2E, VoidAndReopenRoundTrip) {
    const InvoiceBook book;
    const json invoice = book.created(book.invoice_payload("2026-03-10", "2026-03-20", json::array({nut_line(2)})));
    const std::string id = invoice["id"];
    const json voided = book.acted(id, "void", {{"action_date", "2026-03-11"}});
    EXPECT_EQ(voided["status"], "void");
    EXPECT_EQ(voided["amount_due"], "0.00");
    // The voided invoice still points to its original entry, now reversed; a new entry id appears
    // only on reopening.
    EXPECT_EQ(voided["journal_entry_id"], invoice["journal_entry_id"]);
    EXPECT_EQ(book.entry(invoice["journal_entry_id"])["status"], "reversed");
    EXPECT_EQ(book.nut_stock(), "10.0000 / 20.00");
    expect_error(book.act(id, "void"), 409, "INVOICE_ALREADY_VOID", "invoice is already void");
    // The bodies are empty, yet each answer is a 409: the void state is what refuses the action,
    // not the missing fields.
    for (const char* action : {"replace", "credit-note", "replace-tax-code"})
        EXPECT_EQ(book.act(id, action).status, 409) << action;

    // The posting date lies after the due date of 2026-03-20, so the invoice comes back overdue,
    // with its full 2 x 12.50 = 25.00 due again.
    const json reopened = book.acted(id, "reopen", {{"posting_date", "2026-03-25"}});
    EXPECT_EQ(reopened["status"], "overdue");
    EXPECT_EQ(reopened["amount_due"], "25.00");
    EXPECT_EQ(reopened["lines"], invoice["lines"]);
    const json copy = book.entry(reopened["journal_entry_id"]);
    EXPECT_EQ(copy["source_ref"], "reopen:invoice:INV-0001");
    EXPECT_EQ(copy["description"], "Reopen invoice INV-0001");
    EXPECT_EQ(book.nut_stock(), "8.0000 / 16.00");
    expect_error(book.act(id, "reopen"), 409, "INVOICE_REOPEN_NOT_ALLOWED", "only void invoices may be reopened");

    // A second round reverses the copy.
    book.acted(id, "void", {{"action_date", "2026-03-26"}});
    EXPECT_EQ(book.entry(reopened["journal_entry_id"])["status"], "reversed");
    // This time the posting date is before the due date, so the same invoice returns as open and
    // not overdue.
    EXPECT_EQ(book.acted(id, "reopen", {{"posting_date", "2026-03-15"}})["status"], "open");
    // Three postings of 25.00 and two reversals leave one receivable; a void that reversed the
    // wrong entry would show up here.
    EXPECT_EQ(book.ledger().at("1100"), *Decimal::parse("25.00"));
}

// The other tests use a light book, where a void needs no approval. Here the refusal must also
// leave everything as it was, so both the invoice and its entry are read back.
TEST(InvoiceRoutesE2E, AStandardBookVoidsOnlyWithAnApproval) {
    const InvoiceBook book("standard");
    const json invoice = book.created(book.invoice_payload("2026-03-10", "2026-03-20", json::array({line("Service", "40")})));
    expect_error(book.act(invoice["id"], "void", {{"action_date", "2026-03-11"}}), 400, "VALIDATION_FAILED",
                 "approval_id is required for this action under current approval_level", "approval_id");
    const json after = book.get(invoice["id"]);
    EXPECT_EQ(after["status"], "issued");
    EXPECT_EQ(book.entry(invoice["journal_entry_id"])["status"], "posted");
}

// Creation refusals, each at its field; none leaves an invoice or a number behind.
TEST(InvoiceRoutesE2E, CreationRefusals) {
    const InvoiceBook book;
    // A payload that would be accepted, with a gross of 100.00 + 8.00 = 108.00. The two amount_due
    // cases below sit one cent on either side of it and are refused for different reasons.
    const json good = book.invoice_payload("2026-02-02", "2026-03-04", json::array({line("Setup fee", "100", book.vat8)}));
    // One field to overwrite in the good payload, with the refusal expected for it. The field is
    // empty where the error names none.
    struct Case {
        const char* key;
        json value;
        const char* code;
        const char* message;
        const char* field;
    };
    // invoice_number is sent as null, which shows that the key's presence alone is refused,
    // whatever its value.
    const Case cases[] = {
        {"invoice_number", nullptr, "VALIDATION_FAILED", "invoice_number is system-generated and must be omitted",
         "invoice_number"},
        {"due_date", "2026-02-01", "VALIDATION_FAILED", "due_date must be on or after issue_date", "due_date"},
        {"posting_date", "2026-02-01", "VALIDATION_FAILED", "posting_date must be on or after issue_date",
         "posting_date"},
        {"amount_due", "107.99", "VALIDATION_FAILED",
         "amount_due must equal the full gross invoice amount when creating an invoice; settle reductions through "
         "receipts and applications",
         "amount_due"},
        {"amount_due", "108.01", "VALIDATION_FAILED", "cannot exceed amount_total", "amount_due"},
        {"status", "paid", "VALIDATION_FAILED", "invalid status", "status"},
        {"customer_id", "nobody", "CUSTOMER_NOT_FOUND", "related party not found", ""},
    };
    for (const Case& c : cases) {
        // A fresh copy for each case, so only one field is wrong at a time and the refusal can be
        // traced to it.
        json payload = good;
        payload[c.key] = c.value;
        ClientResponse response = book.create(payload);
        SCOPED_TRACE(c.key);
        expect_error(response, std::string(c.code) == "CUSTOMER_NOT_FOUND" ? 404 : 400, c.code, c.message, c.field);
    }
    json open = good;
    // Surrounding spaces and upper case are accepted in a status, and the answer gives it as
    // "open".
    open["status"] = " OPEN ";
    const json created = book.created(open);
    EXPECT_EQ(created["status"], "open");
    // The first number is still free after all the refusals above, so none of them used one up.
    EXPECT_EQ(created["invoice_number"], "INV-0001");
    EXPECT_EQ(created["amount_due"], "108.00");
    // A status that is not text is no explicit status.
    json numeric = good;
    numeric["status"] = 3;
    EXPECT_EQ(book.created(numeric)["status"], "issued");
}

// Covers how the target after /invoices/ is read, that an invoice is found only by its id and only
// in its own book, and how the list sorts, pages and searches.
TEST(InvoiceRoutesE2E, ActionRouteAndReadRefusals) {
    const InvoiceBook book;
    const json invoice = book.created(book.invoice_payload("2026-02-02", "2026-03-04", json::array({line("Service", "40")})));
    const std::string id = invoice["id"];
    const char* suffix_message =
        "POST invoice route requires :add-attachments, :remove-attachments, :void, :reopen, :replace, "
        ":replace-tax-code, or :credit-note suffix";
    // Refused before the frame: no Idempotency-Key needed.
    for (const std::string& target : {id, id + ":VOID", id + ":archive"})
        expect_error(call("POST", book.base + "/invoices/" + target, owner(), "{}", "-"), 400, "VALIDATION_FAILED",
                     suffix_message, "invoice_target");
    // Here the suffix is valid and only the id is empty, so the answer is a missing invoice and
    // not a malformed target.
    expect_error(book.act("", "void"), 404, "INVOICE_NOT_FOUND", "invoice not found");
    expect_error(call_json("GET", book.base + "/invoices/abc:void", owner()), 400, "VALIDATION_FAILED",
                 "GET invoice route does not accept action suffix", "invoice_target");
    // The invoice number exists in this book, but the route takes ids and does not look numbers
    // up.
    expect_error(call_json("GET", book.base + "/invoices/INV-0001", owner()), 404, "INVOICE_NOT_FOUND",
                 "invoice not found");
    // The same id asked for under a second book is answered as not found, just like an id that
    // does not exist.
    const InvoiceBook other;
    expect_error(call_json("GET", other.base + "/invoices/" + id, owner()), 404, "INVOICE_NOT_FOUND",
                 "invoice not found");

    // The second invoice is smaller, so ascending order by amount due puts it first although it
    // was created later; the default order used with limit=1 starts with the first one.
    book.created(book.invoice_payload("2026-02-03", "2026-03-04", json::array({line("Service", "10")})));
    const json list = body_of(call_json("GET", book.base + "/invoices?sort_by=amount_due", owner()));
    ASSERT_EQ(list["items"].size(), 2u);
    EXPECT_EQ(list["items"][0]["amount_due"], "10.00");
    // A list item equals the whole answer of the get route and is not a shortened form.
    EXPECT_EQ(list["items"][1], book.get(id));
    const json paged = body_of(call_json("GET", book.base + "/invoices?limit=1", owner()));
    EXPECT_EQ(paged["items"][0]["id"], id);
    EXPECT_TRUE(paged["page"]["has_more"]);
    const json searched = body_of(call_json("GET", book.base + "/invoices?search=service", owner()));
    EXPECT_EQ(searched["items"].size(), 2u);
    EXPECT_EQ(call_json("GET", book.base + "/invoices?sort_by=currency", owner()).status, 400);
}

// A foreign invoice posts its functional pair at its own rate, keeps its tax through a
// re-tag, and a tax override survives void and reopen.
TEST(InvoiceRoutesE2E, ForeignInvoiceRetagAndOverriddenTax) {
    const InvoiceBook book;
    const std::string other_tax = book.sales_tax_code("VAT5", "0.05");
    // The taxed line comes second: the re-tag must reach that stored line, not the first.
    json payload = book.invoice_payload(
        "2026-04-01", "2026-04-30",
        json::array({line("Travel", "20"), line("Consulting", "100", book.vat8), nut_line(1)}));
    payload["currency"] = "EUR";
    // The currency is already EUR but the rate is still missing. The same payload is accepted once
    // a rate is added, so the rate was the only thing wrong.
    expect_error(book.create(payload), 400, "FX_RATE_REQUIRED",
                 "exchange_rate is required for non-functional currency operational postings");
    payload["exchange_rate"] = "1.250000";
    const json invoice = book.created(payload);
    const json posted = book.entry(invoice["journal_entry_id"]);
    // The rate comes back without its trailing zeros. Gross is 20.00 + 100.00 + 12.50 + 8.00 =
    // 140.50, and 140.50 x 1.25 = 175.625 is rounded up to 175.63.
    EXPECT_EQ(posted["lines"][0]["exchange_rate"], "1.25");
    EXPECT_EQ(posted["lines"][0]["debit_functional"], "175.63");
    EXPECT_EQ(invoice["tax_amount"], "8.00");
    // The cost of goods is functional cost: its pair posts in USD at rate 1.
    for (int i : {4, 5}) {
        EXPECT_EQ(posted["lines"][i]["source_currency"], "USD");
        EXPECT_EQ(posted["lines"][i]["exchange_rate"], "1");
    }
    EXPECT_EQ(entry_layout(book, posted)[4], "Dr 5001 2.00");

    // The new code's 5% of 100.00 would be 5.00 while 8.00 is posted. Keeping the posted tax takes
    // an override, and an override needs a reason.
    expect_error(book.act(invoice["id"], "replace-tax-code",
                          {{"source_tax_code_id", book.vat8}, {"replacement_tax_code_id", other_tax}}),
                 400, "TAX_OVERRIDE_REASON_REQUIRED",
                 "tax_override_reason is required when the replacement tax code needs an override to preserve the "
                 "posted tax amount",
                 "tax_override_reason");
    const json retagged = book.acted(invoice["id"], "replace-tax-code",
                                     {{"source_tax_code_id", book.vat8},
                                      {"replacement_tax_code_id", other_tax},
                                      {"tax_override_reason", "wrong code on the order"}});
    EXPECT_EQ(retagged["tax_amount"], "8.00");
    EXPECT_EQ(retagged["amount_due"], invoice["amount_due"]);
    // The untaxed Travel line stays without a code, and the Consulting line at position 1 gets
    // both the new code and the override.
    EXPECT_FALSE(retagged["lines"][0].contains("tax_code_id"));
    EXPECT_EQ(retagged["lines"][1]["tax_code_id"], other_tax);
    EXPECT_EQ(retagged["lines"][1]["tax_amount_override"], "8.00");
    // The entry is read by its original id, so the re-tag changed the tags of the posted entry in
    // place and did not reverse it. Position 2 is the Consulting revenue line.
    EXPECT_EQ(book.entry(invoice["journal_entry_id"])["lines"][2]["tax_amount_override"], "8.00");
    // The first re-tag moved every use of the old code, so repeating it finds nothing to replace.
    expect_error(book.act(invoice["id"], "replace-tax-code",
                          {{"source_tax_code_id", book.vat8}, {"replacement_tax_code_id", other_tax}}),
                 409, "SOURCE_TAX_CODE_NOT_FOUND", "source_tax_code_id is not tagged on the document entry");

    book.acted(invoice["id"], "void", {{"action_date", "2026-04-02"}});
    // The copy is posted from the invoice as re-tagged. Were the override lost, tax at 5% would be
    // 5.00 and the amount due 137.50 instead of 140.50.
    const json reopened = book.acted(invoice["id"], "reopen", {{"posting_date", "2026-04-03"}});
    EXPECT_EQ(reopened["tax_amount"], "8.00");
    EXPECT_EQ(reopened["amount_due"], "140.50");
    const json copy = book.entry(reopened["journal_entry_id"]);
    EXPECT_EQ(copy["lines"][2]["tax_amount_override"], "8.00");
    EXPECT_EQ(copy["lines"][2]["tax_override_reason"], "wrong code on the order");
}

// The unlink of an invoice's evidence deletes files only once the write commits: a
// refused unlink keeps every file.
TEST(InvoiceRoutesE2E, AFailingUnlinkKeepsTheEvidenceFiles) {
    const InvoiceBook book;
    const json invoice = book.created(book.invoice_payload("2026-02-02", "2026-03-04", json::array({line("Service", "40")})));
    const std::string bytes = "scan of invoice";
    // The hash is that of the raw bytes, not of their base64 form.
    const json attachment = post_created(book.base + "/attachments", owner(),
                                         {{"content_base64", crypto::base64_encode(bytes)},
                                          {"sha256", crypto::sha256_hex(bytes)},
                                          {"name", "scan.pdf"}});
    const std::string attachment_id = attachment["id"];
    const json linked = book.acted(invoice["id"], "add-attachments", {{"attachment_ids", json::array({attachment_id})}});
    EXPECT_EQ(linked["attachment_ids"], json::array({attachment_id}));
    namespace fs = std::filesystem;
    // The evidence folder is named by the book's id, which is what remains of base once the route
    // prefix is cut off.
    const fs::path folder = fs::path(shared_server().runtime_dir()) / "evidence" /
                            book.base.substr(std::string("/v1/books/").size());
    // Counts regular files at any depth. The error_code overloads end the loop instead of
    // throwing, so a folder that does not exist counts as 0.
    auto files = [&] {
        size_t count = 0;
        std::error_code error;
        for (fs::recursive_directory_iterator it(folder, error), end; !error && it != end; it.increment(error))
            if (it->is_regular_file()) ++count;
        return count;
    };
    const size_t before = files();
    // Without this a wrong folder path would give 0 before and after, and the check that a refused
    // unlink keeps the files would pass without testing anything.
    ASSERT_GT(before, 0u);
    // The second id is not linked: the whole unlink is refused.
    ClientResponse refused = book.act(invoice["id"], "remove-attachments",
                                      {{"attachment_ids", {attachment_id, "not-linked"}}, {"reason", "duplicate"}});
    // Any error status will do here; what matters is that neither the files nor the link of the
    // valid id changed.
    EXPECT_GE(refused.status, 400);
    EXPECT_EQ(files(), before);
    EXPECT_EQ(book.get(invoice["id"])["attachment_ids"], json::array({attachment_id}));
    expect_error(book.act(invoice["id"], "remove-attachments", {{"attachment_ids", json::array({attachment_id})}}), 400,
                 "VALIDATION_FAILED", "reason is required", "reason");
    const json unlinked = book.acted(invoice["id"], "remove-attachments",
                                     {{"attachment_ids", json::array({attachment_id})}, {"reason", "duplicate"}});
    EXPECT_EQ(unlinked["attachment_ids"], json::array());
    // The same attachment is now unlinked successfully, and its file goes. This shows that the
    // equal count after the refusal was due to the refusal.
    EXPECT_LT(files(), before);
}

}  // namespace invoice_routes_e2e
}  // namespace corvane::testing
