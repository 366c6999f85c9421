#include "routes/native_v1/posted_documents/credit_note_tax_lines.h"

#include <algorithm>
#include <map>
#include <set>

#include "decimal/money.h"
#include "error/api_error.h"
#include "routes/native_v1/book_policies/effective_policy.h"
#include "routes/native_v1/document_lines/document_lifecycle.h"
#include "routes/native_v1/lists/sql_resource_list.h"
#include "routes/native_v1/posted_documents/document_credit_notes.h"
#include "routes/native_v1/request_frame/decimal_readers.h"
#include "routes/native_v1/request_frame/frame_errors.h"
#include "routes/native_v1/tax_engine/document_tax_summaries.h"
#include "routes/native_v1/tax_engine/tax_detail.h"

namespace corvane {

namespace {

// The credit-note entries of a kind's documents without a tax-coded line, on a document
// whose entry has lines of two codes or more, with the reversal that took each back when it
// is on the books by the date (?2). The document table and its columns come from the kind's
// fixed descriptor; the reference range (?3 up to ?4) seeks the book's reference index.
std::string uncoded_notes_sql(const PostedDocumentKind& kind) {
    return R"SQL(
    SELECT n.id, n.source_ref, n.posting_date, n.status, p.scale, r.id, r.posting_date, r.status, rp.scale,
           d.journal_entry_id, d.amount_total, d.currency, d.)SQL" +
           quote_sql_identifier(kind.date_column) + " FROM journal_entries n JOIN " +
           quote_sql_identifier(kind.numbering.table) + " d ON d.book_id = n.book_id AND d." +
           quote_sql_identifier(kind.numbering.number_column) + R"SQL( = substr(n.source_ref, length(?3) + 1)
    LEFT JOIN book_policies p ON p.id = n.policy_id
    LEFT JOIN journal_entries r ON r.id = n.reversed_by_entry_id AND r.book_id = n.book_id
         AND r.status IN ('posted', 'reversed') AND r.posting_date <= ?2
    LEFT JOIN book_policies rp ON rp.id = r.policy_id
    WHERE n.book_id = ?1 AND n.source_ref > ?3 AND n.source_ref < ?4
      AND n.source_type = 'credit_note' AND n.status IN ('posted', 'reversed') AND n.posting_date <= ?2
      AND NOT EXISTS (SELECT 1 FROM journal_lines l WHERE l.entry_id = n.id AND l.tax_code_id IS NOT NULL)
      AND (SELECT count(DISTINCT dl.tax_code_id) FROM journal_lines dl WHERE dl.entry_id = d.journal_entry_id) > 1
    ORDER BY n.posting_date, n.id)SQL";
}

struct EntryHead {
    std::string id;
    std::string posting_date;
    std::string status;
    std::optional<std::uint32_t> scale;
};

// The columns of the credited document the note's tax is worked out from.
struct CreditedDocumentRow {
    std::string entry_id;
    std::string amount_total;
    std::optional<std::string> currency;
    std::string document_date;
};

struct UncodedCandidate {
    EntryHead note;
    std::string source_ref;
    std::optional<EntryHead> reversal;
    CreditedDocumentRow document;
};

std::optional<std::uint32_t> optional_scale(const db::Statement& row, int column) {
    if (row.is_null(column)) return std::nullopt;
    return static_cast<std::uint32_t>(row.column_int(column));
}

std::vector<JournalLineRow> load_entry_lines(db::Connection& conn, const std::string& entry_id) {
    return read_cached_rows<JournalLineRow>(
        conn, "SELECT " + std::string(kJournalLineColumns) + " FROM journal_lines WHERE entry_id = ?1 ORDER BY line_no",
        [](const db::Statement& row) { return read_journal_line_row(row); }, entry_id);
}

std::uint32_t places_of_texts(std::string_view first, std::string_view second) {
    return std::max(decimal_from_text(first, "journal_lines.amount").scale(),
                    decimal_from_text(second, "journal_lines.amount").scale());
}

// The lines a note shows by code, and the codes it does not show apart.
struct Attribution {
    bool by_amount = false;  // the note posts tax lines beside its net: a note by amount
    std::vector<JournalLineRow> lines;
    std::uint32_t scale = 0;  // of the lines' functional amounts
    std::vector<std::string> unattributed;
};

Attribution attribute_note(db::Connection& conn, const PostedDocumentKind& kind, std::string_view book_id,
                           const CreditedDocumentRow& document, const std::vector<DocumentTaxBreakdown>& taxes,
                           const std::vector<JournalLineRow>& note_lines, std::optional<std::uint32_t> entry_scale) {
    // The note turns the document's sides round: its net and tax sit on the control side of
    // the document.
    const bool business_debit = kind.control_on_debit;
    auto on_business_side = [&](const JournalLineRow& line, bool source) {
        const std::string& text = business_debit ? (source ? line.debit_source : line.debit_functional)
                                                 : (source ? line.credit_source : line.credit_functional);
        return decimal_from_text(text, "journal_lines.amount");
    };
    // Each tax account with the codes whose tax the document posted there.
    std::map<std::string, std::vector<std::size_t>> codes_by_account;
    for (std::size_t i = 0; i < taxes.size(); ++i)
        if (taxes[i].tax_amount.is_positive()) codes_by_account[taxes[i].tax_account_id].push_back(i);

    Attribution attribution;
    std::vector<Decimal> shares(taxes.size());
    std::vector<bool> shown(taxes.size(), true);
    Decimal tax_total;
    std::vector<const JournalLineRow*> net_lines;
    for (const JournalLineRow& line : note_lines) {
        const Decimal amount = on_business_side(line, true);
        if (!amount.is_positive()) continue;
        const auto found = codes_by_account.find(line.account_id);
        if (found == codes_by_account.end()) {
            net_lines.push_back(&line);
            continue;
        }
        attribution.by_amount = true;
        tax_total += amount;
        // Tax on an account two codes share does not say which code it was taken back for.
        if (found->second.size() > 1) {
            for (const std::size_t i : found->second) shown[i] = false;
            continue;
        }
        shares[found->second.front()] += amount;
    }
    // A note by lines with no taxed line posts no tax line: it has no tax to attribute.
    if (!attribution.by_amount) return attribution;
    // Without one net line to split, no code's base is shown.
    if (net_lines.size() != 1)
        for (const auto& [account, codes] : codes_by_account)
            for (const std::size_t i : codes) shown[i] = false;
    std::set<std::string> unattributed;
    for (std::size_t i = 0; i < taxes.size(); ++i)
        if (!shown[i]) unattributed.insert(taxes[i].tax_code_id);
    attribution.unattributed.assign(unattributed.begin(), unattributed.end());
    if (net_lines.size() != 1) return attribution;

    const JournalLineRow& net_line = *net_lines.front();
    const std::uint32_t places = places_of_texts(net_line.debit_source, net_line.credit_source);
    const std::uint32_t scale =
        entry_scale.value_or(places_of_texts(net_line.debit_functional, net_line.credit_functional));
    attribution.scale = scale;
    const Decimal net = on_business_side(net_line, true);
    const Decimal credit_amount = net + tax_total;
    // What the document amounts to for crediting, as the note's own action worked it out.
    const PolicyInfo policy = effective_policy_info(conn, book_id, document.document_date);
    const std::uint32_t document_places =
        document_currency_places(policy, document.currency.value_or(policy.functional_currency));
    const Decimal credit_base = round_money(
        document_gross_amount(conn, book_id, document.entry_id, decimal_from_text(document.amount_total, "amount_total")),
        document_places);
    const bool whole = credit_amount == credit_base;
    // The net is split over every code, shown or not, as the note's action split it.
    const std::vector<Decimal> nets = credited_net_by_tax_code(net, taxes, places);
    const std::vector<Decimal> functional_nets =
        credited_net_by_tax_code(on_business_side(net_line, false), taxes, scale);
    for (std::size_t i = 0; i < taxes.size(); ++i) {
        // A code that took nothing has no line, as in a note of this build.
        if (!shown[i] || (nets[i].is_zero() && shares[i].is_zero())) continue;
        const DocumentTaxBreakdown detail =
            credited_tax_detail(taxes[i], nets[i], shares[i], credit_amount, credit_base, whole, places);
        JournalLineRow line = net_line;
        (business_debit ? line.debit_source : line.credit_source) = money_text(nets[i], places);
        (business_debit ? line.debit_functional : line.credit_functional) = money_text(functional_nets[i], scale);
        line.tax_code_id = taxes[i].tax_code_id;
        line.tax_amount_override.reset();
        line.tax_override_reason.reset();
        line.tax_claimable_ratio = decimal_to_scale_text(detail.tax_claimable_ratio, kRatioPlaces);
        line.tax_detail_json = document_tax_detail_text(detail);
        attribution.lines.push_back(std::move(line));
    }
    return attribution;
}

// The notes among the candidates that post tax lines beside their net, each as the lines
// by code it stands for (and its reversal's mirror), or as the codes it does not show.
void add_uncoded_notes(db::Connection& conn, const PostedDocumentKind& kind, std::string_view book_id,
                       const std::vector<UncodedCandidate>& candidates, std::vector<UncodedCreditNote>& notes) {
    for (const UncodedCandidate& candidate : candidates) {
        const std::vector<DocumentTaxBreakdown> taxes =
            load_document_tax_components_for_entry(conn, book_id, candidate.document.entry_id, kind.direction);
        // A document of one code gave its note's net line that code; one without tax, nothing.
        if (taxes.size() < 2) continue;
        const std::vector<JournalLineRow> note_lines = load_entry_lines(conn, candidate.note.id);
        Attribution attribution =
            attribute_note(conn, kind, book_id, candidate.document, taxes, note_lines, candidate.note.scale);
        if (!attribution.by_amount) continue;
        auto noted = [&](const EntryHead& head, std::vector<JournalLineRow> lines) {
            UncodedCreditNote note;
            note.entry_id = head.id;
            note.source_ref = candidate.source_ref;
            note.posting_date = head.posting_date;
            note.status = head.status;
            note.lines = std::move(lines);
            note.scale = head.scale.value_or(attribution.scale);
            return note;
        };
        if (candidate.reversal && !attribution.lines.empty()) {
            // The reversal mirrors the note's lines.
            std::vector<JournalLineRow> mirrored = attribution.lines;
            for (JournalLineRow& line : mirrored) {
                std::swap(line.debit_source, line.credit_source);
                std::swap(line.debit_functional, line.credit_functional);
            }
            notes.push_back(noted(*candidate.reversal, std::move(mirrored)));
        }
        // Taken back by its reversal, it leaves nothing unaccounted.
        if (candidate.reversal) attribution.unattributed.clear();
        if (attribution.lines.empty() && attribution.unattributed.empty()) continue;
        UncodedCreditNote note = noted(candidate.note, std::move(attribution.lines));
        note.unattributed_tax_code_ids = std::move(attribution.unattributed);
        notes.push_back(std::move(note));
    }
}

}  // namespace

DocumentTaxBreakdown credited_tax_detail(const DocumentTaxBreakdown& tax, const Decimal& net, const Decimal& share,
                                         const Decimal& credit_amount, const Decimal& credit_base, bool whole,
                                         std::uint32_t places) {
    // The whole takes each amount at the note's places: a document an earlier build kept
    // with more places posted them so.
    auto part = [&](const Decimal& amount) {
        return whole ? round_money(amount, places) : proportional_share(credit_amount, amount, credit_base, places);
    };
    DocumentTaxBreakdown detail = tax;
    detail.places = places;
    detail.tax_amount_override.reset();
    detail.tax_override_reason.reset();
    detail.subtotal_amount = net;
    Decimal prior_additive_tax;
    Decimal settlement;
    ResolvedTaxRuleComponent* last_added = nullptr;
    for (ResolvedTaxRuleComponent& component : detail.components) {
        const bool claimed_in_full = component.claimable_amount == component.tax_amount;
        component.base_amount =
            component.compound_on == "net_plus_prior_additive_tax" ? net + prior_additive_tax : net;
        component.tax_amount = part(component.tax_amount);
        component.claimable_amount = claimed_in_full ? component.tax_amount : part(component.claimable_amount);
        if (component.settlement_effect == "add") {
            prior_additive_tax += component.tax_amount;
            settlement += component.tax_amount;
            last_added = &component;
        } else if (component.settlement_effect == "deduct") {
            settlement -= component.tax_amount;
        }
    }
    // What proportion leaves between the components' taxes and the share goes to the last added one.
    if (last_added != nullptr && settlement != share) {
        const bool claimed_in_full = last_added->claimable_amount == last_added->tax_amount;
        last_added->tax_amount += share - settlement;
        if (claimed_in_full) last_added->claimable_amount = last_added->tax_amount;
    }
    detail.settlement_tax_amount = share;
    detail.tax_amount = share;
    detail.gross_amount = net + share;
    detail.claimable_tax_amount = document_tax_claimable_amount_total(detail.components, share, places);
    return detail;
}

std::vector<Decimal> credited_net_by_tax_code(const Decimal& net, const std::vector<DocumentTaxBreakdown>& taxes,
                                              std::uint32_t places) {
    std::vector<Decimal> nets(taxes.size());
    if (taxes.empty()) return nets;
    Decimal subtotals;
    for (const DocumentTaxBreakdown& tax : taxes) subtotals += tax.subtotal_amount;
    // Each code takes the rounded share of all codes up to it less what those before took,
    // so that no code's part goes below zero and the last takes what rounding leaves.
    Decimal running;
    Decimal given;
    for (std::size_t i = 0; i + 1 < taxes.size() && !subtotals.is_zero(); ++i) {
        running += taxes[i].subtotal_amount;
        const Decimal upto = proportional_share(net, running, subtotals, places);
        nets[i] = upto - given;
        given = upto;
    }
    nets.back() = net - given;
    return nets;
}

std::vector<UncodedCreditNote> load_uncoded_credit_notes(db::Connection& conn, std::string_view book_id,
                                                         std::string_view as_of) {
    std::vector<UncodedCreditNote> notes;
    try {
        for (const PostedDocumentKind* kind : credited_document_kinds()) {
            // "credit-note:invoice:" up to "credit-note:invoice;".
            const std::string first = document_credit_note_source_ref(kind->word, "");
            const std::string past = first.substr(0, first.size() - 1) + static_cast<char>(first.back() + 1);
            const std::vector<UncodedCandidate> candidates = read_cached_rows<UncodedCandidate>(
                conn, uncoded_notes_sql(*kind),
                [](const db::Statement& row) {
                    UncodedCandidate candidate{{row.column_text(0), row.column_text(2), row.column_text(3),
                                                optional_scale(row, 4)},
                                               row.column_text(1),
                                               std::nullopt,
                                               {row.column_optional_text(9).value_or(""),
                                                row.column_optional_text(10).value_or("0"),
                                                row.column_optional_text(11), row.column_optional_text(12).value_or("")}};
                    if (!row.is_null(5))
                        candidate.reversal = EntryHead{row.column_text(5), row.column_text(6), row.column_text(7),
                                                       optional_scale(row, 8)};
                    return candidate;
                },
                book_id, as_of, first, past);
            add_uncoded_notes(conn, *kind, book_id, candidates, notes);
        }
    } catch (const db::DbError& error) {
        throw internal_db(error);
    }
    return notes;
}

}  // namespace corvane
