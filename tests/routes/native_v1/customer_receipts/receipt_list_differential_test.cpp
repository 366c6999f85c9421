// The receipt list against its plain rule: every receipt of the book read and enriched,
// the receipt filters applied one after another, then the list layer without generic
// filters. Random books (awkward customer names and deposit accounts, letter case and
// white space around stored texts, amounts written several ways, ties in creation time,
// attachments, control accounts stored or inferred) and random queries (search, every
// receipt filter and operator in both written forms, sort fields and directions, limits,
// cursor walks) must give identical pages or errors.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "crypto/crypto.h"
#include "routes/native_v1/customer_receipts/receipt_list.h"
#include "routes/native_v1/customer_receipts/receipt_list_filters.h"
#include "routes/native_v1/customer_receipts/receipt_records.h"
#include "routes/native_v1/journal/journal_fixture.h"
#include "routes/native_v1/lists/resource_list.h"
#include "support/list_differential.h"
#include "support/random_picks.h"

namespace corvane {
namespace receipt_list_differential_test {

using nlohmann::json;
using testing::chance;
using testing::list_page_outcome;
using testing::maybe;
using testing::pick;

// The rule the list must answer as.
json plain_receipt_page(db::Connection& conn, CursorPageQuery query) {
    // In id order, as the list reads them: mixed numbers and words do not order transitively.
    auto select = conn.prepare("SELECT id FROM receipts WHERE book_id = 'b1' ORDER BY id");
    std::vector<json> receipts;
    while (select.step()) receipts.push_back(get_receipt(conn, "b1", select.column_text(0)));
    const std::vector<ResourceListFilter> filters = parse_receipt_list_filters(query.filters);
    for (const ResourceListFilter& filter : filters)
        std::erase_if(receipts, [&](const json& receipt) { return !receipt_matches_backend_filter(receipt, filter); });
    query.filters.reset();
    const ResourceListSpec spec{"created_at",
                                "created_at",
                                {"created_at", "updated_at", "receipt_date", "receipt_number", "customer_name",
                                 "status", "amount_total", "unapplied_amount", "deposit_account"},
                                false};
    return maybe_paginated_resource_list_response(std::move(receipts), query, spec);
}

// Stored texts with letter case, Unicode white space (no-break, em and ideographic
// spaces) and numbers among words; names with digits make the rule order them as numbers.
constexpr const char* kPlainNames[] = {"Acme", "acme ltd", "Zeta Supplies", "\u00c4rger GmbH", " North\u2003",
                                       "\u00a0beta", "ZETA supplies", ""};
constexpr const char* kDigitNames[] = {"10", "9", " 9.50 ", "7-Eleven", "100"};
constexpr const char* kDeposits[] = {"1000", "Bank", "bank\u3000", "  ", "", "\u00a0cash", "\u00c4rger", "99",
                                     "1010", "bank"};
constexpr const char* kLetterDeposits[] = {"Bank", "bank\u3000", "  ", "", "\u00a0cash", "\u00c4rger", "bank"};
constexpr const char* kStatuses[] = {"unapplied", "partial", "applied", "cancelled", "Partial", " partial\u00a0"};
constexpr const char* kDates[] = {"2024-01-15", "2024-02-01", "2024-02-01", "2023-12-31", " 2024-06-30 ", "",
                                  "\u20032024-03-01"};
constexpr const char* kCreated[] = {"2024-01-01T00:00:00.000Z", "2024-01-01T00:00:00.001Z",
                                    "2024-03-05T10:00:00.000Z", "2025-06-30T23:59:59.999Z",
                                    "2999-01-01T00:00:00.000Z"};
// Two amounts a double cannot tell apart, in some books only.
constexpr const char* kAmounts[] = {"100.00", "9.50", "10", "0.50", "20.00", "1000000.00", "84.0", "0.00", "9.5"};
constexpr const char* kLongAmounts[] = {"100000000000000001", "100000000000000000.00"};

class ReceiptBookGenerator {
public:
    ReceiptBookGenerator(db::Connection& conn, std::mt19937& rng) : conn_(conn), rng_(rng) {
        // Some books have only names and accounts without digits, so their sorts on them
        // stay in SQL.
        const bool digits = chance(rng_, 50);
        letter_deposits_only_ = chance(rng_, 50);
        long_amounts_ = chance(rng_, 30);
        for (int i = 0; i < 5; ++i) {
            auto customer = conn_.prepare(R"(
                INSERT INTO customers (id, book_id, code, name, created_at, updated_at)
                VALUES (?1, ?2, ?3, ?4, 't', 't'))");
            const std::string name = digits && chance(rng_, 40) ? pick(rng_, kDigitNames) : pick(rng_, kPlainNames);
            customer.bind_all("cust-" + std::to_string(i), i == 4 ? "b2" : "b1", "C" + std::to_string(i), name);
            customer.run();
        }
    }

    std::string add_receipt(const std::string& book_id) {
        const std::string id = crypto::uuid_v4();
        std::optional<std::string> entry_id;
        if (chance(rng_, 85)) entry_id = add_entry(book_id);
        ++number_;
        const std::string amount = long_amounts_ && chance(rng_, 20) ? pick(rng_, kLongAmounts) : pick(rng_, kAmounts);
        const std::string unapplied = chance(rng_, 50) ? amount : std::string(pick(rng_, kAmounts));
        std::optional<std::string> deposit;
        if (chance(rng_, 75))
            deposit = letter_deposits_only_ ? pick(rng_, kLetterDeposits) : pick(rng_, kDeposits);
        auto insert = conn_.prepare(R"(
            INSERT INTO receipts (id, book_id, customer_id, journal_entry_id, ar_account_id, unapplied_account_id,
                receipt_number, receipt_date, currency, amount_total, unapplied_amount, status, deposit_account,
                description, created_at, updated_at)
            VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16))");
        insert.bind_all(id, book_id, book_id == "b1" ? "cust-" + std::to_string(number_ % 4) : std::string("cust-4"),
                        entry_id, maybe(rng_, 30, "cash"), maybe(rng_, 30, "loan"),
                        "RCPT-" + std::to_string(1000 + number_), std::string(pick(rng_, kDates)),
                        std::string(chance(rng_, 80) ? "USD" : "EUR"), amount, unapplied,
                        std::string(pick(rng_, kStatuses)), deposit, maybe(rng_, 60, "Deposit 9.50 from Acme"),
                        std::string(pick(rng_, kCreated)), std::string(pick(rng_, kCreated)));
        insert.run();
        return id;
    }

private:
    // An entry crediting receivables and deposits (the inferred control accounts), with
    // attachments.
    std::string add_entry(const std::string& book_id) {
        const std::string id = testing::insert_random_linked_entry(conn_, rng_, book_id, "receipt", "receipt", kCreated);
        if (chance(rng_, 60)) {
            static const char* kCredited[] = {"cash", "loan"};
            for (int line_no = 1; line_no <= 2; ++line_no) {
                auto line = conn_.prepare(R"(
                    INSERT INTO journal_lines (id, entry_id, line_no, account_id, source_currency, exchange_rate,
                        debit_source, credit_source, debit_functional, credit_functional)
                    VALUES (?1, ?2, ?3, ?4, 'USD', '1', '0', '5', '0', '5'))");
                line.bind_all(crypto::uuid_v4(), id, line_no, std::string(kCredited[line_no - 1]));
                line.run();
            }
        }
        return id;
    }

    db::Connection& conn_;
    std::mt19937& rng_;
    bool letter_deposits_only_ = false;
    bool long_amounts_ = false;
    int number_ = 0;
};

constexpr const char* kFilterFields[] = {"status", "customer", "bank_account", "application", "amount",
                                         "receipt_date", " status ", "Status", "currency", ""};
constexpr const char* kOperators[] = {"is", "is_not", "on", "before", "after", "between", "eq",
                                      "gt", "gte",    "lt", "lte",    "IS",    "contains"};
constexpr const char* kFilterValues[] = {
    "unapplied", "Unapplied", "fully_applied", "partial", "PARTIAL", "cust-1", " CUST-2 ", "unassigned",
    "UNASSIGNED", "bank", "1000", "", "9.50", "10", "0", "1000000", "ten", "2024-02-01", "2024-01-15",
    "2024-06-30", "1e3", "12345678901234567", "\u00e4rger"};
constexpr const char* kSortFields[] = {"created_at", "updated_at",       "receipt_date",   "receipt_number",
                                       "customer_name", "status",        "amount_total",   "unapplied_amount",
                                       "deposit_account", " CUSTOMER_NAME ", "currency"};

// Each field with the operators and values that reach its tests; the rest of the time
// any field, operator and value, so refusals are met too.
struct FieldCases {
    const char* field;
    std::vector<const char*> operators;
    std::vector<const char*> values;
};

const std::vector<FieldCases>& field_cases() {
    static const std::vector<FieldCases> cases = {
        {"status", {"is", "is_not"}, {"partial", "PARTIAL", "unapplied", " cancelled ", "applied"}},
        {"customer", {"is", "is_not"}, {"cust-1", " CUST-2 ", "cust-3", "cust-4"}},
        {"bank_account", {"is", "is_not"}, {"unassigned", "UNASSIGNED", "bank", "1000", "", "cash", "\u00e4rger"}},
        {"application", {"is", "is_not"}, {"unapplied", "Unapplied", "fully_applied", "other"}},
        {"amount",
         {"eq", "gt", "gte", "lt", "lte", "between"},
         {"9.50", "10", "0", "1000000", "84", "9.5", "0.5", "1_000_000", "-1", "100000000000000000"}},
        {"receipt_date",
         {"on", "before", "after", "between"},
         {"2024-02-01", "2024-01-15", "2024-06-30", "2024-03-01", "", "2023"}},
    };
    return cases;
}

json random_filter(std::mt19937& rng) {
    std::string field = pick(rng, kFilterFields);
    std::string op = pick(rng, kOperators);
    std::string value = pick(rng, kFilterValues);
    json value_to = chance(rng, 70) ? json(pick(rng, kFilterValues)) : json();
    if (chance(rng, 75)) {
        const std::vector<FieldCases>& cases = field_cases();
        const FieldCases& chosen = cases[std::uniform_int_distribution<size_t>(0, cases.size() - 1)(rng)];
        auto any = [&](const std::vector<const char*>& pool) {
            return std::string(pool[std::uniform_int_distribution<size_t>(0, pool.size() - 1)(rng)]);
        };
        field = chosen.field;
        op = any(chosen.operators);
        value = any(chosen.values);
        if (chance(rng, 70)) value_to = any(chosen.values);
    }
    // The list also reads a filter written as [field, operator, value, value_to].
    if (chance(rng, 20)) return json::array({field, op, value, value_to});
    json filter = {{"field", field}, {"operator", op}, {"value", value}};
    if (chance(rng, 70)) filter["value_to"] = value_to;
    return filter;
}

// A search term: a piece of some receipt's search text, or a word.
std::optional<std::string> random_search(std::mt19937& rng, db::Connection& conn, const std::vector<std::string>& ids) {
    return testing::random_list_search(rng, 70, kFilterValues, ids,
                                       [&](const std::string& id) { return get_receipt(conn, "b1", id); });
}

CursorPageQuery random_query(std::mt19937& rng, db::Connection& conn, const std::vector<std::string>& ids) {
    CursorPageQuery query;
    query.search = random_search(rng, conn, ids);
    if (chance(rng, 60)) {
        json filters = json::array();
        const int count = std::uniform_int_distribution<int>(1, 3)(rng);
        for (int i = 0; i < count; ++i) filters.push_back(random_filter(rng));
        query.filters = filters.dump();
    }
    if (chance(rng, 70)) query.sort_by = pick(rng, kSortFields);
    testing::add_random_direction_and_limit(rng, query);
    return query;
}

class ReceiptListDifferential : public ::testing::TestWithParam<unsigned> {};

TEST_P(ReceiptListDifferential, PagesEqualThePlainRule) {
    testing::JournalBook book;
    db::Connection& conn = book.conn();
    std::mt19937 rng(GetParam());
    ReceiptBookGenerator generator(conn, rng);
    std::vector<std::string> ids;
    const int receipts = std::uniform_int_distribution<int>(0, 40)(rng);
    for (int i = 0; i < receipts; ++i) ids.push_back(generator.add_receipt("b1"));
    for (int i = 0; i < 3; ++i) generator.add_receipt("b2");

    for (int round = 0; round < 40; ++round) {
        testing::expect_same_pages([&](const CursorPageQuery& query) { return list_receipt_page(conn, "b1", query); },
                                   [&](const CursorPageQuery& query) { return plain_receipt_page(conn, query); },
                                   random_query(rng, conn, ids),
                                   "seed " + std::to_string(GetParam()) + " round " + std::to_string(round));
        if (HasFatalFailure()) return;
    }
}

INSTANTIATE_TEST_SUITE_P(RandomBooks, ReceiptListDifferential, ::testing::Range(1u, 17u));

// The filters SQL would answer otherwise, or that the rule refuses only once a receipt
// reaches them, on a book with receipts (some of amounts a double rounds) and on an
// empty one.
TEST(ReceiptListEdges, FiltersOnlyTheRuleAnswersAlikeFollowIt) {
    const char* kFilters[] = {
        R"([{"field":"nope","operator":"is","value":"x"}])",
        R"([{"field":"status","operator":"on","value":"partial"}])",
        R"([{"field":"amount","operator":"gt","value":"ten"}])",
        R"([{"field":"amount","operator":"between","value":"1","value_to":"x"}])",
        R"([{"field":"amount","operator":"is","value":"10"}])",
        R"([{"field":"amount","operator":"gte","value":"9.500000000000000001"}])",
        R"([{"field":"receipt_date","operator":"is","value":"2024-01-15"}])",
        R"([{"field":"application","operator":"on","value":"unapplied"}])",
        R"([{"field":"status","operator":"is","value":"nothing"},{"field":"nope","operator":"is","value":"x"}])",
        R"([{"field":"amount","operator":"eq","value":"100000000000000000"}])",
        R"([{"field":"amount","operator":"lt","value":"100000000000000000"}])",
    };
    for (const int receipts : {0, 30}) {
        testing::JournalBook book;
        db::Connection& conn = book.conn();
        std::mt19937 rng(11);
        ReceiptBookGenerator generator(conn, rng);
        for (int i = 0; i < receipts; ++i) generator.add_receipt("b1");
        // Amounts a double cannot tell apart from 1e17.
        conn.exec("UPDATE receipts SET amount_total = '100000000000000001' WHERE rowid % 4 = 0");
        conn.exec("UPDATE receipts SET amount_total = '99999999999999999.99' WHERE rowid % 4 = 1");
        for (const char* filters : kFilters) {
            SCOPED_TRACE(std::to_string(receipts) + " receipts, filters " + filters);
            CursorPageQuery query;
            query.filters = filters;
            EXPECT_EQ(list_page_outcome([&] { return list_receipt_page(conn, "b1", query); }),
                      list_page_outcome([&] { return plain_receipt_page(conn, query); }));
        }
    }
}

}  // namespace receipt_list_differential_test
}  // namespace corvane
