// Amounts worth less than one unit of the book's currency: a line whose source amount converts
// to nothing at the book's scale keeps its source amount and posts a functional amount of
// zero. Documents in rupiah, dong and won in a euro book are issued with such lines, their
// residuals received and written off, credited, remeasured and aged, each figure against the
// arithmetic written beside it; a yen document in a dinar book alike. A credit note by amount
// posts no line of nothing in its own currency: a code whose net share is nothing has its tax
// line alone, and the tax summary still reads that code's share.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "decimal/decimal.h"
#include "support/api_client.h"
#include "support/book_ledger.h"
#include "support/book_setup.h"
#include "support/scaled_book.h"

namespace corvane::testing {
namespace sub_unit_amounts {

using nlohmann::json;

constexpr const char* kDay = "2026-03-02";

// A book with a sales and a purchase code of 20 % (2201/1301) and of 10 % (2202/1302).
struct SubUnitBook : ScaledBook {
    SubUnitBook(const std::string& currency, int scale) : ScaledBook("SUBUNIT", scale, currency) {
        const char* rates[] = {"0.20", "0.10"};
        for (int i = 0; i < 2; ++i) {
            const std::string n = std::to_string(i + 1);
            const std::string payable =
                create_book_account(base(), "220" + n, "Output " + n, "liability", "credit", "current_liability");
            const std::string receivable =
                create_book_account(base(), "130" + n, "Input " + n, "asset", "debit", "current_asset");
            sales.push_back(create_book_tax_code(base(), book().token(), "V" + n + "S", "Sales " + n, rates[i],
                                                 "sales", payable));
            purchase.push_back(create_book_tax_code(base(), book().token(), "V" + n + "P", "Purchase " + n, rates[i],
                                                    "purchase", receivable));
        }
        customer = created("/customers", {{"name", "Kestrel"}})["id"];
        vendor = created("/vendors", {{"name", "Wren"}})["id"];
    }
    std::string balance(const std::string& code) const { return balances({code}).front(); }

    std::vector<std::string> sales, purchase;
    std::string customer, vendor;
};

// A document of each side, its cash and the accounts they move.
struct Side {
    const char* path;
    const char* party_key;
    const char* cash_path;
    const char* cash_date;
    const char* counter_key;
    const char* control;  // the control account, debit less credit as the ledger reads it
    const char* cash_account;
    bool sales;
};
constexpr Side kSides[] = {
    {"/invoices", "customer_id", "/receipts", "receipt_date", "invoice_id", "1100", "1000", true},
    {"/bills", "vendor_id", "/payments", "payment_date", "bill_id", "2000", "1000", false},
};

json document_body(const SubUnitBook& book, const Side& side, const std::string& currency, const std::string& rate,
                   const std::vector<std::pair<std::string, int>>& lines) {
    json items = json::array();
    for (const auto& [amount, code] : lines) {
        json item = {{"description", "Goods"}, {"amount_total", amount}};
        if (code >= 0) item["tax_code_id"] = (side.sales ? book.sales : book.purchase)[code];
        items.push_back(item);
    }
    return {{side.party_key, side.sales ? book.customer : book.vendor},
            {"issue_date", kDay},
            {"due_date", "2026-04-30"},
            {"currency", currency},
            {"exchange_rate", rate},
            {"lines", items}};
}

// Cash of `amount` applied to the documents, `applications` being {document, amount}.
void pay(const SubUnitBook& book, const Side& side, const std::string& currency, const std::string& rate,
         const std::string& amount, const std::vector<std::pair<json, std::string>>& applications) {
    const json cash = book.created(side.cash_path, {{side.party_key, side.sales ? book.customer : book.vendor},
                                                    {side.cash_date, kDay},
                                                    {"currency", currency},
                                                    {"exchange_rate", rate},
                                                    {"amount_total", amount}});
    json items = json::array();
    for (const auto& [document, applied] : applications)
        items.push_back({{side.counter_key, document["id"]}, {"amount", applied}});
    book.acted(std::string(side.cash_path) + "/" + cash["id"].get<std::string>() + ":apply",
               {{"application_date", kDay}, {"exchange_rate", rate}, {"applications", items}});
}

// The entry's lines as "Dr|Cr code amount" in functional amounts, in line order; a line of
// no functional amount on the side of its source amount.
std::vector<std::string> functional_layout(const SubUnitBook& book, const json& entry_id) {
    const std::map<std::string, std::string> codes = book_account_codes(book.base());
    std::vector<std::string> layout;
    const json entry = book.get("/entries/" + entry_id.get<std::string>());
    for (const json& line : entry["lines"]) {
        const bool debit = !Decimal::parse(line["debit_source"].get<std::string>())->is_zero();
        layout.push_back(std::string(debit ? "Dr " : "Cr ") + codes.at(line["account_id"]) + " " +
                         line[debit ? "debit_functional" : "credit_functional"].get<std::string>());
    }
    return layout;
}

std::vector<std::string> newest_functional_layout(const SubUnitBook& book) {
    return functional_layout(book, book.get("/entries?sort_by=created_at&sort_dir=desc&limit=1")["items"][0]["id"]);
}

json reread(const SubUnitBook& book, const Side& side, const json& document) {
    return book.get(std::string(side.path) + "/" + document["id"].get<std::string>());
}

// Items 1 and 5: residuals worth nothing in euros are received, written off and applied with
// the next document; what per-line rounding of partial payments leaves on a control account
// with nothing open, a remeasurement at the documents' own rates clears.
struct Residual {
    const char* currency;
    const char* rate;
    const char* net;      // at 20 %
    const char* total;    // net and tax
    const char* partial;  // the first cash
    const char* residual;
    const char* next_cash;  // the next document's total and the residual
    // Each document's control line (total x rate) less its first cash (partial x rate); the
    // residual converts to 0.00.
    const char* left_per_document;
    const char* left_on_control;  // three such documents (the fourth is paid at its total)
};
constexpr Residual kResiduals[] = {
    // 180,000.00 x 0.0000571 = 10.278 -> 10.28; 179,950.00 -> 10.275145 -> 10.28; 50.00 -> 0.002855.
    {"IDR", "0.0000571", "150000.00", "180000.00", "179950.00", "50.00", "180050.00", "0.00", "0.00"},
    // 1,200,000 x 0.0000366 = 43.92; 1,199,900 -> 43.916340 -> 43.92; 100 -> 0.00366.
    {"VND", "0.0000366", "1000000", "1200000", "1199900", "100", "1200100", "0.00", "0.00"},
    // 18,000 x 0.000651 = 11.718 -> 11.72; 17,995 -> 11.714745 -> 11.71; 5 -> 0.003255.
    {"KRW", "0.000651", "15000", "18000", "17995", "5", "18005", "0.01", "0.03"},
};

TEST(SubUnitAmounts, ResidualsWorthNothingInTheBooksCurrencyAreReceivedWrittenOffAndRemeasured) {
    for (const Residual& c : kResiduals)
        for (const Side& side : kSides) {
            SCOPED_TRACE(std::string(c.currency) + " " + side.path);
            const SubUnitBook book("EUR", 2);
            const json body = document_body(book, side, c.currency, c.rate, {{c.net, 0}});
            const json received = book.created(side.path, body);
            const json written_off = book.created(side.path, body);
            const json with_next = book.created(side.path, body);
            EXPECT_EQ(received["amount_due"], c.total);

            // Each first cash leaves the residual due.
            for (const json* document : {&received, &written_off, &with_next})
                pay(book, side, c.currency, c.rate, c.partial, {{*document, c.partial}});
            EXPECT_EQ(reread(book, side, received)["amount_due"], c.residual);

            // The residual received on its own: both lines at 0.00.
            pay(book, side, c.currency, c.rate, c.residual, {{received, c.residual}});
            EXPECT_EQ(newest_functional_layout(book),
                      side.sales ? (std::vector<std::string>{"Dr 2105 0.00", "Cr 1100 0.00"})
                                 : (std::vector<std::string>{"Dr 2000 0.00", "Cr 1305 0.00"}));
            EXPECT_EQ(reread(book, side, received)["status"], "paid");

            // Written off by a credit note of the residual.
            json note = {{"credit_amount", c.residual}, {"reason", "residual"}, {"exchange_rate", c.rate}};
            if (!side.sales) note["expense_account_id"] = "5000";
            const json credited =
                book.acted(std::string(side.path) + "/" + written_off["id"].get<std::string>() + ":credit-note", note);
            EXPECT_EQ(credited["status"], "credited") << credited.dump();
            EXPECT_EQ(*Decimal::parse(credited["amount_due"].get<std::string>()), Decimal()) << credited.dump();

            // One application of the next document's total with the residual.
            const json next = book.created(side.path, body);
            pay(book, side, c.currency, c.rate, c.next_cash, {{next, c.total}, {with_next, c.residual}});
            for (const json* document : {&with_next, &next})
                EXPECT_EQ(*Decimal::parse(reread(book, side, *document)["amount_due"].get<std::string>()), Decimal());

            // Nothing is open: the aging says so; the control account keeps what the first
            // cash of each of three documents left, and a run at the documents' own rates
            // clears it.
            const std::string left = (side.sales ? "" : (std::string(c.left_on_control) == "0.00" ? "" : "-")) +
                                     std::string(c.left_on_control);
            EXPECT_EQ(book.balance(side.control), left);
            const json aging = book.get("/reports/ar-ap-aging?as_of=2026-03-31")["rows"].back();
            EXPECT_EQ(aging[side.sales ? "ar" : "ap"], "0.00");
            const json run = book.created("/fx-remeasurements",
                                          {{"as_of", "2026-03-31"}, {"rates", {{c.currency, c.rate}}}});
            EXPECT_EQ(book.balance(side.control), "0.00") << run.dump();
            EXPECT_EQ(book.get("/reports/ar-ap-aging?as_of=2026-03-31")["rows"].back()[side.sales ? "ar" : "ap"],
                      "0.00");
            // A second run at the same rates finds nothing more to move.
            const json again =
                book.acted("/fx-remeasurements:preview", {{"as_of", "2026-03-31"}, {"rates", {{c.currency, c.rate}}}});
            EXPECT_TRUE(again["rows"].empty()) << again.dump();
        }
}

// The summary's net tax of each code equals what its own tax account holds (payable tax is
// credit less debit; claimable tax is counted negative).
void expect_summary_ties(const SubUnitBook& book, const std::map<std::string, std::string>& account_of_code) {
    std::map<std::string, std::string> net_tax;
    const json summary = book.get("/tax-summary?as_of=2026-03-31");
    for (const json& item : summary["items"])
        net_tax[item["tax_code_id"].get<std::string>()] = item["net_tax"].get<std::string>();
    for (const auto& [code, account] : account_of_code)
        EXPECT_EQ(net_tax[code], (-*Decimal::parse(book.balance(account))).to_fixed(book.scale()))
            << account << " " << summary.dump();
}

// Item 2: a document with a tax line worth nothing in euros is issued, and one worth nothing
// at all; each is paid; the month's return leaves every tax account at zero.
TEST(SubUnitAmounts, ADocumentWithLinesWorthNothingInTheBooksCurrencyIsIssuedAndFiled) {
    for (const Side& side : kSides) {
        SCOPED_TRACE(side.path);
        const SubUnitBook book("EUR", 2);
        const std::string rate = "0.0000571";
        const json document =
            book.created(side.path, document_body(book, side, "IDR", rate, {{"150000.00", 0}, {"500.00", 1}}));
        EXPECT_EQ(document["amount_due"], "180550.00");
        // 180,550.00 x 0.0000571 = 10.309405 -> 10.31; nets 8.565 -> 8.57 and 0.02855 -> 0.03;
        // tax 1.713 -> 1.71 and 50.00 x 0.0000571 = 0.002855 -> 0.00: 8.57 + 0.03 + 1.71 = 10.31.
        const int sign = side.sales ? -1 : 1;
        auto signed_text = [&](const char* amount) { return (*Decimal::parse(amount) * Decimal(sign)).to_fixed(2); };
        EXPECT_EQ(book.balances({side.control, side.sales ? "4000" : "5000", side.sales ? "2201" : "1301",
                                 side.sales ? "2202" : "1302"}),
                  (std::vector<std::string>{signed_text("-10.31"), signed_text("8.60"), signed_text("1.71"), "0.00"}));
        const std::string first = side.sales ? "2201" : "1301";
        const std::string second = side.sales ? "2202" : "1302";
        expect_summary_ties(book, {{(side.sales ? book.sales : book.purchase)[0], first},
                                   {(side.sales ? book.sales : book.purchase)[1], second}});

        // 55.00 x 0.0000571 = 0.0031405: a document of nothing in euros, paid in full.
        const json nothing = book.created(side.path, document_body(book, side, "IDR", rate, {{"55.00", -1}}));
        EXPECT_EQ(nothing["amount_due"], "55.00");
        EXPECT_EQ(functional_layout(book, nothing["journal_entry_id"]),
                  side.sales ? (std::vector<std::string>{"Dr 1100 0.00", "Cr 4000 0.00"})
                             : (std::vector<std::string>{"Cr 2000 0.00", "Dr 5000 0.00"}));
        pay(book, side, "IDR", rate, "55.00", {{nothing, "55.00"}});
        EXPECT_EQ(reread(book, side, nothing)["status"], "paid");
        pay(book, side, "IDR", rate, "180550.00", {{document, "180550.00"}});
        EXPECT_EQ(book.balance(side.control), "0.00");

        const std::string clearing =
            create_book_account(book.base(), "2290", "Tax Clearing", "liability", "credit", "current_liability");
        const json draft = book.created("/tax-returns", {{"period_start", "2026-03-01"},
                                                         {"period_end", "2026-03-31"},
                                                         {"offset_account_id", clearing}});
        book.acted("/tax-returns/" + draft["id"].get<std::string>() + ":file", json::object());
        EXPECT_EQ(book.balances({first, second}), (std::vector<std::string>{"0.00", "0.00"}));
    }
}

// Item 3: a won credit where one code's tax is worth nothing in euros.
TEST(SubUnitAmounts, ACreditWhoseShareOfACodeIsWorthNothingInTheBooksCurrencyIsTaken) {
    for (const Side& side : kSides) {
        SCOPED_TRACE(side.path);
        const SubUnitBook book("EUR", 2);
        const std::string rate = "0.000651";
        const json document =
            book.created(side.path, document_body(book, side, "KRW", rate, {{"15000", 0}, {"4000", 1}}));
        EXPECT_EQ(document["amount_due"], "22400");
        json note = {{"credit_amount", "100"}, {"reason", "short"}, {"exchange_rate", rate}};
        if (!side.sales) note["expense_account_id"] = "5000";
        const json credited =
            book.acted(std::string(side.path) + "/" + document["id"].get<std::string>() + ":credit-note", note);
        EXPECT_EQ(credited["amount_due"], "22300");
        // Tax shares 100 x 3,000 / 22,400 = 13.39 -> 13 and 100 x 400 / 22,400 = 1.79 -> 2; the
        // net 85 shared 15,000 : 4,000 is 67 and 18. In euros: 67 -> 0.043617, 18 -> 0.011718
        // -> 0.01, 13 -> 0.008463 -> 0.01, 2 -> 0.001302 -> 0.00, 100 -> 0.0651 -> 0.07; the
        // largest line takes the rounding: 0.07 - 0.01 - 0.01 - 0.00 = 0.05.
        const std::string business = side.sales ? "4000" : "5000";
        const std::string first = side.sales ? "2201" : "1301";
        const std::string second = side.sales ? "2202" : "1302";
        const std::string dr = side.sales ? "Dr " : "Cr ";
        const std::string cr = side.sales ? "Cr " : "Dr ";
        const std::vector<std::string> lines = {dr + business + " 0.05", dr + business + " 0.01",
                                                dr + first + " 0.01", dr + second + " 0.00"};
        std::vector<std::string> expected = lines;
        if (side.sales)
            expected.push_back(cr + side.control + " 0.07");
        else
            expected.insert(expected.begin(), cr + side.control + " 0.07");
        std::vector<std::string> layout = newest_functional_layout(book);
        std::vector<std::string> sorted_layout = layout, sorted_expected = expected;
        std::sort(sorted_layout.begin(), sorted_layout.end());
        std::sort(sorted_expected.begin(), sorted_expected.end());
        EXPECT_EQ(sorted_layout, sorted_expected);
        // 14.58 posted (22,400 x 0.000651 = 14.5824), less the 0.07.
        EXPECT_EQ(book.balance(side.control), side.sales ? "14.51" : "-14.51");
        expect_summary_ties(book, {{(side.sales ? book.sales : book.purchase)[0], first},
                                   {(side.sales ? book.sales : book.purchase)[1], second}});
    }
}

// Item 4: a credit of a cent or three on a code of 150 % or 300 %, beside 20 % and alone,
// whichever way the codes' ids sort: a code whose net share is nothing has its tax line alone,
// and the summary still takes that code's share off.
TEST(SubUnitAmounts, ACreditOnAHighRateCodeWhoseNetShareIsNothingPostsItsTaxLineAlone) {
    const SubUnitBook book("EUR", 2);
    const std::string vat = book.sales[0];
    std::map<std::string, std::string> account_of_code = {{vat, "2201"}, {book.sales[1], "2202"}};
    struct Excise {
        std::string rate;
        bool sorts_first;
        std::string code, account;
    };
    std::vector<Excise> excises;
    int made = 0;
    for (const char* rate : {"1.50", "3.00"})
        for (bool first : {true, false})
            while (true) {
                const std::string account = "23" + std::to_string(10 + made);
                create_book_account(book.base(), account, "Excise " + account, "liability", "credit",
                                    "current_liability");
                const std::string code = create_book_tax_code(book.base(), book.book().token(), "EX" + account,
                                                              "Excise " + account, rate, "sales",
                                                              book_account_id(book.base(), account));
                ++made;
                account_of_code[code] = account;
                if ((code < vat) == first) {
                    excises.push_back({rate, first, code, account});
                    break;
                }
            }
    auto invoice = [&](const json& lines) {
        return book.created("/invoices", {{"customer_id", book.customer},
                                          {"issue_date", kDay},
                                          {"due_date", "2026-04-30"},
                                          {"currency", "EUR"},
                                          {"lines", lines}});
    };
    auto credit = [&](const json& document, const char* amount) {
        book.acted("/invoices/" + document["id"].get<std::string>() + ":credit-note",
                   {{"credit_amount", amount}, {"reason", "short"}});
        return newest_functional_layout(book);
    };
    // 100.00 at 150 % alone, 250.00 due: 0.01 x 150 / 250 = 0.006 -> 0.01 of tax, no net;
    // 0.02: 0.012 -> 0.01 of tax and 0.01 of net.
    const Excise alone{"1.50", true, "", "2399"};
    const std::string alone_account =
        create_book_account(book.base(), alone.account, "Excise alone", "liability", "credit", "current_liability");
    const std::string alone_code =
        create_book_tax_code(book.base(), book.book().token(), "EXALONE", "Excise alone", "1.50", "sales", alone_account);
    account_of_code[alone_code] = alone.account;
    const json single = invoice(json::array({{{"amount_total", "100.00"}, {"tax_code_id", alone_code}}}));
    EXPECT_EQ(single["amount_due"], "250.00");
    EXPECT_EQ(credit(single, "0.01"), (std::vector<std::string>{"Dr " + alone.account + " 0.01", "Cr 1100 0.01"}));
    EXPECT_EQ(credit(single, "0.02"),
              (std::vector<std::string>{"Dr 4000 0.01", "Dr " + alone.account + " 0.01", "Cr 1100 0.02"}));
    // The tax line alone takes tax off, not base: 100.00 - 0.01 of base, 150.00 - 0.02 of tax.
    const std::string clearing =
        create_book_account(book.base(), "2290", "Tax Clearing", "liability", "credit", "current_liability");
    const json preview = book.acted("/tax-postings:preview", {{"as_of", "2026-03-31"}, {"offset_account_id", clearing}});
    bool found = false;
    for (const json& row : preview["rows"])
        if (row["tax_code_id"] == alone_code) {
            found = true;
            EXPECT_EQ(row["base_amount"], "99.99") << row.dump();
            EXPECT_EQ(row["tax_amount"], "149.98") << row.dump();
        }
    EXPECT_TRUE(found) << preview.dump();

    // 100.00 at 20 % and 100.00 at the excise: 370.00 or 520.00 due. Each credit's tax shares
    // (amount x tax / total), its net shared 100 : 100 with the rounding on the code sorting last.
    struct Credit {
        const char* rate;
        const char* amount;
        const char* first_net;   // the net of the code sorting first, "0.00" when none
        const char* last_net;    // of the code sorting last
        const char* excise_tax;  // the excise's tax share; the 20 % share is nothing in each
    };
    const Credit credits[] = {
        // 370.00: 0.01 x 20 / 370 = 0.0005 and 0.01 x 150 / 370 = 0.0041: no tax; net 0.01,
        // half of it 0.005 -> 0.01 to the first code, nothing to the last.
        {"1.50", "0.01", "0.01", "0.00", "0.00"},
        // 0.02: 0.0011 -> 0 and 0.0081 -> 0.01 of excise; net 0.01 to the first.
        {"1.50", "0.02", "0.01", "0.00", "0.01"},
        // 0.03: 0.0016 -> 0 and 0.0122 -> 0.01; net 0.02, 0.01 each.
        {"1.50", "0.03", "0.01", "0.01", "0.01"},
        // 520.00: 0.01 x 300 / 520 = 0.0058 -> 0.01; no net at all.
        {"3.00", "0.01", "0.00", "0.00", "0.01"},
        // 0.02: 0.0115 -> 0.01; net 0.01 to the first.
        {"3.00", "0.02", "0.01", "0.00", "0.01"},
        // 0.03: 0.0173 -> 0.02; net 0.01 to the first.
        {"3.00", "0.03", "0.01", "0.00", "0.02"},
    };
    for (const Excise& excise : excises) {
        const json document = invoice(json::array({{{"amount_total", "100.00"}, {"tax_code_id", vat}},
                                                   {{"amount_total", "100.00"}, {"tax_code_id", excise.code}}}));
        for (const Credit& c : credits) {
            if (c.rate != excise.rate) continue;
            SCOPED_TRACE(excise.rate + " excise sorting " + (excise.sorts_first ? "first" : "last") + ", credit " +
                         c.amount);
            // Net lines in code order, the tax line, the receivable; none of nothing.
            std::vector<std::string> expected;
            for (const char* net : {c.first_net, c.last_net})
                if (std::string(net) != "0.00") expected.push_back(std::string("Dr 4000 ") + net);
            if (std::string(c.excise_tax) != "0.00") expected.push_back("Dr " + excise.account + " " + c.excise_tax);
            expected.push_back(std::string("Cr 1100 ") + c.amount);
            EXPECT_EQ(credit(document, c.amount), expected);
        }
    }
    expect_summary_ties(book, account_of_code);
}

// 70.00 rupiah at 150 %: the net 0.003997 posts 0.00 beside its tax of 105.00, 0.0059955 ->
// 0.01. Voided, the reversal's net line of nothing takes that tax off again.
TEST(SubUnitAmounts, ALineOfNoFunctionalAmountCountsItsTaxOnItsSourceSide) {
    for (const Side& side : kSides) {
        SCOPED_TRACE(side.path);
        const SubUnitBook book("EUR", 2);
        const std::string account = side.sales ? "2399" : "1399";
        const std::string account_id =
            side.sales ? create_book_account(book.base(), account, "Excise", "liability", "credit", "current_liability")
                       : create_book_account(book.base(), account, "Excise", "asset", "debit", "current_asset");
        const std::string code = create_book_tax_code(book.base(), book.book().token(), "EXC", "Excise", "1.50",
                                                      side.sales ? "sales" : "purchase", account_id);
        json body = document_body(book, side, "IDR", "0.0000571", {{"70.00", -1}});
        body["lines"][0]["tax_code_id"] = code;
        const json document = book.created(side.path, body);
        EXPECT_EQ(document["amount_due"], "175.00");
        // 175.00 x 0.0000571 = 0.0099925 -> 0.01.
        EXPECT_EQ(book.balances({side.control, account}),
                  side.sales ? (std::vector<std::string>{"0.01", "-0.01"}) : (std::vector<std::string>{"-0.01", "0.01"}));
        expect_summary_ties(book, {{code, account}});
        book.acted(std::string(side.path) + "/" + document["id"].get<std::string>() + ":void", {{"action_date", kDay}});
        EXPECT_EQ(book.balance(account), "0.00");
        expect_summary_ties(book, {{code, account}});
    }
}

// A yen invoice in a dinar book (scale 3) at 0.0004 dinar a yen, where a yen is worth less than
// a fils: its 10 % tax of 1 yen posts 0.000, and a residual of 1 yen is received.
TEST(SubUnitAmounts, AYenDocumentInADinarBookIsIssuedAndPaidToTheLastYen) {
    for (const Side& side : kSides) {
        SCOPED_TRACE(side.path);
        const SubUnitBook book("KWD", 3);
        const std::string rate = "0.0004";
        const json document = book.created(side.path, document_body(book, side, "JPY", rate, {{"1000", 0}, {"10", 1}}));
        // 1,211 x 0.0004 = 0.4844 -> 0.484; nets 0.400 and 0.004; tax 200 -> 0.080 and 1 -> 0.000.
        EXPECT_EQ(document["amount_due"], "1211");
        const int sign = side.sales ? -1 : 1;
        auto signed_text = [&](const char* amount) { return (*Decimal::parse(amount) * Decimal(sign)).to_fixed(3); };
        EXPECT_EQ(book.balances({side.control, side.sales ? "4000" : "5000", side.sales ? "2201" : "1301",
                                 side.sales ? "2202" : "1302"}),
                  (std::vector<std::string>{signed_text("-0.484"), signed_text("0.404"), signed_text("0.080"),
                                            "0.000"}));
        // 1,210 -> 0.484; the last yen -> 0.0004 -> 0.000.
        pay(book, side, "JPY", rate, "1210", {{document, "1210"}});
        EXPECT_EQ(reread(book, side, document)["amount_due"], "1");
        pay(book, side, "JPY", rate, "1", {{document, "1"}});
        EXPECT_EQ(reread(book, side, document)["status"], "paid");
        EXPECT_EQ(book.balance(side.control), "0.000");
        EXPECT_EQ(book.get("/reports/ar-ap-aging?as_of=2026-03-31")["rows"].back()[side.sales ? "ar" : "ap"], "0.000");
        expect_summary_ties(book, {{(side.sales ? book.sales : book.purchase)[0], side.sales ? "2201" : "1301"},
                                   {(side.sales ? book.sales : book.purchase)[1], side.sales ? "2202" : "1302"}});
    }
}

// Two lines of 8 won each at 0.000651: each 0.0052 -> 0.01, the receivable 16 -> 0.0104 ->
// 0.01. The line taking the rounding is left with nothing beside the other, and posts 0.00.
TEST(SubUnitAmounts, TheLineTakingADocumentsRoundingMayBeLeftWithNothing) {
    for (const Side& side : kSides) {
        SCOPED_TRACE(side.path);
        const SubUnitBook book("EUR", 2);
        const json document =
            book.created(side.path, document_body(book, side, "KRW", "0.000651", {{"8", -1}, {"8", -1}}));
        EXPECT_EQ(document["amount_due"], "16");
        std::vector<std::string> layout = functional_layout(book, document["journal_entry_id"]);
        std::sort(layout.begin(), layout.end());
        EXPECT_EQ(layout, side.sales ? (std::vector<std::string>{"Cr 4000 0.00", "Cr 4000 0.01", "Dr 1100 0.01"})
                                     : (std::vector<std::string>{"Cr 2000 0.01", "Dr 5000 0.00", "Dr 5000 0.01"}));
        json note = {{"credit_amount", "16"}, {"reason", "all"}, {"exchange_rate", "0.000651"}};
        if (!side.sales) note["expense_account_id"] = "5000";
        EXPECT_EQ(book.acted(std::string(side.path) + "/" + document["id"].get<std::string>() + ":credit-note", note)
                      ["status"],
                  "credited");
        EXPECT_EQ(book.balance(side.control), "0.00");
    }
}

// What is nothing in its own currency is still refused, at the member the caller sent.
TEST(SubUnitAmounts, AnAmountOfNothingInItsOwnCurrencyIsRefusedAtTheMemberSent) {
    const SubUnitBook book("EUR", 2);
    const Side& side = kSides[0];
    const json invoice = book.created(side.path, document_body(book, side, "IDR", "0.0000571", {{"100.00", -1}}));
    const json receipt = book.created("/receipts", {{"customer_id", book.customer},
                                                   {"receipt_date", kDay},
                                                   {"currency", "IDR"},
                                                   {"exchange_rate", "0.0000571"},
                                                   {"amount_total", "100.00"}});
    const std::string invoice_path = "/invoices/" + invoice["id"].get<std::string>();
    const struct {
        const char* name;
        std::string path;
        json body;
        const char* message;
        const char* field;
    } cases[] = {
        {"a receipt of 0.004 rupiah", "/receipts",
         {{"customer_id", book.customer}, {"receipt_date", kDay}, {"currency", "IDR"},
          {"exchange_rate", "0.0000571"}, {"amount_total", "0.004"}},
         "must be greater than zero", "amount_total"},
        {"a credit of 0.004 rupiah", invoice_path + ":credit-note",
         {{"credit_amount", "0.004"}, {"exchange_rate", "0.0000571"}},
         "must be greater than zero", "credit_amount"},
        {"a credit line of 0.004 rupiah", invoice_path + ":credit-note",
         {{"lines", json::array({{{"description", "Goods"}, {"amount_total", "0.004"}}})},
          {"exchange_rate", "0.0000571"}},
         "amount_total rounds to zero at the book's scale", "lines[0].amount_total"},
        {"an application of 0.004 rupiah", "/receipts/" + receipt["id"].get<std::string>() + ":apply",
         {{"application_date", kDay}, {"exchange_rate", "0.0000571"},
          {"applications", {{{"invoice_id", invoice["id"]}, {"amount", "0.004"}}}}},
         "must be greater than zero", "applications[0].amount"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        expect_error(book.post(c.path, c.body), 400, "VALIDATION_FAILED", c.message, c.field);
    }
}

}  // namespace sub_unit_amounts
}  // namespace corvane::testing
