/*
 * Turns the dimension links of a payload or stored line into checked, uniform JSON, and reads
 * stored links back. Links sent explicitly pass through normalize_dimension_links, which checks
 * each against the book's dimension values and rebuilds it from the loaded record. Stored text and
 * defaults are read leniently instead: what cannot be used yields no links. Merging puts explicit
 * links ahead of defaults, so one link per dimension survives. No state is kept between calls.
 */
#include "routes/native_v1/chart_of_accounts/dimension_links.h"

#include <unordered_set>

#include "error/api_error.h"
#include "routes/native_v1/chart_of_accounts/dimension_service.h"
#include "routes/native_v1/request_frame/payload_readers.h"
#include "json/json_reader.h"

namespace corvane {

namespace {

using nlohmann::json;

// A link that is not an object reads as one without members, so array elements such as 5 or "x"
// reach the callers' missing-member handling.
const json* link_member(const json& link, std::string_view key) {
    return link.is_object() ? payload_field(link, key) : nullptr;
}

// The trimmed dimension_id of a stored or merged link; none when unusable.
std::optional<std::string> usable_dimension_id(const json& link) {
    const json* member = link_member(link, "dimension_id");
    if (!member || !member->is_string()) return std::nullopt;
    std::string_view trimmed = trim_white_space(member->get_ref<const std::string&>());
    if (trimmed.empty()) return std::nullopt;
    return std::string(trimmed);
}

// Call it only on an array: iterating an object would yield its member values, and a number or
// string would yield itself as one element.
DimensionLinkList elements_of(const json& array) { return DimensionLinkList(array.begin(), array.end()); }

// The links of an explicit member: absent or null none, an array normalised, else
// "must be an array" at the path.
DimensionLinkList normalized_explicit_links(db::Connection& conn, std::string_view book_id, const json* member,
                                            std::string_view path) {
    if (!member || member->is_null()) return {};
    if (!member->is_array()) throw validation_failed("must be an array", std::string(path));
    return normalize_dimension_links(conn, book_id, elements_of(*member), path);
}

}  // namespace

// Keeps input order and throws at the first bad link, so the result is complete or there is none.
// Errors name the element: with path "dimensions", a bad value in the second link is reported at
// "dimensions[1].dimension_value_id".
DimensionLinkList normalize_dimension_links(db::Connection& conn, std::string_view book_id,
                                            const DimensionLinkList& links, std::string_view path) {
    DimensionLinkList normalized;
    if (links.empty()) return normalized;
    normalized.reserve(links.size());
    std::unordered_set<std::string> seen_dimensions;
    seen_dimensions.reserve(links.size());
    for (size_t i = 0; i < links.size(); ++i) {
        const json& link = links[i];
        const std::string element_path = std::string(path) + "[" + std::to_string(i) + "]";
        const std::string dimension_path = element_path + ".dimension_id";
        const std::string value_path = element_path + ".dimension_value_id";

        const std::string dimension_id = required_value_string(link_member(link, "dimension_id"), dimension_path);
        // One link per dimension, even when the repeat names the same value. Checked before the
        // value is loaded, so a repeat costs no read.
        if (!seen_dimensions.insert(dimension_id).second)
            throw validation_failed("duplicate dimensions are not allowed on one line", dimension_path);
        const std::string value_id = required_value_string(link_member(link, "dimension_value_id"), value_path);

        const json value = load_dimension_value(conn, book_id, value_id);
        // The value is loaded by its own id within the book, so its dimension must still be
        // compared with the one the link claims. The record is const, where operator[] cannot add
        // a missing key: load_dimension_value must supply every key read here.
        if (value["dimension_id"] != dimension_id)
            throw validation_failed("dimension_value_id does not belong to dimension_id", value_path);
        if (value["status"] != "active") throw validation_failed("dimension value must be active", value_path);
        if (value["dimension_status"] != "active") throw validation_failed("dimension must be active", dimension_path);

        // Built from the record alone: codes and names sent by the caller, and any extra members,
        // are not carried over.
        normalized.push_back(json{{"dimension_id", value["dimension_id"]},
                                  {"dimension_code", value["dimension_code"]},
                                  {"dimension_name", value["dimension_name"]},
                                  {"dimension_value_id", value["id"]},
                                  {"dimension_value_code", value["code"]},
                                  {"dimension_value_name", value["name"]}});
    }
    return normalized;
}

// An empty list gives "[]". dump throws on strings that are not valid UTF-8, which becomes an
// internal error here.
std::string serialize_dimension_links(const DimensionLinkList& links) {
    try {
        return json(links).dump();
    } catch (const json::exception& e) {
        throw ApiError::internal(std::string("failed to serialize dimensions: ") + e.what());
    }
}

// Keeps "not sent" apart from "sent empty": no member gives nullopt, while an empty array gives
// "[]".
std::optional<std::string> optional_normalized_dimension_links_text(db::Connection& conn, std::string_view book_id,
                                                                    const json& payload, std::string_view key) {
    const json* member = payload_field(payload, key);
    if (!member) return std::nullopt;
    return serialize_dimension_links(normalized_explicit_links(conn, book_id, member, key));
}

// The first link of a dimension wins, by trimmed id. Primary [A=1] with secondary [A=2, B=3] gives
// [A=1, B=3]. Links without a usable dimension_id are dropped; the kept ones are copied unchanged.
DimensionLinkList merge_dimension_link_arrays(const DimensionLinkList& primary, const DimensionLinkList& secondary) {
    DimensionLinkList merged;
    std::unordered_set<std::string> kept_dimensions;
    for (const DimensionLinkList* list : {&primary, &secondary}) {
        for (const json& link : *list) {
            auto dimension_id = usable_dimension_id(link);
            if (dimension_id && kept_dimensions.insert(*dimension_id).second) merged.push_back(link);
        }
    }
    return merged;
}

// Only the explicit links are checked against the book; defaults are merged as they stand. An
// explicit empty array does not suppress the defaults. An empty result is JSON null, not [].
json merge_explicit_dimensions_with_defaults(db::Connection& conn, std::string_view book_id,
                                             const json* explicit_links, const DimensionLinkList& defaults,
                                             std::string_view path) {
    DimensionLinkList merged =
        merge_dimension_link_arrays(normalized_explicit_links(conn, book_id, explicit_links, path), defaults);
    if (merged.empty()) return nullptr;
    return json(std::move(merged));
}

json payload_with_default_dimensions(db::Connection& conn, std::string_view book_id, const json& payload,
                                     const DimensionLinkList& defaults) {
    const json* member = payload_field(payload, "dimensions");
    if (defaults.empty() && !member) return payload;
    json merged = merge_explicit_dimensions_with_defaults(conn, book_id, member, defaults, "dimensions");
    // Assigning by key would silently turn a null payload into an object and throw a library
    // exception for an array or string.
    if (!payload.is_object()) throw ApiError::internal("payload must be a JSON object");
    json result = payload;
    result["dimensions"] = std::move(merged);
    return result;
}

// The carrier's refs survive even when explicit links replace its own. A dimension_json of
// {"dimensions":[A],"batch":"7"} with dimensions [B] gives
// {"dimensions":[B],"refs":{"batch":"7"}}, B in normalised form. Blank text counts as nothing
// carried, and nullopt means neither links nor refs remain.
std::optional<std::string> normalize_line_dimension_json(db::Connection& conn, std::string_view book_id,
                                                         const json& line, std::string_view path) {
    json carried = nullptr;
    if (const json* stored = payload_field(line, "dimension_json")) {
        if (stored->is_string()) {
            std::string_view text = trim_white_space(stored->get_ref<const std::string&>());
            if (!text.empty()) {
                std::optional<json> parsed = parse_json_bounded(text);
                // Malformed text is rejected on this path, whereas the readers of stored text
                // below treat it as having no links.
                if (!parsed) throw validation_failed("must contain valid JSON text", std::string(path));
                carried = std::move(*parsed);
            }
        } else {
            carried = *stored;
        }
    }
    auto [refs, carried_links] = split_dimension_carrier(std::move(carried));

    // An explicit "dimensions" member decides alone; the carried links are then dropped.
    const json* explicit_links = payload_field(line, "dimensions");
    DimensionLinkList links = explicit_links ? normalized_explicit_links(conn, book_id, explicit_links, path)
                                             : normalize_dimension_links(conn, book_id, carried_links, path);
    if (links.empty() && refs.empty()) return std::nullopt;

    json carrier = json::object();
    if (!links.empty()) carrier["dimensions"] = std::move(links);
    if (!refs.empty()) carrier["refs"] = std::move(refs);
    try {
        return carrier.dump();
    } catch (const json::exception& e) {
        throw ApiError::internal(std::string("failed to serialize dimensions: ") + e.what());
    }
}

// Accepts every carrier shape: null holds nothing, an array is all links, and a bare scalar 5
// becomes refs {"value":5}. For an object, {"refs":{"a":1,"b":2},"a":9,"dimensions":[L]} gives
// refs {"a":9,"b":2} and links [L]. Splitting a carrier written by normalize_line_dimension_json
// returns the same refs, so repeated passes do not nest them deeper.
std::pair<json, DimensionLinkList> split_dimension_carrier(json value) {
    json refs = json::object();
    DimensionLinkList links;
    if (value.is_null()) return {std::move(refs), std::move(links)};
    if (value.is_array()) return {std::move(refs), elements_of(value)};
    if (!value.is_object()) {
        refs["value"] = std::move(value);
        return {std::move(refs), std::move(links)};
    }
    // A "refs" member that is no object is kept under its own name, so refs itself stays an
    // object.
    if (auto nested = value.find("refs"); nested != value.end()) {
        if (nested->is_object())
            refs = std::move(*nested);
        else
            refs["refs"] = std::move(*nested);
    }
    if (auto dimensions = value.find("dimensions"); dimensions != value.end() && dimensions->is_array())
        links = elements_of(*dimensions);
    // Top-level members win over members of the same name inside "refs".
    for (auto& [key, member] : value.items())
        if (key != "refs" && key != "dimensions") refs[key] = std::move(member);
    return {std::move(refs), std::move(links)};
}

// Takes any carrier shape and discards the refs. The links come back as stored, not checked
// against the book.
DimensionLinkList extract_dimensions_from_text(const std::optional<std::string>& text) {
    if (!text) return {};
    std::string_view trimmed = trim_white_space(*text);
    if (trimmed.empty()) return {};
    std::optional<json> parsed = parse_stored_json(trimmed);
    if (!parsed) return {};
    return split_dimension_carrier(std::move(*parsed)).second;
}

// Accepts only a bare array, the form serialize_dimension_links writes; a carrier object with a
// "dimensions" member gives none here, unlike in extract_dimensions_from_text.
DimensionLinkList dimension_links_from_json_text(const std::optional<std::string>& text) {
    if (!text) return {};
    std::string_view trimmed = trim_white_space(*text);
    if (trimmed.empty()) return {};
    std::optional<json> parsed = parse_stored_json(trimmed);
    if (!parsed || !parsed->is_array()) return {};
    return elements_of(*parsed);
}

// Elements are copied unchecked; merge_dimension_link_arrays later drops those without a usable
// dimension_id.
DimensionLinkList default_dimension_links_from_value(const json& record) {
    const json* member = record.is_object() ? payload_field(record, "default_dimensions") : nullptr;
    if (!member || !member->is_array()) return {};
    return elements_of(*member);
}

}  // namespace corvane
