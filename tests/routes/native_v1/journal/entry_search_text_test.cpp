// The kept search texts of entries: every journal writer leaves the text the list layer
// would build from the entry read in full, and any later change to the entry, its lines or
// its links, by whatever path, forgets it.
#include "routes/native_v1/journal/entry_search_text.h"

#include <gtest/gtest.h>

#include <tuple>

#include "state/entry_search_texts.h"

#include <functional>
#include <optional>
#include <string>

#include "routes/handlers.h"
#include "routes/native_v1/book_policies/approval_gate.h"
#include "routes/native_v1/journal/entry_posting.h"
#include "routes/native_v1/journal/entry_reversal.h"
#include "routes/native_v1/journal/entry_list_routes.h"
#include "routes/native_v1/journal/entry_writer.h"
#include "routes/native_v1/journal/posting_fixture.h"
#include "routes/native_v1/lists/resource_list.h"
#include "routes/native_v1/tax_engine/document_tax_replacement.h"

namespace corvane {
namespace entry_search_text_test {

using nlohmann::json;
using testing::PostingBook;

// Gives nullopt when the entry has no row at all, so a forgotten text can be told apart from one
// that is kept but empty.
std::optional<std::string> kept_text(db::Connection& conn, const std::string& id) {
    auto select = conn.prepare("SELECT search_text FROM journal_entry_search_texts WHERE entry_id = ?1");
    select.bind(1, id);
    return select.step() ? std::optional<std::string>(select.column_text(0)) : std::nullopt;
}

// Every entry of the book keeps exactly the text of the entry as it now reads.
void expect_every_text_current(PostingBook& book) {
    auto ids = book.conn().prepare("SELECT id FROM journal_entries WHERE book_id = 'b1'");
    while (ids.step()) {
        const std::string id = ids.column_text(0);
        // The expected text is built from a fresh full read of the entry. Comparing an optional
        // with a string also fails when no row is kept, so a forgotten text is reported here just
        // as a stale one is.
        EXPECT_EQ(kept_text(book.conn(), id), value_search_blob(get_entry_from_conn(book.conn(), "b1", id))) << id;
    }
}

TEST(EntrySearchText, EveryJournalWriterKeepsTheTextOfTheEntryAsItNowReads) {
    PostingBook book;
    book.set_approval_level("light");
    json payload = testing::balanced_entry();
    // With an attachment the entry has a document link, so the comparison covers links as well as
    // the entry and its lines.
    payload["attachment_ids"] = {"att-1"};
    const std::string draft = book.create_draft(payload);
    expect_every_text_current(book);

    payload["description"] = "Edited Draft";
    payload["lines"][0]["description"] = "Edited Line";
    book.in_request([&](const HeaderList& headers) { return update_draft_entry(book.conn(), "b1", draft, payload, headers); });
    expect_every_text_current(book);
    // The payload says "Edited Line" but the lookup is in lower case, because the kept text is
    // lower-cased. Finding the words of a line also shows that the edit reached the text through
    // the lines, not just through the entry's own description.
    EXPECT_NE(kept_text(book.conn(), draft)->find("edited line"), std::string::npos);

    book.in_request([&](const HeaderList& headers) {
        consume_or_auto_approval(book.conn(), headers, "b1", std::nullopt, "entry.post", draft, json::object());
        return post_entry(book.conn(), "b1", draft, headers);
    });
    expect_every_text_current(book);

    const std::string posted = book.create_posted();
    book.in_request([&](const HeaderList& headers) {
        consume_or_auto_approval(book.conn(), headers, "b1", std::nullopt, "entry.reverse", posted, json::object());
        return reverse_entry(book.conn(), "b1", posted, {{"reversal_date", "2024-01-20"}}, headers);
    });
    expect_every_text_current(book);
    // Three rows for three entries: the draft that was edited and then posted, the entry posted on
    // its own, and its reversal. Editing and posting replaced the first entry's row and did not
    // add another.
    EXPECT_EQ(book.conn().query_int64("SELECT COUNT(*) FROM journal_entry_search_texts"), 3);
}

TEST(EntrySearchText, AnyChangeToTheEntryItsLinesOrItsLinksForgetsItsText) {
    struct Change {
        const char* what;
        const char* sql;  // ?1 the changed entry, ?2 another one
        // Set for a move, where the row leaves one entry and joins the other: both entries then
        // read differently, so both texts must go.
        bool touches_other = false;
    };
    // The statements run as plain SQL, past the journal's writers, so forgetting a text cannot
    // depend on a writer remembering to do it. Lines and links are each added, changed, moved and
    // removed.
    const Change changes[] = {
        {"entry updated", "UPDATE journal_entries SET description = 'x' WHERE id = ?1"},
        {"entry deleted",
         "DELETE FROM document_links WHERE entry_id = ?1; DELETE FROM journal_lines WHERE entry_id = ?1;"
         "DELETE FROM journal_entries WHERE id = ?1"},
        {"line added",
         "INSERT INTO journal_lines (id, entry_id, line_no, account_id, source_currency, exchange_rate, debit_source, "
         "credit_source, debit_functional, credit_functional) VALUES ('new-line', ?1, 9, 'cash', 'USD', '1', '1', "
         "'0', '1', '0')"},
        {"line changed", "UPDATE journal_lines SET description = 'x' WHERE entry_id = ?1"},
        {"line moved", "UPDATE journal_lines SET entry_id = ?2, line_no = 7 WHERE entry_id = ?1 AND line_no = 1", true},
        {"line removed", "DELETE FROM journal_lines WHERE entry_id = ?1 AND line_no = 1"},
        {"link added",
         "INSERT INTO document_links (id, book_id, entry_id, external_doc_id, source_ref, created_at) "
         "VALUES ('new-link', 'b1', ?1, 'EXT', 's', 't')"},
        {"link changed", "UPDATE document_links SET external_doc_id = 'EXT-2' WHERE entry_id = ?1"},
        {"link moved", "UPDATE document_links SET entry_id = ?2 WHERE entry_id = ?1", true},
        {"link removed", "DELETE FROM document_links WHERE entry_id = ?1"},
    };
    for (const Change& change : changes) {
        SCOPED_TRACE(change.what);
        // A new book for each change keeps one change from hiding the effect of another, and lets
        // fixed ids such as 'new-line' be inserted without meeting an earlier row.
        PostingBook book;
        json payload = testing::balanced_entry();
        payload["attachment_ids"] = {"att-1"};
        const std::string changed = book.create_draft(payload);
        // The second entry is the control: it has the same payload, and its text must survive
        // unless the change moves a row to it. Without it, a change that wiped the texts of the
        // whole book would pass.
        const std::string other = book.create_draft(payload);
        std::string sql = change.sql;
        // The ids are written into the SQL as quoted text, since exec is given the text alone. The
        // inner loop goes on until no mark is left, because one change may name the same entry
        // several times: "entry deleted" has ?1 in each of its three statements.
        for (auto [mark, id] : {std::pair{"?1", changed}, std::pair{"?2", other}})
            for (size_t at; (at = sql.find(mark)) != std::string::npos;) sql.replace(at, 2, "'" + id + "'");
        book.conn().exec(sql);

        EXPECT_EQ(kept_text(book.conn(), changed), std::nullopt);
        EXPECT_EQ(kept_text(book.conn(), other).has_value(), !change.touches_other);
    }
}

// Recomputes the digest of every kept text after a test has altered the texts by hand. The digest
// covers the entry id, the book id and the text, so all three are read. The rows are collected
// before the first update, so that the table is not written while a select is still stepping
// through it.
void reseal_entry_texts(db::Connection& conn) {
    std::vector<std::tuple<std::string, std::string, std::string>> texts;
    auto select = conn.prepare("SELECT entry_id, book_id, search_text FROM journal_entry_search_texts");
    while (select.step()) texts.emplace_back(select.column_text(0), select.column_text(1), select.column_text(2));
    for (const auto& [entry, book, text] : texts)
        conn.prepare("UPDATE journal_entry_search_texts SET text_digest = ?1 WHERE entry_id = ?2")
            .bind_all(entry_search_text_digest(entry, book, text), entry)
            .run();
}

// Writers beside the journal's own (links added or removed after posting, a document's tax
// code re-tagged) leave the entry's text current, and the search answers from that text:
// a word planted in it afterwards is found, which only a search that reads it can do.
TEST(EntrySearchText, WritersBesideTheJournalLeaveTheTextTheSearchReads) {
    PostingBook book;
    book.conn().exec(R"(
        UPDATE tax_codes SET tax_payable_account_id = 'loan' WHERE id = 'vat';
        INSERT INTO tax_codes (id, book_id, code, name, rate, direction, status, tax_payable_account_id, created_at,
                               updated_at)
        VALUES ('vat-new', 'b1', 'VATNEW', 'New VAT', '0.2', 'sales', 'active', 'loan', 't', 't');)");
    json payload = testing::balanced_entry();
    payload["attachment_ids"] = {"att-1"};
    // Gives the re-tagging writer below a line that carries the old code.
    payload["lines"][1]["tax_code_id"] = "vat";
    const std::string entry = book.create_posted(payload);
    auto act = [&](const std::string& action, const json& body) {
        const HttpResponse response = book.call(&mutate_entry, "POST", {{"book_id", "b1"}, {"entry_target", entry + ":" + action}}, body);
        ASSERT_EQ(response.status, 200) << response.body;
    };
    struct Writer {
        const char* what;
        std::function<void()> write;
        // A term the search must find once the writer has run. After a removal it is a word that
        // stays in the entry, since the removed id can no longer be looked for.
        const char* now_found;
    };
    // The writers run in this order on the same entry, each on top of what the last one left:
    // att-2 is linked before att-1 is taken away.
    const Writer writers[] = {
        {"link added", [&] { act("add-attachments", {{"attachment_ids", {"att-2"}}}); }, "att-2"},
        {"link removed", [&] { act("remove-attachments", {{"attachment_ids", {"att-1"}}, {"reason", "wrong scan"}}); },
         "owner contribution"},
        {"tax code re-tagged",
         [&] {
             book.in_request([&](const HeaderList&) {
                 return replace_document_tax_code_for_entry(book.conn(), "b1", entry, "sales", "vat", "vat-new",
                                                            std::nullopt);
             });
         },
         "vat-new"},
    };
    for (const Writer& writer : writers) {
        SCOPED_TRACE(writer.what);
        writer.write();
        // From the second writer on, this also proves that the text was built anew: the word
        // planted in the round before is not part of the entry, so a text left as it was would
        // differ here.
        expect_every_text_current(book);
        // Planted with a matching digest, as if the service's writer had kept it.
        book.conn().exec("UPDATE journal_entry_search_texts SET search_text = search_text || ' planted-word'");
        reseal_entry_texts(book.conn());
        for (const char* term : {writer.now_found, "planted-word"}) {
            EntryListQuery query;
            query.page.search = term;
            const json page = json::parse(list_book_entries_page(book.conn(), "b1", query, EntrySearchLines::per_entry));
            // The book holds a single entry, so one item is the full answer; the check stops the
            // test before items[0] is read from an empty page.
            ASSERT_EQ(page["items"].size(), 1u) << term;
            EXPECT_EQ(page["items"][0]["id"], entry);
        }
    }
    EXPECT_EQ(kept_text(book.conn(), entry)->find("att-1"), std::string::npos);
}

TEST(EntrySearchText, MissingTextsAreKeptForTheEntriesThatLackThem) {
    PostingBook book;
    const std::string first = book.create_posted();
    const std::string second = book.create_draft();
    book.conn().exec("DELETE FROM journal_entry_search_texts");
    // Returns how many texts it wrote: 2 here, for the posted entry and the draft alike, and 0 on
    // the second call, when no entry lacks one.
    EXPECT_EQ(keep_missing_entry_search_texts(book.conn(), "b1"), 2u);
    expect_every_text_current(book);
    EXPECT_EQ(keep_missing_entry_search_texts(book.conn(), "b1"), 0u);
}

}  // namespace entry_search_text_test
}  // namespace corvane
