/*
 * Tests linking attachments to journal entries through the entry handlers, and looks at the
 * database as well as the reply. The add and remove helpers send an entry action, while a draft's
 * links can also be set through patch_entry. Link, attachment and audit rows are counted around
 * the calls, because a refused call must leave them as they were and removing the last link must
 * take the attachment row along. The last test needs no book and calls
 * normalize_attachment_ids_value directly.
 */
#include "routes/native_v1/attachments/attachment_links.h"

#include <gtest/gtest.h>
#include <spdlog/sinks/ringbuffer_sink.h>
#include <spdlog/spdlog.h>

#include <filesystem>
#include <fstream>

#include "routes/handlers.h"
#include "routes/native_v1/journal/posting_fixture.h"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::json_of;
using testing::PostingBook;

// The journal book with two posted entries; att-1 and att-2 are active, att-held is not.
class AttachmentLinks : public ::testing::Test {
protected:
    AttachmentLinks() : e1(book.create_posted()), e2(book.create_posted()) {}

    // The action travels in the path target, after the entry id and a colon, so one handler serves
    // both adding and removing.
    HttpResponse act(const std::string& entry, const std::string& action, const json& body) {
        return book.call(&mutate_entry, "POST", {{"book_id", "b1"}, {"entry_target", entry + ":" + action}}, body);
    }
    HttpResponse add(const std::string& entry, const json& ids) {
        return act(entry, "add-attachments", {{"attachment_ids", ids}});
    }
    HttpResponse remove(const std::string& entry, const json& ids) {
        return act(entry, "remove-attachments", {{"attachment_ids", ids}, {"reason", "wrong scan"}});
    }
    // "status CODE: message" of a refused call.
    std::string refused(const std::function<void()>& call) { return testing::outcome(call); }

    int64_t links(const std::string& entry) {
        return book.count("SELECT COUNT(*) FROM document_links WHERE entry_id = '" + entry + "'");
    }
    std::vector<std::string> audit_actions() {
        std::vector<std::string> actions;
        // The rowid follows the order of writing here, so back() gives the newest action.
        auto rows = book.conn().prepare("SELECT entity_type || ' ' || action FROM audit_log ORDER BY rowid");
        while (rows.step()) actions.push_back(rows.column_text(0));
        return actions;
    }
    int64_t audit_rows() { return book.count("SELECT COUNT(*) FROM audit_log"); }

    // Declared before e1 and e2, whose initialisers post entries in it.
    PostingBook book;
    std::string e1, e2;
};

TEST_F(AttachmentLinks, AddingLinksOnlyWhatIsNewUnderOneTimeStamp) {
    ASSERT_EQ(add(e1, {"att-2"}).status, 200);
    // Older by a day, so the order below never rests on two writes in one millisecond.
    book.conn().exec("UPDATE document_links SET created_at = '2000-01-01T00:00:00.000Z'");
    // Taken after the first add, so that only the later calls are counted.
    const int64_t audits = audit_rows();
    // Repeats and already linked ids are left out; new ones share one created_at.
    const json entry = json_of(add(e1, json::array({"att-1", "att-2"})));
    // att-2 comes first though it was sent second: the order follows the time of linking.
    EXPECT_EQ(entry["attachment_ids"], json::array({"att-2", "att-1"}));
    EXPECT_EQ(audit_rows(), audits + 1);
    EXPECT_EQ(audit_actions().back(), "journal_entry add_attachment");
    EXPECT_EQ(book.text("SELECT source_ref FROM document_links WHERE attachment_id = 'att-1'"), "manual:1");

    ASSERT_EQ(add(e1, json::array({"att-1", "att-2"})).status, 200);
    EXPECT_EQ(audit_rows(), audits + 1) << "nothing new: no row, no audit";
    EXPECT_EQ(links(e1), 2);
}

TEST_F(AttachmentLinks, RefusalsOfAdding) {
    add(e1, {"att-1"});
    book.conn().exec("UPDATE attachments SET retention_status = 'retained' WHERE id = 'att-1'");
    EXPECT_EQ(refused([&] { add(e1, {"att-1"}); }), "400 ATTACHMENT_RETAINED: attachment is not active: att-1")
        << "linked ids are checked too";
    // One unknown id refuses the whole call; the link count at the end shows that att-2 was not
    // linked either.
    EXPECT_EQ(refused([&] { add(e1, json::array({"att-2", "nope"})); }), "404 ATTACHMENT_NOT_FOUND: attachment not found: nope");
    EXPECT_EQ(refused([&] { add("missing", {"att-2"}); }), "404 ENTRY_NOT_FOUND: entry not found");
    EXPECT_EQ(refused([&] { add(e1, json::array()); }),
              "400 VALIDATION_FAILED: attachment_ids must contain at least one attachment id");
    EXPECT_EQ(refused([&] { act(e1, "add-attachments", json::object()); }),
              "400 VALIDATION_FAILED: attachment_ids must contain at least one attachment id");
    EXPECT_EQ(links(e1), 1);
}

TEST_F(AttachmentLinks, RemovingRequiresAReasonAndALinkAndRollsBackAsAWhole) {
    add(e1, json::array({"att-1", "att-2"}));
    EXPECT_EQ(refused([&] { act(e1, "remove-attachments", {{"attachment_ids", {"att-1"}}}); }),
              "400 VALIDATION_FAILED: reason is required");
    EXPECT_EQ(refused([&] { act(e1, "remove-attachments", {{"reason", "x"}}); }),
              "400 VALIDATION_FAILED: attachment_ids must contain at least one attachment id")
        << "the list is read before the reason";
    const int64_t audits = audit_rows();
    // The first id is unlinked (and deleted) before the second fails: all of it rolls back.
    EXPECT_EQ(refused([&] { remove(e1, json::array({"att-1", "att-held"})); }),
              "404 ATTACHMENT_LINK_NOT_FOUND: attachment is not linked to this entry");
    EXPECT_EQ(links(e1), 2);
    EXPECT_EQ(book.count("SELECT COUNT(*) FROM attachments WHERE id = 'att-1'"), 1);
    EXPECT_EQ(audit_rows(), audits);
}

TEST_F(AttachmentLinks, TheLastLinkTakesTheAttachmentWithIt) {
    add(e1, {"att-1"});
    add(e2, {"att-1"});
    // e2 still holds a link, so only e1's link goes and the attachment row stays.
    const json kept = json_of(remove(e1, {"att-1"}));
    EXPECT_EQ(kept["attachment_ids"], json::array());
    EXPECT_EQ(book.count("SELECT COUNT(*) FROM attachments WHERE id = 'att-1'"), 1) << "still linked to E2";

    const size_t before = audit_actions().size();
    remove(e2, {"att-1"});
    EXPECT_EQ(book.count("SELECT COUNT(*) FROM attachments WHERE id = 'att-1'"), 0);
    const std::vector<std::string> actions = audit_actions();
    // The attachment's own delete is audited before the entry's change, and both rows come from
    // one call. The cast is there because iterator offsets are signed.
    EXPECT_EQ(std::vector<std::string>(actions.begin() + static_cast<long>(before), actions.end()),
              (std::vector<std::string>{"attachment delete", "journal_entry remove_attachment"}));
    // The link is already gone when the attachment's state is recorded, so the count is 0 and not
    // 1.
    EXPECT_EQ(book.text("SELECT json_extract(before_json, '$.linked_document_count') FROM audit_log "
                        "WHERE action = 'delete'"),
              "0");
}

TEST_F(AttachmentLinks, AFileOutsideTheEvidenceFolderOutlivesItsRow) {
    const fs::path foreign = book.db.dir.path() / "not-evidence.pdf";
    std::ofstream(foreign) << "someone else's file";
    auto uri = book.conn().prepare("UPDATE attachments SET uri = ?1 WHERE id = 'att-2'");
    uri.bind(1, "file://" + foreign.string());
    uri.run();
    add(e1, {"att-2"});

    auto sink = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(16);
    sink->set_pattern("%l %v");
    auto saved = spdlog::default_logger();
    // The warning is expected on the default logger, so that one is swapped for a logger that
    // writes to the ring buffer, for this one removal only.
    spdlog::set_default_logger(std::make_shared<spdlog::logger>("links-test", sink));
    const int status = remove(e1, {"att-2"}).status;
    // Put back before the checks, since a failed ASSERT returns from the test at once.
    spdlog::set_default_logger(saved);

    EXPECT_EQ(status, 200);
    EXPECT_EQ(book.count("SELECT COUNT(*) FROM attachments WHERE id = 'att-2'"), 0);
    EXPECT_TRUE(fs::exists(foreign));
    // Each formatted line ends in a newline, which the expected text therefore includes. The
    // pattern leaves just level and message, without a time that would change from run to run.
    const std::vector<std::string> lines = sink->last_formatted();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], "warning attachment att-2 deleted; its file lies outside the book's evidence folder and was kept\n");
}

TEST_F(AttachmentLinks, ADraftUpdateKeepsItsLinksUnlessItListsThem) {
    json payload = testing::balanced_entry();
    payload["attachment_ids"] = {"att-1"};
    const std::string draft = book.create_draft(payload);
    add(draft, {"att-2"});
    auto patch = [&](const json& body) {
        return json_of(book.call(&patch_entry, "PATCH", {{"book_id", "b1"}, {"entry_target", draft}}, body));
    };
    // A missing attachment_ids leaves the links alone, even that of att-2, which came from the
    // action and not from the draft's payload.
    payload.erase("attachment_ids");
    payload["external_doc_ids"] = {"ext-1"};
    json entry = patch(payload);
    EXPECT_EQ(entry["attachment_ids"], json::array({"att-1", "att-2"}));
    EXPECT_EQ(entry["external_doc_ids"], json::array({"ext-1"}));

    // A list that is present becomes the whole set, so att-1 is unlinked.
    payload["attachment_ids"] = {"att-2"};
    EXPECT_EQ(patch(payload)["attachment_ids"], json::array({"att-2"}));
    // An empty list is not the same as a missing one: it removes all the draft's links.
    // external_doc_ids is still in the payload and keeps its value.
    payload["attachment_ids"] = json::array();
    entry = patch(payload);
    EXPECT_EQ(entry["attachment_ids"], json::array());
    EXPECT_EQ(entry["external_doc_ids"], json::array({"ext-1"}));
}

TEST(AttachmentIdsValue, TemplatesKeepTrimmedIds) {
    const json list = json::array({" a ", "b"});
    EXPECT_EQ(normalize_attachment_ids_value(&list), json::array({"a", "b"}));
    // No value at all, given as a null pointer, and a JSON null both count as an empty list and
    // are not refused.
    EXPECT_EQ(normalize_attachment_ids_value(nullptr), json::array());
    const json null_value = nullptr;
    EXPECT_EQ(normalize_attachment_ids_value(&null_value), json::array());
    // Duplicates are looked for after trimming, so the two texts clash although they differ by a
    // space.
    const json repeated = json::array({"a", " a"});
    EXPECT_EQ(testing::outcome([&] { normalize_attachment_ids_value(&repeated); }),
              "400 VALIDATION_FAILED: duplicate values are not allowed");
}

}  // namespace
}  // namespace corvane
