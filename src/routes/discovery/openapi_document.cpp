// Writes the published API contract in one fixed YAML style: two-space indentation, block
// mappings, flow lists of plain values, single quotes on response codes, $ref targets and
// scalars YAML 1.1 would read otherwise, double quotes only on patterns that name characters
// outside ASCII through YAML's escapes, folded scalars for texts that a plain scalar would
// misread.
#include "routes/discovery/openapi_document.h"

#include <algorithm>
#include <regex>
#include <stdexcept>

#include "resources/resources.h"
#include "routes/discovery/contract_schemas.h"
#include "routes/discovery/operation_contracts.h"
#include "routes/discovery/protected_routes.h"
#include "routes/discovery/report_query_params.h"
#include "routes/discovery/schema_members.h"
#include "routes/native_v1/lists/list_filter_fields.h"
#include "routes/operations.h"

namespace corvane {

namespace {

// write_operation picks a name by using the numeric value of an operation's tag as the index, so
// position carries the meaning: the order must follow the enumerators of the tag type, and a new
// tag goes in at the same place in both.
constexpr std::string_view kTagNames[] = {
    "Admin",   "Companies",  "Books", "Policies", "Accounts", "Dimensions", "Customers",
    "Vendors", "Operations", "Inventory", "Payroll", "FixedAssets", "Banking", "Taxes",
    "Entries", "Periods",    "FX",    "Reports",  "Audit",    "Approvals",
};

// The declared tags, one for every Tag an operation carries.
struct TagText {
    std::string_view name;
    std::string_view description;
};
constexpr TagText kDeclaredTags[] = {
    {"Admin", "Service health, settings, tokens, backups, maintenance and self-description."},
    {"Companies", "Companies that own books."},
    {"Books", "Books, their presets, status and settings."},
    {"Policies", "Versioned book policies."},
    {"Accounts", "The chart of accounts."},
    {"Dimensions", "Management dimensions and their values."},
    {"Customers", "Customers of a book."},
    {"Vendors", "Vendors of a book."},
    {"Operations", "Items, sales and purchase documents, receipts, payments, schedules, templates and tasks."},
    {"Inventory", "Inventory movements and adjustments."},
    {"Payroll", "Employees and payroll runs."},
    {"FixedAssets", "Fixed assets and their depreciation and disposal runs."},
    {"Banking", "Statement lines, reconciliations, transfers, settlements and bank deposits."},
    {"Taxes", "Tax codes, tax summary, tax postings and tax returns."},
    {"Entries", "Journal entries and opening balances."},
    {"Periods", "Fiscal years, accounting periods and close runs."},
    {"FX", "Foreign-currency remeasurement."},
    {"Reports", "Financial and payroll reports."},
    {"Audit", "Attachments, evidence coverage, the audit log and document lookup."},
    {"Approvals", "Approval requests of gated actions and their decisions."},
};
// Only the two lengths are compared. The spelling of each name has to agree between the lists by
// hand, because operations carry the names above and the top-level tags section carries the names
// declared here.
static_assert(std::size(kDeclaredTags) == std::size(kTagNames), "every tag an operation carries is declared");

// The shared parameters, in the order the contract lists them.
struct SharedParameter {
    // The key under components/parameters and the last part of the $ref that points to it, so
    // renaming one changes the published reference names.
    std::string_view component;
    std::string_view name;
    std::string_view in;
    bool required;
    // Empty for the two filter rows, whose schemas shared_parameter_schema builds at run time. An
    // empty schema that reached YamlWriter::block would make it throw.
    std::string_view schema;  // YAML lines relative to `schema:`
    std::string_view description = {};
};
// "a, b, c" of the names, for a flow list.
std::string flow_names(const std::vector<std::string_view>& names) {
    std::string out;
    for (auto name : names) out += (out.empty() ? "" : ", ") + std::string(name);
    return out;
}

// The filter objects of `filters`, which the list reads from the parameter's JSON text.
// `fields`: the names the list filters by and refuses any other, or none when a filter may
// name any member of the list's items.
std::string list_filters_schema(const std::vector<std::string_view>* fields) {
    // The macro is joined by adjacent string literals, so it must expand to a literal, and that
    // literal must already be a valid YAML scalar, quotes included.
    std::string field = "type: string\nminLength: 1\npattern: " CORVANE_NON_BLANK_PATTERN;
    if (fields) {
        field = "type: string\nenum: [" + flow_names(*fields) +
                "]\ndescription: >-\n  The fields this list filters by; another is refused. Letter case and white "
                "space around the name are ignored.";
    }
    const std::string item = schema_members::object(
        {"field", "operator", "value"},
        {{"field", field},
         {"operator", "type: string\nenum: [contains, is, is_not, on, before, after, between, eq, gt, gte, lt, lte]\n"
                      "description: eq, gt, gte, lt and lte take a number field and a number value."},
         {"value", "type: string\nminLength: 1\npattern: " CORVANE_NON_BLANK_PATTERN},
         {"value_to", "type: [string, 'null']\ndescription: The upper bound of between, which requires it."}});
    return schema_members::array_of(item);
}

// Receipts also take each filter as the list [field, operator, value, value_to], and read
// each field with its own operators.
std::string receipt_filters_schema(const std::vector<std::string_view>& fields) {
    const std::string field = "type: string\nenum: [" + flow_names(fields) + "]";
    const std::string text = "type: string\nminLength: 1\npattern: " CORVANE_NON_BLANK_PATTERN;
    const std::string object = schema_members::object(
        {"field", "operator", "value"},
        {{"field", field}, {"operator", "type: string"}, {"value", text}, {"value_to", "type: [string, 'null']"}});
    // indent_lines puts four spaces before every line, and substr(4) takes them off the first,
    // since the "  - " before it already reaches column four. "type: string\nenum: [a]" thus
    // becomes "  - type: string" with "enum: [a]" aligned under "type". In JSON Schema 2020-12
    // `items` covers the elements after prefixItems, and maxItems 4 leaves none, so the four
    // entries below govern the list.
    const std::string list = "type: array\nminItems: 4\nmaxItems: 4\nitems:\n  type: [string, 'null']\n"
                             "prefixItems:\n  - " + schema_members::indent_lines(field, 4).substr(4) +
                             "\n  - type: string\n  - " + schema_members::indent_lines(text, 4).substr(4) +
                             "\n  - type: [string, 'null']";
    return schema_members::described(
        schema_members::array_of(schema_members::any_of({object, list})),
        "status, customer and bank_account take is and is_not; application takes is and is_not with unapplied or "
        "fully_applied; amount takes eq, gt, gte, lt, lte and between; receipt_date takes on, before, after and "
        "between. A field or operator outside these is refused once a receipt is tested, so a book without receipts "
        "refuses none.");
}

// A query parameter whose value is JSON text: a string, as every generator reads one, that
// names its media type and the schema of the parsed value.
std::string json_text_parameter_schema(std::string_view parsed) {
    return "type: string\ncontentMediaType: application/json\ncontentSchema:\n" +
           schema_members::indent_lines(parsed, 2);
}

// Path rows are found by their camel-case name, as camel_path spells it; a path parameter with no
// row here is written inline. The two rows named filters share name and place, so a lookup by name
// would return the first; shared_query_parameter tells them apart and asks by component instead.
constexpr SharedParameter kSharedParameters[] = {
    {"CompanyId", "companyId", "path", true, "type: string"},
    {"BookId", "bookId", "path", true, "type: string"},
    {"AccountId", "accountId", "path", true, "type: string"},
    {"DimensionId", "dimensionId", "path", true, "type: string"},
    {"DimensionValueId", "valueId", "path", true, "type: string"},
    {"CustomerId", "customerId", "path", true, "type: string"},
    {"VendorId", "vendorId", "path", true, "type: string"},
    {"FixedAssetId", "assetId", "path", true, "type: string"},
    {"EntryId", "entryId", "path", true, "type: string"},
    {"PeriodId", "periodId", "path", true, "type: string"},
    // The header reader keeps visible ASCII, spaces and tabs, and trims the spaces and tabs.
    {"IdempotencyKey", "Idempotency-Key", "header", true,
     "type: string\nminLength: 1\npattern: '^[\\x09\\x20-\\x7e]*[\\x21-\\x7e][\\x09\\x20-\\x7e]*$'"},
    {"RequestId", "X-Request-Id", "header", false, "type: string"},
    {"AgentId", "X-Agent-Id", "header", false, "type: string"},
    {"DateFrom", "date_from", "query", true, "type: string\nformat: date"},
    {"DateTo", "date_to", "query", true, "type: string\nformat: date"},
    {"ListLimit", "limit", "query", false, "type: integer\nminimum: 0\nmaximum: 18446744073709551615", kListLimitText},
    {"CursorToken", "cursor", "query", false, "type: string\nminLength: 1\npattern: " CORVANE_CURSOR_PATTERN},
    {"ResourceListSearch", "search", "query", false, "type: string",
     "Case-insensitive keyword search over the resource list fields returned by the endpoint."},
    {"ResourceListFilters", "filters", "query", false, {},
     "JSON-encoded array of filter objects with field, operator, value, and optional value_to. Supported operators "
     "are contains, is, is_not, on, before, after, between, eq, gt, gte, lt, and lte. A field may name any member "
     "of the list's items; one no item has matches none."},
    {"ResourceListSortDir", "sort_dir", "query", false, "type: string\nenum: [asc, desc]", "Server-side sort direction."},
    {"StatementAccountScope", "account_id", "query", false, "type: string",
     "Optional statement-account scope for transfer history."},
    {"ReceiptListFilters", "filters", "query", false, {},
     "JSON-encoded array of receipt filter objects with field, operator, value, and optional value_to."},
};

// Routes whose answer has no error shape of its own.
constexpr std::string_view kWithoutErrorResponse[] = {
    "/health", "/api/health", "/api/discovery", "/v1", "/v1/schemas", "/v1/openapi", "/v1/openapi.yaml",
};

template <size_t N>
bool listed(const std::string_view (&list)[N], std::string_view path) {
    return std::find(std::begin(list), std::end(list), path) != std::end(list);
}

// Empty text starts with nothing, so front() is never called on it.
bool starts_with_any(std::string_view text, std::string_view characters) {
    return !text.empty() && characters.find(text.front()) != std::string_view::npos;
}

// Whether a plain scalar reads as something other than text under YAML 1.1 or YAML 1.2:
// 1.1 also takes yes/no/on/off/y/n in their letter cases for booleans, octal with a
// leading 0, binary, underscores and base-60 for numbers, and dates for timestamps.
bool reads_as_non_text(std::string_view scalar) {
    // Compiled once, on the first call. regex_match needs the whole scalar to fit, so "no" matches
    // while "notes" does not. Other matches are 012, 1_000, 12:30 and 2024-01-05; a text with two
    // dots such as 3.1.0 fits no alternative and stays text.
    static const std::regex non_text(
        R"(y|Y|yes|Yes|YES|n|N|no|No|NO|true|True|TRUE|false|False|FALSE|on|On|ON|off|Off|OFF)"
        R"(|~|null|Null|NULL|=|<<)"
        R"(|[-+]?0b[0-1_]+|[-+]?0o[0-7_]+|[-+]?0x[0-9a-fA-F_]+|[-+]?[0-9][0-9_]*(:[0-5]?[0-9])*)"
        R"(|[-+]?([0-9][0-9_]*(:[0-5]?[0-9])*)?\.[0-9_]*([eE][-+]?[0-9]+)?|[-+]?[0-9][0-9_]*[eE][-+]?[0-9]+)"
        R"(|[-+]?\.(inf|Inf|INF)|\.(nan|NaN|NAN))"
        R"(|[0-9]{4}-[0-9]{1,2}-[0-9]{1,2}([Tt \t].*)?)");
    // An empty plain scalar is null in YAML, so it counts as something other than text.
    return scalar.empty() || std::regex_match(scalar.begin(), scalar.end(), non_text);
}

// The booleans, null and decimal numbers that both versions read as the same value.
bool reads_alike_in_both_versions(std::string_view scalar) {
    // Kept narrow: a form that matches the longer expression above but not this one gets quoted by
    // alike_scalar. 10, -3 and 1.50 match here; 012, 1_000 and yes do not.
    static const std::regex alike(R"(true|false|null|-?(0|[1-9][0-9]*)(\.[0-9]+)?)");
    return std::regex_match(scalar.begin(), scalar.end(), alike);
}

// Whether `text` reads back unchanged as a plain scalar in a block mapping.
bool plain_scalar_safe(std::string_view text) {
    // YAML strips spaces at the ends of a plain scalar, and a colon at the end would turn the text
    // into a key.
    if (text.empty() || text.front() == ' ' || text.back() == ' ' || text.back() == ':') return false;
    // Stricter than YAML, which allows some of these before certain characters; a text refused
    // here is just folded by YamlWriter::text.
    if (starts_with_any(text, "-?:,[]{}#&*!|>'\"%@`")) return false;
    // Inside a plain scalar ": " would start a mapping value and " #" a comment that cuts off the
    // rest.
    if (text.find(": ") != std::string_view::npos || text.find(" #") != std::string_view::npos) return false;
    // A description must stay a string, so even "true" or "12" is refused here, although both YAML
    // versions agree on them. That differs from alike_scalar, where such a value is meant as a
    // boolean or number.
    return !reads_as_non_text(text);
}

// Doubling the quote is the one escape this style has: it's becomes 'it''s'. Backslashes stay
// literal.
std::string single_quoted(std::string_view scalar) {
    std::string out = "'";
    for (char c : scalar) out += c == '\'' ? std::string("''") : std::string(1, c);
    return out + "'";
}

// A plain scalar of the contract's structure, quoted when YAML 1.1 would read it otherwise
// than YAML 1.2 does.
std::string alike_scalar(std::string_view scalar) {
    // "no" comes out as 'no', while "12" and "true" stay plain and keep their type, because both
    // versions read them the same way.
    if (reads_as_non_text(scalar) && !reads_alike_in_both_versions(scalar)) return single_quoted(scalar);
    return std::string(scalar);
}

// A value after `key: `: a flow list's plain items one by one, a lone plain scalar whole;
// quoted scalars, flow mappings and block scalar indicators as written.
std::string alike_value(std::string_view value) {
    if (value.empty() || starts_with_any(value, "'\"{>|&*!")) return std::string(value);
    // A value that opens a bracket without closing it on the same line is not split into items.
    if (!value.starts_with('[') || !value.ends_with(']')) return alike_scalar(value);
    std::string out = "[";
    // Items are split at exactly comma and space, the separator flow_names writes. [on, 5, 'null']
    // becomes ['on', 5, 'null']: the first is quoted, the number is kept and the item already
    // quoted is copied. An empty list skips the loop and stays [].
    std::string_view items = value.substr(1, value.size() - 2);
    while (!items.empty()) {
        size_t comma = items.find(", ");
        std::string_view item = items.substr(0, comma);
        out += item.starts_with('\'') ? std::string(item) : alike_scalar(item);
        // Must come before remove_prefix: npos + 2 wraps round to 1, and the loop would go on
        // inside the last item.
        if (comma == std::string_view::npos) break;
        out += ", ";
        items.remove_prefix(comma + 2);
    }
    return out + "]";
}

}  // namespace

// Takes one line without its newline and cuts it into indentation, "- " markers, key and value,
// then rewrites key and value separately. "  - no: [on, 5]" becomes "  - 'no': ['on', 5]". It
// knows nothing of the lines around it, so YamlWriter::line must keep the body of a folded text
// away from it.
std::string same_in_yaml_1_1(std::string_view line) {
    size_t indent = line.find_first_not_of(' ');
    if (indent == std::string_view::npos) return std::string(line);
    std::string out(line.substr(0, indent));
    std::string_view rest = line.substr(indent);
    // A loop, because nested sequences can open several items on one line.
    while (rest.starts_with("- ")) {
        out += "- ";
        rest.remove_prefix(2);
    }
    size_t key_end = std::string_view::npos;
    if (rest.starts_with('\'')) {
        // Looks for the closing quote and steps over each doubled one, which is an escaped quote
        // inside the key. For '200': the closing quote is at index 4 and the colon at 5, so
        // key_end is 5 and the quoted key is copied unchanged.
        for (size_t i = 1; i < rest.size(); ++i) {
            if (rest[i] != '\'') continue;
            if (i + 1 < rest.size() && rest[i + 1] == '\'') {
                ++i;
                continue;
            }
            if (i + 1 < rest.size() && rest[i + 1] == ':') key_end = i + 1;
            break;
        }
        // No colon follows the closing quote, so this is a quoted value or list item and not a
        // key.
        if (key_end == std::string_view::npos) return out + std::string(rest);
        out += rest.substr(0, key_end);
    } else {
        // The first colon followed by a space ends the key, so colons inside a URL do not split
        // it. Failing that, a colon at the end of the line marks a key whose value stands on the
        // lines below.
        key_end = rest.find(": ");
        if (key_end == std::string_view::npos && rest.ends_with(':')) key_end = rest.size() - 1;
        if (key_end == std::string_view::npos) return out + alike_value(rest);
        out += alike_scalar(rest.substr(0, key_end));
    }
    out += ':';
    // Either nothing or the value with its leading spaces, which are reduced to one. A value made
    // of spaces alone would make the substr below throw out_of_range; YamlWriter::line refuses
    // lines with a trailing space before they get here.
    std::string_view value = rest.substr(key_end + 1);
    if (value.empty()) return out;
    return out + " " + alike_value(value.substr(value.find_first_not_of(' ')));
}

namespace {

// Bytes are read as unsigned so that those above ASCII compare as 0x80 or more; a signed char
// would be negative and pass. A newline is let through, since text() tests for it itself. `where`
// serves the message alone.
void require_contract_text(std::string_view text, std::string_view where) {
    for (unsigned char c : text)
        if (c >= 0x80 || c == '\t' || c == '\r')
            throw std::logic_error("contract text of " + std::string(where) + " uses a character the contract avoids");
}

// Collects the document in memory, with each line checked and normalized as it is added. A breach
// of the style throws logic_error, so a bad contract text stops the build of the document and is
// not written out wrong.
class YamlWriter {
public:
    // One line of structure; the lines of a folded text below its key are taken as written.
    void line(int indent, std::string_view text) {
        require_contract_text(text, text);
        // This also catches an empty block and a block text that ends in a newline, as both yield
        // an empty line.
        if (text.empty() || text.back() == ' ') throw std::logic_error("blank or trailing space in contract line");
        // text() writes a folded value two columns deeper than its key, and that is how its line
        // is recognized here. Without the exemption, a sentence holding ": " would be taken apart
        // as key and value. The next line at the key's indentation or further left ends the state.
        bool folded_text = folded_key_indent_ >= 0 && indent > folded_key_indent_;
        if (!folded_text) folded_key_indent_ = text.ends_with(": >-") ? indent : -1;
        out_.append(static_cast<size_t>(indent), ' ');
        out_ += folded_text ? std::string(text) : same_in_yaml_1_1(text);
        out_ += '\n';
    }

    // `key: text`, folded when a plain scalar would read back differently.
    void text(int indent, std::string_view key, std::string_view value) {
        require_contract_text(value, key);
        // A folded scalar would turn a single line break into a space, so a value with one could
        // not read back unchanged.
        if (value.find('\n') != std::string_view::npos) throw std::logic_error("multi-line contract text");
        if (plain_scalar_safe(value)) {
            line(indent, std::string(key) + ": " + std::string(value));
        } else {
            // The form >- drops the final newline, so the value reads back exactly. A sentence
            // such as "before it runs: a bad body" takes this way because of its colon and space.
            // An empty value also comes here, and line() then throws on it.
            line(indent, std::string(key) + ": >-");
            line(indent + 2, value);
        }
    }

    // Lines of a YAML block written relative to `indent`.
    void block(int indent, std::string_view yaml) {
        size_t start = 0;
        // The test is <= so that a last empty piece still reaches line() and is refused: "a\nb"
        // gives two lines, while "a\n" gives a and then an empty line that throws.
        while (start <= yaml.size()) {
            size_t end = yaml.find('\n', start);
            if (end == std::string_view::npos) end = yaml.size();
            line(indent, yaml.substr(start, end - start));
            start = end + 1;
        }
    }

    // Takes text that already has its final indentation and newlines, such as another writer's
    // take(). Nothing is checked or rewritten here.
    void append(const std::string& lines) { out_ += lines; }

    // Moves the text out, so the writer's content is not to be relied on afterwards.
    std::string take() { return std::move(out_); }

private:
    std::string out_;
    // Indentation of the key that opened a folded text, or -1 when none is open; 0 cannot mean
    // none because it is a real indentation.
    int folded_key_indent_ = -1;
};

// The quotes are needed: after "$ref: " a bare # would start a comment and leave the reference
// null.
std::string schema_ref(std::string_view name) { return "$ref: '#/components/schemas/" + std::string(name) + "'"; }

// "{book_id}" becomes "{bookId}"; the rest of the path is kept.
std::string camel_path(std::string_view path) {
    std::string out;
    bool in_braces = false;
    bool upper_next = false;
    for (char c : path) {
        if (c == '{') in_braces = true;
        if (c == '}') in_braces = false;
        // The underscore is dropped and the next character raised if it is a lower-case letter, so
        // book_id gives bookId. Underscores outside braces belong to the literal path and stay.
        if (in_braces && c == '_') {
            upper_next = true;
            continue;
        }
        out += upper_next && c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
        upper_next = false;
    }
    return out;
}

// Returns the names in path order, as owned strings: write_parameters passes the temporary result
// of camel_path, which need not outlive the call. Each opening brace must have its closing one.
std::vector<std::string> path_parameter_names(std::string_view camel) {
    std::vector<std::string> names;
    for (size_t open = camel.find('{'); open != std::string_view::npos; open = camel.find('{', open + 1)) {
        size_t close = camel.find('}', open);
        names.emplace_back(camel.substr(open + 1, close - open - 1));
    }
    return names;
}

const SharedParameter* shared_by_name(std::string_view in, std::string_view name) {
    for (const auto& param : kSharedParameters)
        if (param.in == in && param.name == name) return &param;
    return nullptr;
}

// Throws where shared_by_name returns null, because the names asked for here are written in this
// code and a miss means a row was renamed or removed.
const SharedParameter* shared_by_component(std::string_view component) {
    for (const auto& param : kSharedParameters)
        if (param.component == component) return &param;
    throw std::logic_error("unknown shared parameter");
}

// The shared parameter a query parameter of the self-description stands for, if any.
const SharedParameter* shared_query_parameter(const QueryParamDef& param) {
    // Name alone does not decide: most cases also compare the description, so a parameter that
    // means something else on its route is written inline. The texts are those of the route's own
    // definitions, which may differ from the shared row's. Rewording one there turns the reference
    // into an inline parameter without an error.
    auto text = param.description;
    auto component = [&]() -> std::string_view {
        if (param.name == "limit" && param.type == "integer" && text == kListLimitText) return "ListLimit";
        if (param.name == "cursor" && text.empty()) return "CursorToken";
        if (param.name == "search" && text.starts_with("Case-insensitive keyword search over the resource list fields"))
            return "ResourceListSearch";
        // A list that refuses other filter fields names its own, inline.
        if (param.name == "filters" && text.starts_with("JSON-encoded array of backend list filter objects"))
            return param.filter_fields ? std::string_view() : "ResourceListFilters";
        if (param.name == "filters" && text.starts_with("JSON-encoded array of receipt filter objects"))
            return "ReceiptListFilters";
        if (param.name == "sort_dir" && text == "Server-side sort direction.") return "ResourceListSortDir";
        if (param.name == "account_id" && text == "Optional statement-account scope for transfer history.")
            return "StatementAccountScope";
        // The shared date rows are required, so an optional date_from fails this test and is
        // written inline with required: false.
        if ((param.name == "date_from" || param.name == "date_to") && param.required && param.format == "date")
            return param.name == "date_from" ? "DateFrom" : "DateTo";
        return {};
    }();
    return component.empty() ? nullptr : shared_by_component(component);
}

std::string shared_parameter_schema(const SharedParameter& param) {
    if (param.component == "ResourceListFilters") return json_text_parameter_schema(list_filters_schema(nullptr));
    if (param.component == "ReceiptListFilters")
        return json_text_parameter_schema(receipt_filters_schema(receipt_list_filter_fields()));
    return std::string(param.schema);
}

void write_parameter_ref(YamlWriter& yaml, std::string_view component) {
    yaml.line(8, "- $ref: '#/components/parameters/" + std::string(component) + "'");
}

void write_inline_query(YamlWriter& yaml, const QueryParamDef& param) {
    yaml.line(8, "- name: " + std::string(param.name));
    yaml.line(10, "in: query");
    yaml.line(10, param.required ? "required: true" : "required: false");
    yaml.line(10, "schema:");
    // The allowed field names shape the whole schema, so type, format, enum and bounds of the
    // definition are not used on this path.
    if (param.filter_fields) {
        const std::vector<std::string_view> fields = param.filter_fields();
        yaml.block(12, json_text_parameter_schema(list_filters_schema(&fields)));
        yaml.text(10, "description", param.description);
        return;
    }
    int indent = 12;
    // For a repeatable parameter the type and its limits describe one element, so they move two
    // columns deeper, under items.
    if (param.repeatable) {
        yaml.line(12, "type: array");
        yaml.line(12, "items:");
        indent = 14;
    }
    yaml.line(indent, "type: " + std::string(param.type));
    if (!param.format.empty()) yaml.line(indent, "format: " + std::string(param.format));
    if (!param.enum_values.empty()) {
        // Values are joined bare; line() later quotes those that YAML 1.1 would misread, such as
        // no.
        std::string list;
        for (auto value : param.enum_values) list += (list.empty() ? "" : ", ") + std::string(value);
        yaml.line(indent, "enum: [" + list + "]");
    }
    // Tests whether a bound is present, not its value, so a minimum of 0 is still written.
    if (param.minimum) yaml.line(indent, "minimum: " + std::to_string(*param.minimum));
    if (param.maximum) yaml.line(indent, "maximum: " + std::to_string(*param.maximum));
    if (param.min_length) yaml.line(indent, "minLength: " + std::to_string(*param.min_length));
    // Written as given, so the definition must bring any quotes its pattern needs.
    if (!param.pattern.empty()) yaml.line(indent, "pattern: " + std::string(param.pattern));
    // An empty description would reach line() as an empty folded line and throw, so the key is
    // left out.
    if (!param.description.empty()) yaml.text(10, "description", param.description);
}

// The generic report route takes a report by name; its paging belongs to the general ledger.
constexpr std::string_view kGenericReport = "/v1/books/{book_id}/reports/{report_name}";

std::string report_name_enum() {
    std::string list;
    for (auto name : named_report_names()) list += (list.empty() ? "" : ", ") + std::string(name);
    return "enum: [" + list + "]";
}

void write_parameters(YamlWriter& yaml, const Operation& op, const OperationContract& contract) {
    std::string_view method = op.method;
    const bool generic_report = std::string_view(op.path) == kGenericReport;
    // Entries go to a writer of their own because the key "parameters:" may be written only if
    // there is at least one; with nothing below it, its value would be null.
    YamlWriter params;
    bool any = false;
    for (const auto& name : path_parameter_names(camel_path(op.path))) {
        any = true;
        if (const auto* shared = shared_by_name("path", name)) {
            write_parameter_ref(params, shared->component);
        } else {
            params.line(8, "- name: " + name);
            params.line(10, "in: path");
            params.line(10, "required: true");
            params.line(10, "schema:");
            params.line(12, "type: string");
            // Of this route's two path parameters, bookId has a shared row, so the enum lands on
            // the report name alone.
            if (generic_report) params.line(12, report_name_enum());
        }
    }
    // The catalog's own rule: previews and validations store nothing and take no key.
    if (requires_idempotency(op.path, method)) {
        any = true;
        write_parameter_ref(params, "IdempotencyKey");
    }
    // `any` need not be set here, because the book id in this path has already set it.
    if (method == "POST" && std::string_view(op.path) == "/v1/books/{book_id}/entries") {
        write_parameter_ref(params, "RequestId");
        write_parameter_ref(params, "AgentId");
    }
    // The first definition of a name wins. The contract's groups come before the operation's own
    // list, which supplies just name, required and type, so the fuller description is kept when
    // both name a parameter.
    std::vector<std::string_view> seen;
    auto query = [&](const QueryParamDef& param) {
        if (std::find(seen.begin(), seen.end(), param.name) != seen.end()) return;
        // A cursor is refused by every report but the general ledger, which has its own route.
        if (generic_report && param.name == "cursor") return;
        seen.push_back(param.name);
        any = true;
        if (const auto* shared = shared_query_parameter(param))
            write_parameter_ref(params, shared->component);
        else
            write_inline_query(params, param);
    };
    for (const auto& group : contract.query_params)
        for (const auto& param : group) query(param);
    for (const auto& param : op.query_params)
        query(QueryParamDef{.name = param.name, .required = param.required, .type = param.type});
    if (!any) return;
    yaml.line(6, "parameters:");
    yaml.append(params.take());
}

// Serves as lookup and as check: the exception keeps the document from pointing to a schema that
// contract_schemas() does not define.
std::string_view catalog_description(std::string_view schema) {
    for (const auto& shape : contract_schemas())
        if (shape.name == schema) return shape.description ? shape.description : "Successful response";
    throw std::logic_error("operation names an undefined schema: " + std::string(schema));
}

void write_request_body(YamlWriter& yaml, const Operation& op) {
    const auto& body = op.contract.request_body;
    if (body.kind == ContractBody::Kind::None) return;
    yaml.line(6, "requestBody:");
    if (body.required) yaml.line(8, "required: true");
    yaml.line(8, "content:");
    yaml.line(10, "application/json:");
    yaml.line(12, "schema:");
    switch (body.kind) {
        case ContractBody::Kind::Catalog:
            if (!op.request_schema) throw std::logic_error("catalog body without a request schema");
            // The result is dropped on purpose; the call is made for its exception on an undefined
            // name.
            catalog_description(op.request_schema);
            yaml.line(14, schema_ref(op.request_schema));
            break;
        case ContractBody::Kind::Named:
            catalog_description(body.text);
            yaml.line(14, schema_ref(body.text));
            break;
        case ContractBody::Kind::Inline:
            yaml.block(14, schema_members::with_number_bounds(schema_members::with_null_types(body.text)));
            break;
        case ContractBody::Kind::None:
            break;
    }
}

void write_response_content(YamlWriter& yaml, std::string_view schema) {
    yaml.line(10, "content:");
    // The one schema published as YAML, in line with the content type that openapi() sends.
    if (schema == "OpenApiDocument") {
        yaml.line(12, "application/yaml:");
        yaml.line(14, "schema:");
        yaml.line(16, schema_ref(schema));
    } else {
        yaml.line(12, "application/json:");
        yaml.line(14, "schema:");
        yaml.line(16, schema_ref(schema));
    }
}

void write_responses(YamlWriter& yaml, const Operation& op) {
    // The contract's own schema takes precedence over the operation's. One of the two must be set.
    std::string_view schema = op.contract.response_schema ? op.contract.response_schema : op.response_schema;
    yaml.line(6, "responses:");
    // Quoted by hand: alike_scalar would leave 200 plain, since both YAML versions read it as the
    // same number, but response codes are string keys.
    yaml.line(8, "'" + std::to_string(op.contract.success_status) + "':");
    yaml.text(10, "description", catalog_description(schema));
    write_response_content(yaml, schema);
    // Zero means the operation has no such answer. When there is one, it carries the same schema
    // as the success response.
    if (op.contract.unavailable_status != 0) {
        yaml.line(8, "'" + std::to_string(op.contract.unavailable_status) + "':");
        yaml.text(10, "description", "The database cannot be used: no connection, or its path names another file than the one the service opened");
        write_response_content(yaml, schema);
    }
    if (!listed(kWithoutErrorResponse, op.path)) {
        yaml.line(8, "default:");
        yaml.line(10, "$ref: '#/components/responses/Error'");
    }
}

void write_operation(YamlWriter& yaml, const Operation& op) {
    std::string method = op.method;
    // OpenAPI names methods in lower case, while the lookups and comparisons below use op.method
    // as the table spells it. The unsigned char parameter matters because tolower is undefined for
    // negative values.
    std::transform(method.begin(), method.end(), method.begin(), [](unsigned char c) { return std::tolower(c); });
    auto contract = operation_contract(op.path, op.method, op.request_schema != nullptr);
    yaml.line(4, method + ":");
    yaml.line(6, "tags: [" + std::string(kTagNames[static_cast<size_t>(op.contract.tag)]) + "]");
    yaml.text(6, "summary", op.contract.summary);
    if (op.contract.description) yaml.text(6, "description", op.contract.description);
    // An empty list overrides the bearerAuth requirement set for the whole document; a protected
    // route writes nothing and inherits it.
    if (!is_protected_route(op.path)) yaml.line(6, "security: []");
    if (contract.allows_local_bootstrap) yaml.line(6, "x-corvane-allows-local-bootstrap: true");
    write_parameters(yaml, op, contract);
    write_request_body(yaml, op);
    write_responses(yaml, op);
}

void write_paths(YamlWriter& yaml) {
    yaml.line(0, "paths:");
    const auto& table = operation_table();
    std::vector<std::string> written;
    // A path may be a key once only, so its first row gathers all its operations and later rows
    // are skipped. Rows GET /a, GET /b, POST /a give /a with get and post, then /b with get. The
    // inner loop can start at i because no earlier row has this path.
    for (size_t i = 0; i < table.size(); ++i) {
        std::string path = camel_path(table[i].path);
        if (std::find(written.begin(), written.end(), path) != written.end()) continue;
        written.push_back(path);
        yaml.line(2, path + ":");
        // A path's operations stand together, in table order.
        for (size_t j = i; j < table.size(); ++j)
            if (camel_path(table[j].path) == path) write_operation(yaml, table[j]);
    }
}

void write_components(YamlWriter& yaml) {
    yaml.line(0, "components:");
    yaml.line(2, "securitySchemes:");
    // This name must match the entry in the top-level security list that build_openapi_text
    // writes.
    yaml.line(4, "bearerAuth:");
    yaml.line(6, "type: http");
    yaml.line(6, "scheme: bearer");
    yaml.line(6, "bearerFormat: opaque");
    yaml.line(2, "parameters:");
    for (const auto& param : kSharedParameters) {
        yaml.line(4, std::string(param.component) + ":");
        yaml.line(6, "name: " + std::string(param.name));
        yaml.line(6, "in: " + std::string(param.in));
        yaml.line(6, param.required ? "required: true" : "required: false");
        yaml.line(6, "schema:");
        yaml.block(8, shared_parameter_schema(param));
        if (!param.description.empty()) yaml.text(6, "description", param.description);
    }
    yaml.line(2, "responses:");
    yaml.line(4, "Error:");
    yaml.line(6, "description: Error response");
    yaml.line(6, "content:");
    yaml.line(8, "application/json:");
    yaml.line(10, "schema:");
    // This reference does not go through catalog_description, so a missing ErrorResponse schema
    // would not be noticed here.
    yaml.line(12, schema_ref("ErrorResponse"));
    // Refusals of the HTTP layer, before any handler runs, are plain text.
    yaml.line(8, "text/plain:");
    yaml.line(10, "schema:");
    yaml.line(12, "type: string");
    yaml.text(12, "description",
              "A refusal of the HTTP layer before the route's handler runs: an unreadable JSON body, query "
              "string or URL (400), a body over the size limit (413), or a body without the JSON content type "
              "(415).");
    yaml.line(2, "schemas:");
    for (const auto& shape : contract_schemas()) {
        yaml.line(4, std::string(shape.name) + ":");
        // Bodies pass through the same two steps, in the same order, as inline request bodies. A
        // shape without a body gets the placeholder, since block() throws on empty text.
        yaml.block(6, shape.body ? schema_members::with_number_bounds(schema_members::with_null_types(shape.body)) : kPlaceholderSchemaBody);
    }
}

}  // namespace

// Builds the whole text from the tables on each call and has no other input. Any text that breaks
// the style ends the build with logic_error, so the caller gets a complete document or none.
std::string build_openapi_text() {
    YamlWriter yaml;
    yaml.line(0, "openapi: 3.1.0");
    yaml.line(0, "info:");
    yaml.line(2, "title: Corvane Local API");
    yaml.line(2, "version: 1.0.0-draft");
    yaml.line(2, "summary: Draft API contract for the Corvane v1 ledger foundation release.");
    yaml.line(0, "servers:");
    yaml.line(2, "- url: http://127.0.0.1:26170");
    yaml.line(4, "description: Local default bind");
    yaml.line(0, "security:");
    yaml.line(2, "- bearerAuth: []");
    yaml.line(0, "tags:");
    for (const auto& tag : kDeclaredTags) {
        yaml.line(2, "- name: " + std::string(tag.name));
        yaml.text(4, "description", tag.description);
    }
    write_paths(yaml);
    write_components(yaml);
    return yaml.take();
}

// Returns the stored resource and does not call build_openapi_text, so a change to the tables
// above shows in the served document once the resource holds the newly built text.
std::string_view openapi_text() { return resources::text("openapi/openapi.yaml"); }

HttpResponse openapi(Request&) {
    HttpResponse response;
    response.headers.emplace_back("Content-Type", "application/yaml");
    // Copied because the response owns its body, while openapi_text() returns a view.
    response.body = std::string(openapi_text());
    return response;
}

}  // namespace corvane
