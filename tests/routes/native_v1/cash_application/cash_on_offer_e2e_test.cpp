// What the application workspaces and the task list offer of unapplied cash once balance
// refunds paid part of it back: no more than the party still holds, which is exactly what
// an application then accepts. The cash document keeps its stored unapplied amount.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "support/api_client.h"
#include "support/subledger_book.h"

namespace corvane::testing {
namespace {

using nlohmann::json;

// Each row drives the whole test once, so the receivables and payables sides run identical steps
// and differ only in these strings. The pointers refer to string literals, so nothing here owns
// memory.
struct CashSide {
    const char* cash_path;        // "/receipts"
    const char* date_key;         // "receipt_date"
    const char* refund_path;      // "/customer-refunds"
    const char* counter_key;      // "invoice_id"
    const char* workspace;        // "/workspaces/apply-ar?receipt_id="
    const char* allocatable_key;  // "selected_receipt_allocatable"
    const char* cash_list_key;    // "receipts"
    const char* task;             // "/tasks/unapplied-receipts"
    const char* refused_code;
    const char* refused_message;
};

// Both messages quote 40.00 USD, which is the 100.00 of cash less the 60.00 refunded in the test.
// Changing either amount there means changing these rows too.
const CashSide kSides[] = {
    {"/receipts", "receipt_date", "/customer-refunds", "invoice_id", "/workspaces/apply-ar?receipt_id=",
     "selected_receipt_allocatable", "receipts", "/tasks/unapplied-receipts", "CUSTOMER_DEPOSIT_EXCEEDED",
     "amount exceeds the available customer deposits of 40.00 USD"},
    {"/payments", "payment_date", "/vendor-refunds", "bill_id", "/workspaces/apply-ap?payment_id=",
     "selected_payment_allocatable", "payments", "/tasks/unapplied-payments", "VENDOR_DEPOSIT_EXCEEDED",
     "amount exceeds the available vendor advances of 40.00 USD"},
};

TEST(CashOnOfferE2E, WorkspacesAndTasksOfferWhatAnApplicationAccepts) {
    for (const CashSide& side : kSides) {
        SCOPED_TRACE(side.cash_path);
        // A new book per side keeps the task's count and amount down to this round's single cash
        // document.
        const SubledgerBook book;
        // The comparison goes through std::string because comparing two char pointers would
        // compare addresses, not text.
        const bool receivables = std::string(side.cash_path) == "/receipts";
        const std::string party_key = receivables ? "customer_id" : "vendor_id";
        const std::string party = receivables ? book.customer : book.vendor;
        // The document is worth 100.00, well above the 40.00 left later, so the refusal at 40.01
        // comes from the party's deposit and not from the document's open amount.
        const json lines = json::array({{{"description", "Work"}, {"amount_total", "100.00"}}});
        const std::string counter = (receivables ? book.invoice(lines) : book.bill(lines))["id"];
        const std::string cash = book.ok(side.cash_path, {{party_key, party},
                                                          {side.date_key, kSubledgerDay},
                                                          {"currency", "USD"},
                                                          {"amount_total", "100.00"}})["id"];
        EXPECT_EQ(book.get(std::string(side.workspace) + cash)[side.allocatable_key], "100.00");
        EXPECT_EQ(book.get(side.task)["amount"], "100.00");

        // The refund names the party and no cash document, which is why the cash keeps its own
        // unapplied amount while the offer shrinks.
        book.ok(side.refund_path, {{party_key, party},
                                   {"refund_date", kSubledgerDay},
                                   {"currency", "USD"},
                                   {"refund_amount", "60.00"}});
        EXPECT_EQ(book.get(std::string(side.cash_path) + "/" + cash)["unapplied_amount"], "100.00");
        const json workspace = book.get(std::string(side.workspace) + cash);
        ASSERT_EQ(workspace[side.cash_list_key].size(), 1u) << workspace.dump();
        EXPECT_EQ(workspace[side.allocatable_key], "40.00");
        const json task = book.get(side.task);
        EXPECT_EQ(task["count"], 1);
        EXPECT_EQ(task["amount"], "40.00");

        // Hands back the raw response, so the same request can be checked once as a refusal and
        // once as a success.
        const auto apply = [&](const char* amount) {
            return book.post(std::string(side.cash_path) + "/" + cash + ":apply",
                             {{"application_date", kSubledgerDay},
                              {"applications", json::array({{{side.counter_key, counter}, {"amount", amount}}})}});
        };
        // One cent over is tried first. The next call then also shows that the refusal used up
        // none of the 40.00.
        expect_error(apply("40.01"), 409, side.refused_code, side.refused_message);
        ASSERT_EQ(apply("40.00").status, 200);

        // Nothing left to offer, though 60.00 stays unapplied on the document.
        EXPECT_EQ(book.get(std::string(side.cash_path) + "/" + cash)["unapplied_amount"], "60.00");
        // The party now holds 100.00 - 60.00 - 40.00 = 0.00, so the cash drops out of the list,
        // which stays present as an empty array.
        const json emptied = book.get(std::string(side.workspace) + cash);
        EXPECT_EQ(emptied[side.cash_list_key], json::array());
        EXPECT_EQ(emptied[side.allocatable_key], "0.00");
        // An empty task is reported as not found, not as a count of zero, so this call checks the
        // status and error code.
        expect_error(call_json("GET", book.base + side.task, owner()), 404, "TASK_NOT_FOUND", "task not found");
    }
}

}  // namespace
}  // namespace corvane::testing
