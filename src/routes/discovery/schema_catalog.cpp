/*
 * Serves the named contract schemas, as a list and one at a time. The list is drawn from the
 * contract_schemas() shapes that have a description; a single schema is cut as raw text from the
 * contract by a line scanner, not a YAML parser. The scanner therefore depends on fixed
 * indentation: "components:" at column 0, "schemas:" two spaces in, schema names four. get_schema
 * consults the catalog before it scans, and the catalog is rebuilt on each call, so no state is
 * kept here between requests.
 */
#include "routes/discovery/schema_catalog.h"

#include "error/api_error.h"
#include "routes/discovery/contract_schemas.h"
#include "routes/discovery/openapi_document.h"

namespace corvane {

namespace {

ApiError schema_not_found() { return ApiError::not_found("SCHEMA_NOT_FOUND", "schema not found"); }

// Moves `cut` back over one white-space character and tells whether it did, so the caller repeats
// it until it returns false.
bool is_unicode_space_tail(std::string_view line, size_t& cut) {
    // Trailing white space: ASCII blanks and the two-byte NEL and NBSP; other Unicode
    // spaces never occur in a contract that is plain ASCII.
    if (cut == 0) return false;
    // Plain char may be signed, in which case a comparison with 0x85 or 0xA0 would never hold.
    unsigned char c = static_cast<unsigned char>(line[cut - 1]);
    if (c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r') {
        --cut;
        return true;
    }
    // The lead byte 0xC2 has to be checked too: 0xA0 also ends other characters, such as "à" (C3
    // A0).
    if (cut >= 2 && static_cast<unsigned char>(line[cut - 2]) == 0xC2 && (c == 0x85 || c == 0xA0)) {
        cut -= 2;
        return true;
    }
    return false;
}

bool ends_with_colon_after_trim(std::string_view line) {
    size_t cut = line.size();
    while (is_unicode_space_tail(line, cut)) {
    }
    return cut > 0 && line[cut - 1] == ':';
}

// Tests for at least `spaces` blanks, so callers pair two calls to get a range. A shorter line,
// the empty one included, is not indented.
bool indented_by(std::string_view line, size_t spaces) {
    return line.size() >= spaces && line.substr(0, spaces).find_first_not_of(' ') == std::string_view::npos;
}

}  // namespace

nlohmann::json schema_item(std::string_view name, std::string_view description) {
    return {{"description", description}, {"name", name}, {"path", "/v1/schemas/" + std::string(name)}};
}

std::vector<nlohmann::json> schema_catalog() {
    std::vector<nlohmann::json> items;
    // A shape with a null description stays out of the list, and get_schema then answers not found
    // for it even if the contract holds its block.
    for (const auto& shape : contract_schemas())
        if (shape.description) items.push_back(schema_item(shape.name, shape.description));
    return items;
}

std::string openapi_schema_fragment_text(std::string_view contract, std::string_view schema_name) {
    const std::string header = "    " + std::string(schema_name) + ":";
    bool in_components = false, in_schemas = false, capturing = false;
    std::string captured;
    bool any = false;
    size_t start = 0;
    while (start < contract.size()) {
        size_t end = contract.find('\n', start);
        // Taken before `end` is clamped: a last line without a line feed must move `start` to the
        // end of the text, or the loop would not stop.
        size_t next = end == std::string_view::npos ? contract.size() : end + 1;
        if (end == std::string_view::npos) end = contract.size();
        std::string_view line = contract.substr(start, end - start);
        if (!line.empty() && line.back() == '\r' && end < contract.size()) line.remove_suffix(1);
        start = next;

        // Two or three spaces mark a sibling of "schemas:", which ends the section. Blank lines do
        // not count, so they stay inside a captured block.
        bool two_not_four = indented_by(line, 2) && !indented_by(line, 4);
        if (!in_components) {
            in_components = line == "components:";
        } else if (!in_schemas) {
            if (line.empty())
                in_components = false;
            else if (line == "  schemas:")
                in_schemas = true;
            else if (line.front() != ' ')
                in_components = false;
        } else if (!capturing) {
            // The whole line is compared, so asking for "Invoice" does not stop at "
            // InvoiceLine:".
            if (line == header) {
                captured = line;
                any = capturing = true;
            } else if (two_not_four) {
                break;
            }
        } else {
            if (two_not_four) break;
            // A line four or five spaces in that ends in a colon is the next schema's header; "
            // properties:", six in, still belongs to this block.
            if (indented_by(line, 4) && !indented_by(line, 6) && ends_with_colon_after_trim(line)) break;
            captured += '\n';
            captured += line;
        }
    }
    if (!any) throw schema_not_found();
    return captured;
}

std::string openapi_schema_fragment_text(std::string_view schema_name) {
    return openapi_schema_fragment_text(openapi_text(), schema_name);
}

HttpResponse list_schemas(Request&) {
    return json_response(200, nlohmann::json{{"items", schema_catalog()}});
}

HttpResponse get_schema(Request& req) {
    const std::string& name = req.param("schema_name");
    for (const auto& item : schema_catalog()) {
        if (item["name"] != name) continue;
        return json_response(200, nlohmann::json{
                                      {"canonical_contract", "/v1/openapi"},
                                      {"description", item["description"]},
                                      {"name", item["name"]},
                                      {"openapi_ref", "#/components/schemas/" + name},
                                      {"schema_format", "openapi-component-schema-yaml"},
                                      {"schema_yaml", openapi_schema_fragment_text(name)},
                                  });
    }
    throw schema_not_found();
}

}  // namespace corvane
