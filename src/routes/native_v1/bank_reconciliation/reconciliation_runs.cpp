/*
 * Builds and stores a snapshot that compares one statement account's bank lines with its ledger
 * balance on a date. Creation resolves the account and date, gathers line counts and sums per
 * status, takes the ledger balance, derives the adjusted balance and difference, then inserts one
 * row and audits it. The row is read back through the same select and JSON mapping that serve a
 * later lookup, so both return the same shape. Every figure depends on the scale that the book's
 * policy gives for the statement date.
 */
#include "routes/native_v1/bank_reconciliation/reconciliation_runs.h"

#include <optional>
#include <string>
#include <vector>

#include "crypto/crypto.h"
#include "decimal/money.h"
#include "decimal/money_total.h"
#include "error/api_error.h"
#include "routes/native_v1/audit_log/audit_service.h"
#include "routes/native_v1/bank_reconciliation/statement_line_matching.h"
#include "routes/native_v1/bank_reconciliation/statement_line_records.h"
#include "routes/native_v1/book_policies/effective_policy.h"
#include "routes/native_v1/books/profile_fields.h"
#include "routes/native_v1/chart_of_accounts/account_records.h"
#include "routes/native_v1/financial_reports/ledger_reader.h"
#include "routes/native_v1/request_frame/decimal_readers.h"
#include "routes/native_v1/request_frame/frame_errors.h"
#include "routes/native_v1/request_frame/payload_readers.h"
#include "text/unicode.h"

namespace corvane {

using nlohmann::json;

namespace reconciliation_runs {

// The inner join supplies the two aliases that reconciliation_to_json reads by name, so renaming
// either one breaks the mapping. A run whose account row is absent yields no row and is reported
// as not found.
constexpr std::string_view kRunSelect = R"SQL(
    SELECT
        r.*,
        a.code AS account_code,
        a.name AS account_name
    FROM bank_reconciliations r
    JOIN accounts a ON a.id = r.account_id
    WHERE r.book_id = ?1 AND r.id = ?2)SQL";

}  // namespace reconciliation_runs

// Finds which statuses the account uses, then totals each one up to the statement date through the
// add helper. The amounts come back unrounded, and the caller rounds them to the book's scale.
BankLineSummary bank_line_summary(db::Connection& conn, std::string_view book_id, std::string_view account_id,
                                  std::string_view statement_date) {
    BankLineSummary summary;
    // Any status other than the three named here falls into the unmatched totals, so a new status
    // would hold runs open until it gets its own branch.
    auto add = [&](const std::string& status, std::int64_t count, const Decimal& amount) {
        if (status == "ignored") return;
        if (status == "matched") {
            summary.matched_count += count;
        } else if (status == "reviewed_exception") {
            summary.reviewed_exception_count += count;
            summary.reviewed_exception_amount += amount;
        } else {
            summary.unmatched_count += count;
            summary.unmatched_amount += amount;
        }
    };
    try {
        // The statuses present are found by seeking the covering index one status at a time,
        // then each is counted, and summed, over its own range of the index: no row is read.
        std::vector<std::string> statuses;
        // Each pass asks for the smallest status greater than the last one found, so the list
        // grows strictly and the loop must end. With "ignored", "matched" and "unmatched" present,
        // three queries find a status and a fourth finds none.
        while (true) {
            // Two texts: a bound that may be absent would keep the index from seeking.
            db::Statement& next_status =
                statuses.empty() ? conn.cached("SELECT MIN(status) FROM bank_statement_lines "
                                               "WHERE book_id = ?1 AND account_id = ?2")
                                 : conn.cached("SELECT MIN(status) FROM bank_statement_lines "
                                               "WHERE book_id = ?1 AND account_id = ?2 AND status > ?3");
            next_status.bind(1, book_id).bind(2, account_id);
            if (!statuses.empty()) next_status.bind(3, statuses.back());
            // MIN without GROUP BY gives one row even when nothing qualifies, with NULL in it. The
            // null test is therefore what ends the loop; step() alone would keep reporting a row.
            const bool found = next_status.step() && !next_status.is_null(0);
            // The text is copied out before the reset, because the row's value does not outlive
            // it.
            std::string status = found ? next_status.column_text(0) : std::string();
            next_status.reset();
            if (!found) break;
            statuses.push_back(std::move(status));
        }

        // The search above ignores dates, so a status used only by lines after the statement date
        // still gets here; it then adds a count of zero and a zero sum.
        for (const std::string& status : statuses) {
            // Neither of these statuses contributes an amount to the summary, so a count is enough
            // and no amount text has to be parsed.
            if (status == "matched" || status == "ignored") {
                add(status,
                    count_cached(conn,
                                 "SELECT COUNT(*) FROM bank_statement_lines WHERE book_id = ?1 AND account_id = ?2 "
                                 "AND status = ?3 AND statement_date <= ?4",
                                 book_id, account_id, status, statement_date),
                    Decimal());
                continue;
            }
            // Amounts written "-123.45" are added as whole cents, any other text as a decimal;
            // the covering index gives them without reading a row.
            MoneyTotal sum;
            std::int64_t count = 0;
            db::Statement& amounts = conn.cached(R"SQL(
                SELECT amount FROM bank_statement_lines
                WHERE book_id = ?1 AND account_id = ?2 AND status = ?3 AND statement_date <= ?4)SQL");
            amounts.bind_all(book_id, account_id, status, statement_date);
            while (amounts.step()) {
                const std::string_view amount = amounts.column_text_view(0).value_or("");
                // A false result means the text was not taken in the plain form, and the slower
                // decimal parse then adds it to the same total. Each line is thus added once,
                // whichever path it takes.
                if (!sum.add_plain(amount))
                    sum.add(decimal_from_text(amount, "bank_statement_lines.amount"));
                ++count;
            }
            amounts.reset();
            add(status, count, sum.total());
        }
    } catch (const db::DbError& error) {
        throw internal_db(error);
    }
    return summary;
}

// Sums the balances of the whole book and picks out the one account by id, since the map is keyed
// by code. An account with no entry in the map keeps the default zero balance.
Decimal account_ledger_balance(db::Connection& conn, std::string_view book_id, const json& account,
                               std::string_view statement_date) {
    const auto id = account.find("id");
    if (id == account.end() || !id->is_string()) throw ApiError::internal("statement account id missing");
    // The book's one balance reader: debits less credits up to the date, then the account's sign.
    const AccountBalanceMap balances = sum_account_balances(conn, book_id, LedgerBounds::up_to(statement_date), {});
    Decimal debit_balance;
    for (const auto& [code, balance] : balances)
        if (balance.account_id == id->get_ref<const std::string&>()) debit_balance = balance.balance;
    // The net balance is passed as the debit side with a zero credit. Debits of 100.00 and credits
    // of 130.00 arrive as a debit of -30.00, and the helper then applies the account's sign.
    return statement_account_amount_from_source_lines(account, debit_balance, Decimal());
}

// Copies the columns by name. Balances and amounts stay strings, so the JSON shows the digits as
// stored, while the three counts become numbers.
json reconciliation_to_json(const SqlRow& row) {
    const db::Statement& statement = row.statement();
    auto integer = [&](std::string_view name) { return statement.column_int64(row.index(name)); };
    // Keeps a NULL column apart from an empty text: completed_at is JSON null while a run is open,
    // and note is null when none was stored.
    auto nullable = [&](std::string_view name) {
        const std::optional<std::string> text = row.optional_text(name);
        return text ? json(*text) : json(nullptr);
    };
    const std::string code = row.text("account_code");
    const std::string name = row.text("account_name");
    json run = json::object();
    run["account_code"] = code;
    run["account_id"] = row.text("account_id");
    run["account_label"] = code_name_label(code, name);
    run["account_name"] = name;
    run["adjusted_statement_balance"] = row.text("adjusted_statement_balance");
    run["book_id"] = row.text("book_id");
    run["completed_at"] = nullable("completed_at");
    run["created_at"] = row.text("created_at");
    run["difference"] = row.text("difference");
    run["id"] = row.text("id");
    run["ledger_balance"] = row.text("ledger_balance");
    run["matched_count"] = integer("matched_count");
    run["note"] = nullable("note");
    run["reviewed_exception_amount"] = row.text("reviewed_exception_amount");
    run["reviewed_exception_count"] = integer("reviewed_exception_count");
    run["statement_date"] = row.text("statement_date");
    run["statement_ending_balance"] = row.text("statement_ending_balance");
    run["status"] = row.text("status");
    run["unmatched_count"] = integer("unmatched_count");
    return run;
}

// Both ids are part of the lookup, so a run that belongs to another book gets the same 404 as one
// that does not exist.
json get_reconciliation_from_conn(db::Connection& conn, std::string_view book_id, std::string_view reconciliation_id) {
    std::optional<json> run = read_json_row(
        conn, reconciliation_runs::kRunSelect,
        [](const db::Statement& statement) { return reconciliation_to_json(SqlRow(statement)); }, book_id,
        reconciliation_id);
    if (!run) throw ApiError::not_found("RECONCILIATION_NOT_FOUND", "reconciliation not found");
    return std::move(*run);
}

// Derives every stored figure from the ledger and the statement lines; the payload supplies just
// the account, the date, an optional ending balance and an optional note.
json create_reconciliation_run(db::Connection& conn, std::string_view book_id, const HeaderList& headers,
                               const json& payload) {
    const std::string account_id = required_string(payload, "account_id");
    const json account = statement_account_record(conn, book_id, account_id);
    ensure_statement_account_record(account);
    const std::string statement_date = required_common_era_date(payload, "statement_date");

    // The figures are the ledger's, at the book's scale on the statement date.
    const std::uint32_t scale = effective_policy_info(conn, book_id, statement_date).scale;
    BankLineSummary summary = bank_line_summary(conn, book_id, account_id, statement_date);
    // Rounding happens once on each sum, not per line, and before the subtraction below, so the
    // adjusted balance is built from figures at the book's scale.
    summary.unmatched_amount = round_money(summary.unmatched_amount, scale);
    summary.reviewed_exception_amount = round_money(summary.reviewed_exception_amount, scale);
    const Decimal ledger = account_ledger_balance(conn, book_id, account, statement_date);
    // Without a stated ending balance, the one that would reconcile is assumed. With a ledger of
    // 100.00 and unmatched lines of -20.00, the ending is 80.00, the adjusted balance 100.00 and
    // the difference 0.00. A stated ending of 85.00 gives 105.00 and 5.00 instead.
    const Decimal ending =
        optional_decimal(payload_field(payload, "statement_ending_balance"), "statement_ending_balance", scale)
            .value_or(round_money(ledger + summary.unmatched_amount, scale));
    const Decimal adjusted = round_money(ending - summary.unmatched_amount, scale);
    const Decimal difference = round_money(adjusted - ledger, scale);
    // The count is tested as well as the difference because unmatched lines can cancel out: +50.00
    // and -50.00 sum to zero yet still need work. Reviewed exceptions do not block completion by
    // their count, but their amount is not taken off the ending balance either, so one that the
    // ledger lacks shows up in the difference.
    const bool completed = summary.unmatched_count == 0 && difference == Decimal();

    // Read once, so a run completed on creation has identical created_at and completed_at values.
    const std::string now = now_or_internal();
    const std::string id = crypto::uuid_v4();
    auto money = [scale](const Decimal& value) { return money_text(value, scale); };
    // The unmatched amount has no column of its own; it remains recoverable as the ending balance
    // less the adjusted balance.
    run_cached(conn, R"SQL(
        INSERT INTO bank_reconciliations (
            id, book_id, account_id, statement_date, status, matched_count, unmatched_count, reviewed_exception_count,
            statement_ending_balance, ledger_balance, adjusted_statement_balance,
            difference, reviewed_exception_amount, note, created_at, completed_at
        ) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16))SQL",
               id, book_id, account_id, statement_date, completed ? "completed" : "open", summary.matched_count,
               summary.unmatched_count, summary.reviewed_exception_count, money(ending), money(ledger),
               money(adjusted), money(difference), money(summary.reviewed_exception_amount),
               optional_string(payload, "note"), now, completed ? std::optional(now) : std::nullopt);
    // Reading the row back adds the account code and name from the join, and makes the audit
    // record hold what was stored.
    json run = get_reconciliation_from_conn(conn, book_id, id);
    write_audit(conn, std::string(book_id), "bank_reconciliation", id, "create", headers, std::nullopt, run);
    return run;
}

}  // namespace corvane
