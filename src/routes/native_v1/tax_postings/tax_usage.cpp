#include "routes/native_v1/tax_postings/tax_usage.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <charconv>
#include <mutex>
#include <optional>
#include <tuple>
#include <unordered_map>

#include "decimal/money.h"
#include "routes/native_v1/journal/journal_entry.h"
#include "routes/native_v1/posted_documents/credit_note_tax_lines.h"
#include "routes/native_v1/request_frame/decimal_readers.h"
#include "routes/native_v1/request_frame/frame_errors.h"
#include "routes/native_v1/request_frame/payload_readers.h"
#include "routes/native_v1/tax_engine/document_tax_summaries.h"
#include "routes/native_v1/tax_engine/tax_detail.h"
#include "state/derived_trust.h"
#include "state/tax_usage_days.h"
#include "text/ascii.h"
#include "text/text_keyed_values.h"

namespace corvane {

namespace {

// The columns every usage read takes from a tax-coded line, and the lines that count: posted
// or reversed entries, runs' own entries left out. Each read adds its own bounds.
const std::string kUsageColumns =
    "SELECT jl.tax_code_id, tc.direction, a.type, jl.tax_detail_json, jl.tax_amount_override, "
    "jl.tax_claimable_ratio, jl.debit_functional, jl.credit_functional, jl.exchange_rate, p.scale, jl.line_no, "
    "jl.dimension_json, je.id, jl.debit_source ";
// The entry's policy gives the scale its amounts were rounded to.
const std::string kPolicyJoin = " LEFT JOIN book_policies p ON p.id = je.policy_id ";
const std::string kUsageJoins =
    " JOIN journal_lines jl ON jl.entry_id = je.id JOIN tax_codes tc ON tc.id = jl.tax_code_id "
    "JOIN accounts a ON a.id = jl.account_id" + kPolicyJoin;
const std::string kUsageCounts =
    " AND je.status IN ('posted', 'reversed') AND jl.tax_code_id IS NOT NULL "
    "AND lower(COALESCE(je.source_type, '')) != 'tax_posting'";

const std::string kUsageLinesSql = kUsageColumns + "FROM journal_entries je" + kUsageJoins +
                                   "WHERE je.book_id = ?1 AND je.posting_date <= ?2" + kUsageCounts;
const std::string kDayLinesSql = kUsageColumns + "FROM journal_entries je" + kUsageJoins +
                                 "WHERE je.book_id = ?1 AND je.posting_date = ?2" + kUsageCounts;
// The tax-coded lines queued as added to a day: those of its whole entries, and single lines
// of other entries; the last column tells a single line (1) from a line of a whole entry (0).
const std::string kAddedLinesSql =
    kUsageColumns +
    ", 0 FROM tax_usage_added_rows n JOIN journal_entries je ON je.id = n.entry_id" + kUsageJoins +
    "WHERE n.book_id = ?1 AND n.posting_date = ?2 AND n.line_id = '' AND je.book_id = ?1 AND je.posting_date = ?2" +
    kUsageCounts + " UNION ALL " + kUsageColumns +
    ", 1 FROM tax_usage_added_rows n JOIN journal_lines jl ON jl.id = n.line_id JOIN journal_entries je ON je.id = "
    "jl.entry_id JOIN tax_codes tc ON tc.id = jl.tax_code_id JOIN accounts a ON a.id = jl.account_id" + kPolicyJoin +
    "WHERE n.book_id = ?1 AND n.posting_date = ?2 AND n.line_id <> '' AND je.book_id = ?1 AND je.posting_date = ?2 "
    "AND NOT EXISTS (SELECT 1 FROM tax_usage_added_rows w WHERE w.book_id = ?1 AND w.posting_date = ?2 "
    "AND w.entry_id = jl.entry_id AND w.line_id = '')" +
    kUsageCounts;
// The days whose kept rows do not hold all their lines yet.
constexpr std::string_view kUnkeptDaysSql =
    "SELECT posting_date FROM tax_usage_stale_days WHERE book_id = ?1 AND posting_date <= ?2 "
    "UNION SELECT posting_date FROM tax_usage_added_rows WHERE book_id = ?1 AND posting_date <= ?2";
constexpr std::string_view kKeptDaysSql = R"(
    SELECT t.tax_code_id, t.part, t.amount FROM tax_usage_day_totals t
    WHERE t.book_id = ?1 AND t.posting_date <= ?2
      AND NOT EXISTS (SELECT 1 FROM tax_usage_stale_days s WHERE s.book_id = t.book_id AND s.posting_date = t.posting_date)
      AND NOT EXISTS (SELECT 1 FROM tax_usage_added_rows n WHERE n.book_id = t.book_id AND n.posting_date = t.posting_date))";

// Stale days worked out again before a write commits: enough for what one write touches, few
// enough that a change marking a whole book (a tax code's direction) does not hold the writer
// long; readers work the rest out from their lines meanwhile.
constexpr std::size_t kStaleDaysPerWrite = 64;

// What the line's components put on their accounts, in the sense the role's tax counts.
void add_component_tax(std::map<std::string, Decimal>& by_account, const DocumentTaxBreakdown& breakdown,
                       TaxUsageRole role, int sign) {
    for (const ResolvedTaxRuleComponent& component : breakdown.components) {
        Decimal amount;
        if (role == TaxUsageRole::sales) {
            if (component.settlement_effect == "add") amount = component.tax_amount;
            else if (component.settlement_effect == "deduct") amount = -component.tax_amount;
        } else if (component.account_type == "asset") {
            amount = component.claimable_amount;
        }
        if (amount.is_zero()) continue;
        Decimal& held = by_account[component.account_id];
        held += sign < 0 ? -amount : amount;
    }
}

// The stored details a pass over a day's lines has read, by their text: the lines of one
// document often carry the same detail, and reading one is a function of its text alone.
// Details rebuilt from the code's rules (no stored text) are read per line as before.
using ReadDetails = TextKeyedValues<DocumentTaxBreakdown>;

// What the usage reads of one tax-coded line: its texts as stored, with its code's direction
// and its account's type.
struct UsageLine {
    std::string_view tax_code_id;
    std::string_view direction;
    std::string_view account_type;
    std::optional<std::string_view> tax_detail_json;
    std::optional<std::string_view> tax_amount_override;
    std::optional<std::string_view> tax_claimable_ratio;
    std::string_view debit_functional;
    std::string_view credit_functional;
    std::string_view exchange_rate;
    // The scale of the entry's policy; none for an entry without one, whose amounts are
    // taken at the places they were stored with.
    std::optional<std::uint32_t> scale;
    // Where the line sits in its entry: the entry's tax lines are summed per account, side
    // and dimensions.
    std::int64_t line_no = 0;
    std::optional<std::string_view> dimension_json;
    std::string_view entry_id;
    // The side of a line worth nothing in the functional currency is its source side's.
    std::string_view debit_source;
};

UsageLine usage_line_of(const db::Statement& line) {
    return UsageLine{line.column_text_view(0).value_or(""), line.column_text_view(1).value_or(""),
                     line.column_text_view(2).value_or(""), line.column_text_view(3),
                     line.column_text_view(4),           line.column_text_view(5),
                     line.column_text_view(6).value_or(""), line.column_text_view(7).value_or(""),
                     line.column_text_view(8).value_or("1"),
                     line.is_null(9) ? std::nullopt : std::optional<std::uint32_t>(static_cast<std::uint32_t>(line.column_int(9))),
                     line.column_int64(10), line.column_text_view(11), line.column_text_view(12).value_or(""),
                     line.column_text_view(13).value_or("")};
}

std::optional<Decimal> optional_decimal(const std::optional<std::string_view>& text, std::string_view field) {
    if (!text) return std::nullopt;
    return decimal_from_text(*text, field);
}

// What a document's entry posts of a component on its tax account: the claimable part on an
// asset, the tax otherwise, at the detail's places (the entry posts none at zero or below).
Decimal posted_component_amount(const ResolvedTaxRuleComponent& component, std::uint32_t places) {
    return round_money(component.account_type == "asset" ? component.claimable_amount : component.tax_amount, places);
}

Decimal settlement_of(const std::vector<ResolvedTaxRuleComponent>& components) {
    Decimal settlement;
    for (const ResolvedTaxRuleComponent& component : components) {
        if (component.settlement_effect == "add") settlement += component.tax_amount;
        else if (component.settlement_effect == "deduct") settlement -= component.tax_amount;
    }
    return settlement;
}

Decimal asset_claimable_of(const std::vector<ResolvedTaxRuleComponent>& components) {
    Decimal claimable;
    for (const ResolvedTaxRuleComponent& component : components)
        if (component.account_type == "asset") claimable += component.claimable_amount;
    return claimable;
}

// Whether every amount of a detail converts at `rate` to the scale without a rounding: then
// each line's share of what its entry posted is its own conversion.
bool converts_exactly(const DocumentTaxBreakdown& detail, const Decimal& rate, std::uint32_t scale) {
    // A functional line's amounts are already at the book's places.
    if (rate == Decimal(1) && detail.places <= scale) return true;
    auto exact = [&](const Decimal& amount) {
        const Decimal converted = round_money(amount, detail.places) * rate;
        return round_money(converted, scale) == converted;
    };
    if (!exact(detail.tax_amount) || !exact(detail.claimable_tax_amount)) return false;
    for (const ResolvedTaxRuleComponent& component : detail.components)
        if (!exact(component.tax_amount) || !exact(component.claimable_amount)) return false;
    return true;
}

// A detail's amounts in the document's currency converted each on its own at `rate`, rounded
// to the book's scale; `posted`, when given, holds each component's share of what its entry
// posted on the component's account. The line's tax and claimable tax are then the sums of
// its components', as the entry's tax lines hold them.
DocumentTaxBreakdown functional_tax_breakdown(const DocumentTaxBreakdown& detail, const Decimal& rate,
                                              std::uint32_t scale, const std::vector<std::optional<Decimal>>* posted) {
    DocumentTaxBreakdown functional = detail;
    auto convert = [&](const Decimal& amount) { return round_money(round_money(amount, detail.places) * rate, scale); };
    functional.tax_amount = convert(detail.tax_amount);
    functional.claimable_tax_amount = convert(detail.claimable_tax_amount);
    for (std::size_t i = 0; i < functional.components.size(); ++i) {
        ResolvedTaxRuleComponent& component = functional.components[i];
        const ResolvedTaxRuleComponent& source = detail.components[i];
        const bool asset = source.account_type == "asset";
        const std::optional<Decimal> share = posted != nullptr ? (*posted)[i] : std::nullopt;
        Decimal& shared = asset ? component.claimable_amount : component.tax_amount;
        Decimal& other = asset ? component.tax_amount : component.claimable_amount;
        const Decimal& shared_source = asset ? source.claimable_amount : source.tax_amount;
        const Decimal& other_source = asset ? source.tax_amount : source.claimable_amount;
        shared = share ? *share : convert(shared_source);
        other = round_money(other_source, detail.places) == round_money(shared_source, detail.places)
                    ? shared
                    : convert(other_source);
    }
    if (posted == nullptr || detail.components.empty()) return functional;
    if (detail.tax_amount == settlement_of(detail.components)) functional.tax_amount = settlement_of(functional.components);
    if (detail.claimable_tax_amount == asset_claimable_of(detail.components))
        functional.claimable_tax_amount = asset_claimable_of(functional.components);
    return functional;
}

// Adds a line's tax, in functional amounts, to its code's figures of its role.
void add_line_tax(TaxCodeUsageTotals& code, TaxUsageRole role, const Decimal& base, bool negative,
                  const DocumentTaxBreakdown& breakdown, std::uint32_t scale) {
    const int sign = negative ? -1 : 1;
    if (role == TaxUsageRole::sales) {
        const Decimal tax = round_money(breakdown.tax_amount, scale);
        code.sales_base += base;
        code.sales_tax += sign < 0 ? -tax : tax;
        add_component_tax(code.sales_tax_by_account, breakdown, role, sign);
    } else {
        const Decimal tax = round_money(breakdown.claimable_tax_amount, scale);
        code.purchase_base += base;
        code.purchase_tax += sign < 0 ? -tax : tax;
        add_component_tax(code.purchase_tax_by_account, breakdown, role, sign);
    }
}

// Adds tax-coded lines to their codes' totals. A line in another currency whose tax does not
// convert exactly is held until `finish`: its entry converted each tax account's sum once, so
// its share of that rounding is known only with the entry's other lines.
class UsageTally {
public:
    // `details`, when given, keeps the stored details read. Without `conn` every line must
    // carry a stored detail: only a detail rebuilt from the code's rules reads the database.
    UsageTally(db::Connection* conn, std::string_view book_id, TaxCodeUsageMap& totals, ReadDetails* details)
        : conn_(conn), book_id_(book_id), totals_(totals), details_(details) {}

    // False when the line is held.
    bool add(const UsageLine& line);
    void finish();

private:
    struct HeldLine {
        std::string entry_id;
        std::int64_t line_no = 0;
        std::string dimensions;
        std::string tax_code_id;
        TaxUsageRole role = TaxUsageRole::none;
        Decimal base;
        bool negative = false;
        Decimal rate;
        std::uint32_t scale = 0;
        DocumentTaxBreakdown detail;
    };
    void finish_entry(const std::vector<const HeldLine*>& lines);

    db::Connection* conn_;
    std::string_view book_id_;
    TaxCodeUsageMap& totals_;
    ReadDetails* details_;
    std::vector<HeldLine> held_;
};

bool UsageTally::add(const UsageLine& line) {
    const Decimal debit = decimal_from_text(line.debit_functional, "debit_functional");
    const Decimal credit = decimal_from_text(line.credit_functional, "credit_functional");
    TaxCodeUsageTotals& code = totals_[std::string(line.tax_code_id)];
    code.line_count += 1;

    const TaxUsageRole role = tax_usage_role(line.direction, line.account_type);
    if (role == TaxUsageRole::none) {
        code.debit_total += debit;
        code.credit_total += credit;
        return true;
    }
    const std::uint32_t scale = line.scale.value_or(std::max(debit.scale(), credit.scale()));
    const Decimal signed_amount = signed_tax_base_for_role(role, debit, credit, scale);
    const std::optional<Decimal> tax_override = optional_decimal(line.tax_amount_override, "tax_amount_override");
    const std::optional<Decimal> claimable_ratio = optional_decimal(line.tax_claimable_ratio, "tax_claimable_ratio");
    auto read_detail = [&] {
        const std::optional<std::string> stored =
            line.tax_detail_json ? std::optional<std::string>(*line.tax_detail_json) : std::nullopt;
        if (conn_ == nullptr) {
            std::optional<DocumentTaxBreakdown> read = stored_document_tax_detail(stored, "journal_lines.tax_detail_json");
            if (!read) throw ApiError::internal("tax usage of a line without its stored detail read without the database");
            return std::move(*read);
        }
        return stored_document_tax_detail_or_rebuild(*conn_, book_id_, line.tax_code_id, stored,
                                                     role == TaxUsageRole::sales ? "sales" : "purchase",
                                                     signed_amount.abs(), tax_override, std::nullopt, claimable_ratio,
                                                     "journal_lines.tax_detail_json");
    };
    const std::optional<std::string_view>& stored = line.tax_detail_json;
    const bool has_stored = stored && !trim_white_space(*stored).empty();
    DocumentTaxBreakdown rebuilt;
    const bool from_text = details_ != nullptr && has_stored;
    if (!from_text) rebuilt = read_detail();
    const DocumentTaxBreakdown* read = from_text ? &details_->of(*stored, read_detail) : &rebuilt;
    // A credit note's tax line of a code whose share of the net is nothing carries the code
    // with a detail of no subtotal: its amount is the code's tax, not its base.
    const bool tax_alone = has_stored && read->subtotal_amount.is_zero() && !signed_amount.is_zero();
    if (!tax_alone) {
        code.debit_total += debit;
        code.credit_total += credit;
    }
    // A line of no functional amount takes its sign from its source side: a sales line
    // debited, or a purchase line credited, takes its tax off.
    auto source_debit = [&] {
        return !line.debit_source.empty() && decimal_from_text(line.debit_source, "debit_source").is_positive();
    };
    const bool negative =
        signed_amount.is_zero() ? source_debit() == (role == TaxUsageRole::sales) : signed_amount.is_negative();
    const Decimal base = tax_alone ? Decimal() : signed_amount;
    if (!has_stored) {
        // A rebuilt detail is worked out on the functional base.
        add_line_tax(code, role, base, negative, *read, scale);
        return true;
    }
    // A stored detail is in the document's currency, and the document posted its tax lines
    // at the line's rate: the usage takes the detail at that rate, so that it is what the
    // tax accounts hold.
    const Decimal rate = decimal_from_text(line.exchange_rate, "exchange_rate");
    if (converts_exactly(*read, rate, scale)) {
        add_line_tax(code, role, base, negative, rate == Decimal(1) ? *read : functional_tax_breakdown(*read, rate, scale, nullptr),
                     scale);
        return true;
    }
    const std::string_view dimensions = line.dimension_json.value_or("");
    held_.push_back(HeldLine{std::string(line.entry_id), line.line_no,
                             dimensions == "[]" ? std::string() : std::string(dimensions),
                             std::string(line.tax_code_id), role, base, negative, rate, scale, *read});
    return false;
}

void UsageTally::finish() {
    std::map<std::string_view, std::vector<const HeldLine*>> entries;
    for (const HeldLine& line : held_) entries[line.entry_id].push_back(&line);
    for (const auto& [entry_id, lines] : entries) finish_entry(lines);
    held_.clear();
}

// The entry posted, per tax account, side and dimensions, the sum of its lines' amounts
// converted once. Each line's share is its own conversion, and the rounding left over goes
// to the line that put the most there (the first in line order on a tie), as the entry
// gives its own rounding to its largest line.
void UsageTally::finish_entry(const std::vector<const HeldLine*>& lines) {
    struct Part {
        std::size_t line;
        std::size_t component;
        Decimal amount;
    };
    using Key = std::tuple<std::string, std::string, bool, std::string>;  // rate, account, credit side, dimensions
    std::map<Key, std::vector<Part>> posted;
    std::vector<std::vector<std::optional<Decimal>>> shares(lines.size());
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const HeldLine& line = *lines[i];
        shares[i].resize(line.detail.components.size());
        for (std::size_t j = 0; j < line.detail.components.size(); ++j) {
            const ResolvedTaxRuleComponent& component = line.detail.components[j];
            const Decimal amount = posted_component_amount(component, line.detail.places);
            if (!amount.is_positive()) continue;
            const bool credit = (component.account_type == "asset") == line.negative;
            posted[Key{decimal_to_text(line.rate), component.account_id, credit, line.dimensions}].push_back(
                Part{i, j, amount});
        }
    }
    for (const auto& [key, parts] : posted) {
        const HeldLine& first = *lines[parts.front().line];
        Decimal sum;
        Decimal given;
        const Part* largest = nullptr;
        for (const Part& part : parts) {
            sum += part.amount;
            const Decimal own = round_money(part.amount * first.rate, first.scale);
            shares[part.line][part.component] = own;
            given += own;
            if (largest == nullptr || part.amount > largest->amount ||
                (part.amount == largest->amount && lines[part.line]->line_no < lines[largest->line]->line_no))
                largest = &part;
        }
        const Decimal rest = round_money(sum * first.rate, first.scale) - given;
        *shares[largest->line][largest->component] += rest;
    }
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const HeldLine& line = *lines[i];
        add_line_tax(totals_[line.tax_code_id], line.role, line.base, line.negative,
                     functional_tax_breakdown(line.detail, line.rate, line.scale, &shares[i]), line.scale);
    }
}

void add_usage_lines(db::Connection& conn, std::string_view sql, std::string_view book_id, std::string_view date,
                     TaxCodeUsageMap& totals, ReadDetails* details = nullptr) {
    UsageTally tally(&conn, book_id, totals, details);
    for_each_cached_row(conn, sql, [&](const db::Statement& line) { tally.add(usage_line_of(line)); }, book_id, date);
    tally.finish();
}

// The kept rows of a day's totals: (tax code id, part, amount). The figures of the totals are
// parts of their own; the component accounts' parts carry the account id after the role.
using KeptPart = std::tuple<std::string, std::string, std::string>;

constexpr std::string_view kSalesAccountPart = "sales_account:";
constexpr std::string_view kPurchaseAccountPart = "purchase_account:";

std::vector<KeptPart> kept_parts(const TaxCodeUsageMap& totals) {
    std::vector<KeptPart> parts;
    for (const auto& [code, figures] : totals) {
        auto add = [&](std::string part, std::string amount) { parts.emplace_back(code, std::move(part), std::move(amount)); };
        add("lines", std::to_string(figures.line_count));
        add("debit", figures.debit_total.to_string());
        add("credit", figures.credit_total.to_string());
        add("sales_base", figures.sales_base.to_string());
        add("sales_tax", figures.sales_tax.to_string());
        add("purchase_base", figures.purchase_base.to_string());
        add("purchase_tax", figures.purchase_tax.to_string());
        for (const auto& [account, amount] : figures.sales_tax_by_account)
            add(std::string(kSalesAccountPart) + account, amount.to_string());
        for (const auto& [account, amount] : figures.purchase_tax_by_account)
            add(std::string(kPurchaseAccountPart) + account, amount.to_string());
    }
    std::sort(parts.begin(), parts.end());
    return parts;
}

// Adds a kept part to the totals; false when it cannot be read (written by something else).
bool add_kept_part(TaxCodeUsageMap& totals, const std::string& code, std::string_view part, std::string_view text) {
    TaxCodeUsageTotals& figures = totals[code];
    if (part == "lines") {
        std::uint64_t count = 0;
        const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), count);
        if (error != std::errc() || end != text.data() + text.size()) return false;
        figures.line_count += count;
        return true;
    }
    const std::optional<Decimal> amount = Decimal::parse(text);
    if (!amount) return false;
    if (part == "debit") figures.debit_total += *amount;
    else if (part == "credit") figures.credit_total += *amount;
    else if (part == "sales_base") figures.sales_base += *amount;
    else if (part == "sales_tax") figures.sales_tax += *amount;
    else if (part == "purchase_base") figures.purchase_base += *amount;
    else if (part == "purchase_tax") figures.purchase_tax += *amount;
    else if (part.starts_with(kSalesAccountPart))
        figures.sales_tax_by_account[std::string(part.substr(kSalesAccountPart.size()))] += *amount;
    else if (part.starts_with(kPurchaseAccountPart))
        figures.purchase_tax_by_account[std::string(part.substr(kPurchaseAccountPart.size()))] += *amount;
    else
        return false;
    return true;
}

std::vector<KeptPart> stored_day_parts(db::Connection& conn, std::string_view book_id, std::string_view date) {
    return read_cached_rows<KeptPart>(
        conn,
        "SELECT tax_code_id, part, amount FROM tax_usage_day_totals WHERE book_id = ?1 AND posting_date = ?2 "
        "ORDER BY tax_code_id, part",
        [](const db::Statement& row) { return KeptPart{row.column_text(0), row.column_text(1), row.column_text(2)}; },
        book_id, date);
}

// A day's figures from its lines, as kept rows.
std::vector<KeptPart> day_parts_from_lines(db::Connection& conn, std::string_view book_id, std::string_view date) {
    TaxCodeUsageMap totals;
    ReadDetails details;
    add_usage_lines(conn, kDayLinesSql, book_id, date, totals, &details);
    return kept_parts(totals);
}

// Replaces the kept rows of a day with `parts` and takes its mark away.
void write_day_parts(db::Connection& conn, std::string_view book_id, std::string_view date,
                     const std::vector<KeptPart>& parts) {
    conn.cached("DELETE FROM tax_usage_day_totals WHERE book_id = ?1 AND posting_date = ?2")
        .bind_all(book_id, date)
        .run();
    for (const auto& [code, part, amount] : parts)
        conn.cached("INSERT INTO tax_usage_day_totals (book_id, posting_date, tax_code_id, part, amount) "
                    "VALUES (?1, ?2, ?3, ?4, ?5)")
            .bind_all(book_id, date, code, part, amount)
            .run();
    conn.cached("DELETE FROM tax_usage_stale_days WHERE book_id = ?1 AND posting_date = ?2").bind_all(book_id, date).run();
    conn.cached("DELETE FROM tax_usage_added_rows WHERE book_id = ?1 AND posting_date = ?2").bind_all(book_id, date).run();
}

// The kept figures of a day; none when a kept row cannot be read.
std::optional<TaxCodeUsageMap> kept_day_totals(db::Connection& conn, std::string_view book_id, std::string_view date) {
    TaxCodeUsageMap totals;
    for (const auto& [code, part, amount] : stored_day_parts(conn, book_id, date))
        if (!add_kept_part(totals, code, part, amount)) return std::nullopt;
    return totals;
}

// A day that only had lines added since it was kept: its kept figures plus those of the
// added lines, which are what its lines give, read in another order; none when a kept row
// cannot be read.
std::optional<std::vector<KeptPart>> day_parts_with_added_lines(db::Connection& conn, std::string_view book_id,
                                                                std::string_view date) {
    std::optional<TaxCodeUsageMap> totals = kept_day_totals(conn, book_id, date);
    if (!totals) return std::nullopt;
    ReadDetails details;
    UsageTally tally(&conn, book_id, *totals, &details);
    bool shares_entry = false;
    for_each_cached_row(
        conn, kAddedLinesSql,
        [&](const db::Statement& line) {
            if (shares_entry) return;
            // A single line whose tax shares its entry's rounding changes its neighbours' shares.
            shares_entry = !tally.add(usage_line_of(line)) && line.column_int64(14) != 0;
        },
        book_id, date);
    if (shares_entry) return std::nullopt;
    tally.finish();
    return kept_parts(*totals);
}

// The usage of new entries their writes worked out, per connection, until the keeping before
// the commit takes it. A rolled-back write's leaves nothing behind that counts: its entries
// are in no queue.
struct HandedEntryUsage {
    std::string entry_id;
    std::string book_id;
    std::string posting_date;
    TaxCodeUsageMap usage;
};

std::mutex handed_mutex;
std::unordered_map<const db::Connection*, std::vector<HandedEntryUsage>> handed_usage;

std::vector<HandedEntryUsage> take_handed_usage(const db::Connection& conn) {
    std::lock_guard lock(handed_mutex);
    const auto found = handed_usage.find(&conn);
    if (found == handed_usage.end()) return {};
    std::vector<HandedEntryUsage> taken = std::move(found->second);
    handed_usage.erase(found);
    return taken;
}

void add_usage_totals(TaxCodeUsageMap& totals, const TaxCodeUsageMap& more) {
    for (const auto& [code, figures] : more) {
        TaxCodeUsageTotals& held = totals[code];
        held.line_count += figures.line_count;
        held.debit_total += figures.debit_total;
        held.credit_total += figures.credit_total;
        held.sales_base += figures.sales_base;
        held.purchase_base += figures.purchase_base;
        held.sales_tax += figures.sales_tax;
        held.purchase_tax += figures.purchase_tax;
        for (const auto& [account, amount] : figures.sales_tax_by_account) held.sales_tax_by_account[account] += amount;
        for (const auto& [account, amount] : figures.purchase_tax_by_account)
            held.purchase_tax_by_account[account] += amount;
    }
}

// A day whose queue holds only whole entries whose writes handed their usage over: its kept
// figures plus theirs, which are what reading their lines gives. None otherwise (a line
// queued on its own, an entry not handed over, a kept row that cannot be read).
std::optional<std::vector<KeptPart>> day_parts_with_handed_usage(db::Connection& conn, std::string_view book_id,
                                                                 std::string_view date,
                                                                 const std::vector<HandedEntryUsage>& handed) {
    if (handed.empty()) return std::nullopt;
    std::vector<const TaxCodeUsageMap*> usages;
    bool whole = true;
    for_each_cached_row(
        conn, "SELECT entry_id, line_id FROM tax_usage_added_rows WHERE book_id = ?1 AND posting_date = ?2",
        [&](const db::Statement& row) {
            if (!whole) return;
            const std::string_view entry_id = row.column_text_view(0).value_or("");
            const auto found = std::find_if(handed.begin(), handed.end(), [&](const HandedEntryUsage& entry) {
                return entry.entry_id == entry_id && entry.book_id == book_id && entry.posting_date == date;
            });
            whole = found != handed.end() && row.column_text_view(1).value_or("").empty();
            if (whole) usages.push_back(&found->usage);
        },
        book_id, date);
    if (!whole || usages.empty()) return std::nullopt;
    std::optional<TaxCodeUsageMap> totals = kept_day_totals(conn, book_id, date);
    if (!totals) return std::nullopt;
    for (const TaxCodeUsageMap* usage : usages) add_usage_totals(*totals, *usage);
    return kept_parts(*totals);
}

}  // namespace

TaxCodeUsageMap tax_code_usage_from_lines(db::Connection& conn, std::string_view book_id, std::string_view as_of) {
    TaxCodeUsageMap totals;
    add_usage_lines(conn, kUsageLinesSql, book_id, as_of, totals);
    return totals;
}

std::optional<TaxCodeUsageMap> kept_tax_code_usage(db::Connection& conn, std::string_view book_id,
                                                   std::string_view as_of) {
    if (!derived_table_trusted(conn, kTaxUsageDayTotals)) return std::nullopt;
    TaxCodeUsageMap totals;
    bool readable = true;
    for_each_cached_row(
        conn, kKeptDaysSql,
        [&](const db::Statement& row) {
            if (readable)
                readable = add_kept_part(totals, row.column_text(0), row.column_text_view(1).value_or(""),
                                         row.column_text_view(2).value_or(""));
        },
        book_id, as_of);
    if (!readable) return std::nullopt;
    // Day by day: joined to the marks in one query, the planner reads every entry up to
    // the cut-off for each marked day.
    const std::vector<std::string> stale = read_cached_rows<std::string>(
        conn, kUnkeptDaysSql, [](const db::Statement& row) { return row.column_text(0); }, book_id, as_of);
    for (const std::string& date : stale) add_usage_lines(conn, kDayLinesSql, book_id, date, totals);
    return totals;
}

TaxCodeUsageMap load_tax_code_usage_totals(db::Connection& conn, std::string_view book_id, std::string_view as_of,
                                           std::vector<UncodedCreditNote>* unattributed) {
    std::optional<TaxCodeUsageMap> totals = kept_tax_code_usage(conn, book_id, as_of);
    if (!totals) totals = tax_code_usage_from_lines(conn, book_id, as_of);
    // Read apart from the kept days: they hold what tax-coded lines give, and these notes have none.
    for (UncodedCreditNote& note : load_uncoded_credit_notes(conn, book_id, as_of)) {
        if (!note.lines.empty()) {
            const std::optional<EntryTaxUsageNames> names =
                entry_tax_usage_names(conn, note.status, "credit_note", note.lines);
            if (names) add_usage_totals(*totals, entry_tax_usage(*names, note.lines, note.scale));
        }
        if (!note.unattributed_tax_code_ids.empty() && unattributed != nullptr)
            unattributed->push_back(std::move(note));
    }
    return std::move(*totals);
}

std::optional<EntryTaxUsageNames> entry_tax_usage_names(db::Connection& conn, std::string_view status,
                                                        std::string_view source_type,
                                                        std::span<const JournalLineRow> lines) {
    if (status != "posted" && status != "reversed") return std::nullopt;
    // A run's own entry, as the lines' read tells it with SQL's lower(), which folds ASCII
    // letters only.
    if (ascii_iequals(source_type, "tax_posting")) return std::nullopt;
    auto first_text = [&](std::string_view sql, const std::string& id) -> std::optional<std::string> {
        std::vector<std::string> texts = read_cached_rows<std::string>(
            conn, sql, [](const db::Statement& row) { return row.column_text(0); }, id);
        if (texts.empty()) return std::nullopt;
        return std::move(texts.front());
    };
    EntryTaxUsageNames names;
    bool taxed = false;
    for (const JournalLineRow& line : lines) {
        if (!line.tax_code_id) continue;
        // A detail rebuilt from the code's rules reads the database.
        if (!line.tax_detail_json || trim_white_space(*line.tax_detail_json).empty()) return std::nullopt;
        taxed = true;
        // A code or an account without its row leaves the line out, as the lines' join does.
        if (!names.directions.contains(*line.tax_code_id))
            names.directions.emplace(*line.tax_code_id,
                                     first_text("SELECT direction FROM tax_codes WHERE id = ?1", *line.tax_code_id));
        if (!names.account_types.contains(line.account_id))
            names.account_types.emplace(line.account_id,
                                        first_text("SELECT type FROM accounts WHERE id = ?1", line.account_id));
    }
    if (!taxed) return std::nullopt;
    return names;
}

TaxCodeUsageMap entry_tax_usage(const EntryTaxUsageNames& names, std::span<const JournalLineRow> lines,
                                std::uint32_t scale) {
    TaxCodeUsageMap totals;
    ReadDetails details;
    UsageTally tally(nullptr, {}, totals, &details);
    for (const JournalLineRow& line : lines) {
        if (!line.tax_code_id) continue;
        const auto direction = names.directions.find(*line.tax_code_id);
        const auto type = names.account_types.find(line.account_id);
        if (direction == names.directions.end() || !direction->second || type == names.account_types.end() ||
            !type->second)
            continue;
        auto view = [](const std::optional<std::string>& text) {
            return text ? std::optional<std::string_view>(*text) : std::nullopt;
        };
        tally.add(UsageLine{*line.tax_code_id, *direction->second, *type->second, view(line.tax_detail_json),
                            view(line.tax_amount_override), view(line.tax_claimable_ratio), line.debit_functional,
                            line.credit_functional, line.exchange_rate, scale, line.line_no,
                            view(line.dimension_json), {}, line.debit_source});
    }
    tally.finish();
    return totals;
}

void hand_over_entry_tax_usage(const db::Connection& conn, std::string entry_id, std::string book_id,
                               std::string posting_date, TaxCodeUsageMap usage) {
    std::lock_guard lock(handed_mutex);
    handed_usage[&conn].push_back({std::move(entry_id), std::move(book_id), std::move(posting_date), std::move(usage)});
}

void forget_handed_tax_usage(const db::Connection& conn) { take_handed_usage(conn); }

std::size_t keep_stale_tax_usage_days(db::Connection& conn) {
    const std::vector<HandedEntryUsage> handed = take_handed_usage(conn);
    // Stale days first, then the days that only had lines added; a day that is both is read
    // whole.
    const auto days = read_cached_rows<std::tuple<std::string, std::string, bool>>(
        conn,
        "SELECT book_id, posting_date, max(stale) FROM (SELECT book_id, posting_date, 1 AS stale FROM "
        "tax_usage_stale_days UNION ALL SELECT DISTINCT book_id, posting_date, 0 FROM tax_usage_added_rows) "
        "GROUP BY book_id, posting_date ORDER BY 3 DESC LIMIT ?1",
        [](const db::Statement& row) {
            return std::tuple{row.column_text(0), row.column_text(1), row.column_int64(2) != 0};
        },
        static_cast<std::int64_t>(kStaleDaysPerWrite));
    std::size_t kept = 0;
    for (const auto& [book_id, date, stale] : days) {
        std::vector<KeptPart> parts;
        try {
            std::optional<std::vector<KeptPart>> added;
            if (!stale) added = day_parts_with_handed_usage(conn, book_id, date, handed);
            if (!stale && !added) added = day_parts_with_added_lines(conn, book_id, date);
            parts = added ? std::move(*added) : day_parts_from_lines(conn, book_id, date);
        } catch (const ApiError& e) {
            // A line the tax engine cannot read fails the reads of its day as it always did;
            // it must not fail the write that touched the day.
            spdlog::warn("tax usage of book {} on {} stays unkept: {}", book_id, date, e.what());
            continue;
        }
        try {
            write_day_parts(conn, book_id, date, parts);
        } catch (const db::DbError& e) {
            throw internal_db(e);
        }
        ++kept;
    }
    return kept;
}

std::vector<DerivedKey> tax_usage_day_disagreements(db::Connection& conn) {
    return tax_usage_day_disagreements_in(conn, {});
}

// The days are found book by book and entry by entry, so that a stretch of days reads only
// its own entries.
std::vector<DerivedKey> tax_usage_day_disagreements_in(db::Connection& conn, const DayRange& range) {
    std::vector<DerivedKey> days;
    const std::string sql = fmt::format(R"(
        SELECT book_id, posting_date, 1 FROM tax_usage_stale_days WHERE {0}
        UNION SELECT book_id, posting_date, 1 FROM tax_usage_added_rows WHERE {0}
        UNION SELECT book_id, posting_date, 0 FROM tax_usage_day_totals WHERE {0}
        UNION SELECT e.book_id, e.posting_date, 0 FROM {2}
            WHERE e.status IN ('posted', 'reversed') AND {1}
            AND EXISTS (SELECT 1 FROM journal_lines l WHERE l.entry_id = e.id AND l.tax_code_id IS NOT NULL)
        ORDER BY 1, 2, 3 DESC)",
                                        in_day_range("posting_date"), in_day_range("e.posting_date"),
                                        entries_book_by_book("e"));
    auto every_day = prepare_for_day_range(conn, sql, range);
    std::string last_book, last_date;
    bool first = true;
    while (every_day.step()) {
        const std::string book_id = every_day.column_text(0);
        const std::string date = every_day.column_text(1);
        if (!first && book_id == last_book && date == last_date) continue;
        first = false;
        last_book = book_id;
        last_date = date;
        bool agrees = every_day.column_int64(2) == 0;
        if (agrees) {
            try {
                agrees = stored_day_parts(conn, book_id, date) == day_parts_from_lines(conn, book_id, date);
            } catch (const ApiError&) {
                agrees = false;  // rebuilt, which leaves it marked: its reads meet the same failure
            }
        }
        if (!agrees) days.push_back({book_id, date});
    }
    return days;
}

DerivedRebuild prepare_tax_usage_day_rebuild(db::Connection& conn, std::span<const DerivedKey> days) {
    std::vector<std::pair<DerivedKey, std::optional<std::vector<KeptPart>>>> rebuilt;
    for (const DerivedKey& day : days) {
        std::optional<std::vector<KeptPart>> parts;
        try {
            parts = day_parts_from_lines(conn, day.at(0), day.at(1));
        } catch (const ApiError&) {
        }
        rebuilt.emplace_back(day, std::move(parts));
    }
    return [rebuilt = std::move(rebuilt)](db::Connection& conn) {
        for (const auto& [day, parts] : rebuilt) {
            if (parts) {
                write_day_parts(conn, day.at(0), day.at(1), *parts);
                continue;
            }
            // Unreadable: no kept rows, the day stays marked and is read from its lines.
            conn.cached("DELETE FROM tax_usage_day_totals WHERE book_id = ?1 AND posting_date = ?2")
                .bind_all(day.at(0), day.at(1))
                .run();
            conn.cached("INSERT OR IGNORE INTO tax_usage_stale_days (book_id, posting_date) VALUES (?1, ?2)")
                .bind_all(day.at(0), day.at(1))
                .run();
        }
    };
}

std::vector<BookTaxCodeRow> load_book_tax_code_rows(db::Connection& conn, std::string_view book_id) {
    std::vector<BookTaxCodeRow> rows;
    for_each_cached_row(
        conn, R"(
            SELECT id, code, name, direction, rate, status, tax_payable_account_id, tax_receivable_account_id
            FROM tax_codes WHERE book_id = ?1 ORDER BY code ASC)",
        [&](const db::Statement& row) {
            rows.push_back({row.column_text(0), row.column_text(1), row.column_text(2), row.column_text(3),
                            row.column_text(4), row.column_text(5), row.column_optional_text(6),
                            row.column_optional_text(7)});
        },
        book_id);
    return rows;
}

std::pair<Decimal, Decimal> tax_code_usage_bases(const TaxCodeUsageTotals& totals, std::uint32_t places) {
    return {round_money(totals.sales_base, places), round_money(totals.purchase_base, places)};
}

}  // namespace corvane
