#pragma once

#include <algorithm>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "routes/native_v1/lists/resource_list.h"

// Lists of flat records whose JSON item is a fixed set of scalar members. The records are
// filtered, searched and sorted through one field table, and only the page's items are
// built as JSON, so a long list costs no JSON object per record.

namespace corvane {

// A scalar member of a record's item; an absent one is left out of the item, a null one
// is written as null and lists take it as they take a missing member.
struct RecordValue {
    enum class Kind { absent, null, text, boolean, integer };
    Kind kind = Kind::absent;
    std::string_view text;
    bool flag = false;
    std::int64_t number = 0;

    static RecordValue of_text(std::string_view value) { return {Kind::text, value, false, 0}; }
    static RecordValue of_optional_text(const std::optional<std::string>& value) {
        return value ? of_text(*value) : RecordValue{};
    }
    static RecordValue of_nullable_text(const std::optional<std::string>& value) {
        return value ? of_text(*value) : RecordValue{Kind::null, {}, false, 0};
    }
    static RecordValue of_bool(bool value) { return {Kind::boolean, {}, value, 0}; }
    static RecordValue of_integer(std::int64_t value) { return {Kind::integer, {}, false, value}; }
};

template <typename Record>
struct RecordField {
    std::string_view name;
    RecordValue (*read)(const Record&);
};

// The JSON value of a present member.
nlohmann::json record_value_json(const RecordValue& value);
// Appends the member's search text as value_search_blob collects it, space-separated.
void append_record_search_text(std::string& blob, const RecordValue& value);

template <typename Record>
nlohmann::json record_to_json(const Record& record, std::span<const RecordField<Record>> fields) {
    nlohmann::json object = nlohmann::json::object();
    for (const RecordField<Record>& field : fields) {
        RecordValue value = field.read(record);
        if (value.kind != RecordValue::Kind::absent) object[std::string(field.name)] = record_value_json(value);
    }
    return object;
}

// The fields must be in byte order of their names, the order of the item's keys, which
// the search text follows.
template <typename Record>
class RecordListSource final : public ResourceListSource {
public:
    RecordListSource(const std::vector<Record>& records, std::span<const RecordField<Record>> fields)
        : records_(records), fields_(fields) {}

    size_t size() const override { return records_.size(); }

    const nlohmann::json* field(size_t index, std::string_view name) const override {
        auto it = std::find_if(fields_.begin(), fields_.end(),
                               [&](const RecordField<Record>& field) { return field.name == name; });
        if (it == fields_.end()) return nullptr;
        RecordValue value = it->read(records_[index]);
        if (value.kind == RecordValue::Kind::absent || value.kind == RecordValue::Kind::null) return nullptr;
        // Text reuses the scratch string's buffer: this runs for every record and field.
        if (value.kind == RecordValue::Kind::text && scratch_.is_string())
            scratch_.get_ref<std::string&>().assign(value.text);
        else
            scratch_ = record_value_json(value);
        return &scratch_;
    }

    std::string search_blob(size_t index) const override {
        std::string blob;
        for (const RecordField<Record>& field : fields_) append_record_search_text(blob, field.read(records_[index]));
        return blob;
    }

    nlohmann::json item(size_t index) const override { return record_to_json(records_[index], fields_); }

private:
    const std::vector<Record>& records_;
    std::span<const RecordField<Record>> fields_;
    mutable nlohmann::json scratch_;
};

}  // namespace corvane
