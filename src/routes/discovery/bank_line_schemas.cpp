/*
 * Builds the schema text for bank lines, settlements, transfers, deposits and reconciliations, one
 * function per request or response body. Each function returns a YAML fragment as a string and
 * keeps no state, so they can be called in any order. Request bodies go through object, whose
 * first argument names the required members; responses go through record, or record_with_optional
 * where some members may be missing. Member lists shared by several shapes come from the helpers
 * in bank_members and are joined with +. Shapes refer to each other by name through ref_to, so
 * those names must match the ones the schemas are published under.
 */
#include "routes/discovery/bank_line_schemas.h"

namespace corvane::bank_shapes {

using namespace schema_members;

namespace bank_members {

// The comma-separated form is what one_of takes. The status description in
// bank_line_create_request spells the same names out by hand, so a new status has to be added
// there too.
constexpr std::string_view kLineStatuses = "unmatched, matched, ignored, reviewed_exception";
// Serves both as the value list for one_of and as prose inside descriptions, so it has to stay
// readable as a plain comma-separated sentence part.
constexpr std::string_view kExceptionKinds =
    "reviewed_exception, timing_difference, net_settlement_exception, processor_settlement_exception";
// Gives a description and no type, so a list element of any JSON kind fits it.
constexpr std::string_view kAnyJson = "description: One member of the list, as stored.";

// The code, name and label of an account beside its id.
Members account_members(const std::string& role) {
    // For "tax_account" this gives tax_account_code, tax_account_name and tax_account_label. The
    // id is left to the caller, because in settlement() some account ids may be null and others
    // may not.
    return {{role + "_code", kString}, {role + "_name", kString}, {role + "_label", kString}};
}

}  // namespace bank_members

using namespace bank_members;


// A statement line as it is returned. Amounts are texts, so no decimal digits are lost in a JSON
// number. The nullable flag of exception_kind is appended as a further YAML line at the outermost
// level; indenting it would attach it to something else.
std::string bank_line() {
    return record({
        {"account_code", kString},
        {"account_id", kString},
        {"account_label", kString},
        {"account_name", kString},
        {"amount", kString},
        {"book_id", kString},
        {"created_at", kDateTime},
        {"cross_day_match", kBoolean},
        {"currency", kText},
        {"description", kString},
        {"exception_kind", one_of(kExceptionKinds) + "\nnullable: true"},
        {"id", kString},
        {"match_count", kInteger},
        {"matched_at", kNullableDateTime},
        {"matched_entries", array_of(record({{"entry_id", kString}, {"posting_date", kDate}, {"source_type", kString}}))},
        {"matched_entry_id", kNullableString},
        {"matched_entry_ids", kIds},
        {"note", kNullableString},
        {"reference", kNullableString},
        {"reviewed_at", kNullableDateTime},
        {"source", kString},
        {"statement_date", kDate},
        {"status", one_of(kLineStatuses)},
        {"updated_at", kDateTime},
    });
}

// Six members are required. The rules that tie exception_kind, entry_id, entry_ids and
// matched_entry_id to a certain status are told only in the descriptions: the schema text itself
// does not express them, so a change to those rules means rewording here.
std::string bank_line_create_request() {
    return object({"account_id", "statement_date", "amount", "currency", "description", "source"},
                  {
                      {"account_id", described(kText, "An active bank/debit or credit card statement account.")},
                      {"statement_date", kDate},
                      {"amount", described(ledger_money(Sign::non_zero, Given::text_only),
                                           "Signed amount as a decimal string, not zero; rounded to the book's scale (a "
                                           "foreign currency's own minor units), where it must not round to zero.")},
                      {"currency", kText},
                      {"description", kString},
                      {"source", kString},
                      {"reference", kString},
                      {"status", described(kString, "unmatched (default), matched, ignored or reviewed_exception.")},
                      {"exception_kind", described(kString, "Only with status reviewed_exception, one of " +
                                                                  std::string(kExceptionKinds) + ".")},
                      {"entry_id", described(kString, "Only with status matched, a posted entry.")},
                      {"entry_ids", described(kIds, "Only with status matched, posted entries.")},
                      {"matched_entry_id", described(kString, "Only with status matched, without entry_id and entry_ids.")},
                      {"note", kString},
                  });
}

// No single member is required, but the appended anyOf asks for at least one of the two ways to
// name entries. A body with only an empty entry_ids fits neither branch: entry_id is missing, and
// minItems: 1 refuses the empty list. With entry_id "a" beside the empty list, the first branch is
// enough. The spaces in the literal are YAML structure: properties has to line up with the
// required of the second branch, or the minItems rule leaves that branch.
std::string bank_line_match_request() {
    // entry_ids counts only with an id in it.
    return described(object({}, {{"entry_id", kText}, {"entry_ids", kTexts}, {"note", kString}}) +
                         "\nallOf:\n  - anyOf:\n      - required: [entry_id]\n      - required: [entry_ids]\n"
                         "        properties:\n          entry_ids:\n            minItems: 1\n            description: Holds an id.",
                     "entry_id, entry_ids or both; the matched movement must equal the line amount.");
}

// The two flags are independent: one decides whether note is required, the other whether
// exception_kind is offered at all. exception_kind itself is never in the required list.
std::string bank_line_note_request(bool note_required, bool with_exception_kind) {
    Members members;
    // Declared as any value instead of with one_of, since an enumeration would rule out bodies
    // that the description allows, such as "Timing_Difference", a blank text or a number.
    if (with_exception_kind)
        members.emplace_back("exception_kind",
                             any_value("One of " + std::string(kExceptionKinds) +
                                       ", in any letter case; reviewed_exception when absent, blank or not a text."));
    members.emplace_back("note", kString);
    // Both branches name the vector type because a bare braced list cannot be an operand of the
    // conditional operator.
    return object(note_required ? std::vector<std::string>{"note"} : std::vector<std::string>{}, members);
}

// Only the account on the other side is required. The body has no member for the line's own
// account or amount.
std::string bank_line_create_entry_request() {
    return object({"offset_account_id"}, {
                                             {"offset_account_id", kText},
                                             {"posting_date", kDate},
                                             {"transaction_date", kDate},
                                             {"source_ref", kString},
                                             {"description", kString},
                                             {"note", kString},
                                             {"exchange_rate", exchange_rate()},
                                         });
}

// Member names are put together from the arguments: "customer", "receipt", "ar" give customer_id
// (the only required one), receipt_date and ar_account_id, while "vendor", "payment", "ap" give
// vendor_id, payment_date and ap_account_id. All three parameters have the same type, so swapped
// arguments compile and simply yield wrong names.
std::string bank_line_create_cash_request(const std::string& party, const std::string& cash,
                                          const std::string& control) {
    return object({party + "_id"}, {
                                       {party + "_id", kString},
                                       {cash + "_date", kDate},
                                       {"posting_date", kDate},
                                       {"description", kString},
                                       {control + "_account_id", kString},
                                       {"unapplied_account_id", kString},
                                       {"dimensions", kDimensionLinks},
                                       {"note", kString},
                                       {"exchange_rate", exchange_rate()},
                                   });
}

namespace bank_members {

// What a resource kept only as its posted entry shows of it, the transaction date under
// `date_key`.
Members journal_resource_members(const std::string& date_key) {
    // Shared by transfer() and bank_deposit(), which append their own members. What they append
    // must not reuse a name from this list, and a change here alters both responses.
    return {
        {"id", kString},
        {"book_id", kString},
        {"journal_entry_id", kString},
        {"entry_no", kNullableString},
        {"document_number", kNullableString},
        {"display_number", kString},
        {"status", one_of("posted, reversed")},
        {date_key, kDate},
        {"posting_date", kDate},
        {"amount", kString},
        {"source_currency", kString},
        {"description", kString},
        {"source_ref", kString},
        {"reversed_by_entry_id", kNullableString},
        {"posted_at", kNullableDateTime},
        {"created_at", kDateTime},
        {"attachment_ids", kTexts},
        {"external_doc_ids", kIds},
    };
}

// The members of a settlement's creation; a linked statement line brings its own account,
// currency and net amount.
Members settlement_request_members(bool linked) {
    // Only the members are chosen here; which of them are required is up to the caller. A name a
    // caller requires must exist in the variant it asks for: bank_account, for one, is there only
    // when linked is false.
    Members members = {{"transaction_date", kDate}, {"posting_date", kDate}};
    if (!linked)
        members = members + Members{{"bank_account", described(kText, "Bank/debit statement account id, code or name.")},
                                    {"currency", kText}};
    // net_amount stays in both variants and only its description changes: a linked line already
    // has an amount, so a given value must equal it, while a free-standing settlement has to state
    // its own.
    members = members + Members{
                            {"exchange_rate", settlement_exchange_rate()},
                            {"gross_amount", described(ledger_money(Sign::positive, Given::text_only),
                                                       "Decimal text above zero, rounded to the book's scale.")},
                            {"tax_amount", kAmount},
                            {"fee_amount", kAmount},
                            {"refund_amount", kAmount},
                            {"reserve_amount", kAmount},
                            {"net_amount", linked ? described(ledger_money(Sign::positive, Given::text_only),
                                                              "When given, equal to the line amount.")
                                                  : described(ledger_money(Sign::positive, Given::text_only),
                                                              "Decimal text above zero, rounded to the book's scale.")},
                            {"gross_account_id", kString},
                            {"tax_account_id", kString},
                            {"fee_account_id", kString},
                            {"refund_account_id", kString},
                            {"reserve_account_id", kString},
                            {"settlement_kind", kString},
                            {"party_kind", kString},
                            {"party_name", kString},
                            {"dimensions", kDimensionLinks},
                            {"attachment_ids", kTexts},
                            {"external_doc_ids", kIds},
                            {"source_ref", kString},
                            {"description", kString},
                            {"memo", kString},
                        };
    // note is offered only for the variant made from a statement line.
    if (linked) members.emplace_back("note", kString);
    return members;
}

}  // namespace bank_members

// currency is not among the required members, although the unlinked variant offers it.
std::string settlement_create_request() {
    return object({"transaction_date", "bank_account", "gross_amount", "net_amount", "gross_account_id"},
                  settlement_request_members(false));
}

// Nothing is required, so an empty object fits.
std::string settlement_reverse_request() {
    return object({}, {{"reversal_date", kDate}, {"reason", kString}, {"approval_id", kNullableText}});
}

// Takes the same members as the creation, but requires none of them, since a member left out keeps
// its present value. reason and approval_id are added for the replacement itself.
std::string settlement_replace_request() {
    return described(object({}, settlement_request_members(false) +
                                    Members{{"reason", kString}, {"approval_id", kNullableText}}),
                     "Members to change; the others keep the settlement's values.");
}

// Both members point to the one published Settlement schema instead of repeating it, so changes to
// settlement() show up here by themselves.
std::string settlement_replace_result() {
    return record({{"replacement_settlement", ref_to("Settlement")}, {"settlement", ref_to("Settlement")}});
}

// Asks for less than settlement_create_request: bank_account is not offered at all, and
// transaction_date and net_amount are optional.
std::string bank_line_create_processor_settlement_request() {
    return object({"gross_amount", "gross_account_id"}, settlement_request_members(true));
}

// Lists its journal members itself instead of taking journal_resource_members: it has no single
// amount or date_key of its own, and its status has a third value, replaced.
std::string settlement() {
    Members always = {
        {"id", kString},
        {"book_id", kString},
        {"journal_entry_id", kString},
        {"reversal_entry_id", kNullableString},
        {"replaces_settlement_id", kNullableString},
        {"replacement_settlement_id", kNullableString},
        {"bank_line_id", kNullableString},
        {"settlement_kind", kString},
        {"party_kind", kString},
        {"party_name", kNullableString},
        {"source_currency", kString},
        {"gross_amount", kString},
        {"tax_amount", kString},
        {"fee_amount", kString},
        {"refund_amount", kString},
        {"reserve_amount", kString},
        {"net_amount", kString},
        {"bank_account_id", kString},
        {"gross_account_id", kString},
        {"tax_account_id", kNullableString},
        {"fee_account_id", kNullableString},
        {"refund_account_id", kNullableString},
        {"reserve_account_id", kNullableString},
        {"dimensions", array_of(kAnyJson)},
        {"status", one_of("posted, reversed, replaced")},
        {"created_at", kDateTime},
        {"updated_at", kDateTime},
        {"entry_no", kNullableString},
        {"document_number", kNullableString},
        {"display_number", kString},
        {"transaction_date", kDate},
        {"posting_date", kDate},
        {"source_ref", kString},
        {"description", kString},
        {"posted_at", kNullableDateTime},
        {"reversed_by_entry_id", kNullableString},
        {"attachment_ids", kTexts},
        {"external_doc_ids", kIds},
        {"exchange_rate", kString},
        {"matched_bank_line_ids", kIds},
        {"bank_account_statement_account_kind", kString},
    };
    // The ids of these two accounts are never null, so their code, name and label are always
    // present as well.
    always = always + account_members("bank_account") + account_members("gross_account");
    Members optional;
    // These four accounts have nullable ids, so their code, name and label may be missing from the
    // response. Each role adds three members, twelve in all.
    for (const char* role : {"tax_account", "fee_account", "refund_account", "reserve_account"})
        optional = optional + account_members(role);
    return record_with_optional(std::move(always), optional);
}

// Both accounts may be given by id, code or name. The amount has to be above zero, so the
// direction comes from which account is the source and which the destination.
std::string transfer_create_request() {
    return object({"transfer_date", "from_account", "to_account", "amount"},
                  {
                      {"transfer_date", kDate},
                      {"posting_date", kDate},
                      {"from_account", described(kText, "Source statement account id, code or name.")},
                      {"to_account", described(kText, "Destination statement account id, code or name.")},
                      {"amount", described(ledger_money(Sign::positive, Given::text_only),
                                           "Decimal text greater than zero; rounded to the book's scale.")},
                      {"source_ref", kString},
                      {"description", kString},
                      {"attachment_ids", kTexts},
                      {"external_doc_ids", kIds},
                  });
}

std::string transfer() {
    Members members = journal_resource_members("transfer_date");
    // Each side adds five members, for "from" those from from_account_id to
    // from_statement_account_kind; note that the last one has no second "account" before
    // "statement". side is turned into a std::string first because two character pointers cannot
    // be joined with +.
    for (const char* side : {"from", "to"})
        members = members + Members{{std::string(side) + "_account_id", kString},
                                    {std::string(side) + "_account_code", kString},
                                    {std::string(side) + "_account_name", kString},
                                    {std::string(side) + "_account_label", kString},
                                    {std::string(side) + "_statement_account_kind",
                                     one_of("bank_asset, credit_card_liability")}};
    return record(std::move(members));
}

// The element of lines in bank_deposit_create_request, which refers to it as
// BankDepositSourceLineInput. Despite its name, account_id also takes a code or an account name.
std::string bank_deposit_source_line_input() {
    return object({"account_id", "amount"},
                  {{"account_id", described(kString, "Asset, liability, equity or revenue account id, code or name.")},
                   {"amount", described(kAmount, "Greater than zero; rounded to the book's scale.")},
                   {"description", kString}});
}

// lines is written out as YAML to carry minItems: 1, which refuses a deposit without source lines.
// The two spaces before the reference indent only its first line, so this relies on ref_to
// returning a single line.
std::string bank_deposit_create_request() {
    return object({"deposit_date", "bank_account", "lines"},
                  {
                      {"deposit_date", kDate},
                      {"posting_date", kDate},
                      {"bank_account", described(kText, "Bank/debit statement account id, code or name.")},
                      {"lines", "type: array\nminItems: 1\nitems:\n  " + ref_to("BankDepositSourceLineInput")},
                      {"source_ref", kString},
                      {"description", kString},
                      {"attachment_ids", kTexts},
                      {"external_doc_ids", kIds},
                  });
}

// The returned counterpart of the input line: it adds the line number and the account's code, name
// and label, and its description may be null where the input has a plain text.
std::string bank_deposit_source_line() {
    return record({{"line_no", kInteger},
                   {"account_id", kString},
                   {"account_code", kString},
                   {"account_name", kString},
                   {"account_label", kString},
                   {"amount", kString},
                   {"description", kNullableString}});
}

// The common journal members with the date as deposit_date, followed by the receiving account and
// the source lines. The lines refer to BankDepositSourceLine, not to the input shape.
std::string bank_deposit() {
    return record(journal_resource_members("deposit_date") + Members{
        {"bank_account_id", kString},
        {"bank_account_code", kString},
        {"bank_account_name", kString},
        {"bank_account_label", kString},
        {"bank_statement_account_kind", kString},
        {"source_summary", kString},
        {"lines", array_of(ref_to("BankDepositSourceLine"))},
    });
}

std::string reconciliation_create_request() {
    return object({"account_id", "statement_date"},
                  {
                      {"account_id", described(kText, "An active bank/debit or credit card statement account.")},
                      {"statement_date", kDate},
                      {"statement_ending_balance",
                       described(kAmount, "In the account's own sign; when absent or blank, the ledger balance plus "
                                          "the unmatched lines.")},
                      {"note", kString},
                  });
}

// statement_ending_balance is always present here, although the request may omit it. Balances and
// amounts are texts while the counts are integers, and completed_at may be null, as a run can have
// the status open.
std::string reconciliation_run() {
    return record({
        {"account_code", kString},
        {"account_id", kString},
        {"account_label", kString},
        {"account_name", kString},
        {"adjusted_statement_balance", kString},
        {"book_id", kString},
        {"completed_at", kNullableDateTime},
        {"created_at", kDateTime},
        {"difference", kString},
        {"id", kString},
        {"ledger_balance", kString},
        {"matched_count", kInteger},
        {"note", kNullableString},
        {"reviewed_exception_amount", kString},
        {"reviewed_exception_count", kInteger},
        {"statement_date", kDate},
        {"statement_ending_balance", kString},
        {"status", one_of("open, completed")},
        {"unmatched_count", kInteger},
    });
}

// One row stands for a line of a journal entry, placed by entry_id and line_no. No member is
// nullable, so every text must have a value, even if it is empty.
std::string bank_account_activity() {
    return record({
        {"account_code", kString},
        {"account_id", kString},
        {"account_label", kString},
        {"account_name", kString},
        {"created_at", kDateTime},
        {"description", kString},
        {"document_label", kString},
        {"entry_id", kString},
        {"id", kString},
        {"line_no", kInteger},
        {"movement", kString},
        {"movement_functional", kString},
        {"posting_date", kDate},
        {"source_ref", kString},
        {"source_type", kString},
        {"status", one_of("posted, reversed")},
    });
}

}  // namespace corvane::bank_shapes
