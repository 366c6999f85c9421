/*
 * Exercises the functions that read journal entries back from the database: as structured
 * resources, as finished JSON text, as search text, by source type, and as a display number. The
 * helpers put rows in with plain SQL instead of the entry writer, so a test can store unparsable
 * JSON, negative line numbers or bytes that are not UTF-8. The helpers rely on the book b1 and the
 * account cash that the JournalBook constructor seeds. The two text readers are compared with the
 * output of the structured read rather than with literal strings, so both paths have to change
 * together.
 */
#include "routes/native_v1/journal/journal_entry.h"

#include <gtest/gtest.h>

#include "routes/native_v1/journal/entry_writer.h"
#include "routes/native_v1/journal/journal_fixture.h"
#include "routes/native_v1/lists/resource_list.h"
#include "routes/native_v1/request_frame/canonical_json.h"
#include "routes/native_v1/request_frame/write_frame.h"

namespace corvane {
namespace {

using nlohmann::json;
using testing::balanced_entry;
using testing::error_of;
using testing::JournalBook;

// Adds a draft entry without lines to b1. One date fills both transaction_date and posting_date,
// and created_at fills updated_at as well. Tests pass "t" as created_at where the time plays no
// part in the result.
void insert_entry(JournalBook& book, const std::string& id, const std::string& source_type,
                  const std::string& posting_date, const std::string& created_at) {
    auto stmt = book.conn().prepare(R"(
        INSERT INTO journal_entries (id, book_id, status, transaction_date, posting_date, source_ref, source_type,
                                     description, created_at, updated_at)
        VALUES (?1, 'b1', 'draft', ?2, ?2, 'ref', ?3, 'd', ?4, ?4))");
    // The values follow the placeholder numbers, not the parameter order: posting_date is ?2 and
    // source_type is ?3. All four are strings, so a swap would still compile.
    stmt.bind_all(id, posting_date, source_type, created_at);
    stmt.run();
}

void insert_line(JournalBook& book, const std::string& entry_id, int line_no, const std::optional<std::string>& dims,
                 const std::optional<std::string>& tax_detail) {
    auto stmt = book.conn().prepare(R"(
        INSERT INTO journal_lines (id, entry_id, line_no, account_id, source_currency, exchange_rate, debit_source,
                                   credit_source, debit_functional, credit_functional, dimension_json, tax_detail_json)
        VALUES (?1, ?2, ?3, 'cash', 'USD', '1', '1.00', '0.00', '1.00', '0.00', ?4, ?5))");
    stmt.bind_all(entry_id + "-" + std::to_string(line_no), entry_id, line_no, dims, tax_detail);
    stmt.run();
}

// The lines go in as 7, -2, 3 and must come back as -2, 3, 7, so insertion order cannot pass.
// Unparsable text does not fail the read: dimensions become an empty array and tax_detail becomes
// null.
TEST(EntryReader, ReadsLinesInLineNumberOrderAndToleratesBadStoredJson) {
    JournalBook book;
    insert_entry(book, "e1", "manual", "2024-01-05", "2024-01-05T00:00:00.000Z");
    insert_line(book, "e1", 7, std::nullopt, std::nullopt);
    insert_line(book, "e1", -2, "{not json", "{not json");
    insert_line(book, "e1", 3, R"([{"dimension_id":"d1","dimension_value_id":"v1"}])", R"({"tax_code_id":"vat"})");

    const JournalEntry entry = get_entry_from_conn(book.conn(), "b1", "e1");
    ASSERT_EQ(entry["lines"].size(), 3u);
    EXPECT_EQ(entry["lines"][0]["line_no"], -2);
    EXPECT_EQ(entry["lines"][1]["line_no"], 3);
    EXPECT_EQ(entry["lines"][2]["line_no"], 7);
    EXPECT_EQ(entry["lines"][0]["dimension_json"], "{not json") << "the stored text is returned unchanged";
    EXPECT_EQ(entry["lines"][0]["dimensions"], json::array());
    EXPECT_TRUE(entry["lines"][0]["tax_detail"].is_null());
    EXPECT_EQ(entry["lines"][1]["dimensions"].size(), 1u);
    EXPECT_EQ(entry["lines"][1]["tax_detail"], json({{"tax_code_id", "vat"}}));
    EXPECT_TRUE(entry["lines"][2]["dimension_json"].is_null());
    EXPECT_EQ(entry["attachment_ids"], json::array());
    EXPECT_EQ(entry["external_doc_ids"], json::array());
    // Checking contains as well as is_null tells a key that is present with null from one that is
    // left out.
    for (const char* key : {"agent_id", "document_number", "entry_no", "policy_id", "posted_at", "request_id",
                            "reversed_by_entry_id", "reverses_entry_id"})
        EXPECT_TRUE(entry.contains(key) && entry[key].is_null()) << key;
    // The row does have an updated_at, written by insert_entry, but the resource leaves it out.
    EXPECT_FALSE(entry.contains("updated_at"));
}

// Three links share a creation time and are ordered by id: l0, l2, l3. Then comes l1, created a
// day later despite its lower id. The attachments therefore read att-held, att-2, att-1, while
// sorting by id alone would put att-1 before att-2. The external id of l2 goes to its own list.
TEST(EntryReader, ListsLinksByCreationThenLinkId) {
    JournalBook book;
    insert_entry(book, "e1", "manual", "2024-01-05", "t");
    book.conn().exec(R"(
        INSERT INTO document_links (id, book_id, entry_id, attachment_id, external_doc_id, source_ref, created_at)
        VALUES ('l3', 'b1', 'e1', 'att-2', NULL, 'ref', '2024-01-01T00:00:00.000Z'),
               ('l2', 'b1', 'e1', NULL, 'EXT-9', 'ref', '2024-01-01T00:00:00.000Z'),
               ('l1', 'b1', 'e1', 'att-1', NULL, 'ref', '2024-01-02T00:00:00.000Z'),
               ('l0', 'b1', 'e1', 'att-held', NULL, 'ref', '2024-01-01T00:00:00.000Z');)");
    const JournalEntry entry = get_entry_from_conn(book.conn(), "b1", "e1");
    EXPECT_EQ(entry["attachment_ids"], json::array({"att-held", "att-2", "att-1"}));
    EXPECT_EQ(entry["external_doc_ids"], json::array({"EXT-9"}));
}

void set_description(JournalBook& book, const std::string& id, const std::string& text) {
    auto stmt = book.conn().prepare("UPDATE journal_entries SET description = ?1 WHERE id = ?2");
    stmt.bind_all(text, id);
    stmt.run();
}

// Three entries whose rows hold what the readers must render alike: escapes, Unicode,
// stored JSON repeated, unreadable and missing, links of both kinds, an entry without lines.
void insert_varied_entries(JournalBook& book) {
    insert_entry(book, "e1", "manual", "2024-01-05", "2024-01-05T00:00:00.000Z");
    insert_entry(book, "e2", "import", "2024-01-06", "2024-01-06T00:00:00.000Z");
    insert_entry(book, "e3", "manual", "2024-01-07", "2024-01-07T00:00:00.000Z");
    // Covers a quote, a backslash, a tab, a newline, a control character and UTF-8 sequences of
    // two, three and four bytes. The space after \x01 also ends that escape, because a hex escape
    // takes in every hex digit that follows it.
    set_description(book, "e1", "Caf\xc3\xa9 \"quoted\" back\\slash\ttab\nline\x01 \xe2\x82\xac\xf0\x9f\x93\x92");
    book.conn().exec("UPDATE journal_entries SET document_number = 'JV-1', entry_no = 'JV-1', "
                     "reverses_entry_id = 'e3' WHERE id = 'e1'");
    const std::string dims =
        R"([{"dimension_code":"REG","dimension_id":"d1","dimension_name":"Region","dimension_value_code":"N",)"
        R"("dimension_value_id":"v1","dimension_value_name":"North \u00e9"}])";
    insert_line(book, "e1", 2, dims, R"({"tax":"20.00","base":"100.00","rate":0.2,"n":[1,true,null]})");
    insert_line(book, "e1", -1, "{not json", "{not json");
    insert_line(book, "e1", 5, dims, R"({"tax":"20.00","base":"100.00","rate":0.2,"n":[1,true,null]})");
    insert_line(book, "e2", 1, std::nullopt, std::nullopt);
    book.conn().exec(R"(
        UPDATE journal_lines SET description = 'Line "one"', tax_code_id = 'vat', tax_amount_override = '1.50',
                                 tax_override_reason = 'rounding', tax_claimable_ratio = '0.5' WHERE id = 'e1-2';
        INSERT INTO document_links (id, book_id, entry_id, attachment_id, external_doc_id, source_ref, created_at)
        VALUES ('l1', 'b1', 'e2', 'att-1', NULL, 'ref', '2024-01-01T00:00:00.000Z'),
               ('l2', 'b1', 'e2', NULL, 'EXT-1', 'ref', '2024-01-02T00:00:00.000Z'),
               ('l3', 'b1', 'e2', 'att-2', NULL, 'ref', '2024-01-03T00:00:00.000Z');)");
}

// The entry list writes its entries' text straight from the rows: it must be the text the
// response writer makes of the entries as resources, byte for byte.
TEST(EntryReader, EntryTextsAreTheWrittenEntriesByteForByte) {
    JournalBook book;
    insert_varied_entries(book);
    // The ids are not in creation order, and results are compared index by index, so both batch
    // readers must return entries in the same order.
    const std::vector<std::string> ids = {"e2", "e3", "e1"};
    const std::vector<std::string> texts = get_entry_texts_from_conn(book.conn(), "b1", ids);
    const std::vector<JournalEntry> entries = get_entries_from_conn(book.conn(), "b1", ids);
    ASSERT_EQ(texts.size(), 3u);
    for (size_t index = 0; index < ids.size(); ++index) EXPECT_EQ(texts[index], write_json_text(entries[index]));

    // One unknown id fails the whole batch, even though e1 exists; it is not skipped.
    EXPECT_EQ(error_of([&] { get_entry_texts_from_conn(book.conn(), "b1", {"e1", "gone"}); }).text(),
              "ENTRY_NOT_FOUND: entry not found");
    // A stored text that is not UTF-8 fails as the response writer fails on it.
    set_description(book, "e3", "bad \xff byte");
    // This read stands outside error_of, so it must succeed in spite of the bad byte. The error
    // arises only when json_body_response serialises the entry, whereas the text reader has to
    // raise it during the read.
    const std::vector<JournalEntry> bad = get_entries_from_conn(book.conn(), "b1", {"e3"});
    EXPECT_EQ(error_of([&] { get_entry_texts_from_conn(book.conn(), "b1", {"e3"}); }).text(),
              error_of([&] { json_body_response(200, bad.front()); }).text());
}

// A new entry's kept search text is written straight from its rows: it must be the text the
// list layer makes of the entry as read, whatever the case, padding and stored JSON.
TEST(EntryReader, EntrySearchTextIsTheTextOfTheEntryAsRead) {
    JournalBook book;
    insert_varied_entries(book);
    // e1--1 is line -1 of e1. Besides mixed case and padding, this stores a reason of one space
    // and an empty description, so blank values are compared too.
    book.conn().exec(R"(
        UPDATE journal_lines SET description = '  Padded MIXED Case ', tax_override_reason = ' '
            WHERE id = 'e1--1';
        UPDATE journal_entries SET source_ref = 'REF-Upper', description = '' WHERE id = 'e2';)");
    insert_line(book, "e2", 2, R"([{"dimension_code":"DEPT","dimension_value_name":"  Sales  "}])",
                R"({"components":[{"code":"GST","rate":"0.10","flag":false}],"note":"  Mixed  "})");
    // value_search_blob serves as the reference, so a change to how either side trims, folds or
    // orders values shows up here.
    for (const std::string id : {"e1", "e2", "e3"})
        EXPECT_EQ(get_entry_search_text_from_conn(book.conn(), "b1", id),
                  value_search_blob(get_entry_from_conn(book.conn(), "b1", id)))
            << id;
    EXPECT_EQ(error_of([&] { get_entry_search_text_from_conn(book.conn(), "b1", "gone"); }).text(),
              "ENTRY_NOT_FOUND: entry not found");
}

TEST(EntryReader, SourceTypedReadTellsMissingFromMistyped) {
    JournalBook book;
    insert_entry(book, "manual-1", "manual", "2024-01-05", "t");
    insert_entry(book, "ob-1", "opening_balance", "2024-01-05", "t");
    // The caller's code and message are used only when the entry exists in the given book with
    // another source type. An unknown id, or an id from another book, gives ENTRY_NOT_FOUND.
    auto typed = [&](const std::string& book_id, const std::string& id) {
        return get_source_typed_entry_from_conn(book.conn(), book_id, id, "opening_balance",
                                                "OPENING_BALANCE_NOT_FOUND", "opening balance not found");
    };
    EXPECT_EQ(typed("b1", "ob-1")["id"], "ob-1");
    EXPECT_EQ(error_of([&] { typed("b1", "manual-1"); }).text(), "OPENING_BALANCE_NOT_FOUND: opening balance not found");
    EXPECT_EQ(error_of([&] { typed("b1", "gone"); }).text(), "ENTRY_NOT_FOUND: entry not found");
    EXPECT_EQ(error_of([&] { typed("b2", "ob-1"); }).text(), "ENTRY_NOT_FOUND: entry not found");
}

// b leads with the latest posting date although it was created first. a and c share 2024-01-01, so
// the later created c precedes a. d has the newest posting date of all but is manual, so it is
// left out.
TEST(EntryReader, ListsOneSourceTypeNewestPostingFirst) {
    JournalBook book;
    insert_entry(book, "a", "opening_balance", "2024-01-01", "2024-01-03T00:00:00.000Z");
    insert_entry(book, "b", "opening_balance", "2024-05-01", "2024-01-01T00:00:00.000Z");
    insert_entry(book, "c", "opening_balance", "2024-01-01", "2024-01-04T00:00:00.000Z");
    insert_entry(book, "d", "manual", "2024-09-01", "2024-01-04T00:00:00.000Z");
    // A reversed entry must stay in the list; status is no filter here.
    book.conn().exec("UPDATE journal_entries SET status = 'reversed' WHERE id = 'a'");
    std::vector<std::string> ids;
    for (const auto& entry : list_entries_for_source_type_all(book.conn(), "b1", "opening_balance"))
        ids.push_back(entry["id"]);
    EXPECT_EQ(ids, (std::vector<std::string>{"b", "c", "a"}));
}

TEST(EntryReader, DisplayNumberFallsBackFromDocumentNumberToEntryNoToId) {
    // Values are trimmed, and a blank or non-string one falls through to the next field. With a
    // null document_number and the number 5 as entry_no, the first eight characters of the id are
    // used: "0123456789" gives "01234567". An id that is not a string gives an empty result.
    const struct {
        json entry;
        std::string expected;
    } cases[] = {
        {{{"document_number", " INV-1 "}, {"entry_no", "JVN-0001"}, {"id", "0123456789"}}, "INV-1"},
        {{{"document_number", "  "}, {"entry_no", " JVN-0002 "}, {"id", "0123456789"}}, "JVN-0002"},
        {{{"document_number", nullptr}, {"entry_no", 5}, {"id", "0123456789"}}, "01234567"},
        {{{"id", 42}}, ""},
    };
    for (const auto& c : cases) EXPECT_EQ(entry_display_number(c.entry), c.expected) << c.entry;
}

}  // namespace
}  // namespace corvane
