/*
 * Builds the YAML schema texts for payroll: the requests, the records that answer them and the
 * report rows. The functions hold no state and return a new string on each call, so they can be
 * called in any order. Member lists used by several requests are written once in payroll_members
 * and joined, which keeps creating and replacing a run in step. Larger shapes are referred to by
 * name through ref_to, so those names must match the ones the schemas are published under. Rules
 * that compare members, such as sums that must agree, stand only in description text.
 */
#include "routes/discovery/payroll_schemas.h"

namespace corvane::payroll_shapes {

using namespace schema_members;

namespace payroll_members {

// Used by component_metadata for the request and the answer alike, so the wording has to be true
// of both.
constexpr std::string_view kMetadataDescription =
    "Free-form caller data, kept as given; the service marks the components of a run given as totals.";

// A component's metadata: the caller's own members, and the service's mark.
std::string component_metadata(bool nullable) {
    // Only the type line depends on nullable: a request component may send null, while a run's
    // answer holds an object. additionalProperties carries a description and no type, so the
    // caller's members may have any JSON value beside source_model.
    return described(std::string(nullable ? "type: [object, 'null']" : "type: object") +
                         "\nproperties:\n  source_model:\n    type: string\n"
                         "    description: legacy_summary on the components the service made from a run's totals.\n"
                         "additionalProperties:\n  description: The caller's own members, each any JSON value.",
                     kMetadataDescription);
}

// A component's stored dimension text read back: [] without links, else the carrier
// object holding the links under `dimensions` and any references under `refs`.
std::string stored_dimensions() {
    // The object form names no required member, so a carrier with only refs fits as well as one
    // with only dimensions. The bare list form covers the [] of a component without links.
    return any_of({std::string(kDimensionLinks),
                   object({}, {{"dimensions", kDimensionLinks},
                               {"refs", described("type: object\nadditionalProperties: true",
                                                  "References kept beside the links, by name.")}})});
}

// The detailed model, chosen by any component group, is priced by its earnings.
constexpr std::string_view kDetailedModelNeedsEarnings =
    "\ndependentRequired:\n  deductions: [earnings]\n  employer_contributions: [earnings]";

// Shared by the create and replace requests, so a member added here appears in both. The required
// names are left to the callers, because only creation demands the three dates. In the legacy
// model the caller gives totals: gross_pay 5000 with withholding_tax 1200 means net_pay 3800. In
// the detailed model the groups decide: earnings of 3000 and 200 allow only 3200 as gross_pay.
// minItems refuses an empty earnings list but does not touch null, since the keyword applies to
// arrays alone.
Members run_request_members() {
    return {
        {"employee_id", described(kText, "An employee of the book; supplies name, code and liability defaults.")},
        {"employee_name", described(kText, "Required unless employee_id names an employee.")},
        {"employee_code", kString},
        {"payroll_batch_id", kString},
        {"external_reference", kString},
        {"pay_period_start", kDate},
        {"pay_period_end", described(kDate, "Not before pay_period_start.")},
        {"pay_date", described(kDate, "Not before pay_period_start; the posting date.")},
        {"cash_account_id",
         described(kString, "A cash or bank account by id, code or name; 1000 Operating Cash when absent.")},
        {"attachment_ids", kTexts},
        {"description", kString},
        {"earnings", described(nullable_array_of(ref_to("PayrollRunComponent")) + "\nminItems: 1",
                               "Any of the three component groups selects the detailed model, which needs earnings.")},
        {"deductions", nullable_array_of(ref_to("PayrollRunComponent"))},
        {"employer_contributions", nullable_array_of(ref_to("PayrollRunComponent"))},
        {"gross_pay",
         described(
             ledger_money(Sign::positive, Given::text_only),
             "Required decimal text above zero in the legacy model; must equal the earnings in the detailed model.")},
        {"withholding_tax", described(or_null(ledger_money(Sign::non_negative)),
                                      "Zero or more; must equal the deductions in the detailed model.")},
        {"employer_tax", described(or_null(ledger_money(Sign::non_negative)),
                                   "Zero or more; must equal the employer contributions in the detailed model.")},
        {"net_pay", described(std::string(kAmount) + "\nnullable: true", "Gross pay minus withholding.")},
        {"wages_expense_account_id", kString},
        {"tax_expense_account_id", kString},
        {"liability_account_id", described(kString, "The employee's default liability account when absent.")},
        {"liability_allocations", described(nullable_array_of(ref_to("PayrollLiabilityAllocation")),
                                            "Legacy model only; splits the liability over several accounts.")},
        {"dimensions", kNullableDimensionLinks},
    };
}

// A list of one member, so that it can be joined with + to the reverse and replace requests.
// Neither of them names approval_id as required, because the need for it depends on the book's
// approval level, which the schema cannot know. The create request does not list it.
Members approval_members() {
    return {
        {"approval_id", described(kNullableText, "The approval to consume when the book's approval level requires one.")}};
}

}  // namespace payroll_members

using namespace payroll_members;

// Only display_name is required. A body with nothing else gives an active employee with the next
// EMP number as its code, and a code sent as ab7 becomes AB7.
std::string employee_create_request() {
    return object({"display_name"},
                  {
                      {"code", described(kNullableText, "Upper-cased; the next EMP number when absent.")},
                      {"display_name", kText},
                      {"status", described(one_of("active, inactive"), "active when absent.")},
                      {"default_liability_account_id", described(kString, "A liability account by id, code or name.")},
                      {"notes", kString},
                  });
}

// No member is required, so an empty object fits. Unlike creation, code is kText here and not
// kNullableText: the next number is not drawn again by sending null. The liability account is left
// untyped because blank texts and values of other types have a meaning, they clear it; a string
// type would refuse them before that.
std::string employee_patch_request() {
    return object({}, {
                          {"code", kText},
                          {"display_name", kText},
                          {"status", described(or_null(one_of("active, inactive")), "null sets active.")},
                          {"default_liability_account_id",
                           any_value("A liability account by id, code or name; null, a blank text or a value of "
                                     "another type clears it.")},
                          {"notes", described(kNullableString, "null clears them.")},
                      });
}

// default_liability_account_id and notes are the nullable members, matching the two that a patch
// can clear. The list is written in alphabetical order by hand, so a new member belongs in its
// place.
std::string employee() {
    return record({
        {"book_id", kString},
        {"code", kString},
        {"created_at", kDateTime},
        {"default_liability_account_id", kNullableString},
        {"display_name", kString},
        {"id", kString},
        {"notes", kNullableString},
        {"status", one_of("active, inactive")},
        {"updated_at", kDateTime},
    });
}

// Two rules are appended as text after the object, at its top level. The first asks for
// employee_name or employee_id, which a plain required list cannot express. The second starts with
// its own line break, so no separator is put before it. It tests the presence of keys: a body with
// deductions but no earnings key is refused, a legacy body with none of the groups passes. The
// replace request uses the same members without these two rules.
std::string payroll_run_create_request() {
    return object({"pay_period_start", "pay_period_end", "pay_date"}, run_request_members()) + "\n" +
           at_least_one_of({"employee_name", "employee_id"}) + std::string(kDetailedModelNeedsEarnings);
}

// An empty body fits: the reversal is then dated today in UTC. The limit against the pay date
// stands in the description only, since the schema does not see the run being reversed.
std::string payroll_run_reverse_request() {
    return object({},
                  approval_members() +
                      Members{
                          {"reversal_date", described(kDate, "Today's UTC date when absent; not before the pay date.")},
                          {"reason", kString},
                      });
}

// The three lists are joined into one object, so their names must stay distinct: a run member
// called reason or approval_id would appear twice. No name is required, not even the dates that
// creation demands. The member reason belongs to the reversal of the old entry, while description
// belongs to the run.
std::string payroll_run_replace_request() {
    return object({}, approval_members() +
                          Members{{"reason", described(kString, "The description of the old entry's reversal.")}} +
                          run_request_members());
}

// The answer's component is built here and not taken from PayrollRunComponent, because the two
// differ: the request requires only amount and accepts dimension_json, the answer always has
// dimensions, metadata and tags too. A component without a rate is answered with no rate key on
// creation and with rate null on a read; both fit, since rate is nullable and not required.
std::string payroll_run() {
    // The creation answer leaves out a component's absent optional members; reads show null.
    const std::string component =
        object({"amount", "dimensions", "metadata", "tags"},
               sorted({
                   {"amount", kMoney},
                   {"code", kNullableString},
                   {"dimensions", stored_dimensions()},
                   {"expense_account_id", kNullableString},
                   {"label", kNullableString},
                   {"liability_account_id", kNullableString},
                   {"metadata", component_metadata(false)},
                   {"quantity", kNullableString},
                   {"rate", kNullableString},
                   {"tags", kIds},
               }));
    // A legacy run's allocations are kept as sent; a detailed run's breakdown has no label.
    const std::string breakdown_item = object({"account_id", "amount"}, {
                                                                            {"account_id", kString},
                                                                            {"amount", kAmount},
                                                                            {"label", kString},
                                                                        });
    // The one component shape serves the three groups. reversal_entry_id may be null while
    // journal_entry_id may not, so a posted run that was never reversed fits. The members stand in
    // alphabetical order.
    return record({
        {"attachment_ids", kTexts},
        {"book_id", kString},
        {"created_at", kDateTime},
        {"deductions", array_of(component)},
        {"description", kNullableString},
        {"earnings", array_of(component)},
        {"employee_code", kNullableString},
        {"employee_id", kNullableString},
        {"employee_name", kString},
        {"employer_contributions", array_of(component)},
        {"employer_tax", kMoney},
        {"external_reference", kNullableString},
        {"gross_pay", kMoney},
        {"id", kString},
        {"journal_entry_id", kString},
        {"liability_breakdown", array_of(breakdown_item)},
        {"net_pay", kMoney},
        {"pay_date", kDate},
        {"pay_period_end", kDate},
        {"pay_period_start", kDate},
        {"payroll_batch_id", kNullableString},
        {"reversal_entry_id", kNullableString},
        {"status", one_of("posted, reversed")},
        {"updated_at", kDateTime},
        {"withholding_tax", kMoney},
    });
}

// One shape serves earnings, deductions and employer contributions, so it cannot tell which
// account a component needs; the two account descriptions say it instead. Rounding is also beyond
// the schema: in a book with two decimals 0.004 is above zero but becomes 0.00 and is refused. The
// tag pattern is joined to the text before it as adjacent literals, so CORVANE_NON_BLANK_PATTERN
// must remain a string literal macro. In dimension_json, contentMediaType concerns only the string
// form and additionalProperties only the object form.
std::string payroll_run_component() {
    return object(
        {"amount"},
        {
            {"code", kNullableText},
            {"label", kNullableText},
            {"amount", described(ledger_money(Sign::positive),
                                 "Above zero, rounded to the book's scale on the pay date (a value that rounds to zero "
                                 "is refused).")},
            {"quantity", described(or_null(kPositiveAmount), "Above zero when given.")},
            {"rate", described(or_null(kPositiveAmount), "Above zero when given.")},
            {"tags", nullable_array_of("type: string\nminLength: 1\npattern: " CORVANE_NON_BLANK_PATTERN)},
            {"metadata", component_metadata(true)},
            {"dimensions", kNullableDimensionLinks},
            {"dimension_json", described("type: [string, object, 'null']\ncontentMediaType: application/json\n"
                                         "additionalProperties: true",
                                         "Dimension links as stored text (JSON text when a string); dimensions wins "
                                         "when both are given. An object's dimensions list holds its links, its other "
                                         "members are kept with them.")},
            {"expense_account_id", described(kNullableText, "Earnings and employer contributions.")},
            {"liability_account_id", described(kNullableText, "Deductions and employer contributions.")},
        });
}

// The account is given by id alone, unlike cash_account_id, which also takes a code or a name. A
// label sent here comes back in the run's liability_breakdown.
std::string payroll_liability_allocation() {
    return object({"account_id", "amount"},
                  {
                      {"account_id", described(kString, "An active account of the book by id.")},
                      {"amount", described(ledger_money(Sign::positive), "Above zero.")},
                      {"label", kString},
                  });
}

// Five shapes for four reports, because the employee ledger has run rows and a totals row.
// row_kind separates only that totals row from the others; the liability and burden summaries both
// say account and differ by expense_account. The detail's dimensions are a single text here, not
// the list of links found on a run's component.
std::vector<std::string> payroll_report_rows() {
    return {
        described_record("A component of the payroll detail.",
                         {
                             {"amount", kMoney},
                             {"component", kString},
                             {"dimensions", kString},
                             {"employee", kString},
                             {"expense_account", kString},
                             {"journal_entry_id", kString},
                             {"kind", one_of("Earning, Deduction, Employer Contribution")},
                             {"liability_account", kString},
                             {"line", kString},
                             {"pay_date", kDate},
                             {"row_kind", one_of("account")},
                         }),
        described_record("A run of the employee payroll ledger.",
                         {
                             {"deductions", kMoney},
                             {"employee", kString},
                             {"employer_burden", kMoney},
                             {"gross_pay", kMoney},
                             {"journal_entry_id", kNullableString},
                             {"line", kString},
                             {"net_pay", kMoney},
                             {"pay_date", kNullableString},
                             {"period", kString},
                             {"row_kind", one_of("account")},
                         }),
        described_record("The totals of the employee payroll ledger.",
                         {
                             {"deductions", kMoney},
                             {"employer_burden", kMoney},
                             {"gross_pay", kMoney},
                             {"label", kString},
                             {"line", one_of("total")},
                             {"net_pay", kMoney},
                             {"row_kind", one_of("total")},
                         }),
        described_record("A group of the payroll liability summary.",
                         {
                             {"amount", kMoney},
                             {"component", kString},
                             {"liability_account", kString},
                             {"line", kString},
                             {"row_kind", one_of("account")},
                         }),
        described_record("A group of the employer burden summary.",
                         {
                             {"amount", kMoney},
                             {"component", kString},
                             {"expense_account", kString},
                             {"liability_account", kString},
                             {"line", kString},
                             {"row_kind", one_of("account")},
                         }),
    };
}

}  // namespace corvane::payroll_shapes
