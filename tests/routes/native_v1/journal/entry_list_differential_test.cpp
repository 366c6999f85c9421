// The entry list against its plain rule: every entry of the book read in full, then the
// generic list layer. Random books (awkward texts, numbers stored as text, ties in
// creation time, lines with tax details and dimension links, document links) and random
// queries (search, every filter operator, sort fields and directions, limits, cursor
// walks, cursors whose entry is gone) must give identical pages or identical errors.
#include <gtest/gtest.h>

#include <cctype>
#include <algorithm>
#include <functional>
#include <numeric>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "crypto/crypto.h"
#include "routes/native_v1/journal/entry_list_routes.h"
#include "routes/native_v1/journal/entry_search_text.h"
#include "routes/native_v1/journal/journal_entry.h"
#include "routes/native_v1/journal/journal_fixture.h"
#include "routes/native_v1/lists/cursor_page.h"
#include "routes/native_v1/lists/resource_list.h"

namespace corvane {
namespace {

using nlohmann::json;

// The rule the list must answer as: the ids in any fixed order, every entry read in full,
// the list layer over the complete items.
json plain_entries_page(db::Connection& conn, const std::string& book_id, const EntryListQuery& query) {
    const std::optional<std::string> status = resolve_entry_status_filter(query.status);
    auto select = conn.prepare(
        "SELECT id FROM journal_entries WHERE book_id = ?1 AND (?2 IS NULL OR status = ?2) ORDER BY created_at, id");
    select.bind(1, book_id);
    select.bind(2, status);
    std::vector<std::string> ids;
    while (select.step()) ids.push_back(select.column_text(0));
    std::vector<json> items;
    for (const std::string& id : ids) items.push_back(get_entry_from_conn(conn, book_id, id));
    return maybe_paginated_resource_list_response(std::move(items), query.page, entry_list_spec());
}

// An answer, or the error it raised, in one comparable form. The first page's snapshot
// is the clock's, so it is taken out of the page and out of its cursor.
json page_outcome(const std::function<json()>& call) {
    try {
        json answer = call();
        json& page = answer["page"];
        page["snapshot"] = "<now>";
        if (page["next_cursor"].is_string()) {
            CursorPageToken token = decode_cursor_token(page["next_cursor"].get<std::string>());
            page["next_cursor"] = {{"last_timestamp", token.last_timestamp},
                                   {"last_id", token.last_id},
                                   {"total_count", token.total_count ? json(*token.total_count) : json()}};
        }
        return answer;
    } catch (const ApiError& e) {
        return {{"error", e.text()}, {"field", e.details() ? e.details()->at(0).field_path : ""}};
    }
}

template <typename T, size_t N>
const T& pick(std::mt19937& rng, const T (&pool)[N]) {
    return pool[std::uniform_int_distribution<size_t>(0, N - 1)(rng)];
}

bool chance(std::mt19937& rng, int percent) { return std::uniform_int_distribution<int>(0, 99)(rng) < percent; }

std::optional<std::string> maybe(std::mt19937& rng, int percent, const std::string& value) {
    return chance(rng, percent) ? std::optional<std::string>(value) : std::nullopt;
}

// Texts that test trimming, letter case, numbers written as text and non-ASCII letters.
constexpr const char* kTexts[] = {"10",       "9",        "100",         " 9 ",         "9.50",  "-3",
                                  "1e3",      "abc",      "ABC",         "Petty CASH",  "",      "   ",
                                  "Travel",   "Ärger",    "manual:1",    "2024-01-15", "zeta",  "North",
                                  "0",        "0010",     "x y",         "Owner contribution"};
constexpr const char* kDates[] = {"2024-01-15", "2024-02-01", " 2024-01-15", "2024-1-5", "10", "9", "100", "abc"};
// Posting dates as the entry writer stores them, which SQL compares as the list does.
constexpr const char* kSureDates[] = {"2023-12-31", "2024-01-05", "2024-01-15", "2024-02-01", "2024-02-29"};
// Bounds of posting-date ranges: dates, a month, padded and in letters.
constexpr const char* kDateBounds[] = {"2024-01-15", "2024-02-01", "2024-01", " 2024-01-05 ", "2023", "2024-02-29",
                                       "ABC", "2024-01-15T00"};
constexpr const char* kCreated[] = {"2024-01-01T00:00:00.000Z", "2024-01-01T00:00:00.001Z",
                                    "2024-03-05T10:00:00.000Z", "2025-06-30T23:59:59.999Z",
                                    "2999-01-01T00:00:00.000Z"};
constexpr const char* kAccounts[] = {"cash", "bank", "loan", "equity", "sales", "rent"};
constexpr const char* kAmounts[] = {"100", "0.5", "12.345678", "9", "10", "1000000"};
constexpr const char* kTaxDetails[] = {
    R"({"rate":"0.2","Base":100,"nested":[1.50,true,null,"X Y"]})", "not json", "[1e2, 0.1, -0]",
    R"({"a":{"b":"Deep Value"},"z":" Trim Me "})", "{}", "  "};
constexpr const char* kDimensions[] = {
    R"([{"dimension_code":"REG","dimension_id":"d1","dimension_name":"Region","dimension_value_code":"N","dimension_value_id":"v1","dimension_value_name":"North Region"}])",
    R"({"dimensions":[{"dimension_id":"d2","dimension_value_name":"Project Apollo"}],"refs":{"po":"PO-7"}})",
    "garbage", "", R"({"refs":{"only":"refs"}})"};

// Prefixes that make every document number one that SQL orders as the list does (texts
// that no decimal reads, without white space at their ends but spaces), while keeping
// ties in letter case, trailing blanks and letters beyond ASCII.
constexpr const char* kNumberPrefixes[] = {"JV-", "jv-", "JV-0", " x", "Ab"};

class EntryBookGenerator {
public:
    // `numbered`: every document and entry number carries one of the prefixes, as the
    // numbering gives them. `dated`: every posting date is one the entry writer stores.
    EntryBookGenerator(db::Connection& conn, std::mt19937& rng, bool numbered, bool dated)
        : conn_(conn), rng_(rng), numbered_(numbered), dated_(dated) {}

    std::string add_entry(const std::string& book_id) {
        const std::string id = crypto::uuid_v4();
        std::string first = dated_ ? pick(rng_, kSureDates) : pick(rng_, kDates);
        std::string second = dated_ ? pick(rng_, kSureDates) : pick(rng_, kDates);
        if (second < first) std::swap(first, second);
        std::optional<std::string> document_number;
        if (chance(rng_, 80))
            document_number = (numbered_ ? std::string(pick(rng_, kNumberPrefixes)) : std::string()) +
                              pick(rng_, kTexts) + (chance(rng_, 50) ? "" : " " + id.substr(0, 4));
        static const char* kStatuses[] = {"draft", "posted", "reversed"};
        auto insert = conn_.prepare(R"(
            INSERT OR IGNORE INTO journal_entries (id, book_id, entry_no, status, transaction_date, posting_date,
                policy_id, source_ref, source_type, document_number, description, reverses_entry_id,
                reversed_by_entry_id, request_id, agent_id, posted_at, created_at, updated_at)
            VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17, 'u'))");
        const std::string entry_no =
            (numbered_ ? std::string(pick(rng_, kNumberPrefixes)) : std::string()) + pick(rng_, kTexts);
        insert.bind_all(id, book_id, maybe(rng_, 70, entry_no), std::string(pick(rng_, kStatuses)), first,
                        second, maybe(rng_, 50, "pol-1"), std::string(pick(rng_, kTexts)),
                        std::string(pick(rng_, kTexts)), document_number, std::string(pick(rng_, kTexts)),
                        maybe(rng_, 20, pick(rng_, kTexts)), maybe(rng_, 20, pick(rng_, kTexts)),
                        maybe(rng_, 30, "req " + std::string(pick(rng_, kTexts))), maybe(rng_, 30, "Agent-7"),
                        maybe(rng_, 40, pick(rng_, kCreated)), std::string(pick(rng_, kCreated)));
        insert.run();
        if (conn_.changes() == 0) return add_entry(book_id);  // a document number taken already

        // Lines stored out of their order, as an edit of a draft may leave them.
        std::vector<int> line_numbers(std::uniform_int_distribution<int>(0, 3)(rng_));
        std::iota(line_numbers.begin(), line_numbers.end(), 1);
        std::shuffle(line_numbers.begin(), line_numbers.end(), rng_);
        for (int line_no : line_numbers) {
            const std::string amount = pick(rng_, kAmounts);
            const bool debit = chance(rng_, 50);
            auto line = conn_.prepare(R"(
                INSERT INTO journal_lines (id, entry_id, line_no, account_id, description, source_currency,
                    exchange_rate, debit_source, credit_source, debit_functional, credit_functional, tax_code_id,
                    tax_amount_override, tax_override_reason, tax_claimable_ratio, tax_detail_json, dimension_json)
                VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15))");
            line.bind_all(crypto::uuid_v4(), id, line_no, std::string(pick(rng_, kAccounts)),
                          maybe(rng_, 60, pick(rng_, kTexts)), std::string(chance(rng_, 70) ? "USD" : "eur"),
                          std::string(chance(rng_, 70) ? "1" : "1.25"), debit ? amount : std::string("0"),
                          debit ? std::string("0") : amount, maybe(rng_, 30, "vat"), maybe(rng_, 20, "3.50"),
                          maybe(rng_, 20, "Rounded Down"), maybe(rng_, 20, "0.5"),
                          maybe(rng_, 40, pick(rng_, kTaxDetails)), maybe(rng_, 50, pick(rng_, kDimensions)));
            line.run();
        }
        const int links = std::uniform_int_distribution<int>(0, 2)(rng_);
        for (int i = 0; i < links; ++i) {
            static const char* kAttachments[] = {"att-1", "att-2"};
            auto link = conn_.prepare(R"(
                INSERT INTO document_links (id, book_id, entry_id, attachment_id, external_doc_id, source_ref, created_at)
                VALUES (?1, ?2, ?3, ?4, ?5, 's', ?6))");
            const bool attachment = chance(rng_, 50);
            link.bind_all(crypto::uuid_v4(), book_id, id, maybe(rng_, attachment ? 100 : 0, pick(rng_, kAttachments)),
                          maybe(rng_, attachment ? 0 : 100, "EXT " + std::string(pick(rng_, kTexts))),
                          std::string(pick(rng_, kCreated)));
            link.run();
        }
        return id;
    }

private:
    db::Connection& conn_;
    std::mt19937& rng_;
    bool numbered_;
    bool dated_;
};

constexpr const char* kFilterFields[] = {
    "document_number", "entry_no",   "posting_date", "created_at",     "status",      "source_type",
    "source_ref",      "description", "lines",       "attachment_ids", "external_doc_ids", "posted_at",
    "policy_id",       "id",          "nope",        " document_number ", ""};
constexpr const char* kOperators[] = {"contains", "is", "is_not", "on",  "before", "after", "between",
                                      "eq",       "gt", "gte",    "lt",  "lte",    "IS",    "like"};
constexpr const char* kWalkedSorts[] = {"document_number", "entry_no", "posting_date", "created_at"};
constexpr const char* kSortFields[] = {"created_at", "posting_date", "document_number", "entry_no",
                                       "status",     "source_type",  "source_ref",      "DOCUMENT_NUMBER", "amount"};

json random_filter(std::mt19937& rng) {
    json filter = {{"field", pick(rng, kFilterFields)}, {"operator", pick(rng, kOperators)}};
    filter["value"] = chance(rng, 85) ? std::string(pick(rng, kTexts)) : std::string(pick(rng, kDates));
    if (chance(rng, 60)) filter["value_to"] = chance(rng, 80) ? json(pick(rng, kTexts)) : json();
    return filter;
}

// A search term: a piece of some entry's search text (it may span two members), or a word.
std::optional<std::string> random_search(std::mt19937& rng, db::Connection& conn, const std::vector<std::string>& ids) {
    if (chance(rng, 30) || ids.empty()) return std::nullopt;
    if (chance(rng, 25)) return std::string(pick(rng, kTexts));
    const std::string blob =
        value_search_blob(get_entry_from_conn(conn, "b1", ids[std::uniform_int_distribution<size_t>(0, ids.size() - 1)(rng)]));
    if (blob.empty()) return std::string("x");
    const size_t length = std::uniform_int_distribution<size_t>(1, chance(rng, 80) ? 14 : 60)(rng);
    size_t at = std::uniform_int_distribution<size_t>(0, blob.size() - 1)(rng);
    // Often across one of the spaces between two pieces, where a faster search could go wrong.
    std::vector<size_t> spaces;
    for (size_t i = 0; i < blob.size(); ++i)
        if (blob[i] == ' ') spaces.push_back(i);
    if (!spaces.empty() && chance(rng, 60)) {
        const size_t space = spaces[std::uniform_int_distribution<size_t>(0, spaces.size() - 1)(rng)];
        at = space - std::min(space, std::uniform_int_distribution<size_t>(0, length - 1)(rng));
    }
    std::string term = blob.substr(at, length);
    if (chance(rng, 30)) for (char& c : term) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return term;
}

EntryListQuery random_query(std::mt19937& rng, db::Connection& conn, const std::vector<std::string>& ids) {
    EntryListQuery query;
    static const char* kStatusValues[] = {"draft", "posted", "reversed", " Posted "};
    if (chance(rng, 25)) query.status = pick(rng, kStatusValues);
    query.page.search = random_search(rng, conn, ids);
    if (chance(rng, 50)) {
        json filters = json::array();
        const int count = std::uniform_int_distribution<int>(1, 2)(rng);
        for (int i = 0; i < count; ++i) filters.push_back(random_filter(rng));
        query.page.filters = filters.dump();
    }
    if (chance(rng, 60)) query.page.sort_by = pick(rng, kSortFields);
    static const char* kDirections[] = {"asc", "desc", " DESC ", "up"};
    if (chance(rng, 50)) query.page.sort_dir = pick(rng, kDirections);
    static const std::uint64_t kLimits[] = {0, 1, 2, 3, 7, 1000};
    if (chance(rng, 80)) query.page.limit = pick(rng, kLimits);
    // Often a posting-date range, which SQL answers where the book's dates allow.
    if (chance(rng, 35)) {
        static const char* kRangeOperators[] = {"between", "before", "after", "on", "is", "is_not", "contains"};
        json filters = json::array();
        const int count = std::uniform_int_distribution<int>(1, 2)(rng);
        for (int i = 0; i < count; ++i) {
            json filter = {{"field", chance(rng, 90) ? "posting_date" : " posting_date "},
                           {"operator", pick(rng, kRangeOperators)},
                           {"value", pick(rng, kDateBounds)}};
            if (chance(rng, 80)) filter["value_to"] = chance(rng, 90) ? json(pick(rng, kDateBounds)) : json("  ");
            filters.push_back(filter);
        }
        query.page.filters = filters.dump();
        query.page.search.reset();
    }
    // Often only sorted and paged, as most clients walk the list.
    if (chance(rng, 30)) {
        query.page.search.reset();
        query.page.filters.reset();
        if (chance(rng, 50)) query.page.sort_by = pick(rng, kWalkedSorts);
    }
    return query;
}

class EntryListDifferential : public ::testing::TestWithParam<unsigned> {};

TEST_P(EntryListDifferential, PagesEqualThePlainRule) {
    testing::JournalBook book;
    db::Connection& conn = book.conn();
    std::mt19937 rng(GetParam());
    // Half the books hold only document numbers that SQL can sort, the rest also others;
    // as many hold only posting dates that SQL compares as the list does.
    const bool numbered = chance(rng, 50), dated = chance(rng, 50);
    EntryBookGenerator generator(conn, rng, numbered, dated);
    std::vector<std::string> ids;
    const int entries = std::uniform_int_distribution<int>(0, 45)(rng);
    for (int i = 0; i < entries; ++i) ids.push_back(generator.add_entry("b1"));
    for (int i = 0; i < 5; ++i) generator.add_entry("b2");
    // Most entries keep their search text, as the writers leave them; the rest are read in full.
    auto keep_some_texts = [&] {
        for (const char* book : {"b1", "b2"})
            if (chance(rng, 70)) keep_missing_entry_search_texts(conn, book);
        std::vector<std::string> kept;
        for (auto select = conn.prepare("SELECT entry_id FROM journal_entry_search_texts ORDER BY 1"); select.step();)
            kept.push_back(select.column_text(0));
        for (const std::string& id : kept)
            if (chance(rng, 25)) conn.prepare("DELETE FROM journal_entry_search_texts WHERE entry_id = ?1").bind_all(id).run();
    };
    keep_some_texts();

    for (int round = 0; round < 25; ++round) {
        EntryListQuery query = random_query(rng, conn, ids);
        for (int page = 0; page < 12; ++page) {
            SCOPED_TRACE("seed " + std::to_string(GetParam()) + " round " + std::to_string(round) + " page " +
                         std::to_string(page) + " search " + query.page.search.value_or("-") + " filters " +
                         query.page.filters.value_or("-") + " sort " + query.page.sort_by.value_or("-"));
            db::Transaction snapshot(conn, db::Transaction::Mode::Deferred);
            json fast_raw;
            json fast = page_outcome([&] { return fast_raw = json::parse(list_book_entries_page(conn, "b1", query)); });
            json plain = page_outcome([&] { return plain_entries_page(conn, "b1", query); });
            // Both ways of reading the lines for a search, whichever the book's share picks.
            for (EntrySearchLines lines : {EntrySearchLines::per_entry, EntrySearchLines::one_pass})
                ASSERT_EQ(page_outcome([&] { return json::parse(list_book_entries_page(conn, "b1", query, lines)); }), plain);
            snapshot.commit();
            ASSERT_EQ(fast, plain);
            if (!fast_raw.is_object() || !fast_raw["page"]["next_cursor"].is_string()) break;
            query.page.cursor = fast_raw["page"]["next_cursor"].get<std::string>();
            // Now and then the entry the cursor stands on goes away, a new entry comes in, or
            // an entry changes after its text was kept.
            if (chance(rng, 10) && !ids.empty()) {
                const std::string changed = ids[std::uniform_int_distribution<size_t>(0, ids.size() - 1)(rng)];
                const std::string draft = "(SELECT id FROM journal_entries WHERE id = '" + changed + "' AND status = 'draft')";
                conn.exec("UPDATE journal_lines SET description = 'Changed Later' WHERE entry_id IN " + draft);
                conn.exec("UPDATE journal_entries SET description = 'Renamed Later' WHERE id IN " + draft);
                conn.exec("INSERT INTO document_links (id, book_id, entry_id, external_doc_id, source_ref, created_at) "
                          "VALUES ('" + crypto::uuid_v4() + "', 'b1', '" + changed +
                          "', 'Linked Later', 's', '2024-01-01T00:00:00.000Z')");
                if (chance(rng, 50)) keep_some_texts();
            } else if (chance(rng, 10)) {
                const std::string last = fast_raw["items"].back()["id"].get<std::string>();
                conn.exec("DELETE FROM journal_lines WHERE entry_id = '" + last +
                          "' AND EXISTS (SELECT 1 FROM journal_entries WHERE id = '" + last +
                          "' AND status = 'draft')");
                conn.exec("DELETE FROM document_links WHERE entry_id = '" + last + "'");
                conn.exec("DELETE FROM journal_entries WHERE id = '" + last + "' AND status = 'draft'");
                if (conn.changes() > 0) std::erase(ids, last);
            } else if (chance(rng, 10)) {
                ids.push_back(generator.add_entry("b1"));
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(RandomBooks, EntryListDifferential, ::testing::Range(1u, 33u));

}  // namespace
}  // namespace corvane
