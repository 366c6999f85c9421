// The named shapes of the published contract, in the contract's order: each with its
// catalog description, or marked contract only when clients cannot fetch it by name.
// Shapes that share members are built from them (schema_members, and the customer/vendor
// and book families); the rest keep their YAML here.
#include "routes/discovery/contract_schemas.h"

#include <optional>
#include <string>
#include <vector>

#include "routes/discovery/admin_console_schemas.h"
#include "routes/discovery/backup_schemas.h"
#include "routes/discovery/bundle_schemas.h"
#include "routes/discovery/bank_line_schemas.h"
#include "routes/discovery/recognition_schedule_schemas.h"
#include "routes/discovery/recurring_template_schemas.h"
#include "routes/discovery/book_schemas.h"
#include "routes/discovery/dashboard_schemas.h"
#include "routes/discovery/fixed_asset_schemas.h"
#include "routes/discovery/party_schemas.h"
#include "routes/discovery/payroll_schemas.h"
#include "routes/discovery/posting_run_schemas.h"
#include "routes/discovery/schema_members.h"
#include "routes/discovery/workspace_tool_schemas.h"

namespace corvane {

namespace contract_schema_table {

using namespace schema_members;
using namespace party_shapes;
using namespace book_shapes;
using namespace run_shapes;
using namespace bank_shapes;
using namespace dashboard_shapes;
using namespace backup_shapes;
using namespace admin_console_shapes;
using namespace workspace_tool_shapes;
using namespace fixed_asset_shapes;
using namespace payroll_shapes;

// Stands in the description place of a shape that clients cannot fetch by name. contract_schemas()
// hands the null on unchanged, so whoever reads a description must test it before treating it as
// text; an empty string would not carry the mark, because its pointer is not null. A marked shape
// still belongs in the table when others point at it: DimensionLink has no description, yet the
// item, inventory and document shapes refer to it by $ref.
constexpr const char* kContractOnly = nullptr;

// A shape as the table keeps it: the body is built once, when the table is first read.
struct TableShape {
    // Only the pointer is kept, never a copy of the text, so a name has to outlive the table. The
    // entries pass string literals, which last as long as the program; the c_str() of a temporary
    // string would dangle once its entry was built. The name is also the last part of
    // '#/components/schemas/...' in the bodies that refer to the shape, so renaming one means
    // changing each $ref, ref_to() and list_of() that spells it.
    const char* name;
    // Kept as a bare pointer under the same lifetime rule as the name. Null here is a value with a
    // meaning, the one kContractOnly gives, and not a forgotten text.
    const char* description;
    // The table owns this text, unlike the name and the description, because most bodies are put
    // together at run time and have no literal to point at. An absent body reaches the readers as
    // a null pointer, while an empty string would reach them as a valid pointer to an empty text,
    // so the two must not be exchanged for each other.
    std::optional<std::string> body;  // nullopt: a placeholder
};

// Makes one table entry. The body is taken by value so that both a raw literal and the temporary
// string returned by a builder such as company() can be passed; a literal is converted to a string
// at the call, a temporary is moved in. The description may be kContractOnly, but the body
// parameter is a plain string, so an entry made here holds a body even when the text is empty.
TableShape shape(const char* name, const char* description, std::string body) {
    // The braces fill the members of TableShape in the order they are declared, so reordering the
    // first two fields there would swap names and descriptions without a compile error, both being
    // const char*. The move hands the text's storage to the optional, which matters for the long
    // YAML bodies; body must not be read after it.
    return {name, description, std::move(body)};
}

// How to authenticate and what each route offers, as the discovery manifest and the API
// index both answer them.
Members discovery_members() {
    // Authentication has to stay the first member: the ServiceSettings entry in build_table()
    // takes its authentication schema with discovery_members().front().schema, by position and not
    // by name. Putting endpoints or a new member ahead of it would compile and quietly publish the
    // wrong shape there. The operations of an endpoint are given by reference, so
    // RouteOperationContract must remain a named shape of the table.
    return {
        {"authentication", record({
                               {"authorities", kIds},
                               {"bootstrap_token_env", kString},
                               {"header_examples", "type: object\nadditionalProperties:\n  type: string"},
                               {"note", kString},
                               {"scopes", kIds},
                               {"type", kString},
                           })},
        {"endpoints", array_of(record({
                          {"operations", array_of(ref_to("RouteOperationContract"))},
                          {"path", kString},
                          {"summary", kString},
                      }))},
    };
}

// Adds the manifest's own seven members to the two shared ones, which gives nine. The names in the
// two lists must not meet, since both end up as keys of one properties mapping. A member that the
// API index should answer too belongs in discovery_members(); one added here shows up in the
// manifest alone.
std::string discovery_manifest() {
    // The nested records describe fixed groups of addresses and steps: entrypoints is one object
    // with five named strings, while learn_how_to_call is an array whose elements carry an integer
    // step beside the method and the path. The openapi member sits inside entrypoints here, but at
    // the top level of the API index, so the two shapes are not interchangeable for a client that
    // looks it up.
    return described_record("The discovery manifest as the service answers it.",
                            discovery_members() + Members{
                                                      {"description", kString},
                                                      {"desktop_shell", kString},
                                                      {"entrypoints", record({
                                                                          {"api_index", kString},
                                                                          {"health", kString},
                                                                          {"openapi", kString},
                                                                          {"route_describer", kString},
                                                                          {"schema_index", kString},
                                                                      })},
                                                      {"learn_how_to_call", array_of(record({
                                                                                {"method", kString},
                                                                                {"path", kString},
                                                                                {"step", kInteger},
                                                                            }))},
                                                      {"mode", kString},
                                                      {"service", kString},
                                                      {"ui_stack", kString},
                                                  });
}

// Built the same way as discovery_manifest(), from the shared members and five of its own, seven
// in all. The change of a shared member is therefore seen in both answers at once, and through the
// authentication member in ServiceSettings as well.
std::string api_index() {
    // The description points readers to endpoints because that list comes from discovery_members()
    // and is not among the names given here. The five members below are plain strings; describe,
    // openapi and schemas do not repeat the nested entrypoints object of the manifest.
    return described_record("The API index as the service answers it; its route list is endpoints.",
                            discovery_members() + Members{
                                                      {"describe", kString},
                                                      {"openapi", kString},
                                                      {"schemas", kString},
                                                      {"summary", kString},
                                                      {"version", kString},
                                                  });
}

// Shapes whose create and patch requests share their members.
std::string book_policy_payload(Payload payload) {
    // The effective version takes its currencies and its fiscal year start, nothing else.
    if (payload == Payload::patch)
        return object({}, {
                              {"functional_currency", kText},
                              {"presentation_currency", kText},
                              {"fiscal_year_start_date", kDate},
                          }) +
               "\n" + at_least_one_of({"functional_currency", "presentation_currency", "fiscal_year_start_date"});
    // A patch has returned above, so this is the create form. Its three required names leave the
    // rest optional, and a single-valued one_of still restricts: accounting_basis takes accrual
    // and nothing else, rounding_mode half_up and nothing else. The year start is a month from 1
    // to 12 here, whereas the patch form takes a full date under another name,
    // fiscal_year_start_date. The numbering policy is an open object; the BookPolicy record tells
    // how later answers give it back as JSON text.
    return request(payload, {"effective_from", "functional_currency", "presentation_currency"},
                   {
                       {"effective_from", kDate},
                       {"effective_to", kNullableDate},
                       {"functional_currency", kText},
                       {"presentation_currency", kText},
                       {"accounting_basis", one_of("accrual")},
                       {"tax_mode", one_of("exclusive, inclusive, none")},
                       {"rounding_mode", one_of("half_up")},
                       {"scale", "type: integer\nminimum: 0\nmaximum: 6"},
                       {"fiscal_year_start_month", "type: integer\nminimum: 1\nmaximum: 12"},
                       {"year_close_mode", one_of("closing_entries, report_time_rollforward")},
                       {"document_sequence_policy",
                        described("type: object\nadditionalProperties: true",
                                  "Kept with the policy as given, for the document numbering of the book's clients.")},
                       {"approved_by", kNullableString},
                       {"change_reason", kNullableString},
                   });
}

// An account's code, type and normal balance are fixed when it is created.
std::string account_payload(Payload payload) {
    // The name is the one member placed before the branch, because both payloads carry it ahead of
    // the others. A patch goes on with just this, so its shape offers no code, type or
    // normal_balance.
    Members members = {{"name", kText}};
    // The create list is rebuilt around the name instead of being extended, which keeps code in
    // front and type and normal_balance behind it. With the five members added in the return
    // statement, a create reads code, name, type, normal_balance, report_category and so on, nine
    // in all; a patch has name and those five, six in all. A member that may change later must go
    // into the shared part, not into this branch.
    if (payload == Payload::create)
        members = Members{{"code", kText}} + members +
                  Members{
                      {"type", one_of("asset, liability, equity, revenue, expense")},
                      {"normal_balance", one_of("debit, credit")},
                  };
    // The same four required names are handed over for both payloads, although a patch has no type
    // or normal_balance member; the payload goes along so that request() can tell the two apart.
    // The code is not in the list, so a create may leave it out. For the two nullable kinds, null
    // and the word none are separate accepted values: a client can send either one, and both must
    // stay allowed for existing bodies to remain valid.
    return request(payload, {"name", "type", "normal_balance", "report_category"},
                   members + Members{
                                 {"report_category", kText},
                                 {"is_contra", kBoolean},
                                 {"control_account_kind",
                                  or_null(one_of("none, receivables, payables, customer_deposits, vendor_advances"))},
                                 {"is_default_control_account", kBoolean},
                                 {"statement_account_kind", or_null(one_of("none, bank_asset, credit_card_liability"))},
                             });
}

// Create and patch have the same six members; the payload matters only to request(), which gets it
// with the required list. A dimension can therefore be renamed, recoded or given another kind or
// scope by a patch as far as the shape goes, in contrast to accounts, whose fixed members are
// absent from the patch.
std::string dimension_payload(Payload payload) {
    // Only the name is listed as required, so code, kind, scope, areas and status can be left out.
    // The areas in applies_to are optional as a whole, but a list that is sent must hold at least
    // one entry: leaving the member out fits the shape, an empty array does not. The two adjacent
    // literals there join into a single enum line, so the space before the first closing quote is
    // part of the YAML and the bracket must close in the second one.
    return request(payload, {"name"},
                   {
                       {"code", kText},
                       {"name", kText},
                       {"kind", one_of("project, department, location, channel, branch, property, custom")},
                       {"assignment_scope", one_of("header, line, both")},
                       {"applies_to", "type: array\nminItems: 1\nitems:\n  type: string\n  enum: [sales, purchases, "
                                      "banking, inventory, payroll, assets, taxes, general_ledger, reporting]"},
                       {"status", one_of("active, inactive")},
                   });
}

// The value's own code, name and status are the whole body, for a create as for a patch. The
// dimension it belongs to is not a member, so a client finds no place for it in this shape,
// although the DimensionValue record answers dimension_id, dimension_code and dimension_name.
std::string dimension_value_payload(Payload payload) {
    // The two status words are the same as in dimension_payload(), but written out separately; a
    // new status for both has to be added in both places. The code is optional on a create too,
    // since only the name is in the required list.
    return request(payload, {"name"}, {{"code", kText}, {"name", kText}, {"status", one_of("active, inactive")}});
}

// An item's type is chosen when it is created; its opening stock is given only then.
std::string item_payload(Payload payload) {
    // Sixteen members are common to both payloads, two of them with a text that depends on the
    // payload. item_type stays in the patch so that a client may send a whole item back, but its
    // description limits it to the type the item already has. unit_of_measure is a plain string on
    // a create, because a blank one counts as absent there and becomes unit; a patch has no such
    // default and uses kText, as name does. A sales price keeps 2 places and a purchase cost 4, so
    // 12.3456 survives whole only as a cost.
    Members members = {
        {"item_type", payload == Payload::create
                          ? one_of("service, non_inventory, inventory")
                          : described(one_of("service, non_inventory, inventory"), "Only the item's own type is accepted.")},
        {"code", described(kText, "Upper-cased on write; unique in the book ignoring ASCII case.")},
        {"sku", described(kText, "Inventory items only; stands in for code and must equal it when both are given.")},
        {"name", kText},
        {"unit_of_measure", payload == Payload::create ? described(kString, "unit when absent or blank.") : kText},
        {"status", one_of("active, inactive, archived")},
        {"description", kNullableString},
        {"sales_account_id", described(kNullableString, "Account id, code or name of a revenue account.")},
        {"purchase_account_id",
         described(kNullableString, "Account id, code or name of an expense or asset business account.")},
        {"inventory_account_id", described(kNullableString, "Account id, code or name of an asset account.")},
        {"cogs_account_id", described(kNullableString, "Account id, code or name of an expense account.")},
        {"sales_tax_code_id", kNullableString},
        {"purchase_tax_code_id", kNullableString},
        {"sales_unit_price", described(or_null(kNonNegativeAmount), "Decimal, zero or positive, kept at 2 places.")},
        {"purchase_unit_cost", described(or_null(kNonNegativeAmount), "Decimal, zero or positive, kept at 4 places.")},
        {"default_dimensions", kNullableDimensionLinks},
    };
    // The opening stock is added at the end of the common list, which makes eighteen members for a
    // create against sixteen for a patch. Leaving the two out of the patch shape is what keeps
    // quantity and cost changes on the inventory movement requests, such as
    // InventoryAdjustmentRequest and InventoryRevalueRequest. Moving them into the common list
    // would advertise a direct edit of stock figures.
    if (payload == Payload::create)
        members =
            members +
            Members{
                {"quantity_on_hand",
                 described(kAmount, "Inventory items only; the opening quantity, kept at 4 places; posts nothing.")},
                {"unit_cost", described(kAmount, "Inventory items only; the opening unit cost, kept at 4 places.")},
            };
    // Neither code nor sku is required, in keeping with their descriptions: on an inventory item
    // the sku can stand in for the code. The shape cannot say in this form that the two must be
    // equal when both are sent, so that rule is given in words on the sku member.
    return request(payload, {"item_type", "name"}, members);
}

// A journal entry line as a request gives it. A validation takes any decimal amounts and
// reports what the posting would refuse; a posting refuses a negative one or one beyond the
// ledger's range.
std::string entry_line(bool validating) {
    // The conversion to std::string gives both arms of the conditional one type, as ledger_money()
    // returns its own text. The same amount schema is then used for the four debit and credit
    // members, so they cannot drift apart within one shape. For a validation it is the open
    // decimal, which lets a client send a wrong figure and get it reported instead of having the
    // body refused by the schema.
    const std::string amount = validating ? std::string(kAmount) : ledger_money(Sign::non_negative);
    // A view is enough here because both texts are literals and outlive the call; a view of a
    // temporary string would dangle before its use below. The wording follows the choice of schema
    // above and must change together with it: a validation body with a debit of -5 fits the shape
    // and gets an error in the answer, while a posting body with it does not fit.
    const std::string_view amount_text =
        validating ? "Any decimal; a negative one is reported as the posting would refuse it." : "Zero or more.";
    return R"yaml(type: object
required: [account_id, source_currency, exchange_rate]
properties:
  line_no:
    type: integer
  account_id:
    type: string
    minLength: 1
    pattern: "[^\\x09-\\x0d\\x20\\x85\\xa0\u1680\u2000-\u200a\u2028\u2029\u202f\u205f\u3000]"
  description:
    type: string
    nullable: true
  source_currency:
    type: string
    minLength: 1
    pattern: "[^\\x09-\\x0d\\x20\\x85\\xa0\u1680\u2000-\u200a\u2028\u2029\u202f\u205f\u3000]"
  exchange_rate:
)yaml" + (validating ? indented_member(kAmount, "Any decimal; a rate the posting would refuse is reported.")
                     : indent_lines(exchange_rate(), 4)) + R"yaml(
  debit_source:
)yaml" + indented_member(amount, amount_text) + R"yaml(
  credit_source:
)yaml" + indented_member(amount, amount_text) + R"yaml(
  debit_functional:
)yaml" + indented_member(amount, amount_text) + R"yaml(
  credit_functional:
)yaml" + indented_member(amount, amount_text) + R"yaml(
  tax_code_id:
    type: string
    nullable: true
  tax_amount_override:
    type: [string, number]
    pattern: ^[-+]?[0-9]+(\.[0-9]+)?$
    nullable: true
  tax_override_reason:
    type: string
    nullable: true
  tax_claimable_ratio:
    type: [string, number]
    pattern: ^[-+]?[0-9]+(\.[0-9]+)?$
    nullable: true
  tax_detail:
    nullable: true
    $ref: '#/components/schemas/DocumentTaxDetailInput'
  dimensions:
    type: array
    items:
      $ref: '#/components/schemas/DimensionLink')yaml";
}

// A journal entry as a request gives it, to post, update or validate.
Members entry_payload_members(bool validating = false) {
    // One member list serves posting, updating and validating; the flag changes nothing but the
    // line shape that lines refers to. An entry needs at least two lines in either form, as one
    // line alone cannot balance a debit with a credit. The two spaces after the last line break
    // put the reference below items, so the text of ref_to() has to be a single line here. Both
    // line names must stay in the table, or the reference leads nowhere.
    return {
        {"transaction_date", kDate},
        {"posting_date", kDate},
        {"source_type", kText},
        {"source_ref", kText},
        {"description", kText},
        {"document_number", kNullableString},
        {"attachment_ids", kTexts},
        {"external_doc_ids", kTexts},
        {"lines", "type: array\nminItems: 2\nitems:\n  " + ref_to(validating ? "EntryValidationLine" : "EntryLine")},
    };
}

// The table uses this for EntryCreateRequest and for EntryUpdateRequest alike. An update is
// therefore described as a complete entry, with the same required members as a new one, and not as
// a patch of single members. EntryBatchRequest points at EntryCreateRequest, so a change here
// reaches batches as well.
std::string entry_request() {
    // Six of the nine members are required; document_number, attachment_ids and external_doc_ids
    // are left out of the list and stay optional. The names are matched by spelling with those in
    // entry_payload_members(), so renaming a member there means renaming it here too. The default
    // argument selects the strict line shape, EntryLine.
    return object({"transaction_date", "posting_date", "source_type", "source_ref", "description", "lines"},
                  entry_payload_members());
}

// A line's tax detail as an entry request gives it: the figures the posting needs, the rest
// worked out from them; decimals as JSON strings or numbers.
std::string tax_detail_input() {
    // Takes the same twelve names as DocumentTaxDetail, but where that answer requires all of
    // them, this one requires four. The tax account, the treatment and the ratio have their
    // fallback in the description; with no ratio, for example, the factor 1 applies. Amounts that
    // can be worked out also take null, so a client may send an earlier answer back with nulls in
    // it. Making another member required here would break clients that rely on the defaults.
    return object({"tax_code_id", "subtotal_amount", "settlement_tax_amount", "gross_amount"},
                  {
                      {"tax_code_id", kString},
                      {"tax_account_id", described(kString, "The primary component's account when absent.")},
                      {"treatment", described(kString, "out_of_scope when absent.")},
                      {"subtotal_amount", kAmount},
                      {"tax_amount", or_null(kAmount)},
                      {"claimable_tax_amount", or_null(kAmount)},
                      {"settlement_tax_amount", kAmount},
                      {"gross_amount", kAmount},
                      {"tax_amount_override", or_null(kAmount)},
                      {"tax_override_reason", kNullableString},
                      {"tax_claimable_ratio", described(or_null(kAmount), "1 when absent.")},
                      {"components", array_of(ref_to("DocumentTaxComponentInput"))},
                  });
}

// The sales and purchase rules as tax-code requests give them: the reader fills in what is absent.
#define NB_PATTERN CORVANE_NON_BLANK_PATTERN
// Returns two finished members, not a whole schema, for the tax-code create and patch shapes to
// insert among their properties. In a rule, an empty object fits the second anyOf branch, since
// properties checks only what is present, and counts as out_of_scope. Treatment standard without
// components fits neither branch: the first lacks a required member, the second does not list the
// treatment. The rate carries two limits because minimum applies to JSON numbers and pattern to
// strings: -5 fails the one, "-5" the other, and "+7.25" passes.
std::string tax_rule_inputs() {
    // The treatment says whether the rule taxes through components: those that do need at
    // least one, the others none.
    const std::string rule = R"yaml(    type: object
    nullable: true
    description: Null clears the rule; treatment is out_of_scope when absent.
    allOf:
      - anyOf:
          - required: [treatment, components]
            properties:
              treatment:
                type: string
                enum: [standard, reverse_charge, withholding, custom]
              components:
                minItems: 1
                description: At least one component.
          - properties:
              treatment:
                type: string
                enum: [zero_rated, exempt, out_of_scope]
              components:
                maxItems: 0
                description: None.
    properties:
      treatment:
        type: string
        enum: [standard, zero_rated, exempt, out_of_scope, reverse_charge, withholding, custom]
        description: Letter case is ignored.
      components:
        type: array
        items:
          type: object
          required: [code, name, rate, account_id]
          properties:
            code:
              type: string
              minLength: 1
              pattern: )yaml" NB_PATTERN R"yaml(
              description: Upper-cased; unique within the rule.
            name:
              type: string
              minLength: 1
              pattern: )yaml" NB_PATTERN R"yaml(
            rate:
              type: [string, number]
              minimum: 0
              pattern: ^\+?[0-9]+(\.[0-9]+)?$
              description: Zero or more; kept at 4 places.
            account_id:
              type: string
              minLength: 1
              pattern: )yaml" NB_PATTERN R"yaml(
              description: An asset or liability account of the book.
            compound_on:
              type: string
              enum: [net, net_plus_prior_additive_tax]
              description: net when absent; letter case is ignored.
            settlement_effect:
              type: string
              enum: [add, deduct, none]
              description: add when absent; letter case is ignored.
)yaml";
    // The keys stand two spaces in and the rule text four, the depth of a member under a
    // properties line at the left edge; inserting the result anywhere deeper would break the
    // nesting. The rule ends with a line break, which is why the second key can follow directly
    // and why the literals after the call in the table start with the status key and not with an
    // empty line. Sales and purchase use the same text, so a rule for one direction alone would
    // need a text of its own.
    return "  sales_rule:\n" + rule + "  purchase_rule:\n" + rule;
}
#undef NB_PATTERN

// The element shape for components in tax_detail_input(), published as DocumentTaxComponentInput.
// It has the same ten names as the answered DocumentTaxComponent, so a client can build one from
// the other, but it is looser: account_type is any string here and one of asset or liability in
// the answer.
std::string tax_component_input() {
    // Eight of the ten members are required. The two that are missing from the list are those with
    // a default in their description: compound_on falls back to net and settlement_effect to add.
    // If one of them were made required, its default would no longer be reachable; if a required
    // one were dropped from the list, it would need a stated default in the same way.
    return object({"code", "name", "rate", "account_id", "account_type", "base_amount", "tax_amount", "claimable_amount"},
                  {
                      {"code", kString},
                      {"name", kString},
                      {"rate", kAmount},
                      {"account_id", kString},
                      {"account_type", kString},
                      {"compound_on", described(kString, "net when absent.")},
                      {"settlement_effect", described(kString, "add when absent.")},
                      {"base_amount", kAmount},
                      {"tax_amount", kAmount},
                      {"claimable_amount", kAmount},
                  });
}

// One row of a report envelope; each report writes rows of one or two of these forms.
std::string report_row() {
    // The three members that a statement line carries whatever kind of line it is. They are kept
    // apart so that the required list of the statement form further down can name exactly these,
    // while the amounts and account members added to them there stay optional.
    const Members statement_line = {
        {"line", kString},
        {"label", kString},
        {"row_kind", kString},
    };
    // Six forms are written here, and the vector is left non-const because the payroll forms are
    // added below. The totals row of the trial balance is told from an account row by its code,
    // which can be nothing but TOTAL. Figures are strings in all six forms, and level is the one
    // integer. The statement form uses object() with a required list, since a heading has no
    // amount, and passes its two merged lists through sorted(), because their names interleave:
    // label and line belong between current and previous.
    std::vector<std::string> rows = {
        described_record("An account of the trial balance.", {
                                                                 {"account_id", kString},
                                                                 {"code", kString},
                                                                 {"name", kString},
                                                                 {"type", kString},
                                                                 {"debit_balance", kString},
                                                                 {"credit_balance", kString},
                                                                 {"net", kString},
                                                             }),
        described_record("The totals of the trial balance.", {
                                                                  {"code", one_of("TOTAL")},
                                                                  {"debit_balance", kString},
                                                                  {"credit_balance", kString},
                                                              }),
        described_record("An account of the balance sheet.", {
                                                                 {"code", kString},
                                                                 {"name", kString},
                                                                 {"type", kString},
                                                                 {"amount", kString},
                                                             }),
        described_record("A total line of the balance sheet.", {{"line", kString}, {"amount", kString}}),
        described_record("An aging bucket.", {{"bucket", kString}, {"ar", kString}, {"ap", kString}, {"net", kString}}),
        // Statement lines: a section heading has no amount, the cash flow and equity lines
        // one amount, the income statement the current and previous amounts and, on an
        // account line, the account.
        object({"label", "line", "row_kind"}, sorted(statement_line + Members{
                                                                        {"account_code", kString},
                                                                        {"account_name", kString},
                                                                        {"amount", kString},
                                                                        {"current", kString},
                                                                        {"level", kInteger},
                                                                        {"previous", kString},
                                                                        {"report_category", kString},
                                                                    })),
    };
    // The payroll reports describe their own rows, and a form added there reaches ReportRow
    // without a change here. The loop variable is a reference to a non-const string so that the
    // move takes over the text instead of copying it; the elements are empty or unspecified
    // afterwards and must not be read again. This has to run before the forms are joined in the
    // next step, or payroll rows would be missing from the shape.
    for (std::string& row : payroll_report_rows()) rows.push_back(std::move(row));
    // The forms are offered as alternatives of which a row has to fit at least one, not exactly
    // one. That matters because they overlap: a row with line and amount, for instance, uses names
    // that the statement form knows too. A row therefore does not announce its form, and a client
    // tells it by the members it finds.
    return any_of(rows);
}

// Opening balances post one entry dated at the opening date; its source is the book's own.
std::string opening_balance_request() {
    // Smaller than entry_request(): there is no transaction_date, source_type or source_ref,
    // because the date is opening_date and the source is not the client's to give. Only the date
    // and the lines are required. The lines use the posting form EntryLine and need at least two,
    // the same minimum as in entry_payload_members(); that text is written out again here, so a
    // change of the minimum has to be made in both places.
    return object({"opening_date", "lines"},
                  {
                      {"opening_date", kDate},
                      {"posting_date", described(kDate, "The opening date when absent; never before it.")},
                      {"description", described(kString, "Opening balance entry when absent.")},
                      {"document_number", kNullableString},
                      {"attachment_ids", kTexts},
                      {"external_doc_ids", kTexts},
                      {"lines", "type: array\nminItems: 2\nitems:\n  " + ref_to("EntryLine")},
                  });
}

// A stored entry by its id, or a full entry.
Members entry_validation_members() { return Members{{"entry_id", kString}} + entry_payload_members(true); }

// Runs the builders and gathers their texts into one vector; the static in contract_schemas()
// calls it a single time. Entries follow the contract's order, so a new shape goes where the
// contract has it and not at the end. A name used in a $ref, by ref_to() or by list_of() needs an
// entry of its own: list_of("Item") relies on Item. The braces form an initializer list whose
// elements are copied into the vector, so the texts exist twice until the function returns.
std::vector<TableShape> build_table() {
    // The two sides let one builder write both halves of a pair: document(sales) is Invoice and
    // document(purchases) is Bill, cash_movement() gives Receipt and Payment, refund() the two
    // refunds. A change in such a builder alters both published shapes, and passing the wrong side
    // still compiles. apply_workspace() also takes the names of its two row shapes as text, which
    // must match the contract-only entries that follow it, such as ApplyArWorkspaceInvoice.
    const PartySide& sales = sales_side();
    const PartySide& purchases = purchase_side();
    // Bodies start at the left edge, because their spaces are YAML nesting and not source layout;
    // hence the formatter is switched off. Where a helper's text is inserted, the literal before
    // it ends with a line break and the next one opens with one. In DocumentInputLine, a line
    // without amount_total needs a quantity and a unit price that stay above zero at 4 places:
    // 0.00005 rounds to 0.0001 and is accepted, 0.00004 is not. The minimum checks numbers and the
    // pattern strings, so the two must be changed together.
    return {
        // clang-format off
    shape("HealthResponse", "Health response envelope", R"yaml(type: object
required: [ok, service, version, mode]
properties:
  ok:
    type: boolean
  service:
    type: string
  version:
    type: string
  mode:
    type: string
  runtime_folder_problems:
    type: array
    description: Present only while a runtime folder is not the folder the service started with and not one it takes as its own; the writes into that folder are refused, and only those.
    items:
      type: object
      required: [folder, path, problem]
      properties:
        folder:
          type: string
          description: Its name below the runtime root; empty for the root itself.
        path:
          type: string
          description: Its path, hidden unless local paths are exposed.
        problem:
          type: string
      additionalProperties: false
additionalProperties: true)yaml"),
    shape("DiscoveryManifest", "Top-level discovery manifest", discovery_manifest()),
    shape("DashboardSnapshot", "Desktop dashboard snapshot", dashboard_snapshot()),
    shape("DashboardComparisonSnapshot", kContractOnly, dashboard_comparison_snapshot()),
    shape("DashboardTrendPoint", kContractOnly, dashboard_trend_point()),
    shape("DashboardCashTrendPoint", kContractOnly, dashboard_cash_trend_point()),
    shape("DashboardExpensePoint", kContractOnly, dashboard_expense_point()),
    shape("SchemaMigrationRecord", "Applied schema migration record", schema_migration_record()),
    shape("ServiceSettings", "Service settings with authentication details",
          service_settings(discovery_members().front().schema)),
    shape("AppStorageBucket", "Storage usage of one local data bucket", app_storage_bucket()),
    shape("AppStorageStatus", "Local storage status by bucket", app_storage_status()),
    shape("SearchIndexStatus", "Global search index status", search_index_status()),
    shape("GlobalSearchResult", "One global search hit", global_search_result()),
    shape("GlobalSearchResultList", "Global search result list response", global_search_result_list()),
    shape("ApiTokenRecord", "API token record without its secret", R"yaml(type: object
required: [approval_grants, authority, created_at, id, is_bootstrap, is_current, label, last_used_at, principal_id, profile, scopes, status, updated_at]
properties:
  approval_grants:
    type: array
    items:
      type: string
  authority:
    type: array
    items:
      type: string
  created_at:
    type: string
    format: date-time
  id:
    type: string
  is_bootstrap:
    type: boolean
  is_current:
    type: boolean
  label:
    type: string
  last_used_at:
    type: string
    format: date-time
    nullable: true
  principal_id:
    type: string
  profile:
    type: string
  scopes:
    type: array
    items:
      type: string
  status:
    type: string
  updated_at:
    type: string
    format: date-time
additionalProperties: true)yaml"),
    shape("ApiTokenList", "API token list response", list_of("ApiTokenRecord", Page::optional)),
    shape("ApiTokenCreateRequest", "Create-api-token payload", R"yaml(type: object
required: [label, principal_id, preset]
description: The preset alone gives the token its scopes and authority; a body that names scopes or authority is refused.
properties:
  label:
    type: string
    minLength: 1
  principal_id:
    type: string
    minLength: 1
  preset:
    type: string
    enum: [owner, bookkeeper, maker, approver]
    description: Also taken in any letter case.)yaml"),
    shape("ApiTokenCreateResult", "Created API token with one-time secret", R"yaml(type: object
required: [token]
properties:
  secret:
    type: string
    description: The token's secret, shown once; a replay of the same request answers without it.
  token:
    $ref: '#/components/schemas/ApiTokenRecord')yaml"),
    shape("RetentionPolicy", "Local data retention policy", retention_policy()),
    shape("CleanupPreviewRequest", "Cleanup-preview payload", cleanup_preview_request()),
    shape("CleanupPreviewResult", "Cleanup preview summary with eligible records by category", cleanup_preview_result()),
    shape("CleanupResult", "Cleanup result", cleanup_result()),
    shape("FileCleanupRequest", "File-cleanup payload", file_cleanup_request()),
    shape("FileCleanupResult", "File-cleanup result", file_cleanup_result()),
    shape("DatabaseMaintenanceRequest", "Database-maintenance payload", database_maintenance_request()),
    shape("DatabaseMaintenanceResult", "Database-maintenance result", database_maintenance_result()),
    shape("SearchIndexRebuildRequest", "Search-index-rebuild payload", search_index_rebuild_request()),
    shape("SearchIndexRebuildResult", "Search-index-rebuild result", search_index_rebuild_result()),
    shape("BackupResult", "Backup result", backup_result()),
    shape("BackupCreateRequest", "Create-backup payload", backup_create_request()),
    shape("BackupInventoryItem", "One backup snapshot in the inventory", backup_inventory_item()),
    shape("BackupSettings", "Backup-settings record", backup_settings()),
    shape("BackupSettingsUpdateRequest", "Backup-settings-update payload", backup_settings_update_request()),
    shape("BackupCenterStatus", "Backup center status with snapshots and safety copies", backup_center_status()),
    shape("BackupDeleteRequest", "Backup-delete payload", backup_delete_request()),
    shape("BackupDeleteResult", "Backup-delete result", backup_delete_result()),
    shape("CloudSyncRecord", "Cloud-sync record", cloud_sync_record()),
    shape("CloudSyncStatus", "Cloud-sync-status record", cloud_sync_status()),
    shape("CloudSyncConfigRequest", "Cloud-sync-config payload", cloud_sync_config_request()),
    shape("CloudSyncRunRequest", "Cloud-sync-run payload", cloud_sync_run_request()),
    shape("CloudSyncRunResult", "Cloud-sync-run result", cloud_sync_run_result()),
    shape("BookExportRequest", "Book-export payload", bundle_shapes::book_export_request()),
    shape("BookExportResult", "Book-export result", bundle_shapes::book_export_result()),
    shape("DesktopViewExportRequest", "Desktop-view-export payload", bundle_shapes::desktop_view_export_request()),
    shape("DesktopViewExportResult", "Desktop-view-export result", bundle_shapes::desktop_view_export_result()),
    shape("ImportBookPreviewRequest", "Import-book-preview payload", bundle_shapes::import_book_request()),
    shape("ImportBookPreviewResult", "Import-book-preview result", bundle_shapes::import_book_preview_result()),
    shape("ImportBookRequest", "Import-book payload", bundle_shapes::import_book_request()),
    shape("ImportBookResult", "Import-book result", bundle_shapes::import_book_result()),
    shape("RestorePreviewRequest", "Restore-preview payload", restore_preview_request()),
    shape("RestorePreviewResult", "Restore-preview result", restore_preview_result()),
    shape("RestoreResult", "Restore result", restore_result()),
    shape("ApiIndex", "Versioned API index", api_index()),
    shape("SchemaIndex", "Schema catalog list", R"yaml(type: object
required: [items]
properties:
  items:
    type: array
    items:
      type: object
      required: [description, name, path]
      properties:
        description:
          type: string
        name:
          type: string
        path:
          type: string)yaml"),
    shape("SchemaDefinition", "One schema descriptor", R"yaml(type: object
required: [canonical_contract, description, name, openapi_ref, schema_format, schema_yaml]
properties:
  canonical_contract:
    type: string
  description:
    type: string
  name:
    type: string
  openapi_ref:
    type: string
  schema_format:
    type: string
  schema_yaml:
    type: string)yaml"),
    shape("RouteDescription", "One route contract descriptor", R"yaml(type: object
required: [learn_sequence, matched_route, operations, path, summary]
properties:
  learn_sequence:
    type: array
    items:
      type: string
  matched_route:
    type: string
  operations:
    type: array
    items:
      $ref: '#/components/schemas/RouteOperationContract'
  path:
    type: string
  summary:
    type: string)yaml"),
    shape("RouteOperationContract", "One operation contract inside a route description", R"yaml(type: object
required: [method, response_schema]
properties:
  allows_local_bootstrap:
    type: boolean
  approval_requirement:
    $ref: '#/components/schemas/RouteApprovalRequirement'
  method:
    type: string
    enum: [GET, POST, PATCH]
  path_params:
    type: array
    items:
      $ref: '#/components/schemas/RoutePathParameter'
  query_params:
    type: array
    items:
      $ref: '#/components/schemas/RouteQueryParameter'
  request_schema:
    type: string
  required_headers:
    type: array
    items:
      type: string
  required_scope:
    type: string
    enum: [read, draft_write, post, admin]
  required_token_authority:
    type: string
    enum: [maker, approver]
  response_schema:
    type: string)yaml"),
    shape("RoutePathParameter", "One path parameter of a route contract", R"yaml(type: object
required: [in, name, required, type]
properties:
  in:
    type: string
    enum: [path]
  name:
    type: string
  required:
    type: boolean
  type:
    type: string)yaml"),
    shape("RouteQueryParameter", "One query parameter of a route contract", R"yaml(type: object
required: [name, required, type]
properties:
  description:
    type: string
  enum:
    type: array
    items:
      type: string
  format:
    type: string
  maximum:
    type: integer
  min_length:
    type: integer
  minimum:
    type: integer
  name:
    type: string
  required:
    type: boolean
  type:
    type: string)yaml"),
    shape("RouteApprovalRequirement", "Approval requirement of a route contract", R"yaml(type: object
required: [field, notes, required]
properties:
  field:
    type: string
  notes:
    type: string
  required:
    type: boolean)yaml"),
    shape("OpenApiDocument", "Checked-in OpenAPI YAML document", R"yaml(type: string
description: The full OpenAPI 3.1 YAML document returned by /v1/openapi and /v1/openapi.yaml.)yaml"),
    shape("CursorPage", "Cursor pagination metadata envelope", R"yaml(type: object
required: [mode, limit, returned, has_more, next_cursor, snapshot, total_count]
properties:
  mode:
    type: string
    enum: [cursor]
  limit:
    type: integer
  returned:
    type: integer
  has_more:
    type: boolean
  next_cursor:
    type: string
    nullable: true
  snapshot:
    type: string
  total_count:
    type: integer)yaml"),
    shape("ErrorResponse", kContractOnly, R"yaml(type: object
required: [error]
properties:
  error:
    type: object
    required: [code, message]
    properties:
      code:
        type: string
        description: >-
          A stable error code. Clients commonly branch on VALIDATION_FAILED, ENTRY_NOT_BALANCED_SOURCE, ENTRY_NOT_BALANCED_FUNCTIONAL, PERIOD_CLOSED, PERIOD_SOFT_CLOSED, POLICY_NOT_FOUND, POLICY_AMBIGUOUS, ACCOUNT_INACTIVE, DOCUMENT_SEQUENCE_CONFLICT, IDEMPOTENCY_CONFLICT, REVERSAL_NOT_ALLOWED, FX_RATE_REQUIRED and DELETE_CONFLICT; the service sends other codes as well, such as BOOK_NOT_FOUND, SCHEMA_NOT_FOUND, NOT_IMPLEMENTED and INTERNAL_ERROR.
      message:
        type: string
      details:
        type: array
        items:
          $ref: '#/components/schemas/ValidationError')yaml"),
    shape("ValidationError", kContractOnly, R"yaml(type: object
required: [field_path, code, message]
properties:
  field_path:
    type: string
  code:
    type: string
  message:
    type: string)yaml"),
    shape("Company", "Company record", company()),
    shape("CompanyCreateRequest", "Create-company payload", company_payload(Payload::create)),
    shape("CompanyPatchRequest", "Update-company payload", company_payload(Payload::patch)),
    shape("CompanyListResponse", "Company list response", list_of("Company")),
    shape("BookCreateRequest", "Create-book payload for POST /v1/books", book_create_request()),
    shape("Book", "Book record", book()),
    shape("BookListResponse", "Book list response", list_of("Book")),
    shape("BookPresetAccountSpec", "Account added by a book preset", book_preset_account_spec()),
    shape("BookPresetDimensionSpec", "Dimension added by a book preset", book_preset_dimension_spec()),
    shape("BookPresetReportViewSpec", "Report view added by a book preset", book_preset_report_view_spec()),
    shape("BookPresetDefinition", "One built-in book preset", book_preset_definition()),
    shape("BookPresetApplication", "Applied book preset record", book_preset_application()),
    shape("BookPresetCatalog", "Built-in book preset catalog", book_preset_catalog()),
    shape("BookPresetApplyRequest", "Apply-book-preset payload", object({"preset_id"}, {{"preset_id", one_of(kPresetNames)}})),
    shape("BookPresetApplyResult", "Book preset application result", book_preset_apply_result()),
    shape("BookReplaceRequest", "Replace-book payload", R"yaml(type: object
required: [code, name]
properties:
  code:
    type: string
    minLength: 1
    pattern: "[^\\x09-\\x0d\\x20\\x85\\xa0\u1680\u2000-\u200a\u2028\u2029\u202f\u205f\u3000]"
  name:
    type: string
    minLength: 1
    pattern: "[^\\x09-\\x0d\\x20\\x85\\xa0\u1680\u2000-\u200a\u2028\u2029\u202f\u205f\u3000]"
  copy_policy:
    type: [boolean, string]
  copy_latest_fiscal_year:
    type: [boolean, string])yaml"),
    shape("BookReplaceResult", "Book replacement result with archived and new book", book_replace_result()),
    shape("BookStatusPatchRequest", "Update-book-status payload", R"yaml(type: object
required: [status]
properties:
  status:
    type: string
    enum: [active, archived])yaml"),
    shape("BookSettingsPatchRequest", "Update-book-settings payload", book_settings_patch_request()),
    shape("BookPolicyCreateRequest", "Create-book-policy payload", book_policy_payload(Payload::create)),
    shape("BookPolicyPatchRequest", "Update-book-policy payload", book_policy_payload(Payload::patch)),
    shape("BookPolicy", "Book policy version record", R"yaml(type: object
required: [accounting_basis, approved_by, book_id, change_reason, created_at, document_sequence_policy, effective_from, effective_to, fiscal_year_start_month, functional_currency, id, presentation_currency, rounding_mode, scale, tax_mode, year_close_mode]
properties:
  accounting_basis:
    type: string
  approved_by:
    type: string
    nullable: true
  book_id:
    type: string
  change_reason:
    type: string
    nullable: true
  created_at:
    type: string
    format: date-time
  document_sequence_policy:
    type: [string, object]
    nullable: true
    additionalProperties: true
    description: The create answer holds the object as given; every later answer holds the stored JSON text.
  effective_from:
    type: string
    format: date
  effective_to:
    type: string
    nullable: true
  fiscal_year_start_month:
    type: integer
  functional_currency:
    type: string
  id:
    type: string
  presentation_currency:
    type: string
  rounding_mode:
    type: string
  scale:
    type: integer
  tax_mode:
    type: string
  year_close_mode:
    type: string
additionalProperties: true)yaml"),
    shape("BookPolicyList", "Book policy version list response", list_of("BookPolicy")),
    shape("AccountCreateRequest", "Create-account payload", account_payload(Payload::create)),
    shape("AccountPatchRequest", "Update-account payload", account_payload(Payload::patch)),
    shape("Account", "Chart-of-accounts record", R"yaml(type: object
required: [book_id, code, control_account_kind, created_at, id, is_contra, is_default_control_account, name, normal_balance, report_category, statement_account_kind, status, type, updated_at]
properties:
  book_id:
    type: string
  code:
    type: string
  control_account_kind:
    type: string
  created_at:
    type: string
    format: date-time
  id:
    type: string
  is_contra:
    type: boolean
  is_default_control_account:
    type: boolean
  name:
    type: string
  normal_balance:
    type: string
  report_category:
    type: string
  statement_account_kind:
    type: string
  status:
    type: string
  type:
    type: string
  updated_at:
    type: string
    format: date-time
  statement_line_count:
    type: integer
  unmatched_statement_line_count:
    type: integer
  current_balance:
    type: string
    description: The balance of the account's posted lines, in its normal direction; given by the account read, the banking view and the status changes.
additionalProperties: true)yaml"),
    shape("AccountList", "Chart-of-accounts list response", list_of("Account")),
    shape("DimensionCreateRequest", "Create-dimension payload", dimension_payload(Payload::create)),
    shape("DimensionPatchRequest", "Update-dimension payload", dimension_payload(Payload::patch)),
    shape("Dimension", "Dimension record", R"yaml(type: object
required: [active_value_count, applies_to, assignment_scope, book_id, code, created_at, id, kind, name, status, total_value_count, updated_at]
properties:
  active_value_count:
    type: integer
  applies_to:
    type: array
    items:
      type: string
  assignment_scope:
    type: string
  book_id:
    type: string
  code:
    type: string
  created_at:
    type: string
    format: date-time
  id:
    type: string
  kind:
    type: string
  name:
    type: string
  status:
    type: string
  total_value_count:
    type: integer
  updated_at:
    type: string
    format: date-time
additionalProperties: true)yaml"),
    shape("DimensionList", "Dimension list response", list_of("Dimension")),
    shape("DimensionValueCreateRequest", "Create-dimension-value payload", dimension_value_payload(Payload::create)),
    shape("DimensionValuePatchRequest", "Update-dimension-value payload", dimension_value_payload(Payload::patch)),
    shape("DimensionValue", "Dimension-value record", R"yaml(type: object
required: [book_id, code, created_at, dimension_code, dimension_id, dimension_name, dimension_status, id, name, status, tagged_line_count, updated_at]
properties:
  book_id:
    type: string
  code:
    type: string
  created_at:
    type: string
    format: date-time
  dimension_code:
    type: string
    nullable: true
  dimension_id:
    type: string
    nullable: true
  dimension_name:
    type: string
    nullable: true
  dimension_status:
    type: string
    nullable: true
  id:
    type: string
  name:
    type: string
  status:
    type: string
  tagged_line_count:
    type: integer
  updated_at:
    type: string
    format: date-time
additionalProperties: true)yaml"),
    shape("DimensionValueList", "Dimension value list response", list_of("DimensionValue")),
    shape("DimensionLink", kContractOnly, R"yaml(type: object
required: [dimension_id, dimension_value_id]
properties:
  dimension_id:
    type: string
    minLength: 1
    pattern: "[^\\x09-\\x0d\\x20\\x85\\xa0\u1680\u2000-\u200a\u2028\u2029\u202f\u205f\u3000]"
  dimension_code:
    type: string
  dimension_name:
    type: string
  dimension_value_id:
    type: string
    minLength: 1
    pattern: "[^\\x09-\\x0d\\x20\\x85\\xa0\u1680\u2000-\u200a\u2028\u2029\u202f\u205f\u3000]"
  dimension_value_code:
    type: string
  dimension_value_name:
    type: string)yaml"),
    shape("CustomerCreateRequest", "Create-customer payload", counterparty_payload(sales, Payload::create)),
    shape("CustomerPatchRequest", "Update-customer payload", counterparty_payload(sales, Payload::patch)),
    shape("CustomerMergeRequest", "Merge-customer payload", R"yaml(type: object
required: [source_customer_id]
properties:
  source_customer_id:
    type: string
    minLength: 1
    pattern: "[^\\x09-\\x0d\\x20\\x85\\xa0\u1680\u2000-\u200a\u2028\u2029\u202f\u205f\u3000]")yaml"),
    shape("Customer", "Customer record", counterparty(sales)),
    shape("CustomerList", "Customer list response", list_of("Customer")),
    shape("CustomerMergeResponse", "Customer merge result", counterparty_merge_result(sales)),
    shape("VendorCreateRequest", "Create-vendor payload", counterparty_payload(purchases, Payload::create)),
    shape("VendorPatchRequest", "Update-vendor payload", counterparty_payload(purchases, Payload::patch)),
    shape("VendorMergeRequest", "Merge-vendor payload", R"yaml(type: object
required: [source_vendor_id]
properties:
  source_vendor_id:
    type: string
    minLength: 1
    pattern: "[^\\x09-\\x0d\\x20\\x85\\xa0\u1680\u2000-\u200a\u2028\u2029\u202f\u205f\u3000]")yaml"),
    shape("Vendor", "Vendor record", counterparty(purchases)),
    shape("VendorList", "Vendor list response", list_of("Vendor")),
    shape("VendorMergeResponse", "Vendor merge result", counterparty_merge_result(purchases)),
    shape("ItemCreateRequest", "Create-item payload", item_payload(Payload::create)),
    shape("ItemPatchRequest", "Update-item payload", item_payload(Payload::patch)),
    shape("Item", "Item record", R"yaml(type: object
required: [book_id, code, cogs_account_id, cost_method, created_at, default_dimensions, description, id, inventory_account_id, inventory_item_id, inventory_sku, item_type, name, on_hand_value, purchase_account_id, purchase_tax_code_id, purchase_unit_cost, quantity_on_hand, sales_account_id, sales_tax_code_id, sales_unit_price, sku, status, unit_cost, unit_of_measure, updated_at]
properties:
  book_id:
    type: string
  code:
    type: string
  cogs_account_id:
    type: string
    nullable: true
  cost_method:
    type: string
    nullable: true
    description: weighted_average for an item with a stock record.
  created_at:
    type: string
    format: date-time
  default_dimensions:
    type: array
    items:
      $ref: '#/components/schemas/DimensionLink'
  description:
    type: string
    nullable: true
  id:
    type: string
  inventory_account_id:
    type: string
    nullable: true
  inventory_item_id:
    type: string
    nullable: true
    description: The stock record of an inventory item.
  inventory_sku:
    type: string
    nullable: true
  item_type:
    type: string
    enum: [service, non_inventory, inventory]
  name:
    type: string
  on_hand_value:
    type: string
    nullable: true
  purchase_account_id:
    type: string
    nullable: true
  purchase_tax_code_id:
    type: string
    nullable: true
  purchase_unit_cost:
    type: string
    nullable: true
  quantity_on_hand:
    type: string
    nullable: true
  sales_account_id:
    type: string
    nullable: true
  sales_tax_code_id:
    type: string
    nullable: true
  sales_unit_price:
    type: string
    nullable: true
  sku:
    type: string
    nullable: true
  status:
    type: string
    enum: [active, inactive, archived]
  unit_cost:
    type: string
    nullable: true
    description: The moving weighted-average cost of one unit on hand.
  unit_of_measure:
    type: string
  updated_at:
    type: string
    format: date-time)yaml"),
    shape("ItemList", "Item list response", list_of("Item", Page::optional)),
    shape("InventoryMovementRequestBase", "Shared inventory movement request fields", R"yaml(type: object
properties:
  adjustment_date:
    type: string
    format: date
    description: Today's UTC date when absent.
  posting_date:
    type: string
    format: date
    description: The adjustment date when absent; never before it.
  unit_cost:
    type: [string, number]
    pattern: ^[-+]?[0-9]+(\.[0-9]+)?$
    description: Decimal at 4 places; the carrying cost when absent.
  reason:
    type: string
    description: Stored on the movement and used as the entry description.
  inventory_account_id:
    type: string
    description: Account id, code or name; 1200 Inventory when absent.
  offset_account_id:
    type: string
    description: Account id, code or name; by default 2205 for a gain in value, 5005 for an issue, 5105 otherwise.
  dimensions:
    type: array
    items:
      $ref: '#/components/schemas/DimensionLink')yaml"),
    shape("InventoryAdjustmentRequest", "Inventory-adjustment payload", R"yaml(allOf:
  - $ref: '#/components/schemas/InventoryMovementRequestBase'
  - type: object
    required: [quantity_delta]
    properties:
      quantity_delta:
        type: [string, number]
        pattern: ^[-+]?[0-9]+(\.[0-9]+)?$
        description: Signed quantity change, decimal at 4 places, not zero.)yaml"),
    shape("InventoryReceiveRequest", "Inventory-receive payload", R"yaml(allOf:
  - $ref: '#/components/schemas/InventoryMovementRequestBase'
  - type: object
    properties:
      quantity:
        type: [string, number]
        pattern: ^[-+]?[0-9]+(\.[0-9]+)?$
        description: Quantity received, greater than zero, decimal at 4 places.
      quantity_delta:
        type: [string, number]
        pattern: ^[-+]?[0-9]+(\.[0-9]+)?$
        description: Used when quantity is absent.)yaml"),
    shape("InventoryIssueRequest", "Inventory-issue payload", R"yaml(allOf:
  - $ref: '#/components/schemas/InventoryMovementRequestBase'
  - type: object
    properties:
      quantity:
        type: [string, number]
        pattern: ^[-+]?[0-9]+(\.[0-9]+)?$
        description: Quantity issued, greater than zero, decimal at 4 places.
      quantity_delta:
        type: [string, number]
        pattern: ^[-+]?[0-9]+(\.[0-9]+)?$
        description: Used without its sign when quantity is absent.)yaml"),
    shape("InventoryRevalueRequest", "Inventory-revalue payload", R"yaml(allOf:
  - $ref: '#/components/schemas/InventoryMovementRequestBase'
  - type: object
    properties:
      amount_delta:
        type: [string, number]
        pattern: ^[-+]?[0-9]+(\.[0-9]+)?$
        description: Signed change of the carrying value, rounded to the book's scale.
      new_unit_cost:
        type: [string, number]
        pattern: ^[-+]?[0-9]+(\.[0-9]+)?$
        description: Target unit cost at 4 places; wins over amount_delta.)yaml"),
    shape("InventoryAdjustment", "Inventory-adjustment record", R"yaml(type: object
required: [adjustment_date, amount_total, book_id, created_at, id, inventory_item_id, inventory_name, inventory_sku, item_id, journal_entry_id, movement_type, posting_date, quantity_delta, reason, reversal_entry_id, status, unit_cost, updated_at]
properties:
  adjustment_date:
    type: string
    format: date
  amount_total:
    type: string
    description: Signed value moved, at the book's scale.
  book_id:
    type: string
  created_at:
    type: string
    format: date-time
  id:
    type: string
  inventory_item_id:
    type: string
  inventory_name:
    type: string
  inventory_sku:
    type: string
  item_id:
    type: string
    nullable: true
  journal_entry_id:
    type: string
    nullable: true
    description: Null for a movement of value 0.00, which posts no entry.
  movement_type:
    type: string
    enum: [adjust, receive, issue, revalue]
  posting_date:
    type: string
    format: date
  quantity_delta:
    type: string
    description: Signed quantity change, 4 places.
  reason:
    type: string
    nullable: true
  reversal_entry_id:
    type: string
    nullable: true
  status:
    type: string
    enum: [posted, reversed]
  unit_cost:
    type: string
  updated_at:
    type: string
    format: date-time)yaml"),
    shape("InventoryAdjustmentList", "Inventory adjustment list response", list_of("InventoryAdjustment")),
    shape("InventoryAdjustmentResult", "Inventory-adjustment result",
          record({
              {"adjustment", ref_to("InventoryAdjustment")},
              {"item", described(any_of({ref_to("Item"), record({
                                                              {"book_id", kString},
                                                              {"cost_method", kString},
                                                              {"created_at", kDateTime},
                                                              {"id", kString},
                                                              {"name", kString},
                                                              {"on_hand_value", kString},
                                                              {"quantity_on_hand", kString},
                                                              {"sku", kString},
                                                              {"status", kString},
                                                              {"unit_cost", kString},
                                                              {"unit_of_measure", kString},
                                                              {"updated_at", kDateTime},
                                                          })}),
                                 "The catalogue item after a movement; the stock record after a reversal.")},
          })),
    shape("InventoryAdjustmentReverseRequest", "Posted-inventory-adjustment reversal payload", R"yaml(type: object
properties:
  reversal_date:
    type: string
    format: date
    description: Today's UTC date when absent; not before the movement's posting date.
  reason:
    type: string
  approval_id:
    type: [string, 'null']
    minLength: 1
    pattern: "[^\\x09-\\x0d\\x20\\x85\\xa0\u1680\u2000-\u200a\u2028\u2029\u202f\u205f\u3000]"
    description: The approval to consume when the book's approval level requires one.)yaml"),
    shape("EmployeeCreateRequest", "Create-employee payload", employee_create_request()),
    shape("EmployeePatchRequest", "Update-employee payload", employee_patch_request()),
    shape("Employee", "Employee record", employee()),
    shape("EmployeeList", "Employee list response", list_of("Employee")),
    shape("PayrollRunCreateRequest", "Create-payroll-run payload", payroll_run_create_request()),
    shape("PayrollRunReverseRequest", "Posted-payroll-run reversal payload", payroll_run_reverse_request()),
    shape("PayrollRunReplaceRequest", "Posted-payroll-run replacement payload", payroll_run_replace_request()),
    shape("PayrollRun", "Payroll-run record", payroll_run()),
    shape("PayrollRunComponent", kContractOnly, payroll_run_component()),
    shape("PayrollLiabilityAllocation", kContractOnly, payroll_liability_allocation()),
    shape("PayrollRunList", "Payroll run list response", list_of("PayrollRun")),
    shape("FixedAssetCreateRequest", "Create-fixed-asset payload", fixed_asset_create_request()),
    shape("FixedAssetPatchRequest", "Update-fixed-asset payload", fixed_asset_patch_request()),
    shape("FixedAssetDepreciationRequest", "Fixed-asset-depreciation payload", fixed_asset_depreciation_request()),
    shape("FixedAssetDisposalRequest", "Fixed-asset-disposal payload", fixed_asset_disposal_request()),
    shape("FixedAsset", "Fixed-asset record", fixed_asset()),
    shape("FixedAssetList", "Fixed asset list response", list_of("FixedAsset")),
    shape("FixedAssetDepreciationRun", "Fixed-asset-depreciation-run record", fixed_asset_run()),
    shape("FixedAssetDepreciationRunList", "Fixed asset depreciation run list response",
          list_of("FixedAssetDepreciationRun")),
    shape("FixedAssetDepreciationResult", "Fixed-asset-depreciation result", fixed_asset_result()),
    shape("FixedAssetRunReverseRequest", "Posted-fixed-asset-run reversal payload", fixed_asset_run_reverse_request()),
    shape("RecognitionScheduleCreateRequest", "Create-recognition-schedule payload",
          recognition_shapes::schedule_request(Payload::create)),
    shape("RecognitionSchedulePatchRequest", "Update-recognition-schedule payload",
          recognition_shapes::schedule_request(Payload::patch)),
    shape("RecognitionSchedulePostDueRequest", "Recognition-schedule-post-due payload",
          recognition_shapes::post_due_request()),
    shape("RecognitionScheduleReverseRequest", "Posted-recognition-schedule reversal payload",
          recognition_shapes::reverse_request()),
    shape("RecognitionScheduleLine", "Recognition-schedule-line record", recognition_shapes::schedule_line()),
    shape("RecognitionSchedule", "Recognition-schedule record", recognition_shapes::schedule()),
    shape("RecognitionScheduleList", "Recognition schedule list response", list_of("RecognitionSchedule")),
    shape("RecognitionSchedulePostDueResult", "Recognition-schedule-post-due result",
          recognition_shapes::post_due_result()),
    shape("RecognitionScheduleReverseResult", "Recognition-schedule-reverse result",
          recognition_shapes::reverse_result()),
    shape("SourceRecognitionScheduleCreateRequest", "Create-source-recognition-schedule payload", R"yaml(type: object
required: [recognition_account_id]
properties:
  recognition_account_id:
    type: string
    minLength: 1
    pattern: "[^\\x09-\\x0d\\x20\\x85\\xa0\u1680\u2000-\u200a\u2028\u2029\u202f\u205f\u3000]"
    description: Account credited as the deposit is recognised (id, code or name).
  name:
    type: string
  schedule_kind:
    type: string
  start_date:
    type: string
    format: date
  period_count:
    type: integer
  code:
    type: string
  recognition_method:
    type: string
  cadence:
    type: string
  interval_count:
    type: integer
  description:
    type: string
  status:
    type: string
  dimensions:
    type: array
    items:
      $ref: '#/components/schemas/DimensionLink')yaml"),
    shape("ReceiptRecognitionScheduleCreateResult", "Receipt-recognition-schedule-create result", R"yaml(type: object
required: [receipt, recognition_schedule]
properties:
  receipt:
    $ref: '#/components/schemas/Receipt'
  recognition_schedule:
    $ref: '#/components/schemas/RecognitionSchedule')yaml"),
    shape("PaymentRecognitionScheduleCreateResult", "Payment-recognition-schedule-create result", R"yaml(type: object
required: [payment, recognition_schedule]
properties:
  payment:
    $ref: '#/components/schemas/Payment'
  recognition_schedule:
    $ref: '#/components/schemas/RecognitionSchedule')yaml"),
    shape("DocumentInputLine", "Source document input line payload", R"yaml(type: object
allOf:
  - anyOf:
      - required: [amount_total]
      - required: [quantity, unit_price]
  - if:
      not:
        required: [amount_total]
    then:
      description: Without an amount, the quantity and the unit price make it, each above zero at 4 places.
      properties:
        quantity:
          minimum: 0.00005
          pattern: ^\+?([0-9]*[1-9][0-9]*(\.[0-9]+)?|0+\.([1-9]|0[1-9]|00[1-9]|000[1-9]|0000[5-9])[0-9]*)$
        unit_price:
          minimum: 0.00005
          pattern: ^\+?([0-9]*[1-9][0-9]*(\.[0-9]+)?|0+\.([1-9]|0[1-9]|00[1-9]|000[1-9]|0000[5-9])[0-9]*)$
properties:
  item_id:
    type: string
  account_id:
    type: string
  description:
    type: string
  amount_total:
)yaml" + indented_member(ledger_money(Sign::positive), "Tax-exclusive line amount, above zero; rounded to the document's money places.") + R"yaml(
  quantity:
    type: [string, number]
    pattern: ^[-+]?[0-9]+(\.[0-9]+)?$
  unit_price:
    type: [string, number]
    pattern: ^[-+]?[0-9]+(\.[0-9]+)?$
  tax_code_id:
    type: string
  tax_amount_override:
)yaml" + indented_member(ledger_money(Sign::non_negative), "Zero or more; with a tax code and a reason only (a zero override counts as none).") + R"yaml(
  tax_override_reason:
    type: string
    minLength: 1
    pattern: "[^\\x09-\\x0d\\x20\\x85\\xa0\u1680\u2000-\u200a\u2028\u2029\u202f\u205f\u3000]"
  tax_claimable_ratio:
    type: [string, number]
    pattern: ^[-+]?[0-9]+(\.[0-9]+)?$
  dimensions:
    type: array
    nullable: true
    items:
      $ref: '#/components/schemas/DimensionLink'
dependentRequired:
  tax_amount_override: [tax_code_id, tax_override_reason]
  tax_override_reason: [tax_amount_override])yaml"),
    shape("DocumentLine", kContractOnly, R"yaml(type: object
required: [account_id, amount_total, description, dimensions, quantity, unit_price]
properties:
  account_id:
    type: string
  amount_total:
    type: string
  description:
    type: string
    nullable: true
  dimensions:
    type: array
    nullable: true
    items:
      $ref: '#/components/schemas/DimensionLink'
  quantity:
    type: string
    nullable: true
  unit_price:
    type: string
    nullable: true
  inventory_item_id:
    type: string
    nullable: true
  item_code:
    type: string
  item_id:
    type: string
  item_name:
    type: string
  item_type:
    type: string
  item_unit_of_measure:
    type: string
  tax_amount_override:
    type: string
    nullable: true
  tax_claimable_ratio:
    type: string
  tax_code_id:
    type: string
  tax_detail:
    $ref: '#/components/schemas/DocumentTaxDetail'
  tax_override_reason:
    type: string
    nullable: true
  tax_treatment:
    type: string)yaml"),
    shape("InvoiceCreateRequest", "Create-invoice payload", document_create_request(sales)),
    shape("InvoiceReplaceRequest", "Posted-invoice replacement payload", document_replace_request(sales)),
    shape("InvoiceCreditNoteRequest", "Invoice credit-note payload", document_credit_note_request(sales)),
    shape("Invoice", "Invoice record", document(sales)),
    shape("InvoiceList", "Invoice list response", list_of("Invoice", Page::optional)),
    shape("BillCreateRequest", "Create-bill payload", document_create_request(purchases)),
    shape("BillReplaceRequest", "Posted-bill replacement payload", document_replace_request(purchases)),
    shape("BillCreditNoteRequest", "Bill credit-note payload", document_credit_note_request(purchases)),
    shape("Bill", "Bill record", document(purchases)),
    shape("BillList", "Bill list response", list_of("Bill", Page::optional)),
    shape("PurchaseReceiptCreateRequest", "Create-purchase-receipt payload", R"yaml(type: object
required: [vendor_id, receipt_date, currency]
allOf:
  - anyOf:
      - required: [amount_total]
      - required: [lines]
properties:
  vendor_id:
    type: string
    minLength: 1
    pattern: "[^\\x09-\\x0d\\x20\\x85\\xa0\u1680\u2000-\u200a\u2028\u2029\u202f\u205f\u3000]"
  receipt_date:
    type: string
    format: date
  posting_date:
    type: string
    format: date
  currency:
    type: string
    minLength: 1
    pattern: "[^\\x09-\\x0d\\x20\\x85\\xa0\u1680\u2000-\u200a\u2028\u2029\u202f\u205f\u3000]"
  exchange_rate:
)yaml" + indent_lines(exchange_rate(), 4) + R"yaml(
  accrual_account_id:
    type: string
    nullable: true
  lines:
    type: array
    minItems: 1
    items:
      $ref: '#/components/schemas/DocumentInputLine'
  amount_total:
)yaml" + indented_member(ledger_money(Sign::positive, Given::text_only),
                         "The one line's amount when there are no lines, as decimal text above zero; rounded to the "
                         "document's money places (a value that rounds to zero is refused).") + R"yaml(
  dimensions:
    type: array
    nullable: true
    items:
      $ref: '#/components/schemas/DimensionLink'
  description:
    type: string
  attachment_ids:
    type: array
    items:
      type: string)yaml"),
    shape("PurchaseReceipt", "Purchase-receipt record", R"yaml(type: object
required: [accrual_account_id, amount_total, attachment_ids, book_id, created_at, currency, description, exchange_rate, id, journal_entry_id, lines, linked_bill_id, linked_bill_number, purchase_receipt_number, receipt_date, status, updated_at, vendor_code, vendor_id, vendor_name]
properties:
  accrual_account_id:
    type: string
    nullable: true
  amount_total:
    type: string
  attachment_ids:
    type: array
    items:
      type: string
  book_id:
    type: string
  created_at:
    type: string
    format: date-time
  currency:
    type: string
  description:
    type: string
    nullable: true
  exchange_rate:
    type: string
  id:
    type: string
  journal_entry_id:
    type: string
    nullable: true
  lines:
    type: array
    items:
      $ref: '#/components/schemas/DocumentLine'
  linked_bill_id:
    type: string
    nullable: true
  linked_bill_number:
    type: string
    nullable: true
  purchase_receipt_number:
    type: string
  receipt_date:
    type: string
    format: date
  status:
    type: string
    enum: [received, billed, void]
  updated_at:
    type: string
    format: date-time
  vendor_code:
    type: string
  vendor_id:
    type: string
  vendor_name:
    type: string)yaml"),
    shape("PurchaseReceiptList", "Purchase receipt list response", list_of("PurchaseReceipt", Page::optional)),
    shape("RecurringTemplateCreateRequest", "Create-recurring-template payload",
          recurring_shapes::template_request(Payload::create)),
    shape("RecurringTemplatePatchRequest", "Patch-recurring-template payload",
          recurring_shapes::template_request(Payload::patch)),
    shape("RecurringTemplateRunRecord", "Recurring-template-run record", recurring_shapes::run_record()),
    shape("RecurringTemplateOccurrenceResult", "Recurring-template-occurrence result",
          recurring_shapes::occurrence_result()),
    shape("RecurringTemplate", "Recurring-template record", recurring_shapes::recurring_template()),
    shape("RecurringTemplateList", "Recurring template list response", list_of("RecurringTemplate")),
    shape("RecurringTemplateRunResult", "Recurring-template-run result", recurring_shapes::run_result()),
    shape("RecurringTemplateRunDueRequest", "Recurring-template-run-due payload", recurring_shapes::run_due_request()),
    shape("RecurringTemplateRunDueResult", "Recurring-template-run-due result", recurring_shapes::run_due_result()),
    shape("SalesReceiptCreateRequest", "Create-sales-receipt payload", paid_at_once_create_request(sales)),
    shape("SalesReceiptReplaceRequest", "Posted-sales-receipt replacement payload", paid_at_once_replace_request(sales)),
    shape("SalesReceipt", "Sales-receipt record", paid_at_once_document(sales)),
    shape("SalesReceiptList", "Sales receipt list response", list_of("SalesReceipt")),
    shape("CustomerRefundCreateRequest", "Create-customer-refund payload", refund_create_request(sales)),
    shape("CustomerRefundReplaceRequest", "Posted-customer-refund replacement payload", refund_replace_request(sales)),
    shape("CustomerRefund", "Customer-refund record", refund(sales)),
    shape("CustomerRefundList", "Customer refund list response", list_of("CustomerRefund")),
    shape("ExpenseCreateRequest", "Create-expense payload", paid_at_once_create_request(purchases)),
    shape("ExpenseReplaceRequest", "Posted-expense replacement payload", paid_at_once_replace_request(purchases)),
    shape("Expense", "Expense record", paid_at_once_document(purchases)),
    shape("ExpenseList", "Expense list response", list_of("Expense")),
    shape("VendorRefundCreateRequest", "Create-vendor-refund payload", refund_create_request(purchases)),
    shape("VendorRefundReplaceRequest", "Posted-vendor-refund replacement payload", refund_replace_request(purchases)),
    shape("VendorRefund", "Vendor-refund record", refund(purchases)),
    shape("VendorRefundList", "Vendor refund list response", list_of("VendorRefund")),
    shape("DocumentActionRequest", "Posted-document cancel payload", R"yaml(type: object
properties:
  action_date:
    type: string
    format: date
    description: Date of the reversal entry; today (UTC) when absent.
  reason:
    type: string
  approval_id:
    type: [string, 'null']
    minLength: 1
    pattern: "[^\\x09-\\x0d\\x20\\x85\\xa0\u1680\u2000-\u200a\u2028\u2029\u202f\u205f\u3000]")yaml"),
    shape("ReopenDocumentRequest", "Posted-document reopen payload", R"yaml(type: object
properties:
  posting_date:
    type: string
    format: date
    description: Date of the new entry; today (UTC) when absent.
  reason:
    type: string)yaml"),
    shape("ReceiptCreateRequest", "Create-receipt payload", cash_create_request(sales)),
    shape("ReceiptApplyRequest", "Apply-receipt payload", cash_apply_request(sales)),
    shape("ReceiptUnapplyRequest", "Unapply-receipt payload", cash_unapply_request()),
    shape("ApplyAllocation", kContractOnly, R"yaml(type: object
required: [amount]
description: One allocation; invoice_id on receipts, bill_id on payments.
properties:
  invoice_id:
    type: string
  bill_id:
    type: string
  amount:
    type: [string, number]
    pattern: ^[-+]?[0-9]+(\.[0-9]+)?$)yaml"),
    shape("ReceiptReplaceRequest", "Posted-receipt replacement payload", cash_replace_request(sales)),
    shape("Receipt", "Receipt record", cash_movement(sales)),
    shape("ReceiptList", "Receipt list response", list_of("Receipt", Page::optional)),
    shape("ApplyArWorkspace", "Page-scoped receipt application workspace preview",
          apply_workspace(sales, "ApplyArWorkspaceInvoice", "ApplyArWorkspaceReceipt")),
    shape("ApplyArWorkspaceInvoice", kContractOnly, document(sales, View::workspace_row)),
    shape("ApplyArWorkspaceReceipt", kContractOnly, cash_movement(sales, View::workspace_row)),
    shape("PaymentCreateRequest", "Create-payment payload", cash_create_request(purchases)),
    shape("PaymentApplyRequest", "Apply-payment payload", cash_apply_request(purchases)),
    shape("PaymentUnapplyRequest", "Unapply-payment payload", cash_unapply_request()),
    shape("PaymentReplaceRequest", "Posted-payment replacement payload", cash_replace_request(purchases)),
    shape("Payment", "Payment record", cash_movement(purchases)),
    shape("PaymentList", "Payment list response", list_of("Payment", Page::optional)),
    shape("ApplyApWorkspace", "Page-scoped payment application workspace preview",
          apply_workspace(purchases, "ApplyApWorkspaceBill", "ApplyApWorkspacePayment")),
    shape("ApplyApWorkspaceBill", kContractOnly, document(purchases, View::workspace_row)),
    shape("ApplyApWorkspacePayment", kContractOnly, cash_movement(purchases, View::workspace_row)),
    shape("DocumentTaxCodeReplaceRequest", "Posted-document tax-code replacement payload", R"yaml(type: object
required: [source_tax_code_id, replacement_tax_code_id]
properties:
  source_tax_code_id:
    type: string
    minLength: 1
    pattern: "[^\\x09-\\x0d\\x20\\x85\\xa0\u1680\u2000-\u200a\u2028\u2029\u202f\u205f\u3000]"
    description: The tax code tagged on the posted lines now.
  replacement_tax_code_id:
    type: string
    minLength: 1
    pattern: "[^\\x09-\\x0d\\x20\\x85\\xa0\u1680\u2000-\u200a\u2028\u2029\u202f\u205f\u3000]"
    description: The tax code to tag instead, posting to the same tax account.
  tax_code_id:
    type: string
    nullable: true
  tax_amount_override:
    type: string
    nullable: true
  tax_override_reason:
    type: string
    nullable: true
  lines:
    type: array
    items:
      $ref: '#/components/schemas/DocumentInputLine'
additionalProperties: true)yaml"),
    shape("TaxRuleComponent", "Tax rule component", R"yaml(type: object
required: [account_id, code, compound_on, name, rate, settlement_effect]
properties:
  account_id:
    type: string
  code:
    type: string
  compound_on:
    type: string
    enum: [net, net_plus_prior_additive_tax]
  name:
    type: string
  rate:
    type: string
  settlement_effect:
    type: string
    enum: [add, deduct, none])yaml"),
    shape("TaxDirectionRule", "Sales or purchase tax rule of a tax code", R"yaml(type: object
required: [components, treatment]
properties:
  components:
    type: array
    items:
      $ref: '#/components/schemas/TaxRuleComponent'
  treatment:
    type: string
    enum: [standard, reverse_charge, withholding, custom, zero_rated, exempt, out_of_scope])yaml"),
    shape("TaxCodeCreateRequest", "Create-tax-code payload", R"yaml(type: object
required: [name]
allOf:
  - anyOf:
      - required: [rate]
      - required: [sales_rule]
      - required: [purchase_rule]
properties:
  code:
    type: string
    nullable: true
    minLength: 1
    pattern: "[^\\x09-\\x0d\\x20\\x85\\xa0\u1680\u2000-\u200a\u2028\u2029\u202f\u205f\u3000]"
  name:
    type: string
    minLength: 1
    pattern: "[^\\x09-\\x0d\\x20\\x85\\xa0\u1680\u2000-\u200a\u2028\u2029\u202f\u205f\u3000]"
  direction:
    type: string
    enum: [sales, purchase, both]
  rate:
    type: string
    pattern: ^\+?[0-9]+(\.[0-9]+)?$
    description: Decimal text, zero or more; kept at 4 places.
  tax_payable_account_id:
    type: string
  tax_receivable_account_id:
    type: string
)yaml" + tax_rule_inputs() + R"yaml(  status:
    type: string
    enum: [active, inactive])yaml"),
    shape("TaxCodePatchRequest", "Update-tax-code payload", R"yaml(type: object
properties:
  name:
    type: string
  direction:
    type: string
    enum: [sales, purchase, both]
  rate:
    type: string
    pattern: ^\+?[0-9]+(\.[0-9]+)?$
    description: Decimal text, zero or more; kept at 4 places.
  tax_payable_account_id:
    type: string
    nullable: true
  tax_receivable_account_id:
    type: string
    nullable: true
)yaml" + tax_rule_inputs() + R"yaml(  status:
    type: string
    enum: [active, inactive])yaml"),
    shape("TaxCode", "Tax-code record", R"yaml(type: object
required: [book_id, code, created_at, direction, id, name, purchase_rule, rate, sales_rule, status, tax_payable_account_id, tax_receivable_account_id, updated_at]
properties:
  book_id:
    type: string
  code:
    type: string
  created_at:
    type: string
    format: date-time
  direction:
    type: string
    enum: [sales, purchase, both]
  id:
    type: string
  name:
    type: string
  purchase_rule:
    $ref: '#/components/schemas/TaxDirectionRule'
  rate:
    type: string
  sales_rule:
    $ref: '#/components/schemas/TaxDirectionRule'
  status:
    type: string
  tax_payable_account_id:
    type: string
    nullable: true
  tax_receivable_account_id:
    type: string
    nullable: true
  updated_at:
    type: string
    format: date-time)yaml"),
    shape("TaxCodeList", "Tax code list response", list_of("TaxCode")),
    shape("DocumentTaxComponent", "Resolved tax component of a document line", R"yaml(type: object
required: [code, name, rate, account_id, account_type, compound_on, settlement_effect, base_amount, tax_amount, claimable_amount]
properties:
  code:
    type: string
  name:
    type: string
  rate:
    type: string
  account_id:
    type: string
  account_type:
    type: string
    enum: [asset, liability]
  compound_on:
    type: string
  settlement_effect:
    type: string
  base_amount:
    type: string
  tax_amount:
    type: string
  claimable_amount:
    type: string)yaml"),
    shape("DocumentTaxDetail", "Resolved document-line tax detail including component postings", R"yaml(type: object
required: [tax_code_id, tax_account_id, treatment, subtotal_amount, tax_amount, claimable_tax_amount, settlement_tax_amount, gross_amount, tax_amount_override, tax_override_reason, tax_claimable_ratio, components]
properties:
  tax_code_id:
    type: string
  tax_account_id:
    type: string
  treatment:
    type: string
  subtotal_amount:
    type: string
  tax_amount:
    type: string
  claimable_tax_amount:
    type: string
  settlement_tax_amount:
    type: string
  gross_amount:
    type: string
  tax_amount_override:
    type: string
    nullable: true
  tax_override_reason:
    type: string
    nullable: true
  tax_claimable_ratio:
    type: string
  components:
    type: array
    items:
      $ref: '#/components/schemas/DocumentTaxComponent')yaml"),
    shape("TaxSummaryReport", "Tax-summary-report record", tax_summary_report()),
    shape("TaxSummaryItem", kContractOnly, tax_summary_item()),
    shape("TaxPostingPreviewRequest", "Tax-posting-preview payload", tax_posting_request()),
    shape("TaxPostingRun", "Tax-posting-run record", tax_posting_run()),
    shape("TaxPostingRow", kContractOnly, tax_posting_row()),
    shape("TaxPostingRunList", "Tax posting run list response", list_of("TaxPostingRun")),
    shape("TaxReturnCreateRequest", "Create-tax-return payload", tax_return_create_request()),
    shape("TaxReturnFileRequest", "Tax-return-file payload", tax_return_file_request()),
    shape("TaxReturn", "Tax-return record", tax_return()),
    shape("TaxReturnList", "Tax return list response", list_of("TaxReturn")),
    shape("BankAccountActivity", "Bank-account-activity record", bank_account_activity()),
    shape("BankAccountActivityList", "Bank account activity list response", list_of("BankAccountActivity")),
    shape("BankLineCreateRequest", "Create-bank-line payload", bank_line_create_request()),
    shape("BankLineMatchRequest", "Bank-line-match payload", bank_line_match_request()),
    shape("BankLineReviewExceptionRequest", "Bank-line-review-exception payload", bank_line_note_request(true, true)),
    shape("BankLineCreateEntryRequest", "Bank-line-create-entry payload", bank_line_create_entry_request()),
    shape("BankLineCreateReceiptRequest", "Bank-line-create-receipt payload", bank_line_create_cash_request("customer", "receipt", "ar")),
    shape("BankLineCreatePaymentRequest", "Bank-line-create-payment payload", bank_line_create_cash_request("vendor", "payment", "ap")),
    shape("BankLineCreateProcessorSettlementRequest", "Bank-line-create-processor-settlement payload", bank_line_create_processor_settlement_request()),
    shape("BankLineIgnoreRequest", "Bank-line-ignore payload", bank_line_note_request(true, false)),
    shape("BankLineUnmatchRequest", "Bank-line-unmatch payload", bank_line_note_request(false, false)),
    shape("BankLineUnignoreRequest", "Bank-line-unignore payload", bank_line_note_request(false, false)),
    shape("BankLineUnreviewRequest", "Bank-line-unreview payload", bank_line_note_request(false, false)),
    shape("BankLine", "Bank-line record", bank_line()),
    shape("BankLineList", "Bank line list response", list_of("BankLine")),
    shape("ReconciliationCreateRequest", "Create-reconciliation payload", reconciliation_create_request()),
    shape("ReconciliationRun", "Reconciliation-run record", reconciliation_run()),
    shape("ReconciliationRunList", "Reconciliation run list response", list_of("ReconciliationRun")),
    shape("TaskItem", "Book task record", task_item()),
    shape("TaskList", "Book task list response", task_list()),
    shape("EntryCreateRequest", "Create-journal-entry payload", entry_request()),
    shape("EntryUpdateRequest", "Update-draft-journal-entry payload", entry_request()),
    shape("OpeningBalanceCreateRequest", kContractOnly, opening_balance_request()),
    shape("AttachmentLinkRequest", "Link-attachments payload", R"yaml(type: object
required: [attachment_ids]
properties:
  attachment_ids:
    type: array
    minItems: 1
    uniqueItems: true
    items:
      type: string
      minLength: 1
      pattern: "[^\\x09-\\x0d\\x20\\x85\\xa0\u1680\u2000-\u200a\u2028\u2029\u202f\u205f\u3000]")yaml"),
    shape("AttachmentUnlinkRequest", "Unlink-attachments payload", R"yaml(type: object
required: [attachment_ids, reason]
properties:
  attachment_ids:
    type: array
    minItems: 1
    uniqueItems: true
    items:
      type: string
      minLength: 1
      pattern: "[^\\x09-\\x0d\\x20\\x85\\xa0\u1680\u2000-\u200a\u2028\u2029\u202f\u205f\u3000]"
  reason:
    type: string
    minLength: 1
    pattern: "[^\\x09-\\x0d\\x20\\x85\\xa0\u1680\u2000-\u200a\u2028\u2029\u202f\u205f\u3000]")yaml"),
    shape("TransferCreateRequest", "Create-transfer payload", transfer_create_request()),
    shape("Transfer", "Transfer record", bank_shapes::transfer()),
    shape("TransferList", "Transfer list response", list_of("Transfer")),
    shape("SettlementCreateRequest", "Create-settlement payload", settlement_create_request()),
    shape("SettlementReverseRequest", "Posted-settlement reversal payload", settlement_reverse_request()),
    shape("SettlementReplaceRequest", "Posted-settlement replacement payload", settlement_replace_request()),
    shape("Settlement", "Settlement record", settlement()),
    shape("SettlementList", "Settlement list response", list_of("Settlement")),
    shape("SettlementReplaceResult", "Settlement-replace result", settlement_replace_result()),
    shape("BankDepositSourceLineInput", "Bank-deposit-source-line-input record", bank_deposit_source_line_input()),
    shape("BankDepositCreateRequest", "Create-bank-deposit payload", bank_deposit_create_request()),
    shape("BankDepositSourceLine", "Bank-deposit-source-line record", bank_deposit_source_line()),
    shape("BankDeposit", "Bank-deposit record", bank_deposit()),
    shape("BankDepositList", "Bank deposit list response", list_of("BankDeposit")),
    shape("EntryBatchRequest", "Batch journal entry payload", R"yaml(type: object
required: [items]
properties:
  items:
    type: array
    minItems: 1
    items:
      $ref: '#/components/schemas/EntryCreateRequest')yaml"),
    shape("EntryValidationRequest", "Journal entry validation payload", "type: object\ndescription: Either a stored entry by entry_id or a full entry payload.\n" + properties(entry_validation_members())),
    shape("EntryLine", kContractOnly, entry_line(false)),
    shape("EntryValidationLine", kContractOnly, entry_line(true)),
    shape("DocumentTaxDetailInput", kContractOnly, tax_detail_input()),
    shape("DocumentTaxComponentInput", kContractOnly, tax_component_input()),
    shape("JournalEntry", "Journal entry record", R"yaml(type: object
required: [agent_id, attachment_ids, book_id, created_at, description, document_number, entry_no, external_doc_ids, id, lines, policy_id, posted_at, posting_date, request_id, reversed_by_entry_id, reverses_entry_id, source_ref, source_type, status, transaction_date]
properties:
  agent_id:
    type: string
    nullable: true
  attachment_ids:
    type: array
    items:
      type: string
  book_id:
    type: string
  created_at:
    type: string
    format: date-time
  description:
    type: string
  document_number:
    type: string
    nullable: true
  entry_no:
    type: string
    nullable: true
  external_doc_ids:
    type: array
    items:
      type: string
  id:
    type: string
  lines:
    type: array
    items:
      type: object
      required: [account_id, credit_functional, credit_source, debit_functional, debit_source, description, dimension_json, dimensions, exchange_rate, id, line_no, source_currency, tax_amount_override, tax_claimable_ratio, tax_code_id, tax_detail, tax_override_reason]
      properties:
        account_id:
          type: string
        credit_functional:
          type: string
        credit_source:
          type: string
        debit_functional:
          type: string
        debit_source:
          type: string
        description:
          type: string
          nullable: true
        dimension_json:
          type: string
          nullable: true
        dimensions:
          type: array
          items:
            $ref: '#/components/schemas/DimensionLink'
        exchange_rate:
          type: string
        id:
          type: string
        line_no:
          type: integer
        source_currency:
          type: string
        tax_amount_override:
          type: string
          nullable: true
        tax_claimable_ratio:
          type: string
          nullable: true
        tax_code_id:
          type: string
          nullable: true
        tax_detail:
          nullable: true
          allOf:
            - $ref: '#/components/schemas/DocumentTaxDetail'
        tax_override_reason:
          type: string
          nullable: true
  policy_id:
    type: string
    nullable: true
  posted_at:
    type: string
    format: date-time
    nullable: true
  posting_date:
    type: string
    format: date
  request_id:
    type: string
    nullable: true
  reversed_by_entry_id:
    type: string
    nullable: true
  reverses_entry_id:
    type: string
    nullable: true
  source_ref:
    type: string
  source_type:
    type: string
  status:
    type: string
  transaction_date:
    type: string
    format: date)yaml"),
    shape("JournalEntryList", "Journal entry list response", list_of("JournalEntry", Page::optional)),
    shape("EntryValidationResult", "Journal entry validation result",
          record({{"errors", array_of(ref_to("ValidationError"))}, {"ok", kBoolean}})),
    shape("EntryValidationBatch", "Batch journal entry validation result",
          record({{"items", array_of(ref_to("EntryValidationResult"))}})),
    shape("EntryBatchPost", "Batch post payload with draft entry ids", R"yaml(type: object
required: [entry_ids]
properties:
  entry_ids:
    type: array
    minItems: 1
    uniqueItems: true
    items:
      type: string
      minLength: 1
      pattern: "[^\\x09-\\x0d\\x20\\x85\\xa0\u1680\u2000-\u200a\u2028\u2029\u202f\u205f\u3000]")yaml"),
    shape("BatchDeleteIds", "Batch delete payload with record ids", R"yaml(type: object
required: [ids]
properties:
  ids:
    type: array
    minItems: 1
    uniqueItems: true
    items:
      type: string
      minLength: 1
      pattern: "[^\\x09-\\x0d\\x20\\x85\\xa0\u1680\u2000-\u200a\u2028\u2029\u202f\u205f\u3000]")yaml"),
    shape("BookResourceBatchDeleteRequest", "Book-scoped resource batch delete payload. Posted or reversed document workflows remain immutable here; use the native correction workflow instead of hard delete.", book_resource_batch_delete_request()),
    shape("BatchDeleteResult", "Batch delete result with deleted ids and conflicts", batch_delete_result()),
    shape("ApprovalRequest", "Approval request record", R"yaml(type: object
required: [action, approved_at, approved_by_agent_id, approved_by_principal_id, book_id, consumed_at, consumed_by_agent_id, consumed_by_principal_id, consumed_request_id, covered_entries, expires_at, id, payload_hash, reason, requested_at, requested_by_agent_id, requested_by_principal_id, scope, status, target_id]
properties:
  action:
    type: string
  approved_at:
    type: string
    format: date-time
    nullable: true
  approved_by_agent_id:
    type: string
    nullable: true
  approved_by_principal_id:
    type: string
    nullable: true
  book_id:
    type: string
  consumed_at:
    type: string
    format: date-time
    nullable: true
  consumed_by_agent_id:
    type: string
    nullable: true
  consumed_by_principal_id:
    type: string
    nullable: true
  consumed_request_id:
    type: string
    nullable: true
  covered_entries:
    type: array
    description: The drafts an entry.post or entry.batch_post approval covers, each with the request_id the entry showed and the time of its last write when the approval was requested. A draft whose request_id is another one now was written since, and the approval can no longer be given or used, even when the draft reads as it did. Empty for the other actions.
    items:
      type: object
      required: [id, request_id, updated_at]
      properties:
        id:
          type: string
        request_id:
          type: string
          nullable: true
          description: The entry's request_id when the approval was requested. Null where the request recorded none (an auto-approval, a request of an earlier build, an entry the book did not hold).
        updated_at:
          type: string
          format: date-time
          nullable: true
          description: When the entry was last written before the approval was requested; null where request_id is null. For a request of an earlier build, an entry written after requested_at counts as changed.
      additionalProperties: false
  expires_at:
    type: string
    format: date-time
  id:
    type: string
  payload_hash:
    type: string
  reason:
    type: string
    nullable: true
  requested_at:
    type: string
    format: date-time
  requested_by_agent_id:
    type: string
  requested_by_principal_id:
    type: string
  scope:
    type: string
  status:
    type: string
  target_id:
    type: string
additionalProperties: true)yaml"),
    shape("ApprovalRequestList", "Approval request list response", list_of("ApprovalRequest")),
    shape("EntryReversal", "Generic journal-entry reversal payload. Requires `reversal_date`, not `action_date`.", R"yaml(type: object
required: [reversal_date]
properties:
  reversal_date:
    type: string
    format: date
  reason:
    type: string)yaml"),
    shape("FiscalYearCreate", "Create-fiscal-year payload", R"yaml(type: object
required: [start_date, end_date]
properties:
  start_date:
    type: string
    format: date
  end_date:
    type: string
    format: date)yaml"),
    shape("FiscalYear", "Fiscal year record with its periods", R"yaml(type: object
required: [book_id, created_at, end_date, id, start_date]
properties:
  book_id:
    type: string
  created_at:
    type: string
    format: date-time
  end_date:
    type: string
    format: date
  id:
    type: string
  start_date:
    type: string
    format: date
additionalProperties: true)yaml"),
    shape("FiscalYearDeleteResult", "Fiscal year delete result", R"yaml(type: object
required: [book_id, deleted, deleted_period_count, end_date, id, start_date]
properties:
  book_id:
    type: string
  deleted:
    type: boolean
  deleted_period_count:
    type: integer
  end_date:
    type: string
    format: date
  id:
    type: string
  start_date:
    type: string
    format: date)yaml"),
    shape("ReopenPeriodRequest", "Reopen-period payload", R"yaml(type: object
required: [reason, approval_id]
properties:
  reason:
    type: string
    minLength: 1
    pattern: "[^\\x09-\\x0d\\x20\\x85\\xa0\u1680\u2000-\u200a\u2028\u2029\u202f\u205f\u3000]"
  approval_id:
    type: string
    minLength: 1
    pattern: "[^\\x09-\\x0d\\x20\\x85\\xa0\u1680\u2000-\u200a\u2028\u2029\u202f\u205f\u3000]"
    description: The approved period.reopen request for this period, at every approval level.)yaml"),
    shape("Period", "Accounting period record", R"yaml(type: object
required: [book_id, closed_at, closed_by, created_at, end_date, fiscal_year_id, id, period_no, start_date, status]
properties:
  book_id:
    type: string
  closed_at:
    type: string
    format: date-time
    nullable: true
  closed_by:
    type: string
    nullable: true
  created_at:
    type: string
    format: date-time
  end_date:
    type: string
    format: date
  fiscal_year_id:
    type: string
  id:
    type: string
  period_no:
    type: integer
  start_date:
    type: string
    format: date
  status:
    type: string
additionalProperties: true)yaml"),
    shape("PeriodList", "Accounting period list response", list_of("Period")),
    shape("CloseRun", "Period close run record", R"yaml(type: object
required: [book_id, checklist, created_at, id, period_id, reason, signed_off_at, signed_off_by, status]
properties:
  book_id:
    type: string
  checklist:
    description: The checklist as the close run holds it, any JSON value. A close stores the non-empty object or array the closer sent, members in byte order at every depth; a row written otherwise (an imported book) answers the JSON value its stored text holds, or that text itself when it is not JSON.
  created_at:
    type: string
    format: date-time
  id:
    type: string
  period_id:
    type: string
  reason:
    type: string
    nullable: true
  signed_off_at:
    type: string
    format: date-time
    nullable: true
  signed_off_by:
    type: string
    nullable: true
  status:
    type: string
additionalProperties: true)yaml"),
    shape("CloseRunList", "Close run list response", list_of("CloseRun")),
    shape("FXRemeasurementRequest", "FX remeasurement payload", fx_remeasurement_request()),
    shape("FXRemeasurementRun", "FX remeasurement run record", fx_remeasurement_run()),
    shape("AttachmentCreate", "Create-attachment payload", R"yaml(type: object
required: [sha256]
allOf:
  - anyOf:
      - required: [uri]
      - required: [content_base64, name]
        properties:
          name:
            type: string
properties:
  uri:
    type: string
    minLength: 1
    description: A local path or a file URI of the evidence file.
  content_base64:
    type: string
    minLength: 4
    pattern: ^([A-Za-z0-9+/]{4})*([A-Za-z0-9+/][AQgw]==|[A-Za-z0-9+/]{2}[AEIMQUYcgkosw048]=)?$
    description: The file's bytes in standard base64 with padding, the bits past the last byte zero.
  sha256:
    type: string
    pattern: ^[0-9a-fA-F]{64}$
  name:
    type: [string, 'null']
    pattern: "[^\\x00-\\x20\\x7f-\\xa0\u1680\u2000-\u200a\u2028\u2029\u202f\u205f\u3000]"
    description: Required without a uri; the uri's file name when absent or null. Its last piece between / and \ that is not blank (the whole name when none is), without control characters and trimmed, is kept, and must hold a character.
  mime:
    type: string
  size:
    type: integer
    description: Accepted and ignored; the stored size is measured.)yaml"),
    shape("Attachment", "Attachment record", R"yaml(type: object
required: [book_id, created_at, id, mime, name, retention_status, sha256, size, source_uri, uri]
properties:
  book_id:
    type: string
  created_at:
    type: string
    format: date-time
  id:
    type: string
  linked_document_count:
    type: integer
    description: Distinct journal entries that link the attachment; absent from the answer of registration.
  mime:
    type: string
    nullable: true
  name:
    type: string
  retention_status:
    type: string
  sha256:
    type: string
  size:
    type: integer
    nullable: true
  source_uri:
    type: string
    nullable: true
  uri:
    type: string)yaml"),
    shape("AttachmentList", "Attachment list response", list_of("Attachment")),
    shape("EvidenceCoverageItem", "Evidence coverage of one record kind", R"yaml(type: object
required: [id, pageId, rowId, label, subtitle, postingDate, amount, journalEntryId, attachmentCount, status]
properties:
  id:
    type: string
  pageId:
    type: string
    enum: [invoices, bills, purchase_receipts, sales_receipts, customer_refunds, receipts, expenses, vendor_refunds, payments, opening_balances, payroll, journal_entries]
  rowId:
    type: string
  label:
    type: string
  subtitle:
    type: string
  postingDate:
    type: string
  amount:
    type: string
    nullable: true
  journalEntryId:
    type: string
    nullable: true
  attachmentCount:
    type: integer
    minimum: 0
  status:
    type: string
    enum: [attached, statement_only, missing])yaml"),
    shape("EvidenceCoverageSummary", "Evidence coverage report", R"yaml(type: object
required: [total, attached, statementOnly, missing, covered, coverageRate, items, missingItems, statementOnlyItems]
properties:
  total:
    type: integer
  attached:
    type: integer
  statementOnly:
    type: integer
  missing:
    type: integer
  covered:
    type: integer
  coverageRate:
    type: number
  items:
    type: array
    items:
      $ref: '#/components/schemas/EvidenceCoverageItem'
  missingItems:
    type: array
    items:
      $ref: '#/components/schemas/EvidenceCoverageItem'
  statementOnlyItems:
    type: array
    items:
      $ref: '#/components/schemas/EvidenceCoverageItem')yaml"),
    shape("ReportRowList", "Paginated report row list response (used by general-ledger)", R"yaml(type: object
required: [items, page]
properties:
  items:
    type: array
    items:
      type: object
      required: [id, posting_date, document_number, entry_id, line_no, account_code, account_name, description, debit_functional, credit_functional, source_currency, dimensions]
      properties:
        id:
          type: string
        posting_date:
          type: string
          format: date
        document_number:
          type: string
          nullable: true
        entry_id:
          type: string
        line_no:
          type: integer
        account_code:
          type: string
        account_name:
          type: string
        description:
          type: string
        debit_functional:
          type: string
        credit_functional:
          type: string
        source_currency:
          type: string
        dimensions:
          type: array
          items:
            $ref: '#/components/schemas/DimensionLink'
  page:
    $ref: '#/components/schemas/CursorPage')yaml"),
    shape("ReportRow", kContractOnly, report_row()),
    shape("ReportEnvelopeBase", "Shared report envelope fields", R"yaml(type: object
required: [basis, generated_at, report_name, requested_basis, restated, rows]
properties:
  basis:
    type: string
    enum: [accrual, cash, tax]
  generated_at:
    type: string
    format: date-time
  report_name:
    type: string
  requested_basis:
    type: string
    enum: [accrual, cash, tax]
  restated:
    type: boolean
  rows:
    type: array
    items:
      $ref: '#/components/schemas/ReportRow')yaml"),
    shape("ReportDimensionGroupBy", "Report grouping dimension", R"yaml(type: object
required: [dimension_id, dimension_code, dimension_name]
properties:
  dimension_id:
    type: string
  dimension_code:
    type: string
  dimension_name:
    type: string)yaml"),
    shape("ReportDimensionGroupValue", "Report grouping dimension value", R"yaml(type: object
required: [dimension_id, dimension_code, dimension_name, dimension_value_id, dimension_value_code, dimension_value_name]
properties:
  dimension_id:
    type: string
  dimension_code:
    type: string
  dimension_name:
    type: string
  dimension_value_id:
    type: string
    nullable: true
  dimension_value_code:
    type: string
    nullable: true
  dimension_value_name:
    type: string
    nullable: true)yaml"),
    shape("ReportGroup", "One report group by dimension values", R"yaml(type: object
required: [key, label, dimensions, report]
properties:
  key:
    type: string
  label:
    type: string
  dimensions:
    type: array
    items:
      $ref: '#/components/schemas/ReportDimensionGroupValue'
  report:
    $ref: '#/components/schemas/ReportEnvelopeBase')yaml"),
    shape("ReportResponse", "Report response shape (envelope or paginated rows)", R"yaml(anyOf:
  - $ref: '#/components/schemas/ReportEnvelope'
  - $ref: '#/components/schemas/ReportRowList')yaml"),
    shape("ReportEnvelope", "Generic report response", R"yaml(allOf:
  - $ref: '#/components/schemas/ReportEnvelopeBase'
  - type: object
    properties:
      group_by:
        type: array
        items:
          $ref: '#/components/schemas/ReportDimensionGroupBy'
      groups:
        type: array
        items:
          $ref: '#/components/schemas/ReportGroup')yaml"),
    shape("AuditEvent", kContractOnly, R"yaml(type: object
required: [action, after_json, agent_id, before_json, book_id, entity_id, entity_type, id, performed_at, performed_by, request_id]
properties:
  action:
    type: string
  after_json:
    type: string
    nullable: true
  agent_id:
    type: string
    nullable: true
  before_json:
    type: string
    nullable: true
  book_id:
    type: string
  entity_id:
    type: string
  entity_type:
    type: string
  id:
    type: string
  performed_at:
    type: string
    format: date-time
  performed_by:
    type: string
    nullable: true
  request_id:
    type: string
    nullable: true
additionalProperties: true)yaml"),
    shape("AuditEventList", "Audit log list response", list_of("AuditEvent")),
    };
}
// clang-format on

}  // namespace contract_schema_table

// Gives access to the table without handing over ownership: the span, the structs and the body
// texts belong to the statics below and stay valid until the program ends, so callers may keep the
// pointers but must not free or change them. The first call pays for building the YAML, later ones
// return the same memory. Initialising a local static is guarded by the language, so threads that
// arrive together wait for one build; if the build throws, the next call tries again.
std::span<const ContractSchema> contract_schemas() {
    // Holds the body strings that the views below point into, so it must come first: statics are
    // set up in the order reached and destroyed in the opposite one, which keeps the texts alive
    // for as long as the views exist. It is const for the same reason. Adding or removing an
    // element later could move the strings, and a short string keeps its characters inside the
    // object itself, so its old pointer would be left dangling.
    static const std::vector<contract_schema_table::TableShape> shapes = contract_schema_table::build_table();
    // A second vector is needed because TableShape owns its body in an optional string, while the
    // published ContractSchema carries plain pointers. The lambda is called at once, so that the
    // filling is part of the guarded initialisation and the result can be const. It needs no
    // capture to use shapes, which is a static and not an automatic variable.
    static const std::vector<ContractSchema> views = [] {
        std::vector<ContractSchema> out;
        // One slot per shape is known in advance, so the loop allocates once. This is for cost
        // alone: the pointers stored below lead into shapes and not into out, and would hold even
        // if out had to grow.
        out.reserve(shapes.size());
        // The reference is essential. With a copy as loop variable, c_str() would point into a
        // string destroyed at the end of each pass, and every body in the result would dangle. The
        // loop keeps the order of the table, one view for one shape, and passes a null description
        // through unchanged. A missing body becomes a null pointer instead of an empty text, so
        // readers can tell the two apart.
        for (const auto& shape : shapes)
            out.push_back({shape.name, shape.description, shape.body ? shape.body->c_str() : nullptr});
        // Returning the vector moves or elides it; in both cases the stored pointers stay right,
        // since they refer to the table and not to this local.
        return out;
    }();
    // The vector turns into a span over its elements. This would be an error with a local vector,
    // but views is static and const, so the address and the length are the same in each answer.
    return views;
}

}  // namespace corvane
