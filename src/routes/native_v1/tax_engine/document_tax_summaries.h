#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "db/sqlite.h"
#include "decimal/decimal.h"
#include "routes/native_v1/document_lines/document_source_lines.h"
#include "routes/native_v1/tax_engine/tax_breakdown.h"

// The tax of posted documents, read back from their journal entries: the tax each entry
// adds to what the counterparty owes, the four tax fields of every document response,
// and the tax components of an entry per tax code (mirrored by credit notes). Only reads.

namespace corvane {

enum class TaxUsageRole { sales, purchase, none };

// From the tax code's direction; "both" is sales on a revenue account, else purchase.
TaxUsageRole tax_usage_role(std::string_view tax_code_direction, std::string_view account_type);

// Sales: credit - debit; purchase: debit - credit; rounded to `scale`.
Decimal signed_tax_base_for_role(TaxUsageRole role, const Decimal& debit, const Decimal& credit, std::uint32_t scale);

// Lines of document entries a caller has read already, all for one direction ("sales" or
// "purchase"); entries of that direction found there are not read again.
struct PreloadedDocumentLines {
    const DocumentLinesByEntry* lines = nullptr;
    std::string_view direction;
};

// Entry id (as given) -> the settlement tax of its lines, at their places; only entries above 0.
// Document entries (invoices, bills, receipts, expenses, refunds and credit notes of
// invoices or bills) are read through their document lines, all others through their
// tax-coded journal lines.
using DocumentTaxSummaries = std::unordered_map<std::string, Decimal>;
DocumentTaxSummaries load_document_tax_summaries(db::Connection& conn, std::string_view book_id,
                                                 const std::vector<std::string>& entry_ids);
DocumentTaxSummaries load_document_tax_summaries(db::Connection& conn, std::string_view book_id,
                                                 const std::vector<std::string>& entry_ids,
                                                 const PreloadedDocumentLines& preloaded);

// Writes subtotal_amount, tax_amount, gross_amount_total and, with a non-blank
// amount_due, gross_amount_due into each document, as texts at the document's places.
void attach_document_tax_fields(db::Connection& conn, std::string_view book_id,
                                std::vector<nlohmann::json>& documents);
void attach_document_tax_fields(db::Connection& conn, std::string_view book_id, std::vector<nlohmann::json>& documents,
                                const PreloadedDocumentLines& preloaded);

// The tax fields of one document, texts at the places of its stored total and of its
// tax, from its amount_total and amount_due
// members (none when not a string: a missing total counts as 0) and the summary of its
// trimmed entry id. A blank amount_due gives no gross_amount_due.
struct DocumentTaxFieldTexts {
    std::string subtotal_amount;
    std::string tax_amount;
    std::string gross_amount_total;
    std::optional<std::string> gross_amount_due;
};
DocumentTaxFieldTexts document_tax_field_texts(const DocumentTaxSummaries& summaries, const std::string& entry_id,
                                              const std::string* amount_total, const std::string* amount_due);

// amount_total plus the tax of the entry (none without an entry id), as kept.
Decimal document_gross_amount(db::Connection& conn, std::string_view book_id,
                              const std::optional<std::string>& journal_entry_id, const Decimal& amount_total);

// One breakdown per tax code of the entry's tax-coded lines, ascending by tax code id,
// with equal components merged. `direction` is "sales" or "purchase".
std::vector<DocumentTaxBreakdown> load_document_tax_components_for_entry(db::Connection& conn,
                                                                         std::string_view book_id,
                                                                         std::string_view entry_id,
                                                                         std::string_view direction);

}  // namespace corvane
