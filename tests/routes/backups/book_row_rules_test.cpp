// The column rules of the book tables, in process: each kind takes what the API writes and
// names what it would not have written.
#include "routes/backups/book_row_rules.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

namespace {

using namespace corvane;

const ColumnRule& rule_of(std::string_view table, std::string_view column) {
    for (const ColumnRule& rule : row_rules_of(table)->columns)
        if (rule.column == column) return rule;
    throw std::logic_error("no rule for " + std::string(column));
}

StoredCell text(std::string_view value) { return {StoredCell::Type::text, value}; }

TEST(BookRowRules, EachKindTakesWhatTheApiWritesAndNamesTheRest) {
    const StoredCell null{};
    const StoredCell number{StoredCell::Type::other, {}};
    const std::string four = " is not a decimal amount of at most 4 places within the ledger's range";
    struct Case {
        const char* table;
        const char* column;
        StoredCell cell;
        std::optional<std::string> problem;
    } cases[] = {
        {"invoices", "amount_total", text("12.50"), std::nullopt},
        {"invoices", "amount_total", null, std::nullopt},
        {"invoices", "amount_total", number, "amount_total must be a decimal text"},
        {"invoices", "amount_total", text("12.50505"), "amount_total" + four},
        {"payments", "amount_total", text("-50.00"), "amount_total is below zero"},
        {"bank_statement_lines", "amount", text("-50.00"), std::nullopt},
        {"fixed_assets", "cost", text("100.125"), std::nullopt},  // at a book scale of three
        {"journal_lines", "exchange_rate", text("1.123456789012"), std::nullopt},
        {"journal_lines", "exchange_rate", text("1.1234567890123"),
         "exchange_rate is not a decimal amount of at most 12 places within the ledger's range"},
        {"journal_lines", "exchange_rate", text("0.000"), "exchange_rate is not above zero"},
        {"tax_codes", "rate", text("0.0825"), std::nullopt},
        {"payroll_run_components", "quantity", text("1.23456"),
         "quantity is not a decimal amount of at most 4 places within the ledger's range"},
        {"invoices", "issue_date", text("2024-02-29"), std::nullopt},
        {"invoices", "issue_date", text("2025-02-29"), "issue_date is not a calendar date"},
        {"invoices", "issue_date", number, "issue_date is not a calendar date"},
        {"invoices", "created_at", text("2026-01-02T03:04:05.678Z"), std::nullopt},
        {"invoices", "created_at", text("2026-01-02"), "created_at is not a timestamp"},
        {"journal_entries", "status", text("posted"), std::nullopt},
        {"journal_entries", "status", text("Posted"), "status is not one of draft, posted, reversed"},
        {"fixed_assets", "disposal_type", null, std::nullopt},
        // An unapplication is a row of its own with the amount negative, dated like the
        // application it undoes.
        {"receipt_applications", "amount_applied", text("-25.00"), std::nullopt},
        {"payment_applications", "amount_applied", text("-25.00005"), "amount_applied" + four},
        {"receipt_applications", "applied_at", text("2024-03-31"), std::nullopt},
        {"payment_applications", "applied_at", text("2024-03-31T10:00:00.000Z"), "applied_at is not a calendar date"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.table) + "." + c.column + " " + std::string(c.cell.text));
        EXPECT_EQ(column_problem(rule_of(c.table, c.column), c.cell, book_money_places(2)), c.problem);
    }
}

// Money is read at the places a book's policies allow: their largest scale, at most the six a
// policy may set, and at least the four a foreign amount may have (a unidad de fomento's);
// nothing else loosens with it.
TEST(BookRowRules, MoneyIsReadAtThePlacesTheBooksPoliciesAllow) {
    const std::string at_most = " is not a decimal amount of at most ";
    const std::string within = " places within the ledger's range";
    struct Case {
        std::optional<std::int64_t> largest_scale;
        const char* table;
        const char* column;
        const char* value;
        std::optional<std::string> problem;
    } cases[] = {
        {3, "invoices", "amount_total", "12.345", std::nullopt},
        {3, "invoices", "amount_total", "12.34567", "amount_total" + at_most + "4" + within},
        {3, "bank_statement_lines", "amount", "-1.001", std::nullopt},
        {3, "payments", "amount_total", "-1.001", "amount_total is below zero"},
        // A yen book keeps its foreign amounts' minor units: a dollar's cents, a dinar's mills.
        {0, "invoices", "amount_total", "110.01", std::nullopt},
        {0, "invoices", "amount_total", "110.015", std::nullopt},
        {0, "invoices", "amount_total", "110.0155", std::nullopt},
        {0, "invoices", "amount_total", "110.01555", "amount_total" + at_most + "4" + within},
        {std::nullopt, "receipts", "unapplied_amount", "1.00005", "unapplied_amount" + at_most + "4" + within},
        {6, "settlements", "fee_amount", "0.123456", std::nullopt},
        {9, "settlements", "fee_amount", "0.1234567", "fee_amount" + at_most + "6" + within},
        {-1, "payroll_runs", "gross_pay", "1.00005", "gross_pay" + at_most + "4" + within},
        // Quantities and rates keep their own places at any scale.
        {6, "payroll_run_components", "quantity", "1.23456", "quantity" + at_most + "4" + within},
        {6, "tax_codes", "rate", "0.12345", "rate" + at_most + "4" + within},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.table) + "." + c.column + " " + c.value + " at scale " +
                     (c.largest_scale ? std::to_string(*c.largest_scale) : "none"));
        EXPECT_EQ(column_problem(rule_of(c.table, c.column), text(c.value), book_money_places(c.largest_scale)),
                  c.problem);
    }
}

}  // namespace
