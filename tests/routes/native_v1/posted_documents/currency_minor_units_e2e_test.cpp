// Documents in dollars, euros, yen and dinars in books kept in dollars, yen and dinars: each
// amount in a document's currency has that currency's minor units (a dollar its cents, a yen
// none, a dinar three), its functional amounts the book's scale, and every document settles
// exactly at what the counterparty bills. A document an earlier build kept with more places
// than its book's scale is paid, credited and aged at what its entry posted; an amount that
// is nothing at the places it is kept at is refused at the document's own field.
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
#include "support/scaled_book.h"

namespace corvane::testing {
namespace currency_minor_units {

using nlohmann::json;

constexpr const char* kDay = "2026-03-02";

std::uint32_t places_of(const std::string& text) {
    const std::size_t point = text.find('.');
    return point == std::string::npos ? 0 : static_cast<std::uint32_t>(text.size() - point - 1);
}

// A book kept in `currency` at `scale`, with a sales and a purchase code of 5 %.
struct CurrencyBook : ScaledBook {
    CurrencyBook(const std::string& currency, int scale) : ScaledBook("MINOR", scale, currency), functional(currency) {
        const std::string output =
            create_book_account(base(), "2210", "Output Tax", "liability", "credit", "current_liability");
        const std::string input = create_book_account(base(), "1410", "Input Tax", "asset", "debit", "current_asset");
        sales5 = create_book_tax_code(base(), owner(), "S5", "Sales 5", "0.05", "sales", output);
        purchase5 = create_book_tax_code(base(), owner(), "P5", "Purchase 5", "0.05", "purchase", input);
        customer = created("/customers", {{"name", "Kestrel"}})["id"];
        vendor = created("/vendors", {{"name", "Wren"}})["id"];
    }
    // The functional balance of an account, at the book's scale.
    std::string balance(const std::string& code) const { return balances({code}).front(); }

    std::string functional, sales5, purchase5, customer, vendor;
};

struct Book {
    const char* currency;
    std::uint32_t scale;
};

void PrintTo(const Book& book, std::ostream* out) { *out << book.currency << " at scale " << book.scale; }

// What 25 x 88.40 and 45.35 of freight, both at 5 %, come to in each currency: 110.50 and
// 2.2675 of tax, kept at the currency's places.
struct Billed {
    const char* currency;
    const char* tax;
    const char* due;
};
constexpr Billed kBilled[] = {{"USD", "112.77", "2368.12"},
                              {"EUR", "112.77", "2368.12"},
                              {"JPY", "113", "2368"},
                              {"KWD", "112.768", "2368.118"}};

// A document of each side and the cash that settles it.
struct Side {
    const char* path;         // "/invoices"
    const char* party_key;    // "customer_id"
    const char* cash_path;    // "/receipts"
    const char* cash_date;    // "receipt_date"
    const char* counter_key;  // "invoice_id"
    bool sales;
};
constexpr Side kSides[] = {{"/invoices", "customer_id", "/receipts", "receipt_date", "invoice_id", true},
                           {"/bills", "vendor_id", "/payments", "payment_date", "bill_id", false}};

class CurrencyMinorUnits : public ::testing::TestWithParam<Book> {};

// Every line of the entry: source amounts at the document currency's places, functional at
// the book's scale, balanced.
void expect_entry_at_places(const CurrencyBook& book, const json& document, std::uint32_t places) {
    const json entry = book.get("/entries/" + document["journal_entry_id"].get<std::string>());
    const std::uint32_t scale = static_cast<std::uint32_t>(book.scale());
    Decimal debit, credit;
    for (const json& line : entry["lines"]) {
        for (const char* side : {"debit_source", "credit_source"})
            EXPECT_EQ(places_of(line[side]), line["source_currency"] == document["currency"] ? places : scale)
                << side << " of " << line.dump();
        for (const char* side : {"debit_functional", "credit_functional"})
            EXPECT_EQ(places_of(line[side]), scale) << side << " of " << line.dump();
        debit += *Decimal::parse(line["debit_functional"].get<std::string>());
        credit += *Decimal::parse(line["credit_functional"].get<std::string>());
    }
    EXPECT_EQ(debit, credit) << entry.dump();
}

TEST_P(CurrencyMinorUnits, EachDocumentKeepsItsCurrencysPlacesAndSettlesAtWhatIsBilled) {
    const CurrencyBook book(GetParam().currency, static_cast<int>(GetParam().scale));
    for (const Billed& billed : kBilled)
        for (const Side& side : kSides) {
            const std::string currency = billed.currency;
            SCOPED_TRACE(currency + " " + side.path);
            const std::string party = side.sales ? book.customer : book.vendor;
            const std::string code = side.sales ? book.sales5 : book.purchase5;
            json header = {{side.party_key, party}, {"currency", currency}};
            if (currency != book.functional) header["exchange_rate"] = "1.234567";

            json body = header;
            body.update({{"issue_date", kDay},
                         {"due_date", "2026-04-30"},
                         {"lines", json::array({{{"quantity", "25"}, {"unit_price", "88.40"}, {"tax_code_id", code}},
                                                {{"amount_total", "45.35"}, {"tax_code_id", code}}})}});
            const json document = book.created(side.path, body);
            EXPECT_EQ(document["tax_amount"], billed.tax) << document.dump();
            EXPECT_EQ(document["amount_due"], billed.due) << document.dump();
            expect_entry_at_places(book, document, places_of(billed.due));

            // Paid exactly what was billed: nothing stays due, nothing on deposits or advances.
            json cash_body = header;
            cash_body.update({{side.cash_date, "2026-03-10"}, {"amount_total", billed.due}});
            const json cash = book.created(side.cash_path, cash_body);
            json application = {{"application_date", "2026-03-10"},
                                {"applications", {{{side.counter_key, document["id"]}, {"amount", billed.due}}}}};
            if (header.contains("exchange_rate")) application["exchange_rate"] = header["exchange_rate"];
            const json applied =
                book.acted(std::string(side.cash_path) + "/" + cash["id"].get<std::string>() + ":apply", application);
            EXPECT_EQ(*Decimal::parse(applied["unapplied_amount"].get<std::string>()), Decimal()) << applied.dump();
            const json paid = book.get(std::string(side.path) + "/" + document["id"].get<std::string>());
            EXPECT_EQ(paid["status"], "paid") << paid.dump();
            const std::string nothing = Decimal().to_fixed(static_cast<std::uint32_t>(book.scale()));
            for (const char* account : {"1100", "2000", "2105", "1305"})
                EXPECT_EQ(book.balance(account), nothing) << account;
        }
}

INSTANTIATE_TEST_SUITE_P(Books, CurrencyMinorUnits,
                         ::testing::Values(Book{"USD", 2}, Book{"JPY", 0}, Book{"KWD", 3}),
                         [](const ::testing::TestParamInfo<Book>& info) { return std::string(info.param.currency); });

// A yen invoice as an earlier build kept it in a yen book ("13579.50" due, its entry posting
// 13,580), overdue since its issue.
std::string invoice_kept_by_an_earlier_build(const CurrencyBook& book, const std::string& posted,
                                             const std::string& kept) {
    const json invoice = book.created("/invoices", {{"customer_id", book.customer},
                                                    {"issue_date", kDay},
                                                    {"due_date", kDay},
                                                    {"currency", "JPY"},
                                                    {"lines", json::array({{{"amount_total", posted}}})}});
    const std::string id = invoice["id"];
    auto conn = open_shared_database();
    auto update = conn->prepare("UPDATE invoices SET amount_total = ?2, amount_due = ?2 WHERE id = ?1");
    update.bind(1, id);
    update.bind(2, kept);
    update.run();
    return id;
}

TEST(DocumentKeptWithMorePlacesThanItsBook, IsPaidCreditedAndAgedAtWhatItsEntryPosted) {
    const CurrencyBook book("JPY", 0);
    const std::string paid = invoice_kept_by_an_earlier_build(book, "13580", "13579.50");
    const std::string credited = invoice_kept_by_an_earlier_build(book, "15414", "15413.50");
    // The aging, the dashboard and the overdue task each sum what the entries posted.
    const std::string book_id = book.base().substr(std::string("/v1/books/").size());
    const auto expect_owed = [&](const std::string& receivables) {
        EXPECT_EQ(book.balance("1100"), receivables);
        EXPECT_EQ(book.get("/reports/ar-ap-aging?as_of=2026-03-31")["rows"].back()["ar"], receivables);
        const json dashboard =
            body_of(call_json("GET", "/api/dashboard?as_of=2026-03-31&book_id=" + book_id, owner()));
        EXPECT_EQ(dashboard["accounts_receivable"], receivables) << dashboard.dump();
        EXPECT_EQ(book.get("/tasks/overdue-receivables")["amount"], receivables);
    };
    EXPECT_EQ(book.get("/invoices/" + paid)["amount_due"], "13579.50");
    expect_owed("28994");

    // Paid with the amount shown: the receipt is 13,580, and it closes the invoice.
    const json receipt = book.created("/receipts", {{"customer_id", book.customer},
                                                    {"receipt_date", "2026-03-10"},
                                                    {"currency", "JPY"},
                                                    {"amount_total", "13579.50"}});
    EXPECT_EQ(receipt["amount_total"], "13580");
    const json applied =
        book.acted("/receipts/" + receipt["id"].get<std::string>() + ":apply",
                {{"application_date", "2026-03-10"},
                 {"applications", {{{"invoice_id", paid}, {"amount", "13579.50"}}}}});
    EXPECT_EQ(applied["unapplied_amount"], "0");
    EXPECT_EQ(applied["status"], "applied");
    const json settled = book.get("/invoices/" + paid);
    EXPECT_EQ(settled["status"], "paid") << settled.dump();
    EXPECT_EQ(*Decimal::parse(settled["amount_due"].get<std::string>()), Decimal()) << settled.dump();

    // Half a yen of credit is a yen, taken from the 15,414 the entry posted.
    book.acted("/invoices/" + credited + ":credit-note", {{"credit_amount", "0.50"}, {"reason", "rounding"}});
    const json after_credit = book.get("/invoices/" + credited);
    EXPECT_EQ(*Decimal::parse(after_credit["amount_due"].get<std::string>()), Decimal(15413)) << after_credit.dump();
    expect_owed("15413");
    EXPECT_EQ(book.balance("2105"), "0");

    // The note reversed, the invoice owes all its entry posted again, and can be voided.
    const std::string note_entry = book.get("/entries?sort_by=created_at&sort_dir=desc&limit=1")["items"][0]["id"];
    const ClientResponse reversed = book.post("/entries/" + note_entry + ":reverse", {{"reversal_date", "2026-03-10"}});
    ASSERT_EQ(reversed.status, 200) << reversed.body;
    const json voided = book.acted("/invoices/" + credited + ":void", {{"action_date", "2026-03-10"}});
    EXPECT_EQ(voided["status"], "void") << voided.dump();
    EXPECT_EQ(book.balance("1100"), "0");
}

// A yen invoice in a dollar book as an earlier build kept it, with sen (1,234.50 on
// receivables, 617.25 on each revenue line): its void reverses exactly what was posted,
// though rounded to whole yen the lines would no longer balance.
TEST(DocumentKeptWithMorePlacesThanItsCurrency, IsVoidedByAReversalOfWhatItPosted) {
    const CurrencyBook book("USD", 2);
    const json invoice = book.created("/invoices", {{"customer_id", book.customer},
                                                    {"issue_date", kDay},
                                                    {"due_date", kDay},
                                                    {"currency", "JPY"},
                                                    {"exchange_rate", "0.0067"},
                                                    {"lines", json::array({{{"amount_total", "617"}},
                                                                           {{"amount_total", "618"}}})}});
    const std::string id = invoice["id"];
    {
        // Posted lines are immutable: the guard steps aside within the one transaction that
        // writes them as the earlier build did.
        auto conn = open_shared_database();
        conn->exec("BEGIN IMMEDIATE");
        auto guard = conn->prepare("SELECT sql FROM sqlite_master WHERE type = 'trigger' AND "
                                   "name = 'trg_journal_lines_block_update_finalized'");
        ASSERT_TRUE(guard.step());
        const std::string guard_sql = guard.column_text(0);
        guard.reset();
        conn->exec("DROP TRIGGER trg_journal_lines_block_update_finalized");
        auto kept = conn->prepare(R"SQL(
            UPDATE journal_lines SET
                debit_source = CASE WHEN debit_source = '0' THEN '0.00' WHEN debit_source = '1235' THEN '1234.50'
                                    ELSE '617.25' END,
                credit_source = CASE WHEN credit_source = '0' THEN '0.00' WHEN credit_source = '1235' THEN '1234.50'
                                     ELSE '617.25' END
            WHERE entry_id = ?1)SQL");
        kept.bind(1, invoice["journal_entry_id"].get<std::string>());
        kept.run();
        auto row = conn->prepare("UPDATE invoices SET amount_total = '1234.50', amount_due = '1234.50' WHERE id = ?1");
        row.bind(1, id);
        row.run();
        conn->exec(guard_sql);
        conn->exec("COMMIT");
    }
    const json voided = book.acted("/invoices/" + id + ":void", {{"action_date", kDay}});
    EXPECT_EQ(voided["status"], "void") << voided.dump();
    EXPECT_EQ(book.newest_layout(),
              (std::vector<std::string>{"Cr 1100 1234.50", "Dr 4000 617.25", "Dr 4000 617.25"}));
    EXPECT_EQ(book.balance("1100"), "0.00");
}

// The journal never sees a line of nothing: the document refuses it at its own field.
TEST(DocumentAmountRoundingToZero, IsRefusedAtTheDocumentsOwnField) {
    const CurrencyBook yen("JPY", 0);
    const CurrencyBook dollars("USD", 2);
    const struct {
        const CurrencyBook* book;
        const char* currency;
        json line;
        const char* field;
        const char* message;
    } cases[] = {
        {&yen, "JPY", {{"quantity", "0.3333"}, {"unit_price", "0.75"}}, "lines[0].amount_total",
         "quantity times unit_price rounds to zero at the book's scale"},
        {&yen, "JPY", {{"amount_total", "0.4"}}, "lines[0].amount_total",
         "amount_total rounds to zero at the book's scale"},
        {&dollars, "USD", {{"amount_total", "0.004"}}, "lines[0].amount_total",
         "amount_total rounds to zero at the book's scale"},
        // A yen document in a dollar book has no sen.
        {&dollars, "JPY", {{"quantity", "2"}, {"unit_price", "0.2"}}, "lines[0].amount_total",
         "quantity times unit_price rounds to zero at the book's scale"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.currency) + " line " + c.line.dump() + " in a " + c.book->functional + " book");
        json body = {{"customer_id", c.book->customer}, {"issue_date", kDay},
                     {"due_date", "2026-04-30"},        {"currency", c.currency},
                     {"exchange_rate", "0.0067"},       {"lines", json::array({c.line})}};
        if (std::string(c.currency) == c.book->functional) body.erase("exchange_rate");
        expect_error(c.book->post("/invoices", body), 400, "VALIDATION_FAILED", c.message, c.field);
    }
    // The document-level form of one line is refused at its own key.
    expect_error(yen.post("/invoices", {{"customer_id", yen.customer},
                                        {"issue_date", kDay},
                                        {"due_date", "2026-04-30"},
                                        {"currency", "JPY"},
                                        {"amount_total", "0.4"}}),
                 400, "VALIDATION_FAILED", "amount_total rounds to zero at the book's scale", "amount_total");
    // Zero itself is refused as before.
    expect_error(yen.post("/invoices", {{"customer_id", yen.customer},
                                        {"issue_date", kDay},
                                        {"due_date", "2026-04-30"},
                                        {"currency", "JPY"},
                                        {"lines", json::array({{{"amount_total", "0"}}})}}),
                 400, "VALIDATION_FAILED", "amount_total must be greater than zero", "lines[0].amount_total");
}

}  // namespace currency_minor_units
}  // namespace corvane::testing
