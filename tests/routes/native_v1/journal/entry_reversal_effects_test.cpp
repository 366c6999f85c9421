/*
 * Tests the rule that decides whether an entry may be reversed generically, and the sum of one
 * functional column for an account within an entry. Each test opens its own PostingBook, creates
 * entries through it and queries them over book.conn(). The rule answers by returning or by
 * throwing an ApiError, and block_outcome turns either result into a string that tables can
 * compare. Chains of reversals are built with reverse_entry itself, which lets the tests reach
 * states the rule would refuse.
 */
#include "routes/native_v1/journal/entry_reversal_effects.h"

#include <gtest/gtest.h>

#include "routes/native_v1/book_policies/approval_gate.h"
#include "routes/native_v1/journal/entry_reversal.h"
#include "routes/native_v1/journal/posting_fixture.h"

namespace corvane {
namespace {

using nlohmann::json;
using testing::error_of;
using testing::PostingBook;

// Folds the two ways the rule can end into one string: a normal return gives "allowed", and an
// ApiError gives its status and code, such as "409 ENTRY_REVERSE_USE_INVOICE_WORKFLOW". Only
// ApiError is caught, so an exception of another type still fails the test instead of passing for
// an answer.
std::string block_outcome(PostingBook& book, const std::string& id) {
    try {
        book.in_request([&](const HeaderList&) {
            ensure_generic_reverse_allowed(book.conn(), "b1", id);
            return 0;
        });
    } catch (const ApiError& e) {
        return std::to_string(e.status()) + " " + e.code();
    }
    return "allowed";
}

// The lines stay balanced, so the entry can be posted and source_type is the one thing that varies
// between cases.
json entry_of_type(const std::string& source_type) {
    json payload = testing::balanced_entry();
    payload["source_type"] = source_type;
    return payload;
}

// Every workflow source type, with its owner lookup run against the real schema: none of
// these entries has an owner record, so only the types whose owner is the entry itself
// stay blocked.
TEST(ReverseBlockRule, EveryWorkflowTypeLooksItsOwnerUpInTheSchema) {
    PostingBook book;
    // An expected "allowed" for a workflow type means its lookup ran and found no owner, not that
    // the type is exempt: "invoice" is allowed here and blocked in the next test, once an invoice
    // row names the entry.
    const std::pair<const char*, const char*> cases[] = {
        {"bill", "allowed"},
        {"invoice", "allowed"},
        {"expense", "allowed"},
        {"receipt", "allowed"},
        {"payment", "allowed"},
        {"payroll", "allowed"},
        {"transfer", "409 ENTRY_REVERSE_USE_TRANSFER_WORKFLOW"},
        {"bank_deposit", "409 ENTRY_REVERSE_USE_BANK_DEPOSIT_WORKFLOW"},
        {"settlement", "allowed"},
        {"sales_receipt", "allowed"},
        {"vendor_refund", "allowed"},
        {"customer_refund", "allowed"},
        {"purchase_receipt", "allowed"},
        {"receipt_application", "allowed"},
        {"payment_application", "allowed"},
        {"inventory_adjustment", "allowed"},
        {"fixed_asset_depreciation", "allowed"},
        {"fixed_asset_disposal", "allowed"},
        {"recognition_schedule", "allowed"},
        {"manual", "allowed"},
        {"credit_note", "allowed"},
        {"reversal", "allowed"},
        {"Invoice", "allowed"},
    };
    // Most rows expect the same word, so the source type is printed to tell which one failed.
    for (const auto& [source_type, expected] : cases)
        EXPECT_EQ(block_outcome(book, book.create_posted(entry_of_type(source_type))), expected) << source_type;
}

TEST(ReverseBlockRule, AnInvoiceEntryIsBlockedWhileItsInvoiceNamesIt) {
    PostingBook book;
    const std::string id = book.create_posted(entry_of_type("invoice"));
    book.conn().exec("PRAGMA foreign_keys = OFF");
    book.conn().exec(
        "INSERT INTO invoices (id, book_id, customer_id, journal_entry_id, invoice_number, issue_date, due_date, "
        "currency, amount_total, amount_due, status, created_at, updated_at) VALUES ('inv-1', 'b1', 'cust', '" +
        id + "', 'INV-1', '2024-01-15', '2024-02-15', 'USD', '100.00', '100.00', 'open', 't', 't')");
    book.conn().exec("PRAGMA foreign_keys = ON");

    ApiError error = error_of([&] {
        book.in_request([&](const HeaderList&) {
            ensure_generic_reverse_allowed(book.conn(), "b1", id);
            return 0;
        });
    });
    EXPECT_EQ(error.status(), 409);
    EXPECT_EQ(error.text(),
              "ENTRY_REVERSE_USE_INVOICE_WORKFLOW: posted invoice entries must be corrected from the invoice workflow "
              "instead of generic entry reverse");
    EXPECT_FALSE(error.details().has_value());

    // An invoice of another book does not own it.
    book.conn().exec("UPDATE invoices SET book_id = 'b2' WHERE id = 'inv-1'");
    // The invoice still names the entry in journal_entry_id and only its book differs, so this
    // fails if the owner lookup stops filtering by book.
    EXPECT_EQ(block_outcome(book, id), "allowed");
}

// Reversing a workflow's reversal would bring its effect back outside the workflow, so the
// reversal goes to the workflow of the first entry of its chain (a credit note's: its
// document's), whether or not an owner still names that entry.
TEST(ReverseBlockRule, AReversalBelongsToTheWorkflowOfWhatItReversed) {
    PostingBook book;
    book.set_approval_level("light");
    // Calls reverse_entry without ensure_generic_reverse_allowed. That is what makes it possible
    // to reverse an entry whose generic reversal the rule would block, and so to build the longer
    // chains below.
    const auto reversal_of = [&](const std::string& id) {
        return book.in_request([&](const HeaderList& headers) {
            consume_or_auto_approval(book.conn(), headers, "b1", std::nullopt, "entry.reverse", id, json::object());
            return reverse_entry(book.conn(), "b1", id, {{"reversal_date", "2024-01-20"}}, headers)["id"]
                .get<std::string>();
        });
    };
    json note = entry_of_type("credit_note");
    // The middle part of the reference names the kind of document credited. With "bill" there, the
    // reversal of this note is sent to the bill workflow.
    note["source_ref"] = "credit-note:bill:BILL-0001";
    // No invoice row exists in this book, so the invoice entry itself would be allowed. Its
    // reversal is blocked all the same, from the source type at the start of the chain.
    const std::string invoice_reversal = reversal_of(book.create_posted(entry_of_type("invoice")));
    EXPECT_EQ(block_outcome(book, invoice_reversal), "409 ENTRY_REVERSE_USE_INVOICE_WORKFLOW");
    const std::string manual_reversal = reversal_of(book.create_posted(entry_of_type("manual")));
    EXPECT_EQ(block_outcome(book, manual_reversal), "allowed");
    const std::pair<std::string, const char*> cases[] = {
        // A chain made before the rule: the reversal of a reversal of an invoice.
        {reversal_of(invoice_reversal), "409 ENTRY_REVERSE_USE_INVOICE_WORKFLOW"},
        {reversal_of(book.create_posted(note)), "409 ENTRY_REVERSE_USE_BILL_WORKFLOW"},
        {reversal_of(book.create_posted(entry_of_type("inventory_adjustment"))), "409 ENTRY_REVERSE_USE_INVENTORY_WORKFLOW"},
        {reversal_of(manual_reversal), "allowed"},
    };
    for (const auto& [id, expected] : cases) EXPECT_EQ(block_outcome(book, id), expected) << id;
}

// A posted transfer is blocked, but a draft one passes, as does an id without a row. The rule
// stays silent on both because reverse_entry refuses them itself with REVERSAL_NOT_ALLOWED.
TEST(ReverseBlockRule, DraftsAndMissingEntriesAreLeftToTheReversal) {
    PostingBook book;
    EXPECT_EQ(block_outcome(book, book.create_draft(entry_of_type("transfer"))), "allowed");
    EXPECT_EQ(block_outcome(book, "missing"), "allowed");
}

TEST(EntryAccountFunctionalTotal, SumsOneColumnOnOneAccountAtTheBooksScale) {
    PostingBook book(6);
    json payload = testing::balanced_entry();
    // The two cash debits add up to 10.123456 + 0.001 = 10.124456, the same as the single equity
    // credit. At two places the 0.001 would vanish, so the sum also shows that the book's scale is
    // kept.
    payload["lines"] = json::parse(R"([
        {"account_id": "cash", "source_currency": "USD", "exchange_rate": "1", "debit_source": "10.123456"},
        {"account_id": "cash", "source_currency": "USD", "exchange_rate": "1", "debit_source": "0.001"},
        {"account_id": "equity", "source_currency": "USD", "exchange_rate": "1", "credit_source": "10.124456"}
    ])");
    const std::string id = book.create_posted(payload);
    auto total = [&](const char* account, const char* column) {
        return load_entry_account_functional_total(book.conn(), id, account, column);
    };
    // A book of six places keeps every millionth.
    const Decimal whole = *Decimal::parse("10.124456");
    EXPECT_EQ(total("cash", "debit_functional"), whole);
    EXPECT_EQ(total("cash", "credit_functional"), Decimal());
    EXPECT_EQ(total("equity", "credit_functional"), whole);
    // An account with no line in the entry totals zero and is not an error.
    EXPECT_EQ(total("rent", "debit_functional"), Decimal());
    // debit_source is a real amount on a line, yet only functional columns are accepted here.
    // Another name is treated as a mistake of the calling code, hence INTERNAL_ERROR.
    EXPECT_EQ(error_of([&] { total("cash", "debit_source"); }).text(),
              "INTERNAL_ERROR: unsupported entry account total column");
}

}  // namespace
}  // namespace corvane
