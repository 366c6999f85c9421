/*
 * Tests the route that acts on a journal entry, where the end of the target names the action and
 * the text before it is the entry id. The first two tests cover that split alone; the others go
 * through mutate_entry and check the answer, the entry's stored status or what a refused request
 * leaves in the database. Reversal gets the most cases, since the approval level, the entry's
 * source type and its source reference all decide whether it goes through.
 */
#include "routes/native_v1/journal/entry_actions.h"

#include <gtest/gtest.h>

#include "routes/handlers.h"
#include "routes/native_v1/journal/posting_fixture.h"

namespace corvane {
namespace {

TEST(EntryActionTarget, TheSuffixDecidesAndTheRestIsTheEntryIdVerbatim) {
    struct Case {
        const char* target;
        EntryAction action;
        const char* entry_id;
    };
    const Case cases[] = {
        {"e-1:post", EntryAction::post, "e-1"},
        {"e-1:reverse", EntryAction::reverse, "e-1"},
        {"e-1:add-attachments", EntryAction::add_attachments, "e-1"},
        {"e-1:remove-attachments", EntryAction::remove_attachments, "e-1"},
        // Only the suffix is cut: colons and blanks inside the id stay.
        {"a:b:post", EntryAction::post, "a:b"},
        {" e-1 :reverse", EntryAction::reverse, " e-1 "},
        {":post", EntryAction::post, ""},
    };
    for (const Case& c : cases) {
        const MatchedAction parsed = match_action_suffix(entry_action_route(), c.target);
        EXPECT_EQ(static_cast<EntryAction>(parsed.rule->action), c.action) << c.target;
        EXPECT_EQ(parsed.id, c.entry_id) << c.target;
    }
}

TEST(EntryActionTarget, AnUnknownOrMissingSuffixIsRefusedAtEntryTarget) {
    // The match is exact to the last character: upper case, a trailing blank or more path after
    // the action all fail, as does a plain id with no suffix.
    for (const char* target : {"e-1", "e-1:POST", "e-1:void", "e-1:post ", "e-1:reverse/x", ""}) {
        ApiError error = testing::error_of([&] { match_action_suffix(entry_action_route(), target); });
        EXPECT_EQ(error.code(), "VALIDATION_FAILED") << target;
        EXPECT_EQ(error.message(),
                  "POST entry route requires :post, :reverse, :add-attachments, or :remove-attachments suffix")
            << target;
        // Asserted, not expected, because the next line reads through the optional.
        ASSERT_TRUE(error.details().has_value()) << target;
        EXPECT_EQ(error.details()->at(0).field_path, "entry_target") << target;
    }
}


using nlohmann::json;
using testing::error_of;
using testing::json_of;
using testing::PostingBook;

class EntryActions : public ::testing::Test {
protected:
    // Without a body the call passes none at all, not an empty object. The key is the idempotency
    // key; tests that leave it empty do not look at replay.
    HttpResponse act(const std::string& target, std::optional<json> body = std::nullopt, const std::string& key = "") {
        return book.call(&mutate_entry, "POST", {{"book_id", "b1"}, {"entry_target", target}}, std::move(body), key);
    }
    std::string status_of(const std::string& id) {
        return book.text("SELECT status FROM journal_entries WHERE id = '" + id + "'");
    }
    PostingBook book;
};

TEST_F(EntryActions, PostWithoutABodyPostsTheDraftAndARepeatReplays) {
    const std::string id = book.create_draft();
    HttpResponse first = act(id + ":post", std::nullopt, "post-key");
    ASSERT_EQ(first.status, 200);
    EXPECT_EQ(json_of(first)["document_number"], "JVN-0001");
    // Same key, target and body: the stored answer comes back byte for byte. Posting anew would
    // have to deal with an entry that is no longer a draft.
    EXPECT_EQ(act(id + ":post", std::nullopt, "post-key").body, first.body);
    // Another body under a used key is reported as a conflict, not as an attempt to post an entry
    // already posted.
    EXPECT_EQ(error_of([&] { act(id + ":post", json{{"note", 1}}, "post-key"); }).code(), "IDEMPOTENCY_CONFLICT");
    // The same key on another action is another request.
    book.set_approval_level("light");
    EXPECT_EQ(act(id + ":reverse", json{{"reversal_date", "2024-01-20"}}, "post-key").status, 200);
    EXPECT_EQ(status_of(id), "reversed");
}

TEST_F(EntryActions, ReverseReturnsTheNewEntryAndKeepsApprovalIdOutOfThePayload) {
    book.set_approval_level("light");
    const std::string id = book.create_posted();
    HttpResponse answer = act(id + ":reverse", json{{"reversal_date", "2024-01-20"}, {"reason", "typo"}});
    ASSERT_EQ(answer.status, 200);
    const json reversal = json_of(answer);
    EXPECT_EQ(reversal["reverses_entry_id"], id);
    EXPECT_EQ(reversal["description"], "typo");
    EXPECT_EQ(status_of(id), "reversed");
    // The entry is reversed by now, yet the complaint is about the blank approval_id, so that
    // field is read before the entry's state is judged.
    EXPECT_EQ(error_of([&] { act(id + ":reverse", json{{"reversal_date", "2024-01-20"}, {"approval_id", " "}}); })
                  .text(),
              "VALIDATION_FAILED: must not be empty");
}

TEST_F(EntryActions, AWorkflowEntryIsRefusedBeforeAnyApprovalIsConsumed) {
    book.set_approval_level("light");
    json payload = testing::balanced_entry();
    payload["source_type"] = "recognition_schedule";
    const std::string id = book.create_posted(payload);
    ApiError error = error_of([&] { act(id + ":reverse", json{{"reversal_date", "2024-01-20"}}); });
    EXPECT_EQ(error.code(), "ENTRY_REVERSE_USE_RECOGNITION_SCHEDULE_WORKFLOW");
    // No row for entry.reverse may exist: the source type has to be checked before the approval
    // step leaves its mark.
    EXPECT_EQ(book.count("SELECT COUNT(*) FROM approval_requests WHERE action = 'entry.reverse'"), 0);
    EXPECT_EQ(status_of(id), "posted");
}

TEST_F(EntryActions, ReversingADraftFailsInTheReversalAfterTheApprovalStep) {
    book.set_approval_level("light");
    const std::string id = book.create_draft();
    // With the light level no approval stands in the way, so it is the draft status that stops the
    // reversal.
    EXPECT_EQ(error_of([&] { act(id + ":reverse", json{{"reversal_date", "2024-01-20"}}); }).code(),
              "REVERSAL_NOT_ALLOWED");
}

TEST_F(EntryActions, AStrictBookWantsAnApprovalForReversal) {
    book.set_approval_level("strict");
    const std::string id = book.create_posted();
    EXPECT_EQ(error_of([&] { act(id + ":reverse", json{{"reversal_date", "2024-01-20"}}); }).text(),
              "VALIDATION_FAILED: approval_id is required for this action under current approval_level");
    EXPECT_EQ(status_of(id), "posted");
}

// A hand-made entry of a run source type belongs to no run: it is reversed like any other
// and no run changes.
TEST_F(EntryActions, ARunSourceTypeWithoutItsRunIsReversedPlainly) {
    book.set_approval_level("light");
    for (const char* source_type : {"tax_posting", "fx_remeasurement"}) {
        json payload = testing::balanced_entry();
        payload["source_type"] = source_type;
        const std::string id = book.create_posted(payload);
        act(id + ":reverse", json{{"reversal_date", "2024-01-20"}});
        EXPECT_EQ(status_of(id), "reversed") << source_type;
        EXPECT_EQ(book.count("SELECT COUNT(*) FROM audit_log WHERE action = 'reverse'"), 0) << source_type;
    }
}

// A credit note whose reference names no document cannot restore one: the reversal is
// taken back whole.
TEST_F(EntryActions, ACreditNoteNamingNoDocumentIsNotReversed) {
    book.set_approval_level("light");
    // Three ways to name nothing: a reference of another kind, one that stops before the number,
    // and a well-formed one for an invoice that does not exist. The last is a plain not found,
    // 404; the others answer 500.
    for (const char* source_ref : {"manual:1", "credit-note:invoice", "credit-note:invoice:INV-9999"}) {
        json payload = testing::balanced_entry();
        payload["source_type"] = "credit_note";
        payload["source_ref"] = source_ref;
        const std::string id = book.create_posted(payload);
        // Taken after the original is posted, because each round adds one; an equal count later
        // proves no reversing entry was left.
        const int64_t entries = book.count("SELECT COUNT(*) FROM journal_entries");
        ApiError error = error_of([&] { act(id + ":reverse", json{{"reversal_date", "2024-01-20"}}); });
        EXPECT_EQ(error.status(), std::string_view(source_ref).ends_with("9999") ? 404 : 500) << source_ref;
        EXPECT_EQ(status_of(id), "posted") << source_ref;
        EXPECT_EQ(book.count("SELECT COUNT(*) FROM journal_entries"), entries) << source_ref;
    }
}

TEST_F(EntryActions, AttachmentActionsCheckTheBookBeforeTheirPayload) {
    const std::string id = book.create_draft();
    for (const char* action : {":add-attachments", ":remove-attachments"})
        EXPECT_EQ(error_of([&] {
                      // No body is sent, so a payload check running first would give another error
                      // than BOOK_NOT_FOUND.
                      book.call(&mutate_entry, "POST", {{"book_id", "nope"}, {"entry_target", id + action}});
                  }).code(),
                  "BOOK_NOT_FOUND")
            << action;
    const json linked = json_of(act(id + ":add-attachments", json{{"attachment_ids", {"att-1"}}}));
    EXPECT_EQ(linked["attachment_ids"], json::array({"att-1"}));
    EXPECT_EQ(linked["status"], "draft") << "a draft takes evidence and stays a draft";
}

}  // namespace
}  // namespace corvane
