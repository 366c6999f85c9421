/*
 * Runs single and batch posting in-process against a fixture book, without a server. Single posts
 * pass the approval gate and then post_entry within one request; batch posts call the handler with
 * a JSON body and let it do both. The tests look at the returned entry first and then read the
 * journal, audit and approval tables, since a refused posting must leave its drafts and the number
 * series as they were.
 */
#include "routes/native_v1/journal/entry_posting.h"

#include <gtest/gtest.h>

#include "routes/handlers.h"
#include "routes/native_v1/journal/posting_fixture.h"

namespace corvane {
namespace {

using nlohmann::json;
using testing::error_of;
using testing::json_of;
using testing::PostingBook;

// Posts through the approval gate, as the :post action does.
JournalEntry approve_and_post(PostingBook& book, const std::string& id, const std::string& book_id = "b1") {
    // Approval and posting run in one in_request call and share its headers. The gate comes first
    // and gets no approval id, so this helper suits only books whose level lets the gate approve
    // by itself; a strict book demands an id.
    return book.in_request([&](const HeaderList& headers) {
        consume_or_auto_approval(book.conn(), headers, book_id, std::nullopt, "entry.post", id, json::object());
        return post_entry(book.conn(), book_id, id, headers);
    });
}

TEST(PostEntry, DraftsWithoutNumberDrawJournalNumbersInPostingOrder) {
    PostingBook book;
    const std::string first = book.create_draft();
    const std::string second = book.create_draft();

    // The younger draft is posted first, so its JVN-0001 shows that numbers follow posting and not
    // creation.
    JournalEntry posted = approve_and_post(book, second);
    EXPECT_EQ(posted["status"], "posted");
    EXPECT_EQ(posted["document_number"], "JVN-0001");
    EXPECT_EQ(posted["entry_no"], "JVN-0001");
    EXPECT_EQ(posted["policy_id"], "pol-1");
    EXPECT_EQ(posted["agent_id"], "tester");
    // The time differs from run to run, so only its presence as text is checked.
    EXPECT_TRUE(posted["posted_at"].is_string());
    EXPECT_EQ(approve_and_post(book, first)["document_number"], "JVN-0002");

    // Lines and dates stay as drafted; the audit row carries the posted entry.
    EXPECT_EQ(posted["lines"].size(), 2u);
    EXPECT_EQ(posted["lines"][0]["debit_source"], "100.00");
    // The row is compared as text with the returned entry, so both must hold the same fields in
    // the same form.
    EXPECT_EQ(book.text("SELECT after_json FROM audit_log WHERE action = 'post' AND entity_id = '" + second + "'"),
              posted.dump());
}

TEST(PostEntry, ADraftWithItsOwnNumberKeepsItAndLeavesTheSeriesAlone) {
    PostingBook book;
    json payload = testing::balanced_entry();
    payload["document_number"] = "MAN-7";
    const std::string own = book.create_draft(payload);
    JournalEntry posted = approve_and_post(book, own);
    EXPECT_EQ(posted["document_number"], "MAN-7");
    EXPECT_EQ(posted["entry_no"], "MAN-7");
    // The series still starts at its first number, so MAN-7 did not use one up.
    EXPECT_EQ(approve_and_post(book, book.create_draft())["document_number"], "JVN-0001");
}

TEST(PostEntry, RefusesWhatIsNotADraftOfTheBook) {
    PostingBook book;
    const std::string id = book.create_draft();
    approve_and_post(book, id);

    ApiError twice = error_of([&] { approve_and_post(book, id); });
    EXPECT_EQ(twice.status(), 400);
    EXPECT_EQ(twice.text(), "VALIDATION_FAILED: only draft entries can be posted");
    EXPECT_FALSE(twice.details().has_value());

    EXPECT_EQ(error_of([&] { approve_and_post(book, "missing"); }).text(), "ENTRY_NOT_FOUND: entry not found");
    const std::string draft = book.create_draft();
    // The draft exists, but in b1. Asking through b2 gives the same answer as an id that exists
    // nowhere.
    EXPECT_EQ(error_of([&] { approve_and_post(book, draft, "b2"); }).text(), "ENTRY_NOT_FOUND: entry not found");
}

TEST(PostEntry, TheDraftIsCheckedAgainAtPostingTime) {
    struct Case {
        const char* change;
        const char* expected;
    };
    const Case cases[] = {
        {"UPDATE periods SET status = 'closed' WHERE id = 'p01'", "PERIOD_CLOSED: posting is blocked in a closed period"},
        {"UPDATE periods SET status = 'soft_closed' WHERE id = 'p01'",
         "PERIOD_SOFT_CLOSED: posting is blocked in a soft-closed period"},
        {"UPDATE accounts SET status = 'inactive' WHERE id = 'equity'", "ACCOUNT_INACTIVE: account is inactive: equity"},
    };
    for (const Case& c : cases) {
        // A fresh book for each case keeps one change from reaching the next. The draft is made
        // before the change, while its period is open and its accounts active, so only the posting
        // can refuse.
        PostingBook book;
        const std::string id = book.create_draft();
        // Period states move by approved transitions in the service; the fixture sets them directly.
        book.conn().exec("DROP TRIGGER IF EXISTS trg_periods_require_governance_approval");
        book.conn().exec(c.change);
        EXPECT_EQ(error_of([&] { approve_and_post(book, id); }).text(), c.expected) << c.change;
        EXPECT_EQ(book.text("SELECT status FROM journal_entries WHERE id = '" + id + "'"), "draft") << c.change;
    }
}

TEST(BatchEntryIds, TrimmedInRequestOrderWithoutRepeats) {
    // Trimming does not reorder: " b " stays ahead of "a".
    EXPECT_EQ(read_batch_entry_ids(json{{"entry_ids", {" b ", "a"}}}), (std::vector<std::string>{"b", "a"}));
    // Repeats are looked for after trimming, so "a" and " a" clash, and a text of spaces counts as
    // no string at all.
    const std::pair<json, const char*> refusals[] = {
        {json::object(), "entry_ids must be a non-empty array"},
        {json{{"entry_ids", json::array()}}, "entry_ids must be a non-empty array"},
        {json{{"entry_ids", "a"}}, "entry_ids must be a non-empty array"},
        {json{{"entry_ids", {"a", 1}}}, "entry_ids must contain strings"},
        {json{{"entry_ids", {"a", "  "}}}, "entry_ids must contain strings"},
        {json{{"entry_ids", {"a", " a"}}}, "entry_ids cannot contain duplicates"},
        // The first offending element decides.
        {json{{"entry_ids", {"a", "a", ""}}}, "entry_ids cannot contain duplicates"},
    };
    for (const auto& [body, message] : refusals) {
        ApiError error = error_of([&] { read_batch_entry_ids(body); });
        EXPECT_EQ(error.text(), std::string("VALIDATION_FAILED: ") + message) << body.dump();
        ASSERT_TRUE(error.details().has_value());
        // The path names the whole array, even where a single element is at fault.
        EXPECT_EQ(error.details()->at(0).field_path, "entry_ids");
    }
}

TEST(BatchEntryIds, TheApprovalTargetIsTheSortedSet) {
    // Sorting is by byte value, which puts upper-case "B" before "a". The same set in another
    // order therefore gives the same target, and an approval fits it however the request lists the
    // ids.
    EXPECT_EQ(batch_post_approval_target({"b", "a", "B"}), "B,a,b");
    EXPECT_EQ(batch_post_approval_target({"only"}), "only");
}

// Googletest builds a new object for each test, so each one starts with its own book and an unused
// number series.
class BatchPost : public ::testing::Test {
protected:
    json batch_post(const json& body) {
        return json_of(book.call(&batch_post_entries, "POST", {{"book_id", "b1"}}, body));
    }
    std::string status_of(const std::string& id) {
        return book.text("SELECT status FROM journal_entries WHERE id = '" + id + "'");
    }
    PostingBook book;
};

TEST_F(BatchPost, PostsInRequestOrderUnderOneApprovalOfTheSortedSet) {
    const std::string a = book.create_draft();
    const std::string b = book.create_draft();
    // The id of b is padded to show that the handler works with the trimmed ids, for the entries
    // as well as for the approval target.
    json answer = batch_post({{"entry_ids", {" " + b + " ", a}}});
    ASSERT_EQ(answer["items"].size(), 2u);
    EXPECT_EQ(answer["items"][0]["id"], b);
    EXPECT_EQ(answer["items"][0]["document_number"], "JVN-0001");
    EXPECT_EQ(answer["items"][1]["id"], a);
    EXPECT_EQ(answer["items"][1]["document_number"], "JVN-0002");
    // Ids are generated, so which of the two sorts first is known only at run time.
    const std::string target = a < b ? a + "," + b : b + "," + a;
    EXPECT_EQ(book.count("SELECT COUNT(*) FROM approval_requests WHERE action = 'entry.batch_post' AND target_id = '" +
                         target + "' AND status = 'consumed'"),
              1);
}

TEST_F(BatchPost, OneRefusedEntryLeavesEveryDraftOfTheBatchUnposted) {
    const std::string a = book.create_draft();
    const std::string b = book.create_draft();
    const std::string posted = book.create_draft();
    // This posting takes JVN-0001 and writes the one audit row counted below.
    book.call(&batch_post_entries, "POST", {{"book_id", "b1"}}, json{{"entry_ids", {posted}}});

    // The posted entry stands last, so a and b are already handled when the refusal comes and have
    // to be undone.
    ApiError error = error_of([&] { batch_post({{"entry_ids", {a, b, posted}}}); });
    EXPECT_EQ(error.text(), "VALIDATION_FAILED: only draft entries can be posted");
    EXPECT_EQ(status_of(a), "draft");
    EXPECT_EQ(status_of(b), "draft");
    EXPECT_EQ(book.count("SELECT COUNT(*) FROM audit_log WHERE action = 'post'"), 1);
    // The numbers drawn for a and b went back with the rollback.
    EXPECT_EQ(batch_post({{"entry_ids", {a}}})["items"][0]["document_number"], "JVN-0002");
}

TEST_F(BatchPost, AStrictBookWantsAnApprovalBeforeAnyEntryIsTouched) {
    book.set_approval_level("strict");
    const std::string a = book.create_draft();
    ApiError error = error_of([&] { batch_post({{"entry_ids", {a}}}); });
    EXPECT_EQ(error.text(), "VALIDATION_FAILED: approval_id is required for this action under current approval_level");
    EXPECT_EQ(status_of(a), "draft");
}

TEST_F(BatchPost, AMissingBookIsReportedBeforeTheToken) {
    Request req;
    req.state = book.db.state.get();
    req.params = {{"book_id", "nope"}};
    // The idempotency key is the only header, so a handler that checked the token first would
    // answer with another error.
    req.headers = {{"Idempotency-Key", "k"}};
    req.json_body = json{{"entry_ids", {"x"}}};
    EXPECT_EQ(error_of([&] { batch_post_entries(req); }).text(), "BOOK_NOT_FOUND: book not found");
}

}  // namespace
}  // namespace corvane
