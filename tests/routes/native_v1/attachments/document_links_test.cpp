/*
 * Checks how stored links become attachment fields on documents, and how adding or removing
 * attachments through a document acts on its journal entry. The first fixture writes link rows
 * straight into the database and reads them back through the loading and attaching functions. The
 * second stores invoices and sends each action through the idempotent write frame, with a small
 * reader standing in for a document route. Both build on PostingBook, whose book 'b1' must exist
 * before entries can be posted or rows added.
 */
#include <gtest/gtest.h>

#include "routes/native_v1/attachments/attachment_links.h"
#include "routes/native_v1/attachments/document_attachment_action.h"
#include "routes/native_v1/attachments/document_link_fields.h"
#include "routes/native_v1/journal/posting_fixture.h"

namespace corvane {
namespace {

using nlohmann::json;
using testing::PostingBook;

// A nullopt is stored as NULL, so a row can carry an attachment, an external document id, or both.
// The book is fixed to 'b1', and the arguments are bound in the order of ?1 to ?5.
void insert_link(db::Connection& conn, const std::string& id, const std::string& entry,
                 const std::optional<std::string>& attachment, const std::optional<std::string>& external,
                 const std::string& created_at) {
    auto insert = conn.prepare(R"(
        INSERT INTO document_links (id, book_id, entry_id, attachment_id, external_doc_id, source_ref, created_at)
        VALUES (?1, 'b1', ?2, ?3, ?4, 'ref', ?5))");
    insert.bind_all(id, entry, attachment, external, created_at);
    insert.run();
}

class DocumentLinks : public ::testing::Test {
protected:
    // The rows for e1 are arranged so that time order differs from id order: att-2 is dated
    // February and att-1 March, though l1 sorts before l2. Entry e2 has an external document and
    // no attachment.
    DocumentLinks() : e1(book.create_posted()), e2(book.create_posted()) {
        insert_link(book.conn(), "l2", e1, "att-2", std::nullopt, "2024-02-01T00:00:00.000Z");
        insert_link(book.conn(), "l1", e1, "att-1", std::nullopt, "2024-03-01T00:00:00.000Z");
        insert_link(book.conn(), "l3", e1, std::nullopt, "EXT-9", "2024-01-01T00:00:00.000Z");
        insert_link(book.conn(), "l4", e2, std::nullopt, "EXT-1", "2024-01-01T00:00:00.000Z");
    }
    // Must stay declared before e1 and e2: members are initialised in declaration order, and both
    // ids come from calls on the book.
    PostingBook book;
    std::string e1, e2;
};

TEST_F(DocumentLinks, DocumentsShowTheLinksOfTheirEntryInLinkOrder) {
    // The documents cover an entry id with blanks around it, a stale attachment_ids value to be
    // replaced, two documents sharing one entry, a null entry and a missing one.
    std::vector<json> documents = {
        {{"id", "d1"}, {"journal_entry_id", " " + e1 + " "}, {"attachment_ids", "stale"}},
        {{"id", "d2"}, {"journal_entry_id", e1}},
        {{"id", "d3"}, {"journal_entry_id", e2}},
        {{"id", "d4"}, {"journal_entry_id", nullptr}},
        {{"id", "d5"}},
    };
    // Ids come out trimmed and in document order. Null and absent ones are skipped and repeats are
    // kept, so five documents give three ids.
    EXPECT_EQ(collect_journal_entry_ids(documents), (std::vector<std::string>{e1, e1, e2}));
    attach_document_attachment_fields(book.conn(), "b1", documents);
    EXPECT_EQ(documents[0]["attachment_ids"], json::array({"att-2", "att-1"}));
    EXPECT_EQ(documents[1]["attachment_ids"], json::array({"att-2", "att-1"}));
    // Document d3 has an entry whose one link is external, while d4 and d5 have no entry at all.
    // All three get an empty array, and this function adds no external_doc_ids field.
    for (size_t i = 2; i < documents.size(); ++i) {
        EXPECT_EQ(documents[i]["attachment_ids"], json::array()) << i;
        EXPECT_FALSE(documents[i].contains("external_doc_ids")) << i;
    }

    // This variant takes payloads loaded beforehand and fills both fields. An entry without links,
    // here "none", gets empty arrays rather than absent fields.
    std::vector<json> items = {{{"journal_entry_id", e2}}, {{"journal_entry_id", "none"}}};
    attach_document_link_fields(items, load_document_link_payloads(book.conn(), "b1", {e2, "none"}));
    EXPECT_EQ(items[0], (json{{"journal_entry_id", e2}, {"attachment_ids", json::array()},
                              {"external_doc_ids", {"EXT-1"}}}));
    EXPECT_EQ(items[1]["external_doc_ids"], json::array());

    // The second element is a JSON array and cannot take fields, so the call must fail with an
    // internal error.
    std::vector<json> not_objects = {{{"journal_entry_id", e1}}, json::array()};
    EXPECT_EQ(testing::outcome([&] { attach_document_attachment_fields(book.conn(), "b1", not_objects); }),
              "500 INTERNAL_ERROR: document payload must be a JSON object");
    EXPECT_TRUE(load_document_link_payloads(book.conn(), "b2", {e1}).empty()) << "another book sees none";
}

TEST_F(DocumentLinks, ListsBeyondTheParameterLimitAreReadInChunks) {
    // Links on many entries that exist only as ids: the references are not what is tested.
    book.conn().exec("PRAGMA foreign_keys = OFF");
    // The recursive query numbers the entries 1 to 40000, more than the 32766 parameters SQLite
    // binds in one statement by default. Attachment ids repeat in a cycle of seven.
    book.conn().exec(R"(
        WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 40000)
        INSERT INTO document_links (id, book_id, entry_id, attachment_id, external_doc_id, source_ref, created_at)
        SELECT 'bulk-' || i, 'b1', 'entry-' || i, 'att-' || (i % 7), NULL, 'ref', 't' FROM n)");
    std::vector<std::string> ids;
    // The ids are asked for in descending order and entry-5 is added once more, so 40001 requested
    // ids must give 40000 payloads.
    for (int i = 40000; i >= 1; --i) ids.push_back("entry-" + std::to_string(i));
    ids.push_back("entry-5");
    const auto payloads = load_document_link_payloads(book.conn(), "b1", ids);
    EXPECT_EQ(payloads.size(), 40000u);
    // 12 % 7 is 5, hence att-5.
    EXPECT_EQ(payloads.at("entry-12").attachment_ids, (std::vector<std::string>{"att-5"}));
    EXPECT_EQ(payloads.at("entry-5").attachment_ids.size(), 1u) << "a repeated id reads its links once";
}

// An invoice kind over fixture rows: the document routes plug in their own readers.
json read_fixture_invoice(db::Connection& conn, std::string_view book_id, std::string_view id) {
    auto select = conn.prepare("SELECT id, status, journal_entry_id FROM invoices WHERE book_id = ?1 AND id = ?2");
    select.bind_all(book_id, id);
    // Throwing here is what gives an unknown invoice its own 404 code in the refusal test.
    if (!select.step()) throw ApiError::not_found("INVOICE_NOT_FOUND", "invoice not found");
    std::vector<json> documents = {{{"id", select.column_text(0)},
                                    {"status", select.column_text(1)},
                                    {"journal_entry_id", select.is_null(2) ? json(nullptr)
                                                                           : json(select.column_text(2))}}};
    // The columns are already copied into JSON at this point, so the statement can be reset before
    // the link query uses the same connection.
    select.reset();
    attach_document_attachment_fields(conn, book_id, documents);
    return documents[0];
}

// Hands the action a pointer to the reader, so the action needs no knowledge of the invoices
// table.
constexpr DocumentAttachmentKind kFixtureInvoice{"invoice", "invoice", &read_fixture_invoice};

class DocumentAttachmentAction : public ::testing::Test {
protected:
    // The customer is inserted first because both invoices refer to it. inv-1 points at a posted
    // entry, while inv-draft has none and serves the refusals.
    DocumentAttachmentAction() : entry(book.create_posted()) {
        book.conn().exec(R"(
            INSERT INTO customers (id, book_id, code, name, created_at, updated_at)
            VALUES ('cust', 'b1', 'C1', 'Client', 't', 't'))");
        auto invoices = book.conn().prepare(R"(
            INSERT INTO invoices (id, book_id, customer_id, invoice_number, issue_date, due_date, currency,
                amount_total, amount_due, status, journal_entry_id, created_at, updated_at)
            VALUES ('inv-1', 'b1', 'cust', 'INV-0001', '2024-01-15', '2024-02-15', 'USD', '100.00', '100.00',
                    'open', ?1, 't', 't'),
                   ('inv-draft', 'b1', 'cust', 'INV-0002', '2024-01-15', '2024-02-15', 'USD', '5.00', '5.00',
                    'draft', NULL, 't', 't'))");
        invoices.bind(1, entry);
        invoices.run();
    }

    // One action as its route runs it: inside the write frame, with its own key.
    HttpResponse run(const std::string& invoice, AttachmentChange change, const json& body) {
        Request req;
        req.method = "POST";
        req.state = book.db.state.get();
        // Each call gets a fresh key: k1, k2 and so on. With a reused key a repeated action would
        // be answered from the stored response and never run again.
        req.headers = {{"Authorization", "Bearer journal-writer"}, {"Idempotency-Key", "k" + std::to_string(++keys_)}};
        req.json_body = body;
        return idempotent_json_write(req, "POST /v1/books/b1/invoices/" + invoice, Scope::draft_write, [&](Tx& tx) {
            return document_attachment_action(tx, kFixtureInvoice, change, "b1", invoice, body,
                                              HeldFolder::open_path(book.db.dir.path() / "evidence", true));
        });
    }
    // Filters on the invoice type so that audit rows about other kinds of record do not disturb
    // the count.
    int64_t invoice_audits() { return book.count("SELECT COUNT(*) FROM audit_log WHERE entity_type = 'invoice'"); }

    PostingBook book;
    std::string entry;
    int keys_ = 0;
};

TEST_F(DocumentAttachmentAction, LinksOnTheDocumentsEntryAndAuditsOnlyAChange) {
    const json linked = testing::json_of(run("inv-1", AttachmentChange::add, {{"attachment_ids", {"att-1"}}}));
    EXPECT_EQ(linked["attachment_ids"], json::array({"att-1"}));
    EXPECT_EQ(invoice_audits(), 1);
    EXPECT_EQ(book.text("SELECT action FROM audit_log WHERE entity_type = 'invoice'"), "add_attachment");
    EXPECT_EQ(book.text("SELECT attachment_id FROM document_links WHERE entry_id = '" + entry + "'"), "att-1");

    // The request is the same as before but has a new key, so the action really runs, finds the
    // link in place and still answers 200.
    EXPECT_EQ(run("inv-1", AttachmentChange::add, {{"attachment_ids", {"att-1"}}}).status, 200);
    EXPECT_EQ(invoice_audits(), 1) << "already linked: the document did not change";

    const json unlinked = testing::json_of(
        run("inv-1", AttachmentChange::remove, {{"attachment_ids", {"att-1"}}, {"reason", "duplicate"}}));
    EXPECT_EQ(unlinked["attachment_ids"], json::array());
    EXPECT_EQ(invoice_audits(), 2);
    // The invoice's entry held the last link, so removing it deleted the attachment row as well.
    EXPECT_EQ(book.count("SELECT COUNT(*) FROM attachments WHERE id = 'att-1'"), 0);
}

TEST_F(DocumentAttachmentAction, RefusalsInTheirOrder) {
    struct Case {
        std::string invoice;
        AttachmentChange change;
        json body;
        std::string expected;
    };
    // The draft invoice shows the order of the checks: without a reason a removal gets 400, and
    // with one it gets 409. A missing reason is thus found before the posting state is looked at.
    const Case cases[] = {
        {"inv-draft", AttachmentChange::add, {{"attachment_ids", {"att-1"}}},
         "409 SUBLEDGER_NOT_POSTED: invoice must be posted before attachments can be added"},
        {"inv-draft", AttachmentChange::remove, {{"attachment_ids", {"att-1"}}, {"reason", "x"}},
         "409 SUBLEDGER_NOT_POSTED: invoice must be posted before attachments can be removed"},
        {"inv-draft", AttachmentChange::remove, {{"attachment_ids", {"att-1"}}},
         "400 VALIDATION_FAILED: reason is required"},
        {"nope", AttachmentChange::add, {{"attachment_ids", {"att-1"}}}, "404 INVOICE_NOT_FOUND: invoice not found"},
        {"inv-1", AttachmentChange::remove, {{"attachment_ids", {"att-2"}}, {"reason", "x"}},
         "404 ATTACHMENT_LINK_NOT_FOUND: attachment is not linked to this entry"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(testing::outcome([&] { run(c.invoice, c.change, c.body); }), c.expected) << c.body.dump();
    // All cases run on the same book, so one count at the end shows that no refusal left an
    // invoice audit row.
    EXPECT_EQ(invoice_audits(), 0);
}

}  // namespace
}  // namespace corvane
