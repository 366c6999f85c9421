// The payment list against its plain rule: every payment of the book read and completed,
// then the list layer. Random books (awkward vendor names, numbers, dates, statuses and
// funding accounts, letter case and white space around stored texts, texts that read as
// numbers, amounts written several ways or beyond a double's digits, ties in creation time,
// attachments, control accounts stored or inferred) and random queries (search, every
// filter operator on row and completed members, sort fields and directions, limits, cursor
// walks) must give identical pages or errors.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "crypto/crypto.h"
#include "routes/native_v1/journal/journal_fixture.h"
#include "routes/native_v1/lists/resource_list.h"
#include "routes/native_v1/vendor_payments/payment_list.h"
#include "routes/native_v1/vendor_payments/payment_records.h"
#include "support/list_differential.h"
#include "support/random_picks.h"

namespace corvane {
namespace payment_list_differential_test {

using nlohmann::json;
using testing::chance;
using testing::list_page_outcome;
using testing::maybe;
using testing::pick;

// The rule the list must answer as.
json plain_payment_page(db::Connection& conn, const CursorPageQuery& query) {
    // In id order, as the list reads them: mixed numbers and words do not order transitively.
    auto select = conn.prepare("SELECT id FROM payments WHERE book_id = 'b1' ORDER BY id");
    // Payments are completed one by one before anything is filtered, so vendor names, control
    // accounts and attachments are plain members by the time the list layer sees them.
    std::vector<json> payments;
    while (select.step()) payments.push_back(get_payment(conn, "b1", select.column_text(0)));
    // The random queries also sort by currency and ap_account_id, which are missing from these
    // fields, so the handling of an unlisted sort field is compared too.
    const ResourceListSpec spec{"created_at",
                                "created_at",
                                {"created_at", "updated_at", "payment_date", "payment_number", "vendor_name",
                                 "status", "amount_total", "unapplied_amount", "funding_account"},
                                false};
    return maybe_paginated_resource_list_response(std::move(payments), query, spec);
}

// Stored texts with letter case and Unicode white space (no-break, em and ideographic
// spaces); in some books, texts the rule reads as numbers.
constexpr const char* kPlainNames[] = {"Acme", "acme ltd", "Zeta Supplies", "\u00c4rger GmbH", " North\u2003",
                                       "\u00a0beta", "ZETA supplies", ""};
// As text "10" sorts before "9", as numbers after it, so an ordering that picks the wrong reading
// shows up.
constexpr const char* kNumberNames[] = {"10", "9", " 9.50 ", "7-Eleven", "100", "+5", "1_000"};
// Has blank and empty texts, which must be kept apart from a missing funding account, and values
// that differ only in case or in white space at the ends.
constexpr const char* kFunding[] = {"Bank", "bank\u3000", "  ", "", "\u00a0cash", "\u00c4rger", "bank", "2024-01-15"};
constexpr const char* kNumberFunding[] = {"1000", "99", "\u00a01010 ", "-5"};
constexpr const char* kStatuses[] = {"unapplied", "partial", "applied", "void", "Partial", " partial\u00a0"};
// One date stands twice to make ties likelier. In the last text the escape ends after four hex
// digits, so it reads as an em space followed by 2024-03-01.
constexpr const char* kDates[] = {"2024-01-15", "2024-02-01", "2024-02-01", "2023-12-31", " 2024-06-30 ", "",
                                  "\u20032024-03-01"};
constexpr const char* kNumberDates[] = {"20240115", "2024", " 2023.5"};
// With only five stamps, a book of six or more payments must contain ties in creation time, which
// the order and the cursors have to settle.
constexpr const char* kCreated[] = {"2024-01-01T00:00:00.000Z", "2024-01-01T00:00:00.001Z",
                                    "2024-03-05T10:00:00.000Z", "2025-06-30T23:59:59.999Z",
                                    "2999-01-01T00:00:00.000Z"};
// "9.50" and "9.5" are equal in value but not in text, and "10" sorts before "9.50" only as text.
constexpr const char* kAmounts[] = {"100.00", "9.50", "10", "0.50", "20.00", "1000000.00", "84.0", "0.00", "9.5", "-3.00"};
// Amounts a double cannot tell apart, and texts SQL reads otherwise than a decimal.
constexpr const char* kOddAmounts[] = {"100000000000000001", "100000000000000000.00", " 9.50", "", "1e3",
                                       "1_000.00", "abc", "+5", ".5", "5."};

// Fills a book with random payments. The constructor settles the book's character and its vendors;
// add_payment then relies on those vendors and on the running number. It keeps references, so the
// connection and the random engine must outlive it.
class PaymentBookGenerator {
public:
    // Both flags are drawn once for the whole book: about half the books may hold texts that read
    // as numbers, and about three in ten may hold odd amounts. The rest stay plain, so the
    // ordinary path is compared as well.
    PaymentBookGenerator(db::Connection& conn, std::mt19937& rng) : conn_(conn), rng_(rng) {
        numbers_ = chance(rng_, 50);
        odd_amounts_ = chance(rng_, 30);
        for (int i = 0; i < 5; ++i) {
            auto vendor = conn_.prepare(R"(
                INSERT INTO vendors (id, book_id, code, name, created_at, updated_at)
                VALUES (?1, ?2, ?3, ?4, 't', 't'))");
            const std::string name = numbers_ && chance(rng_, 40) ? pick(rng_, kNumberNames) : pick(rng_, kPlainNames);
            // Vendors 0 to 3 belong to b1 and vendor 4 to b2; add_payment counts on this split.
            vendor.bind_all("vend-" + std::to_string(i), i == 4 ? "b2" : "b1", "V" + std::to_string(i), name);
            vendor.run();
        }
    }

    std::string add_payment(const std::string& book_id) {
        // The id is not drawn from rng_, so the seed alone does not fix it.
        const std::string id = crypto::uuid_v4();
        std::optional<std::string> entry_id;
        // The entry is inserted before the payment that stores its id. Payments left without one
        // test the case where no control account can be inferred.
        if (chance(rng_, 85)) entry_id = add_entry(book_id);
        // Must be raised before the insert is bound, since both the vendor and the payment number
        // are derived from it. The first payment in b1 gets vend-1 and the fourth vend-0.
        ++number_;
        auto insert = conn_.prepare(R"(
            INSERT INTO payments (id, book_id, vendor_id, journal_entry_id, ap_account_id, unapplied_account_id,
                payment_number, payment_date, currency, amount_total, unapplied_amount, status, funding_account,
                description, created_at, updated_at)
            VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16))");
        // Held in a variable so that about half the payments repeat the very same text as their
        // unapplied amount; the others draw a second text, which may even be larger than the
        // total.
        const std::string amount = amount_text();
        insert.bind_all(id, book_id, book_id == "b1" ? "vend-" + std::to_string(number_ % 4) : std::string("vend-4"),
                        entry_id, maybe(rng_, 30, "loan"), maybe(rng_, 30, "bank"), payment_number(),
                        numbers_ && chance(rng_, 20) ? pick(rng_, kNumberDates) : pick(rng_, kDates),
                        std::string(chance(rng_, 80) ? "USD" : "EUR"), amount,
                        chance(rng_, 50) ? amount : amount_text(),
                        numbers_ && chance(rng_, 10) ? std::string("10") : std::string(pick(rng_, kStatuses)),
                        funding_account(), maybe(rng_, 60, "Payment 9.50 to Acme"),
                        std::string(pick(rng_, kCreated)), std::string(pick(rng_, kCreated)));
        insert.run();
        return id;
    }

private:
    // Odd texts appear only in books flagged for them, and then in about one draw of five. Among
    // them, 100000000000000001 and 100000000000000000.00 become the same double, because whole
    // numbers above 2^53 are no longer all distinct, while a decimal comparison tells them apart.
    std::string amount_text() {
        return odd_amounts_ && chance(rng_, 20) ? pick(rng_, kOddAmounts) : pick(rng_, kAmounts);
    }

    // Unique in the book; in some books now and then a bare number.
    std::string payment_number() {
        const std::string n = std::to_string(number_);
        // For the seventh payment this gives "7", or " 7.5" with a no-break space behind it;
        // otherwise the number is "PAY-1007" or "Ä pay 7". The running number is part of each
        // form, which keeps them unique.
        if (numbers_ && chance(rng_, 40)) return chance(rng_, 50) ? n : " " + n + ".5\u00a0";
        return chance(rng_, 80) ? "PAY-" + std::to_string(1000 + number_) : "\u00c4 pay " + n;
    }

    std::optional<std::string> funding_account() {
        // An empty optional is stored as NULL, a different case from the blank texts in kFunding.
        if (chance(rng_, 25)) return std::nullopt;
        return numbers_ && chance(rng_, 30) ? pick(rng_, kNumberFunding) : pick(rng_, kFunding);
    }

    // An entry debiting payables and advances (the inferred control accounts), with
    // attachments.
    std::string add_entry(const std::string& book_id) {
        const std::string id = testing::insert_random_linked_entry(conn_, rng_, book_id, "payment", "payment", kCreated);
        // The remaining entries get no such lines, so inference also meets entries without these
        // debits.
        if (chance(rng_, 60)) {
            static const char* kDebited[] = {"loan", "cash"};
            for (int line_no = 1; line_no <= 2; ++line_no) {
                auto line = conn_.prepare(R"(
                    INSERT INTO journal_lines (id, entry_id, line_no, account_id, source_currency, exchange_rate,
                        debit_source, credit_source, debit_functional, credit_functional)
                    VALUES (?1, ?2, ?3, ?4, 'USD', '1', '5', '0', '5', '0'))");
                line.bind_all(crypto::uuid_v4(), id, line_no, std::string(kDebited[line_no - 1]));
                line.run();
            }
        }
        return id;
    }

    db::Connection& conn_;
    std::mt19937& rng_;
    // Set in the constructor and unchanged afterwards; every later draw for the book consults
    // them.
    bool numbers_ = false;
    bool odd_amounts_ = false;
    int number_ = 0;
};

// Besides real members there are an unknown name, an empty one, and "status" with blanks or a
// capital: the list must accept or refuse each exactly as the rule does.
constexpr const char* kFilterFields[] = {
    "status",       "amount_total", "unapplied_amount", "funding_account", "vendor_name",   "payment_date",
    "payment_number", "description", "currency",        "created_at",      "ap_account_id", "attachment_ids",
    "vendor_id",    "id",           "nope",             " status ",        "Status",        ""};
// "IS" checks how letter case in operators is treated, and "like" is there to be compared as an
// unusual name.
constexpr const char* kOperators[] = {"contains", "is", "is_not", "on",  "before", "after", "between",
                                      "eq",       "gt", "gte",    "lt",  "lte",    "IS",    "like"};
// Many values echo generated data in another form: "pay-1001" is the first payment's usual number
// in lower case, and 9.500000000000000001 differs from 9.50 only beyond a double's digits.
constexpr const char* kFilterValues[] = {
    "partial", "PARTIAL", "applied", "bank", "1000", "9.50", "10", "0", "-3", "100", "1000000", "ten",
    "2024-02-01", "2024-01-15", "loan", "att-1", "USD", "acme", "\u00e4rger", " 9 ", "9.500000000000000001",
    "100000000000000000", "1e3", "vend-1", "pay-1001", "2024-01-01t00:00:00.000z"};
constexpr const char* kSortFields[] = {"created_at",       "updated_at",      "payment_date", "payment_number",
                                       "vendor_name",      "status",          "amount_total", "unapplied_amount",
                                       "funding_account",  " VENDOR_NAME ",   "currency",     "ap_account_id"};

json random_filter(std::mt19937& rng) {
    return testing::random_list_filter(rng, kFilterFields, kOperators, kFilterValues);
}

// A search term: a piece of some payment's search text, or a word.
std::optional<std::string> random_search(std::mt19937& rng, db::Connection& conn, const std::vector<std::string>& ids) {
    // The callback completes the payment, so a term may come from a member that the payments table
    // does not hold, such as the vendor's name.
    return testing::random_list_search(rng, 70, kFilterValues, ids,
                                       [&](const std::string& id) { return get_payment(conn, "b1", id); });
}

// Each part is left out in some queries, so defaults and combinations are both met. Filters travel
// as JSON text, as the query expects them, one or two at a time.
CursorPageQuery random_query(std::mt19937& rng, db::Connection& conn, const std::vector<std::string>& ids) {
    CursorPageQuery query;
    query.search = random_search(rng, conn, ids);
    if (chance(rng, 55)) {
        json filters = json::array();
        const int count = std::uniform_int_distribution<int>(1, 2)(rng);
        for (int i = 0; i < count; ++i) filters.push_back(random_filter(rng));
        query.filters = filters.dump();
    }
    if (chance(rng, 75)) query.sort_by = pick(rng, kSortFields);
    testing::add_random_direction_and_limit(rng, query);
    return query;
}

// The parameter is the seed of the random engine.
class PaymentListDifferential : public ::testing::TestWithParam<unsigned> {};

TEST_P(PaymentListDifferential, PagesEqualThePlainRule) {
    testing::JournalBook book;
    db::Connection& conn = book.conn();
    std::mt19937 rng(GetParam());
    PaymentBookGenerator generator(conn, rng);
    std::vector<std::string> ids;
    // Zero is a possible count, so empty books occur here too.
    const int payments = std::uniform_int_distribution<int>(0, 40)(rng);
    for (int i = 0; i < payments; ++i) ids.push_back(generator.add_payment("b1"));
    // These ids are not kept, since no page of b1 may show them; a list that forgot its book
    // condition would differ from the rule.
    for (int i = 0; i < 3; ++i) generator.add_payment("b2");

    for (int round = 0; round < 40; ++round) {
        // Both sides get the same query on the same unchanged book. The seed and round in the
        // context tell which case to run again.
        testing::expect_same_pages([&](const CursorPageQuery& query) { return list_payment_page(conn, "b1", query); },
                                   [&](const CursorPageQuery& query) { return plain_payment_page(conn, query); },
                                   random_query(rng, conn, ids),
                                   "seed " + std::to_string(GetParam()) + " round " + std::to_string(round));
        // A fatal failure inside a helper ends only that helper, so the loop has to stop itself.
        if (HasFatalFailure()) return;
    }
}

// The end of the range is excluded: seeds 1 to 20, with 40 queries each.
INSTANTIATE_TEST_SUITE_P(RandomBooks, PaymentListDifferential, ::testing::Range(1u, 21u));

// Number filters and sorts where SQL would part from the rule: a bound or an amount beyond
// a double's digits, amounts SQL reads otherwise than a decimal, texts the rule orders as
// numbers, NULL and blank funding accounts; on a book with such payments and an empty one.
TEST(PaymentListEdges, FiltersAndSortsSqlWouldAnswerOtherwiseFollowTheRule) {
    // The first bound must not match a stored 9.5, though both are the same double. Others give a
    // range with its ends reversed, a blank value, and "ten" where a number is compared, so errors
    // are compared as well as pages.
    const char* kFilters[] = {
        R"([{"field":"amount_total","operator":"eq","value":"9.500000000000000001"}])",
        R"([{"field":"amount_total","operator":"gte","value":"100000000000000000"}])",
        R"([{"field":"unapplied_amount","operator":"lt","value":"10"}])",
        R"([{"field":"amount_total","operator":"between","value":"100","value_to":"1"}])",
        R"([{"field":"funding_account","operator":"before","value":"zz"}])",
        R"([{"field":"funding_account","operator":"is","value":"  "}])",
        R"([{"field":"status","operator":"eq","value":"1"}])",
        R"([{"field":"amount_total","operator":"gt","value":"ten"}])",
    };
    const char* kSorts[] = {"amount_total", "unapplied_amount", "funding_account", "payment_number", "vendor_name",
                            "payment_date"};
    // Four books in all: empty and with 30 payments, each plain and odd. On the empty ones both
    // sides must still agree on which filters are errors.
    for (const int payments : {0, 30}) {
        for (const bool odd : {false, true}) {
            testing::JournalBook book;
            db::Connection& conn = book.conn();
            // The fixed seed gives every book the same flags; the updates below then set the
            // values that matter.
            std::mt19937 rng(5);
            PaymentBookGenerator generator(conn, rng);
            for (int i = 0; i < payments; ++i) generator.add_payment("b1");
            // Plain amounts, so that only the changes below can send a query to the rule.
            conn.exec("UPDATE payments SET amount_total = (rowid % 7) || '.50', unapplied_amount = '0.00'");
            // The updates split the rows by rowid % 5, so each special value falls on its own six
            // of the 30 payments. The amounts set just before run from 0.50 to 6.50 by rowid % 7,
            // so ties are common.
            conn.exec("UPDATE payments SET funding_account = NULL WHERE rowid % 5 = 0");
            conn.exec("UPDATE payments SET amount_total = '9.5' WHERE rowid % 5 = 1");
            // Only these books hold values meant to need the rule: an amount beyond a double's
            // digits, one with a leading blank, and numbers and funding accounts that are bare row
            // numbers among ordinary texts. One name for all vendors makes a sort by vendor_name
            // nothing but ties.
            if (odd) {
                conn.exec("UPDATE payments SET amount_total = '100000000000000001' WHERE rowid % 5 = 2");
                conn.exec("UPDATE payments SET unapplied_amount = ' 7' WHERE rowid % 5 = 3");
                conn.exec("UPDATE payments SET payment_number = rowid, funding_account = rowid WHERE rowid % 5 = 4");
                conn.exec("UPDATE vendors SET name = '12'");
            }
            // The trace adds the book's size and kind to a failure, which the filter or sort text
            // alone would not reveal.
            auto same = [&](const CursorPageQuery& query, const std::string& context) {
                SCOPED_TRACE(std::to_string(payments) + " payments, odd " + std::to_string(odd) + ", " + context);
                testing::expect_same_pages([&](const CursorPageQuery& q) { return list_payment_page(conn, "b1", q); },
                                           [&](const CursorPageQuery& q) { return plain_payment_page(conn, q); },
                                           query, context);
            };
            for (const char* filters : kFilters) {
                CursorPageQuery query;
                query.filters = filters;
                // Less than the 30 payments, so a filter that matches many rows has to be answered
                // over several pages.
                query.limit = 7;
                same(query, filters);
            }
            for (const char* sort : kSorts) {
                CursorPageQuery query;
                query.sort_by = sort;
                // A small page makes runs of equal values cross page ends, where the cursor must
                // neither repeat nor skip a payment.
                query.limit = 4;
                same(query, sort);
            }
        }
    }
}

}  // namespace payment_list_differential_test
}  // namespace corvane
