/*
 * Parses JSON in two passes: a SAX pass that stops at the first repeated key or syntax error, then
 * a DOM parse that runs once the first has succeeded. The SAX handler keeps a stack of key sets,
 * one per open object.
 */
#include "routes/native_v1/lists/strict_json.h"

#include <set>
#include <string>
#include <vector>

namespace corvane {

namespace {

// Reads the text once to find repeated keys; the DOM is built by a second, plain read.
class DuplicateKeyCheck : public nlohmann::json_sax<nlohmann::json> {
public:
    bool null() override { return true; }
    bool boolean(bool) override { return true; }
    bool number_integer(number_integer_t) override { return true; }
    bool number_unsigned(number_unsigned_t) override { return true; }
    bool number_float(number_float_t, const string_t&) override { return true; }
    bool string(string_t&) override { return true; }
    bool binary(binary_t&) override { return true; }
    bool start_object(std::size_t) override {
        open_objects_.emplace_back();
        return true;
    }
    // A false result stops the parse. {"a":1,"a":2} fails at the second "a", while {"a":{"a":1}}
    // passes because the inner object has its own set.
    bool key(string_t& name) override { return open_objects_.back().insert(name).second; }
    bool end_object() override {
        open_objects_.pop_back();
        return true;
    }
    bool start_array(std::size_t) override { return true; }
    bool end_array() override { return true; }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

private:
    std::vector<std::set<std::string>> open_objects_;
};

}  // namespace

std::optional<nlohmann::json> parse_json_refusing_duplicate_keys(std::string_view text) {
    DuplicateKeyCheck check;
    if (!nlohmann::json::sax_parse(text, &check)) return std::nullopt;
    // With exceptions turned off, a failed parse gives a discarded value, tested next.
    nlohmann::json value = nlohmann::json::parse(text, nullptr, false);
    if (value.is_discarded()) return std::nullopt;
    return value;
}

}  // namespace corvane
