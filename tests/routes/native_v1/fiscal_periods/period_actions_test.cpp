/*
 * Takes periods through soft close, close and reopen by way of the handler, and checks the answer
 * together with what is stored: period status, approval state, close run, audit trail and the
 * posting lock. Where an approval is needed, a request is opened and approved for the payload
 * first and its id is then added to the body. A successful action consumes the approval, while a
 * refused transition leaves it usable. The splitting of a target into id and action is tested on
 * its own.
 */
#include "routes/native_v1/fiscal_periods/period_actions.h"

#include <gtest/gtest.h>

#include "period_fixture.h"
#include "routes/handlers.h"
#include "routes/native_v1/fiscal_periods/posting_period_lock.h"
#include "routes/native_v1/request_frame/expect_validation.h"

namespace corvane {
namespace {

using nlohmann::json;
using testing::Answer;
using testing::outcome;

::testing::AssertionResult is_validation(const Answer& answer, const std::string& message, const std::string& field) {
    // The whole body is compared, so an extra detail or a different code fails as well. The
    // additional pair of braces makes details an array holding one object, which repeats the code
    // and the message of the error itself.
    const json expected = {{"error",
                            {{"code", "VALIDATION_FAILED"},
                             {"details", {{{"code", "VALIDATION_FAILED"}, {"field_path", field}, {"message", message}}}},
                             {"message", message}}}};
    if (answer.status == 400 && answer.body == expected) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "expected " << message << " at " << field << ", got " << answer;
}

class PeriodActions : public testing::PeriodBookTest {
protected:
    Answer act(const std::string& book, const std::string& target, const json& body) {
        return call(&update_period, "POST", {{"book_id", book}, {"period_target", target}}, body);
    }

    // The body with an approval opened and approved for exactly this action and payload.
    json approved(const std::string& book, const std::string& action, const std::string& period, json payload) {
        // The right side is evaluated before the member is created, so the approval covers the
        // payload without approval_id. The payload is taken by value, which leaves the caller's
        // copy unchanged.
        payload["approval_id"] = approved_request(book, action, period, payload);
        return payload;
    }

    // Gives the verdict of the posting check for a date as text: "ok" when posting is allowed,
    // otherwise status, code and message.
    std::string lock(const std::string& book, const std::string& date) {
        return outcome([&] { ensure_posting_period_open(*db.conn, book, date, false); });
    }

    // Ordering by rowid lists the entries as they were written, so a test can check the sequence
    // and not just the presence of actions.
    std::vector<std::string> audit_trail(const std::string& book) {
        std::vector<std::string> rows;
        auto select = db.conn->prepare(
            "SELECT entity_type || '/' || action FROM audit_log WHERE book_id = ?1 ORDER BY rowid");
        select.bind(1, book);
        while (select.step()) rows.push_back(select.column_text(0));
        return rows;
    }
};

TEST_F(PeriodActions, AStrictBookSoftClosesClosesAndReopensOnlyWithApprovals) {
    add_book("s", "strict");
    add_fiscal_year("s", "2024-01-01", "2024-12-31");
    const std::string jan = period_starting("s", "2024-01-01");

    // In a strict book even a soft close needs an approval. The wording differs from the refusal
    // of a close below, which names the approval level as the cause.
    EXPECT_TRUE(is_validation(act("s", jan + ":softClose", json::object()), "approval_id is required", "approval_id"));
    Answer refused = act("s", jan + ":close", {{"checklist", {{"bank", true}}}});
    EXPECT_EQ(refused.message(), "approval_id is required for this action under current approval_level") << refused;
    EXPECT_EQ(period_status(jan), "open");

    const json soft = approved("s", "period.soft_close", jan, json::object());
    Answer done = act("s", jan + ":softClose", soft);
    ASSERT_EQ(done.status, 200) << done;
    EXPECT_EQ(done.body["status"], "soft_closed");
    // An approval is good for one action, so every later step in this test obtains a new one.
    EXPECT_EQ(approval_status(soft["approval_id"]), "consumed");
    // The last day of January still belongs to the period, so the lock applies to it.
    EXPECT_EQ(lock("s", "2024-01-31"), "400 PERIOD_SOFT_CLOSED: posting is blocked in a soft-closed period");

    // A soft-closed period can go straight to closed without being reopened in between.
    done = act("s", jan + ":close", approved("s", "period.close", jan, {{"checklist", {{"bank", true}}}}));
    ASSERT_EQ(done.status, 200) << done;
    EXPECT_EQ(done.body["status"], "closed");
    EXPECT_EQ(done.body["closed_by"], "authorized-client");
    EXPECT_TRUE(done.body["closed_at"].is_string());
    EXPECT_EQ(lock("s", "2024-01-15"), "400 PERIOD_CLOSED: posting is blocked in a closed period");

    // The approval matches this payload, blanks included, but a reason made of blanks is still
    // refused. The next attempt needs its own approval because its reason is different.
    EXPECT_TRUE(is_validation(act("s", jan + ":reopen", approved("s", "period.reopen", jan, {{"reason", "   "}})),
                              "reason is required", "reason"));
    done = act("s", jan + ":reopen", approved("s", "period.reopen", jan, {{"reason", "late invoice"}}));
    ASSERT_EQ(done.status, 200) << done;
    EXPECT_EQ(done.body["status"], "open");
    EXPECT_TRUE(done.body["closed_at"].is_null());
    EXPECT_TRUE(done.body["closed_by"].is_null());
    // The same date was refused while the period was closed, so the lock follows the current
    // status.
    EXPECT_EQ(lock("s", "2024-01-15"), "ok");
    EXPECT_EQ(count("SELECT COUNT(*) FROM close_runs"), 1);  // the reopen leaves the run
    // The close writes two entries, the period first and then its run. The refused attempts above
    // leave none.
    EXPECT_EQ(audit_trail("s"), (std::vector<std::string>{"period/soft_close", "period/close", "close_run/create",
                                                          "period/reopen"}));
}

TEST_F(PeriodActions, CloseChecksDraftsStatementLinesAndTrialBalanceBeforeTheChecklist) {
    add_book("l", "light");
    add_fiscal_year("l", "2024-01-01", "2024-12-31");
    add_account("l", "cash", "1000");
    add_account("l", "sales", "4000");
    const std::string feb = period_starting("l", "2024-02-01");
    // The checklist keys are out of order and the reason is padded with blanks on purpose; the
    // stored run at the end must show them sorted and trimmed.
    const json good = {{"checklist", {{"reviewed", true}, {"bank", {{"z", 1}, {"a", 2}}}}}, {"reason", "  month end "}};
    // The book is light, so these closes go through without an approval.
    auto close = [&](const json& body) { return act("l", feb + ":close", body); };

    // A draft on the last day blocks; one on the next day does not.
    const std::string draft = add_entry("l", "draft", "2024-02-29");
    add_entry("l", "draft", "2024-03-01");
    EXPECT_EQ(close(good).message(), "period cannot close while 1 draft entries remain in the period");
    // Only the draft inside the period is removed. The one dated 1 March stays in the table and
    // must not hold up the later closes.
    db.conn->exec("DELETE FROM journal_entries WHERE id = '" + draft + "'");

    // An unmatched line of an earlier period blocks too.
    add_bank_line("l", "cash", "2024-01-10");
    add_bank_line("l", "cash", "2024-01-11", "matched");
    add_bank_line("l", "cash", "2024-03-01");
    // Of the three lines only the one of 10 January counts: the second is matched and the third
    // falls after the period. There is no lower bound, so old unmatched lines keep blocking.
    EXPECT_EQ(close(good).message(), "period cannot close while 1 unmatched statement lines remain through 2024-02-29");
    db.conn->exec("UPDATE bank_statement_lines SET status = 'matched' WHERE statement_date = '2024-01-10'");

    // Debits are 100.005 and credits 100, a difference of 0.005, which is reported rounded to two
    // decimals as 0.01.
    add_entry("l", "posted", "2024-02-10", {{"cash", "100.005", "0"}, {"sales", "0", "100"}});
    Answer off = close(good);
    EXPECT_EQ(off.code(), "REPORT_NOT_RECONCILED");
    EXPECT_EQ(off.message(), "trial balance is out of balance by 0.01 as of 2024-02-29");
    add_entry("l", "posted", "2024-02-11", {{"sales", "0", "0.001"}});  // off by 0.004 now: rounds to zero

    // An explicit null is treated as a value of the wrong kind and gets the same message as an
    // empty or scalar checklist. Only leaving the member out gives "checklist is required".
    const std::pair<json, std::string> checklists[] = {
        {json::object(), "checklist must be a non-empty object or array"},
        {json::array(), "checklist must be a non-empty object or array"},
        {"done", "checklist must be a non-empty object or array"},
        {nullptr, "checklist must be a non-empty object or array"},
    };
    for (const auto& [checklist, message] : checklists)
        EXPECT_TRUE(is_validation(close({{"checklist", checklist}}), message, "checklist")) << checklist.dump();
    EXPECT_TRUE(is_validation(close(json::object()), "checklist is required", "checklist"));
    EXPECT_EQ(period_status(feb), "open");

    // This is the very body that was refused three times above; only the state of the book has
    // changed.
    Answer done = close(good);
    ASSERT_EQ(done.status, 200) << done;
    auto run = db.conn->prepare("SELECT checklist_json, reason, signed_off_by, signed_off_at, created_at FROM close_runs");
    ASSERT_TRUE(run.step());
    // Keys are sorted at every level, so z and a inside bank change places as well.
    EXPECT_EQ(run.column_text(0), R"({"bank":{"a":2,"z":1},"reviewed":true})");
    EXPECT_EQ(run.column_text(1), "month end");
    EXPECT_EQ(run.column_text(2), "authorized-client");
    // Sign-off, creation of the run and closing of the period all carry the same timestamp.
    EXPECT_EQ(run.column_text(3), run.column_text(4));
    EXPECT_EQ(run.column_text(3), done.body["closed_at"]);
}

TEST_F(PeriodActions, AnInvalidTransitionIsRefusedAfterTheGateAndLeavesTheApprovalUnused) {
    add_fiscal_year("b1", "2024-01-01", "2024-12-31");
    const std::string jan = period_starting("b1", "2024-01-01");
    // An array holding a single number is enough as a checklist; it has to be non-empty, whatever
    // its entries say.
    ASSERT_EQ(act("b1", jan + ":close", approved("b1", "period.close", jan, {{"checklist", {1}}})).status, 200);

    // The first approval is used up, so a new one is obtained. With it valid, the refusal can only
    // come from the status of the period.
    const json again = approved("b1", "period.close", jan, {{"checklist", {1}}});
    Answer refused = act("b1", jan + ":close", again);
    EXPECT_EQ(refused.code(), "PERIOD_TRANSITION_INVALID");
    EXPECT_EQ(refused.message(), "cannot close period while status is closed");
    // The refused close must not use up the approval.
    EXPECT_EQ(approval_status(again["approval_id"]), "approved");

    const json soft = approved("b1", "period.soft_close", jan, json::object());
    // The message spells the action as in the target suffix, softClose, while approvals name it
    // period.soft_close.
    EXPECT_EQ(act("b1", jan + ":softClose", soft).message(), "cannot softClose period while status is closed");

    const std::string feb = period_starting("b1", "2024-02-01");
    EXPECT_EQ(act("b1", feb + ":reopen", approved("b1", "period.reopen", feb, {{"reason", "r"}})).message(),
              "cannot reopen period while status is open");
}

TEST_F(PeriodActions, TheApprovalCoversTheReasonAndChecklist) {
    add_fiscal_year("b1", "2024-01-01", "2024-12-31");
    const std::string jan = period_starting("b1", "2024-01-01");
    ASSERT_EQ(act("b1", jan + ":close", approved("b1", "period.close", jan, {{"checklist", {1}}})).status, 200);
    json body = approved("b1", "period.reopen", jan, {{"reason", "approved reason"}});
    // The approval id stays valid, but the body no longer equals the payload that was approved.
    // Without this comparison an approval could be spent on a different reason.
    body["reason"] = "another reason";
    Answer refused = act("b1", jan + ":reopen", body);
    EXPECT_EQ(refused.code(), "APPROVAL_PAYLOAD_MISMATCH") << refused;
    EXPECT_EQ(period_status(jan), "closed");
}

TEST(SplitPeriodTarget, TakesTheExactSuffixOffTheEnd) {
    // Only the last suffix is taken off, so an id may itself contain colons: a:b:close gives a:b,
    // and p1:softClose:close gives p1:softClose. The suffix alone gives an empty id and is not
    // refused here.
    const std::tuple<const char*, const char*, const char*> cases[] = {
        {"p1:softClose", "p1", "softClose"}, {"p1:close", "p1", "close"},   {"p1:reopen", "p1", "reopen"},
        {"a:b:close", "a:b", "close"},       {":close", "", "close"},        {"p1:softClose:close", "p1:softClose", "close"},
    };
    for (const auto& [target, id, action] : cases) {
        const PeriodTarget split = split_period_target(target);
        EXPECT_EQ(split.period_id, id) << target;
        EXPECT_EQ(split.action, action) << target;
    }
    // The match is exact: other capitals, a trailing blank, the underscore spelling and an empty
    // target are all refused.
    for (const char* target : {"p1", "p1:Close", "p1:close ", "p1:soft_close", ""})
        EXPECT_TRUE(testing_support::raises_validation([&] { split_period_target(target); },
                                                       "period action suffix is required", "period_target"))
            << target;
}

TEST_F(PeriodActions, AnUnknownOrForeignPeriodIsNotFound) {
    add_book("b2", "light");
    add_fiscal_year("b2", "2024-01-01", "2024-12-31");
    const std::string foreign = period_starting("b2", "2024-01-01");
    // The first target is a real period of another book and the second has an empty id. Both must
    // end in the same 404.
    for (const std::string& target : {foreign + ":close", std::string(":close")}) {
        Answer answer = act("b1", target, {{"checklist", {1}}});
        EXPECT_EQ(answer.status, 404) << target;
        EXPECT_EQ(answer.code(), "PERIOD_NOT_FOUND") << target;
    }
    // A missing book is answered as a missing period on this route, whereas deleting a fiscal year
    // reports BOOK_NOT_FOUND.
    EXPECT_EQ(act("missing-book", foreign + ":close", {{"checklist", {1}}}).code(), "PERIOD_NOT_FOUND");
}

}  // namespace
}  // namespace corvane
