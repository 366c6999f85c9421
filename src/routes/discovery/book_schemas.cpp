/*
 * Builds the schema text for companies, books and book presets, each function returning one shape
 * put together from the shared schema_members helpers. Preset shapes point to each other by name
 * through ref_to, while a book nested in another answer is written out in full by the same helper
 * that describes a book alone. Request shapes list their required members first, and the partial
 * updates add a rule that at least one member is present. Nothing is stored between calls, so the
 * functions can be called in any order.
 */
#include "routes/discovery/book_schemas.h"

namespace corvane::book_shapes {

using namespace schema_members;

namespace book_members {

// What a book preset adds and how it was applied to one book.
std::string preset_application() {
    // An application lists accounts and dimensions by code only, split into those created and
    // those reused; their full specs stand in the preset definition. The name given to ref_to is
    // plain text that the compiler does not check, so renaming a shape means changing it here as
    // well.
    return record({
        {"ai_workflow_defaults", kIds},
        {"apply_source", kString},
        {"book_id", kString},
        {"created_account_codes", kIds},
        {"created_at", kDateTime},
        {"created_dimension_codes", kIds},
        {"id", kString},
        {"preset_id", kString},
        {"preset_label", kString},
        {"report_views", array_of(ref_to("BookPresetReportViewSpec"))},
        {"reused_account_codes", kIds},
        {"reused_dimension_codes", kIds},
        {"status", kString},
        {"summary", kString},
        {"support_boundary", kString},
        {"supported_workflows", kIds},
        {"target_industries", kIds},
        {"updated_at", kDateTime},
    });
}

// The book record with the presets applied to it.
std::string book_record() {
    // The explicit Members type is needed because a bare braced list cannot be an operand of +.
    // Applications are referenced by name, so a change to their shape needs no edit here.
    return open_record(contact_members() + address_members() +
                       Members{
                           {"applied_presets", array_of(ref_to("BookPresetApplication"))},
                           {"approval_level", kString},
                           {"code", kString},
                           {"company_id", kString},
                           {"created_at", kDateTime},
                           {"id", kString},
                           {"name", kString},
                           {"report_export_language", kString},
                           {"status", kString},
                           {"updated_at", kDateTime},
                           {"usage_scenario", kString},
                       });
}

// A book beside another answer lists its applications in full, as the book itself does.
std::string nested_book() { return book_record(); }

}  // namespace book_members

using namespace book_members;

// Serves both creation and update: the payload kind goes to request() together with name as the
// required member, and decides below whether a further rule is added.
std::string company_payload(Payload payload) {
    std::string body = request(payload, {"name"},
                               Members{{"name", kText}} + contact_members() + address_members() +
                                   Members{{"status", one_of("active, archived")}});
    // Creation ends here; any other payload also gets the at-least-one rule.
    if (payload == Payload::create) return body;
    // Repeats the member list of the body above, and the two have to stay in step: a member added
    // only to the body would be accepted, yet a request holding just that member would not meet
    // the rule.
    const Members fields = Members{{"name", kText}} + contact_members() + address_members() +
                           Members{{"status", one_of("active, archived")}};
    return body + "\n" + at_least_one_of(names_of(fields));
}

// Takes its contact and address members from the same helpers as the request, so a member added
// there shows up in both.
std::string company() {
    return open_record(contact_members() + address_members() +
                       Members{
                           {"book_count", kInteger},
                           {"created_at", kDateTime},
                           {"id", kString},
                           {"name", kString},
                           {"status", kString},
                           {"updated_at", kDateTime},
                       });
}

// Only company_id and name are required; code and everything after it may be left out. The allowed
// presets come from kPresetNames rather than being spelled out here.
std::string book_create_request() {
    return object({"company_id", "name"}, Members{{"company_id", kText}, {"code", kText}, {"name", kText}} +
                                              contact_members() + address_members() +
                                              Members{
                                                  {"usage_scenario", one_of("solo, small_business, accounting_firm")},
                                                  {"approval_level", one_of("light, standard, strict")},
                                                  {"report_export_language", one_of("en, fr, zh-Hans, zh-Hant")},
                                                  {"preset_id", one_of(kPresetNames)},
                                              });
}

// No member is required by itself, so without the closing rule an empty object would pass. The
// names in that rule are written by hand and must match the members above; the value lists repeat
// those of book_create_request.
std::string book_settings_patch_request() {
    // Only these members are settings; the legal identity and address are not changed here.
    return object({}, Members{
                          {"code", kText},
                          {"name", kText},
                          {"usage_scenario", one_of("solo, small_business, accounting_firm")},
                          {"approval_level", one_of("light, standard, strict")},
                          {"report_export_language", one_of("en, fr, zh-Hans, zh-Hant")},
                      }) +
           "\n" + at_least_one_of({"code", "name", "usage_scenario", "approval_level", "report_export_language"});
}

std::string book() { return book_record(); }

// normal_balance and type are closed lists, so a new value has to be added here before it fits the
// schema; report_category takes any string.
std::string book_preset_account_spec() {
    return record({
        {"code", kString},
        {"name", kString},
        {"normal_balance", one_of("debit, credit")},
        {"report_category", kString},
        {"type", one_of("asset, liability, equity, revenue, expense")},
    });
}

std::string book_preset_dimension_spec() {
    return record({
        {"applies_to", kIds},
        {"assignment_scope", kString},
        {"code", kString},
        {"kind", kString},
        {"name", kString},
    });
}

std::string book_preset_report_view_spec() {
    return record({
        {"group_by_dimension_kinds", kIds},
        {"id", kString},
        {"label", kString},
        {"report", kString},
    });
}

// Six of these members, among them report_views, summary and target_industries, also stand in the
// preset application with the same types, so a change to one of them usually concerns both shapes.
std::string book_preset_definition() {
    return record({
        {"accounts", array_of(ref_to("BookPresetAccountSpec"))},
        {"ai_workflow_defaults", kIds},
        {"dimensions", array_of(ref_to("BookPresetDimensionSpec"))},
        {"id", kString},
        {"label", kString},
        {"report_views", array_of(ref_to("BookPresetReportViewSpec"))},
        {"summary", kString},
        {"support_boundary", kString},
        {"supported_workflows", kIds},
        {"target_industries", kIds},
    });
}

std::string book_preset_application() { return preset_application(); }

std::string book_preset_catalog() { return record({{"items", array_of(ref_to("BookPresetDefinition"))}}); }

// The application is a reference, but the book is embedded whole, with its own applied_presets
// list.
std::string book_preset_apply_result() {
    return open_record({{"application", ref_to("BookPresetApplication")}, {"book", nested_book()}});
}

// Both books use the full book shape; the two flags tell whether the fiscal year and the policy
// were copied.
std::string book_replace_result() {
    return open_record({
        {"archived_book", nested_book()},
        {"copied_fiscal_year", kBoolean},
        {"copied_policy", kBoolean},
        {"replacement_book", nested_book()},
    });
}

}  // namespace corvane::book_shapes
