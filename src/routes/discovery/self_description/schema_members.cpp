/*
 * Composes OpenAPI schemas as YAML text, from small fragments up to whole objects and lists. Each
 * fragment starts at column zero and has no final newline; whoever nests it adds the line break
 * and shifts it right with `indented`. `properties` joins the members, `object` puts the type and
 * required names before them, and the record helpers sort the members and require them all. Names
 * and texts go in without escaping, so callers must pass valid YAML.
 */
#include "routes/discovery/self_description/schema_members.h"

#include <algorithm>

namespace corvane::schema_members {

namespace layout {

// The lines of `yaml` moved right by `spaces`.
std::string indented(std::string_view yaml, size_t spaces) {
    std::string out(spaces, ' ');
    for (char c : yaml) {
        out += c;
        if (c == '\n') out.append(spaces, ' ');
    }
    return out;
}

// Joins the values for use between YAML brackets: "ids" and "resource" give "ids, resource".
std::string flow_list(const std::vector<std::string>& values) {
    std::string out;
    for (const auto& value : values) out += (out.empty() ? "" : ", ") + value;
    return out;
}

}  // namespace layout

using layout::flow_list;
using layout::indented;

// Orders by the bytes of the name; members of equal name keep their given order.
Members sorted(Members members) {
    std::stable_sort(members.begin(), members.end(), [](const Member& a, const Member& b) { return a.name < b.name; });
    return members;
}

std::vector<std::string> names_of(const Members& members) {
    std::vector<std::string> names;
    for (const auto& member : members) names.push_back(member.name);
    return names;
}

Members address_members() {
    return {{"address_line1", kNullableString}, {"address_line2", kNullableString}, {"city", kNullableString},
            {"region", kNullableString},        {"postal_code", kNullableString},   {"country", kNullableString}};
}

Members contact_members() {
    return {{"legal_name", kNullableString},
            {"tax_id", kNullableString},
            {"email", kNullableString},
            {"phone", kNullableString}};
}

// Names sit two columns in and their schemas four, so a member `id` of "type: string" becomes "
// id:" followed by "    type: string".
std::string properties(const Members& members) {
    std::string out = "properties:";
    for (const auto& member : members) out += "\n  " + member.name + ":\n" + indented(member.schema, 4);
    return out;
}

// The quotes are needed because YAML reads an unquoted "#" after a blank as the start of a
// comment.
std::string ref_to(std::string_view shape) { return "$ref: '#/components/schemas/" + std::string(shape) + "'"; }

std::string array_of(std::string_view item_schema) { return "type: array\nitems:\n" + indented(item_schema, 2); }

std::string nullable_array_of(std::string_view item_schema) {
    return "type: array\nnullable: true\nitems:\n" + indented(item_schema, 2);
}

std::string one_of(std::string_view values) { return "type: string\nenum: [" + std::string(values) + "]"; }

// The added line is at column zero, so it describes the outermost schema. The text is a plain
// scalar and must not contain ": " or " #".
std::string described(std::string_view schema, std::string_view text) {
    return std::string(schema) + "\ndescription: " + std::string(text);
}

Members operator+(Members first, const Members& rest) {
    first.insert(first.end(), rest.begin(), rest.end());
    return first;
}

std::string object(const std::vector<std::string>& required, const Members& members) {
    std::string out = "type: object\n";
    // An empty list leaves the keyword out altogether instead of writing empty brackets.
    if (!required.empty()) out += "required: [" + flow_list(required) + "]\n";
    return out + properties(members);
}

std::string open_object(const std::vector<std::string>& required, const Members& members) {
    return object(required, members) + "\nadditionalProperties: true";
}

std::string record(Members members) {
    // Sorting comes before names_of so that the required list and the properties share one order.
    // A member that may be absent needs `object` instead.
    members = sorted(std::move(members));
    return object(names_of(members), members);
}

std::string open_record(Members members) { return record(std::move(members)) + "\nadditionalProperties: true"; }

std::string described_record(std::string_view description, Members members) {
    std::string body = record(std::move(members));
    // The body begins with "type: object", so the description lands on the second line, ahead of
    // the required names.
    return body.insert(body.find('\n') + 1, "description: " + std::string(description) + "\n");
}

std::string request(Payload payload, const std::vector<std::string>& required, const Members& members) {
    // Any payload but `create` drops the required names, leaving every member optional.
    return object(payload == Payload::create ? required : std::vector<std::string>{}, members);
}

std::string list_of(std::string_view item_shape, Page page) {
    std::vector<std::string> required = {"items"};
    // `page` is listed as a property either way; this decides only whether it may be absent.
    if (page == Page::required) required.push_back("page");
    return object(required, {{"items", array_of(ref_to(item_shape))}, {"page", ref_to("CursorPage")}});
}

}  // namespace corvane::schema_members
