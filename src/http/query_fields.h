#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace corvane {

// A query string read the way the HTTP layer reads it into a typed record: form decoding,
// unknown keys ignored, a known key given twice refused with HttpRejection 400
// "Failed to deserialize query string: ...".
class QueryFields {
public:
    // `known` are the record's field names; every other key is ignored.
    QueryFields(std::string_view raw_query, std::initializer_list<std::string_view> known);
    // `repeatable` keys may occur any number of times; texts() gives them in query order.
    QueryFields(std::string_view raw_query, std::initializer_list<std::string_view> known,
                std::initializer_list<std::string_view> repeatable);

    std::optional<std::string> text(std::string_view name) const;
    std::vector<std::string> texts(std::string_view name) const;
    // A non-negative integer written in ASCII digits (an optional leading "+").
    std::optional<std::uint64_t> unsigned_integer(std::string_view name) const;

private:
    std::vector<std::pair<std::string, std::string>> values_;
};

}  // namespace corvane
