/*
 * Works out the settlement tax of journal entries and writes it into document payloads. Entry ids
 * are sorted by the source of their entry: sales and purchase documents sum the tax of their
 * document lines, everything else sums its tax-coded journal lines, and both paths fill one map
 * from entry id to tax. That map holds no zero or negative sums, so the code that turns it into
 * subtotal, tax and gross reads a missing entry as no tax. Separately, an entry's journal lines
 * can be merged into one breakdown per tax code, with rounding left until the lines are added.
 */
#include "routes/native_v1/tax_engine/document_tax_summaries.h"

#include <algorithm>
#include <map>
#include <unordered_set>

#include "decimal/money.h"
#include "error/api_error.h"
#include "routes/native_v1/chart_of_accounts/account_service.h"
#include "routes/native_v1/document_lines/document_source_lines.h"
#include "routes/native_v1/request_frame/decimal_readers.h"
#include "routes/native_v1/request_frame/canonical_json.h"
#include "routes/native_v1/request_frame/frame_errors.h"
#include "routes/native_v1/request_frame/payload_readers.h"
#include "routes/native_v1/tax_engine/tax_detail.h"
#include "routes/native_v1/tax_engine/tax_rules.h"
#include "text/ascii.h"

namespace corvane {

namespace {

// SQLite allows 32,766 parameters; the book takes one.
constexpr size_t kLedgerIdsPerQuery = 500;

// Gives "purchase" for none as well, so none has to be ruled out before the call: the document
// path passes just the two real roles, and the ledger path throws on none first.
std::string_view role_text(TaxUsageRole role) { return role == TaxUsageRole::sales ? "sales" : "purchase"; }

// Which document lines an entry holds, from its source.
std::optional<TaxUsageRole> document_entry_role(std::string_view source_type, std::string_view source_ref) {
    // The comparisons are exact, so a source type in another case or spelling has no role and its
    // entry is summed from journal lines instead.
    if (source_type == "invoice" || source_type == "sales_receipt" || source_type == "customer_refund")
        return TaxUsageRole::sales;
    if (source_type == "bill" || source_type == "expense" || source_type == "vendor_refund")
        return TaxUsageRole::purchase;
    // A credit note can mirror either side, and its type does not tell which. The prefix of its
    // reference does: "credit-note:bill:42" is a purchase. A credit note with neither prefix falls
    // through to the ledger path.
    if (source_type == "credit_note") {
        if (source_ref.starts_with("credit-note:invoice:")) return TaxUsageRole::sales;
        if (source_ref.starts_with("credit-note:bill:")) return TaxUsageRole::purchase;
    }
    return std::nullopt;
}

// An absent text stays absent and does not become 0, because an override of 0 (no tax on this
// line) differs from having no override.
std::optional<Decimal> optional_text_decimal(const std::optional<std::string>& text, std::string_view column) {
    if (!text) return std::nullopt;
    return decimal_from_text(*text, column);
}

// The sum of amounts each at its document's places needs no rounding.
void put_positive(DocumentTaxSummaries& summaries, const std::string& entry_id, const Decimal& sum) {
    // A zero or negative sum leaves the entry out of the map, and readers then take its tax as 0.
    // A reversal whose lines sum to -20 therefore shows no tax, not a negative one.
    if (sum.is_positive()) summaries[entry_id] = sum;
}

// The settlement tax of document entries of one role, through their lines read together
// (those already loaded for that role's direction are not read again). A document entry
// without reusable lines shows no tax.
void add_document_path_tax(db::Connection& conn, std::string_view book_id, const std::vector<std::string>& entry_ids,
                           TaxUsageRole role, const PreloadedDocumentLines& preloaded,
                           DocumentTaxSummaries& summaries) {
    // Serves both the preloaded and the freshly read lines, so they are summed by the same rule.
    // Lines without tax add nothing.
    auto add = [&](const std::string& entry_id, const std::vector<DocumentInputLine>& lines) {
        Decimal sum;
        for (const DocumentInputLine& line : lines)
            if (line.tax) sum += line.tax->settlement_tax_amount;
        put_positive(summaries, entry_id, sum);
    };
    // Lines loaded for the other direction cannot stand in, so the direction must match as well as
    // the pointer being set. With a default PreloadedDocumentLines the pointer is null and each
    // entry is read from the database.
    const bool reusable = preloaded.lines != nullptr && preloaded.direction == role_text(role);
    std::vector<std::string> unread;
    for (const std::string& entry_id : entry_ids) {
        if (!reusable) {
            unread.push_back(entry_id);
        } else if (const auto found = preloaded.lines->find(entry_id); found != preloaded.lines->end()) {
            add(entry_id, found->second);
        } else {
            // The preloaded map may cover just part of the entries. An entry missing from it is
            // read below and is not taken to have no lines.
            unread.push_back(entry_id);
        }
    }
    // Also ends the call for a role without entries, so a page of sales documents runs no purchase
    // query.
    if (unread.empty()) return;
    for (const auto& [entry_id, lines] : load_document_input_lines_for_entries(conn, book_id, unread, role_text(role)))
        add(entry_id, lines);
}

// The source of each entry of the book, for many entries at once.
std::unordered_map<std::string, std::pair<std::string, std::string>> load_entry_sources(
    db::Connection& conn, std::string_view book_id, const std::vector<std::string>& entry_ids) {
    std::unordered_map<std::string, std::pair<std::string, std::string>> sources;
    if (entry_ids.empty()) return sources;
    // The ids travel as one JSON array parameter, which keeps the SQL text the same for any number
    // of ids and lets the cached statement be reused. An id not found in this book gets no element
    // in the result, and the caller then treats it as having no document role.
    db::Statement& rows = conn.cached(
        "SELECT id, source_type, source_ref FROM journal_entries WHERE book_id = ?1 AND id IN "
        "(SELECT value FROM json_each(?2))");
    rows.bind_all(book_id, json_text_array(entry_ids));
    while (rows.step()) sources[rows.column_text(0)] = {rows.column_text(1), rows.column_text(2)};
    // The cached statement outlives this call, so it is reset to be ready for the next user.
    rows.reset();
    return sources;
}

// The tax-coded journal lines of a group of entries, summed per entry.
void add_ledger_path_tax(db::Connection& conn, std::string_view book_id, const std::vector<std::string>& entry_ids,
                         std::map<std::string, Decimal>& sums) {
    // The book filter sits on the tax code, not on the entry, so a line counts when its tax code
    // belongs to the book. The account type is fetched because a code with direction "both" takes
    // its role from the account of the line.
    static constexpr std::string_view sql = R"SQL(
        SELECT jl.tax_code_id, jl.entry_id, jl.tax_detail_json, jl.tax_amount_override, jl.tax_claimable_ratio,
               tc.direction, a.type, jl.debit_functional, jl.credit_functional
        FROM journal_lines jl
        JOIN tax_codes tc ON tc.id = jl.tax_code_id
        JOIN accounts a ON a.id = jl.account_id
        WHERE tc.book_id = ?1 AND jl.tax_code_id IS NOT NULL
          AND jl.entry_id IN (SELECT value FROM json_each(?2)))SQL";
    db::Statement& rows = conn.cached(sql);
    rows.bind_all(book_id, json_text_array(entry_ids));
    while (rows.step()) {
        const Decimal debit = decimal_from_text(rows.column_text(7), "debit_functional");
        const Decimal credit = decimal_from_text(rows.column_text(8), "credit_functional");
        const TaxUsageRole role = tax_usage_role(rows.column_text(5), rows.column_text(6));
        // The exception leaves the whole load, so one line with an unusable direction fails the
        // request for all entries asked for, where skipping it would show too little tax.
        if (role == TaxUsageRole::none)
            throw ApiError::conflict("TAX_DIRECTION_INVALID",
                                     "document tax code direction does not match the tagged source line");
        // Exact: the journal keeps its amounts at the book's scale.
        const Decimal base = signed_tax_base_for_role(role, debit, credit, std::max(debit.scale(), credit.scale()));
        const std::optional<Decimal> override_amount =
            optional_text_decimal(rows.column_optional_text(3), "tax_amount_override");
        const std::optional<Decimal> ratio = optional_text_decimal(rows.column_optional_text(4), "tax_claimable_ratio");
        // The breakdown is asked for the size of the base, without its sign; the sign is put back
        // when the tax is added below. A sales line with debit 100 and credit 0 has base -100,
        // goes in as 100, and a tax of 20 is then added as -20.
        const DocumentTaxBreakdown breakdown = stored_document_tax_detail_or_rebuild(
            conn, book_id, rows.column_text(0), rows.column_optional_text(2), role_text(role), base.abs(),
            override_amount, std::nullopt, ratio, "journal_lines.tax_detail_json");
        // A mirror line (credit note, reversal) takes its tax off again.
        sums[rows.column_text(1)] +=
            base.is_negative() ? -breakdown.settlement_tax_amount : breakdown.settlement_tax_amount;
    }
    rows.reset();
}

// Each journal_entry_id of the documents that is a non-blank string, trimmed, in order.
std::vector<std::string> collect_journal_entry_ids(const std::vector<nlohmann::json>& documents) {
    std::vector<std::string> ids;
    for (const nlohmann::json& document : documents) {
        const nlohmann::json* id = payload_field(document, "journal_entry_id");
        if (id == nullptr || !id->is_string()) continue;
        // Trimming must match the lookup in attach_document_tax_fields, which trims the id again
        // before searching, since summaries are keyed by the id exactly as passed in. Repeated ids
        // are kept here and dropped by the loader.
        const std::string_view trimmed = trim_white_space(id->get_ref<const std::string&>());
        if (!trimmed.empty()) ids.emplace_back(trimmed);
    }
    return ids;
}

// Compares what describes a component and leaves its amounts out, as those are what gets added up.
// The rate takes part, so lines taxed under one code at 5 and later at 7 keep two separate
// components.
bool same_component(const ResolvedTaxRuleComponent& a, const ResolvedTaxRuleComponent& b) {
    return a.code == b.code && a.name == b.name && a.account_id == b.account_id && a.compound_on == b.compound_on &&
           a.settlement_effect == b.settlement_effect && a.account_type == b.account_type && a.rate == b.rate;
}

}  // namespace

TaxUsageRole tax_usage_role(std::string_view tax_code_direction, std::string_view account_type) {
    // Case and surrounding blanks do not matter: " Both " on a "Revenue" account is sales, on an
    // "expense" account purchase. An unknown direction gives none, which callers must handle.
    const std::string direction = ascii_lower(trim_white_space(tax_code_direction));
    if (direction == "sales") return TaxUsageRole::sales;
    if (direction == "purchase") return TaxUsageRole::purchase;
    if (direction == "both")
        return ascii_lower(trim_white_space(account_type)) == "revenue" ? TaxUsageRole::sales
                                                                         : TaxUsageRole::purchase;
    return TaxUsageRole::none;
}

Decimal signed_tax_base_for_role(TaxUsageRole role, const Decimal& debit, const Decimal& credit, std::uint32_t scale) {
    // A positive result means the line runs the normal way for its role, a negative one that it
    // mirrors such a line. Sales with debit 0 and credit 100 give 100, with the sides swapped
    // -100. The role none is computed like purchase.
    return (role == TaxUsageRole::sales ? credit - debit : debit - credit).round_dp(scale);
}

DocumentTaxSummaries load_document_tax_summaries(db::Connection& conn, std::string_view book_id,
                                                 const std::vector<std::string>& entry_ids) {
    return load_document_tax_summaries(conn, book_id, entry_ids, PreloadedDocumentLines{});
}

DocumentTaxSummaries load_document_tax_summaries(db::Connection& conn, std::string_view book_id,
                                                 const std::vector<std::string>& entry_ids,
                                                 const PreloadedDocumentLines& preloaded) {
    DocumentTaxSummaries summaries;
    if (entry_ids.empty()) return summaries;
    // Each distinct id lands in exactly one of these groups, so no entry is summed through both
    // its document lines and its journal lines.
    std::vector<std::string> ledger_ids, sales_ids, purchase_ids;
    std::unordered_set<std::string> seen_ids;
    try {
        const auto sources = load_entry_sources(conn, book_id, entry_ids);
        for (const std::string& entry_id : entry_ids) {
            // An id given twice must not be summed twice when it lands in two groups.
            if (!seen_ids.insert(entry_id).second) continue;
            std::optional<TaxUsageRole> role;
            if (const auto found = sources.find(entry_id); found != sources.end())
                role = document_entry_role(found->second.first, found->second.second);
            // Having no role covers both an entry that is not a document and an id without a
            // source in this book.
            if (!role) ledger_ids.push_back(entry_id);
            else (*role == TaxUsageRole::sales ? sales_ids : purchase_ids).push_back(entry_id);
        }
        add_document_path_tax(conn, book_id, sales_ids, TaxUsageRole::sales, preloaded, summaries);
        add_document_path_tax(conn, book_id, purchase_ids, TaxUsageRole::purchase, preloaded, summaries);
        // One IN list per group, so that a page of any size stays within SQLite's
        // parameter limit.
        std::map<std::string, Decimal> sums;
        // With 1200 ids the groups are 0 to 499, 500 to 999 and 1000 to 1199. The ids are distinct
        // by now, so all lines of an entry fall into the same group and its sum is complete after
        // one query.
        for (size_t start = 0; start < ledger_ids.size(); start += kLedgerIdsPerQuery) {
            const size_t end = std::min(ledger_ids.size(), start + kLedgerIdsPerQuery);
            add_ledger_path_tax(conn, book_id,
                                std::vector<std::string>(ledger_ids.begin() + static_cast<std::ptrdiff_t>(start),
                                                         ledger_ids.begin() + static_cast<std::ptrdiff_t>(end)),
                                sums);
        }
        // Filtering waits until here because single lines may be negative: 20 and -5 must first
        // become 15, and 20 and -20 must leave the entry out.
        for (const auto& [entry_id, sum] : sums) put_positive(summaries, entry_id, sum);
    } catch (const db::DbError& error) {
        // Database failures become an internal API error. An ApiError thrown while summing, such
        // as the direction conflict, is not caught here and reaches the caller as it is.
        throw internal_db(error);
    }
    return summaries;
}

void attach_document_tax_fields(db::Connection& conn, std::string_view book_id,
                                std::vector<nlohmann::json>& documents) {
    attach_document_tax_fields(conn, book_id, documents, PreloadedDocumentLines{});
}

DocumentTaxFieldTexts document_tax_field_texts(const DocumentTaxSummaries& summaries, const std::string& entry_id,
                                              const std::string* amount_total, const std::string* amount_due) {
    Decimal tax;
    if (auto found = summaries.find(entry_id); found != summaries.end() && found->second.is_positive())
        tax = found->second;
    // The document's stored total and its lines' tax are written at the document's places; a
    // missing total counts as 0.
    const Decimal total = amount_total ? decimal_from_text(*amount_total, "amount_total") : Decimal();
    // The finer of the two scales is used for every text, so neither amount loses digits and the
    // three figures line up. A total of 200.00 with a tax of 15.000 uses 3 places: 200.000, 15.000
    // and 215.000.
    const std::uint32_t places = std::max(total.scale(), tax.scale());
    std::optional<Decimal> due;
    // The open amount has no say in the number of places; it is written with those of the total
    // and the tax.
    if (amount_due && !trim_white_space(*amount_due).empty()) due = decimal_from_text(*amount_due, "amount_due");
    DocumentTaxFieldTexts texts{money_text(total, places), money_text(tax, places), money_text(total + tax, places),
                                std::nullopt};
    // The open amount already includes tax.
    if (due) texts.gross_amount_due = money_text(*due, places);
    return texts;
}

void attach_document_tax_fields(db::Connection& conn, std::string_view book_id, std::vector<nlohmann::json>& documents,
                                const PreloadedDocumentLines& preloaded) {
    if (documents.empty()) return;
    // One load serves the whole list, so the number of queries does not grow with each single
    // document.
    const DocumentTaxSummaries summaries =
        load_document_tax_summaries(conn, book_id, collect_journal_entry_ids(documents), preloaded);
    // Returns a pointer into the document, not a copy, and null when the member is missing or not
    // a string. The texts are computed from these pointers before the document is written to.
    auto string_field = [](const nlohmann::json& document, std::string_view key) -> const std::string* {
        const nlohmann::json* value = payload_field(document, key);
        return value && value->is_string() ? &value->get_ref<const std::string&>() : nullptr;
    };
    for (nlohmann::json& document : documents) {
        const std::string* entry = string_field(document, "journal_entry_id");
        // A document without an entry id contributed none to the load, so it finds no summary and
        // its gross equals its subtotal.
        DocumentTaxFieldTexts texts =
            document_tax_field_texts(summaries, entry ? std::string(trim_white_space(*entry)) : "",
                                     string_field(document, "amount_total"), string_field(document, "amount_due"));
        // Indexing a JSON array or string by key would throw a library exception, and a JSON null
        // would silently turn into an object. Documents earlier in the list have already been
        // changed when this throws.
        if (!document.is_object()) throw ApiError::internal("document payload must be a JSON object");
        document["subtotal_amount"] = std::move(texts.subtotal_amount);
        document["tax_amount"] = std::move(texts.tax_amount);
        document["gross_amount_total"] = std::move(texts.gross_amount_total);
        if (texts.gross_amount_due) document["gross_amount_due"] = std::move(*texts.gross_amount_due);
    }
}

Decimal document_gross_amount(db::Connection& conn, std::string_view book_id,
                              const std::optional<std::string>& journal_entry_id, const Decimal& amount_total) {
    Decimal tax;
    if (journal_entry_id && !trim_white_space(*journal_entry_id).empty()) {
        const DocumentTaxSummaries summaries = load_document_tax_summaries(conn, book_id, {*journal_entry_id});
        // A missing summary means a sum of zero or below, and the gross amount is then the total
        // alone.
        if (auto found = summaries.find(*journal_entry_id); found != summaries.end()) tax = found->second;
    }
    // Amounts at the document's places: their sum is exact.
    return amount_total + tax;
}

std::vector<DocumentTaxBreakdown> load_document_tax_components_for_entry(db::Connection& conn,
                                                                         std::string_view book_id,
                                                                         std::string_view entry_id,
                                                                         std::string_view direction) {
    std::map<std::string, DocumentTaxBreakdown> aggregates;
    try {
        // The order decides more than the output: for each tax code the line with the lowest
        // line_no comes first and supplies the fields that are not summed, and components keep the
        // order in which lines first bring them.
        db::Statement rows = conn.prepare(R"SQL(
            SELECT tax_code_id, tax_detail_json, debit_functional, credit_functional, tax_amount_override,
                   tax_claimable_ratio
            FROM journal_lines
            WHERE entry_id = ?1 AND tax_code_id IS NOT NULL
            ORDER BY tax_code_id ASC, line_no ASC)SQL");
        rows.bind(1, entry_id);
        while (rows.step()) {
            const Decimal debit = decimal_from_text(rows.column_text(2), "debit_functional");
            const Decimal credit = decimal_from_text(rows.column_text(3), "credit_functional");
            // Checked per row, so an entry without tax-coded lines returns an empty list whatever
            // the direction.
            if (direction != "sales" && direction != "purchase")
                throw ApiError::internal("document tax component reload requires sales or purchase direction");
            const Decimal base = direction == "sales" ? credit - debit : debit - credit;
            const std::optional<Decimal> override_amount =
                optional_text_decimal(rows.column_optional_text(4), "tax_amount_override");
            const std::optional<Decimal> ratio =
                optional_text_decimal(rows.column_optional_text(5), "tax_claimable_ratio");
            const std::string tax_code_id = rows.column_text(0);
            // The sign of the base is dropped here and, unlike in the ledger path of the
            // summaries, not put back, so a line on the mirrored side is also handled by its size.
            DocumentTaxBreakdown line = stored_document_tax_detail_or_rebuild(
                conn, book_id, tax_code_id, rows.column_optional_text(1), direction, base.abs(), override_amount,
                std::nullopt, ratio, "journal_lines.tax_detail_json");

            // A new element starts with zero amounts, so the first line of a code is added by the
            // same statements as the later ones. Account, treatment, ratio and places are taken
            // from that first line and stay for the whole code.
            auto [found, inserted] = aggregates.try_emplace(tax_code_id);
            DocumentTaxBreakdown& aggregate = found->second;
            if (inserted) {
                aggregate.tax_code_id = tax_code_id;
                aggregate.tax_account_id = line.tax_account_id;
                aggregate.treatment = line.treatment;
                aggregate.tax_claimable_ratio = line.tax_claimable_ratio;
                aggregate.places = line.places;
            }
            aggregate.subtotal_amount += line.subtotal_amount;
            aggregate.settlement_tax_amount += line.settlement_tax_amount;
            aggregate.gross_amount += line.gross_amount;
            // Overrides are not summed: the first line that has one supplies it, and the reason
            // likewise, independently of each other. What the overrides did to the tax is already
            // inside the settlement amounts added above.
            if (!aggregate.tax_amount_override) aggregate.tax_amount_override = line.tax_amount_override;
            if (!aggregate.tax_override_reason) aggregate.tax_override_reason = line.tax_override_reason;
            for (ResolvedTaxRuleComponent& component : line.components) {
                auto same = std::find_if(aggregate.components.begin(), aggregate.components.end(),
                                         [&](const ResolvedTaxRuleComponent& c) { return same_component(c, component); });
                if (same == aggregate.components.end()) {
                    // The component is moved out of a line breakdown that is local to this
                    // iteration, and its amounts become the starting sums.
                    aggregate.components.push_back(std::move(component));
                    continue;
                }
                same->base_amount += component.base_amount;
                same->tax_amount += component.tax_amount;
                same->claimable_amount += component.claimable_amount;
            }
        }
    } catch (const db::DbError& error) {
        throw internal_db(error);
    }

    std::vector<DocumentTaxBreakdown> result;
    result.reserve(aggregates.size());
    for (auto& [tax_code_id, aggregate] : aggregates) {
        const std::uint32_t places = aggregate.places;
        aggregate.subtotal_amount = round_money(aggregate.subtotal_amount, places);
        aggregate.tax_amount = round_money(aggregate.settlement_tax_amount, places);
        // Must run before the settlement tax and the components are rounded below, as it sums the
        // component totals and rounds once. Two asset components at 1.004 with 2 places give 2.01
        // here; rounded first they would give 2.00.
        aggregate.claimable_tax_amount =
            document_tax_claimable_amount_total(aggregate.components, aggregate.settlement_tax_amount, places);
        aggregate.settlement_tax_amount = round_money(aggregate.settlement_tax_amount, places);
        aggregate.gross_amount = round_money(aggregate.gross_amount, places);
        for (auto& component : aggregate.components) {
            component.base_amount = round_money(component.base_amount, places);
            component.tax_amount = round_money(component.tax_amount, places);
            component.claimable_amount = round_money(component.claimable_amount, places);
            get_account_fields(conn, book_id, component.account_id);
        }
        result.push_back(std::move(aggregate));
    }
    return result;
}

}  // namespace corvane
