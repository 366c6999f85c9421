#include "text/json_reader.h"

#include <utility>
#include <vector>

namespace corvane {

namespace {

using nlohmann::json;

// Builds the tree from the parser's events, as nlohmann's own DOM reader does, but stops
// the parse at the depth bound and, when asked, at a repeated key. The parser itself
// keeps its state on the heap, so neither side recurses.
class BoundedTreeBuilder {
public:
    using number_integer_t = json::number_integer_t;
    using number_unsigned_t = json::number_unsigned_t;
    using number_float_t = json::number_float_t;
    using string_t = json::string_t;
    using binary_t = json::binary_t;

    BoundedTreeBuilder(json& root, const JsonReadOptions& options) : root_(root), options_(options) {}

    bool null() { return place(nullptr); }
    bool boolean(bool value) { return place(value); }
    bool number_integer(number_integer_t value) { return place(value); }
    bool number_unsigned(number_unsigned_t value) { return place(value); }
    bool number_float(number_float_t value, const string_t&) { return place(value); }
    bool string(string_t& value) { return place(std::move(value)); }
    bool binary(binary_t& value) { return place(json::binary(std::move(value))); }

    bool start_object(std::size_t) { return open(json::object()); }
    bool start_array(std::size_t) { return open(json::array()); }
    bool end_object() { return close(); }
    bool end_array() { return close(); }

    bool key(string_t& name) {
        auto& object = open_.back()->get_ref<json::object_t&>();
        if (options_.refuse_duplicate_keys && object.find(name) != object.end())
            return refuse("duplicate object key '" + name + "'");
        member_ = &object[name];
        return true;
    }

    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& cause) {
        return refuse(cause.what());
    }

    const std::string& error() const { return error_; }

private:
    // Where the next value goes: the root, the end of the open array, or the member
    // whose key came last. Pointers into a parent stay valid while a child is open,
    // because nothing else is added to the parent until the child closes.
    json* place_value(json&& value) {
        if (open_.empty()) {
            root_ = std::move(value);
            return &root_;
        }
        json& parent = *open_.back();
        if (parent.is_array()) {
            auto& elements = parent.get_ref<json::array_t&>();
            elements.push_back(std::move(value));
            return &elements.back();
        }
        *member_ = std::move(value);
        return member_;
    }

    bool place(json&& value) {
        place_value(std::move(value));
        return true;
    }

    bool open(json&& container) {
        if (open_.size() >= options_.max_depth)
            return refuse("nesting deeper than " + std::to_string(options_.max_depth) + " levels");
        open_.push_back(place_value(std::move(container)));
        return true;
    }

    bool close() {
        open_.pop_back();
        return true;
    }

    bool refuse(std::string reason) {
        if (error_.empty()) error_ = std::move(reason);
        return false;
    }

    json& root_;
    const JsonReadOptions& options_;
    std::vector<json*> open_;
    json* member_ = nullptr;
    std::string error_;
};

}  // namespace

std::optional<nlohmann::json> parse_json_bounded(std::string_view text, const JsonReadOptions& options,
                                                 std::string* error) {
    json root;
    BoundedTreeBuilder builder(root, options);
    bool parsed = false;
    try {
        parsed = json::sax_parse(text, &builder);
    } catch (const json::exception& cause) {
        if (error) *error = cause.what();
        return std::nullopt;
    }
    if (!parsed) {
        if (error) *error = builder.error().empty() ? "invalid JSON text" : builder.error();
        return std::nullopt;
    }
    return root;
}

std::optional<nlohmann::json> parse_stored_json(std::string_view text, std::string* error) {
    JsonReadOptions options;
    options.max_depth = kMaxStoredJsonDepth;
    return parse_json_bounded(text, options, error);
}

namespace {

// Tag, length and bytes: no text is a prefix of another's.
void append_sized(std::string& key, char tag, std::string_view text) {
    key += tag;
    key += std::to_string(text.size());
    key += ':';
    key.append(text);
}

}  // namespace

void append_json_value_key(const nlohmann::json& value, std::string& key) {
    using Type = nlohmann::json::value_t;
    switch (value.type()) {
        case Type::null:
            key += 'n';
            return;
        case Type::boolean:
            key += value.get<bool>() ? 't' : 'f';
            return;
        case Type::string:
            append_sized(key, 's', value.get_ref<const std::string&>());
            return;
        case Type::number_integer:
            append_sized(key, 'i', std::to_string(value.get<std::int64_t>()));
            return;
        case Type::number_unsigned:
            append_sized(key, 'u', std::to_string(value.get<std::uint64_t>()));
            return;
        case Type::array:
            key += 'a';
            key += std::to_string(value.size());
            key += '[';
            for (const nlohmann::json& element : value) append_json_value_key(element, key);
            key += ']';
            return;
        case Type::object:
            key += 'o';
            key += std::to_string(value.size());
            key += '{';
            for (auto member = value.begin(); member != value.end(); ++member) {
                append_sized(key, 'k', member.key());
                append_json_value_key(member.value(), key);
            }
            key += '}';
            return;
        default:
            // A fraction (or anything else) by its text, under a tag of its own.
            append_sized(key, 'x', value.dump());
            return;
    }
}

}  // namespace corvane
