/*
 * Gives journal tests a seeded database, a valid entry payload and a way to catch an expected
 * ApiError as a value. The JournalBook constructor writes all its rows through conn(), and tests
 * use that same connection for their own setup and reads. Payloads from balanced_entry name
 * accounts, a currency and a date that fit the seeded b1.
 */
#pragma once

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "error/api_error.h"
#include "routes/native_v1/request_frame/frame_fixture.h"

// A book ready for journal entries, its rows written straight into the tables: a policy
// from 2024-01-01, monthly periods of 2024 (February soft-closed, March closed), accounts
// of every type (one inactive), tax codes and attachments. A second book "b2" has its own
// account, for cross-book lookups.

namespace corvane::testing {

class JournalBook {
public:
    // The scale only reaches the policy row of b1. The timestamps are the plain text 't', so tests
    // that depend on creation times must store their own.
    explicit JournalBook(int scale = 2) {
        // Parent rows go in before the rows that name them, so the script also works where foreign
        // keys are enforced.
        conn().exec(R"(
            INSERT INTO companies (id, name, created_at, updated_at) VALUES ('c1', 'Co', 't', 't');
            INSERT INTO books (id, company_id, code, name, status, created_at, updated_at)
            VALUES ('b1', 'c1', 'B1', 'One', 'active', 't', 't'), ('b2', 'c1', 'B2', 'Two', 'active', 't', 't');
            INSERT INTO accounts (id, book_id, code, name, type, normal_balance, report_category, status, created_at, updated_at)
            VALUES ('cash', 'b1', '1000', 'Cash', 'asset', 'debit', 'cash', 'active', 't', 't'),
                   ('bank', 'b1', '1010', 'Bank', 'asset', 'debit', 'cash', 'active', 't', 't'),
                   ('loan', 'b1', '2500', 'Loan', 'liability', 'credit', 'non_current_liability', 'active', 't', 't'),
                   ('equity', 'b1', '3000', 'Equity', 'equity', 'credit', 'equity', 'active', 't', 't'),
                   ('sales', 'b1', '4000', 'Sales', 'revenue', 'credit', 'revenue', 'active', 't', 't'),
                   ('rent', 'b1', '5000', 'Rent', 'expense', 'debit', 'expense', 'active', 't', 't'),
                   ('old', 'b1', '1999', 'Old', 'asset', 'debit', 'cash', 'inactive', 't', 't'),
                   ('other-cash', 'b2', '1000', 'Cash', 'asset', 'debit', 'cash', 'active', 't', 't');
            INSERT INTO tax_codes (id, book_id, code, name, rate, direction, status, created_at, updated_at)
            VALUES ('vat', 'b1', 'VAT', 'VAT', '0.2', 'sales', 'active', 't', 't'),
                   ('vat-old', 'b1', 'VATOLD', 'Old VAT', '0.1', 'sales', 'inactive', 't', 't');
            INSERT INTO attachments (id, book_id, uri, sha256, retention_status, created_at)
            VALUES ('att-1', 'b1', 'file:///a', 'x', 'active', 't'), ('att-2', 'b1', 'file:///b', 'x', 'active', 't'),
                   ('att-held', 'b1', 'file:///c', 'x', 'retained', 't');
            INSERT INTO fiscal_years (id, book_id, start_date, end_date, created_at)
            VALUES ('fy24', 'b1', '2024-01-01', '2024-12-31', 't');)");
        auto policy = conn().prepare(R"(
            INSERT INTO book_policies (id, book_id, effective_from, effective_to, accounting_basis, functional_currency,
                presentation_currency, scale, rounding_mode, fiscal_year_start_month, year_close_mode, tax_mode, created_at)
            VALUES ('pol-1', 'b1', '2024-01-01', NULL, 'accrual', 'USD', 'USD', ?1, 'half_away_from_zero', 1,
                    'manual', 'exclusive', 't'))");
        policy.bind(1, scale);
        policy.run();
        for (int month = 1; month <= 12; ++month) {
            // Pads to two digits: month 3 gives "03", hence p03 and 2024-03-01, while month 10
            // stays "10".
            const std::string mm = (month < 10 ? "0" : "") + std::to_string(month);
            const char* status = month == 2 ? "soft_closed" : month == 3 ? "closed" : "open";
            auto period = conn().prepare(R"(
                INSERT INTO periods (id, book_id, fiscal_year_id, period_no, start_date, end_date, status, created_at)
                VALUES (?1, 'b1', 'fy24', ?2, ?3, ?4, ?5, 't'))");
            // Each period ends on the 28th, a day every month has. Days 29 to 31 belong to no
            // period, so a test that needs one should pick an earlier day.
            period.bind_all("p" + mm, month, "2024-" + mm + "-01", "2024-" + mm + "-28", status);
            period.run();
        }
        // Requests send the second argument as their bearer token, as posting_fixture.h does.
        db.insert_token("writer", "journal-writer", "read,draft_write,post");
    }

    db::Connection& conn() { return *db.conn; }

    // Initialised before the constructor body runs, which is why conn() already works there.
    // References from conn() must not outlive the book.
    FrameDatabase db;
};

// A balanced two-line entry payload of 2024-01-15 in USD at rate 1.
inline nlohmann::json balanced_entry(const std::string& amount = "100") {
    // The same amount is the debit on cash and the credit on equity, so the entry balances for any
    // amount passed. nlohmann turns a braced list into an object only if every element is a pair
    // starting with a string; the two lines are objects themselves, so they form an array.
    return {
        {"transaction_date", "2024-01-15"},
        {"posting_date", "2024-01-15"},
        {"source_ref", "manual:1"},
        {"source_type", "manual"},
        {"description", "Owner contribution"},
        {"lines",
         {{{"account_id", "cash"}, {"source_currency", "USD"}, {"exchange_rate", "1"}, {"debit_source", amount}},
          {{"account_id", "equity"}, {"source_currency", "USD"}, {"exchange_rate", "1"}, {"credit_source", amount}}}},
    };
}

// The ApiError a call raised, or fails the test.
template <typename Call>
ApiError error_of(Call&& call) {
    // Only ApiError is caught; any other exception passes through to the caller.
    try {
        call();
    } catch (const ApiError& e) {
        return e;
    }
    // ADD_FAILURE records the failure without returning, since GoogleTest's fatal assertions need
    // a function returning void. The placeholder error below lets the caller carry on, so its own
    // comparison may fail as well.
    ADD_FAILURE() << "expected an ApiError";
    return ApiError::internal("no error");
}

}  // namespace corvane::testing
