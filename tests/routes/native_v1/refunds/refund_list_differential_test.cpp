// The customer and vendor refund lists against their plain rule: every refund of the book
// read and completed, then the list layer. Random books (awkward party names, numbers,
// dates, modes and statuses, letter case and white space around stored texts, texts that
// read as numbers, amounts written several ways or beyond a double's digits, ties in
// creation time, refunds in document mode with taxed lines and in balance mode, which
// show no lines, attachments) and random queries (search, every filter operator on row
// and completed members, sort fields and directions, limits, cursor walks) must give
// identical pages or errors.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "crypto/crypto.h"
#include "routes/native_v1/journal/journal_fixture.h"
#include "routes/native_v1/lists/resource_list.h"
#include "routes/native_v1/refunds/refund_list.h"
#include "routes/native_v1/refunds/refund_records.h"
#include "support/list_differential.h"
#include "support/random_picks.h"
#include "support/stored_document_lines.h"

namespace corvane {
namespace refund_list_differential_test {

using nlohmann::json;
using testing::chance;
using testing::list_page_outcome;
using testing::maybe;
using testing::pick;

// The side under test, as its rows are written.
struct ListedSide {
    // Held as a function and called only when a page or refund is read, so building the two
    // constants below calls nothing during static initialization.
    const RefundSide& (*side)();
    const char* table;
    const char* party_table;
    const char* party_column;
    const char* number_column;
    // A member of the completed refund, not a column of the refund table, which stores only the
    // party's id.
    const char* party_name;
    // Stored in document_source_lines, a table both sides share, to tell whose lines they are.
    const char* owner_kind;
};

// The values are matched by position. They are all plain strings after the first, so two in the
// wrong order would still compile and only break the SQL or the comparison.
const ListedSide kCustomerSide{&customer_refund_side, "customer_refunds", "customers", "customer_id",
                               "customer_refund_number", "customer_name", "customer_refund"};
const ListedSide kVendorSide{&vendor_refund_side, "vendor_refunds", "vendors", "vendor_id", "vendor_refund_number",
                             "vendor_name", "vendor_refund"};

// The rule the list must answer as.
json plain_refund_page(db::Connection& conn, const ListedSide& listed, const CursorPageQuery& query) {
    // In id order, as the list reads them: mixed numbers and words do not order transitively.
    auto select = conn.prepare("SELECT id FROM " + std::string(listed.table) + " WHERE book_id = 'b1' ORDER BY id");
    // Every refund of the book is completed before anything is filtered, sorted or cut into pages.
    // That is slow but leaves no shortcut that could differ from the rule.
    std::vector<json> refunds;
    while (select.step()) refunds.push_back(get_refund(conn, listed.side(), "b1", select.column_text(0)));
    // The sort fields carry the side's own number and party name, so asking the vendor list to
    // sort by customer_name falls outside them, as tax_amount does on both sides. The random
    // queries try such fields too, and the error must then match.
    const ResourceListSpec spec{"created_at",
                                "refund_date",
                                {"refund_date", listed.number_column, listed.party_name, "refund_mode", "status",
                                 "amount_total", "created_at", "updated_at"},
                                true};
    return maybe_paginated_resource_list_response(std::move(refunds), query, spec);
}

// The accents and the wide or non-breaking spaces matter because SQLite's built-in lower() folds
// only ASCII letters and its trim() strips only plain spaces by default.
constexpr const char* kPlainNames[] = {"Acme", "acme ltd", "Zeta Supplies", "\u00c4rger GmbH", " North\u2003",
                                       "\u00a0beta", "ZETA supplies", ""};
// Texts whose order depends on how they are read: "10" comes before "9" as text and after it as a
// number. "7-Eleven" begins with a digit but is no number.
constexpr const char* kNumberNames[] = {"10", "9", " 9.50 ", "7-Eleven", "100", "+5"};
// Only the exact text "document" counts as document mode when lines are added below; the
// capitalized and the padded form do not. The repeated entry gives balance more weight in the
// draw.
constexpr const char* kModes[] = {"document", "balance", "balance", "Document", " document", "other"};
constexpr const char* kStatuses[] = {"posted", "void", "Posted", " void\u00a0", "cancelled"};
constexpr const char* kDates[] = {"2024-01-15", "2024-02-01", "2024-02-01", "2023-12-31", " 2024-06-30 ", "",
                                  "\u20032024-03-01", "2024-02-01\u3000"};
constexpr const char* kNumberDates[] = {"20240115", "2024", " 2023.5", "-1"};
// Five values for up to forty refunds, so any book with more than five has ties in creation time.
// The first two differ by a single millisecond.
constexpr const char* kCreated[] = {"2024-01-01T00:00:00.000Z", "2024-01-01T00:00:00.001Z",
                                    "2024-03-05T10:00:00.000Z", "2025-06-30T23:59:59.999Z",
                                    "2999-01-01T00:00:00.000Z"};
// "9.50" and "9.5" are equal amounts written differently, so comparing them as text would give
// another answer than comparing their values.
constexpr const char* kAmounts[] = {"100.00", "9.50", "10", "0.50", "20.00", "1000000.00", "84.0", "9.5"};
// Decimals SQL reads otherwise: beyond a double's digits, or written in a way SQL does not
// read. (The completion refuses an amount that is no decimal at all.)
constexpr const char* kOddAmounts[] = {"100000000000000001", "100000000000000000.00", "1_000.00", "+5",
                                       "5."};
constexpr const char* kAccounts[] = {"cash", "bank", "loan", "sales", "rent"};
constexpr const char* kTexts[] = {"Toner", "10", "", "  ", "Travel", "\u00c4rger", "x y", "cash"};

class RefundBookGenerator {
public:
    RefundBookGenerator(db::Connection& conn, std::mt19937& rng, const ListedSide& listed)
        : conn_(conn), rng_(rng), listed_(listed) {
        // Both switches are drawn once per book, not per refund, so some books hold none of these
        // awkward values at all while others mix them with plain ones.
        numbers_ = chance(rng_, 50);
        odd_amounts_ = chance(rng_, 30);
        for (int i = 0; i < 5; ++i) {
            auto party = conn_.prepare("INSERT INTO " + std::string(listed_.party_table) +
                                       " (id, book_id, code, name, created_at, updated_at) VALUES (?1, ?2, ?3, ?4, 't', 't')");
            const std::string name = numbers_ && chance(rng_, 40) ? pick(rng_, kNumberNames) : pick(rng_, kPlainNames);
            // The last party belongs to the other book; add_refund relies on this split when it
            // picks a party id.
            party.bind_all("party-" + std::to_string(i), i == 4 ? "b2" : "b1", "P" + std::to_string(i), name);
            party.run();
        }
    }

    std::string add_refund(const std::string& book_id) {
        const std::string id = crypto::uuid_v4();
        std::optional<std::string> entry_id;
        // A refund drawn without an entry stores a null journal entry and gets no source lines.
        if (chance(rng_, 85)) entry_id = add_entry(book_id);
        // Raised before its first use, so the first refund can be numbered RF-1001, a term the
        // filter and search values contain in lower case.
        ++number_;
        auto insert = conn_.prepare("INSERT INTO " + std::string(listed_.table) + " (id, book_id, " +
                                    listed_.party_column + ", journal_entry_id, funding_account_id, refund_account_id, "
                                    "refund_mode, " + listed_.number_column + R"(, refund_date, currency, amount_total,
                status, description, created_at, updated_at)
            VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15))");
        const std::string n = std::to_string(number_);
        const std::string mode = numbers_ && chance(rng_, 10) ? std::string("10") : std::string(pick(rng_, kModes));
        // For the third refund this gives "RF-1003" or an accented "rf 3" text. In a book with
        // number-like texts it may be replaced by "3" or by " 3.5" with a non-breaking space at
        // its end.
        std::string number = chance(rng_, 80) ? "RF-" + std::to_string(1000 + number_) : "\u00c4 rf " + n;
        if (numbers_ && chance(rng_, 40)) number = chance(rng_, 50) ? n : " " + n + ".5\u00a0";
        // The remainder runs from 0 to 3, exactly the parties of b1, and any other book gets
        // party-4, so a refund never points at a party of another book. Creation and update times
        // are drawn apart, so an update may be earlier than its creation.
        insert.bind_all(id, book_id, book_id == "b1" ? "party-" + std::to_string(number_ % 4) : std::string("party-4"),
                        entry_id, maybe(rng_, 70, "cash"), maybe(rng_, 40, "loan"),
                        mode, number,
                        numbers_ && chance(rng_, 20) ? pick(rng_, kNumberDates) : pick(rng_, kDates),
                        std::string(chance(rng_, 80) ? "USD" : "EUR"),
                        std::string(odd_amounts_ && chance(rng_, 20) ? pick(rng_, kOddAmounts) : pick(rng_, kAmounts)),
                        numbers_ && chance(rng_, 10) ? std::string("7") : std::string(pick(rng_, kStatuses)),
                        maybe(rng_, 60, "Refund 9.50 of Acme"), std::string(pick(rng_, kCreated)),
                        std::string(pick(rng_, kCreated)));
        insert.run();
        // A refund in document mode is read with its entry's lines, and refused without any.
        if (entry_id) add_lines(book_id, id, *entry_id, mode == "document" ? 1 : 0);
        return id;
    }

private:
    std::string add_entry(const std::string& book_id) {
        return testing::insert_random_linked_entry(conn_, rng_, book_id, listed_.owner_kind, listed_.owner_kind,
                                                   kCreated);
    }

    // Stored lines, which only a refund in document mode shows.
    void add_lines(const std::string& book_id, const std::string& owner_id, const std::string& entry_id, int least) {
        // Both bounds are included: one or two lines in document mode, otherwise none to two.
        // Lines stored for other modes are there to show that the list leaves them out.
        const int lines = std::uniform_int_distribution<int>(least, 2)(rng_);
        for (int line_no = 1; line_no <= lines; ++line_no) {
            const std::string amount = pick(rng_, kAmounts);
            // Drawn once per line, so the tax code and the tax detail are either both set or both
            // null. The detail is built from the same amount the line stores.
            const bool taxed = chance(rng_, 40);
            auto line = conn_.prepare(R"(
                INSERT INTO document_source_lines (id, book_id, owner_kind, owner_id, journal_entry_id, line_no,
                    account_id, description, amount_total, tax_code_id, tax_detail_json, created_at)
                VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, 't'))");
            line.bind_all(crypto::uuid_v4(), book_id, std::string(listed_.owner_kind), owner_id, entry_id, line_no,
                          std::string(pick(rng_, kAccounts)), maybe(rng_, 70, pick(rng_, kTexts)), amount,
                          taxed ? std::optional<std::string>("vat") : std::nullopt,
                          taxed ? std::optional<std::string>(testing::stored_tax_detail_text(amount, chance(rng_, 50) ? "0.2" : "0.05"))
                                : std::nullopt);
            line.run();
        }
    }

    db::Connection& conn_;
    std::mt19937& rng_;
    const ListedSide& listed_;
    bool numbers_ = false;
    bool odd_amounts_ = false;
    int number_ = 0;
};

// Names of both sides share one list, so either side is also asked for the other's fields.
// Together with the unknown, padded and empty names they make the two answers agree on errors as
// well as on pages.
constexpr const char* kFilterFields[] = {
    "status",        "amount_total",  "refund_mode",          "refund_date",     "customer_name", "vendor_name",
    "customer_refund_number", "vendor_refund_number", "description", "currency", "funding_account_id",
    "tax_amount",    "gross_amount_total", "lines",           "attachment_ids",  "created_at",    "nope",
    " status ",      ""};
// The upper-case and the unlisted-looking operators are tried like the rest: whatever the plain
// rule answers to them, the list must answer too.
constexpr const char* kOperators[] = {"contains", "is", "is_not", "on",  "before", "after", "between",
                                      "eq",       "gt", "gte",    "lt",  "lte",    "IS",    "like"};
// Some values differ from stored amounts only beyond a double's digits: 100000000000000000 and the
// stored 100000000000000001 become the same double, as do 9.500000000000000001 and 9.5, yet they
// are different decimals.
constexpr const char* kFilterValues[] = {
    "posted", "void", "document", "balance", "9.50", "10", "0", "100", "1000000", "ten", "2024-02-01",
    "2024-01-15", "cash", "att-1", "USD", "acme", "\u00e4rger", " 9 ", "toner", "1.90", "9.500000000000000001",
    "100000000000000000", "rf-1001"};
constexpr const char* kSortFields[] = {"refund_date",  "customer_refund_number", "vendor_refund_number",
                                       "customer_name", "vendor_name",           "refund_mode",
                                       "status",        "amount_total",          "created_at",
                                       "updated_at",    " REFUND_MODE ",         "tax_amount"};

json random_filter(std::mt19937& rng) {
    return testing::random_list_filter(rng, kFilterFields, kOperators, kFilterValues);
}

// A search term: a piece of some refund's search text, or a word.
std::optional<std::string> random_search(std::mt19937& rng, db::Connection& conn, const ListedSide& listed,
                                         const std::vector<std::string>& ids) {
    // The refund is completed through get_refund, so a term can come from members that are no
    // column of the row, such as the party's name. The ids may be empty, as a book may have no
    // refunds.
    return testing::random_list_search(rng, 70, kFilterValues, ids,
                                       [&](const std::string& id) { return get_refund(conn, listed.side(), "b1", id); });
}

CursorPageQuery random_query(std::mt19937& rng, db::Connection& conn, const ListedSide& listed,
                             const std::vector<std::string>& ids) {
    // The draws continue the generator that filled the book, so adding or moving one changes what
    // every later round of the same seed asks.
    CursorPageQuery query;
    query.search = random_search(rng, conn, listed, ids);
    if (chance(rng, 55)) {
        json filters = json::array();
        const int count = std::uniform_int_distribution<int>(1, 2)(rng);
        for (int i = 0; i < count; ++i) filters.push_back(random_filter(rng));
        // Filters travel as JSON text, so the list under test and the plain rule each parse the
        // same string.
        query.filters = filters.dump();
    }
    if (chance(rng, 70)) query.sort_by = pick(rng, kSortFields);
    testing::add_random_direction_and_limit(rng, query);
    return query;
}

// The parameter is the random seed, which the failure text repeats so that a book can be built
// again.
class RefundListDifferential : public ::testing::TestWithParam<unsigned> {};

TEST_P(RefundListDifferential, PagesEqualThePlainRule) {
    for (const ListedSide* listed : {&kCustomerSide, &kVendorSide}) {
        testing::JournalBook book;
        db::Connection& conn = book.conn();
        // Seeded anew for each side along with a fresh book, so a failure on the vendor side does
        // not depend on what was drawn for the customer side.
        std::mt19937 rng(GetParam());
        RefundBookGenerator generator(conn, rng, *listed);
        std::vector<std::string> ids;
        // Zero is included, so empty lists are compared too.
        const int refunds = std::uniform_int_distribution<int>(0, 40)(rng);
        for (int i = 0; i < refunds; ++i) ids.push_back(generator.add_refund("b1"));
        // Refunds of another book in the same tables. Their ids are not kept, and the plain rule
        // reads only b1, so one that slipped into the list would show up as a difference.
        for (int i = 0; i < 3; ++i) generator.add_refund("b2");

        for (int round = 0; round < 30; ++round) {
            // Both readers are passed as functions of a query, so a cursor walk can ask each of
            // them for one page after another.
            testing::expect_same_pages(
                [&](const CursorPageQuery& query) { return list_refund_page(conn, listed->side(), "b1", query); },
                [&](const CursorPageQuery& query) { return plain_refund_page(conn, *listed, query); },
                random_query(rng, conn, *listed, ids),
                std::string(listed->table) + " seed " + std::to_string(GetParam()) + " round " +
                    std::to_string(round));
            // A fatal assertion inside a helper leaves only that helper; without this check the
            // remaining rounds would go on after the failure.
            if (HasFatalFailure()) return;
        }
    }
}

// The upper bound is excluded: seeds 1 to 16, each with thirty queries on either side.
INSTANTIATE_TEST_SUITE_P(RandomBooks, RefundListDifferential, ::testing::Range(1u, 17u));

// The default order (newest refund date first) where SQL would part from the rule: a
// refund date the rule reads as a number, found through its own index, among plain ones.
TEST(RefundListEdges, ADateTheRuleReadsAsANumberOrdersTheListTheRuleWay) {
    for (const char* date : {"20240115", " 2024 ", "-1", "2024-01-15"}) {
        SCOPED_TRACE(date);
        testing::JournalBook book;
        db::Connection& conn = book.conn();
        std::mt19937 rng(3);
        RefundBookGenerator generator(conn, rng, kVendorSide);
        for (int i = 0; i < 20; ++i) generator.add_refund("b1");
        // Gives every row a date that reads as a number: rowid 12 becomes "2003.5". The
        // parentheses are needed because || binds tighter than + and % in SQLite.
        conn.exec("UPDATE vendor_refunds SET refund_date = (2000 + rowid % 9) || '.5'");
        // Puts the date under test on every fourth rowid, so several rows tie on it and the order
        // among them has to be settled by something else.
        conn.prepare("UPDATE vendor_refunds SET refund_date = ?1 WHERE rowid % 4 = 0").bind_all(std::string(date)).run();
        CursorPageQuery query;
        // With no sort field set the default order applies. Three per page cuts twenty refunds
        // into seven pages, so page breaks fall inside the groups of equal dates.
        query.limit = 3;
        testing::expect_same_pages(
            [&](const CursorPageQuery& q) { return list_refund_page(conn, vendor_refund_side(), "b1", q); },
            [&](const CursorPageQuery& q) { return plain_refund_page(conn, kVendorSide, q); }, query, date);
    }
}

}  // namespace refund_list_differential_test
}  // namespace corvane
