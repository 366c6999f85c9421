// Documents in books of every money scale: yen (0), one place (1), cents (2) and dinars (3).
// Whatever the scale, a document is its entry: its amount due is what the entry posts to
// the control account, its tax what it posts to the tax accounts, and every figure it shows
// has the book's places (a foreign currency its own minor units).
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "decimal/decimal.h"
#include "support/api_client.h"
#include "support/book_ledger.h"
#include "support/book_setup.h"

namespace corvane::testing {
namespace document_money_scale {

using nlohmann::json;

constexpr const char* kDay = "2026-03-02";

Decimal dec(const std::string& text) {
    const std::optional<Decimal> value = Decimal::parse(text);
    EXPECT_TRUE(value.has_value()) << "not a decimal: " << text;
    return value.value_or(Decimal());
}
// A money member of an answer.
Decimal money(const json& text) { return dec(text.get<std::string>()); }

// The fractional digits a money text is written with.
std::uint32_t places_of(const std::string& text) {
    const std::size_t point = text.find('.');
    return point == std::string::npos ? 0 : static_cast<std::uint32_t>(text.size() - point - 1);
}

// A book kept at `scale` in `currency`, its own fiscal year, two sales codes of 10 % on
// accounts of their own and a purchase code of 8 %.
struct ScaleBook {
    explicit ScaleBook(std::uint32_t book_scale, const std::string& tax_mode = "exclusive",
                       const std::string& currency = "USD")
        : scale(book_scale) {
        static int books = 0;
        const std::string code = "SCALE-" + std::to_string(++books);
        const std::string company = create_company({{"name", code + " Co"}})["id"];
        base = "/v1/books/" +
               create_book({{"company_id", company}, {"code", code}, {"name", code}, {"approval_level", "light"}})["id"]
                   .get<std::string>();
        post_created(base + "/policies", owner(),
                     {{"effective_from", "2026-01-01"},
                      {"functional_currency", currency},
                      {"presentation_currency", currency},
                      {"scale", scale},
                      {"tax_mode", tax_mode}});
        post_created(base + "/fiscal-years", owner(), {{"start_date", "2026-01-01"}, {"end_date", "2026-12-31"}});
        const std::string output = create_book_account(base, "2210", "Output Tax", "liability", "credit",
                                                       "current_liability");
        const std::string output_b = create_book_account(base, "2220", "Output Tax B", "liability", "credit",
                                                         "current_liability");
        const std::string input = create_book_account(base, "1410", "Input Tax", "asset", "debit", "current_asset");
        sales10 = create_book_tax_code(base, owner(), "S10", "Sales 10", "0.10", "sales", output);
        sales10b = create_book_tax_code(base, owner(), "S10B", "Sales 10 B", "0.10", "sales", output_b);
        purchase8 = create_book_tax_code(base, owner(), "P8", "Purchase 8", "0.08", "purchase", input);
        customer = post_created(base + "/customers", owner(), {{"name", "Kestrel"}})["id"];
        vendor = post_created(base + "/vendors", owner(), {{"name", "Wren"}})["id"];
    }

    json ok(const std::string& path, const json& body) const {
        const ClientResponse response = call_json("POST", base + path, owner(), body);
        EXPECT_TRUE(response.status == 200 || response.status == 201) << path << ": " << response.body;
        return body_of(response);
    }
    json invoice(const json& lines, const std::string& currency = "USD", const std::string& rate = "") const {
        json body = {{"customer_id", customer}, {"issue_date", kDay}, {"due_date", "2026-04-30"},
                     {"currency", currency},    {"lines", lines}};
        if (!rate.empty()) body["exchange_rate"] = rate;
        return ok("/invoices", body);
    }
    json bill(const json& lines) const {
        return ok("/bills", {{"vendor_id", vendor}, {"issue_date", kDay}, {"due_date", "2026-04-30"},
                             {"currency", "USD"}, {"lines", lines}});
    }
    json read(const std::string& path) const { return body_of(call_json("GET", base + path, owner())); }

    // The amount at the book's scale, as the book keeps it.
    Decimal at_scale(const std::string& amount) const { return dec(amount).round_dp(scale); }

    std::uint32_t scale;
    std::string base, sales10, sales10b, purchase8, customer, vendor;
};

// Source debit minus credit per account code of the entry.
std::map<std::string, Decimal> entry_nets(const ScaleBook& book, const std::string& entry_id) {
    const std::map<std::string, std::string> codes = book_account_codes(book.base);
    std::map<std::string, Decimal> nets;
    const json entry = book_entry(book.base, entry_id);
    for (const json& line : entry["lines"])
        nets[codes.at(line["account_id"])] += money(line["debit_source"]) - money(line["credit_source"]);
    return nets;
}

// The document's figures are those of its entry: the control account (`control`, on the
// side `control_debit`) holds its gross and amount due, the tax accounts its tax; every
// figure it and its lines show has `places` digits.
void expect_document_is_its_entry(const ScaleBook& book, const json& document, const std::string& control,
                                  bool control_debit, std::uint32_t places) {
    SCOPED_TRACE(document.dump());
    std::map<std::string, Decimal> nets = entry_nets(book, document["journal_entry_id"]);
    const Decimal posted = control_debit ? nets[control] : -nets[control];
    EXPECT_EQ(money(document["gross_amount_total"]), posted);
    if (document.contains("amount_due")) {
        EXPECT_EQ(money(document["amount_due"]), posted);
    }
    // Only one side's tax accounts move; a refund turns the sale's tax round.
    const Decimal tax = (nets["2210"] + nets["2220"]).abs() + nets["1410"].abs();
    EXPECT_EQ(money(document["tax_amount"]), tax);
    EXPECT_EQ(money(document["subtotal_amount"]) + money(document["tax_amount"]), money(document["gross_amount_total"]));
    for (const char* key : {"amount_total", "subtotal_amount", "tax_amount", "gross_amount_total"})
        EXPECT_EQ(places_of(document[key]), places) << key;
    Decimal lines_total;
    for (const json& line : document["lines"]) {
        EXPECT_EQ(places_of(line["amount_total"]), places);
        lines_total += money(line["amount_total"]);
        if (line.contains("tax_detail")) {
            for (const char* key : {"subtotal_amount", "tax_amount", "gross_amount"})
                EXPECT_EQ(places_of(line["tax_detail"][key]), places) << key;
        }
    }
    EXPECT_EQ(lines_total, money(document["amount_total"]));
}

// What the book's receivables hold is what its invoices are due.
void expect_receivables_are_invoices_due(const ScaleBook& book) {
    Decimal due;
    const json invoices = book.read("/invoices?limit=500");
    for (const json& invoice : invoices["items"]) due += money(invoice["amount_due"]);
    const std::map<std::string, Decimal> ledger = book_ledger(book.base);
    const auto receivables = ledger.find("1100");
    EXPECT_EQ(receivables == ledger.end() ? Decimal() : receivables->second, due);
}

class DocumentMoneyScale : public ::testing::TestWithParam<std::uint32_t> {};

TEST_P(DocumentMoneyScale, InvoicesAndBillsPostWhatTheyShow) {
    const ScaleBook book(GetParam());
    const std::uint32_t s = book.scale;
    // 12,345 at 10 %: the tax is 1,234.5 rounded to the scale, and so is what is due.
    const json yen = book.invoice({{{"amount_total", "12345"}, {"tax_code_id", book.sales10}}});
    EXPECT_EQ(money(yen["tax_amount"]), book.at_scale("1234.5"));
    EXPECT_EQ(money(yen["amount_due"]), dec("12345") + book.at_scale("1234.5"));
    expect_document_is_its_entry(book, yen, "1100", true, s);

    // Lines with more places than the scale are rounded to it, each on its own.
    const json halves = book.invoice({{{"amount_total", "100.5"}}, {{"amount_total", "100.5"}}});
    EXPECT_EQ(money(halves["amount_due"]), book.at_scale("100.5") + book.at_scale("100.5"));
    expect_document_is_its_entry(book, halves, "1100", true, s);

    // Two codes with their own accounts, each taking its rounded tax.
    const json two_codes = book.invoice({{{"amount_total", "5"}, {"tax_code_id", book.sales10}},
                                         {{"amount_total", "5"}, {"tax_code_id", book.sales10b}}});
    EXPECT_EQ(money(two_codes["tax_amount"]), book.at_scale("0.5") + book.at_scale("0.5"));
    expect_document_is_its_entry(book, two_codes, "1100", true, s);

    // A dinar line and an override keep what the scale holds of them.
    const json fine = book.invoice({{{"amount_total", "12.345"}, {"tax_code_id", book.sales10}},
                                    {{"amount_total", "100"}, {"tax_code_id", book.sales10},
                                     {"tax_amount_override", "1.2345"}, {"tax_override_reason", "as invoiced"}}});
    EXPECT_EQ(money(fine["lines"][0]["amount_total"]), book.at_scale("12.345"));
    EXPECT_EQ(money(fine["lines"][1]["tax_detail"]["tax_amount"]), book.at_scale("1.2345"));
    expect_document_is_its_entry(book, fine, "1100", true, s);

    const json bill = book.bill({{{"amount_total", "333.33"}, {"tax_code_id", book.purchase8}},
                                 {{"quantity", "3"}, {"unit_price", "33.3333"}, {"tax_code_id", book.purchase8}},
                                 {{"amount_total", "0.55"}}});
    EXPECT_EQ(money(bill["lines"][1]["amount_total"]), book.at_scale("99.9999"));
    expect_document_is_its_entry(book, bill, "2000", false, s);
    expect_receivables_are_invoices_due(book);
}

TEST_P(DocumentMoneyScale, AnInclusiveBillTakesItsTaxOutOfEachGross) {
    const ScaleBook book(GetParam(), "inclusive");
    const json line = {{"amount_total", "333"}, {"tax_code_id", book.purchase8}};
    const json bill = book.bill({line, line, line});
    EXPECT_EQ(money(bill["amount_due"]), dec("999"));
    expect_document_is_its_entry(book, bill, "2000", false, book.scale);
}

TEST_P(DocumentMoneyScale, CreditNotesSettleWhatTheyPost) {
    const ScaleBook book(GetParam());
    const std::uint32_t s = book.scale;
    // Figures of two places at most, so that the cash applied takes nothing of the scale.
    const json invoice = book.invoice({{{"amount_total", "123.4"}, {"tax_code_id", book.sales10}}});
    expect_document_is_its_entry(book, invoice, "1100", true, s);
    const std::string path = "/invoices/" + invoice["id"].get<std::string>() + ":credit-note";

    // By lines, then by an amount with more places than the scale, then beyond what is due:
    // the rest goes to the customer's deposits.
    json after = book.ok(path, {{"lines", {{{"amount_total", "10.5"}, {"tax_code_id", book.sales10}}}}});
    const Decimal net = book.at_scale("10.5");
    EXPECT_EQ(money(after["amount_due"]), money(invoice["amount_due"]) - net - (net * dec("0.1")).round_dp(s));
    expect_receivables_are_invoices_due(book);
    EXPECT_EQ(places_of(after["amount_due"]), s);

    const Decimal due_before = money(after["amount_due"]);
    after = book.ok(path, {{"credit_amount", "20.0504"}, {"reason", "damaged"}});
    EXPECT_EQ(money(after["amount_due"]), due_before - book.at_scale("20.0504"));
    EXPECT_EQ(places_of(after["amount_due"]), s);
    expect_receivables_are_invoices_due(book);

    // A receipt of 50 leaves less due than the note credits.
    const std::string receipt = book.ok("/receipts", {{"customer_id", book.customer},
                                                      {"receipt_date", kDay},
                                                      {"currency", "USD"},
                                                      {"amount_total", "50"},
                                                      {"deposit_account", "1000"}})["id"];
    book.ok("/receipts/" + receipt + ":apply",
            {{"applications", {{{"invoice_id", invoice["id"]}, {"amount", "50"}}}}});
    const Decimal due = money(book.read("/invoices/" + invoice["id"].get<std::string>())["amount_due"]);
    EXPECT_EQ(due, money(after["amount_due"]) - dec("50"));
    const std::map<std::string, Decimal> before = book_ledger(book.base);
    after = book.ok(path, {{"credit_amount", (due + dec("5")).to_string()}, {"reason", "goodwill"}});
    EXPECT_EQ(money(after["amount_due"]), Decimal());
    EXPECT_EQ(after["status"], "credited");
    expect_receivables_are_invoices_due(book);
    const std::map<std::string, Decimal> ledger = book_ledger(book.base);
    const auto deposits = [](const std::map<std::string, Decimal>& balances) {
        const auto found = balances.find("2105");
        return found == balances.end() ? Decimal() : found->second;
    };
    EXPECT_EQ(deposits(before) - deposits(ledger), dec("5"));
    // Every note's entry balances and its tax lines hold what its lines' details say.
    const json entries = book.read("/entries?limit=50");
    for (const json& item : entries["items"]) {
        if (item["source_type"] != "credit_note") continue;
        const json entry = book_entry(book.base, item["id"]);
        Decimal detailed;
        for (const json& line : entry["lines"])
            if (line["tax_detail"].is_object()) detailed += money(line["tax_detail"]["settlement_tax_amount"]);
        const std::map<std::string, Decimal> nets = entry_nets(book, item["id"]);
        EXPECT_EQ(nets.at("2210"), detailed) << entry.dump();
    }
}

// Replacing, voiding and reopening keep the document at the scale and equal to its entry.
TEST_P(DocumentMoneyScale, CorrectionsKeepTheScale) {
    const ScaleBook book(GetParam());
    const std::uint32_t s = book.scale;
    const std::string path = "/invoices/" + book.invoice({{{"amount_total", "100.5"}}})["id"].get<std::string>();
    const json replaced = book.ok(path + ":replace", {{"lines", {{{"amount_total", "200.25"},
                                                                  {"tax_code_id", book.sales10}}}},
                                                      {"posting_date", "2026-03-03"}});
    EXPECT_EQ(money(replaced["amount_due"]), book.at_scale("200.25") + (book.at_scale("200.25") * dec("0.1")).round_dp(s));
    expect_document_is_its_entry(book, replaced, "1100", true, s);
    expect_receivables_are_invoices_due(book);

    const json voided = book.ok(path + ":void", {{"action_date", "2026-03-04"}});
    EXPECT_EQ(money(voided["amount_due"]), Decimal());
    EXPECT_EQ(places_of(voided["amount_due"]), s);
    expect_receivables_are_invoices_due(book);

    const json reopened = book.ok(path + ":reopen", {{"posting_date", "2026-03-05"}});
    EXPECT_EQ(reopened["amount_due"], replaced["amount_due"]);
    expect_document_is_its_entry(book, reopened, "1100", true, s);
    expect_receivables_are_invoices_due(book);
}

// A bill's credit notes, by lines and by amount, leave on payables what the bill is due.
TEST_P(DocumentMoneyScale, BillCreditNotesSettleWhatTheyPost) {
    const ScaleBook book(GetParam());
    const json bill = book.bill({{{"amount_total", "333.33"}, {"tax_code_id", book.purchase8}}});
    const std::string path = "/bills/" + bill["id"].get<std::string>() + ":credit-note";
    // The bill's entry debits an expense and an asset (the input tax): the note names its account.
    json after = book.ok(path, {{"expense_account_id", "5000"},
                                {"lines", {{{"amount_total", "33.335"}, {"tax_code_id", book.purchase8}}}}});
    const Decimal net = book.at_scale("33.335");
    EXPECT_EQ(money(after["amount_due"]), money(bill["amount_due"]) - net - (net * dec("0.08")).round_dp(book.scale));
    const Decimal due_before = money(after["amount_due"]);
    after = book.ok(path, {{"expense_account_id", "5000"}, {"credit_amount", "50.0005"}, {"reason", "short delivery"}});
    EXPECT_EQ(money(after["amount_due"]), due_before - book.at_scale("50.0005"));
    EXPECT_EQ(places_of(after["amount_due"]), book.scale);
    const std::map<std::string, Decimal> ledger = book_ledger(book.base);
    EXPECT_EQ(-ledger.at("2000"), money(after["amount_due"]));
    // What the notes took off input tax is what their lines say they did.
    Decimal detailed;
    const json entries = book.read("/entries?limit=50");
    for (const json& item : entries["items"]) {
        if (item["source_type"] != "credit_note") continue;
        const json entry = book_entry(book.base, item["id"]);
        for (const json& line : entry["lines"])
            if (line["tax_detail"].is_object()) detailed += money(line["tax_detail"]["settlement_tax_amount"]);
    }
    EXPECT_EQ(ledger.at("1410"), money(bill["tax_amount"]) - detailed);
}

TEST_P(DocumentMoneyScale, RefundsSalesReceiptsAndExpensesAreTheirEntries) {
    const ScaleBook book(GetParam());
    const std::uint32_t s = book.scale;
    const json sale = book.ok("/sales-receipts", {{"customer_id", book.customer},
                                                  {"sale_date", kDay},
                                                  {"currency", "USD"},
                                                  {"lines", {{{"amount_total", "45.555"}, {"tax_code_id", book.sales10}},
                                                             {{"amount_total", "0.55"}}}}});
    expect_document_is_its_entry(book, sale, "1000", true, s);
    const json expense = book.ok("/expenses", {{"vendor_id", book.vendor},
                                               {"expense_date", kDay},
                                               {"currency", "USD"},
                                               {"lines", {{{"amount_total", "80.005"}, {"tax_code_id", book.purchase8}}}}});
    expect_document_is_its_entry(book, expense, "1000", false, s);

    const json refund = book.ok("/customer-refunds",
                                {{"customer_id", book.customer},
                                 {"refund_date", kDay},
                                 {"currency", "USD"},
                                 {"lines", {{{"amount_total", "12.345"}, {"tax_code_id", book.sales10}}}}});
    expect_document_is_its_entry(book, refund, "1000", false, s);

    // A balance refund pays back part of a deposit, at the scale.
    book.ok("/receipts", {{"customer_id", book.customer},
                          {"receipt_date", kDay},
                          {"currency", "USD"},
                          {"amount_total", "90"},
                          {"deposit_account", "1000"}});
    const json balance = book.ok("/customer-refunds", {{"customer_id", book.customer},
                                                       {"refund_date", kDay},
                                                       {"currency", "USD"},
                                                       {"refund_amount", "10.0005"}});
    EXPECT_EQ(money(balance["amount_total"]), book.at_scale("10.0005"));
    EXPECT_EQ(places_of(balance["amount_total"]), s);
    const std::map<std::string, Decimal> nets = entry_nets(book, balance["journal_entry_id"]);
    EXPECT_EQ(nets.at("2105"), book.at_scale("10.0005"));
    EXPECT_EQ(-nets.at("1000"), book.at_scale("10.0005"));
}

TEST_P(DocumentMoneyScale, AForeignDocumentKeepsItsCents) {
    const ScaleBook book(GetParam(), "exclusive", "JPY");
    const std::uint32_t places = 2;  // a dollar's cents, whatever the book's scale
    const json invoice =
        book.invoice({{{"amount_total", "100.01"}, {"tax_code_id", book.sales10}}}, "USD", "152.3333");
    EXPECT_EQ(money(invoice["amount_due"]), dec("100.01") + dec("10.001").round_dp(places));
    expect_document_is_its_entry(book, invoice, "1100", true, places);
    // Functional amounts are at the scale; the entry balances in both currencies.
    Decimal debit, credit;
    const json invoice_entry = book_entry(book.base, invoice["journal_entry_id"]);
    for (const json& line : invoice_entry["lines"]) {
        EXPECT_EQ(places_of(line["debit_functional"]), book.scale);
        EXPECT_EQ(places_of(line["debit_source"]), line["source_currency"] == "USD" ? places : book.scale);
        debit += money(line["debit_functional"]);
        credit += money(line["credit_functional"]);
    }
    EXPECT_EQ(debit, credit);

    // A manual entry of 1000.01 dollars keeps its cent; its yen are the dollars at the rate.
    const std::string cash = book_account_id(book.base, "1100");
    const std::string revenue = book_account_id(book.base, "4000");
    const json entry = book.ok("/entries", {{"transaction_date", kDay},
                                            {"posting_date", kDay},
                                            {"source_type", "manual"},
                                            {"source_ref", "manual:usd"},
                                            {"description", "Dollar sale"},
                                            {"lines",
                                             {{{"line_no", 1}, {"account_id", cash}, {"source_currency", "USD"},
                                               {"exchange_rate", "152.3333"}, {"debit_source", "1000.01"}},
                                              {{"line_no", 2}, {"account_id", revenue}, {"source_currency", "USD"},
                                               {"exchange_rate", "152.3333"}, {"credit_source", "1000.01"}}}}});
    ASSERT_TRUE(entry.contains("lines")) << entry.dump();
    EXPECT_EQ(money(entry["lines"][0]["debit_source"]), dec("1000.01"));
    EXPECT_EQ(money(entry["lines"][0]["debit_functional"]), dec("152334.823333").round_dp(book.scale));
}

INSTANTIATE_TEST_SUITE_P(Scales, DocumentMoneyScale, ::testing::Values(0u, 1u, 2u, 3u),
                         [](const ::testing::TestParamInfo<std::uint32_t>& info) {
                             return "scale" + std::to_string(info.param);
                         });

// A credit note by amount takes the invoice's tax in its proportion (132.14 of 135.80 takes
// 12.02 of 12.35); its revenue line keeps that tax as its detail, so what is read back of
// the line is what the note posted, not 120.12 x 10 % = 12.01.
TEST(CreditNoteByAmount, KeepsOnItsLineTheTaxItPosted) {
    const ScaleBook book(2);
    const json invoice = book.invoice({{{"amount_total", "123.45"}, {"tax_code_id", book.sales10}}});
    EXPECT_EQ(invoice["tax_amount"], "12.35");
    book.ok("/invoices/" + invoice["id"].get<std::string>() + ":credit-note",
            {{"credit_amount", "132.14"}, {"reason", "price agreed"}});
    json note;
    const json entries = book.read("/entries?limit=20");
    for (const json& item : entries["items"])
        if (item["source_type"] == "credit_note") note = book_entry(book.base, item["id"]);
    ASSERT_TRUE(note.is_object());
    const std::map<std::string, std::string> codes = book_account_codes(book.base);
    json revenue_line;
    for (const json& line : note["lines"])
        if (codes.at(line["account_id"]) == "4000") revenue_line = line;
    ASSERT_TRUE(revenue_line.is_object()) << note.dump();
    EXPECT_EQ(revenue_line["debit_source"], "120.12");
    EXPECT_EQ(revenue_line["tax_code_id"], book.sales10);
    ASSERT_TRUE(revenue_line["tax_detail"].is_object()) << revenue_line.dump();
    EXPECT_EQ(revenue_line["tax_detail"]["subtotal_amount"], "120.12");
    EXPECT_EQ(revenue_line["tax_detail"]["settlement_tax_amount"], "12.02");
    EXPECT_EQ(revenue_line["tax_detail"]["components"][0]["tax_amount"], "12.02");
    EXPECT_EQ(entry_nets(book, note["id"]).at("2210"), dec("12.02"));
}

}  // namespace document_money_scale
}  // namespace corvane::testing
