/*
 * Seeds a database by plain SQL and gives tests short ways to add tax codes, accounts and journal
 * entries to it. A TaxBook fills its database on construction, and its helpers then write through
 * the same connection, so a test adds its rows first and calls the engine on conn() afterwards.
 * Values go in as the caller wrote them, which lets a test store a rate such as "n/a". The free
 * functions build rule JSON and turn a raised ApiError into one string that a test can compare.
 */
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "error/api_error.h"
#include "routes/native_v1/request_frame/frame_fixture.h"

// Two books with tax accounts written straight into the tables, for in-process tests of
// the tax engine on a real database.

namespace corvane::testing {

// The places the book's money is kept at in these tests: cents.
inline constexpr std::uint32_t kCents = 2;

class TaxBook {
public:
    // db is a member, so it is fully built before this body runs and conn() can be used here
    // although db is declared last.
    TaxBook() {
        // Companies, books and accounts go in that order because later rows name earlier ids.
        // Tests rely on the differences between the accounts: old-vat is the inactive one, sales
        // is neither asset nor liability, and vat-out-2 repeats code 2200 in book b2 to show that
        // lookups stay inside one book.
        conn().exec(R"(
            INSERT INTO companies (id, name, created_at, updated_at) VALUES ('c1', 'Co', 't', 't');
            INSERT INTO books (id, company_id, code, name, status, created_at, updated_at)
            VALUES ('b1', 'c1', 'B1', 'One', 'active', 't', 't'), ('b2', 'c1', 'B2', 'Two', 'active', 't', 't');
            INSERT INTO accounts (id, book_id, code, name, type, normal_balance, report_category, status,
                                  created_at, updated_at)
            VALUES ('vat-out', 'b1', '2200', 'VAT Payable', 'liability', 'credit', 'current_liability', 'active', 't', 't'),
                   ('vat-in', 'b1', '1400', 'VAT Receivable', 'asset', 'debit', 'current_asset', 'active', 't', 't'),
                   ('old-vat', 'b1', '2290', 'Old VAT', 'liability', 'credit', 'current_liability', 'inactive', 't', 't'),
                   ('sales', 'b1', '4000', 'Sales', 'revenue', 'credit', 'revenue', 'active', 't', 't'),
                   ('vat-out-2', 'b2', '2200', 'VAT Payable', 'liability', 'credit', 'current_liability', 'active', 't', 't');)");
    }

    db::Connection& conn() { return *db.conn; }

    // A tax_codes row with the rule texts as given.
    void tax_code(const std::string& id, const std::string& code, const std::string& name,
                  const std::string& direction, const std::string& sales_rule, const std::string& purchase_rule,
                  const std::string& status = "active", const std::string& book = "b1",
                  const std::string& rate = "0.1000", const std::optional<std::string>& payable = std::nullopt,
                  const std::optional<std::string>& receivable = std::nullopt,
                  const std::string& created_at = "2024-01-01T00:00:00.000Z") {
        // Thirteen columns take twelve values: ?12 fills both created_at and updated_at.
        auto stmt = conn().prepare(R"(
            INSERT INTO tax_codes (id, book_id, code, name, rate, direction, tax_payable_account_id,
                                   tax_receivable_account_id, sales_rule_json, purchase_rule_json, status,
                                   created_at, updated_at)
            VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?12))");
        // The order follows the placeholders, not the parameter list, where the rule texts come
        // before status, book and rate. The values are nearly all strings, so a swapped pair would
        // still compile.
        stmt.bind_all(id, book, code, name, rate, direction, payable, receivable, sales_rule, purchase_rule, status,
                      created_at);
        stmt.run();
    }

    // An account of book b1 written straight into the table.
    void account(const std::string& id, const std::string& code, const std::string& type,
                 const std::string& report_category, const std::string& status = "active",
                 const std::string& statement_kind = "none", const std::string& book = "b1") {
        // The id doubles as the name, and the normal balance is derived from the type: 'asset' and
        // 'expense' give debit, anything else credit, so a "revenue" account gets credit.
        auto stmt = conn().prepare(R"(
            INSERT INTO accounts (id, book_id, code, name, type, normal_balance, report_category,
                                  statement_account_kind, status, created_at, updated_at)
            VALUES (?1, ?2, ?3, ?1, ?4, CASE WHEN ?4 IN ('asset', 'expense') THEN 'debit' ELSE 'credit' END, ?5, ?6,
                    ?7, 't', 't'))");
        stmt.bind_all(id, book, code, type, report_category, statement_kind, status);
        stmt.run();
    }

    // One journal line: source amounts, and functional ones at the rate unless given.
    struct Line {
        // The account's id, such as "vat-out", not its code "2200".
        std::string account;
        std::string debit = "0";
        std::string credit = "0";
        std::string currency = "USD";
        std::string rate = "1";
        // Left empty, entry() stores the source amount unchanged and does not multiply by the
        // rate: debit "10" at rate "1.5" is kept as functional "10". A line in another currency
        // that needs converted amounts must set these fields.
        std::string debit_functional = "";
        std::string credit_functional = "";
        std::optional<std::string> tax_code = std::nullopt;
        std::optional<std::string> tax_detail = std::nullopt;
        std::optional<std::string> dimension_json = std::nullopt;
    };

    // An entry of b1 inserted with its lines in the given status (no posting checks).
    void entry(const std::string& id, const std::string& source_type, const std::string& source_ref,
               const std::vector<Line>& lines, const std::string& status = "posted") {
        // The head goes in before its lines, which carry its id. Both dates are fixed at
        // 2024-01-10, so entries made here cannot be told apart by date.
        auto head = conn().prepare(R"(
            INSERT INTO journal_entries (id, book_id, status, transaction_date, posting_date, source_ref, source_type,
                                         description, created_at, updated_at)
            VALUES (?1, 'b1', ?2, '2024-01-10', '2024-01-10', ?3, ?4, 'test', 't', 't'))");
        head.bind_all(id, status, source_ref, source_type);
        head.run();
        int line_no = 0;
        for (const Line& line : lines) {
            // Numbering starts at 1 and also forms the line id: entry "e1" gets lines "e1-1" and
            // "e1-2".
            ++line_no;
            auto row = conn().prepare(R"(
                INSERT INTO journal_lines (id, entry_id, line_no, account_id, source_currency, exchange_rate,
                                           debit_source, credit_source, debit_functional, credit_functional,
                                           tax_code_id, tax_detail_json, dimension_json)
                VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13))");
            row.bind_all(id + "-" + std::to_string(line_no), id, line_no, line.account, line.currency, line.rate,
                         line.debit, line.credit, line.debit_functional.empty() ? line.debit : line.debit_functional,
                         line.credit_functional.empty() ? line.credit : line.credit_functional, line.tax_code,
                         line.tax_detail, line.dimension_json);
            row.run();
        }
    }

    FrameDatabase db;
};

// A rule text in field order from component texts.
inline std::string component_text(const std::string& code, const std::string& rate, const std::string& account,
                                  const std::string& compound = "net", const std::string& effect = "add") {
    // The arguments are spliced in without escaping, so a quote or backslash in one of them would
    // break the JSON. The code is used as the name too.
    return R"({"code":")" + code + R"(","name":")" + code + R"(","rate":")" + rate + R"(","account_id":")" +
           account + R"(","compound_on":")" + compound + R"(","settlement_effect":")" + effect + R"("})";
}

inline std::string rule_text(const std::string& treatment, const std::vector<std::string>& components) {
    // An empty component list gives "components":[], and a comma goes before each component except
    // the first.
    std::string text = R"({"treatment":")" + treatment + R"(","components":[)";
    for (size_t i = 0; i < components.size(); ++i) text += (i ? "," : "") + components[i];
    return text + "]}";
}

// "status CODE: message @ field_path" of the ApiError that `call` raised (the detail part
// only when the error has exactly one detail), or "ok".
template <typename Call>
std::string failure(Call&& call) {
    try {
        call();
    } catch (const ApiError& e) {
        std::string text = std::to_string(e.status()) + " " + e.text();
        if (e.details() && e.details()->size() == 1) text += " @ " + e.details()->front().field_path;
        return text;
    }
    return "ok";
}

// Compared byte for byte with the engine's own text for a default rule, so spacing and key order
// matter.
inline const char* kOutOfScope = R"({"treatment":"out_of_scope","components":[]})";

}  // namespace corvane::testing
