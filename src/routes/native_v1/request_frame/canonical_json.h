#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace corvane {

// The JSON writer failed (a string that is not valid UTF-8, a binary or discarded value).
class JsonWriteError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A copy of the value whose objects, at every depth, hold their keys in ascending
// byte order.
nlohmann::json canonicalize_json_value(const nlohmann::json& value);

// Compact JSON text, the writer of every response body and of the request hash: no
// white space, object keys in ascending byte order (also for an ordered_json), integers
// exactly, doubles as `format_json_double`. Throws JsonWriteError.
std::string write_json_text(const nlohmann::json& value);
std::string write_json_text(const nlohmann::ordered_json& value);

// The same writer appending to `out`, for a record written member by member without a
// tree: a value, or one string. Throws JsonWriteError.
void append_json_text(std::string& out, const nlohmann::json& value);
void append_json_string(std::string& out, std::string_view text);

// The JSON array of the texts, as write_json_text writes it: a list of ids bound as one
// parameter (read back with json_each). Throws JsonWriteError.
std::string json_text_array(const std::vector<std::string>& texts);

// Writes one object member by member, straight into `out`, as write_json_text writes it:
// the caller gives the members in ascending byte order of their names, which are the
// code's own (ASCII letters, digits and "_": written as they are).
class JsonObjectText {
public:
    explicit JsonObjectText(std::string& out) : out_(out) { out_ += '{'; }
    // `"name":`, after a comma when a member came before; the value follows.
    std::string& member(std::string_view name);
    void text(std::string_view name, std::string_view value) { append_json_string(member(name), value); }
    void optional_text(std::string_view name, const std::optional<std::string>& value);
    void json_text(std::string_view name, std::string_view written) { member(name) += written; }
    void close() { out_ += '}'; }

private:
    std::string& out_;
    bool first_ = true;
};

// Shortest text that reads back as the same double: plain notation from 1e-5 up to
// below 1e16 (".0" after an integral value), otherwise "1.5e-6" / "1e21" form.
// Non-finite values, which no JSON text can carry, are written as null.
std::string format_json_double(double value);

}  // namespace corvane
