// Cash-basis balances over invoices, bills and application rows written straight into the
// tables: the unpaid share of each document, its rounding, the dates that count, voids,
// dimension filters, period movements, and a seeded property check against accrual.
#include "routes/native_v1/financial_reports/cash_basis.h"

#include <gtest/gtest.h>

#include <random>

#include "crypto/crypto.h"
#include "routes/native_v1/fiscal_periods/period_fixture.h"
#include "support/decimal_values.h"

namespace corvane {

namespace cash_basis_test {

// The fixture books keep cents.
constexpr std::uint32_t kScale = 2;


using corvane::testing::dec;
using Lines = std::vector<std::tuple<std::string, std::string, std::string>>;

class CashBasis : public testing::PeriodBookTest {
protected:
    CashBasis() {
        // Documents and applications stand alone here: no customers, receipts or payments.
        db.conn->exec("PRAGMA foreign_keys = OFF");
        add_policy("p1", "b1", "2024-01-01", std::nullopt);
        typed_account("a-ar", "1200", "asset");
        typed_account("a-ap", "2000", "liability");
        typed_account("a-sales", "4000", "revenue");
        typed_account("a-fees", "4100", "revenue");
        typed_account("a-other", "4200", "revenue");
        typed_account("a-rent", "6000", "expense");
    }

    void typed_account(const std::string& id, const std::string& code, const std::string& type) {
        auto insert = db.conn->prepare(R"(
            INSERT INTO accounts (id, book_id, code, name, type, normal_balance, report_category, status,
                                  created_at, updated_at)
            VALUES (?1, 'b1', ?2, ?2, ?3, 'debit', 'cat', 'active', 't', 't'))");
        insert.bind_all(id, code, type);
        insert.run();
    }

    // An invoice (or bill) of `total` issued on `date` whose posted entry has these lines.
    std::string document(const std::string& table, const std::string& date, const std::string& total,
                         const Lines& lines, const std::map<int, std::string>& links = {}) {
        const std::string entry = add_entry("b1", "posted", date, lines, std::nullopt, links);
        const std::string id = crypto::uuid_v4();
        const bool invoice = table == "invoices";
        auto insert = db.conn->prepare("INSERT INTO " + table + " (id, book_id, " +
                                       (invoice ? "customer_id" : "vendor_id") + ", journal_entry_id, " +
                                       (invoice ? "invoice_number" : "bill_number") + R"(, issue_date, due_date,
                currency, amount_total, amount_due, status, created_at, updated_at)
            VALUES (?1, 'b1', 'party', ?2, ?1, ?3, ?3, 'USD', ?4, ?4, 'posted', 't', 't'))");
        insert.bind_all(id, entry, date, total);
        insert.run();
        entries[id] = entry;
        return id;
    }

    std::string invoice(const std::string& date, const std::string& total, const Lines& lines,
                        const std::map<int, std::string>& links = {}) {
        return document("invoices", date, total, lines, links);
    }

    void apply(const std::string& table, const std::string& document_id, const std::string& amount,
               const std::string& date) {
        const bool receipt = table == "receipt_applications";
        auto insert = db.conn->prepare("INSERT INTO " + table + " (id, book_id, " +
                                       (receipt ? "receipt_id, invoice_id" : "payment_id, bill_id") +
                                       ", amount_applied, applied_at, created_at) VALUES (?1, 'b1', 'cash', ?2, ?3, ?4, 't')");
        insert.bind_all(crypto::uuid_v4(), document_id, amount, date);
        insert.run();
    }

    // A credit note of the document ("invoice" or "bill") posted on `date` with these lines,
    // tied to it by its reference as the credit-note action ties it.
    std::string credit_note(const std::string& word, const std::string& document_id, const std::string& date,
                            const Lines& lines) {
        const std::string entry = add_entry("b1", "posted", date, lines);
        db.conn->exec("DROP TRIGGER IF EXISTS trg_journal_entries_block_update_finalized");
        auto tie = db.conn->prepare(
            "UPDATE journal_entries SET source_type = 'credit_note', source_ref = ?1 WHERE id = ?2");
        tie.bind_all("credit-note:" + word + ":" + document_id, entry);
        tie.run();
        return entry;
    }

    // Posts the opposite of the entry's lines on `date` and marks the entry reversed by it,
    // as the journal's reversal does.
    void reverse(const std::string& entry, const std::string& date, const Lines& lines) {
        Lines opposite;
        for (const auto& [account, debit, credit] : lines) opposite.emplace_back(account, credit, debit);
        const std::string reversal = add_entry("b1", "posted", date, opposite);
        db.conn->exec("DROP TRIGGER IF EXISTS trg_journal_entries_block_update_finalized");
        db.conn->exec("DROP TRIGGER IF EXISTS trg_journal_entries_require_reverse_approval");
        auto mark = db.conn->prepare("UPDATE journal_entries SET status = 'reversed', reversed_by_entry_id = ?1 WHERE id = ?2");
        mark.bind_all(reversal, entry);
        mark.run();
    }

    // Code -> balance text of the cash-basis map, 2 places.
    std::map<std::string, std::string> cash(const std::string& as_of,
                                            const std::vector<ReportDimensionFilterSpec>& filters = {}) {
        std::map<std::string, std::string> out;
        for (const auto& [code, balance] : cash_basis_balance_by_account_with_filters(*db.conn, "b1", as_of, filters, kScale))
            out[code] = balance.balance.to_fixed(2);
        return out;
    }

    std::map<std::string, std::string> entries;  // document id -> entry id
};

TEST_F(CashBasis, AnInvoiceCountsAsFarAsItsApplicationsUpToTheDateSettleIt) {
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, std::string>> applications;  // amount, date
        const char* receivable;
        const char* sales;
    };
    const Case cases[] = {
        {"nothing applied", {}, "0.00", "0.00"},
        {"40 applied on the date", {{"40", "2024-03-31"}}, "40.00", "-40.00"},
        {"an application after the date", {{"40", "2024-04-01"}}, "0.00", "0.00"},
        {"applied then partly unapplied", {{"70", "2024-03-01"}, {"-30", "2024-03-31"}}, "40.00", "-40.00"},
        {"over-applied", {{"150", "2024-03-01"}}, "100.00", "-100.00"},
    };
    // One receivable and one sales account per case, all invoices in one book.
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const std::string n = std::to_string(i);
        typed_account("ar" + n, "11" + n, "asset");
        typed_account("sales" + n, "41" + n, "revenue");
        const std::string id = invoice("2024-03-10", "100.00", {{"ar" + n, "100", "0"}, {"sales" + n, "0", "100"}});
        for (const auto& [amount, date] : cases[i].applications) apply("receipt_applications", id, amount, date);
    }
    const auto balances = cash("2024-03-31");
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        EXPECT_EQ(balances.at("11" + std::to_string(i)), cases[i].receivable) << cases[i].name;
        EXPECT_EQ(balances.at("41" + std::to_string(i)), cases[i].sales) << cases[i].name;
    }
}

TEST_F(CashBasis, ACreditNoteSettlesWhatItCreditsFromItsPostingDateUntilItsReversal) {
    struct Case {
        const char* name;
        const char* credited;  // the note's amount, posted on 2024-03-20; none when empty
        const char* reversed;  // the note's reversal date; none when empty
        const char* applied;   // applied on 2024-03-12; none when empty
        bool stores_control;   // the invoice stores its receivable (else it is found through its entry)
        const char* receivable;
        const char* sales;
    };
    // Each invoice is 100.00 of sales issued on 2024-03-10; the report is as of 2024-03-31.
    // Applications post nothing here, so a paid share stays on the receivable.
    const Case cases[] = {
        {"credited in full", "100", "", "", true, "0.00", "0.00"},
        {"credited in full, receivable found through the entry", "100", "", "", false, "0.00", "0.00"},
        {"credited half, paid half", "50", "", "50", true, "50.00", "-50.00"},
        {"credited half, the rest unpaid", "50", "", "", true, "0.00", "0.00"},
        {"credited 30, paid 20: half unpaid", "30", "", "20", false, "20.00", "-20.00"},
        {"note reversed by the date", "100", "2024-03-25", "", true, "0.00", "0.00"},
        {"note reversed after the date", "100", "2024-04-05", "", true, "0.00", "0.00"},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        const std::string n = std::to_string(i);
        typed_account("ar" + n, "11" + n, "asset");
        typed_account("sales" + n, "41" + n, "revenue");
        const std::string id = invoice("2024-03-10", "100.00", {{"ar" + n, "100", "0"}, {"sales" + n, "0", "100"}});
        if (c.stores_control) db.conn->exec("UPDATE invoices SET ar_account_id = 'ar" + n + "' WHERE id = '" + id + "'");
        if (*c.applied) apply("receipt_applications", id, c.applied, "2024-03-12");
        const Lines note = {{"sales" + n, c.credited, "0"}, {"ar" + n, "0", c.credited}};
        const std::string entry = credit_note("invoice", id, "2024-03-20", note);
        if (*c.reversed) reverse(entry, c.reversed, note);
    }
    // A note dated after the report counts neither in the balances nor as settlement.
    typed_account("ar-late", "119", "asset");
    typed_account("sales-late", "419", "revenue");
    const std::string late = invoice("2024-03-10", "100.00", {{"ar-late", "100", "0"}, {"sales-late", "0", "100"}});
    credit_note("invoice", late, "2024-04-02", {{"sales-late", "100", "0"}, {"ar-late", "0", "100"}});

    const auto balances = cash("2024-03-31");
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        EXPECT_EQ(balances.at("11" + std::to_string(i)), cases[i].receivable) << cases[i].name;
        EXPECT_EQ(balances.at("41" + std::to_string(i)), cases[i].sales) << cases[i].name;
    }
    EXPECT_EQ(balances.at("119"), "0.00");
    EXPECT_EQ(balances.at("419"), "0.00");
    // Once the late note is posted the invoice is settled and nothing of it is left.
    EXPECT_EQ(cash("2024-04-30").at("419"), "0.00");
}

TEST_F(CashBasis, ABillCreditedInFullKeepsNoExpense) {
    const std::string bill = document("bills", "2024-02-01", "80.00", {{"a-rent", "80", "0"}, {"a-ap", "0", "80"}});
    // Another bill's note, and a note on an invoice that shares the bill's number, settle nothing here.
    const std::string other = document("bills", "2024-02-01", "10.00", {{"a-rent", "10", "0"}, {"a-ap", "0", "10"}});
    credit_note("invoice", bill, "2024-02-10", {{"a-sales", "5", "0"}, {"a-ar", "0", "5"}});
    credit_note("bill", bill, "2024-02-10", {{"a-ap", "80", "0"}, {"a-rent", "0", "80"}});
    // The other bill is open: its 10.00 of payable and expense are taken out.
    EXPECT_EQ(cash("2024-02-29"), (std::map<std::string, std::string>{
                                      {"1200", "-5.00"}, {"2000", "0.00"}, {"4000", "5.00"}, {"6000", "0.00"}}));
    credit_note("bill", other, "2024-02-20", {{"a-ap", "4", "0"}, {"a-rent", "0", "4"}});
    apply("payment_applications", other, "6", "2024-02-21");
    EXPECT_EQ(cash("2024-02-29").at("6000"), "6.00");
}

TEST_F(CashBasis, ABillGivesBackItsPayableAndExpense) {
    const std::string bill = document("bills", "2024-02-01", "80.00", {{"a-rent", "80", "0"}, {"a-ap", "0", "80"}});
    EXPECT_EQ(cash("2024-02-29"), (std::map<std::string, std::string>{{"2000", "0.00"}, {"6000", "0.00"}}));
    apply("payment_applications", bill, "20", "2024-02-15");
    EXPECT_EQ(cash("2024-02-29"), (std::map<std::string, std::string>{{"2000", "-20.00"}, {"6000", "20.00"}}));
}

TEST_F(CashBasis, OnlyDocumentsIssuedAndPostedByTheDateAreAdjusted) {
    invoice("2024-03-10", "100.00", {{"a-ar", "100", "0"}, {"a-sales", "0", "100"}});
    // Issued on the 5th, posted on the 20th: its lines are outside a report dated the 10th.
    const std::string late = invoice("2024-03-05", "30.00", {{"a-ar", "30", "0"}, {"a-fees", "0", "30"}});
    db.conn->exec("DROP TRIGGER IF EXISTS trg_journal_entries_block_update_finalized");
    db.conn->exec("UPDATE journal_entries SET posting_date = '2024-03-20', transaction_date = '2024-03-20' WHERE id = '" +
                  entries[late] + "'");
    EXPECT_EQ(cash("2024-03-09"), (std::map<std::string, std::string>{}));
    EXPECT_EQ(cash("2024-03-10"), (std::map<std::string, std::string>{{"1200", "0.00"}, {"4000", "0.00"}}));
    EXPECT_EQ(cash("2024-03-20"),
              (std::map<std::string, std::string>{{"1200", "0.00"}, {"4000", "0.00"}, {"4100", "0.00"}}));
}

TEST_F(CashBasis, AVoidedInvoiceStopsCountingOnceItsReversalIsPosted) {
    const std::string id = invoice("2024-03-10", "100.00", {{"a-ar", "100", "0"}, {"a-sales", "0", "100"}});
    const std::string reversal = add_entry("b1", "posted", "2024-04-15", {{"a-ar", "0", "100"}, {"a-sales", "100", "0"}});
    // What the void wrote, without the approval the reversal route asks for.
    db.conn->exec("DROP TRIGGER IF EXISTS trg_journal_entries_require_reverse_approval");
    db.conn->exec("UPDATE journal_entries SET status = 'reversed', reversed_by_entry_id = '" + reversal +
                  "' WHERE id = '" + entries[id] + "'");
    // Before the void the unpaid invoice is taken out; after it the entry and its reversal
    // already cancel, and taking the invoice out again would leave -100 of sales.
    EXPECT_EQ(cash("2024-04-14"), (std::map<std::string, std::string>{{"1200", "0.00"}, {"4000", "0.00"}}));
    EXPECT_EQ(cash("2024-04-15"), (std::map<std::string, std::string>{{"1200", "0.00"}, {"4000", "0.00"}}));
}

TEST_F(CashBasis, SharesAreRoundedOneByOneAndATinyRatioRemovesNothing) {
    const std::string split = invoice("2024-03-10", "100.00",
                                      {{"a-ar", "100", "0"},
                                       {"a-sales", "0", "33.33"},
                                       {"a-fees", "0", "33.33"},
                                       {"a-other", "0", "33.34"}});
    apply("receipt_applications", split, "50", "2024-03-10");
    // 16.67 leaves each revenue account, and the receivable gives back the 50.01 they do, so
    // that the balances still balance.
    EXPECT_EQ(cash("2024-03-31"), (std::map<std::string, std::string>{
                                      {"1200", "49.99"}, {"4000", "-16.66"}, {"4100", "-16.66"}, {"4200", "-16.67"}}));

    db.conn->exec("DELETE FROM invoices; DELETE FROM receipt_applications");
    const std::string big = invoice("2024-03-10", "3000000.00", {{"a-ar", "3000000", "0"}, {"a-sales", "0", "3000000"}});
    apply("receipt_applications", big, "2999999.99", "2024-03-10");
    EXPECT_EQ(cash("2024-03-31").at("1200"), "3000100.00");  // the first entry, now no invoice's, and all of this one
}

// The unpaid share leaves every account of the entry, stock and tax included, and the
// receivable or payable is the document's own account even where another balance-sheet line
// is larger: the balances still sum to zero.
TEST_F(CashBasis, EveryAccountOfTheEntryGivesBackItsShare) {
    struct Case {
        const char* name;
        const char* table;
        Lines lines;  // on the accounts ar, sales, tax, cogs, stock and ap of the case
        bool stores_control;  // else the control account is found through the entry
        const char* total;
        const char* applied;  // empty: nothing
        std::map<std::string, std::string> balances;  // by account
    };
    const Lines loss = {{"ar", "110", "0"}, {"sales", "0", "100"}, {"tax", "0", "10"}, {"cogs", "150", "0"},
                        {"stock", "0", "150"}};
    const Case cases[] = {
        {"an invoice of stock sold at a loss", "invoices", loss, true, "110.00", "",
         {{"ar", "0.00"}, {"stock", "0.00"}, {"tax", "0.00"}, {"sales", "0.00"}, {"cogs", "0.00"}}},
        {"that invoice a quarter paid", "invoices", loss, true, "110.00", "27.50",
         {{"ar", "27.50"}, {"stock", "-37.50"}, {"tax", "-2.50"}, {"sales", "-25.00"}, {"cogs", "37.50"}}},
        {"a bill of stock as large as its payable", "bills", {{"stock", "493.80", "0"}, {"ap", "0", "493.80"}}, false,
         "493.80", "", {{"stock", "0.00"}, {"ap", "0.00"}}},
        {"a bill of stock a third paid", "bills", {{"stock", "100", "0"}, {"tax", "10", "0"}, {"ap", "0", "110"}}, true,
         "110.00", "36.67", {{"stock", "33.34"}, {"ap", "-36.67"}, {"tax", "3.33"}}},
    };
    const std::map<std::string, std::pair<std::string, std::string>> roles = {
        {"ar", {"11", "asset"}},  {"sales", {"41", "revenue"}}, {"tax", {"22", "liability"}},
        {"cogs", {"51", "expense"}}, {"stock", {"13", "asset"}}, {"ap", {"20", "liability"}}};
    // Each case on accounts of its own: code prefix of the role, then the case's number.
    for (std::size_t i = 0; i < std::size(cases); ++i)
        for (const auto& [role, account] : roles) typed_account(role + std::to_string(i), account.first + std::to_string(i), account.second);
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        const std::string n = std::to_string(i);
        Lines lines;
        for (const auto& [role, debit, credit] : c.lines) lines.emplace_back(role + n, debit, credit);
        const std::string id = document(c.table, "2024-03-10", c.total, lines);
        const bool invoice = std::string(c.table) == "invoices";
        if (c.stores_control)
            db.conn->exec(std::string("UPDATE ") + c.table + " SET " + (invoice ? "ar_account_id = 'ar" : "ap_account_id = 'ap") +
                          n + "' WHERE id = '" + id + "'");
        if (*c.applied) apply(invoice ? "receipt_applications" : "payment_applications", id, c.applied, "2024-03-12");
    }
    const auto balances = cash("2024-03-31");
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].name);
        Decimal sum;
        std::map<std::string, std::string> by_role;
        for (const auto& [role, account] : roles) {
            const auto found = balances.find(account.first + std::to_string(i));
            if (found == balances.end()) continue;
            by_role[role] = found->second;
            sum += dec(found->second);
        }
        EXPECT_EQ(by_role, cases[i].balances);
        EXPECT_TRUE(sum.is_zero()) << sum.to_string();
    }
}

TEST_F(CashBasis, ADimensionFilterThatDropsTheControlLineLeavesTheDocumentAlone) {
    const std::string links = R"([{"dimension_id":"D","dimension_value_id":"V"}])";
    invoice("2024-03-10", "100.00", {{"a-ar", "100", "0"}, {"a-sales", "0", "100"}}, {{2, links}});
    const ReportDimensionFilterSpec on_v{"D", "V", false};
    EXPECT_EQ(cash("2024-03-31", {on_v}), (std::map<std::string, std::string>{{"4000", "-100.00"}}));
    EXPECT_EQ(cash("2024-03-31", {}), (std::map<std::string, std::string>{{"1200", "0.00"}, {"4000", "0.00"}}));
}

TEST_F(CashBasis, PeriodMovementIsClosingLessTheDayBeforeTheRange) {
    const std::string early = invoice("2024-02-10", "100.00", {{"a-ar", "100", "0"}, {"a-sales", "0", "100"}});
    apply("receipt_applications", early, "100", "2024-03-05");  // cash arrives in March
    const std::string paid = invoice("2024-02-29", "60.00", {{"a-ar", "60", "0"}, {"a-fees", "0", "60"}});
    apply("receipt_applications", paid, "60", "2024-02-29");  // paid the day before March
    const auto march = cash_basis_period_balances_with_filters(*db.conn, "b1", "2024-03-01", "2024-03-31", {}, kScale);
    std::map<std::string, std::string> movement;
    for (const auto& [code, balance] : march) movement[code] = balance.balance.to_fixed(2);
    // The fees were earned and paid before March: listed, without movement.
    EXPECT_EQ(movement, (std::map<std::string, std::string>{{"1200", "100.00"}, {"4000", "-100.00"}, {"4100", "0.00"}}));
    EXPECT_EQ(testing::outcome([&] {
                  cash_basis_period_balances_with_filters(*db.conn, "b1", "2024-03-02", "2024-03-01", {}, kScale);
              }),
              "400 VALIDATION_FAILED: date_to must be on or after date_from");
}

// The comparison period of a long range starts before year 0, which no date text names: read
// from its dates, it holds everything up to its end.
TEST_F(CashBasis, PeriodMovementFromBeforeYearZeroHoldsEverythingUpToItsEnd) {
    const std::string early = invoice("2024-02-10", "100.00", {{"a-ar", "100", "0"}, {"a-sales", "0", "100"}});
    apply("receipt_applications", early, "40", "2024-02-20");
    const auto movement_of = [&](const AccountBalanceMap& balances) {
        std::map<std::string, std::string> movement;
        for (const auto& [code, balance] : balances) movement[code] = balance.balance.to_fixed(2);
        return movement;
    };
    const CivilDate end{2024, 3, 31};
    const auto far = cash_basis_period_balances_with_filters(*db.conn, "b1", report_range(CivilDate{-3376, 7, 1}, end),
                                                             {}, kScale);
    EXPECT_EQ(movement_of(far), (std::map<std::string, std::string>{{"1200", "40.00"}, {"4000", "-40.00"}}));
    EXPECT_EQ(movement_of(far), movement_of(cash_basis_period_balances_with_filters(*db.conn, "b1", "0000-01-01",
                                                                                   "2024-03-31", {}, kScale)));
}

TEST(CashBasisBalanceDelta, InsertsOnlyNonZeroDeltasAndRoundsTheBalance) {
    AccountBalanceMap balances;
    balances["1000"] = AccountBalance{"a1", "1000", "Bank", "asset", "bank", dec("10.004")};
    upsert_balance_delta(balances, "a2", "2000", "Tax", "liability", "", Decimal(), kScale);
    EXPECT_EQ(balances.count("2000"), 0u);
    upsert_balance_delta(balances, "a2", "2000", "Tax", "liability", "", dec("-1.50"), kScale);
    upsert_balance_delta(balances, "zz", "1000", "Other name", "expense", "x", dec("1"), kScale);
    EXPECT_EQ(balances.at("2000").balance, dec("-1.50"));
    EXPECT_EQ(balances.at("2000").account_type, "liability");
    EXPECT_EQ(balances.at("1000").balance, dec("11.00"));
    EXPECT_EQ(balances.at("1000").account_name, "Bank");  // an existing entry keeps its texts
}

// Random books of invoices and bills: settled in full (in pieces, with an unapplication
// and its re-application, by credit notes, some reversed) they count exactly as on the
// accrual basis; untouched they leave every account they post to at zero.
TEST_F(CashBasis, SettledDocumentsMatchAccrualAndUntouchedOnesVanish) {
    std::mt19937 random(20261214);
    auto cents = [&](int low, int high) {
        const int value = std::uniform_int_distribution<int>(low, high)(random);
        return std::to_string(value / 100) + "." + (value % 100 < 10 ? "0" : "") + std::to_string(value % 100);
    };
    struct Made {
        std::string table, id, gross;
    };
    std::vector<Made> made;
    for (int i = 0; i < 40; ++i) {
        const bool is_invoice = i % 3 != 0;
        const std::string date = "2024-0" + std::to_string(1 + i % 9) + "-1" + std::to_string(i % 10);
        const std::string a = cents(1, 500000), b = cents(1, 90000);
        const Decimal gross = dec(a) + dec(b);
        const std::string total = gross.to_fixed(2);
        if (is_invoice)
            made.push_back({"receipt_applications",
                            invoice(date, total, {{"a-ar", total, "0"}, {"a-sales", "0", a}, {"a-fees", "0", b}}),
                            total});
        else
            made.push_back({"payment_applications",
                            document("bills", date, total, {{"a-rent", a, "0"}, {"a-rent", b, "0"}, {"a-ap", "0", total}}),
                            total});
    }
    for (const auto& [code, balance] : cash_basis_balance_by_account_with_filters(*db.conn, "b1", "2024-12-31", {}, kScale))
        EXPECT_EQ(balance.balance.to_fixed(2), "0.00") << code << " with nothing settled";

    // Settled in four ways in turn: by applications alone; by one credit note; by a credit
    // note for a part and applications for the rest; by a credit note that is reversed, then
    // by applications.
    for (std::size_t i = 0; i < made.size(); ++i) {
        const Made& m = made[i];
        const bool is_invoice = m.table == "receipt_applications";
        const Decimal first = (dec(m.gross) * dec("0.37")).round_dp(2);
        const auto note = [&](const Decimal& amount) {
            const std::string text = amount.to_fixed(2);
            const Lines lines = is_invoice ? Lines{{"a-sales", text, "0"}, {"a-ar", "0", text}}
                                           : Lines{{"a-ap", text, "0"}, {"a-rent", "0", text}};
            return std::pair{credit_note(is_invoice ? "invoice" : "bill", m.id, "2024-10-01", lines), lines};
        };
        switch (i % 4) {
            case 0:
                apply(m.table, m.id, first.to_fixed(2), "2024-10-01");
                apply(m.table, m.id, (-first).to_fixed(2), "2024-10-02");
                apply(m.table, m.id, first.to_fixed(2), "2024-10-03");
                apply(m.table, m.id, (dec(m.gross) - first).to_fixed(2), "2024-11-30");
                break;
            case 1:
                note(dec(m.gross));
                break;
            case 2:
                note(first);
                apply(m.table, m.id, (dec(m.gross) - first).to_fixed(2), "2024-11-30");
                break;
            default: {
                const auto [entry, lines] = note(dec(m.gross));
                reverse(entry, "2024-10-15", lines);
                apply(m.table, m.id, m.gross, "2024-11-30");
            }
        }
    }
    const AccountBalanceMap accrual =
        balance_by_account_with_filters(*db.conn, "b1", "2024-12-31", std::nullopt, std::nullopt, {});
    const AccountBalanceMap settled = cash_basis_balance_by_account_with_filters(*db.conn, "b1", "2024-12-31", {}, kScale);
    ASSERT_EQ(settled.size(), accrual.size());
    for (const auto& [code, balance] : accrual) EXPECT_EQ(settled.at(code).balance, balance.balance) << code;
}

}  // namespace cash_basis_test

}  // namespace corvane
