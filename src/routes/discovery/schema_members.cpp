/*
 * Builds the YAML text of contract shapes by joining strings; no YAML library checks the result,
 * so indentation carries the whole structure. Fragments are written from column zero without a
 * final line feed, and object() and the record builders pass them to properties(), which moves
 * each one in below its key. with_null_types and with_number_bounds work the other way: they split
 * YAML text into lines, look up neighbouring keys of the same mapping, and rewrite or add lines.
 * The functions share no mutable state.
 */
#include "routes/discovery/schema_members.h"

#include <algorithm>
#include <stdexcept>

namespace corvane::schema_members {

namespace layout {

// The lines of `yaml` moved right by `spaces`.
std::string indented(std::string_view yaml, size_t spaces) {
    // The first line gets its blanks here and later ones after each line feed. A text ending in a
    // line feed would gain a last line of blanks alone.
    std::string out(spaces, ' ');
    for (char c : yaml) {
        out += c;
        if (c == '\n') out.append(spaces, ' ');
    }
    return out;
}

std::string flow_list(const std::vector<std::string>& values) {
    std::string out;
    // Values go in unquoted, so each has to read as a plain YAML word within a flow list.
    for (const auto& value : values) out += (out.empty() ? "" : ", ") + value;
    return out;
}

}  // namespace layout

using layout::flow_list;
using layout::indented;

Members sorted(Members members) {
    // Names compare byte by byte, so "tax" comes before "tax_id". Members with equal names keep
    // their given order; none is dropped.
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

std::string properties(const Members& members) {
    std::string out = "properties:";
    // Keys stand two spaces in and their schemas four, so "type: string" for `city` becomes "
    // city:" followed by "    type: string".
    for (const auto& member : members) out += "\n  " + member.name + ":\n" + indented(member.schema, 4);
    return out;
}

std::string ref_to(std::string_view shape) { return "$ref: '#/components/schemas/" + std::string(shape) + "'"; }

std::string array_of(std::string_view item_schema) { return "type: array\nitems:\n" + indented(item_schema, 2); }

std::string nullable_array_of(std::string_view item_schema) {
    return "type: [array, 'null']\nitems:\n" + indented(item_schema, 2);
}

// Adds the marker at column zero, beside the schema's top-level keys, and lets with_null_types
// resolve it: "type: string" comes out as "type: [string, 'null']". A schema without a top-level
// type, $ref or allOf throws.
std::string or_null(std::string_view schema) { return with_null_types(std::string(schema) + "\nnullable: true"); }

namespace null_types {

struct Line {
    size_t indent;
    std::string text;  // without the indentation
};

std::vector<Line> lines_of(std::string_view yaml) {
    std::vector<Line> lines;
    size_t start = 0;
    // The bound is inclusive so that an empty text yields one empty line, and a final line feed an
    // empty last one.
    while (start <= yaml.size()) {
        size_t end = yaml.find('\n', start);
        if (end == std::string_view::npos) end = yaml.size();
        std::string_view line = yaml.substr(start, end - start);
        size_t indent = line.find_first_not_of(' ');
        // A line of blanks alone counts its full length as indentation and has empty text.
        if (indent == std::string_view::npos) indent = line.size();
        lines.push_back({indent, std::string(line.substr(indent))});
        start = end + 1;
    }
    return lines;
}

bool is_item(const Line& line) { return line.text.starts_with("- "); }

// The lines of the mapping whose key `at` is, at the key's indentation: a mapping that opens
// a list item starts on the item's dash line.
std::vector<size_t> siblings(const std::vector<Line>& lines, size_t at) {
    // A dash line gets here from with_number_bounds, where a list item may open with its type.
    // with_null_types passes only lines that read exactly "nullable: true".
    std::vector<size_t> found;
    if (is_item(lines[at])) {
        // The key on the dash line: its neighbours stand two spaces further in.
        found.push_back(at);
        for (size_t j = at + 1; j < lines.size() && lines[j].indent > lines[at].indent; ++j)
            if (lines[j].indent == lines[at].indent + 2) found.push_back(j);
        return found;
    }
    size_t indent = lines[at].indent;
    // Walks up over deeper lines, which belong to a neighbour's value, until a shallower line
    // shows the parent. The dash line that opens the same mapping is included, as its key really
    // stands two columns further in. Matches above come nearest first, so callers look keys up by
    // name, not position.
    for (size_t j = at; j-- > 0;) {
        if (is_item(lines[j]) && lines[j].indent + 2 == indent) {
            found.push_back(j);
            break;
        }
        if (lines[j].indent < indent) break;
        if (lines[j].indent == indent) found.push_back(j);
    }
    for (size_t j = at + 1; j < lines.size() && lines[j].indent >= indent; ++j)
        if (lines[j].indent == indent) found.push_back(j);
    return found;
}

// The key of a sibling line, past the dash of a list item.
std::string_view key_of(const Line& line) {
    std::string_view text = line.text;
    if (is_item(line)) text.remove_prefix(2);
    return text.substr(0, text.find(':'));
}

// "a" or "[a, b]" with `extra` added to the flow list.
std::string joined(std::string_view value, std::string_view extra) {
    // "[string, number]" with 'null' gives "[string, number, 'null']", and the single value
    // "string" gives "[string, 'null']".
    if (value.starts_with('[') && value.ends_with(']'))
        return std::string(value.substr(0, value.size() - 1)) + ", " + std::string(extra) + "]";
    return "[" + std::string(value) + ", " + std::string(extra) + "]";
}

// Expects a value on the key's own line; with nothing after the colon there is no start position
// for substr, which then throws.
std::string value_of(const Line& line) {
    std::string_view text = line.text;
    size_t colon = text.find(':');
    return std::string(text.substr(text.find_first_not_of(' ', colon + 1)));
}

}  // namespace null_types

std::string with_null_types(std::string_view yaml) {
    using namespace null_types;
    std::vector<Line> lines = lines_of(yaml);
    for (size_t at = 0; at < lines.size(); ++at) {
        if (lines[at].text == "nullable: false") {
            // Emptied, not erased: the indices that siblings() returns stay valid, and the line's
            // indentation still counts as part of its mapping. The final loop leaves it out.
            lines[at].text.clear();
            continue;
        }
        if (lines[at].text != "nullable: true") continue;
        lines[at].text.clear();
        std::vector<size_t> mapping = siblings(lines, at);
        auto find = [&](std::string_view key) -> Line* {
            for (size_t j : mapping)
                if (key_of(lines[j]) == key) return &lines[j];
            return nullptr;
        };
        // Takes the dash off a list item so that the bare key can be rewritten, and returns it for
        // the caller to put back. It changes the line, so a second call on it would find no dash.
        auto prefix_of = [&](Line* line) {
            std::string dash = is_item(*line) ? "- " : "";
            if (!dash.empty()) line->text.erase(0, 2);
            return dash;
        };
        if (Line* type = find("type")) {
            std::string dash = prefix_of(type);
            type->text = dash + "type: " + joined(value_of(*type), "'null'");
            // An enum must list null as well, or it would still refuse the null that the type now
            // admits.
            if (Line* values = find("enum")) {
                std::string values_dash = prefix_of(values);
                // Unquoted here because enum holds the null value itself, while type holds the
                // name 'null' as a string.
                values->text = values_dash + "enum: " + joined(value_of(*values), "null");
            }
        } else if (Line* ref = find("$ref")) {
            std::string dash = prefix_of(ref);
            // Lines after the first inside one text need their full indentation, because the final
            // loop indents just the first. A $ref at indent 4 puts both alternatives at 6, or at 8
            // if it opened a list item.
            std::string pad(ref->indent + dash.size() + 2, ' ');
            ref->text = dash + "oneOf:\n" + pad + "- " + ref->text + "\n" + pad + "- type: 'null'";
        } else if (Line* all = find("allOf")) {
            // `all` points into `lines`, so the subtraction gives its index. The loop then extends
            // `last` over what lies deeper than allOf; a second schema, or an item of more than
            // one line, moves it past index + 1 and throws.
            size_t index = static_cast<size_t>(all - lines.data());
            size_t last = index + 1;
            while (last + 1 < lines.size() && lines[last + 1].indent > lines[index].indent) ++last;
            if (last != index + 1 || !is_item(lines[last]))
                throw std::logic_error("nullable beside an allOf of more than one schema");
            // The single item keeps its place and becomes the first alternative, since oneOf and
            // allOf lay out their lists alike.
            all->text = (is_item(*all) ? "- " : "") + std::string("oneOf:");
            lines[last].text += "\n" + std::string(lines[last].indent, ' ') + "- type: 'null'";
        } else {
            throw std::logic_error("nullable without a type, $ref or allOf beside it");
        }
    }
    std::string out;
    for (const auto& line : lines) {
        if (line.text.empty()) continue;  // an emptied `nullable` line, or the end of the text
        if (!out.empty()) out += '\n';
        out += std::string(line.indent, ' ') + line.text;
    }
    return out;
}

std::string with_number_bounds(std::string_view yaml) {
    using namespace null_types;
    // Read-only, with new lines going to `out`: inserting here would shift the indices that
    // siblings() returns.
    const std::vector<Line> lines = lines_of(yaml);
    std::vector<Line> out;
    for (size_t at = 0; at < lines.size(); ++at) {
        out.push_back(lines[at]);
        // A member named type is a key without a value on its line.
        if (key_of(lines[at]) != "type" || lines[at].text.ends_with(":")) continue;
        const std::string type = value_of(lines[at]);
        // Only a type that lists both string and number is a decimal member; a lone "type: number"
        // or an integer is left as it is.
        if (type.find("string") == std::string::npos || type.find("number") == std::string::npos) continue;
        std::vector<size_t> mapping = siblings(lines, at);
        auto has = [&](std::string_view key) {
            return std::any_of(mapping.begin(), mapping.end(), [&](size_t j) { return key_of(lines[j]) == key; });
        };
        // Added keys line up with the type key itself, which stands two columns past the dash when
        // it opens a list item.
        const size_t indent = lines[at].indent + (is_item(lines[at]) ? 2 : 0);
        auto add = [&](size_t extra, std::string text) { out.push_back({indent + extra, std::move(text)}); };
        // A bound of the member's own, inclusive or exclusive, stands in place of the general one.
        // Text values are unaffected, as JSON Schema applies numeric bounds to numbers alone.
        if (!has("minimum") && !has("exclusiveMinimum")) add(0, "exclusiveMinimum: -10000000000000000");
        if (!has("maximum") && !has("exclusiveMaximum")) add(0, "exclusiveMaximum: 10000000000000000");
        // A `not` already present is kept, since a mapping cannot hold the key twice. It also
        // means a second pass over the result adds nothing.
        if (has("not")) continue;
        // Refuses numbers strictly inside the band unless they are zero: 0.000005 matches the
        // outer `not` and is refused, 0 fails the inner one and passes, and 0.00001 lies on the
        // edge and passes. Strings pass because of "type: number".
        add(0, "not:");
        add(2, "type: number");
        add(2, "exclusiveMinimum: -0.00001");
        add(2, "exclusiveMaximum: 0.00001");
        add(2, "not:");
        add(4, "const: 0");
    }
    std::string text;
    for (const auto& line : out) {
        if (!text.empty()) text += '\n';
        text += std::string(line.indent, ' ') + line.text;
    }
    return text;
}

// `most` has to be decimal digits without a leading zero. For "250" the alternatives are
// [1-9][0-9]{0,1} for one or two digits, 1[0-9]{2} for 100 to 199, 2[0-4][0-9] for 200 to 249, and
// 250 itself. Zero matches none of them, so callers that admit it add their own 0+.
std::string whole_number_up_to_pattern(std::string_view most) {
    // Fewer digits than `most`, then as many: each digit lower than most's after the same
    // prefix, the last one up to most's own.
    auto digits = [](size_t count) {
        return count == 0 ? std::string() : count == 1 ? std::string("[0-9]") : "[0-9]{" + std::to_string(count) + "}";
    };
    std::vector<std::string> alternatives;
    if (most.size() > 1)
        alternatives.push_back(most.size() == 2 ? "[1-9]" : "[1-9][0-9]{0," + std::to_string(most.size() - 2) + "}");
    for (size_t i = 0; i < most.size(); ++i) {
        const bool last = i + 1 == most.size();
        // The first digit starts at 1, because leading zeros are already taken by the 0* in front
        // of the group.
        const char low = i == 0 ? '1' : '0';
        const char high = last ? most[i] : static_cast<char>(most[i] - 1);
        // No lower digit exists here, as with a 0 before the last place or a leading 1 in a longer
        // number; an empty range would not be a valid regex class.
        if (high < low) continue;
        const std::string range =
            low == high ? std::string(1, low) : "[" + std::string(1, low) + "-" + std::string(1, high) + "]";
        alternatives.push_back(std::string(most.substr(0, i)) + range + digits(most.size() - i - 1));
    }
    std::string joined;
    for (const auto& alternative : alternatives) joined += (joined.empty() ? "" : "|") + alternative;
    return "0*(" + joined + ")";
}

std::string positive_count() {
    return "type: [integer, string]\nminimum: 1\nmaximum: " + std::string(kLargestCount) + "\npattern: ^\\+?" +
           whole_number_up_to_pattern(kLargestCount) + "$\ndescription: A whole number above zero, or its digits as a string.";
}

// Unlike positive_count, this needs the extra 0+ alternative, because the shared pattern matches
// from 1 upwards.
std::string whole_count() {
    return "type: [integer, string]\nminimum: 0\nmaximum: " + std::string(kLargestCount) + "\npattern: ^\\+?(0+|" +
           whole_number_up_to_pattern(kLargestCount) + ")$\ndescription: A whole number, or its digits as a string.";
}

std::string ledger_money(Sign sign, Given given) {
    const std::string whole = whole_number_up_to_pattern(kLedgerWholeMost);
    std::string pattern;
    std::string bounds;
    switch (sign) {
        case Sign::any:
            // A whole part of zero or up to the limit, then any fraction: "-0.5" and "+12.30"
            // match, ".5" does not.
            pattern = "^[-+]?(0+|" + whole + ")(\\.[0-9]+)?$";
            bounds = "exclusiveMinimum: -9223372036854";
            break;
        case Sign::non_negative:
            pattern = "^\\+?(0+|" + whole + ")(\\.[0-9]+)?$";
            bounds = "minimum: 0";
            break;
        case Sign::positive:
            // Zero has to fail in every spelling, so a zero whole part needs a non-zero digit
            // somewhere in the fraction: "0.05" matches, "0.00" does not.
            pattern = "^\\+?(" + whole + "(\\.[0-9]+)?|0+\\.[0-9]*[1-9][0-9]*)$";
            bounds = "exclusiveMinimum: 0";
            break;
        case Sign::non_zero:
            // No JSON number range leaves out zero alone: decimal text only.
            if (given != Given::text_only) throw std::logic_error("non-zero ledger money is decimal text");
            pattern = "^[-+]?(" + whole + "(\\.[0-9]+)?|0+\\.[0-9]*[1-9][0-9]*)$";
            break;
    }
    // Bounds are left out for text: JSON Schema's numeric keywords do not apply to strings, so the
    // pattern alone sets the range.
    if (given == Given::text_only) return "type: string\npattern: " + pattern;
    // The upper bound is one above kLedgerWholeMost and exclusive, so the greatest whole part may
    // still carry a fraction. The two have to change together.
    return "type: [string, number]\n" + bounds + "\nexclusiveMaximum: 9223372036854\npattern: " + pattern;
}

std::string exchange_rate() {
    // With a zero whole part, up to 11 digits may come before the last non-zero one, which puts
    // that digit in the twelfth place at the latest; zeros after it are free.
    return "type: [string, number]\nexclusiveMinimum: 0\n"
           "pattern: ^\\+?([0-9]*[1-9][0-9]*(\\.[0-9]{1,12}0*)?|0+\\.[0-9]{0,11}[1-9]0*)$\n"
           "description: Above zero, with at most 12 decimal places once trailing zeros go.";
}

std::string settlement_exchange_rate() {
    // The smallest rate that rounds up to 0.01 is 0.005, so below one the fraction has to start
    // with 1-9, 01-09 or 005-009: "0.005" matches, "0.0049" does not.
    return "type: [string, number]\nminimum: 0.005\n"
           "pattern: ^\\+?([0-9]*[1-9][0-9]*(\\.[0-9]+)?|0+\\.([1-9]|0[1-9]|00[5-9])[0-9]*)$\n"
           "description: Above zero once rounded to 2 places; 1 when absent.";
}

namespace {
constexpr std::string_view kPathLengths = " At most 4095 bytes, each name between slashes at most 255 bytes (UTF-8).";
}

std::string path_text(std::string_view description, PathRule rule) {
    std::string schema;
    switch (rule) {
        case PathRule::any: schema = "type: string\npattern: " CORVANE_PATH_TEXT_PATTERN; break;
        case PathRule::nullable: schema = "type: [string, 'null']\npattern: " CORVANE_PATH_TEXT_PATTERN; break;
        case PathRule::non_blank: schema = "type: string\nminLength: 1\npattern: " CORVANE_NON_BLANK_PATH_PATTERN; break;
    }
    return described(schema, std::string(description) + std::string(kPathLengths));
}

std::string path_texts(std::string_view description) {
    // The description lands at column zero, beside `type: array`, and so describes the list rather
    // than each path.
    return described(array_of("type: string\nminLength: 1\npattern: " CORVANE_NON_BLANK_PATH_PATTERN),
                     std::string(description) + std::string(kPathLengths));
}

std::string one_of(std::string_view values) { return "type: string\nenum: [" + std::string(values) + "]"; }

std::string any_of(const std::vector<std::string>& alternatives) {
    std::string out = "anyOf:";
    for (const auto& alternative : alternatives) {
        // The dash and its blank take the place of the first line's last two blanks, so later
        // lines of the alternative line up under its first key.
        std::string item = indented(alternative, 4);
        out += "\n  - " + item.substr(4);
    }
    return out;
}

std::string at_least_one_of(const std::vector<std::string>& names) {
    std::vector<Way> ways;
    for (const auto& name : names) ways.push_back({{name}});
    return at_least_one_way(ways);
}

std::string at_least_one_way(const std::vector<Way>& ways) {
    // There has to be at least one way, as JSON Schema does not allow an anyOf without
    // alternatives.
    std::string out = "allOf:\n  - anyOf:";
    for (const auto& way : ways) {
        out += "\n      - required: [" + flow_list(way.required) + "]";
        if (way.rules.empty()) continue;
        out += "\n        properties:";
        // The rules sit inside one alternative, so they bind a member only where that way is the
        // one being satisfied; another way can still make the object valid.
        for (const auto& [name, schema] : way.rules) out += "\n          " + name + ":\n" + indented(schema, 12);
    }
    return out;
}

std::string described(std::string_view schema, std::string_view text) {
    // Written as a plain scalar: a colon and a space, or a space and a hash, would end it.
    if (text.find(": ") != std::string_view::npos || text.find(" #") != std::string_view::npos)
        throw std::logic_error("a description reads otherwise as plain YAML: " + std::string(text));
    return std::string(schema) + "\ndescription: " + std::string(text);
}

std::string indent_lines(std::string_view yaml, size_t spaces) { return indented(yaml, spaces); }

std::string indented_member(std::string_view schema, std::string_view description) {
    return indented(described(schema, description), 4);
}

// A description constrains nothing in JSON Schema, so without a type every value is admitted.
std::string any_value(std::string_view text) { return "description: " + std::string(text); }

Members operator+(Members first, const Members& rest) {
    // Keys are not merged: one present in both lists would be written twice in the same mapping,
    // so the lists must not overlap.
    first.insert(first.end(), rest.begin(), rest.end());
    return first;
}

std::string object(const std::vector<std::string>& required, const Members& members) {
    std::string out = "type: object\n";
    // An empty list leaves the `required` line out altogether, which is how request() writes a
    // patch.
    if (!required.empty()) out += "required: [" + flow_list(required) + "]\n";
    return out + properties(members);
}

std::string open_object(const std::vector<std::string>& required, const Members& members) {
    return object(required, members) + "\nadditionalProperties: true";
}

std::string record(Members members) {
    // Sorted before the names are taken, so that `required` and the properties come in the same
    // order.
    members = sorted(std::move(members));
    return object(names_of(members), members);
}

std::string record_with_optional(Members members, const Members& optional) {
    // The names are taken before the optional members join, since object() cannot tell the two
    // kinds apart afterwards.
    const std::vector<std::string> required = names_of(sorted(members));
    return object(required, sorted(members + optional));
}

std::string open_record(Members members) { return record(std::move(members)) + "\nadditionalProperties: true"; }

std::string described_record(std::string_view description, Members members) {
    std::string body = record(std::move(members));
    // Goes in right after the "type: object" line that object() writes first, ahead of `required`.
    return body.insert(body.find('\n') + 1, "description: " + std::string(description) + "\n");
}

std::string request(Payload payload, const std::vector<std::string>& required, const Members& members) {
    return object(payload == Payload::create ? required : std::vector<std::string>{}, members);
}

std::string list_of(std::string_view item_shape, Page page) {
    std::vector<std::string> required = {"items"};
    if (page == Page::required) required.push_back("page");
    // `page` is described in either case; Page::optional just leaves it out of `required`.
    return object(required, {{"items", array_of(ref_to(item_shape))}, {"page", ref_to("CursorPage")}});
}

}  // namespace corvane::schema_members
