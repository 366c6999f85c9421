// Foreign-currency documents of every kind at rates that round: each posts, balances in the
// functional currency, its money line is its total at the rate rounded once and each tax
// line its tax at the rate rounded once; what the rounding leaves over sits on the largest
// business line.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "decimal/decimal.h"
#include "support/api_client.h"
#include "support/book_ledger.h"
#include "support/book_setup.h"
#include "support/subledger_book.h"

namespace corvane::testing {
namespace document_functional_rounding {

using nlohmann::json;

// One day serves as issue, cash, application, void and posting date, so no case depends on an
// order of dates.
constexpr const char* kDay = kSubledgerDay;

// The parse result is dereferenced unchecked, so the text must be a valid decimal. The amounts in
// the answers go through here too, and so must arrive as JSON strings.
Decimal dec(const std::string& text) { return *Decimal::parse(text); }

// A subledger book with a 10 % tax code for each side. Each code posts to a tax account of its
// own, which is how entry_faults tells tax lines from business lines.
struct RoundingBook {
    RoundingBook() {
        // The lambda captures this, so a RoundingBook has to stay where it was built: a copy would
        // go on reading the first object's book. The accounts are fetched anew at each call and
        // turned round from id to code into code to id.
        ids = [&] {
            std::map<std::string, std::string> by_code;
            for (const auto& [id, code] : book_account_codes(book.base)) by_code[code] = id;
            return by_code;
        };
        // The tax accounts come first because the tax codes below are created with their ids.
        output_tax = create_book_account(book.base, "2210", "Output Tax", "liability", "credit", "current_liability");
        input_tax = create_book_account(book.base, "1410", "Input Tax", "asset", "debit", "current_asset");
        sales_code = create_book_tax_code(book.base, owner(), "S10", "Sales 10", "0.10", "sales", output_tax);
        purchase_code = create_book_tax_code(book.base, owner(), "P10", "Purchase 10", "0.10", "purchase", input_tax);
    }
    SubledgerBook book;
    std::function<std::map<std::string, std::string>()> ids;
    std::string output_tax, input_tax, sales_code, purchase_code;
};

// Built at the first call and kept for the whole run, so documents of several tests pile up in it.
// Tests that check absolute stock or account balances build a book of their own instead.
RoundingBook& shared_book() {
    static RoundingBook book;
    return book;
}

// One document kind: how it is posted in EUR at a rate from lines, and which entry it answers.
struct Kind {
    // More than a label: posted_entry searches it for "credit note" to decide where the entry is
    // found.
    const char* name;
    // Chooses the tax code of the lines: S10 when true, P10 when false. Refunds follow the side of
    // their party, so a customer refund takes the sales code.
    bool sales;
    // The answer to the posting request of the lines (the document or what carries its entry).
    std::function<ClientResponse(RoundingBook&, const json& lines, const std::string& rate)> post;
    // Money accounts: lines on them are the document's totals, each converted once.
    std::vector<std::string> money_codes;
};

// Takes the body by value, so the caller's object stays as it was. The rate travels as text, which
// keeps 1.0833 an exact decimal rather than a binary fraction.
json foreign(json body, const std::string& rate, const json& lines) {
    body["currency"] = "EUR";
    body["exchange_rate"] = rate;
    body["lines"] = lines;
    return body;
}

// A document of the party in EUR with 1.00 still due, so a credit note of the lines is
// partly applied and partly left on deposits or advances.
std::string credited_document(RoundingBook& b, bool invoice, const std::string& rate) {
    // The base line has no tax code, so the document is due at exactly 150.00 and the 149.00 of
    // cash leaves 1.00. A credit note for two lines of 1.00 then puts 1.00 on the document and
    // 1.00 on deposits or advances, two money lines that are converted separately.
    const json base_line = {{"description", "Base"}, {"amount_total", "150.00"}};
    const json party = invoice ? json{{"customer_id", b.book.customer}} : json{{"vendor_id", b.book.vendor}};
    json body = foreign(party, rate, json::array({base_line}));
    body["issue_date"] = kDay;
    body["due_date"] = "2026-04-30";
    const std::string id = b.book.ok(invoice ? "/invoices" : "/bills", body)["id"];
    json cash = party;
    // Document, cash and application share one rate, so no exchange difference mixes with the
    // rounding under test.
    cash.update({{invoice ? "receipt_date" : "payment_date", kDay}, {"currency", "EUR"}, {"exchange_rate", rate},
                 {"amount_total", "149.00"}});
    if (invoice) cash["deposit_account"] = "1000";
    const std::string list = invoice ? "/receipts" : "/payments";
    const std::string cash_id = b.book.ok(list, cash)["id"];
    // The cash is posted unapplied and needs this second step. Without it the whole 150.00 would
    // still be due and small credit notes would never reach the deposit or advance account.
    b.book.ok(list + "/" + cash_id + ":apply",
              {{"application_date", kDay},
               {"exchange_rate", rate},
               {"applications", json::array({{{invoice ? "invoice_id" : "bill_id", id}, {"amount", "149.00"}}})}});
    return id;
}

// The list is built once, and its functions capture nothing: the book comes in as an argument. The
// two credit notes by lines need both of their money accounts, as their total can be split between
// them.
const std::vector<Kind>& kinds() {
    static const std::vector<Kind> all = {
        {"invoice", true,
         [](RoundingBook& b, const json& lines, const std::string& rate) {
             // Uses post rather than ok, so the test gets the response itself and can show its
             // body when the status is not the expected one.
             return b.book.post("/invoices", foreign({{"customer_id", b.book.customer}, {"issue_date", kDay},
                                                      {"due_date", "2026-04-30"}}, rate, lines));
         },
         {"1100"}},
        {"bill", false,
         [](RoundingBook& b, const json& lines, const std::string& rate) {
             return b.book.post("/bills", foreign({{"vendor_id", b.book.vendor}, {"issue_date", kDay},
                                                   {"due_date", "2026-04-30"}}, rate, lines));
         },
         {"2000"}},
        {"invoice credit note", true,
         [](RoundingBook& b, const json& lines, const std::string& rate) {
             // Each call makes a fresh document, so each credit note finds its own 1.00 open,
             // whatever earlier cases have used up.
             const std::string id = credited_document(b, true, rate);
             return b.book.post("/invoices/" + id + ":credit-note",
                                {{"posting_date", kDay}, {"exchange_rate", rate}, {"lines", lines}});
         },
         {"1100", "2105"}},
        {"bill credit note", false,
         [](RoundingBook& b, const json& lines, const std::string& rate) {
             const std::string id = credited_document(b, false, rate);
             return b.book.post("/bills/" + id + ":credit-note",
                                {{"posting_date", kDay}, {"exchange_rate", rate}, {"lines", lines}});
         },
         {"2000", "1305"}},
        {"invoice credit note by amount", true,
         [](RoundingBook& b, const json& lines, const std::string& rate) {
             // A taxed invoice of the lines, credited by part of its gross.
             const json invoice = b.book.ok("/invoices", foreign({{"customer_id", b.book.customer}, {"issue_date", kDay},
                                                                  {"due_date", "2026-04-30"}}, rate, lines));
             const Decimal gross = dec(invoice["gross_amount_total"]);
             // Credits 70 % of the gross rounded to the cent: two untaxed lines of 1.00 give 2.00
             // and a credit of 1.40. A gross of 0.03 or less is credited whole. No cash is applied
             // to this invoice, so the part stays within what is due.
             const Decimal part = gross > dec("0.03") ? (gross * dec("0.7")).round_dp(2) : gross;
             return b.book.post("/invoices/" + invoice["id"].get<std::string>() + ":credit-note",
                                {{"posting_date", kDay}, {"exchange_rate", rate}, {"credit_amount", part.to_fixed(2)}});
         },
         {"1100", "2105"}},
        {"sales receipt", true,
         [](RoundingBook& b, const json& lines, const std::string& rate) {
             return b.book.post("/sales-receipts",
                                foreign({{"customer_id", b.book.customer}, {"sale_date", kDay}}, rate, lines));
         },
         {"1000"}},
        {"expense", false,
         [](RoundingBook& b, const json& lines, const std::string& rate) {
             return b.book.post("/expenses", foreign({{"vendor_id", b.book.vendor}, {"expense_date", kDay}}, rate, lines));
         },
         {"1000"}},
        {"customer refund", true,
         [](RoundingBook& b, const json& lines, const std::string& rate) {
             return b.book.post("/customer-refunds",
                                foreign({{"customer_id", b.book.customer}, {"refund_date", kDay}}, rate, lines));
         },
         {"1000"}},
        {"vendor refund", false,
         [](RoundingBook& b, const json& lines, const std::string& rate) {
             return b.book.post("/vendor-refunds",
                                foreign({{"vendor_id", b.book.vendor}, {"refund_date", kDay}}, rate, lines));
         },
         {"1000"}},
    };
    return all;
}

// The entry a posting answered: the credit notes' newest entry, else the document's own.
json posted_entry(RoundingBook& b, const Kind& kind, const json& answer) {
    const std::string name = kind.name;
    // For credit notes the book is asked for its newest entry of that kind, so this must run
    // straight after the posting, before another credit note is made. The answer's
    // journal_entry_id is read for the other kinds alone.
    const std::string id = name.find("credit note") != std::string::npos ? b.book.newest_entry("credit_note")
                                                                          : answer["journal_entry_id"].get<std::string>();
    return b.book.get("/entries/" + id);
}

// Every failing property of the entry, as text.
std::vector<std::string> entry_faults(RoundingBook& b, const json& entry, const std::vector<std::string>& money_codes,
                                      std::size_t business_lines) {
    // Faults are collected instead of stopping at the first, so one failure message shows how the
    // lines of an entry relate.
    std::vector<std::string> faults;
    const std::map<std::string, std::string> ids = b.ids();
    // Accounts whose lines must equal their own conversion. Lines on other accounts count as
    // business lines, one of which may differ.
    std::set<std::string> exact_accounts{b.output_tax, b.input_tax};
    for (const std::string& code : money_codes)
        if (const auto found = ids.find(code); found != ids.end()) exact_accounts.insert(found->second);
    Decimal debits, credits;
    std::size_t exact = 0, absorbing = 0;
    for (const json& line : entry["lines"]) {
        // A line is read from one side: debit if its debit source is above zero, otherwise credit.
        const bool debit = dec(line["debit_source"]).is_positive();
        const Decimal source = dec(line[debit ? "debit_source" : "credit_source"]);
        const Decimal functional = dec(line[debit ? "debit_functional" : "credit_functional"]);
        (debit ? debits : credits) += functional;
        // The expected amount uses the line's own source and rate: 33.33 at 1.0833 is 36.106389,
        // so 36.11.
        const Decimal converted = (source * dec(line["exchange_rate"])).round_dp(2);
        if (exact_accounts.count(line["account_id"])) {
            ++exact;
            if (functional != converted)
                faults.push_back("line " + line["line_no"].dump() + " (money or tax) " + functional.to_fixed(2) +
                                 " instead of " + converted.to_fixed(2));
        } else if (functional != converted) {
            // Taxed 33.33 at 1.0833 shows why a line may differ: the total 36.66 converts to 39.71
            // and the tax 3.33 to 3.61, which leaves 36.10 for the business line instead of 36.11.
            ++absorbing;
        }
    }
    if (debits != credits) faults.push_back("debits " + debits.to_fixed(2) + " credits " + credits.to_fixed(2));
    // Keeps an entry from passing with no line on a money or tax account, where the exact
    // comparison would have had nothing to compare.
    if (exact == 0) faults.push_back("no money line");
    // The size of the difference needs no check of its own: with the other lines exact and the
    // entry balanced, the one differing line can carry nothing but the rounding remainder.
    if (absorbing > 1 || absorbing > business_lines)
        faults.push_back(std::to_string(absorbing) + " business lines differ from their conversion");
    return faults;
}

// The amounts are net; a taxed line has its 10 % added on top.
struct LinesCase {
    const char* name;
    std::vector<std::string> amounts;
    bool taxed;
};

TEST(DocumentFunctionalRoundingE2E, EveryKindPostsBalancedWithItsMoneyAndTaxLinesConvertedOnce) {
    RoundingBook& b = shared_book();
    // Tax on 0.05 and 0.06 is 0.005 and 0.006 before rounding, right at half a cent and just above
    // it. The cases with several lines add up more than one rounded conversion against a single
    // total.
    const std::vector<LinesCase> cases = {
        {"33.33 taxed", {"33.33"}, true},      {"0.05 taxed", {"0.05"}, true},   {"0.06 taxed", {"0.06"}, true},
        {"0.14 taxed", {"0.14"}, true},        {"two of 1.00", {"1.00", "1.00"}, false},
        {"three taxed lines", {"12.34", "0.07", "5.55"}, true}, {"99.99 taxed", {"99.99"}, true},
    };
    // At 1.005 two lines of 1.00 convert to 1.005 each. Whichever way that rounds, they add up to
    // 2.00 or 2.02, while the total of 2.00 converts to 2.01, so one line has to give way by a
    // cent.
    const std::vector<std::string> rates = {"1.0833", "1.1", "1.23", "1.5", "1.005"};
    for (const Kind& kind : kinds()) {
        for (const LinesCase& c : cases) {
            // Built per kind because the tax code depends on its side, then reused for the five
            // rates.
            json lines = json::array();
            for (const std::string& amount : c.amounts) {
                json line = {{"description", "Work"}, {"amount_total", amount}};
                if (c.taxed) line["tax_code_id"] = kind.sales ? b.sales_code : b.purchase_code;
                lines.push_back(line);
            }
            for (const std::string& rate : rates) {
                SCOPED_TRACE(std::string(kind.name) + ", " + c.name + " at " + rate);
                const ClientResponse answer = kind.post(b, lines, rate);
                // Stops the test here, since a refused posting has no entry to read. The check of
                // the faults below lets the remaining combinations run on.
                ASSERT_TRUE(answer.status == 200 || answer.status == 201) << answer.body;
                const json entry = posted_entry(b, kind, body_of(answer));
                const std::vector<std::string> faults = entry_faults(b, entry, kind.money_codes, c.amounts.size());
                EXPECT_TRUE(faults.empty()) << ::testing::PrintToString(faults) << "\n" << entry["lines"].dump();
            }
        }
    }
}

// Cash documents carry one amount on both lines: they convert alike at any rate.
TEST(DocumentFunctionalRoundingE2E, ForeignReceiptsAndPaymentsPostAtRatesThatRound) {
    RoundingBook& b = shared_book();
    for (const char* rate : {"1.0833", "1.1", "1.23", "1.5", "1.005"}) {
        for (const char* amount : {"0.05", "33.33", "99.99"}) {
            SCOPED_TRACE(std::string(amount) + " at " + rate);
            const json receipt = b.book.ok("/receipts", {{"customer_id", b.book.customer}, {"receipt_date", kDay},
                                                         {"currency", "EUR"}, {"exchange_rate", rate},
                                                         {"amount_total", amount}, {"deposit_account", "1000"}});
            const json payment = b.book.ok("/payments", {{"vendor_id", b.book.vendor}, {"payment_date", kDay},
                                                         {"currency", "EUR"}, {"exchange_rate", rate},
                                                         {"amount_total", amount}});
            for (const json* document : {&receipt, &payment}) {
                // The document is const here, and operator[] on a const json must not be asked for
                // a missing key, so the key is looked for first.
                if (!(*document).contains("journal_entry_id")) continue;
                const json entry = b.book.get("/entries/" + (*document)["journal_entry_id"].get<std::string>());
                for (const json& line : entry["lines"]) {
                    const bool debit = dec(line["debit_source"]).is_positive();
                    // The expected value comes from the amount sent, not from the line's source,
                    // so a wrong source amount fails as well. 33.33 at 1.1 is 36.663, hence 36.66
                    // on both sides.
                    EXPECT_EQ(dec(line[debit ? "debit_functional" : "credit_functional"]),
                              (dec(amount) * dec(rate)).round_dp(2));
                }
            }
        }
    }
}

// A foreign purchase of stock only: the largest stock line takes the cent and its stock
// moves at what that line carries, so stock and the inventory account stay equal. Sold
// items post revenue; the cent stays off the stock there.
TEST(DocumentFunctionalRoundingE2E, StockBoughtAbroadMovesAtWhatItsLinesCarry) {
    // A new book, because the stock values and the balance of 1200 below are totals that other
    // documents would change.
    SubledgerBook book;
    // 3.54 and 4 x 1.68 at 1.1: 3.89 and 7.39 converted, 11.29 paid.
    const json expense = book.ok("/expenses", foreign({{"vendor_id", book.vendor}, {"expense_date", kDay}}, "1.1",
                                                      json::array({{{"item_id", "BOLT"}, {"quantity", "1"}, {"unit_price", "3.54"}},
                                                                   {{"item_id", "NUT"}, {"quantity", "4"}, {"unit_price", "1.68"}}})));
    const json entry = book.get("/entries/" + expense["journal_entry_id"].get<std::string>());
    std::vector<std::string> functional;
    for (const json& line : entry["lines"])
        functional.push_back(dec(line["debit_source"]).is_positive() ? "Dr " + line["debit_functional"].get<std::string>()
                                                                     : "Cr " + line["credit_functional"].get<std::string>());
    // The total 10.26 converts to 11.286, so 11.29, while 3.89 and 7.39 add up to 11.28. The
    // missing cent goes to the larger line, 7.40. The comparison also fixes the order: stock lines
    // as sent, money last.
    EXPECT_EQ(functional, (std::vector<std::string>{"Dr 3.89", "Dr 7.40", "Cr 11.29"})) << entry["lines"].dump();
    EXPECT_EQ(book.stock("BOLT"), "1.0000 / 3.89");
    // Quantity and value of the item: the four units hold 7.40, the amount of the entry line, not
    // the 7.39 of their own conversion.
    EXPECT_EQ(book.stock("NUT"), "4.0000 / 7.40");
    EXPECT_EQ(book.balances()["1200"], dec("11.29"));
}

// A foreign vendor refund of the last units of an item: its line takes the cent, and the
// rest of the stock's value posted beside it gives way, so nothing stays on zero units.
TEST(DocumentFunctionalRoundingE2E, LastUnitsReturnedAbroadLeaveNoValueBehind) {
    // A book of its own, so that the unit received next is the whole stock of BOLT and the refund
    // takes the last one.
    RoundingBook b;
    b.book.ok("/items/BOLT:receive", {{"quantity", 1}, {"unit_cost", "40.00"}, {"adjustment_date", kDay}});
    // 33.33 plus 10 % tax at 1.0833: 39.71 back, 3.61 tax, the line 36.10 instead of 36.11.
    const json refund = b.book.ok(
        "/vendor-refunds",
        foreign({{"vendor_id", b.book.vendor}, {"refund_date", kDay}}, "1.0833",
                json::array({{{"item_id", "BOLT"}, {"quantity", "1"}, {"unit_price", "33.33"}, {"tax_code_id", b.purchase_code}}})));
    const json entry = b.book.get("/entries/" + refund["journal_entry_id"].get<std::string>());
    Decimal debits, credits;
    for (const json& line : entry["lines"]) {
        debits += dec(line["debit_functional"]);
        credits += dec(line["credit_functional"]);
    }
    EXPECT_EQ(debits, credits) << entry["lines"].dump();
    EXPECT_EQ(b.book.stock("BOLT"), "0.0000 / 0.00");
    // The unit came in at 40.00 and its refund line carries 36.10, so 3.90 has to leave the
    // inventory account beside it. A remainder worked out from the unadjusted 36.11 would be 3.89
    // and leave 0.01 on zero units.
    EXPECT_EQ(b.book.balances()["1200"], Decimal()) << entry["lines"].dump();
}

// A void foreign document reopened posts its former entry again as it stood.
TEST(DocumentFunctionalRoundingE2E, AReopenedForeignInvoicePostsItsFormerAmounts) {
    RoundingBook& b = shared_book();
    const json invoice = b.book.ok(
        "/invoices", foreign({{"customer_id", b.book.customer}, {"issue_date", kDay}, {"due_date", "2026-04-30"}},
                             "1.0833", json::array({{{"amount_total", "33.33"}, {"tax_code_id", b.sales_code}}})));
    // Read before the void, as the reference for the entry that the reopening answers with.
    const json before = b.book.get("/entries/" + invoice["journal_entry_id"].get<std::string>());
    b.book.ok("/invoices/" + invoice["id"].get<std::string>() + ":void", {{"action_date", kDay}});
    const json reopened = b.book.ok("/invoices/" + invoice["id"].get<std::string>() + ":reopen", {{"posting_date", kDay}});
    const json after = b.book.get("/entries/" + reopened["journal_entry_id"].get<std::string>());
    // Must hold before the loop, which uses one index for both entries.
    ASSERT_EQ(after["lines"].size(), before["lines"].size());
    for (std::size_t i = 0; i < before["lines"].size(); ++i) {
        // Compared as text, position by position. Converting each line afresh would give 36.11 for
        // the revenue, not the 36.10 that balances 39.71 against 3.61 of tax.
        EXPECT_EQ(after["lines"][i]["debit_functional"], before["lines"][i]["debit_functional"]);
        EXPECT_EQ(after["lines"][i]["credit_functional"], before["lines"][i]["credit_functional"]);
    }
}

}  // namespace document_functional_rounding
}  // namespace corvane::testing
