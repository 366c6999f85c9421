// The expense and sales receipt lists against their plain rule: every document of the book
// read in full, then the generic list layer. Random books (awkward texts, amounts written
// several ways, ties in creation time, taxed lines, attachments, documents without an
// entry) and random queries (search, every filter operator on row and derived members,
// sort fields and directions, limits, cursor walks) must give identical pages or errors,
// whether a document's search text is kept, was forgotten by a later change, or was never
// kept.
#include <gtest/gtest.h>

#include "state/document_search_texts.h"

#include <algorithm>
#include <cctype>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "crypto/crypto.h"
#include "routes/native_v1/journal/journal_fixture.h"
#include "routes/native_v1/lists/resource_list.h"
#include "routes/native_v1/request_frame/canonical_json.h"
#include "routes/native_v1/sales_receipts_expenses/cash_document_routes.h"
#include "routes/native_v1/sales_receipts_expenses/expense_records.h"
#include "routes/native_v1/sales_receipts_expenses/expense_service.h"
#include "routes/native_v1/sales_receipts_expenses/sales_receipt_records.h"
#include "routes/native_v1/sales_receipts_expenses/sales_receipt_service.h"
#include "routes/native_v1/tax_engine/tax_detail.h"
#include "support/decimal_values.h"
#include "support/kept_search_texts.h"
#include "support/list_differential.h"
#include "support/stored_document_lines.h"
#include "support/random_picks.h"

namespace corvane {
namespace cash_document_list_differential_test {

using nlohmann::json;
using testing::chance;
using testing::list_page_outcome;
using testing::maybe;
using testing::pick;

// The kind under test, as its rows are written and as its list is configured.
struct ListedKind {
    const CashDocumentRoutes& routes;
    const PostedDocumentKind& (*posted)();
    const char* table;
    const char* party_table;
    const char* party_column;
    const char* account_column;
    const char* number_column;
    const char* date_column;
    const char* owner_kind;
    const char* source_type;
    const char* default_sort;
    std::vector<std::string_view> sort_fields;
};

const ListedKind& expense_kind() {
    static const ListedKind kind{kExpenseRoutes, &expense_document_kind, "expenses", "vendors", "vendor_id", "funding_account_id",
                                 "expense_number", "expense_date", "expense", "expense", "expense_date",
                                 {"expense_date", "expense_number", "vendor_name", "status", "amount_total",
                                  "created_at", "updated_at"}};
    return kind;
}

const ListedKind& sales_receipt_kind() {
    static const ListedKind kind{kSalesReceiptRoutes, &sales_receipt_document_kind, "sales_receipts", "customers", "customer_id", "cash_account_id",
                                 "sales_receipt_number", "sale_date", "sales_receipt", "sales_receipt", "sale_date",
                                 {"sale_date", "sales_receipt_number", "customer_name", "status", "amount_total",
                                  "created_at", "updated_at"}};
    return kind;
}

// The rule the list must answer as: every document read in full, the list layer over them.
json plain_documents_page(db::Connection& conn, const ListedKind& kind, const CursorPageQuery& query) {
    auto select = conn.prepare("SELECT id FROM " + std::string(kind.table) + " WHERE book_id = 'b1' ORDER BY id");
    std::vector<json> items;
    while (select.step()) items.push_back(get_cash_document(conn, kind.routes.table, "b1", select.column_text(0)));
    const ResourceListSpec spec{"created_at", kind.default_sort, kind.sort_fields, true};
    return maybe_paginated_resource_list_response(std::move(items), query, spec);
}

// Texts that test trimming, letter case, numbers written as text and non-ASCII letters.
constexpr const char* kTexts[] = {"10",     "9",      "100.00",  " 9 ",     "9.50",       "-3",   "abc",
                                  "ABC",    "Toner",  "",        "   ",     "Travel",     "Ärger", "x y",
                                  "0",      "cash",   "att-1",   "20.00",   "2024-01-15", "Zeta", "posted"};
// Names and dates the rule orders as numbers, or trims of more than spaces, now and then.
constexpr const char* kNames[] = {"Acme", "acme ltd", "Zeta Supplies", "Ärger GmbH", "North", "10", " 9 ",
                                  "North\u00a0"};
constexpr const char* kDates[] = {"2024-01-15", "2024-02-01", "2024-02-01", "2023-12-31", "2024-06-30",
                                  "\t2024-03-01", "2024"};
constexpr const char* kCreated[] = {"2024-01-01T00:00:00.000Z", "2024-01-01T00:00:00.001Z",
                                    "2024-03-05T10:00:00.000Z", "2025-06-30T23:59:59.999Z",
                                    "2999-01-01T00:00:00.000Z"};
constexpr const char* kAmounts[] = {"100.00", "9.50", "10.00", "0.50", "20.00", "1000000.00", "84.00"};
constexpr const char* kAccounts[] = {"cash", "bank", "loan", "equity", "sales", "rent"};

class DocumentBookGenerator {
public:
    DocumentBookGenerator(db::Connection& conn, std::mt19937& rng, const ListedKind& kind)
        : conn_(conn), rng_(rng), kind_(kind) {
        for (int i = 0; i < 4; ++i) {
            auto party = conn_.prepare("INSERT INTO " + std::string(kind_.party_table) +
                                       " (id, book_id, code, name, created_at, updated_at) VALUES (?1, ?2, ?3, ?4, 't', 't')");
            party.bind_all("party-" + std::to_string(i), i == 3 ? "b2" : "b1", "P" + std::to_string(i),
                           std::string(pick(rng_, kNames)));
            party.run();
        }
    }

    std::string add_document(const std::string& book_id) {
        const std::string id = crypto::uuid_v4();
        std::optional<std::string> entry_id;
        if (chance(rng_, 85)) entry_id = add_entry(book_id);
        ++number_;
        auto insert = conn_.prepare("INSERT INTO " + std::string(kind_.table) + " (id, book_id, " + kind_.party_column +
                                    ", journal_entry_id, " + kind_.account_column + ", " + kind_.number_column + ", " +
                                    kind_.date_column + R"(, currency, amount_total, status, description, created_at,
                updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13))");
        const std::string number = chance(rng_, 70)   ? "DOC-" + std::to_string(1000 + number_)
                                   : chance(rng_, 50) ? std::string(pick(rng_, kTexts)) + " #" + std::to_string(number_)
                                                      : std::to_string(number_);
        insert.bind_all(id, book_id, book_id == "b1" ? "party-" + std::to_string(number_ % 3) : std::string("party-3"),
                        entry_id, maybe(rng_, 70, pick(rng_, kAccounts)), number, std::string(pick(rng_, kDates)),
                        std::string(chance(rng_, 80) ? "USD" : "EUR"), std::string(pick(rng_, kAmounts)),
                        std::string(chance(rng_, 75) ? "posted" : "cancelled"), maybe(rng_, 70, pick(rng_, kTexts)),
                        std::string(pick(rng_, kCreated)), std::string(pick(rng_, kCreated)));
        insert.run();
        if (entry_id) add_lines(book_id, id, *entry_id);
        return id;
    }

private:
    std::string add_entry(const std::string& book_id) {
        return testing::insert_random_linked_entry(conn_, rng_, book_id, kind_.owner_kind, kind_.source_type,
                                                   kCreated);
    }

    void add_lines(const std::string& book_id, const std::string& owner_id, const std::string& entry_id) {
        testing::insert_random_stored_lines(conn_, rng_, book_id, kind_.owner_kind, owner_id, entry_id,
                                            {kAmounts, kAccounts, kTexts});
    }

    db::Connection& conn_;
    std::mt19937& rng_;
    const ListedKind& kind_;
    int number_ = 0;
};

constexpr const char* kFilterFields[] = {
    "status",     "amount_total",   "description",        "currency",       "vendor_name",   "customer_name",
    "expense_date", "sale_date",    "created_at",         "subtotal_amount", "tax_amount",   "gross_amount_total",
    "attachment_ids", "lines",      "journal_entry_id",   "nope",           " Tax_Amount ",  ""};
constexpr const char* kOperators[] = {"contains", "is", "is_not", "on",  "before", "after", "between",
                                      "eq",       "gt", "gte",    "lt",  "lte",    "IS",    "like"};
constexpr const char* kFilterValues[] = {"posted", "cancelled", "9.50", "10", "0", "20.00", "4.00", "att-1",
                                         "2024-02-01", "abc", "toner", "USD", "100", "1.90", "cash", " 9 "};
constexpr const char* kSortFields[] = {"expense_date",  "sale_date", "expense_number", "sales_receipt_number",
                                       "vendor_name",   "customer_name", "status",     "amount_total",
                                       "created_at",    "updated_at", "tax_amount",    " STATUS "};

json random_filter(std::mt19937& rng) {
    return testing::random_list_filter(rng, kFilterFields, kOperators, kFilterValues);
}

// A search term: a piece of some document's search text (it may span two members), or a word.
std::optional<std::string> random_search(std::mt19937& rng, db::Connection& conn, const ListedKind& kind,
                                         const std::vector<std::string>& ids) {
    return testing::random_list_search(rng, 40, kTexts, ids, [&](const std::string& id) {
        return get_cash_document(conn, kind.routes.table, "b1", id);
    });
}

CursorPageQuery random_query(std::mt19937& rng, db::Connection& conn, const ListedKind& kind,
                             const std::vector<std::string>& ids) {
    CursorPageQuery query;
    query.search = random_search(rng, conn, kind, ids);
    if (chance(rng, 50)) {
        json filters = json::array();
        const int count = std::uniform_int_distribution<int>(1, 2)(rng);
        for (int i = 0; i < count; ++i) filters.push_back(random_filter(rng));
        query.filters = filters.dump();
    }
    if (chance(rng, 60)) query.sort_by = pick(rng, kSortFields);
    testing::add_random_direction_and_limit(rng, query);
    return query;
}

// The list's answer for book "b1" as a tree. The page is written as text, and must be the
// text the response writer gives for that tree, byte for byte.
json listed_page(db::Connection& conn, const CashDocumentRoutes& routes, const CursorPageQuery& query) {
    const std::string text = list_cash_document_page(conn, routes, "b1", query);
    json page = json::parse(text);
    EXPECT_EQ(text, write_json_text(page));
    return page;
}

class CashDocumentListDifferential : public ::testing::TestWithParam<unsigned> {};

TEST_P(CashDocumentListDifferential, PagesEqualThePlainRule) {
    for (const ListedKind* kind : {&expense_kind(), &sales_receipt_kind()}) {
        testing::JournalBook book;
        db::Connection& conn = book.conn();
        std::mt19937 rng(GetParam());
        DocumentBookGenerator generator(conn, rng, *kind);
        std::vector<std::string> ids;
        const int documents = std::uniform_int_distribution<int>(0, 40)(rng);
        for (int i = 0; i < documents; ++i) ids.push_back(generator.add_document("b1"));
        for (int i = 0; i < 3; ++i) generator.add_document("b2");
        auto keep_some_texts = [&] {
            testing::keep_some_document_texts(conn, rng, [&](const std::string& book) {
                keep_missing_cash_document_search_texts(conn, kind->routes.table, kind->posted(), book);
            });
        };
        keep_some_texts();

        for (int round = 0; round < 25; ++round) {
            // Between walks (a change within one may reorder what SQL and the rule page
            // differently), now and then a document changes after its text was kept.
            if (chance(rng, 30) && !ids.empty()) {
                testing::change_document_after_keeping(
                    conn, rng, kind->table, kind->party_table, kind->party_column,
                    ids[std::uniform_int_distribution<size_t>(0, ids.size() - 1)(rng)]);
                if (chance(rng, 50)) keep_some_texts();
            }
            testing::expect_same_pages(
                [&](const CursorPageQuery& query) { return listed_page(conn, kind->routes, query); },
                [&](const CursorPageQuery& query) { return plain_documents_page(conn, *kind, query); },
                random_query(rng, conn, *kind, ids),
                std::string(kind->table) + " seed " + std::to_string(GetParam()) + " round " + std::to_string(round));
            if (HasFatalFailure()) return;
        }
    }
}

// The filters where a SQL comparison would part from the list rule, on a book that has
// blank descriptions, and the empty book, where the list rule refuses nothing it never
// reaches.
TEST(CashDocumentListEdges, FiltersSqlWouldAnswerOtherwiseFollowTheListRule) {
    const char* kFilters[] = {
        R"([{"field":"description","operator":"before","value":"zz"}])",
        R"([{"field":"amount_total","operator":"between","value":"100","value_to":"1"}])",
        R"([{"field":"expense_date","operator":"between","value":"2024-06-30","value_to":"2024-01-01"}])",
        R"([{"field":" STATUS ","operator":"is","value":"posted"}])",
        R"([{"field":"status","operator":"eq","value":"1"}])",
        R"([{"field":"amount_total","operator":"gt","value":"ten"}])",
        R"([{"field":"status","operator":"IS","value":"posted"}])",
        R"([{"field":"status","operator":"is","value":"  "}])",
        R"([{"field":"tax_amount","operator":"gt","value":"0"}])",
        R"([{"field":"lines","operator":"contains","value":"toner"}])",
    };
    for (const int documents : {0, 30}) {
        testing::JournalBook book;
        db::Connection& conn = book.conn();
        std::mt19937 rng(7);
        DocumentBookGenerator generator(conn, rng, expense_kind());
        for (int i = 0; i < documents; ++i) generator.add_document("b1");
        conn.exec("UPDATE expenses SET description = NULL WHERE rowid % 3 = 0");
        for (const char* filters : kFilters) {
            SCOPED_TRACE(std::to_string(documents) + " expenses, filters " + filters);
            CursorPageQuery query;
            query.filters = filters;
            EXPECT_EQ(list_page_outcome([&] { return listed_page(conn, kExpenseRoutes, query); }),
                      list_page_outcome([&] { return plain_documents_page(conn, expense_kind(), query); }));
        }
    }
}

// `count` documents of the kind in book "b1", as the generator seeded with `seed` writes them.
void add_documents(db::Connection& conn, unsigned seed, const ListedKind& kind, int count) {
    std::mt19937 rng(seed);
    DocumentBookGenerator generator(conn, rng, kind);
    for (int i = 0; i < count; ++i) generator.add_document("b1");
}

// A search reads the kept text: a text planted with words its document does not hold is
// what the list finds, so the walks above fail should a kept text ever disagree with its
// document.
TEST(CashDocumentKeptTexts, TheSearchReadsTheKeptText) {
    testing::JournalBook book;
    db::Connection& conn = book.conn();
    add_documents(conn, 3, expense_kind(), 8);
    EXPECT_EQ(keep_missing_cash_document_search_texts(conn, kExpenseTable, expense_document_kind(), "b1"), 8u);
    // One created before now, so that the list's snapshot holds it.
    const std::string planted = *conn.query_text("SELECT id FROM expenses WHERE created_at < '2999' ORDER BY id LIMIT 1");
    conn.prepare("UPDATE document_search_texts SET search_text = search_text || ' planted word' WHERE document_id = ?1")
        .bind_all(planted)
        .run();
    CursorPageQuery query;
    query.search = "Planted Word";
    // A text changed by anything but the writer does not match its digest and counts as none.
    EXPECT_EQ(listed_page(conn, kExpenseRoutes, query)["items"].size(), 0u);
    auto text = conn.prepare(
        "SELECT book_id, document_table, party_id, entry_id, search_text FROM document_search_texts WHERE document_id = ?1");
    text.bind(1, planted);
    ASSERT_TRUE(text.step());
    const std::int64_t digest =
        document_search_text_digest(planted, text.column_text(0), text.column_text(1), text.column_text_view(2),
                                    text.column_text_view(3), text.column_text(4));
    text.reset();
    conn.prepare("UPDATE document_search_texts SET text_digest = ?1 WHERE document_id = ?2").bind_all(digest, planted).run();
    const json fast = listed_page(conn, kExpenseRoutes, query);
    ASSERT_EQ(fast["items"].size(), 1u);
    EXPECT_EQ(fast["items"][0]["id"], planted);
    EXPECT_EQ(plain_documents_page(conn, expense_kind(), query)["items"].size(), 0u);
}

// Each change to what a completed document shows forgets its text, and only the texts of
// the documents it touches. {doc}, {entry} and {party} name the changed document's.
TEST(CashDocumentKeptTexts, EveryChangeTheDocumentShowsForgetsItsText) {
    const char* kChanges[] = {
        "UPDATE expenses SET status = 'cancelled' WHERE id = '{doc}'",
        "UPDATE expenses SET journal_entry_id = NULL WHERE id = '{doc}'",
        "DELETE FROM expenses WHERE id = '{doc}'",
        "UPDATE vendors SET name = 'Renamed' WHERE id = '{party}'",
        "UPDATE document_source_lines SET amount_total = '1.00' WHERE journal_entry_id = '{entry}'",
        "DELETE FROM document_source_lines WHERE journal_entry_id = '{entry}'",
        "INSERT INTO document_source_lines (id, book_id, owner_kind, owner_id, journal_entry_id, line_no, account_id, "
        "amount_total, created_at) VALUES ('added', 'b1', 'expense', '{doc}', '{entry}', 9, 'cash', '1.00', 't')",
        "INSERT INTO document_links (id, book_id, entry_id, attachment_id, source_ref, created_at) "
        "VALUES ('added', 'b1', '{entry}', 'att-2', 's', 't')",
        "DELETE FROM document_links WHERE entry_id = '{entry}'",
    };
    for (const char* change : kChanges) {
        SCOPED_TRACE(change);
        testing::JournalBook book;
        db::Connection& conn = book.conn();
        add_documents(conn, 5, expense_kind(), 12);
        keep_missing_cash_document_search_texts(conn, kExpenseTable, expense_document_kind(), "b1");
        // Two documents with an entry and different parties: one changes, one looks on.
        auto pair = conn.prepare(R"(
            SELECT a.id, a.journal_entry_id, a.vendor_id, b.id FROM expenses a JOIN expenses b
            ON b.vendor_id <> a.vendor_id AND b.journal_entry_id IS NOT NULL
            WHERE a.journal_entry_id IS NOT NULL LIMIT 1)");
        ASSERT_TRUE(pair.step());
        const std::string doc = pair.column_text(0), entry = pair.column_text(1), party = pair.column_text(2),
                          other = pair.column_text(3);
        pair.reset();
        std::string sql = change;
        for (const auto& [name, value] : {std::pair{"{doc}", doc}, {"{entry}", entry}, {"{party}", party}})
            for (size_t at; (at = sql.find(name)) != std::string::npos;) sql.replace(at, std::string(name).size(), value);
        conn.exec(sql);
        auto count = [&](const std::string& id) {
            auto select = conn.prepare("SELECT COUNT(*) FROM document_search_texts WHERE document_id = ?1");
            select.bind(1, id);
            return select.step() ? select.column_int64(0) : -1;
        };
        EXPECT_EQ(count(doc), 0);
        EXPECT_EQ(count(other), 1);
    }
}

// A document whose taxed line lacks its stored detail keeps no text: the tax code, which
// the triggers do not watch, then decides its tax.
TEST(CashDocumentKeptTexts, ADocumentWhoseTaxTheTaxCodeDecidesKeepsNoText) {
    testing::JournalBook book;
    db::Connection& conn = book.conn();
    add_documents(conn, 11, sales_receipt_kind(), 10);
    conn.exec("UPDATE document_source_lines SET tax_code_id = 'vat', tax_detail_json = ' '");
    EXPECT_EQ(keep_missing_cash_document_search_texts(conn, kSalesReceiptTable, sales_receipt_document_kind(), "b1"), 10u);
    // Only the documents without an entry keep one.
    EXPECT_EQ(conn.query_int64("SELECT COUNT(*) FROM document_search_texts"),
              conn.query_int64("SELECT COUNT(*) FROM sales_receipts WHERE journal_entry_id IS NULL"));
}

INSTANTIATE_TEST_SUITE_P(RandomBooks, CashDocumentListDifferential, ::testing::Range(1u, 13u));

}  // namespace cash_document_list_differential_test
}  // namespace corvane
