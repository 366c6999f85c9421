// The task list seen from outside: each kind of unfinished work shows once, with its count
// and amount, and the summary counts the urgent items and the periods left to close.
#include <gtest/gtest.h>

#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>

#include "routes/native_v1/request_frame/dates.h"
#include "support/api_book.h"
#include "support/book_setup.h"
#include "support/subledger_book.h"

namespace corvane::testing {
namespace {

using nlohmann::json;

// Periods of the book's fiscal year (2026, monthly) that ended before today.
std::int64_t ended_periods_of_2026() {
    // The expected count follows the clock, because which periods have ended depends on the day
    // the test runs.
    const std::string today = today_iso();
    // ISO dates compare correctly as text. From 2027 on, all twelve periods lie in the past.
    if (today >= "2027-01-01") return 12;
    // The current month has not ended, so it is left out: "2026-05-12" gives 5 - 1 = 4, and any
    // day in January gives 0.
    return std::stoi(today.substr(5, 2)) - 1;
}

TEST(TaskList, EmptyBookHasNoTasks) {
    const PolicyBook book = create_policy_book(owner(), "TASKS-EMPTY", 2026);
    const ClientResponse response = call_json("GET", "/v1/books/" + book.book_id + "/tasks", owner());
    ASSERT_EQ(response.status, 200) << response.body;
    // The close count is 0 whatever the date: ended periods alone make no task in a book without
    // any work.
    EXPECT_EQ(body_of(response), json::parse(R"({"items": [], "summary": {"close": 0, "urgent": 0}})"));
}

TEST(TaskList, EachKindOfOpenWorkIsListedOnceWithItsFigures) {
    const SubledgerBook book;
    book.ok("/invoices", {{"customer_id", book.customer}, {"issue_date", kSubledgerDay}, {"due_date", "2026-04-30"},
                          {"currency", "USD"}, {"lines", json::array({{{"description", "Work"}, {"amount_total", "100.00"}}})}});
    // The receipt is never applied to the invoice, so its whole 40.00 stays unapplied and the
    // invoice stays open at 100.00.
    book.ok("/receipts", {{"customer_id", book.customer}, {"receipt_date", kSubledgerDay}, {"currency", "USD"},
                          {"amount_total", "40.00"}});
    const std::string checking = create_book_account(book.base, "1015", "Checking", "asset", "debit", "bank");
    const std::string sales = create_book_account(book.base, "4015", "Other sales", "revenue", "credit", "revenue");
    // The signs differ on purpose: a plain sum would give 60.00, and the task must show 140.00.
    for (const char* amount : {"100.00", "-40.00"})
        book.ok("/bank-lines", {{"account_id", checking}, {"statement_date", kSubledgerDay}, {"amount", amount},
                                {"currency", "USD"}, {"description", "statement text"}, {"source", "csv"}});
    // Created but not posted, so it remains a draft. Its 5 appears nowhere in the task, whose
    // amount is checked further down.
    book.ok("/entries", entry_payload(kSubledgerDay, "to post later",
                                      {line_payload(checking, "5", "0"), line_payload(sales, "0", "5")}));

    const std::int64_t close = ended_periods_of_2026();
    json expected_ids = json::array({"overdue-receivables", "unapplied-receipts", "reconciliation-needed",
                                     "drafts-ready-to-post"});
    // The close task comes last, and only when a period has ended; a run in January 2026 expects
    // four items.
    if (close > 0) expected_ids.push_back("period-close-recommended");
    const json list = book.get("/tasks");
    json ids = json::array();
    for (const json& item : list["items"]) ids.push_back(item["id"]);
    // The order is part of the check. It is fatal because the lines below read the items by
    // position.
    ASSERT_EQ(ids, expected_ids) << list.dump();
    // `close` is the number of periods and not of tasks. `urgent` is 3 with or without the close
    // task, so that task is not counted as urgent.
    EXPECT_EQ(list["summary"], json({{"close", close}, {"urgent", 3}}));

    const json& items = list["items"];
    // One item is compared whole, to pin down its set of fields and its texts; for the others the
    // figures are enough.
    EXPECT_EQ(items[0], json({{"amount", "100.00"}, {"count", 1}, {"detail", "Open Invoices filtered to overdue items."},
                              {"fix_page", "invoices"}, {"id", "overdue-receivables"}, {"priority", "Critical"},
                              {"review_page", "customers"}, {"title", "Overdue Receivables"}, {"type", "AR"}}));
    EXPECT_EQ(items[1]["count"], 1);
    EXPECT_EQ(items[1]["amount"], "40.00");
    // Two lines on one statement account count once; their absolute amounts add up.
    EXPECT_EQ(items[2]["count"], 1);
    EXPECT_EQ(items[2]["amount"], "140.00");
    // The drafts' amount is their count times a hundred.
    EXPECT_EQ(items[3]["count"], 1);
    EXPECT_EQ(items[3]["amount"], "100.00");
    if (close > 0) {
        EXPECT_EQ(items[4]["count"], close);
        EXPECT_EQ(items[4]["amount"], "0.00");
        EXPECT_EQ(items[4]["priority"], "Due Soon");
    }

    // The detail route must give the same object as the list, not a longer or recalculated one.
    EXPECT_EQ(book.get("/tasks/unapplied-receipts"), items[1]);
}

// An invoice or bill whose credit note left nothing due is no open item, even though its
// status is neither paid nor void; one partly paid counts with what is still due.
TEST(TaskList, OpenItemTasksCountOnlyDocumentsWithAmountDue) {
    const SubledgerBook book;
    const json one_line = json::array({{{"description", "Work"}, {"amount_total", "100.00"}}});
    // Two invoices and two bills: one of each will be credited in full, the other paid in part.
    const json credited_invoice = book.invoice(one_line);
    const json partly_paid_invoice = book.invoice(one_line);
    const json credited_bill = book.bill(json::array({{{"description", "Supplies"}, {"amount_total", "80.00"}}}));
    const json partly_paid_bill = book.bill(json::array({{{"description", "Supplies"}, {"amount_total", "50.00"}}}));
    for (const auto& [kind, document] : {std::pair{"/invoices/", credited_invoice}, {"/bills/", credited_bill}}) {
        // The credit equals what is still due, which brings the amount due to 0.00 and the status
        // to "credited".
        const json credited = book.ok(kind + document["id"].get<std::string>() + ":credit-note",
                                      {{"credit_amount", document["amount_due"]}});
        // Fatal, because the counts further down say nothing unless these two documents are really
        // settled.
        ASSERT_EQ(credited["status"], "credited");
        ASSERT_EQ(credited["amount_due"], "0.00");
    }
    // Recording a receipt does not reduce an invoice; applying it does. After the second call the
    // invoice has 100.00 - 25.00 = 75.00 due.
    const json receipt = book.ok("/receipts", {{"customer_id", book.customer}, {"receipt_date", kSubledgerDay},
                                               {"currency", "USD"}, {"amount_total", "25.00"}});
    book.ok("/receipts/" + receipt["id"].get<std::string>() + ":apply",
            {{"applications", json::array({{{"invoice_id", partly_paid_invoice["id"]}, {"amount", "25.00"}}})}});
    // The same two steps on the vendor's side leave the bill with 50.00 - 20.00 = 30.00 due.
    const json payment = book.ok("/payments", {{"vendor_id", book.vendor}, {"payment_date", kSubledgerDay},
                                               {"currency", "USD"}, {"amount_total", "20.00"}});
    book.ok("/payments/" + payment["id"].get<std::string>() + ":apply",
            {{"applications", json::array({{{"bill_id", partly_paid_bill["id"]}, {"amount", "20.00"}}})}});

    const json list = book.get("/tasks");
    // Looked up by id and not by position, since a close task may be listed as well, depending on
    // the date.
    std::map<std::string, json> by_id;
    for (const json& item : list["items"]) by_id[item["id"]] = item;
    // Checked before use because the map's operator[] would quietly add a null item for a missing
    // id.
    ASSERT_TRUE(by_id.contains("overdue-receivables")) << list.dump();
    ASSERT_TRUE(by_id.contains("bills-due-soon")) << list.dump();
    // One invoice and not two: the credited one is left out. The amount is what is still due, not
    // the invoice's total of 100.00.
    EXPECT_EQ(by_id["overdue-receivables"]["count"], 1);
    EXPECT_EQ(by_id["overdue-receivables"]["amount"], "75.00");
    EXPECT_EQ(by_id["bills-due-soon"]["count"], 1);
    EXPECT_EQ(by_id["bills-due-soon"]["amount"], "30.00");
    // Both tasks are listed, yet only one of them counts as urgent.
    EXPECT_EQ(list["summary"]["urgent"], 1);
    EXPECT_EQ(book.get("/tasks/bills-due-soon"), by_id["bills-due-soon"]);
}

TEST(TaskList, DetailOfAnInactiveOrUnknownTaskIsNotFound) {
    const SubledgerBook book;
    // The first id is a real kind of task, but this book has no bill to raise it. It gets the same
    // answer as an id that does not exist.
    for (const char* task : {"bills-due-soon", "no-such-task"})
        expect_error(call_json("GET", book.base + "/tasks/" + task, owner()), 404, "TASK_NOT_FOUND", "task not found");
    // A missing book has its own error code, so a caller can tell it from a missing task.
    expect_error(call_json("GET", "/v1/books/00000000-0000-4000-8000-000000000000/tasks", owner()), 404,
                 "BOOK_NOT_FOUND", "book not found");
}

}  // namespace
}  // namespace corvane::testing
