// The shared life of posted documents: statuses from amounts, numbers, credit capacity.
#include "routes/native_v1/document_lines/document_lifecycle.h"

#include <gtest/gtest.h>

#include "routes/native_v1/tax_engine/tax_fixture.h"
#include "support/decimal_values.h"

namespace corvane::testing {
namespace {

// Each row ends as either a status or the text of the ApiError, so accepted and refused requests
// share one table. An explicit status is trimmed and lowered before it is looked up, " Overdue "
// giving "overdue". A blank one counts as none given, and then the amounts decide: 40.00 due of
// 100.00 gives "partial".
TEST(DocumentStatus, OpenItemStatusFromRequestOrAmounts) {
    // The spans cut the status arrays short, so only the first three invoice statuses and the
    // first two bill statuses may be asked for. The limit binds requests alone: "paid" is refused
    // when asked for, yet comes out of the amounts when nothing is due and no status is given.
    const std::span<const std::string_view> invoice_create(kInvoiceStatuses, 3);
    const std::span<const std::string_view> bill_create(kBillStatuses, 2);
    const struct {
        std::span<const std::string_view> allowed;
        const char* default_status;
        std::optional<std::string> explicit_status;
        const char* total;
        const char* due;
        const char* expected;
    } cases[] = {
        {invoice_create, "issued", " Overdue ", "100", "100", "overdue"},
        {invoice_create, "issued", "paid", "100", "0", "invalid status"},
        {invoice_create, "issued", std::nullopt, "100.00", "100.00", "issued"},
        {invoice_create, "issued", "  ", "100.00", "40.00", "partial"},
        {invoice_create, "issued", std::nullopt, "100.00", "0", "paid"},
        {bill_create, "open", "issued", "100", "100", "invalid status"},
        {bill_create, "open", std::nullopt, "100", "100", "open"},
    };
    for (const auto& c : cases) {
        std::string got;
        try {
            got = derive_open_item_status(dec(c.total), dec(c.due), c.explicit_status, c.allowed, c.default_status,
                                          "status");
        } catch (const ApiError& e) {
            got = e.message();
            // The last argument of the call names the request field, and the error's first detail
            // has to carry it.
            EXPECT_EQ(e.details()->front().field_path, "status");
        }
        EXPECT_EQ(got, c.expected) << c.explicit_status.value_or("(none)") << " " << c.due;
    }
}

// With nothing due, a credited amount of 10.00 gives "credited" and none gives "paid", but a
// document already "credited" stays so. With the full 100 due, "overdue" is kept while "partial"
// and "paid" fall back to the open status passed last. 40 due of 100 gives "partial".
TEST(DocumentStatus, StatusAfterReplace) {
    const struct {
        const char* current;
        const char* due;
        const char* credited;
        const char* expected;
    } cases[] = {
        {"open", "0", "10.00", "credited"}, {"open", "0", "0", "paid"},         {"credited", "0", "0", "credited"},
        {"overdue", "100", "0", "overdue"}, {"partial", "100", "0", "issued"}, {"paid", "100", "0", "issued"},
        {"issued", "40", "0", "partial"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(derive_replaced_document_status(c.current, dec("100"), dec(c.due), dec(c.credited), "issued"),
                  c.expected)
            << c.current << " " << c.due;
}

// Both bounds are inclusive: 0 of 0 and 100 of 100 pass, and one cent outside either end is
// refused under the field name the caller passed.
TEST(DocumentStatus, RemainingBalance) {
    EXPECT_EQ(failure([] { validate_remaining_balance(dec("0"), dec("0"), "amount_due"); }), "ok");
    EXPECT_EQ(failure([] { validate_remaining_balance(dec("100"), dec("100"), "amount_due"); }), "ok");
    EXPECT_EQ(failure([] { validate_remaining_balance(dec("100"), dec("100.01"), "unapplied_amount"); }),
              "400 VALIDATION_FAILED: cannot exceed amount_total @ unapplied_amount");
    EXPECT_EQ(failure([] { validate_remaining_balance(dec("100"), dec("-0.01"), "net_pay"); }),
              "400 VALIDATION_FAILED: cannot be negative @ net_pay");
    EXPECT_EQ(document_credit_note_source_ref("invoice", "INV-0007"), "credit-note:invoice:INV-0007");
}

class DocumentLifecycleTest : public ::testing::Test {
protected:
    // The last argument is the account's role. Deposits and advances are set up beside the
    // receivable and payable because a credit note's excess may land there and must still count as
    // credited.
    DocumentLifecycleTest() {
        book.account("ar", "1100", "asset", "accounts_receivable");
        book.account("ap", "2000", "liability", "accounts_payable");
        book.account("deposits", "2300", "liability", "customer_deposits");
        book.account("advances", "1300", "asset", "vendor_advances");
        book.account("inventory", "1200", "asset", "inventory");
        book.account("cogs", "5001", "expense", "cogs");
        book.account("exp", "5000", "expense", "expense");
        book.account("tax-payable", "2210", "liability", "tax_payable");
        book.account("tax-receivable", "1410", "asset", "tax_receivable");
    }
    // GoogleTest builds the fixture anew for each test, so number sequences and posted notes never
    // carry over from one test to the next.
    TaxBook book;
};

TEST_F(DocumentLifecycleTest, DocumentNumbersSkipThoseAlreadyTaken) {
    book.conn().exec(R"(
        INSERT INTO customers (id, book_id, code, name, status, created_at, updated_at)
        VALUES ('cust', 'b1', 'C-1', 'Cust', 'active', 't', 't');)");
    for (const char* number : {"INV-0001", "INV-0002"}) {
        auto row = book.conn().prepare(R"(
            INSERT INTO invoices (id, book_id, customer_id, invoice_number, issue_date, due_date, currency,
                                  amount_total, amount_due, status, created_at, updated_at)
            VALUES (?1, 'b1', 'cust', ?1, '2024-01-01', '2024-01-31', 'USD', '1.00', '1.00', 'issued', 't', 't'))");
        // The same value fills both id and invoice_number, which is why the lookup by number
        // further down expects the number itself back as the id.
        row.bind(1, number);
        row.run();
    }
    // The first free number is 3, as 0001 and 0002 are taken by invoices that never went through
    // the sequence. The sequence then stores 3, the number just given out and not the next one.
    // Bills count on their own and start at 1.
    EXPECT_EQ(resolve_document_number(book.conn(), "b1", kInvoiceNumbering), "INV-0003");
    EXPECT_EQ(book.conn().query_text("SELECT current_no FROM document_sequences WHERE doc_type = 'invoice'"), "3");
    EXPECT_EQ(resolve_document_number(book.conn(), "b1", kBillNumbering), "BILL-0001");
    EXPECT_EQ(find_credited_document_id(book.conn(), "b1", "invoice", "INV-0002"), "INV-0002");
    EXPECT_FALSE(find_credited_document_id(book.conn(), "b1", "bill", "INV-0002").has_value());
}

TEST_F(DocumentLifecycleTest, CreditTotalsCountOnlyTheCounterpartySideOfPostedNotes) {
    const std::string invoice_ref = document_credit_note_source_ref("invoice", "INV-0007");
    // A note of 30.00 + 3.00 tax that also takes goods back into stock at a cost of 50.00.
    book.entry("cn1", "credit_note", invoice_ref,
               {{.account = "sales", .debit = "30.00"},
                {.account = "tax-payable", .debit = "3.00"},
                {.account = "ar", .credit = "33.00"},
                {.account = "inventory", .debit = "50.00"},
                {.account = "cogs", .credit = "50.00"}});
    // A note in euros at 1.10 whose excess over what was due went to customer deposits.
    book.entry("cn2", "credit_note", invoice_ref,
               {{.account = "sales", .debit = "20.00", .currency = "EUR", .rate = "1.1", .debit_functional = "22.00"},
                {.account = "ar", .credit = "15.00", .currency = "EUR", .rate = "1.1", .credit_functional = "16.50"},
                {.account = "deposits", .credit = "5.00", .currency = "EUR", .rate = "1.1",
                 .credit_functional = "5.50"}});
    book.entry("cn3", "credit_note", invoice_ref, {{.account = "sales", .debit = "7"}, {.account = "ar", .credit = "7"}},
               "reversed");
    // The total is 33.00 from cn1 plus 15.00 and 5.00 from cn2, in the note's own currency and not
    // the 22.00 functional. The 50.00 of stock and cost in cn1 is left out, and so is the reversed
    // cn3.
    EXPECT_EQ(load_document_credit_note_total(book.conn(), "b1", invoice_ref, "ar"), dec("53.00"));
    EXPECT_EQ(remaining_document_credit_capacity(book.conn(), "b1", invoice_ref, "ar", dec("60.00")), dec("7.00"));
    // The 53.00 credited exceeds a total of 50.00, and the capacity stops at zero instead of going
    // to -3.00.
    EXPECT_EQ(remaining_document_credit_capacity(book.conn(), "b1", invoice_ref, "ar", dec("50.00")), dec("0"));

    const std::string bill_ref = document_credit_note_source_ref("bill", "BILL-0001");
    // Goods returned at cost: the payable is debited, stock and recoverable tax credited.
    book.entry("bn1", "credit_note", bill_ref,
               {{.account = "ap", .debit = "44.00"},
                {.account = "advances", .debit = "6.00"},
                {.account = "inventory", .credit = "40.00"},
                {.account = "tax-receivable", .credit = "10.00"}});
    // For a bill the counted side is the debit: 44.00 on the payable and 6.00 on vendor advances
    // make 50.00. A reference without notes totals zero and raises no error.
    EXPECT_EQ(load_document_credit_note_total(book.conn(), "b1", bill_ref, "ap"), dec("50.00"));
    EXPECT_EQ(load_document_credit_note_total(book.conn(), "b1", "credit-note:bill:NONE", "ap"), dec("0"));
}

}  // namespace
}  // namespace corvane::testing
