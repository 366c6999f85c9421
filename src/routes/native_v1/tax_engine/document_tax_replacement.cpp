/*
 * Moves a document entry from one tax code to another while keeping the tax amounts already
 * posted. The codes are checked first; then each journal line tagged with the old code gets the
 * new tag, a fresh tax detail and, where the new rate would give another amount, an override
 * holding the posted one. The matching stored source line receives the same values, and the
 * entry's search text is renewed at the end. Debit and credit amounts are never written. No
 * transaction is opened here, so undoing earlier lines when a later one throws rests with the
 * caller.
 */
#include "routes/native_v1/tax_engine/document_tax_replacement.h"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <vector>

#include "error/api_error.h"
#include "routes/native_v1/journal/entry_preparation.h"
#include "routes/native_v1/journal/entry_search_text.h"
#include "routes/native_v1/request_frame/decimal_readers.h"
#include "routes/native_v1/request_frame/frame_errors.h"
#include "routes/native_v1/request_frame/payload_readers.h"
#include "routes/native_v1/tax_engine/document_tax_postings.h"
#include "routes/native_v1/tax_engine/document_tax_summaries.h"
#include "routes/native_v1/tax_engine/tax_codes.h"
#include "routes/native_v1/tax_engine/tax_computation.h"
#include "routes/native_v1/tax_engine/tax_detail.h"
#include "routes/native_v1/tax_engine/tax_rules.h"

namespace corvane {

namespace document_tax_replacement {

// One journal line as stored, with amounts kept as text until the replacement loop needs them as
// decimals.
struct TaggedLine {
    std::string id;
    std::string debit;
    std::string credit;
    std::optional<std::string> override_amount;
    std::optional<std::string> override_reason;
    std::optional<std::string> claimable_ratio;
    std::uint32_t scale = 0;  // the places its source amounts are stored with
};

std::vector<TaggedLine> load_tagged_lines(db::Connection& conn, std::string_view entry_id,
                                          std::string_view tax_code_id) {
    // All rows are read into memory before the caller updates any, because the updates change
    // tax_code_id, the very column this query selects by.
    std::vector<TaggedLine> lines;
    try {
        db::Statement select = conn.prepare(R"SQL(
            SELECT jl.id, jl.line_no, jl.debit_source, jl.credit_source, jl.tax_amount_override,
                   jl.tax_override_reason, jl.tax_claimable_ratio
            FROM journal_lines jl
            WHERE jl.entry_id = ?1 AND jl.tax_code_id = ?2
            ORDER BY jl.line_no ASC, jl.id ASC)SQL");
        select.bind(1, entry_id).bind(2, tax_code_id);
        while (select.step()) {
            TaggedLine& line = lines.emplace_back(TaggedLine{select.column_text(0), select.column_text(2),
                                                             select.column_text(3), select.column_optional_text(4),
                                                             select.column_optional_text(5),
                                                             select.column_optional_text(6)});
            // The journal writes a source amount with its currency's places in the book.
            line.scale = std::max(decimal_from_text(line.debit, "debit_source").scale(),
                                  decimal_from_text(line.credit, "credit_source").scale());
        }
    } catch (const db::DbError& error) {
        throw internal_db(error);
    }
    return lines;
}

// The stored source lines of the entry carrying the code, in line order. Stored lines are
// numbered from 1 while the entry's business lines follow its control line, so they are
// paired with the tagged journal lines by position, not by number.
std::vector<std::string> load_tagged_source_line_ids(db::Connection& conn, std::string_view book_id,
                                                     std::string_view entry_id, std::string_view tax_code_id) {
    std::vector<std::string> ids;
    try {
        // The order has to stay the same as in load_tagged_lines, since the n-th id here is taken
        // as the partner of the n-th journal line.
        db::Statement select = conn.prepare(
            "SELECT id FROM document_source_lines WHERE book_id = ?1 AND journal_entry_id = ?2 AND tax_code_id = ?3 "
            "ORDER BY line_no ASC, id ASC");
        select.bind(1, book_id).bind(2, entry_id).bind(3, tax_code_id);
        while (select.step()) ids.push_back(select.column_text(0));
    } catch (const db::DbError& error) {
        throw internal_db(error);
    }
    return ids;
}

// Keeps a missing value apart from a stored zero: an override of "0.00" is still an override and
// wins over the rate.
std::optional<Decimal> optional_text_decimal(const std::optional<std::string>& text, std::string_view field) {
    if (!text) return std::nullopt;
    return decimal_from_text(*text, field);
}

// A code without a rate counts as zero-rated, so its computed tax is 0.
Decimal tax_code_rate(const nlohmann::json& tax_code) {
    return decimal_from_text(string_member_or(tax_code, "rate", "0.0000"), "rate");
}

}  // namespace document_tax_replacement

Decimal signed_tax_amount_for_line(const Decimal& signed_base, const Decimal& rate, std::uint32_t scale,
                                   const std::optional<Decimal>& override_amount) {
    if (signed_base.is_zero()) return Decimal();
    const Decimal amount = (override_amount ? *override_amount : signed_base.abs() * rate).round_dp(scale);
    return signed_base.is_negative() ? -amount : amount;
}

std::int64_t replace_document_tax_code_for_entry(db::Connection& conn, std::string_view book_id,
                                                 std::string_view entry_id, std::string_view direction,
                                                 const std::string& source_tax_code_id,
                                                 const std::string& replacement_tax_code_id,
                                                 const std::optional<std::string>& override_reason) {
    using namespace document_tax_replacement;
    constexpr std::string_view kField = "replacement_tax_code_id";
    if (source_tax_code_id == replacement_tax_code_id)
        throw ApiError::validation(std::string(kField), "TAX_CODE_UNCHANGED",
                                   "replacement_tax_code_id must differ from source_tax_code_id");
    const nlohmann::json source = get_tax_code(conn, book_id, source_tax_code_id);
    const nlohmann::json replacement = get_tax_code(conn, book_id, replacement_tax_code_id);
    // Only the replacement has to be active. The source's status is not examined, so a document
    // can be moved off a code that has since been deactivated.
    if (string_member_or(replacement, "status") != "active")
        throw ApiError::validation(std::string(kField), "TAX_CODE_INACTIVE",
                                   "replacement_tax_code_id must reference an active tax code");
    if (!direction_supports_tax_role(string_member_or(replacement, "direction"), direction))
        throw ApiError::validation(std::string(kField), "TAX_DIRECTION_INVALID",
                                   "tax code " + string_member_or(replacement, "code", replacement_tax_code_id) +
                                       " does not support " + std::string(direction) + " postings");
    const std::string source_account =
        document_tax_account_id_for_direction(source, source_tax_code_id, direction, "source_tax_code_id");
    const std::string replacement_account =
        document_tax_account_id_for_direction(replacement, replacement_tax_code_id, direction, kField);
    // The entry's tax line has already been posted to this account and is not moved here, so a
    // code with another control account would no longer agree with the posting.
    if (source_account != replacement_account)
        throw ApiError::validation(
            std::string(kField), "TAX_ACCOUNT_MISMATCH",
            "replacement tax code must post to the same tax control account as the original document tax code");
    const Decimal source_rate = tax_code_rate(source);
    const Decimal replacement_rate = tax_code_rate(replacement);
    // The account look-ups above already refuse other directions; this check guards the two-way
    // choice below, which would read any other word as purchase.
    if (direction != "sales" && direction != "purchase")
        throw ApiError::internal("document tax replacement requires sales or purchase direction");
    const TaxUsageRole role = direction == "sales" ? TaxUsageRole::sales : TaxUsageRole::purchase;

    // Read ahead of the loop: once a source line is retagged, this query would no longer find it
    // and the pairing by position would shift.
    const std::vector<std::string> stored_ids =
        load_tagged_source_line_ids(conn, book_id, entry_id, source_tax_code_id);
    std::int64_t count = 0;
    for (const TaggedLine& line : load_tagged_lines(conn, entry_id, source_tax_code_id)) {
        const Decimal base = signed_tax_base_for_role(role, decimal_from_text(line.debit, "debit_source"),
                                                      decimal_from_text(line.credit, "credit_source"), line.scale);
        const std::optional<Decimal> existing = optional_text_decimal(line.override_amount, "tax_amount_override");
        // The posted tax honours the line's old override, while the computed tax uses the new rate
        // alone. Base 100.00 at 0.10 was posted as 10.00; a replacement rate of 0.20 computes
        // 20.00, so an override of 10.00 is needed.
        const Decimal posted = signed_tax_amount_for_line(base, source_rate, line.scale, existing);
        const Decimal computed = signed_tax_amount_for_line(base, replacement_rate, line.scale, std::nullopt);
        std::optional<Decimal> new_override;
        std::optional<std::string> new_reason;
        // When both amounts agree, the override and its reason stay empty and any old ones are
        // cleared. A line overridden to 20.00 on a base of 100.00 loses its override under a rate
        // of 0.20.
        if (posted.abs().round_dp(line.scale) != computed.abs().round_dp(line.scale)) {
            new_override = posted.abs().round_dp(line.scale);
            // The caller's reason comes first, then the one stored on the line. With neither, the
            // replacement stops here, as an override must have a reason.
            new_reason = override_reason ? override_reason : line.override_reason;
            if (!new_reason)
                throw ApiError::validation("tax_override_reason", "TAX_OVERRIDE_REASON_REQUIRED",
                                           "tax_override_reason is required when the replacement tax code needs an "
                                           "override to preserve the posted tax amount");
        }
        // The breakdown is given the size of the base, without its sign. The claimable ratio
        // stored on the line is carried into it, and neither update below changes that column.
        const DocumentTaxBreakdown breakdown = rebuild_document_tax_breakdown_exclusive(
            conn, book_id, replacement_tax_code_id, base.abs(), direction, new_override, new_reason,
            optional_text_decimal(line.claimable_ratio, "tax_claimable_ratio"), line.scale, kField);
        const std::string detail = document_tax_detail_to_value(breakdown).dump();
        // The new code's components may name other accounts than the old one's, so they are
        // checked before the line is written. Without components there is nothing to check.
        if (!breakdown.components.empty()) {
            std::vector<std::string> accounts;
            for (const ResolvedTaxRuleComponent& component : breakdown.components)
                accounts.push_back(component.account_id);
            ensure_posting_accounts_with_policy(conn, book_id, accounts, false);
        }
        const std::optional<std::string> override_text =
            new_override ? std::optional(decimal_to_scale_text(*new_override, line.scale)) : std::nullopt;
        try {
            // The cached statement is used again for the next line, so it is reset after the step;
            // SQLite refuses new bindings on a statement that is still in progress.
            db::Statement& journal = conn.cached(
                "UPDATE journal_lines SET tax_code_id = ?1, tax_amount_override = ?2, tax_override_reason = ?3, "
                "tax_detail_json = ?4 WHERE id = ?5");
            journal.bind(1, replacement_tax_code_id).bind(2, override_text).bind(3, new_reason).bind(4, detail);
            journal.bind(5, line.id);
            journal.step();
            journal.reset();
            // Here count is the position of the current line. With three tagged journal lines and
            // two stored ids, the third journal line is updated alone.
            if (static_cast<size_t>(count) < stored_ids.size()) {
                db::Statement& stored = conn.cached(
                    "UPDATE document_source_lines SET tax_code_id = ?1, tax_amount_override = ?2, "
                    "tax_override_reason = ?3, tax_detail_json = ?4 WHERE id = ?5");
                stored.bind(1, replacement_tax_code_id).bind(2, override_text).bind(3, new_reason).bind(4, detail);
                stored.bind(5, stored_ids[static_cast<size_t>(count)]);
                stored.step();
                stored.reset();
            }
        } catch (const db::DbError& error) {
            throw internal_db(error);
        }
        ++count;
    }
    // An entry without the tag is noticed only now, when the loop has found no line and so nothing
    // has been updated.
    if (count == 0)
        throw ApiError::conflict("SOURCE_TAX_CODE_NOT_FOUND", "source_tax_code_id is not tagged on the document entry");
    // Must follow the updates, so that the entry is read back with its new tax code before its
    // search text is kept.
    keep_entry_search_text(conn, get_entry_from_conn(conn, book_id, entry_id));
    return count;
}

}  // namespace corvane
