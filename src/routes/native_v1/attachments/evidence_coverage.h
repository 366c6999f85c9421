#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/sqlite.h"

// The evidence coverage report of a book: every posted document, opening balance, payroll
// run and remaining posted journal entry, each "attached" (evidence linked to its entry),
// "statement_only" (its entry matched to a bank statement line) or "missing". Read-only,
// computed per request from stored columns.

namespace corvane {

enum class EvidenceCoverageStatus { attached, statement_only, missing };

struct EvidenceCoverageItem {
    std::string id;  // page id, ":", row id
    std::string page_id;
    std::string row_id;
    std::string label;
    std::string subtitle;
    std::string posting_date;
    std::optional<std::string> amount;
    std::string journal_entry_id;
    std::uint64_t attachment_count = 0;
    EvidenceCoverageStatus status = EvidenceCoverageStatus::missing;
};

struct EvidenceCoverageSummary {
    std::vector<EvidenceCoverageItem> items;  // sorted
    std::uint64_t attached = 0;
    std::uint64_t statement_only = 0;
    std::uint64_t missing = 0;
};

// The text trimmed of Unicode white space, or the fallback when that is empty.
std::string evidence_trimmed_or_fallback(std::string_view text, std::string_view fallback);
// The trimmed text, absent when empty.
std::optional<std::string> evidence_optional_amount(std::string_view text);
// The kind word, a space and the first eight characters of the row id.
std::string evidence_reference_label(std::string_view row_id, std::string_view kind_word);
// Posting date descending, amount descending as text (absent as ""), label ascending;
// stable.
void sort_evidence_coverage_items(std::vector<EvidenceCoverageItem>& items);

// Any failing query is internal "database error: {cause}", NULL or non-text values in
// required text columns included.
EvidenceCoverageSummary build_attachment_evidence_coverage_summary(db::Connection& conn, std::string_view book_id);

// The report's JSON: total, attached, statementOnly, missing, covered, coverageRate and
// the three item lists.
nlohmann::json evidence_coverage_summary_to_json(const EvidenceCoverageSummary& summary);

}  // namespace corvane
