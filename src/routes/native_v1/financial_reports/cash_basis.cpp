#include "routes/native_v1/financial_reports/cash_basis.h"

#include <algorithm>
#include <map>
#include <tuple>
#include <unordered_map>
#include <utility>

#include "decimal/money.h"
#include "error/api_error.h"
#include "routes/native_v1/document_lines/document_lifecycle.h"
#include "routes/native_v1/financial_reports/ledger_reader.h"
#include "routes/native_v1/financial_reports/report_dates.h"
#include "routes/native_v1/posted_documents/document_accounts.h"
#include "routes/native_v1/request_frame/decimal_readers.h"
#include "routes/native_v1/request_frame/frame_errors.h"
#include "routes/native_v1/tax_engine/document_tax_summaries.h"

namespace corvane {

namespace cash_basis {

// The unpaid ratio keeps eight places: a remaining cent on a document of a few million
// rounds to nothing.
constexpr std::uint32_t kUnpaidRatioPlaces = 8;

struct OpenDocument {
    std::string id;
    std::string entry_id;
    Decimal amount_total;
    std::string number;
    std::string control_account_id;             // empty when the document does not store it
    std::vector<std::string> applied;           // amount_applied texts up to the date, parsed when needed
    std::vector<CreditNoteLine> credit_note_lines;  // lines of its credit notes in force on the date
};

// An entry stands on a date unless its reversal ("r") is posted by then (?2).
constexpr std::string_view kNotReversedBy =
    "(r.id IS NULL OR r.status NOT IN ('posted', 'reversed') OR r.posting_date > ?2)";

std::vector<OpenDocument> documents_up_to(db::Connection& conn, std::string_view book_id, std::string_view as_of,
                                          const CashBasisDocumentKind& kind) {
    // A voided document keeps its entry id; once the reversal is on the books the pair
    // cancels out, so removing the unpaid share again would count the document negatively.
    const std::string sql = "SELECT d.id, d.journal_entry_id, d.amount_total, d." + std::string(kind.number_column) +
                            ", d." + std::string(kind.control_column) + " FROM " + std::string(kind.table) + R"( d
        JOIN journal_entries e ON e.id = d.journal_entry_id
        LEFT JOIN journal_entries r ON r.id = e.reversed_by_entry_id
        WHERE d.book_id = ?1
          AND d.journal_entry_id IS NOT NULL
          AND d.issue_date <= ?2
          AND e.posting_date <= ?2
          AND )" + std::string(kNotReversedBy);
    std::vector<OpenDocument> documents;
    auto select = conn.prepare(sql);
    select.bind(1, book_id).bind(2, as_of);
    while (select.step())
        documents.push_back({select.column_text(0), select.column_text(1),
                             decimal_from_text(select.column_text(2), "amount_total"), select.column_text(3),
                             select.column_text(4), {}, {}});
    return documents;
}

// One read of the kind's applications up to the date, attached to the selected documents.
void attach_applications(db::Connection& conn, std::string_view book_id, std::string_view as_of,
                         const CashBasisDocumentKind& kind, std::vector<OpenDocument>& documents) {
    std::unordered_map<std::string_view, OpenDocument*> by_id;
    for (OpenDocument& document : documents) by_id.emplace(document.id, &document);
    const std::string sql = "SELECT " + std::string(kind.id_column) + ", amount_applied FROM " +
                            std::string(kind.application_table) + " WHERE book_id = ?1 AND applied_at <= ?2";
    auto select = conn.prepare(sql);
    select.bind(1, book_id).bind(2, as_of);
    while (select.step()) {
        const auto found = by_id.find(select.column_text(0));
        if (found != by_id.end()) found->second->applied.push_back(select.column_text(1));
    }
}

// One read of the lines of the kind's credit notes posted by the date and not reversed by
// then, attached to the selected documents their reference names.
void attach_credit_notes(db::Connection& conn, std::string_view book_id, std::string_view as_of,
                         const CashBasisDocumentKind& kind, std::vector<OpenDocument>& documents) {
    std::unordered_map<std::string, OpenDocument*> by_reference;
    for (OpenDocument& document : documents)
        by_reference.emplace(document_credit_note_source_ref(kind.word, document.number), &document);
    // The references of the kind, as a range the book's reference index can seek:
    // "credit-note:invoice:" up to "credit-note:invoice;".
    const std::string first = document_credit_note_source_ref(kind.word, "");
    const std::string past = first.substr(0, first.size() - 1) + static_cast<char>(first.back() + 1);
    const std::string sql = R"(
        SELECT c.source_ref, jl.account_id, a.type, a.report_category, jl.debit_source, jl.credit_source
        FROM journal_entries c
        JOIN journal_lines jl ON jl.entry_id = c.id
        JOIN accounts a ON a.id = jl.account_id
        LEFT JOIN journal_entries r ON r.id = c.reversed_by_entry_id
        WHERE c.book_id = ?1
          AND c.source_ref >= ?3 AND c.source_ref < ?4
          AND c.source_type = 'credit_note'
          AND c.status IN ('posted', 'reversed')
          AND c.posting_date <= ?2
          AND )" + std::string(kNotReversedBy);
    auto select = conn.prepare(sql);
    select.bind(1, book_id).bind(2, as_of).bind(3, first).bind(4, past);
    while (select.step()) {
        const auto found = by_reference.find(select.column_text(0));
        if (found == by_reference.end()) continue;
        found->second->credit_note_lines.push_back(CreditNoteLine{select.column_text(1), select.column_text(2),
                                                                  select.column_text(3), select.column_text(4),
                                                                  select.column_text(5)});
    }
}

std::optional<std::string> control_account_of(db::Connection& conn, std::string_view book_id,
                                              const CashBasisDocumentKind& kind, const OpenDocument& document);

// Application rows are signed (an unapplication is negative); they and the credit notes'
// credits are summed exactly.
Decimal settled_amount(db::Connection& conn, std::string_view book_id, const CashBasisDocumentKind& kind,
                       const OpenDocument& document) {
    Decimal settled;
    for (const std::string& text : document.applied) settled += decimal_from_text(text, "amount_applied");
    if (document.credit_note_lines.empty()) return settled;
    // Documents written here always store their control account; older ones name it
    // through their entry, as the credit notes themselves find it.
    const std::string control = control_account_of(conn, book_id, kind, document).value_or("");
    for (const CreditNoteLine& line : document.credit_note_lines)
        settled += credit_note_line_credited_amount(kind.word, control, line);
    return settled;
}

Decimal share_of(const Decimal& amount, const Decimal& ratio, std::uint32_t scale) {
    return round_money(amount * ratio, scale);
}

// The account a document's entry names as its receivable or payable: the one it stores, else
// the one its entry posts on that side, as its credit notes find it.
std::optional<std::string> control_account_of(db::Connection& conn, std::string_view book_id,
                                              const CashBasisDocumentKind& kind, const OpenDocument& document) {
    if (!document.control_account_id.empty()) return document.control_account_id;
    return infer_entry_account_id(conn, book_id, document.entry_id, kind.control_type, kind.control_side);
}

}  // namespace cash_basis

void upsert_balance_delta(AccountBalanceMap& balances, std::string_view account_id, std::string_view account_code,
                          std::string_view account_name, std::string_view account_type,
                          std::string_view report_category, const Decimal& delta, std::uint32_t scale) {
    if (delta.is_zero()) return;
    auto [entry, inserted] = balances.try_emplace(std::string(account_code));
    if (inserted)
        entry->second = AccountBalance{std::string(account_id),   std::string(account_code),
                                       std::string(account_name), std::string(account_type),
                                       std::string(report_category), Decimal()};
    entry->second.balance = round_money(entry->second.balance + delta, scale);
}

std::optional<CashBasisDocumentProjection> load_cash_basis_document_projection(
    db::Connection& conn, std::string_view entry_id, const std::optional<std::string>& control_account_id,
    const std::vector<ReportDimensionFilterSpec>& filters, std::uint32_t scale) {
    struct Line {
        std::string account_id, code, name, type, report_category;
        std::optional<std::string> tax_code_id;
        Decimal balance;
        bool shown;
    };
    std::vector<Line> lines;
    try {
        db::Statement& select = conn.cached(R"(
            SELECT jl.account_id, a.code, a.name, a.type, a.report_category, jl.tax_code_id,
                   jl.debit_functional, jl.credit_functional, jl.dimension_json
            FROM journal_lines jl
            JOIN accounts a ON a.id = jl.account_id
            WHERE jl.entry_id = ?1
            ORDER BY jl.line_no ASC)");
        select.bind(1, entry_id);
        while (select.step()) {
            const Decimal debit = decimal_from_text(select.column_text(6), "debit_functional");
            const Decimal credit = decimal_from_text(select.column_text(7), "credit_functional");
            lines.push_back(Line{select.column_text(0), select.column_text(1), select.column_text(2),
                                 select.column_text(3), select.column_text(4), select.column_optional_text(5),
                                 debit - credit, matches_dimension_filters(select.column_optional_text(8), filters)});
        }
        select.reset();
    } catch (const db::DbError& e) {
        throw internal_db(e);
    }

    // The document's own account when its entry posts on it; else, for a document that does
    // not name it, the largest untaxed balance-sheet line (the earlier wins a tie).
    std::optional<std::string> control = control_account_id;
    if (!control || std::none_of(lines.begin(), lines.end(), [&](const Line& line) { return line.account_id == *control; })) {
        control.reset();
        Decimal largest;
        for (const Line& line : lines) {
            const Decimal amount = round_money(line.balance, scale).abs();
            if (!line.tax_code_id && (line.type == "asset" || line.type == "liability") && amount.is_positive() &&
                (!control || amount > largest)) {
                control = line.account_id;
                largest = amount;
            }
        }
    }
    if (!control) return std::nullopt;

    std::optional<CashBasisDocumentProjection> projection;
    bool control_shown = false;
    std::map<std::tuple<std::string, std::optional<std::string>, bool>, CashBasisDocumentComponent> components;
    for (Line& line : lines) {
        if (line.account_id == *control) {
            if (!projection)
                projection = CashBasisDocumentProjection{line.account_id, line.code, line.name, line.type,
                                                         line.report_category, Decimal(), {}};
            projection->balance += line.balance;
            control_shown = control_shown || line.shown;
            continue;
        }
        auto [entry, inserted] = components.try_emplace({line.account_id, line.tax_code_id, !line.shown});
        if (inserted)
            entry->second = CashBasisDocumentComponent{line.account_id, line.code, line.name, line.type,
                                                       line.report_category, line.tax_code_id, Decimal(), line.shown};
        entry->second.balance += line.balance;
    }
    // A report that leaves out the receivable or payable leaves the document alone.
    if (!control_shown) return std::nullopt;
    projection->components.reserve(components.size());
    for (auto& [key, component] : components) projection->components.push_back(std::move(component));
    return projection;
}

void remove_cash_basis_unpaid_share(AccountBalanceMap& balances, const CashBasisDocumentProjection& projection,
                                    const Decimal& ratio, std::uint32_t scale) {
    // Balances are debit minus credit: giving back a line's share takes its balance's share
    // away. Shares rounded one by one need not offset; the control account takes the rest,
    // as the entry balanced.
    Decimal given_back;
    for (const CashBasisDocumentComponent& component : projection.components) {
        const Decimal share = round_money(component.balance * ratio, scale);
        given_back += share;
        if (component.shown)
            upsert_balance_delta(balances, component.account_id, component.account_code, component.account_name,
                                 component.account_type, component.report_category, -share, scale);
    }
    upsert_balance_delta(balances, projection.account_id, projection.account_code, projection.account_name,
                         projection.account_type, projection.report_category, given_back, scale);
}

void adjust_cash_basis_open_documents(db::Connection& conn, std::string_view book_id, std::string_view as_of,
                                      const CashBasisDocumentKind& kind, AccountBalanceMap& balances,
                                      const std::vector<ReportDimensionFilterSpec>& filters, std::uint32_t scale) {
    std::vector<cash_basis::OpenDocument> documents;
    try {
        documents = cash_basis::documents_up_to(conn, book_id, as_of, kind);
        cash_basis::attach_applications(conn, book_id, as_of, kind, documents);
        cash_basis::attach_credit_notes(conn, book_id, as_of, kind, documents);
    } catch (const db::DbError& e) {
        throw internal_db(e);
    }
    for (const cash_basis::OpenDocument& document : documents) {
        const Decimal gross = document_gross_amount(conn, book_id, document.entry_id, document.amount_total);
        if (!gross.is_positive()) continue;
        // In the document's currency, at its places: the book's scale would round a foreign
        // document's cents away.
        Decimal outstanding = gross - cash_basis::settled_amount(conn, book_id, kind, document);
        if (!outstanding.is_positive()) continue;
        const std::optional<CashBasisDocumentProjection> projection = load_cash_basis_document_projection(
            conn, document.entry_id, cash_basis::control_account_of(conn, book_id, kind, document), filters, scale);
        if (!projection) continue;
        const Decimal ratio = divide_rounded(outstanding, gross, cash_basis::kUnpaidRatioPlaces);
        if (ratio.is_zero()) continue;
        remove_cash_basis_unpaid_share(balances, *projection, ratio, scale);
    }
}

AccountBalanceMap cash_basis_balance_by_account_with_filters(db::Connection& conn, std::string_view book_id,
                                                             std::string_view as_of,
                                                             const std::vector<ReportDimensionFilterSpec>& filters,
                                                             std::uint32_t scale) {
    AccountBalanceMap balances = sum_account_balances(conn, book_id, LedgerBounds::up_to(as_of), filters);
    for (const CashBasisDocumentKind& kind : kCashBasisDocumentKinds)
        adjust_cash_basis_open_documents(conn, book_id, as_of, kind, balances, filters, scale);
    return balances;
}

AccountBalanceMap cash_basis_period_balances_with_filters(db::Connection& conn, std::string_view book_id,
                                                          std::string_view date_from, std::string_view date_to,
                                                          const std::vector<ReportDimensionFilterSpec>& filters,
                                                          std::uint32_t scale) {
    return cash_basis_period_balances_with_filters(conn, book_id, parse_report_range(date_from, date_to), filters,
                                                   scale);
}

AccountBalanceMap cash_basis_period_balances_with_filters(db::Connection& conn, std::string_view book_id,
                                                          const ReportRange& range,
                                                          const std::vector<ReportDimensionFilterSpec>& filters,
                                                          std::uint32_t scale) {
    const AccountBalanceMap opening =
        cash_basis_balance_by_account_with_filters(conn, book_id, format_date(previous_day(range.from)), filters, scale);
    const AccountBalanceMap closing = cash_basis_balance_by_account_with_filters(conn, book_id, range.to_text, filters, scale);

    AccountBalanceMap movement = closing;
    for (auto& [code, balance] : movement) {
        const auto before = opening.find(code);
        if (before != opening.end()) balance.balance -= before->second.balance;
        balance.balance = round_money(balance.balance, scale);
    }
    for (const auto& [code, balance] : opening) {
        auto [entry, inserted] = movement.try_emplace(code, balance);
        if (inserted) entry->second.balance = round_money(-balance.balance, scale);
    }
    return movement;
}

}  // namespace corvane
