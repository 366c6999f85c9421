// The invoice, bill and purchase receipt lists against their plain rule: every document of
// the book read in full, in id order, then the generic list layer. Random books (numbers,
// names, statuses and dates that read as numbers or carry Unicode white space, amounts
// written several ways or beyond a double's digits, ties in creation time, taxed lines,
// attachments, control accounts stored or inferred, documents without an entry) and random
// queries (search, every filter operator on row and derived members, every sort field and
// direction, limits, cursor walks) must give identical pages or errors.
#include <gtest/gtest.h>

#include <array>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "crypto/crypto.h"
#include "routes/native_v1/bills_and_purchase_receipts/bill_list.h"
#include "routes/native_v1/bills_and_purchase_receipts/bill_records.h"
#include "routes/native_v1/bills_and_purchase_receipts/bill_service.h"
#include "routes/native_v1/bills_and_purchase_receipts/purchase_receipt_records.h"
#include "routes/native_v1/bills_and_purchase_receipts/purchase_receipt_service.h"
#include "routes/native_v1/journal/journal_fixture.h"
#include "routes/native_v1/lists/resource_list.h"
#include "routes/native_v1/posted_documents/document_search_text.h"
#include "routes/native_v1/sales_invoices/invoice_list.h"
#include "routes/native_v1/sales_invoices/invoice_records.h"
#include "routes/native_v1/sales_invoices/invoice_service.h"
#include "support/kept_search_texts.h"
#include "support/list_differential.h"
#include "support/random_picks.h"
#include "support/stored_document_lines.h"

namespace corvane {
namespace sales_purchase_list_differential_test {

using nlohmann::json;
using testing::chance;
using testing::list_page_outcome;
using testing::maybe;
using testing::pick;

using Row = std::vector<std::pair<std::string, std::optional<std::string>>>;

// The kind under test: how its rows are written, read one by one and listed.
struct ListedKind {
    const char* table;
    const char* party_table;
    const char* party_column;
    const char* number_column;
    const char* owner_kind;  // of its entry and stored lines
    std::vector<const char*> date_columns;
    std::vector<const char*> amount_columns;
    // The stored control account column and an account for it; the entry line from which
    // the account is otherwise inferred (account, debit, credit), if any.
    const char* control_column;
    const char* control_account;
    std::optional<std::array<const char*, 3>> inferred_line;
    json (*get)(db::Connection&, std::string_view, std::string_view);
    json (*list)(db::Connection&, std::string_view, const CursorPageQuery&);
    std::vector<std::string_view> sort_fields;
    std::vector<const char*> filter_fields;  // beyond those every kind has
    void (*own_columns)(std::mt19937&, Row&);
    const PostedDocumentKind& (*posted)();
};

// Stored receipt ids as a bill keeps them, damaged ones among them.
void bill_columns(std::mt19937& rng, Row& row) {
    static const char* kReceiptIds[] = {"[]", R"(["pr-1"])", R"(["pr-2","pr-1"])", "not json", R"([1])"};
    row.emplace_back("purchase_receipt_ids_json", std::string(pick(rng, kReceiptIds)));
}

void purchase_receipt_columns(std::mt19937& rng, Row& row) {
    static const char* kRates[] = {"1", "1.25", "0.9"};
    row.emplace_back("exchange_rate", std::string(pick(rng, kRates)));
    static const char* kBills[] = {"bill-a", "bill-b"};
    row.emplace_back("linked_bill_id", maybe(rng, 40, pick(rng, kBills)));
}

void no_own_columns(std::mt19937&, Row&) {}

const ListedKind& invoice_kind() {
    static const ListedKind kind{
        "invoices", "customers", "customer_id", "invoice_number", "invoice", {"issue_date", "due_date"},
        {"amount_total", "amount_due"}, "ar_account_id", "cash", std::array<const char*, 3>{"bank", "5", "0"},
        &get_invoice, &list_invoice_page,
        {"created_at", "updated_at", "issue_date", "due_date", "invoice_number", "customer_name", "status",
         "amount_total", "amount_due"},
        {"customer_name", "customer_code", "invoice_number", "issue_date", "amount_due", "ar_account_id",
         "gross_amount_due"},
        &no_own_columns, &invoice_document_kind};
    return kind;
}

const ListedKind& bill_kind() {
    static const ListedKind kind{
        "bills", "vendors", "vendor_id", "bill_number", "bill", {"issue_date", "due_date"},
        {"amount_total", "amount_due"}, "ap_account_id", "loan", std::array<const char*, 3>{"loan", "0", "5"},
        &get_bill, &list_bill_page,
        {"created_at", "updated_at", "issue_date", "due_date", "bill_number", "vendor_name", "status",
         "amount_total", "amount_due"},
        {"vendor_name", "vendor_code", "bill_number", "due_date", "amount_due", "ap_account_id",
         "purchase_receipt_ids"},
        &bill_columns, &bill_document_kind};
    return kind;
}

const ListedKind& purchase_receipt_kind() {
    static const ListedKind kind{
        "purchase_receipts", "vendors", "vendor_id", "purchase_receipt_number", "purchase_receipt",
        {"receipt_date"}, {"amount_total"}, "accrual_account_id", "loan", std::nullopt,
        &get_purchase_receipt, &list_purchase_receipt_page,
        {"created_at", "updated_at", "receipt_date", "purchase_receipt_number", "vendor_name", "status",
         "amount_total"},
        {"vendor_name", "purchase_receipt_number", "receipt_date", "linked_bill_number", "linked_bill_id",
         "exchange_rate"},
        &purchase_receipt_columns, &purchase_receipt_document_kind};
    return kind;
}

// The rule the list must answer as: every document read in full, in id order (mixed
// numbers and words do not order transitively), the list layer over them.
json plain_page(db::Connection& conn, const ListedKind& kind, const CursorPageQuery& query) {
    auto select = conn.prepare("SELECT id FROM " + std::string(kind.table) + " WHERE book_id = 'b1' ORDER BY id");
    std::vector<json> items;
    while (select.step()) items.push_back(kind.get(conn, "b1", select.column_text(0)));
    const ResourceListSpec spec{"created_at", "created_at", kind.sort_fields, false};
    return maybe_paginated_resource_list_response(std::move(items), query, spec);
}

// Texts with letter case, Unicode white space (no-break, em and ideographic spaces) and
// words; in some books also texts the rule reads as numbers, and dates among them.
constexpr const char* kPlainNames[] = {"Acme", "acme ltd", "Zeta Supplies", "\u00c4rger GmbH", " North\u2003",
                                       "\u00a0beta", "ZETA supplies", ""};
constexpr const char* kDigitNames[] = {"10", "9", " 9.50 ", "7-Eleven", "100", "+5", "1_000"};
constexpr const char* kStatuses[] = {"issued", "paid", "void", "Partial", " partial\u00a0", "received", ""};
constexpr const char* kDigitStatuses[] = {"10", " 9 ", "-3"};
constexpr const char* kDates[] = {"2024-01-15", "2024-02-01", "2024-02-01", "2023-12-31", " 2024-06-30 ", "",
                                  "\u20032024-03-01"};
constexpr const char* kDigitDates[] = {"20240115", "2024", " 9 "};
constexpr const char* kNumberWords[] = {"abc", "ABC", "Toner", "\u00c4rger", "x y", "2024-01-15", "\u00a0cash"};
constexpr const char* kCreated[] = {"2024-01-01T00:00:00.000Z", "2024-01-01T00:00:00.001Z",
                                    "2024-03-05T10:00:00.000Z", "2025-06-30T23:59:59.999Z",
                                    "2999-01-01T00:00:00.000Z"};
constexpr const char* kAmounts[] = {"100.00", "9.50", "10.00", "0.50", "20.00", "1000000.00", "84.00", "0.00",
                                    "-5.00", "12345678901234.56"};
// Amounts a double reads otherwise than the decimal, or that are written otherwise than
// with two places, in some books only. (A text that reads as no decimal fails the tax
// figures of its document, which no list answers.)
constexpr const char* kOddAmounts[] = {"9.5", "84.0", "1_000.00", "100000000000000001.00",
                                       "100000000000000000.00", "99999999999999999.99", "12345678901234567.50"};
constexpr const char* kDescriptions[] = {"10", "9.50", "Toner", "", "   ", "Deposit 9.50 from Acme", "att-1"};
void insert_row(db::Connection& conn, const std::string& table, const Row& row) {
    std::string columns, places;
    for (size_t i = 0; i < row.size(); ++i) {
        columns += (i ? ", " : "") + row[i].first;
        places += (i ? ", ?" : "?") + std::to_string(i + 1);
    }
    auto insert = conn.prepare("INSERT INTO " + table + " (" + columns + ") VALUES (" + places + ")");
    for (size_t i = 0; i < row.size(); ++i) insert.bind(static_cast<int>(i + 1), row[i].second);
    insert.run();
}

class DocumentBookGenerator {
public:
    DocumentBookGenerator(db::Connection& conn, std::mt19937& rng, const ListedKind& kind)
        : conn_(conn), rng_(rng), kind_(kind) {
        // Some books hold no text the rule reads as a number and no odd amount, so their
        // sorts stay in SQL.
        digit_texts_ = chance(rng_, 50);
        odd_amounts_ = chance(rng_, 40);
        for (int i = 0; i < 5; ++i) {
            const std::string name = digit_texts_ && chance(rng_, 40) ? pick(rng_, kDigitNames) : pick(rng_, kPlainNames);
            insert_row(conn_, kind_.party_table,
                       {{"id", "party-" + std::to_string(i)}, {"book_id", i == 4 ? "b2" : "b1"},
                        {"code", "P" + std::to_string(i)}, {"name", name}, {"created_at", "t"}, {"updated_at", "t"}});
        }
        // The bills purchase receipts may be linked to.
        if (std::string(kind_.table) == "purchase_receipts")
            for (const char* bill : {"bill-a", "bill-b"})
                insert_row(conn_, "bills",
                           {{"id", bill}, {"book_id", "b1"}, {"vendor_id", "party-0"}, {"bill_number", bill},
                            {"issue_date", "2024-01-01"}, {"due_date", "2024-02-01"}, {"currency", "USD"},
                            {"amount_total", "1.00"}, {"amount_due", "1.00"}, {"status", "paid"},
                            {"created_at", "t"}, {"updated_at", "t"}});
    }

    std::string add_document(const std::string& book_id) {
        const std::string id = crypto::uuid_v4();
        std::optional<std::string> entry_id;
        if (chance(rng_, 85)) entry_id = add_entry(book_id);
        ++number_;
        Row row{{"id", id},
                {"book_id", book_id},
                {kind_.party_column, book_id == "b1" ? "party-" + std::to_string(number_ % 4) : "party-4"},
                {"journal_entry_id", entry_id},
                {kind_.control_column, maybe(rng_, 40, kind_.control_account)},
                {kind_.number_column, document_number()},
                {"currency", std::string(chance(rng_, 80) ? "USD" : "EUR")},
                {"status", text_or_digits(kStatuses, kDigitStatuses)},
                {"description", maybe(rng_, 70, pick(rng_, kDescriptions))},
                {"created_at", std::string(pick(rng_, kCreated))},
                {"updated_at", std::string(pick(rng_, kCreated))}};
        for (const char* column : kind_.date_columns) row.emplace_back(column, text_or_digits(kDates, kDigitDates));
        for (const char* column : kind_.amount_columns) row.emplace_back(column, amount());
        kind_.own_columns(rng_, row);
        insert_row(conn_, kind_.table, row);
        if (entry_id) add_lines(book_id, id, *entry_id);
        return id;
    }

private:
    std::string text_or_digits(const auto& texts, const auto& digits) {
        return digit_texts_ && chance(rng_, 25) ? std::string(pick(rng_, digits)) : std::string(pick(rng_, texts));
    }

    // Unique in the book: mostly the writers' form, else a number or words with a counter.
    std::string document_number() {
        if (chance(rng_, 60)) return "DOC-" + std::to_string(1000 + number_);
        if (digit_texts_ && chance(rng_, 60)) return (chance(rng_, 30) ? " " : "") + std::to_string(number_ * 7 % 101) +
                                                     "." + std::to_string(number_);
        return std::string(pick(rng_, kNumberWords)) + " #" + std::to_string(number_);
    }

    std::string amount() {
        return odd_amounts_ && chance(rng_, 25) ? std::string(pick(rng_, kOddAmounts)) : std::string(pick(rng_, kAmounts));
    }

    // An entry with attachments; now and then the line the control account is inferred from.
    std::string add_entry(const std::string& book_id) {
        const std::string id =
            testing::insert_random_linked_entry(conn_, rng_, book_id, kind_.owner_kind, kind_.owner_kind, kCreated);
        if (kind_.inferred_line && chance(rng_, 60)) {
            const auto& [account, debit, credit] = *kind_.inferred_line;
            auto line = conn_.prepare(R"(
                INSERT INTO journal_lines (id, entry_id, line_no, account_id, source_currency, exchange_rate,
                    debit_source, credit_source, debit_functional, credit_functional)
                VALUES (?1, ?2, 1, ?3, 'USD', '1', ?4, ?5, ?4, ?5))");
            line.bind_all(crypto::uuid_v4(), id, std::string(account), std::string(debit), std::string(credit));
            line.run();
        }
        return id;
    }

    void add_lines(const std::string& book_id, const std::string& owner_id, const std::string& entry_id) {
        static const char* kLineAccounts[] = {"sales", "rent"};
        testing::insert_random_stored_lines(conn_, rng_, book_id, kind_.owner_kind, owner_id, entry_id,
                                            {kAmounts, kLineAccounts, kDescriptions});
    }

    db::Connection& conn_;
    std::mt19937& rng_;
    const ListedKind& kind_;
    bool digit_texts_ = false;
    bool odd_amounts_ = false;
    int number_ = 0;
};

constexpr const char* kCommonFilterFields[] = {"status",     "amount_total", "description",    "currency",
                                               "created_at", "updated_at",   "id",             "journal_entry_id",
                                               "tax_amount", "subtotal_amount", "gross_amount_total", "attachment_ids",
                                               "lines",      "nope",         " Status ",       "AMOUNT_TOTAL",
                                               ""};
constexpr const char* kOperators[] = {"contains", "is", "is_not", "on", "before", "after", "between",
                                      "eq",       "gt", "gte",    "lt", "lte",    "IS",    "like"};
constexpr const char* kFilterValues[] = {
    "issued", "paid", "partial", "9.50", "10", "0", "20.00", "9.5", "att-1", "2024-02-01", "2024-01-15", "abc",
    "toner", "USD", "100", "1000000", "cash", " 9 ", "-5", "100000000000000000", "1e3", "ten", "12345678901234.565",
    "2024", "\u00e4rger", "DOC-1003", "2024-01-01T00:00:00.000Z"};
constexpr const char* kOddSortFields[] = {" STATUS ", "Amount_Due", "currency", "vendor_code", ""};

json random_filter(std::mt19937& rng, const ListedKind& kind) {
    const bool own = chance(rng, 40);
    const char* field = own ? kind.filter_fields[std::uniform_int_distribution<size_t>(
                                  0, kind.filter_fields.size() - 1)(rng)]
                            : pick(rng, kCommonFilterFields);
    json filter = {{"field", field}, {"operator", pick(rng, kOperators)}, {"value", pick(rng, kFilterValues)}};
    if (chance(rng, 60)) filter["value_to"] = chance(rng, 80) ? json(pick(rng, kFilterValues)) : json();
    return filter;
}

// A search term: a piece of some document's search text (it may span two members), or a word.
std::optional<std::string> random_search(std::mt19937& rng, db::Connection& conn, const ListedKind& kind,
                                         const std::vector<std::string>& ids) {
    return testing::random_list_search(rng, 70, kFilterValues, ids,
                                       [&](const std::string& id) { return kind.get(conn, "b1", id); });
}

CursorPageQuery random_query(std::mt19937& rng, db::Connection& conn, const ListedKind& kind,
                             const std::vector<std::string>& ids) {
    CursorPageQuery query;
    query.search = random_search(rng, conn, kind, ids);
    if (chance(rng, 50)) {
        json filters = json::array();
        const int count = std::uniform_int_distribution<int>(1, 2)(rng);
        for (int i = 0; i < count; ++i) filters.push_back(random_filter(rng, kind));
        query.filters = filters.dump();
    }
    if (chance(rng, 80))
        query.sort_by = chance(rng, 85) ? std::string(kind.sort_fields[std::uniform_int_distribution<size_t>(
                                              0, kind.sort_fields.size() - 1)(rng)])
                                        : std::string(pick(rng, kOddSortFields));
    testing::add_random_direction_and_limit(rng, query);
    return query;
}

const ListedKind* const kKinds[] = {&invoice_kind(), &purchase_receipt_kind(), &bill_kind()};

class SalesPurchaseListDifferential : public ::testing::TestWithParam<unsigned> {};

TEST_P(SalesPurchaseListDifferential, PagesEqualThePlainRule) {
    for (const ListedKind* kind : kKinds) {
        testing::JournalBook book;
        db::Connection& conn = book.conn();
        std::mt19937 rng(GetParam());
        DocumentBookGenerator generator(conn, rng, *kind);
        std::vector<std::string> ids;
        const int documents = std::uniform_int_distribution<int>(0, 40)(rng);
        for (int i = 0; i < documents; ++i) ids.push_back(generator.add_document("b1"));
        for (int i = 0; i < 3; ++i) generator.add_document("b2");
        auto keep_some_texts = [&] {
            testing::keep_some_document_texts(conn, rng, [&](const std::string& book_id) {
                keep_missing_document_search_texts(conn, kind->posted(), book_id);
            });
        };
        keep_some_texts();

        for (int round = 0; round < 30; ++round) {
            // Between walks, now and then a document changes after its text was kept.
            if (chance(rng, 30) && !ids.empty()) {
                testing::change_document_after_keeping(
                    conn, rng, kind->table, kind->party_table, kind->party_column,
                    ids[std::uniform_int_distribution<size_t>(0, ids.size() - 1)(rng)]);
                if (chance(rng, 50)) keep_some_texts();
            }
            testing::expect_same_pages(
                [&](const CursorPageQuery& query) { return kind->list(conn, "b1", query); },
                [&](const CursorPageQuery& query) { return plain_page(conn, *kind, query); },
                random_query(rng, conn, *kind, ids),
                std::string(kind->table) + " seed " + std::to_string(GetParam()) + " round " + std::to_string(round));
            if (HasFatalFailure()) return;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(RandomBooks, SalesPurchaseListDifferential, ::testing::Range(1u, 17u));

// Whatever a document shows that changes after its text was kept, by any path, a search
// finds it as it is now: its row, its party, its stored lines, its links and, for a
// purchase receipt, the number of the bill that cleared it.
TEST(SalesPurchaseListKeptTexts, ChangesAfterKeepingAreSearchedAsTheyAreNow) {
    for (const ListedKind* kind : kKinds) {
        for (int change = 0; change <= static_cast<int>(std::size(testing::kDocumentChangeTerms)); ++change) {
            SCOPED_TRACE(std::string(kind->table) + " change " + std::to_string(change));
            testing::JournalBook book;
            db::Connection& conn = book.conn();
            std::mt19937 rng(11);
            DocumentBookGenerator generator(conn, rng, *kind);
            std::vector<std::string> ids;
            for (int i = 0; i < 30; ++i) ids.push_back(generator.add_document("b1"));
            keep_missing_document_search_texts(conn, kind->posted(), "b1");
            const std::vector<std::string> kept = [&] {
                std::vector<std::string> found;
                for (auto select = conn.prepare("SELECT document_id FROM document_search_texts ORDER BY 1");
                     select.step();)
                    found.push_back(select.column_text(0));
                return found;
            }();
            ASSERT_FALSE(kept.empty()) << "no document kept a text";
            std::string term;
            if (change < static_cast<int>(std::size(testing::kDocumentChangeTerms))) {
                for (const std::string& id : kept)
                    testing::change_document_after_keeping(conn, change, kind->table, kind->party_table,
                                                           kind->party_column, id);
                term = testing::kDocumentChangeTerms[change];
            } else {
                // The bill every purchase receipt names is renumbered.
                if (std::string_view(kind->table) != "purchase_receipts") continue;
                conn.exec("INSERT OR IGNORE INTO bills (id, book_id, vendor_id, bill_number, issue_date, due_date, "
                          "currency, amount_total, amount_due, status, created_at, updated_at) SELECT 'bill-a', 'b1', "
                          "id, 'B-OLD', '2024-01-01', '2024-01-31', 'USD', '1.00', '1.00', 'open', 't', 't' "
                          "FROM vendors WHERE book_id = 'b1' LIMIT 1");
                conn.exec("UPDATE purchase_receipts SET linked_bill_id = 'bill-a'");
                keep_missing_document_search_texts(conn, kind->posted(), "b1");
                conn.exec("UPDATE bills SET bill_number = 'Renumbered Later' WHERE id = 'bill-a'");
                term = "renumbered later";
            }
            CursorPageQuery query;
            query.search = term;
            query.limit = 1000;
            EXPECT_EQ(testing::list_page_outcome([&] { return kind->list(conn, "b1", query); }),
                      testing::list_page_outcome([&] { return plain_page(conn, *kind, query); }));
        }
    }
}

// Sorts and number filters where SQL would part from the rule, each on a book made to hold
// the values that part them, and on a book without them (SQL answers there): numbers and
// names the rule orders by value, amounts a double cannot tell apart or that are written
// otherwise than with two places, bounds beyond a double's digits. And a search answered
// from the kept texts, which reads the documents with a text before those without: in the
// rule's order 9 < 2024 by value while "2024" < "2024-01-15" < "9" as texts, a cycle the
// rule settles by the order it is given the documents in.
TEST(SalesPurchaseListEdges, SortsAndNumberFiltersSqlWouldAnswerOtherwiseFollowTheRule) {
    struct Case {
        const char* change;  // of the invoices, before the query
        const char* sort_by;
        const char* filters;
        const char* search = nullptr;
        // With a search, every text is kept after the change, then those of the invoices this
        // selects are forgotten.
        const char* unkept = nullptr;
    };
    const Case kCases[] = {
        {"UPDATE invoices SET invoice_number = (rowid * 7 % 31) || '.' || rowid", "invoice_number", nullptr},
        {"UPDATE invoices SET invoice_number = ' +' || rowid || '_0'", "invoice_number", nullptr},
        {"UPDATE customers SET name = '\u00a0' || (rowid * 3) || ' '", "customer_name", nullptr},
        {"UPDATE invoices SET status = rowid % 11", "status", nullptr},
        {"UPDATE invoices SET issue_date = '2024' || (rowid % 3)", "issue_date", nullptr},
        {"UPDATE invoices SET amount_total = '10000000000000000' || (rowid % 3) || '.00'", "amount_total", nullptr},
        {"UPDATE invoices SET amount_due = CASE WHEN rowid % 2 THEN '9.5' ELSE '9.49' END", "amount_due", nullptr},
        {"UPDATE invoices SET amount_due = CASE WHEN rowid % 2 THEN '1_000.00' ELSE '999.00' END", "amount_due",
         nullptr},
        {"UPDATE invoices SET amount_total = CASE WHEN rowid % 2 THEN '100000000000000001.00' "
         "ELSE '100000000000000000.00' END",
         nullptr, R"([{"field":"amount_total","operator":"eq","value":"100000000000000000"}])"},
        {"UPDATE invoices SET amount_due = CASE WHEN rowid % 2 THEN '1_000.00' ELSE '999.00' END", nullptr,
         R"([{"field":"amount_due","operator":"gt","value":"10"}])"},
        {"UPDATE invoices SET amount_total = '100.00'", nullptr,
         R"([{"field":"amount_total","operator":"lt","value":"100.0000000000000001"}])"},
        {"UPDATE invoices SET amount_total = '100.00'", nullptr,
         R"([{"field":"amount_total","operator":"gte","value":"1e2"}])"},
        // The ids are fresh each run; their order places the cycle's values, so the first two
        // invoices by id, without a text, are read after the third (its account stored and no
        // entry, so its text is kept).
        {"UPDATE invoices SET description = 'Cycle', issue_date = '2024-01-15', ar_account_id = 'cash', "
         "journal_entry_id = NULL WHERE id IN (SELECT id FROM invoices ORDER BY id LIMIT 3); "
         "UPDATE invoices SET issue_date = ' 9 ' WHERE id = (SELECT id FROM invoices ORDER BY id LIMIT 1); "
         "UPDATE invoices SET issue_date = '2024' WHERE id = (SELECT id FROM invoices ORDER BY id LIMIT 1 OFFSET 1)",
         "issue_date", nullptr, "cycle", "SELECT id FROM invoices ORDER BY id LIMIT 2"},
    };
    for (const Case& c : kCases)
        for (const bool changed : {true, false}) {
            SCOPED_TRACE(std::string(changed ? "" : "unchanged, ") + c.change + " sort " + (c.sort_by ? c.sort_by : "-") +
                         " filters " + (c.filters ? c.filters : "-"));
            testing::JournalBook book;
            db::Connection& conn = book.conn();
            std::mt19937 rng(5);
            DocumentBookGenerator generator(conn, rng, invoice_kind());
            for (int i = 0; i < 24; ++i) generator.add_document("b1");
            conn.exec("UPDATE invoices SET created_at = '2024-01-01T00:00:00.000Z'");
            if (changed) conn.exec(c.change);
            if (c.search) {
                keep_missing_document_search_texts(conn, invoice_document_kind(), "b1");
                conn.exec(std::string("DELETE FROM document_search_texts WHERE document_id IN (") + c.unkept + ")");
            }
            for (const char* direction : {"asc", "desc"}) {
                CursorPageQuery query;
                if (c.sort_by) query.sort_by = c.sort_by;
                if (c.filters) query.filters = c.filters;
                if (c.search) query.search = c.search;
                query.sort_dir = direction;
                query.limit = 5;
                testing::expect_same_pages([&](const CursorPageQuery& q) { return list_invoice_page(conn, "b1", q); },
                                           [&](const CursorPageQuery& q) { return plain_page(conn, invoice_kind(), q); },
                                           query, direction);
            }
        }
}

}  // namespace sales_purchase_list_differential_test
}  // namespace corvane
