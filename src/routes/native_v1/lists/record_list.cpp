/*
 * Converts one RecordValue into its JSON value or into its piece of an item's search text, the two
 * forms RecordListSource needs to stand in for a built JSON item. Both functions must treat a kind
 * as the JSON tree would, or the two sorts of list would answer one search differently.
 */
#include "routes/native_v1/lists/record_list.h"

#include "text/ascii.h"
#include "text/unicode.h"

namespace corvane {

nlohmann::json record_value_json(const RecordValue& value) {
    switch (value.kind) {
        case RecordValue::Kind::text:
            return std::string(value.text);
        case RecordValue::Kind::boolean:
            return value.flag;
        case RecordValue::Kind::integer:
            return value.number;
        case RecordValue::Kind::absent:
        case RecordValue::Kind::null:
            break;
    }
    return nullptr;
}

void append_record_search_text(std::string& blob, const RecordValue& value) {
    auto separate = [&] {
        if (!blob.empty()) blob += ' ';
    };
    switch (value.kind) {
        case RecordValue::Kind::text: {
            std::string_view text = trim_unicode_view(value.text);
            // A blank text returns before the separator is written, so it leaves no double space
            // in the blob.
            if (text.empty()) return;
            separate();
            const size_t start = blob.size();
            blob += text;
            // Only the appended bytes are lowered: blob "open" and text " ACME " give "open acme".
            for (size_t i = start; i < blob.size(); ++i) blob[i] = ascii_lower_char(blob[i]);
            return;
        }
        case RecordValue::Kind::boolean:
            separate();
            blob += value.flag ? "true" : "false";
            return;
        case RecordValue::Kind::integer:
            separate();
            blob += std::to_string(value.number);
            return;
        case RecordValue::Kind::absent:
        case RecordValue::Kind::null:
            return;
    }
}

}  // namespace corvane
