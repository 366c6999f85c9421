#include "routes/native_v1/lists/list_query.h"

#include "http/message.h"
#include "text/ascii.h"

namespace corvane {

namespace {

HttpRejection query_rejection(const std::string& reason) {
    return HttpRejection{400, "Failed to deserialize query string: " + reason};
}

// Length of the well-formed UTF-8 sequence at `i`, or 0 when none starts there.
size_t utf8_sequence_length(std::string_view s, size_t i) {
    auto byte = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
    unsigned char lead = byte(i);
    if (lead < 0x80) return 1;
    size_t need;
    unsigned char low = 0x80, high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        need = 1;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        need = 2;
        if (lead == 0xE0) low = 0xA0;
        if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        need = 3;
        if (lead == 0xF0) low = 0x90;
        if (lead == 0xF4) high = 0x8F;
    } else {
        return 0;
    }
    if (i + need >= s.size()) return 0;
    for (size_t n = 1; n <= need; ++n) {
        unsigned char c = byte(i + n);
        if (n == 1 ? (c < low || c > high) : (c < 0x80 || c > 0xBF)) return 0;
    }
    return need + 1;
}

}  // namespace

std::string form_decode_component(std::string_view text) {
    std::string bytes;
    bytes.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '+') {
            bytes.push_back(' ');
        } else if (text[i] == '%' && i + 2 < text.size() && hex_digit_value(text[i + 1]) >= 0 &&
                   hex_digit_value(text[i + 2]) >= 0) {
            bytes.push_back(static_cast<char>(hex_digit_value(text[i + 1]) * 16 + hex_digit_value(text[i + 2])));
            i += 2;
        } else {
            bytes.push_back(text[i]);
        }
    }
    std::string out;
    out.reserve(bytes.size());
    for (size_t i = 0; i < bytes.size();) {
        size_t n = utf8_sequence_length(bytes, i);
        if (n == 0) {
            out += "\xEF\xBF\xBD";
            i += 1;
        } else {
            out.append(bytes, i, n);
            i += n;
        }
    }
    return out;
}

QueryFields::QueryFields(std::string_view raw_query, std::initializer_list<std::string_view> known) {
    size_t start = 0;
    while (start <= raw_query.size()) {
        size_t amp = raw_query.find('&', start);
        if (amp == std::string_view::npos) amp = raw_query.size();
        std::string_view pair = raw_query.substr(start, amp - start);
        start = amp + 1;
        if (pair.empty()) continue;
        size_t eq = pair.find('=');
        std::string key = form_decode_component(pair.substr(0, eq));
        bool is_known = false;
        for (std::string_view name : known) is_known = is_known || name == key;
        if (!is_known) continue;
        for (const auto& [seen, value] : values_)
            if (seen == key) throw query_rejection("duplicate field `" + key + "`");
        std::string value = eq == std::string_view::npos ? std::string() : form_decode_component(pair.substr(eq + 1));
        values_.emplace_back(std::move(key), std::move(value));
    }
}

std::optional<std::string> QueryFields::text(std::string_view name) const {
    for (const auto& [key, value] : values_)
        if (key == name) return value;
    return std::nullopt;
}

std::optional<std::uint64_t> QueryFields::unsigned_integer(std::string_view name) const {
    std::optional<std::string> raw = text(name);
    if (!raw) return std::nullopt;
    std::string_view digits = *raw;
    if (digits.starts_with('+')) digits.remove_prefix(1);
    if (digits.empty()) throw query_rejection(std::string(name) + ": cannot parse integer from empty string");
    std::uint64_t value = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') throw query_rejection(std::string(name) + ": invalid digit found in string");
        std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
        if (value > (UINT64_MAX - digit) / 10)
            throw query_rejection(std::string(name) + ": number too large to fit in target type");
        value = value * 10 + digit;
    }
    return value;
}

CursorPageQuery read_cursor_page_query(std::string_view raw_query) {
    QueryFields fields(raw_query, {"limit", "cursor", "page_mode", "search", "filters", "sort_by", "sort_dir"});
    CursorPageQuery query;
    query.limit = fields.unsigned_integer("limit");
    query.cursor = fields.text("cursor");
    query.page_mode = fields.text("page_mode");
    query.search = fields.text("search");
    query.filters = fields.text("filters");
    query.sort_by = fields.text("sort_by");
    query.sort_dir = fields.text("sort_dir");
    return query;
}

}  // namespace corvane
