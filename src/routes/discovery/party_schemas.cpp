/*
 * Builds the YAML schema text for customers and vendors and for their documents, cash movements
 * and refunds. One set of builders serves both sides: each takes the words that differ from a
 * PartySide, glues them into member names such as customer_id or bill_number, and passes the
 * member list to the schema_members helpers. The request builders describe what a client sends,
 * the record builders what comes back, and a workspace row is a record with some members removed.
 * The only lasting state is the two constant side tables, built on first use.
 */
#include "routes/discovery/party_schemas.h"

#include <algorithm>

#include "routes/discovery/schema_members.h"

namespace corvane::party_shapes {

using namespace schema_members;

namespace shared_members {

// Has no minItems, so an empty list is valid here, unlike in the variant for created documents
// below. Schema fragments like this one are written from column zero, with deeper levels indented
// relative to that.
constexpr std::string_view kInputLines = "type: array\nitems:\n  $ref: '#/components/schemas/DocumentInputLine'";
// A created document gives its lines, or its one line's amount alone.
constexpr std::string_view kCreatedLines =
    "type: array\nminItems: 1\nitems:\n  $ref: '#/components/schemas/DocumentInputLine'";
// The refusal concerns the rounded value: with two money places "0.004" is above zero as text but
// rounds to 0.00 and is turned down.
constexpr std::string_view kOneLineAmount =
    "The one line's amount when there are no lines, as decimal text above zero, rounded to the document's money places "
    "(a value that rounds to zero is refused).";
// Money a request gives as decimal text above zero, rounded to the book's scale.
std::string positive_money_text() { return ledger_money(Sign::positive, Given::text_only); }
// A tax amount is overridden only on a taxed document.
constexpr std::string_view kOverrideNeedsTaxCode = "\ndependentRequired:\n  tax_amount_override: [tax_code_id, tax_override_reason]\n  tax_override_reason: [tax_amount_override]";
// Differs from the text for one-line documents in rounding to the places of the currency and in
// not speaking of lines, which cash movements do not have.
constexpr std::string_view kCashAmount =
    "Decimal text above zero, rounded to the money places of the currency (a value that rounds to zero is refused).";
// Records refer to DocumentLine, requests to DocumentInputLine. Keep the two apart when adding a
// member that takes lines.
constexpr std::string_view kStoredLines = "type: array\nitems:\n  $ref: '#/components/schemas/DocumentLine'";
// Shared by documents paid at once and by refunds. Invoices, bills and cash movements have longer
// status lists of their own.
constexpr std::string_view kPostedStatuses = "type: string\nenum: [posted, cancelled]";

// `members` and `required` without what a workspace row leaves out.
void as_workspace_row(Members& members, std::vector<std::string>& required) {
    // One list serves both kinds of row. A name that a record does not have is simply not found:
    // an invoice has no recognition schedules here, and a cash movement has no lines.
    constexpr std::string_view kLeftOut[] = {"attachment_ids", "lines", "linked_recognition_schedule_count",
                                             "linked_recognition_schedules"};
    auto left_out = [&](std::string_view name) {
        return std::find(std::begin(kLeftOut), std::end(kLeftOut), name) != std::end(kLeftOut);
    };
    // Members and required names are filtered by the same test. If only the members were removed,
    // the schema would demand a member that it no longer describes.
    std::erase_if(members, [&](const Member& member) { return left_out(member.name); });
    std::erase_if(required, left_out);
}

// The party a document names, as its record shows it.
Members party_members(const PartySide& side) {
    // Gives customer_code, customer_id and customer_name on the sales side and vendor_code,
    // vendor_id and vendor_name on the purchase side.
    return {{side.party + "_code", kString}, {side.party + "_id", kString}, {side.party + "_name", kString}};
}

// Who changes a posted document and on whose approval.
Members correction_members() { return {{"reason", kString}, {"approval_id", kNullableText}}; }

// What every posted document's record carries, whatever its kind.
Members posted_record_members() {
    // Used by cash movements, refunds and documents paid at once. document() spells out its own
    // members, so a member added here does not reach invoices and bills.
    return {
        {"attachment_ids", kTexts},
        {"book_id", kString},
        {"created_at", kDateTime},
        {"currency", kText},
        {"description", kNullableString},
        {"id", kString},
        {"journal_entry_id", kNullableString},
        {"updated_at", kDateTime},
    };
}

// The totals of a posted document with lines and tax.
Members taxed_total_members() {
    // Amounts in records are plain strings; the rules on sign and rounding belong to the request
    // schemas.
    return {
        {"amount_total", kString},   {"gross_amount_total", kString}, {"lines", kStoredLines},
        {"status", kPostedStatuses}, {"subtotal_amount", kString},    {"tax_amount", kString},
    };
}

}  // namespace shared_members

using namespace shared_members;

// Returns a reference to one constant object that is built on the first call, thread-safely, and
// lives until the program ends, so callers may keep the reference.
const PartySide& sales_side() {
    // The words become parts of member names: control "ar" gives ar_account_id and
    // default_ar_account_id, and line_account "revenue" gives revenue_account_id. Changing a word
    // renames members of the contract. Designated initializers must stay in the order in which
    // PartySide declares its fields.
    static const PartySide side{
        .party = "customer",
        .party_shape = "Customer",
        .control = "ar",
        .control_word = "receivables",
        .line_account = "revenue",
        .document = "invoice",
        .document_statuses = "issued, open, overdue, partial, paid, credited, void",
        .document_create_statuses = "issued, open, overdue",
        .document_links_purchase_receipts = false,
        .cash = "receipt",
        .cash_account = "deposit_account",
        .cash_account_request = described(
            kString, "Cash or bank account id, code or name; unknown references post to the default cash account."),
        .cash_account_record = std::string(kNullableString),
        .unapplied_amount_request = described(ledger_money(Sign::non_negative), "Not above amount_total."),
        .paid_at_once = "sale",
        .paid_at_once_account = "cash_account_id",
        .paid_at_once_number = "sales_receipt_number",
    };
    return side;
}

// Mirrors the sales side, and its words must be filled in the same way: cash_account is used as a
// whole member name, and paid_at_once_account already carries its "_id", while line_account gets
// "_account_id" appended. "expense" appears as line_account and as paid_at_once, giving
// expense_account_id and expense_date.
const PartySide& purchase_side() {
    static const PartySide side{
        .party = "vendor",
        .party_shape = "Vendor",
        .control = "ap",
        .control_word = "payables",
        .line_account = "expense",
        .document = "bill",
        .document_statuses = "open, overdue, partial, paid, credited, void",
        .document_create_statuses = "open, overdue",
        .document_links_purchase_receipts = true,
        .cash = "payment",
        .cash_account = "funding_account",
        .cash_account_request = described(kString,
                                          "Active non-tax asset, liability or equity account id, code or name; default "
                                          "the Operating Cash account 1000."),
        .cash_account_record =
            described(kNullableString, "The funding reference as the request gave it, not necessarily an account id."),
        .unapplied_amount_request =
            described(ledger_money(Sign::non_negative),
                      "What is held as a vendor advance, not above amount_total; the rest settles payables at once."),
        .paid_at_once = "expense",
        .paid_at_once_account = "funding_account_id",
        .paid_at_once_number = "expense_number",
    };
    return side;
}

std::string counterparty_payload(const PartySide& side, Payload payload) {
    // Creating and patching share this list, and only the schema of "code" depends on the payload.
    // A create may send null to have a code generated; a patch may not, since a stored record
    // never goes without one.
    Members members =
        Members{
            {"code", payload == Payload::create
                         ? described(kNullableText, "Generated from the book's sequence when absent or null.")
                         : described(kText, "Every record keeps a code, which a patch changes and cannot clear.")},
            {"name", kText},
            {"email", kNullableString},         {"tax_id", kNullableString},
            {"payment_terms", kNullableString}, {"default_currency", kNullableString},
        } +
        address_members() +
        Members{
            {"default_unapplied_account_id",
             described(kNullableString, "Account id, code or name of the account for unapplied cash.")},
            {"default_dimensions", kNullableDimensionLinks},
            {"status", one_of("active, inactive, archived")},
            {"default_" + side.control + "_account_id",
             described(kNullableString, "Account id, code or name of the " + side.control_word + " control account.")},
        };
    return request(payload, {"name"}, members);
}

std::string counterparty(const PartySide& side) {
    // Sorting happens after the address members are joined in, so they land among the others and
    // not at the end.
    Members members = sorted(Members{
                                 {"book_id", kString},
                                 {"code", kString},
                                 {"created_at", kDateTime},
                                 {"default_currency", kNullableString},
                                 {"default_dimensions", kDimensionLinks},
                                 {"default_unapplied_account_id", kNullableString},
                                 {"email", kNullableString},
                                 {"id", kString},
                                 {"name", kString},
                                 {"payment_terms", kNullableString},
                                 {"status", one_of("active, inactive, archived")},
                                 {"tax_id", kNullableString},
                                 {"updated_at", kDateTime},
                             } +
                             address_members());
    // The control account came last, after the members kept in byte order; all are required.
    members.push_back({"default_" + side.control + "_account_id", kNullableString});
    // The required names come from a sorted copy, so default_ar_account_id stands before
    // default_currency there although it is described last. Required and nullable go together: the
    // key must be present, but its value may be null.
    return object(names_of(sorted(members)), members);
}

// A customer merge gives customer, merged_customer_id, updated_invoice_count and
// updated_receipt_count; a vendor merge gives vendor, merged_vendor_id, updated_bill_count and
// updated_payment_count.
std::string counterparty_merge_result(const PartySide& side) {
    return record({
        {side.party, ref_to(side.party_shape)},
        {"merged_" + side.party + "_id", kString},
        {"updated_" + side.document + "_count", kInteger},
        {"updated_" + side.cash + "_count", kInteger},
    });
}

// Four members are required outright. The rule joined on after the newline becomes a sibling key
// of the object's own keys and asks for a source of the amount: an invoice needs amount_total or
// lines, while a bill may instead name purchase_receipt_ids alone. The statuses offered are those
// a new document can start in, so "paid" or "void" cannot be sent for an invoice.
std::string document_create_request(const PartySide& side) {
    return object({side.party + "_id", "issue_date", "due_date", "currency"},
                  {
                      {side.party + "_id", kText},
                      {"issue_date", kDate},
                      {"due_date", kDate},
                      {"posting_date", kDate},
                      {"currency", kText},
                      {"exchange_rate", exchange_rate()},
                      {side.control + "_account_id", kNullableString},
                      {side.line_account + "_account_id", kNullableString},
                      {"lines", kCreatedLines},
                      {"amount_total", described(positive_money_text(), kOneLineAmount)},
                      {"dimensions", kNullableDimensionLinks},
                      {"amount_due", described(ledger_money(Sign::non_negative),
                                               "When given on a create, the document's gross amount itself, since reductions "
                                               "come through receipts, payments and applications.")},
                      {"status", one_of(side.document_create_statuses)},
                      {"description", kString},
                      {"attachment_ids", kTexts},
                      {"purchase_receipt_ids", kTexts},
                  }) +
           "\n" +
           at_least_one_of(side.document_links_purchase_receipts
                               ? std::vector<std::string>{"amount_total", "lines", "purchase_receipt_ids"}
                               : std::vector<std::string>{"amount_total", "lines"});
}

// Nothing is required, so a client sends just what changes together with the reason and approval.
// The party and the currency are not among the members, unlike in the replacement of a document
// paid at once.
std::string document_replace_request(const PartySide& side) {
    Members members = {
        {"issue_date", kDate},
        {"due_date", kDate},
        {"posting_date", described(kDate, "Correction date of the reversal and the replacement entry.")},
        {"exchange_rate", exchange_rate()},
        {side.control + "_account_id", kString},
        {side.line_account + "_account_id", kString},
        {"lines", kInputLines},
        {"dimensions", kNullableDimensionLinks},
        {"description", kString},
        {"attachment_ids", kNullableTexts},
    };
    // Added for bills alone. The list may be null here, whereas the create request takes a plain
    // list.
    if (side.document_links_purchase_receipts) members.push_back({"purchase_receipt_ids", kNullableIds});
    // The correction members come last, after the optional receipts, on both sides.
    return object({}, members + correction_members());
}

// The final rule offers two ways to say how much to credit: credit_amount, or lines with at least
// one entry. {"lines": []} alone satisfies neither, while the same empty list beside a
// credit_amount passes by the first way. The minItems sits in that rule and not on the member,
// because an empty list is allowed when the amount is given.
std::string document_credit_note_request(const PartySide& side) {
    return object({}, {
                          {"lines", kInputLines},
                          {"credit_amount", described(positive_money_text(), "Gross amount to credit when no lines are given, as decimal text "
                                                                      "above zero, rounded to the document's money places.")},
                          {side.line_account + "_account_id", kString},
                          {side.control + "_account_id", kString},
                          {"unapplied_account_id", kString},
                          {"posting_date", kDate},
                          {"exchange_rate", exchange_rate()},
                          {"reason", kString},
                      }) +
           // An empty list of lines credits by amount.
           "\n" + at_least_one_way({{{"credit_amount"}}, {{"lines"}, {{"lines", "minItems: 1"}}}});
}

// Required names and members are kept as two separate lists in their own orders. A new member must
// be entered in both if the record is always to carry it; entered in the members alone it is
// described but optional.
std::string document(const PartySide& side, View view) {
    std::vector<std::string> required = {"amount_due",
                                         "amount_total",
                                         side.control + "_account_id",
                                         "attachment_ids",
                                         "book_id",
                                         "created_at",
                                         "currency",
                                         side.party + "_code",
                                         side.party + "_name",
                                         side.party + "_id",
                                         "description",
                                         "due_date",
                                         "gross_amount_due",
                                         "gross_amount_total",
                                         "id",
                                         side.document + "_number",
                                         "issue_date",
                                         "journal_entry_id"};
    // A bill must carry its lines and its purchase_receipt_ids. An invoice describes lines too,
    // but does not require them.
    if (side.document_links_purchase_receipts) required.insert(required.end(), {"lines", "purchase_receipt_ids"});
    required.insert(required.end(), {"status", "subtotal_amount", "tax_amount", "updated_at"});
    Members members = {
        {"amount_due", kString},  {"amount_total", kString}, {side.control + "_account_id", kNullableString},
        {"attachment_ids", kTexts}, {"book_id", kString},      {"created_at", kDateTime},
        {"currency", kText},
    };
    members = members + party_members(side) +
              Members{
                  {"description", kNullableString},
                  {"due_date", kDate},
                  {"gross_amount_due", kString},
                  {"gross_amount_total", kString},
                  {"id", kString},
                  {side.document + "_number", kString},
                  {"issue_date", kDate},
                  {"journal_entry_id", kNullableString},
                  {"lines", kStoredLines},
              };
    // Added between the lines and the status, which is why the member list is put together in
    // steps and not in one expression.
    if (side.document_links_purchase_receipts) members.push_back({"purchase_receipt_ids", kIds});
    members = members + Members{
                            {"status", one_of(side.document_statuses)},
                            {"subtotal_amount", kString},
                            {"tax_amount", kString},
                            {"updated_at", kDateTime},
                        };
    // Has to run once both lists are complete. For a bill it takes out attachment_ids and lines,
    // including the required "lines" added above, and leaves purchase_receipt_ids in place.
    if (view == View::workspace_row) as_workspace_row(members, required);
    return object(required, members);
}

// Covers the sale or expense settled on the spot, with no due date. Besides needing amount_total
// or lines, it ties the tax override together: tax_amount_override alone is refused because it
// also needs tax_code_id and tax_override_reason, and a reason alone needs the amount, which in
// turn needs the tax code. The rule text starts with its own newline and is made a std::string
// because a string_view cannot be appended with + here.
std::string paid_at_once_create_request(const PartySide& side) {
    // Gives sale_date for customers and expense_date for vendors; the same name must appear in the
    // required list and among the members.
    std::string date = side.paid_at_once + "_date";
    return object({side.party + "_id", date, "currency"},
                  {
                      {side.party + "_id", kText},
                      {date, kDate},
                      {"posting_date", kDate},
                      {"currency", kText},
                      {"exchange_rate", exchange_rate()},
                      {side.paid_at_once_account, described(kString, "Id, code or name of the money account.")},
                      {side.line_account + "_account_id",
                       described(kString, "Id, code or name of the account of lines without their own.")},
                      {"lines", kCreatedLines},
                      {"amount_total", described(positive_money_text(), kOneLineAmount)},
                      {"tax_code_id", kString},
                      {"tax_amount_override", ledger_money(Sign::non_negative)},
                      {"tax_override_reason", kText},
                      {"dimensions", kNullableDimensionLinks},
                      {"description", kString},
                      {"attachment_ids", kTexts},
                  }) +
           "\n" + at_least_one_of({"amount_total", "lines"}) + std::string(kOverrideNeedsTaxCode);
}

// Nothing is required. Unlike the replacement of an invoice or bill, this one may also name
// another party or currency, and may give a single amount instead of lines.
std::string paid_at_once_replace_request(const PartySide& side) {
    Members members = {
        {side.party + "_id", kString},
        {side.paid_at_once + "_date", kDate},
        {"posting_date",
         described(kDate, "Date of the reversal and the replacement entry; the document date when absent.")},
        {"currency", kText},
        {"exchange_rate", exchange_rate()},
        {side.paid_at_once_account, kString},
        {side.line_account + "_account_id", kString},
        {"lines", kInputLines},
        {"amount_total", described(positive_money_text(), kOneLineAmount)},
        {"tax_code_id", kString},
        {"dimensions", kNullableDimensionLinks},
        {"description", kString},
        {"attachment_ids", kNullableTexts},
    };
    // Adds reason and approval_id, which the matching create request does not have.
    return object({}, members + correction_members());
}

// Combines the parts common to posted documents with three members named by the side, for example
// cash_account_id, sale_date and sales_receipt_number for a sale. The money account may be null in
// the record.
std::string paid_at_once_document(const PartySide& side) {
    return record(posted_record_members() + taxed_total_members() + party_members(side) +
                  Members{
                      {side.paid_at_once_account, kNullableString},
                      {side.paid_at_once + "_date", kDate},
                      {side.paid_at_once_number, kString},
                  });
}

namespace shared_members {

// A refund either draws on the party's balance or refunds document lines.
Members refund_members(const PartySide& side, std::string_view attachment_ids) {
    // Both modes share one flat list, and the descriptions say which members belong to one mode.
    // The money always leaves through funding_account_id on either side, unlike cash movements,
    // whose account member takes its name from the side. The caller supplies the schema of
    // attachment_ids because a replacement may send null and a create may not.
    return {
        {side.party + "_id", kText},
        {"refund_date", kDate},
        {"posting_date", kDate},
        {"currency", kText},
        {"exchange_rate", exchange_rate()},
        {"funding_account_id", kString},
        {"refund_amount", described(positive_money_text(), "Balance mode only; the amount drawn from the party's "
                                                           "balance account, as decimal text above zero.")},
        {"refund_account_id", described(kString, "Balance mode only.")},
        {side.line_account + "_account_id",
         described(kString, "Document mode only; the account of lines that name none.")},
        {"lines", kInputLines},
        {"amount_total", described(positive_money_text(), kOneLineAmount)},
        {"item_id", kString},
        {"account_id", kString},
        {"quantity", kAmount},
        {"unit_price", kAmount},
        {"tax_code_id", kString},
        {"tax_amount_override", ledger_money(Sign::non_negative)},
        {"tax_claimable_ratio", kAmount},
        {"tax_override_reason", kText},
        {"dimensions", kNullableDimensionLinks},
        {"description", kString},
        {"attachment_ids", attachment_ids},
    };
}

}  // namespace shared_members

std::string refund_create_request(const PartySide& side) {
    // The amount can come from either mode: refund_amount draws on the balance, while amount_total
    // or lines refunds a document. A body with just the party, date and currency is therefore
    // refused. The override rule is the one used for documents paid at once.
    return object({side.party + "_id", "refund_date", "currency"},
                  refund_members(side, kTexts)) +
           "\n" + at_least_one_of({"amount_total", "refund_amount", "lines"}) + std::string(kOverrideNeedsTaxCode);
}

std::string refund_replace_request(const PartySide& side) {
    // Reuses the create members but drops the required names and both closing rules, so a client
    // can send a single changed member.
    return object({}, refund_members(side, kNullableTexts) + correction_members());
}

// The record states in refund_mode which of the two modes applied, a member that the requests do
// not have. The number is named after the party, as in customer_refund_number or
// vendor_refund_number.
std::string refund(const PartySide& side) {
    return record(posted_record_members() + taxed_total_members() + party_members(side) +
                  Members{
                      {side.party + "_refund_number", kString},
                      {"funding_account_id", kNullableString},
                      {"refund_account_id", kNullableString},
                      {"refund_date", kDate},
                      {"refund_mode", one_of("document, balance")},
                  });
}

// amount_total is required outright, so no closing rule about lines is needed. The account member
// is the side's word as it stands, deposit_account or funding_account, without "_id", since it
// also takes a code or a name.
std::string cash_create_request(const PartySide& side) {
    // Gives receipt_date or payment_date, used in the required list and among the members.
    std::string date = side.cash + "_date";
    return object({side.party + "_id", date, "currency", "amount_total"},
                  {
                      {side.party + "_id", kText},
                      {date, kDate},
                      {"posting_date", kDate},
                      {"currency", kText},
                      {"amount_total", described(positive_money_text(), kCashAmount)},
                      {"unapplied_amount", side.unapplied_amount_request},
                      {"status", one_of("void, partial, applied, unapplied")},
                      {"exchange_rate", exchange_rate()},
                      {side.cash_account, side.cash_account_request},
                      {"unapplied_account_id", kString},
                      {side.control + "_account_id", kString},
                      {"attachment_ids", kTexts},
                      {"description", kString},
                      {"dimensions", kDimensionLinks},
                  });
}

// Narrows the shared ApplyAllocation shape with allOf: each entry must also name the document it
// settles, invoice_id for receipts and bill_id for payments. The indentation is counted by hand:
// the member name sits at eight spaces, so its schema is shifted by ten to nest below it. Changing
// the depth of the surrounding text means changing that number too.
std::string cash_apply_request(const PartySide& side) {
    return object({"applications"},
                  {
                      {"applications", "type: array\nminItems: 1\nitems:\n  allOf:\n    - " + ref_to("ApplyAllocation") +
                                           "\n    - required: [" + side.document + "_id]\n      properties:\n        " +
                                           side.document + "_id:\n" + indent_lines(kText, 10)},
                      {"application_date", kDate},
                      {"posting_date", kDate},
                      {"exchange_rate", exchange_rate()},
                      {"unapplied_account_id", kString},
                      {side.control + "_account_id", kString},
                      {"dimensions", kDimensionLinks},
                  });
}

// Takes no side because no member is named after one. It uses ApplyAllocation without the extra
// document requirement of the apply request, and since an absent or empty list takes back
// everything still applied, there is neither a required member nor a minItems.
std::string cash_unapply_request() {
    return object({}, {
                          {"applications",
                           "type: array\ndescription: What to take back; absent or empty takes back everything still "
                           "applied.\nitems:\n  " +
                               ref_to("ApplyAllocation")},
                          {"unapply_date", kDate},
                          {"posting_date", kDate},
                          {"exchange_rate", exchange_rate()},
                          {"reason", kString},
                          {"dimensions", kDimensionLinks},
                      });
}

// Unlike the other replacements this one requires the date and the total, so both must be sent
// even when unchanged. The party and the currency are not among the members. The total follows the
// same rounding rule as on a create.
std::string cash_replace_request(const PartySide& side) {
    std::string date = side.cash + "_date";
    return object({date, "amount_total"}, Members{
                                              {date, kDate},
                                              {"amount_total", described(positive_money_text(), kCashAmount)},
                                              {"posting_date", kDate},
                                              {side.cash_account, kString},
                                              {"unapplied_account_id", kString},
                                              {side.control + "_account_id", kString},
                                              {"exchange_rate", exchange_rate()},
                                              {"description", kString},
                                              {"attachment_ids", kTexts},
                                              {"dimensions", kDimensionLinks},
                                          } + correction_members());
}

// Serves the full record and the workspace row. The schema of the account member comes from the
// side, because a payment keeps the funding reference as it was given. The status list has
// "cancelled", which a create request does not offer.
std::string cash_movement(const PartySide& side, View view) {
    Members members = posted_record_members() + party_members(side) +
                      Members{
                          {"amount_total", kString},
                          {side.control + "_account_id", kNullableString},
                          {side.cash_account, side.cash_account_record},
                          {"linked_recognition_schedule_count", kInteger},
                          {"linked_recognition_schedules", array_of(ref_to("RecognitionSchedule"))},
                          {side.cash + "_date", kDate},
                          {side.cash + "_number", kString},
                          {"status", one_of("unapplied, partial, applied, cancelled, void")},
                          {"unapplied_account_id", kNullableString},
                          {"unapplied_amount", kString},
                      };
    std::vector<std::string> required;  // a record requires every member it keeps
    // Trimming must come before record(), which derives the required names from the members it
    // receives. The empty list is passed only because the helper takes one. The row loses
    // attachment_ids and the two recognition schedule members.
    if (view == View::workspace_row) as_workspace_row(members, required);
    return record(members);
}

// The caller names the row shapes, which must exist among the contract's schemas for the
// references to resolve. For customers the members are invoices, open_invoice_balance, receipts
// and selected_receipt_allocatable. Plurals are formed by adding "s", so a side's words must allow
// that.
std::string apply_workspace(const PartySide& side, std::string_view document_row, std::string_view cash_row) {
    // Caps each list at four rows, so the arrays are a sample and the balance cannot be worked out
    // by adding them up.
    auto few = [](std::string_view row) { return "type: array\nmaxItems: 4\nitems:\n  " + ref_to(row); };
    return record({
        {side.document + "s", few(document_row)},
        {"open_" + side.document + "_balance", kString},
        {side.cash + "s", few(cash_row)},
        {"selected_" + side.cash + "_allocatable", kString},
    });
}

}  // namespace corvane::party_shapes
