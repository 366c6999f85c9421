/*
 * Checks the entry list, the status filter, the lookup by document number and the read handlers
 * against small fixed books whose right answers can be worked out by hand. Most list tests send a
 * raw query string through the query reader and the list, then compare the returned ids in order,
 * so parsing, filtering, sorting and paging are tested together. The fixture gives its entries
 * creation times and document numbers that sort differently, which shows which field an answer was
 * sorted by. Some tests change rows directly in SQL after the entries are made, and the list has
 * to answer from the rows as they then stand.
 */
#include "routes/native_v1/journal/entry_list_routes.h"

#include <gtest/gtest.h>

#include "routes/handlers.h"
#include "routes/native_v1/journal/posting_fixture.h"

namespace corvane {
namespace {

using nlohmann::json;
using testing::error_of;
using testing::json_of;
using testing::PostingBook;

// An absent, empty or blank status means no filter and gives nullopt, not an error. Anything else
// must equal one whole status once trimmed and lowercased: "post" is refused although "posted"
// begins with it, and "posted,draft" is not taken as a list.
TEST(EntryStatusFilter, TrimmedAndCaseFreeAmongTheThreeStatuses) {
    const std::pair<std::optional<std::string>, std::optional<std::string>> cases[] = {
        {std::nullopt, std::nullopt}, {"", std::nullopt},         {"  ", std::nullopt},
        {"Posted", "posted"},         {" posted ", "posted"},     {"DRAFT", "draft"},
        {"reversed", "reversed"},
    };
    for (const auto& [given, expected] : cases) EXPECT_EQ(resolve_entry_status_filter(given), expected);
    for (const char* bad : {"void", "post", "posted,draft"}) {
        ApiError error = error_of([&] { resolve_entry_status_filter(std::string(bad)); });
        EXPECT_EQ(error.text(), "VALIDATION_FAILED: status must be draft, posted, or reversed") << bad;
        EXPECT_EQ(error.details()->at(0).field_path, "status");
    }
}

// Five drafts with fixed creation times (oldest first: d1 .. d5), numbers that sort
// differently from their age, and one posted entry.
class EntryList : public ::testing::Test {
protected:
    // The posted entry is not stamped, so it keeps the creation time it got when the test ran.
    // That is later than the five January 2024 stamps, which is why it comes last wherever the
    // tests sort by creation time.
    EntryList() {
        // By index these give d1 M-3, d2 M-1, d3 M-5, d4 M-2 and d5 M-4, so ascending by number
        // the drafts run d2, d4, d1, d5, d3. Changing a number here changes the orders expected in
        // the sorting and cursor tests.
        const char* numbers[] = {"M-3", "M-1", "M-5", "M-2", "M-4"};
        for (int i = 0; i < 5; ++i) {
            json payload = testing::balanced_entry();
            payload["document_number"] = numbers[i];
            payload["description"] = "Draft " + std::to_string(i + 1);
            drafts.push_back(book.create_draft(payload));
            auto stamp = book.conn().prepare("UPDATE journal_entries SET created_at = ?1 WHERE id = ?2");
            stamp.bind_all("2024-01-0" + std::to_string(i + 1) + "T00:00:00.000Z", drafts.back());
            stamp.run();
        }
        json payload = testing::balanced_entry();
        payload["source_type"] = "import";
        payload["lines"][0]["description"] = "Petty cash float";
        posted = book.create_posted(payload);
    }

    // Takes the query as it would stand in a URL, so spaces in values are written as %20. Errors
    // from reading the query and from the list itself both reach the caller, which lets the tests
    // wrap this call in error_of.
    json page(const std::string& query) {
        return book.in_request([&](const HeaderList&) {
            return json::parse(list_book_entries_page(book.conn(), "b1", read_entry_list_query(query)));
        });
    }
    // Keeps the order of the page, so comparing the result checks the sorting as well as which
    // entries were chosen.
    static std::vector<std::string> ids(const json& answer) {
        std::vector<std::string> out;
        for (const json& item : answer["items"]) out.push_back(item["id"].get<std::string>());
        return out;
    }

    PostingBook book;
    std::vector<std::string> drafts;
    std::string posted;
};

TEST_F(EntryList, OldestFirstByDefaultWithFullEntries) {
    json answer = page("");
    EXPECT_EQ(ids(answer), (std::vector<std::string>{drafts[0], drafts[1], drafts[2], drafts[3], drafts[4], posted}));
    EXPECT_EQ(answer["items"][0]["lines"].size(), 2u);
    EXPECT_EQ(answer["page"]["total_count"], 6);
}

TEST_F(EntryList, TheStatusFilterNarrowsInSql) {
    EXPECT_EQ(ids(page("status=%20Posted%20")), (std::vector<std::string>{posted}));
    EXPECT_EQ(ids(page("status=draft")).size(), 5u);
    EXPECT_EQ(ids(page("status=reversed")).size(), 0u);
    EXPECT_EQ(ids(page("status=")).size(), 6u);
}

TEST_F(EntryList, SortsByAnAllowedFieldAndRefusesOthers) {
    // Descending by number: M-5, M-4, M-3, M-2, M-1. The status filter in the query keeps the
    // posted entry, which has a JVN- number, out of this comparison.
    std::vector<std::string> drafts_by_number_desc = {drafts[2], drafts[4], drafts[0], drafts[3], drafts[1]};
    EXPECT_EQ(ids(page("status=draft&sort_by=document_number&sort_dir=desc")), drafts_by_number_desc);
    ApiError error = error_of([&] { page("sort_by=amount"); });
    EXPECT_EQ(error.text(),
              "VALIDATION_FAILED: sort_by must be one of created_at, posting_date, document_number, entry_no, status, "
              "source_type, source_ref");
    EXPECT_EQ(error_of([&] { page("page_mode=offset"); }).code(), "VALIDATION_FAILED");
}

TEST_F(EntryList, CursorPagesWalkTheWholeSnapshotOnce) {
    std::vector<std::string> seen;
    // A limit of 0 is answered as a limit of 1, so this first page holds one entry, just like the
    // later ones that ask for 1.
    json answer = page("limit=0&sort_by=document_number");
    // Created after the first page: not part of this chain.
    json late = testing::balanced_entry();
    // M-0 would sort between the posted entry and M-1, ahead of where the walk then stands. A
    // chain that let new entries in would therefore return it on the second page. The creation
    // time in 2999 places it after the chain's snapshot however quickly the test runs.
    late["document_number"] = "M-0";
    const std::string late_id = book.create_draft(late);
    book.conn().exec("UPDATE journal_entries SET created_at = '2999-01-01T00:00:00.000Z' WHERE id = '" + late_id + "'");
    // Six entries need six pages. The bound ends the test with a wrong list, rather than an
    // endless loop, if a cursor ever failed to move on.
    for (int guard = 0; guard < 10; ++guard) {
        ASSERT_EQ(answer["items"].size(), 1u);
        seen.push_back(answer["items"][0]["id"].get<std::string>());
        if (!answer["page"]["has_more"].get<bool>()) break;
        answer = page("limit=1&sort_by=document_number&cursor=" + answer["page"]["next_cursor"].get<std::string>());
    }
    // Numbers ascending, letter case aside: the posted entry's JVN-0001 comes before the M- drafts.
    EXPECT_EQ(seen, (std::vector<std::string>{posted, drafts[1], drafts[3], drafts[0], drafts[4], drafts[2]}));
}

TEST_F(EntryList, SearchReachesTheLinesAndFiltersNameEntryFields) {
    EXPECT_EQ(ids(page("search=petty")), (std::vector<std::string>{posted}));
    EXPECT_EQ(ids(page("search=draft%203")), (std::vector<std::string>{drafts[2]}));
    // The value is in capitals while the entry stores "import", so "is" has to match without
    // regard to letter case.
    const std::string filter = R"([{"field":"source_type","operator":"is","value":"IMPORT"}])";
    EXPECT_EQ(ids(page("filters=" + filter)), (std::vector<std::string>{posted}));
}

// Each case is one way in which the list must answer as the list layer does over the
// entries built in full.
TEST_F(EntryList, AnswersAsTheListLayerOverFullEntries) {
    book.conn().exec("UPDATE journal_lines SET dimension_json = "
                     "'[{\"dimension_id\":\"d1\",\"dimension_value_name\":\"North Region\"}]' "
                     "WHERE entry_id = '" + drafts[1] + "' AND line_no = 1");
    // As decimals these run 9, 9.50, 10, 11, 100, which is d3, d4, d1, d5, d2. As text 10 and 100
    // would come before 9, so the sort case below tells the two orders apart.
    const char* numbers[] = {"10", "100", "9", "9.50", "11"};
    for (int i = 0; i < 5; ++i) {
        auto number = book.conn().prepare("UPDATE journal_entries SET document_number = ?1 WHERE id = ?2");
        number.bind_all(std::string(numbers[i]), drafts[i]);
        number.run();
    }
    // Texts at the ends of lines, for terms that run on into the next line or member.
    auto end_line_with = [&](const std::string& entry, int line_no, const std::string& reason) {
        auto update = book.conn().prepare(
            "UPDATE journal_lines SET tax_override_reason = ?1 WHERE entry_id = ?2 AND line_no = ?3");
        update.bind_all(reason, entry, line_no);
        update.run();
    };
    end_line_with(drafts[3], 1, "Rounded Down");
    end_line_with(drafts[4], 2, "Closing Note");
    // Search text runs on from the last line into the policy id, so the term needs the start of
    // the id this draft really has. It is read from the book instead of being written into the
    // test.
    const std::string after_lines =
        book.conn().query_text("SELECT policy_id FROM journal_entries WHERE id = '" + drafts[4] + "'").value_or("");
    // Placed first in the filter lists below, it removes the posted entry before the number filter
    // is reached. With the drafts alone, gt 9.5 keeps 10, 100 and 11 and drops 9 and 9.50, the
    // latter being equal to the bound.
    const std::string drafts_only = R"({"field":"status","operator":"is","value":"draft"})";
    const struct {
        const char* label;
        std::string query;
        std::vector<std::string> expected;
    } cases[] = {
        {"a line's dimension value name", "search=north%20region", {drafts[1]}},
        {"a term spanning two members", "search=draft%203%209", {drafts[2]}},
        {"a term from one line into the next", "search=down%20equity", {drafts[3]}},
        {"a term from the last line into the next member", "search=note%20" + after_lines.substr(0, 4), {drafts[4]}},
        {"before skips a missing member", R"(filters=[{"field":"entry_no","operator":"before","value":"zzz"}])",
         {posted}},
        {"after skips a missing member", R"(filters=[{"field":"entry_no","operator":"after","value":"a"}])",
         {posted}},
        {"numbers sort as decimals", "status=draft&sort_by=document_number",
         {drafts[2], drafts[3], drafts[0], drafts[4], drafts[1]}},
        {"gt where every item reaching it holds a number",
         "filters=[" + drafts_only + R"(,{"field":"document_number","operator":"gt","value":"9.5"}])",
         {drafts[0], drafts[1], drafts[4]}},
        {"a filter on the lines", R"(filters=[{"field":"lines","operator":"contains","value":"PETTY CASH"}])",
         {posted}},
        {"is_not on any member", R"(filters=[{"field":"description","operator":"is_not","value":"draft 1"}])",
         {drafts[1], drafts[2], drafts[3], drafts[4], posted}},
        {"between with its bounds swapped",
         "filters=[" + drafts_only + R"(,{"field":"document_number","operator":"between","value":"100","value_to":"9"}])",
         {}},
    };
    for (const auto& c : cases) EXPECT_EQ(ids(page(c.query)), c.expected) << c.label;

    // The same kind of filter without the status filter ahead of it meets the posted entry's
    // JVN-0001, which is no number, and the whole request is refused instead of that entry being
    // skipped.
    EXPECT_EQ(error_of([&] { page(R"(filters=[{"field":"document_number","operator":"gt","value":"9"}])"); }).message(),
              "gt filters require numeric fields");
}

TEST_F(EntryList, ACursorWhoseEntryIsGoneIsRefused) {
    for (const char* query : {"limit=2", "limit=2&sort_by=entry_no"}) {
        json first = page(query);
        // With a limit of 2 the second item is the last on the page, the one the cursor stands on.
        // The second query runs on the five entries that the first round left.
        const std::string gone = first["items"][1]["id"].get<std::string>();
        book.conn().exec("DELETE FROM journal_lines WHERE entry_id = '" + gone + "'");
        book.conn().exec("DELETE FROM journal_entries WHERE id = '" + gone + "'");
        ApiError error = error_of(
            [&] { page(std::string(query) + "&cursor=" + first["page"]["next_cursor"].get<std::string>()); });
        EXPECT_EQ(error.text(), "VALIDATION_FAILED: cursor does not match the current result set") << query;
        EXPECT_EQ(error.details()->at(0).field_path, "cursor");
    }
}

// Unlike the list's filters, the lookup neither trims nor ignores letter case. It finds drafts as
// well as posted entries, and a number held in b1 is not found through b2.
TEST(DocumentNumberLookup, ExactAndCaseSensitiveOverEveryStatus) {
    PostingBook book;
    json payload = testing::balanced_entry();
    payload["document_number"] = "Doc-9";
    const std::string draft = book.create_draft(payload);
    const std::string posted = book.create_posted();
    auto find = [&](const std::string& number) {
        return find_entry_id_by_document_number(book.conn(), "b1", number);
    };
    EXPECT_EQ(find("Doc-9"), draft);
    EXPECT_EQ(find("JVN-0001"), posted);
    for (const char* missing : {"doc-9", " Doc-9", "Doc-9 ", "JVN-1"})
        EXPECT_EQ(error_of([&] { find(missing); }).text(), "ENTRY_NOT_FOUND: entry not found") << missing;
    EXPECT_EQ(error_of([&] { find_entry_id_by_document_number(book.conn(), "b2", "Doc-9"); }).code(), "ENTRY_NOT_FOUND");
}

// Most requests here are wrong in more than one way, so the error that comes back shows which
// check ran first. The handlers are called directly, with the path parameters filled in by hand.
TEST(EntryReadRoutes, ChecksComeInTheirOrder) {
    PostingBook book;
    auto read = [&](HttpResponse (*handler)(Request&), std::vector<std::pair<std::string, std::string>> params,
                    const HeaderList& headers) {
        Request req;
        req.method = "GET";
        // A plain pointer into the book's state, so the book has to outlive the request.
        req.state = book.db.state.get();
        req.params = std::move(params);
        req.headers = headers;
        return error_of([&] { handler(req); });
    };
    const HeaderList none;
    const HeaderList reader = {{"Authorization", "Bearer journal-writer"}};
    // The action suffix is refused before the token or the book is looked at.
    EXPECT_EQ(read(&get_entry, {{"book_id", "nope"}, {"entry_target", "e:post"}}, none).text(),
              "VALIDATION_FAILED: GET entry route does not accept action suffix");
    // The token comes before the book on reads.
    EXPECT_EQ(read(&list_entries, {{"book_id", "nope"}}, none).code(), "UNAUTHORIZED");
    EXPECT_EQ(read(&get_document_entry, {{"book_id", "nope"}, {"document_number", "X"}}, none).code(), "UNAUTHORIZED");
    // The same request as the earlier list call but with a valid token, which now gets as far as
    // the unknown book.
    EXPECT_EQ(read(&list_entries, {{"book_id", "nope"}}, reader).code(), "BOOK_NOT_FOUND");
    EXPECT_EQ(read(&get_entry, {{"book_id", "b1"}, {"entry_target", "missing"}}, reader).code(), "ENTRY_NOT_FOUND");
}

}  // namespace
}  // namespace corvane
