/*
 * Builds the schema texts for the tax summary, tax posting runs, tax returns and currency
 * remeasurement. Tax posting runs and tax returns refer to the same TaxPostingRow, so a change to
 * that row reaches both answers. Optional dates in the requests fall back on another date, and the
 * descriptions name which one. The functions share no state.
 */
#include "routes/discovery/posting_run_schemas.h"

#include "routes/discovery/schema_members.h"

namespace corvane::run_shapes {

using namespace schema_members;

// unattributed_credit_notes is left out of the required names, so a missing key means there are
// none. If two codes share one tax account and a note has a single net line, both codes are named
// in tax_code_ids and the note counts for neither.
std::string tax_summary_report() {
    return object({"as_of", "book_id", "items", "totals"},
                  {
                      {"as_of", kString},
                      {"book_id", kString},
                      {"items", array_of(ref_to("TaxSummaryItem"))},
                      {"totals", record({
                                     {"credit_total", kString},
                                     {"debit_total", kString},
                                     {"line_count", kInteger},
                                     {"net_tax", kString},
                                 })},
                      {"unattributed_credit_notes",
                       described(array_of(record({
                                     {"entry_id", kString},
                                     {"posting_date", kString},
                                     {"source_ref", kString},
                                     {"tax_code_ids", array_of(kString)},
                                 })),
                                 "Credit notes by amount of earlier builds, posted with one net line without a "
                                 "tax code, whose entry does not show the share of some codes (codes sharing one "
                                 "tax account), named in tax_code_ids and counted for none; the codes of tax "
                                 "accounts of their own are counted as any credit note. Present only when there "
                                 "is one.")},
                  });
}

// Each account id can be null independently of the other, so a code with only one of the two
// accounts fits.
std::string tax_summary_item() {
    return record({
        {"code", kString},
        {"credit_total", kString},
        {"debit_total", kString},
        {"direction", kString},
        {"line_count", kInteger},
        {"name", kString},
        {"net_tax", kString},
        {"rate", kString},
        {"status", kString},
        {"tax_code_id", kString},
        {"tax_payable_account_id", kNullableString},
        {"tax_receivable_account_id", kNullableString},
    });
}

// A body with just as_of and offset_account_id posts on the as_of day; a null posting_date is
// accepted too.
std::string tax_posting_request() {
    return object({"as_of", "offset_account_id"}, {
                                                      {"as_of", kDate},
                                                      {"posting_date", described(kNullableDate, "Defaults to as_of.")},
                                                      {"offset_account_id", kText},
                                                  });
}

// A row holds one tax account, and kind tells whether it is the payable or the receivable one; the
// summary item carries both ids side by side.
std::string tax_posting_row() {
    return record({
        {"base_amount", kString},
        {"code", kString},
        {"direction", kString},
        {"kind", one_of("payable, receivable")},
        {"name", kString},
        {"offset_account_id", kString},
        {"rate", kString},
        {"source_currency", kString},
        {"status", kString},
        {"tax_account_id", kString},
        {"tax_amount", kString},
        {"tax_code_id", kString},
    });
}

// Built in steps because one member, created_at, must be listed without being required.
std::string tax_posting_run() {
    Members members = sorted({
        {"as_of", kDate},
        {"generated_entry_ids", kIds},
        {"id", kString},
        {"offset_account_id", kString},
        {"posting_date", kDate},
        {"rows", array_of(ref_to("TaxPostingRow"))},
        {"status", one_of("preview, completed, reversed")},
    });
    // The names are taken before created_at is added; taken later, they would make it required.
    std::vector<std::string> required = names_of(members);
    // Being both nullable and optional, it may be a date, null or absent.
    members.push_back({"created_at", described(kNullableDateTime, "Given by the list; null on the detail.")});
    // The second sort moves created_at from the end to its place after as_of. The required names
    // are strings of their own, so moving the members leaves them intact.
    return object(required, sorted(std::move(members)));
}

// The period needs both ends, and posting_date falls back on the later one, period_end.
std::string tax_return_create_request() {
    return object({"period_start", "period_end", "offset_account_id"},
                  {
                      {"period_start", kDate},
                      {"period_end", kDate},
                      {"posting_date", described(kNullableDate, "Defaults to period_end.")},
                      {"offset_account_id", kText},
                  });
}

// An empty body fits, and the defaults form a chain. With only posting_date given, filing_date
// takes that day; with neither, both take the draft's posting date.
std::string tax_return_file_request() {
    return object({}, {
                          {"posting_date", described(kString, "Defaults to the draft's posting date.")},
                          {"filing_date", described(kString, "Defaults to the posting date.")},
                      });
}

// filing_date, settlement_entry_id and tax_posting_run_id are nullable, so a draft without them
// fits the same shape as a filed return. Adjustments have no fixed shape because they are passed
// on as stored.
std::string tax_return() {
    return record({
        {"adjustments", array_of(any_value("An adjustment as stored; this service writes none, a book bundle carries those of "
                                            "the book it came from."))},
        {"as_of", kDate},
        {"created_at", kDateTime},
        {"filing_date", kNullableString},
        {"generated_entry_ids", kIds},
        {"id", kString},
        {"net_tax", kString},
        {"offset_account_id", kNullableString},
        {"period_end", kDate},
        {"period_start", kDate},
        {"posting_date", kNullableDate},
        {"rows", array_of(ref_to("TaxPostingRow"))},
        {"settlement_entry_id", kNullableString},
        {"settlement_status", kString},
        {"status", one_of("draft, filed")},
        {"tax_posting_run_id", kNullableString},
        {"updated_at", kDateTime},
    });
}

// The pattern checks only rates sent as text, since JSON Schema ignores it for numbers: "1.0825"
// and "7" match, "1." and ".5" do not. The doubled backslash leaves a single one in the YAML,
// where the unquoted value keeps it.
std::string fx_remeasurement_request() {
    return object({"as_of", "rates"},
                  {
                      {"as_of", kDate},
                      {"rates", described("type: object\nadditionalProperties:\n  type: [string, number]\n  pattern: ^[-+]?[0-9]+(\\.[0-9]+)?$",
                                          "One closing rate per foreign currency code, as stored on the lines.")},
                      {"rate_source", kNullableString},
                  });
}

// The answer does not repeat the rates or the rate_source of the request. The row shape is written
// in place, as no other schema here uses it.
std::string fx_remeasurement_run() {
    return record({
        {"as_of", kDate},
        {"generated_entry_ids", kIds},
        {"id", kString},
        {"rows", array_of(record({
                     {"account_code", kString},
                     {"account_id", kString},
                     {"account_name", kString},
                     {"current_functional_net", kString},
                     {"delta", kString},
                     {"source_currency", kString},
                     {"source_net", kString},
                     {"target_functional_net", kString},
                 }))},
        {"status", one_of("preview, completed, reversed")},
    });
}

}  // namespace corvane::run_shapes
