/*
 * Builds the schema text of recurring templates: the requests, the stored template, its runs and
 * the results of running it. A template is an invoice, a bill or an entry, and that choice shapes
 * most of the code. Requests describe the three kinds with one merged object, whereas the stored
 * template offers three separate payloads. Run results nest by reference: a due run lists
 * occurrence results, and an occurrence result holds the generated document and its run record.
 * The functions keep no state.
 */
#include "routes/discovery/recurring_template_schemas.h"

namespace corvane::recurring_shapes {

using namespace schema_members;

namespace {

// The four cadences a stored template shows; template_request appends "annual" and "annually" to
// what a client may send.
constexpr std::string_view kCadences = "daily, weekly, monthly, yearly";
// The lines are kept as the template's request gave them: an entry template's as the
// journal takes them, an invoice's or bill's as the document routes do.
std::string lines_of(std::string_view line_schema) { return "type: array\nitems:\n  " + ref_to(line_schema); }
// Both line shapes share one array, so minItems can only be the lower of the two minimums. An
// entry template with a single line fits the schema, and the need for two is told in the
// description alone. The two leading spaces indent just the first line of the nested text.
std::string any_lines() {
    return described("type: array\nminItems: 1\nitems:\n  " + any_of({ref_to("EntryLine"), ref_to("DocumentInputLine")}),
                     "Journal lines for entry templates (two at least), document lines for invoice and bill "
                     "templates (one at least).");
}

// The `template` of a request: the members of the three kinds; each kind reads its own.
std::string template_input() {
    // Only `lines` is required, as it is the one member all three kinds need. A member that
    // matters to one kind, such as customer_id for invoices, cannot be required here without
    // making bill and entry templates fail the schema, so its description names the kind instead.
    return described(object({"lines"}, {{"customer_id", described(kString, "Invoice templates.")},
                                 {"vendor_id", described(kString, "Bill templates.")},
                                 {"currency", described(kString, "Invoice and bill templates.")},
                                 {"ar_account_id", kNullableString},
                                 {"revenue_account_id", kNullableString},
                                 {"ap_account_id", kNullableString},
                                 {"expense_account_id", kNullableString},
                                 {"due_in_days", whole_count()},
                                 {"posting_delay_days", whole_count()},
                                 {"transaction_delay_days", "type: [integer, string]\ndescription: Entry templates; a whole number, or its digits as a string."},
                                 {"post_mode", described(kString, "Entry templates; draft or posted (the default).")},
                                 {"source_type", kNullableString},
                                 {"source_ref_prefix", kNullableString},
                                 {"description", kNullableString},
                                 {"attachment_ids", kNullableTexts},
                                 {"external_doc_ids", kNullableIds},
                                 {"lines", any_lines()}}),
                     "The document each occurrence generates, checked as of the start date.");
}

// The stored form is stricter than the request: attachment_ids is a list here, where the request
// may also give null, and the day counts are integers.
std::string invoice_payload() {
    return record({{"ar_account_id", kNullableString},  {"attachment_ids", kTexts},      {"currency", kText},
                   {"customer_id", kString},            {"description", kNullableString}, {"due_in_days", kInteger},
                   {"lines", lines_of("DocumentInputLine")}, {"posting_delay_days", kInteger},
                   {"revenue_account_id", kNullableString}});
}

// Mirrors invoice_payload member for member, with the vendor, payable and expense fields in place
// of the customer, receivable and revenue ones. A change to one usually belongs in the other.
std::string bill_payload() {
    return record({{"ap_account_id", kNullableString},  {"attachment_ids", kTexts},      {"currency", kText},
                   {"vendor_id", kString},              {"description", kNullableString}, {"due_in_days", kInteger},
                   {"lines", lines_of("DocumentInputLine")}, {"posting_delay_days", kInteger},
                   {"expense_account_id", kNullableString}});
}

// Entries have no currency, party or due_in_days of their own. post_mode is one of two words here,
// while the request takes it as text and falls back to posted.
std::string entry_payload() {
    return record({{"attachment_ids", kTexts},
                   {"description", kNullableString},
                   {"external_doc_ids", kIds},
                   {"lines", lines_of("EntryLine")},
                   {"post_mode", one_of("draft, posted")},
                   {"posting_delay_days", kInteger},
                   {"source_ref_prefix", kNullableString},
                   {"source_type", kString},
                   {"transaction_delay_days", kInteger}});
}

}  // namespace

std::string template_request(Payload payload) {
    // Changes the status text, and travels on to request() with the required names. Only a patch
    // may name completed; a new template starts active or paused.
    const bool create = payload == Payload::create;
    return request(payload, {"name", "template_kind", "cadence", "start_date", "template"},
                   {{"name", kText},
                    {"template_kind", one_of("invoice, bill, entry, journal, journal_entry")},
                    {"cadence", one_of(std::string(kCadences) + ", annual, annually")},
                    {"interval_count", positive_count()},
                    {"start_date", kDate},
                    {"end_date", kNullableDate},
                    {"template", template_input()},
                    {"status", described(kString, create ? "active (default) or paused."
                                                         : "active, paused or completed.")},
                    {"description", kString}});
}

// generated_resource_type tells which kind of document generated_resource_id belongs to. The
// journal entry has a nullable field of its own beside them.
std::string run_record() {
    return record({{"created_at", kDateTime},
                   {"generated_journal_entry_id", kNullableString},
                   {"generated_resource_id", kString},
                   {"generated_resource_type", one_of("invoice, bill, entry")},
                   {"id", kString},
                   {"occurrence_date", kDate},
                   {"template_id", kString}});
}

// The union carries no marker of its own; a client reads generated_resource_type in `run` to learn
// which of the three it holds.
std::string occurrence_result() {
    return record({{"generated_resource",
                    described(any_of({ref_to("Invoice"), ref_to("Bill"), ref_to("JournalEntry")}),
                              "The invoice, bill or journal entry generated.")},
                   {"run", ref_to("RecurringTemplateRunRecord")}});
}

// template_kind tells which of the three payloads `template` holds, and has three words where a
// request may send five. recent_runs stays present in list items as an empty list, unlike the
// `lines` of a recognition schedule, which are left out there.
std::string recurring_template() {
    return record({{"book_id", kString},
                   {"cadence", one_of(kCadences)},
                   {"created_at", kDateTime},
                   {"description", kNullableString},
                   {"end_date", kNullableDate},
                   {"id", kString},
                   {"interval_count", kInteger},
                   {"last_run_date", kNullableDate},
                   {"name", kString},
                   {"next_run_date", kNullableDate},
                   {"recent_runs", described(array_of(ref_to("RecurringTemplateRunRecord")),
                                             "The latest 20 runs, newest first; empty in list items.")},
                   {"run_count", kInteger},
                   {"start_date", kDate},
                   {"status", one_of("active, paused, completed")},
                   {"template", any_of({invoice_payload(), bill_payload(), entry_payload()})},
                   {"template_kind", one_of("invoice, bill, entry")},
                   {"updated_at", kDateTime}});
}

// One occurrence, so `generated` is a single object; run_due_result has a list under the same
// name.
std::string run_result() {
    return record({{"generated", ref_to("RecurringTemplateOccurrenceResult")},
                   {"template", ref_to("RecurringTemplate")}});
}

std::string run_due_request() {
    // With no required member, an empty object runs what is due by today's UTC date.
    return object({}, {{"as_of", described(kDate, "Occurrences on or before it run; today's UTC date when absent.")}});
}

std::string run_due_result() {
    // The list is flat. Its groups can be told apart by the template_id in the run record of an
    // item.
    return record({{"as_of", kString},
                   {"generated", described(array_of(ref_to("RecurringTemplateOccurrenceResult")),
                                           "Grouped by template, templates in due order.")}});
}

}  // namespace corvane::recurring_shapes
