/*
 * Puts rows into the test database with plain SQL and reads single status values back, so a test
 * can start from a state the routes would take many calls to reach. Years come first, since the
 * periods are generated from them, and period_starting then finds the id a test needs to act on.
 * Accounts, entries and bank lines fill the ledger around those periods. The seeders and readers
 * share the one connection in db, so what one writes the next one sees.
 */
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <nlohmann/json.hpp>
#include <string>

#include "crypto/crypto.h"
#include "routes/native_v1/book_policies/approval_gate.h"
#include "routes/native_v1/book_policies/policy_fixture.h"
#include "routes/native_v1/fiscal_periods/fiscal_year_service.h"

// Books with fiscal years and periods seeded straight into the database, approvals made
// ready to consume, and the ledger rows the period close looks at.

namespace corvane::testing {

// Extends the policy fixture, which supplies db, with period and ledger rows. The text 't' in the
// timestamp columns is filler, so a test should not compare or sort those columns.
class PeriodBookTest : public PolicyBookTest {
protected:
    // A fiscal year of `book` with its generated periods; returns its id.
    std::string add_fiscal_year(const std::string& book, const std::string& start, const std::string& end) {
        // The year is kept as JSON because the generator takes it in that form. It holds the same
        // five values as the row, so the generated periods refer to a year that exists.
        nlohmann::json year = {{"id", crypto::uuid_v4()}, {"book_id", book}, {"start_date", start},
                               {"end_date", end},         {"created_at", "2024-01-01T00:00:00.000Z"}};
        auto insert = db.conn->prepare(
            "INSERT INTO fiscal_years (id, book_id, start_date, end_date, created_at) VALUES (?1, ?2, ?3, ?4, ?5)");
        insert.bind_all(year["id"].get<std::string>(), book, start, end, year["created_at"].get<std::string>());
        insert.run();
        // Runs after the insert because periods carry the year's id. A year from 2024-07-01 to
        // 2024-12-31 gives six periods numbered 1 to 6.
        create_periods_for_fiscal_year(*db.conn, year);
        return year["id"].get<std::string>();
    }

    // The id of the period of `book` that starts on `start`.
    std::string period_starting(const std::string& book, const std::string& start) {
        auto select = db.conn->prepare("SELECT id FROM periods WHERE book_id = ?1 AND start_date = ?2");
        select.bind_all(book, start);
        // No match gives an empty id, not a failure, so a mistyped start date only shows up where
        // the id is used.
        return select.step() ? select.column_text(0) : std::string();
    }

    // Reads the stored row afresh, so a test sees what was written and not what a route answered.
    // An unknown id gives an empty string.
    std::string period_status(const std::string& period_id) {
        auto select = db.conn->prepare("SELECT status FROM periods WHERE id = ?1");
        select.bind(1, period_id);
        return select.step() ? select.column_text(0) : std::string();
    }

    // An approval request of `book` approved by someone else, bound to this payload.
    std::string approved_request(const std::string& book, const std::string& action, const std::string& target,
                                 const nlohmann::json& payload) {
        // The row is inserted already approved, with maker and approver differing in both
        // principal and agent. The far expires_at keeps it from lapsing during a test.
        const std::string id = crypto::uuid_v4();
        auto insert = db.conn->prepare(R"(
            INSERT INTO approval_requests (id, book_id, action, target_id, scope, payload_hash, status,
                                           requested_by_principal_id, requested_by_agent_id, requested_at, expires_at,
                                           approved_by_principal_id, approved_by_agent_id, approved_at)
            VALUES (?1, ?2, ?3, ?4, ?5, ?6, 'approved', 'p-maker', 'maker-bot', 't', '9999-12-31T23:59:59.999Z',
                    'p-approver', 'approver-bot', 't'))");
        // Scope and hash are worked out from the arguments by shared functions, so book, action,
        // target and payload must be the ones the tested call will use.
        insert.bind_all(id, book, action, target, approval_scope(book, action, target),
                        approval_payload_hash(book, action, target, payload));
        insert.run();
        return id;
    }

    // Lets a test check what became of a request after an action used it; an unknown id gives an
    // empty string.
    std::string approval_status(const std::string& id) {
        auto select = db.conn->prepare("SELECT status FROM approval_requests WHERE id = ?1");
        select.bind(1, id);
        return select.step() ? select.column_text(0) : std::string();
    }

    // The code doubles as the name, since ?3 is used twice. The account is an active debit-balance
    // asset whatever its code, so a code that looks like revenue does not make it one.
    void add_account(const std::string& book, const std::string& id, const std::string& code) {
        auto insert = db.conn->prepare(R"(
            INSERT INTO accounts (id, book_id, code, name, type, normal_balance, report_category, status,
                                  created_at, updated_at)
            VALUES (?1, ?2, ?3, ?3, 'asset', 'debit', 'current_asset', 'active', 't', 't'))");
        insert.bind_all(id, book, code);
        insert.run();
    }

    // A journal entry with one line per (account, debit, credit); lines of a posted entry
    // are inserted with it, which no guard stops. `links` holds the stored dimension_json of
    // some lines by line number: posted lines cannot be changed afterwards.
    std::string add_entry(const std::string& book, const std::string& status, const std::string& posting_date,
                          const std::vector<std::tuple<std::string, std::string, std::string>>& lines = {},
                          const std::optional<std::string>& document_number = std::nullopt,
                          const std::map<int, std::string>& links = {}) {
        // The one date given serves as both transaction and posting date, through ?4. Amounts go
        // in as passed, so a test that needs a balanced entry must pass balanced lines.
        const std::string id = crypto::uuid_v4();
        auto entry = db.conn->prepare(R"(
            INSERT INTO journal_entries (id, book_id, status, transaction_date, posting_date, source_ref, source_type,
                                         description, document_number, created_at, updated_at)
            VALUES (?1, ?2, ?3, ?4, ?4, 'ref', 'manual', 'entry', ?5, 't', 't'))");
        entry.bind_all(id, book, status, posting_date, document_number);
        entry.run();
        int line_no = 0;
        for (const auto& [account, debit, credit] : lines) {
            // Each amount fills the source and the functional column alike, which agrees with the
            // exchange rate of 1.
            auto line = db.conn->prepare(R"(
                INSERT INTO journal_lines (id, entry_id, line_no, account_id, source_currency, exchange_rate,
                                           debit_source, credit_source, debit_functional, credit_functional,
                                           dimension_json)
                VALUES (?1, ?2, ?3, ?4, 'USD', '1', ?5, ?6, ?5, ?6, ?7))");
            // Counting up before use makes the first line number 1, so a link under key 2 lands on
            // the second tuple.
            ++line_no;
            const auto link = links.find(line_no);
            // The string is wrapped in an optional because both arms of the conditional need a
            // common type, which nullopt and a plain string do not have.
            line.bind_all(crypto::uuid_v4(), id, line_no, account, debit, credit,
                          link == links.end() ? std::nullopt : std::optional<std::string>(link->second));
            line.run();
        }
        return id;
    }

    // Amount and currency are fixed at 10 USD; only book, account, date and status can differ
    // between lines.
    void add_bank_line(const std::string& book, const std::string& account, const std::string& date,
                       const std::string& status = "unmatched") {
        auto insert = db.conn->prepare(R"(
            INSERT INTO bank_statement_lines (id, book_id, account_id, statement_date, amount, currency, description,
                                              source, status, created_at, updated_at)
            VALUES (?1, ?2, ?3, ?4, '10', 'USD', 'line', 'manual', ?5, 't', 't'))");
        insert.bind_all(crypto::uuid_v4(), book, account, date, status);
        insert.run();
    }
};

}  // namespace corvane::testing
