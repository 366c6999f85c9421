/*
 * Checks that validating an entry answers with a JSON result, and that the draft summaries count
 * and total either all drafts or just the failing ones. Each test fills a fresh book through the
 * entry writers. The first runs a table of requests, which are payloads or ids of stored entries,
 * against the exact result expected. The second deactivates an account under a stored draft and
 * compares both summaries.
 */
#include "routes/native_v1/journal/entry_validation.h"

#include <gtest/gtest.h>

#include "routes/native_v1/journal/entry_writer.h"
#include "routes/native_v1/journal/journal_fixture.h"

namespace corvane {
namespace {

using nlohmann::json;
using testing::balanced_entry;
using testing::JournalBook;

json one_error(const std::string& field_path, const std::string& code, const std::string& message) {
    // The extra pair of braces makes errors an array holding one object; with one pair fewer it
    // would be the object itself.
    return {{"ok", false}, {"errors", {{{"field_path", field_path}, {"code", code}, {"message", message}}}}};
}

TEST(EntryValidation, ReportsTheFirstFailureInsteadOfThrowing) {
    JournalBook book;
    const std::string draft = create_draft_entry(book.conn(), "b1", balanced_entry(), {})["id"];
    json unbalanced = balanced_entry();
    // The debit stays at 100, so the entry is out by 1 in USD.
    unbalanced["lines"][1]["credit_source"] = "99";
    json no_ref = balanced_entry();
    no_ref.erase("source_ref");
    json negative = balanced_entry();
    // Both sides turn negative together, so the entry still balances and the sign alone is left to
    // refuse it.
    negative["lines"][0]["debit_source"] = "-100";
    negative["lines"][1]["credit_source"] = "-100";
    json fine_rate = balanced_entry();
    // Thirteen decimal places, one more than the ledger stores.
    fine_rate["lines"][0]["exchange_rate"] = "1.0000000000004";

    // A failure that names no field is reported under "request". An entry_id that is no string is
    // not looked up: the request is then read as a payload, and fails on its missing
    // transaction_date.
    const struct {
        const char* name;
        json request;
        json expected;
    } cases[] = {
        {"a valid payload", balanced_entry(), {{"ok", true}, {"errors", json::array()}}},
        {"a stored draft by id", {{"entry_id", draft}}, {{"ok", true}, {"errors", json::array()}}},
        {"a missing field", no_ref, one_error("source_ref", "VALIDATION_FAILED", "source_ref is required")},
        {"an error without details", unbalanced,
         one_error("request", "ENTRY_NOT_BALANCED_SOURCE", "entry does not balance in source currency USD")},
        {"an unknown entry id", {{"entry_id", "gone"}}, one_error("request", "ENTRY_NOT_FOUND", "entry not found")},
        {"an entry id that is no string", {{"entry_id", 7}},
         one_error("transaction_date", "VALIDATION_FAILED", "transaction_date is required")},
        {"not an object", json::array(), one_error("transaction_date", "VALIDATION_FAILED", "transaction_date is required")},
        // Entries that the ledger tables would refuse are never reported as valid.
        {"negative amounts", negative,
         one_error("lines[0].debit_source", "VALIDATION_FAILED", "debit_source must not be negative")},
        {"a rate the ledger cannot store", fine_rate,
         one_error("lines[0].exchange_rate", "VALIDATION_FAILED", "exchange_rate must have at most 12 decimal places")},
    };
    for (const auto& c : cases) EXPECT_EQ(validation_result(book.conn(), "b1", c.request), c.expected) << c.name;
    // Compares the text itself: the JSON library sorts object keys, so errors comes before ok.
    EXPECT_EQ(validation_result(book.conn(), "b1", balanced_entry()).dump(), R"({"errors":[],"ok":true})");
}

TEST(EntryValidation, SummariesCountDraftsAndFailingDrafts) {
    JournalBook book;
    EXPECT_EQ(draft_entry_summary(book.conn(), "b1", 2), json({{"count", 0}, {"amount", "0.00"}}));
    EXPECT_EQ(draft_entry_validation_summary(book.conn(), "b1", 2), json({{"count", 0}, {"amount", "0.00"}}));

    create_draft_entry(book.conn(), "b1", balanced_entry(), {});
    json on_bank = balanced_entry();
    on_bank["lines"][0]["account_id"] = "bank";
    create_draft_entry(book.conn(), "b1", on_bank, {});
    create_posted_entry(book.conn(), "b1", balanced_entry(), {});
    // Done after the drafts are stored, so that the one on bank now fails while the other still
    // passes.
    book.conn().exec("UPDATE accounts SET status = 'inactive' WHERE id = 'bank'");

    // Two drafts of 100 make 200.00; the posted entry is left out.
    EXPECT_EQ(draft_entry_summary(book.conn(), "b1", 2), json({{"count", 2}, {"amount", "200.00"}}));
    EXPECT_EQ(draft_entry_validation_summary(book.conn(), "b1", 2), json({{"count", 1}, {"amount", "100.00"}}));
    // The figure is money of the task list, printed at the scale it is given.
    EXPECT_EQ(draft_entry_summary(book.conn(), "b1", 0), json({{"count", 2}, {"amount", "200"}}));
    EXPECT_EQ(draft_entry_validation_summary(book.conn(), "b1", 3), json({{"count", 1}, {"amount", "100.000"}}));
}

}  // namespace
}  // namespace corvane
