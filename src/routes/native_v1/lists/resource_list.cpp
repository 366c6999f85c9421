/*
 * Applies search, filters, sorting and cursor paging in memory to a ResourceListSource, and holds
 * the comparison and search-text rules this rests on. A request is first resolved into a
 * ResourceListShape, so an unreadable filters array or an unknown sort field is refused before an
 * item is read. paginate_resource_list then keeps the matching indexes with their sort keys, sorts
 * them, finds the cursor's item and builds JSON for the page alone. Pointers from a source's
 * field() last only until its next call, so values needed later are copied into a SortKey.
 */
#include "routes/native_v1/lists/resource_list.h"

#include <algorithm>

#include "decimal/decimal.h"
#include "error/api_error.h"
#include "text/json_reader.h"
#include "routes/native_v1/request_frame/canonical_json.h"
#include "routes/native_v1/request_frame/decimal_readers.h"
#include "routes/native_v1/request_frame/payload_readers.h"
#include "text/ascii.h"
#include "text/unicode.h"

namespace corvane {

using nlohmann::json;

ApiError filters_error(std::string message) { return validation_failed(std::move(message), "filters"); }

// The operand is wrapped as a JSON string, so it is read by the same rules as an item's own
// decimal string and both sides of a comparison agree on what counts as a number.
std::optional<Decimal> text_as_decimal(std::string_view trimmed) { return json_value_to_decimal(json(trimmed)); }

namespace {

ApiError unreadable_filters() { return filters_error("filters must be a valid JSON array"); }

// Returns a pointer into the item, valid only while the item is unchanged. A non-object has no
// members and gives null.
const json* member(const json& item, std::string_view key) {
    if (!item.is_object()) return nullptr;
    auto it = item.find(key);
    return it == item.end() ? nullptr : &*it;
}

// A sort value prepared once per item, so that sorting parses no decimal twice.
struct SortKey {
    bool missing = true;
    std::optional<Decimal> number;
    std::string text;
};

SortKey sort_key(const json* value) {
    SortKey key;
    // A null pointer and a JSON null give the same key, so an item without the field and one
    // holding null there tie and are ordered by id.
    if (!value || value->is_null()) return key;
    key.missing = false;
    key.number = json_value_to_decimal(*value);
    // The text is kept even when a number was read, because the other side of a comparison may
    // have none.
    key.text = canonical_cursor_sort_value(value);
    return key;
}

std::weak_ordering compare_sort_keys(const SortKey& a, const SortKey& b) {
    // The swapped operands put missing first: with a missing and b present this is false <=> true,
    // which is less. Two missing keys are equal.
    if (a.missing || b.missing) return b.missing <=> a.missing;
    // By value 9 comes before 10, though as text "10" comes before "9". If either side is no
    // decimal, both are compared as text.
    if (a.number && b.number) return *a.number <=> *b.number;
    return a.text.compare(b.text) <=> 0;
}

std::weak_ordering directed(std::weak_ordering order, bool descending) {
    // Comparing 0 with the ordering flips it: less becomes greater and equal stays equal.
    return descending ? 0 <=> order : order;
}

bool is_decimal_operator(std::string_view op) {
    return op == "eq" || op == "gt" || op == "gte" || op == "lt" || op == "lte";
}

bool decimal_operator_holds(std::string_view op, const Decimal& item, const Decimal& operand) {
    if (op == "eq") return item == operand;
    if (op == "gt") return item > operand;
    if (op == "gte") return item >= operand;
    if (op == "lt") return item < operand;
    // Stands for lte, which holds only while callers test is_decimal_operator first.
    return item <= operand;
}


}  // namespace

std::optional<std::string> resolve_list_search(const std::optional<std::string>& search) {
    if (!search) return std::nullopt;
    std::string_view text = trim_unicode_view(*search);
    if (text.empty()) return std::nullopt;
    // Lowered because the search blobs are lowered too: " ACME " is looked up as "acme".
    return ascii_lower(text);
}

std::vector<ResourceListFilter> parse_resource_list_filters(const std::optional<std::string>& filters) {
    if (!filters) return {};
    std::string_view text = trim_unicode_view(*filters);
    if (text.empty()) return {};
    std::optional<json> parsed = parse_json_bounded(text, {.refuse_duplicate_keys = true});
    if (!parsed || !parsed->is_array()) throw unreadable_filters();
    std::vector<ResourceListFilter> out;
    for (const json& element : *parsed) {
        if (!element.is_object()) throw unreadable_filters();
        // Reads a member that must be a string, so {"value": 5} is refused. Blank strings pass
        // here and are refused when the filter is applied.
        auto required = [&](const char* key) -> std::string {
            const json* value = member(element, key);
            if (!value || !value->is_string()) throw unreadable_filters();
            return value->get<std::string>();
        };
        ResourceListFilter filter{required("field"), required("operator"), required("value"), std::nullopt};
        // A null value_to counts as absent; whether its lack matters is left to the between
        // operator.
        if (const json* value_to = member(element, "value_to"); value_to && !value_to->is_null()) {
            if (!value_to->is_string()) throw unreadable_filters();
            filter.value_to = value_to->get<std::string>();
        }
        out.push_back(std::move(filter));
    }
    return out;
}

bool resolve_resource_sort_direction(const std::optional<std::string>& sort_dir, bool default_descending) {
    if (!sort_dir) return default_descending;
    std::string_view text = trim_unicode_view(*sort_dir);
    if (text.empty()) return default_descending;
    std::string lowered = ascii_lower(text);
    if (lowered == "asc") return false;
    if (lowered == "desc") return true;
    throw validation_failed("sort_dir must be asc or desc", "sort_dir");
}

void append_search_text_piece(std::string& blob, std::string_view text) {
    const std::string_view trimmed = trim_unicode_view(text);
    if (trimmed.empty()) return;
    if (!blob.empty()) blob += ' ';
    // Appended whole and lowered in place: a large document's text is millions of characters.
    const std::size_t from = blob.size();
    blob.append(trimmed);
    // Starts at the new piece, since earlier ones are lowered already: blob "red" plus " Dark Blue
    // " becomes "red dark blue".
    ascii_lower_in_place(blob.data() + from, blob.data() + blob.size());
}

void append_value_search_text(std::string& blob, const json& value) {
    switch (value.type()) {
        case json::value_t::null:
            break;
        case json::value_t::boolean:
            append_search_text_piece(blob, value.get<bool>() ? "true" : "false");
            break;
        case json::value_t::string:
            append_search_text_piece(blob, value.get_ref<const std::string&>());
            break;
        case json::value_t::array:
        case json::value_t::object:
            // Iterating an object yields its member values in key order, the order
            // StreamedSearchText has to reproduce. Each nesting level takes one more call on the
            // stack.
            for (const json& element : value) append_value_search_text(blob, element);
            break;
        default:
            // Numbers land here, so a search finds them by the spelling write_json_text gives.
            append_search_text_piece(blob, write_json_text(value));
            break;
    }
}

std::string value_search_blob(const json& value) {
    std::string blob;
    append_value_search_text(blob, value);
    return blob;
}

namespace {

// The search text of a JSON text collected from the parser's events. The tree walks an
// object's members by ascending key and writes numbers as the tree holds them, so the events
// give its text only while every object's keys come strictly ascending and no number comes:
// anything else stops the parse, and the caller reads the tree.
class StreamedSearchText final : public nlohmann::json_sax<json> {
public:
    explicit StreamedSearchText(std::string& blob) : blob_(blob) {}

    bool null() override { return true; }
    bool boolean(bool value) override {
        append_search_text_piece(blob_, value ? "true" : "false");
        return true;
    }
    bool number_integer(number_integer_t) override { return false; }
    bool number_unsigned(number_unsigned_t) override { return false; }
    bool number_float(number_float_t, const string_t&) override { return false; }
    bool string(string_t& value) override {
        append_search_text_piece(blob_, value);
        return true;
    }
    bool binary(binary_t&) override { return false; }

    bool start_object(std::size_t) override { return open(); }
    bool start_array(std::size_t) override { return open(); }
    bool end_object() override { return close(); }
    bool end_array() override { return close(); }

    bool key(string_t& name) override {
        Level& level = levels_.back();
        // Equal keys fail this test too, so a repeated key stops the parse; "a" then "b" passes,
        // "b" then "a" does not. The keyed flag lets an empty string be the first key, as last_key
        // starts out empty as well.
        if (level.keyed && !(level.last_key < name)) return false;
        level.last_key = name;
        level.keyed = true;
        return true;
    }

    // Malformed text stops the parse like an unsuited event does, and the tree reader then decides
    // what the text is worth.
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

private:
    // One open object or array. Arrays get a level as well, so close() can pop without knowing
    // which of the two ended.
    struct Level {
        std::string last_key;
        bool keyed = false;
    };

    bool open() {
        // Refuses the container that would go past kMaxStoredJsonDepth and leaves the verdict on
        // such text to parse_stored_json.
        if (levels_.size() >= kMaxStoredJsonDepth) return false;
        levels_.emplace_back();
        return true;
    }
    bool close() {
        levels_.pop_back();
        return true;
    }

    std::string& blob_;
    std::vector<Level> levels_;
};

}  // namespace

// Tries the event reader first and builds a tree only when that stops. {"a":"X","b":true} streams
// to "x true", while {"a":1} stops at the number and is read again as a tree.
std::string stored_json_search_blob(std::string_view text) {
    std::string blob;
    StreamedSearchText events(blob);
    bool streamed = false;
    try {
        streamed = json::sax_parse(text, &events);
    } catch (const json::exception&) {
        streamed = false;
    }
    if (streamed) return blob;
    // The partly filled blob is dropped and the text read from its start, so pieces collected
    // before the stop are not counted twice.
    const std::optional<json> value = parse_stored_json(text);
    return value ? value_search_blob(*value) : std::string();
}

// Both keys are built anew on each call, which suits a single comparison; paginate_resource_list
// keeps its keys instead.
std::weak_ordering compare_json_sort_values(const json* a, const json* b) {
    return compare_sort_keys(sort_key(a), sort_key(b));
}

std::weak_ordering compare_resource_items(const json& a, const json& b, std::string_view sort_field,
                                          bool descending) {
    std::weak_ordering order = compare_json_sort_values(member(a, sort_field), member(b, sort_field));
    // The id is compared before the direction is applied, so a descending list also has descending
    // ids within a tie.
    if (order == 0) order = compare_json_sort_values(member(a, "id"), member(b, "id"));
    return directed(order, descending);
}

namespace {

// One filter against the value an item has at the filter's field (null: no such member).
bool field_value_matches_filter(const json* field_value, const ResourceListFilter& filter) {
    std::string_view op = trim_unicode_view(filter.op);
    std::string_view value = trim_unicode_view(filter.value);
    const std::string operand = ascii_lower(value);
    // A missing field gives empty text, so is_not holds for it while is and contains do not, the
    // operand having been checked as non-blank by filter_field. An array ["Red","Blue"] is
    // compared as "red blue".
    const std::string item_text =
        field_value ? ascii_lower(trim_unicode_view(value_search_blob(*field_value))) : std::string();

    if (op == "is" || op == "on") return item_text == operand;
    if (op == "is_not") return item_text != operand;
    // Text is compared by bytes, which suits timestamps written in one format; with plain numbers
    // "10" counts as before "9".
    if (op == "before") return !item_text.empty() && item_text < operand;
    if (op == "after") return !item_text.empty() && item_text > operand;
    if (op == "contains") return item_text.find(operand) != std::string::npos;
    if (is_decimal_operator(op)) {
        std::optional<Decimal> item_number = field_value ? json_value_to_decimal(*field_value) : std::nullopt;
        // An item whose value is no decimal fails the whole request instead of merely not
        // matching.
        if (!item_number) throw filters_error(std::string(op) + " filters require numeric fields");
        std::optional<Decimal> operand_number = text_as_decimal(value);
        if (!operand_number) throw filters_error(std::string(op) + " filters require numeric values");
        return decimal_operator_holds(op, *item_number, *operand_number);
    }
    if (op == "between") {
        std::optional<Decimal> item_number = field_value ? json_value_to_decimal(*field_value) : std::nullopt;
        std::optional<Decimal> low = text_as_decimal(value);
        std::string_view upper = filter.value_to ? trim_unicode_view(*filter.value_to) : std::string_view();
        if (upper.empty()) throw filters_error("between filters require value_to");
        std::optional<Decimal> high = text_as_decimal(upper);
        // Both bounds are inclusive. Unless item and bounds all read as decimals, the lowered
        // texts are compared instead, so between also serves names and timestamps.
        if (item_number && low && high) return *low <= *item_number && *item_number <= *high;
        const std::string upper_text = ascii_lower(upper);
        return !item_text.empty() && operand <= item_text && item_text <= upper_text;
    }
    throw filters_error(
        "filters operator must be contains, is, is_not, on, before, after, between, eq, gt, gte, lt, or lte");
}

// The trimmed field name of a filter; a blank field or value is refused before any lookup.
std::string_view filter_field(const ResourceListFilter& filter) {
    std::string_view field = trim_unicode_view(filter.field);
    if (field.empty() || trim_unicode_view(filter.value).empty())
        throw filters_error("filters must include non-empty field and value");
    return field;
}

// The in-memory list of ready JSON items.
class JsonItemsSource final : public ResourceListSource {
public:
    explicit JsonItemsSource(std::vector<json>& items) : items_(items) {}
    size_t size() const override { return items_.size(); }
    const json* field(size_t index, std::string_view name) const override { return member(items_[index], name); }
    std::string search_blob(size_t index) const override { return value_search_blob(items_[index]); }
    // Each item reaches the page at most once, so it is moved rather than copied.
    json item(size_t index) const override { return std::move(items_[index]); }

private:
    // The reference is to a mutable vector, which lets the const item() move elements out. An
    // element must not be read again through the source once its item has been built.
    std::vector<json>& items_;
};

}  // namespace

bool resource_item_matches_filter(const json& item, const ResourceListFilter& filter) {
    // filter_field runs while the arguments are evaluated, so a blank field or value is refused
    // before the operator is looked at.
    return field_value_matches_filter(member(item, filter_field(filter)), filter);
}

json maybe_paginated_resource_list_response(std::vector<json> items, const CursorPageQuery& query,
                                            const ResourceListSpec& spec) {
    // The vector belongs to this call and the temporary source lives until the call returns, so
    // moving elements out of it disturbs no one else.
    return maybe_paginated_resource_list_response(JsonItemsSource(items), query, spec);
}

ResourceListShape resolve_resource_list_shape(const CursorPageQuery& query, const ResourceListSpec& spec) {
    ResourceListShape shape;
    shape.state = resolve_cursor_page_state(query);
    shape.search = resolve_list_search(query.search);
    shape.filters = parse_resource_list_filters(query.filters);

    // A blank sort_by falls back to the default, which goes through the same lookup:
    // spec.default_sort_field has to be among spec.sort_fields, or a request without sort_by is
    // refused.
    std::string wanted = query.sort_by && !trim_unicode_view(*query.sort_by).empty()
                             ? ascii_lower(trim_unicode_view(*query.sort_by))
                             : std::string(spec.default_sort_field);
    auto sort_field = std::find_if(spec.sort_fields.begin(), spec.sort_fields.end(),
                                   [&](std::string_view name) { return ascii_iequals(name, wanted); });
    if (sort_field == spec.sort_fields.end()) {
        std::string names;
        for (std::string_view name : spec.sort_fields) names += (names.empty() ? "" : ", ") + std::string(name);
        throw validation_failed("sort_by must be one of " + names, "sort_by");
    }
    // Members are looked up by exact name, so a client's "Name" must become the spec's "name"
    // here. This is a view, and the characters behind it must outlive the shape.
    shape.sort_field = *sort_field;
    shape.descending = resolve_resource_sort_direction(query.sort_dir, spec.default_descending);
    return shape;
}

json maybe_paginated_resource_list_response(const ResourceListSource& items, const CursorPageQuery& query,
                                            const ResourceListSpec& spec) {
    return paginate_resource_list(items, resolve_resource_list_shape(query, spec), spec);
}

json paginate_resource_list(const ResourceListSource& items, const ResourceListShape& shape,
                            const ResourceListSpec& spec) {
    const CursorPageState& state = shape.state;
    const std::optional<std::string>& search = shape.search;
    const std::vector<ResourceListFilter>& filters = shape.filters;
    const std::string_view sort_field = shape.sort_field;
    const bool descending = shape.descending;

    // The id's key is only needed to break ties, so it is made when first asked for.
    struct Kept {
        SortKey sort;
        size_t index;
        mutable std::optional<SortKey> id;
    };
    auto id_key = [&](const Kept& kept) -> const SortKey& {
        // The key is stored through a mutable member because the sort hands out const elements.
        // sort_key copies what it reads, so a later field() call does not disturb it.
        if (!kept.id) kept.id = sort_key(items.field(kept.index, "id"));
        return *kept.id;
    };
    std::vector<Kept> kept;
    kept.reserve(items.size());
    for (size_t index = 0; index < items.size(); ++index) {
        // Every filter of the item runs before the snapshot decides, so a malformed filter
        // is reported whenever some item reaches it.
        bool matched = std::all_of(filters.begin(), filters.end(), [&](const ResourceListFilter& f) {
            return field_value_matches_filter(items.field(index, filter_field(f)), f);
        });
        const json* created = items.field(index, spec.snapshot_field);
        std::string_view snapshot_value =
            created && created->is_string() ? trim_unicode_view(created->get_ref<const std::string&>()) : "";
        // snapshot_value may point into the source's last answer, so this test has to come before
        // the next field() call. An item whose timestamp sorts after state.snapshot is left out.
        if (!matched || snapshot_value.empty() || snapshot_value > state.snapshot) continue;
        if (search && !items.search_matches(index, *search)) continue;
        SortKey sort = sort_key(items.field(index, sort_field));
        kept.push_back(Kept{std::move(sort), index, std::nullopt});
    }
    std::stable_sort(kept.begin(), kept.end(), [&](const Kept& a, const Kept& b) {
        std::weak_ordering order = compare_sort_keys(a.sort, b.sort);
        if (order == 0) order = compare_sort_keys(id_key(a), id_key(b));
        // The direction is applied before the test for less, so equal keys give false both ways,
        // as a sort comparator must.
        return directed(order, descending) < 0;
    });
    // A total already held in the state wins. Otherwise the count is taken before the cursor's
    // position is applied, so it covers the whole list and not what remains of it.
    std::uint64_t total = state.total_count.value_or(kept.size());

    auto start = kept.begin();
    if (state.has_position()) {
        auto at = std::find_if(kept.begin(), kept.end(), [&](const Kept& k) {
            const json* id = items.field(k.index, "id");
            // Ids are compared exactly, without trimming or lowering, and the page starts just
            // after the match.
            return id && id->is_string() && id->get_ref<const std::string&>() == *state.last_id;
        });
        if (at == kept.end()) throw validation_failed("cursor does not match the current result set", "cursor");
        start = std::next(at);
    }
    // One item past the page tells that more follow; it is never built.
    std::vector<size_t> page;
    for (auto it = start; it != kept.end() && page.size() < state.limit; ++it) page.push_back(it->index);
    std::vector<json> rows = items.items(page);
    // With 12 items kept and a limit of 5, the first page builds 5 rows and gains one null row
    // here. After the tenth item 2 rows remain and no null row is added.
    if (static_cast<size_t>(kept.end() - start) > page.size()) rows.emplace_back();

    std::vector<KeysetPosition> positions;
    // True only when the page is full and more follows, so rows[limit - 1] is the last real item.
    if (rows.size() > state.limit) {
        // The key and id are read from the built row, because the source may have given up its own
        // copy when item() moved it out.
        const json& last = rows[state.limit - 1];
        const json* id = member(last, "id");
        if (!id || !id->is_string()) throw ApiError::internal("missing id on page item");
        positions.resize(state.limit);
        // Only the last entry is filled, as the next page starts after that item; the others stay
        // default-made.
        positions.back() =
            KeysetPosition{canonical_cursor_sort_value(member(last, sort_field)), id->get<std::string>()};
    }
    return finalize_keyset_page(std::move(rows), positions, state, total);
}

}  // namespace corvane
