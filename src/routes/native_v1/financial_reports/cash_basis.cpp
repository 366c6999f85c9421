#include "routes/native_v1/financial_reports/cash_basis.h"

#include <algorithm>
#include <map>
#include <unordered_map>
#include <utility>

#include "decimal/money.h"
#include "error/api_error.h"
#include "routes/native_v1/chart_of_accounts/account_service.h"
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

// Application rows are signed (an unapplication is negative); they and the credit notes'
// credits are summed exactly.
Decimal settled_amount(db::Connection& conn, std::string_view book_id, const CashBasisDocumentKind& kind,
                       const OpenDocument& document) {
    Decimal settled;
    for (const std::string& text : document.applied) settled += decimal_from_text(text, "amount_applied");
    if (document.credit_note_lines.empty()) return settled;
    // Documents written here always store their control account; older ones name it
    // through their entry, as the credit notes themselves find it.
    const std::string control =
        !document.control_account_id.empty()
            ? document.control_account_id
            : infer_entry_account_id(conn, book_id, document.entry_id, kind.control_type, kind.control_side)
                  .value_or("");
    for (const CreditNoteLine& line : document.credit_note_lines)
        settled += credit_note_line_credited_amount(kind.word, control, line);
    return settled;
}

Decimal share_of(const Decimal& amount, const Decimal& ratio, std::uint32_t scale) {
    return round_money(amount * ratio, scale);
}

void remove_unpaid_share(AccountBalanceMap& balances, const CashBasisDocumentProjection& projection,
                         const Decimal& ratio, std::uint32_t scale) {
    // Balances are debit minus credit: giving back a credit adds, giving back a debit subtracts.
    const bool payable = projection.account_type == "liability";
    const Decimal control = share_of(projection.amount, ratio, scale);
    if (control.is_positive())
        upsert_balance_delta(balances, projection.account_id, projection.account_code, projection.account_name,
                             projection.account_type, "", payable ? control : -control, scale);
    for (const CashBasisDocumentComponent& component : projection.components) {
        const Decimal share = share_of(component.amount, ratio, scale);
        if (share.is_positive())
            upsert_balance_delta(balances, component.account_id, component.account_code, component.account_name,
                                 component.account_type, component.report_category,
                                 component.account_type == "revenue" ? share : -share, scale);
        const Decimal tax = share_of(component.tax_amount, ratio, scale);
        if (tax.is_positive() && component.tax_account_id && component.tax_account_code && component.tax_account_name)
            upsert_balance_delta(balances, *component.tax_account_id, *component.tax_account_code,
                                 *component.tax_account_name, payable ? "asset" : "liability", "",
                                 payable ? -tax : tax, scale);
    }
}

struct ProjectionLine {
    std::string account_id;
    std::string code;
    std::string name;
    std::string type;
    std::string report_category;
    std::optional<std::string> tax_code_id;
    Decimal amount;
};

// The text of a JSON member, or none when it is not a string.
std::optional<std::string> text_member(const nlohmann::json& object, const char* key) {
    const auto found = object.find(key);
    if (found == object.end() || !found->is_string()) return std::nullopt;
    return found->get<std::string>();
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

void allocate_cash_basis_component_taxes(std::vector<CashBasisDocumentComponent>& components,
                                         const std::vector<DocumentTaxBreakdown>& breakdowns, std::uint32_t scale) {
    struct CodeTotals {
        Decimal base;
        std::size_t count = 0;
        Decimal allocated;
        std::size_t seen = 0;
    };
    std::map<std::string, CodeTotals> codes;
    for (const CashBasisDocumentComponent& component : components) {
        if (!component.tax_code_id) continue;
        CodeTotals& totals = codes[*component.tax_code_id];
        totals.base += component.amount;
        ++totals.count;
    }
    for (CashBasisDocumentComponent& component : components) {
        if (!component.tax_code_id) continue;
        const auto breakdown =
            std::find_if(breakdowns.begin(), breakdowns.end(),
                         [&](const DocumentTaxBreakdown& b) { return b.tax_code_id == *component.tax_code_id; });
        if (breakdown == breakdowns.end())
            throw ApiError::conflict("TAX_CODE_NOT_FOUND", "cash basis document projection is missing a tax breakdown");
        CodeTotals& totals = codes[*component.tax_code_id];
        const bool last = ++totals.seen == totals.count;
        const Decimal share = (last || !totals.base.is_positive())
                                  ? round_money(breakdown->tax_amount - totals.allocated, scale)
                                  : divide_rounded(breakdown->tax_amount * component.amount, totals.base, scale);
        totals.allocated += share;
        component.tax_amount = share;
        // A breakdown without rule components names no tax account: its share goes nowhere.
        if (breakdown->tax_account_id.empty())
            component.tax_account_id.reset();
        else
            component.tax_account_id = breakdown->tax_account_id;
    }
}

std::optional<CashBasisDocumentProjection> load_cash_basis_document_projection(
    db::Connection& conn, std::string_view book_id, std::string_view entry_id, std::string_view direction,
    const std::vector<ReportDimensionFilterSpec>& filters, std::uint32_t scale) {
    using cash_basis::ProjectionLine;
    const std::vector<DocumentTaxBreakdown> breakdowns =
        load_document_tax_components_for_entry(conn, book_id, entry_id, direction);

    std::optional<ProjectionLine> control;
    std::map<std::pair<std::string, std::optional<std::string>>, CashBasisDocumentComponent> components;
    try {
        db::Statement& lines = conn.cached(R"(
            SELECT jl.account_id, a.code, a.name, a.type, a.report_category, jl.tax_code_id,
                   jl.debit_functional, jl.credit_functional, jl.dimension_json
            FROM journal_lines jl
            JOIN accounts a ON a.id = jl.account_id
            WHERE jl.entry_id = ?1
            ORDER BY jl.line_no ASC)");
        lines.bind(1, entry_id);
        while (lines.step()) {
            if (!matches_dimension_filters(lines.column_optional_text(8), filters)) continue;
            const Decimal debit = decimal_from_text(lines.column_text(6), "debit_functional");
            const Decimal credit = decimal_from_text(lines.column_text(7), "credit_functional");
            const Decimal net = round_money(debit - credit, scale);
            if (net.is_zero()) continue;
            ProjectionLine line{lines.column_text(0), lines.column_text(1), lines.column_text(2),
                                lines.column_text(3), lines.column_text(4), lines.column_optional_text(5),
                                net.abs()};
            if (!line.tax_code_id && (line.type == "asset" || line.type == "liability")) {
                // The largest untaxed balance-sheet line is the receivable or payable; the earlier wins a tie.
                if (!control || line.amount > control->amount) control = std::move(line);
            } else if (line.type == "revenue" || line.type == "expense") {
                auto [entry, inserted] = components.try_emplace({line.account_id, line.tax_code_id});
                if (inserted)
                    entry->second = CashBasisDocumentComponent{line.account_id, line.code, line.name, line.type,
                                                               line.report_category, line.tax_code_id,
                                                               std::nullopt, std::nullopt, std::nullopt,
                                                               Decimal(), Decimal()};
                entry->second.amount += line.amount;
            }
        }
        lines.reset();
    } catch (const db::DbError& e) {
        throw internal_db(e);
    }
    if (!control) return std::nullopt;

    CashBasisDocumentProjection projection{control->account_id, control->code, control->name, control->type,
                                           control->amount, {}};
    projection.components.reserve(components.size());
    for (auto& [key, component] : components) projection.components.push_back(std::move(component));
    allocate_cash_basis_component_taxes(projection.components, breakdowns, scale);
    std::map<std::string, nlohmann::json> tax_accounts;
    for (CashBasisDocumentComponent& component : projection.components) {
        if (!component.tax_account_id) continue;
        auto [account, inserted] = tax_accounts.try_emplace(*component.tax_account_id);
        if (inserted) account->second = get_account_fields(conn, book_id, *component.tax_account_id);
        component.tax_account_code = cash_basis::text_member(account->second, "code");
        component.tax_account_name = cash_basis::text_member(account->second, "name");
    }
    return projection;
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
        Decimal outstanding = gross - cash_basis::settled_amount(conn, book_id, kind, document);
        if (outstanding.is_negative()) outstanding = Decimal();
        outstanding = round_money(outstanding, scale);
        if (outstanding.is_zero()) continue;
        const std::optional<CashBasisDocumentProjection> projection =
            load_cash_basis_document_projection(conn, book_id, document.entry_id, kind.direction, filters, scale);
        if (!projection) continue;
        const Decimal ratio = divide_rounded(outstanding, gross, cash_basis::kUnpaidRatioPlaces);
        if (ratio.is_zero()) continue;
        cash_basis::remove_unpaid_share(balances, *projection, ratio, scale);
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
    const ReportRange range = parse_report_range(date_from, date_to);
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
