/*
 * Turns JSON trees into one fixed compact text, so that the order in which keys were inserted does
 * not change the bytes. write_value walks a tree recursively, sends strings, integers and doubles
 * to their own formatters and gathers the pieces in one output string. JsonObjectText and the
 * append functions reach the same writers for records built without a tree; there the caller has
 * to supply the names in order. A failure throws JsonWriteError part way, and what was already
 * appended stays in the output.
 */
#include "routes/native_v1/request_frame/canonical_json.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <type_traits>
#include <vector>

#include "text/unicode.h"

namespace corvane {

namespace {

// The bytes a string cannot carry as they are: control characters, quote, backslash and
// every byte of a multi-byte sequence (checked before it goes out).
constexpr std::array<bool, 256> kNotPlain = [] {
    std::array<bool, 256> table{};
    // DEL (0x7F) stays plain: JSON asks for escapes only below 0x20, for the quote and for the
    // backslash.
    for (int c = 0; c < 256; ++c) table[c] = c < 0x20 || c >= 0x80 || c == '"' || c == '\\';
    return table;
}();

// The end of the run of plain bytes from `i`: eight bytes at a time while none of them is
// a control character, quote, backslash or beyond ASCII, then byte by byte. Each test
// below is exact about whether any byte of the word qualifies (not about which one).
std::size_t plain_run_end(std::string_view s, std::size_t i) {
    // Multiplying a byte by kOnes repeats it in all eight bytes of a word; kHighs picks the top
    // bit of each byte.
    constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
    constexpr std::uint64_t kHighs = 0x8080808080808080ULL;
    // A zero byte borrows in the subtraction, which sets its top bit, while ~word drops bytes
    // whose top bit was set already. The borrow can mark a higher byte falsely, but only above one
    // that is really zero, so the yes or no is right.
    auto any_zero = [](std::uint64_t word) { return (word - kOnes) & ~word & kHighs; };
    while (i + sizeof(std::uint64_t) <= s.size()) {
        std::uint64_t word;
        // The address need not be aligned, which memcpy allows; the loop condition keeps the eight
        // bytes inside the text.
        std::memcpy(&word, s.data() + i, sizeof word);
        // The tests in order: top bit set (beyond ASCII), below 0x20, equal to the quote, equal to
        // the backslash. XOR with the repeated character turns an equal byte into zero.
        const std::uint64_t special = (word & kHighs) | ((word - 0x20 * kOnes) & ~word & kHighs) |
                                      any_zero(word ^ ('"' * kOnes)) | any_zero(word ^ ('\\' * kOnes));
        // The word only tells that a special byte exists. i stays at its start so that the byte
        // loop can find which one.
        if (special != 0) break;
        i += sizeof word;
    }
    while (i < s.size() && !kNotPlain[static_cast<unsigned char>(s[i])]) ++i;
    return i;
}

void write_string(std::string& out, std::string_view s) {
    static constexpr char kHex[] = "0123456789abcdef";
    // Most texts are short and plain: quoted in place and appended at once.
    char quoted[64];
    // Two of the 64 bytes go to the quotes, so plain texts of up to 62 bytes take this path.
    if (s.size() + 2 <= sizeof quoted && plain_run_end(s, 0) == s.size()) {
        quoted[0] = '"';
        std::memcpy(quoted + 1, s.data(), s.size());
        quoted[s.size() + 1] = '"';
        out.append(quoted, s.size() + 2);
        return;
    }
    out.push_back('"');
    std::size_t i = 0;
    while (i < s.size()) {
        // Plain ASCII goes out as one run: most texts hold nothing else.
        const std::size_t plain = plain_run_end(s, i);
        if (plain > i) {
            out.append(s.substr(i, plain - i));
            i = plain;
            continue;
        }
        const unsigned char c = static_cast<unsigned char>(s[i]);
        if (c >= 0x80) {
            // A length of 0 means that no valid sequence starts here; the error gives the byte
            // offset within this string, not within the whole output.
            const std::size_t length = utf8_sequence_length(s, i);
            if (length == 0) {
                throw JsonWriteError("invalid UTF-8 byte at index " + std::to_string(i) + ": 0x" +
                                     kHex[c >> 4] + kHex[c & 0xF]);
            }
            out.append(s.substr(i, length));
            i += length;
            continue;
        }
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\t': out += "\\t"; break;
            case '\n': out += "\\n"; break;
            case '\f': out += "\\f"; break;
            case '\r': out += "\\r"; break;
            default:
                if (c < 0x20) {
                    out += "\\u00";
                    out.push_back(kHex[c >> 4]);
                    out.push_back(kHex[c & 0xF]);
                } else {
                    out.push_back(static_cast<char>(c));
                }
        }
        ++i;
    }
    out.push_back('"');
}

template <typename Integer>
void write_integer(std::string& out, Integer value) {
    // The longest 64-bit values, such as -9223372036854775808, take 20 characters, so to_chars
    // cannot run out of room.
    char buffer[24];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    out.append(buffer, result.ptr);
}

template <typename Json>
void write_value(std::string& out, const Json& value) {
    using nlohmann::detail::value_t;
    switch (value.type()) {
        case value_t::null: out += "null"; return;
        case value_t::boolean: out += value.template get<bool>() ? "true" : "false"; return;
        case value_t::number_integer: write_integer(out, value.template get<std::int64_t>()); return;
        // Read as unsigned because values above 9223372036854775807 do not fit the signed case.
        case value_t::number_unsigned: write_integer(out, value.template get<std::uint64_t>()); return;
        case value_t::number_float: out += format_json_double(value.template get<double>()); return;
        case value_t::string: write_string(out, value.template get_ref<const std::string&>()); return;
        case value_t::array: {
            out.push_back('[');
            bool first = true;
            for (const auto& element : value) {
                if (!first) out.push_back(',');
                first = false;
                write_value(out, element);
            }
            out.push_back(']');
            return;
        }
        case value_t::object: {
            const auto& object = value.template get_ref<const typename Json::object_t&>();
            auto write_member = [&out, first = true](const auto& entry) mutable {
                if (!first) out.push_back(',');
                first = false;
                write_string(out, entry.first);
                out.push_back(':');
                write_value(out, entry.second);
            };
            out.push_back('{');
            if constexpr (std::is_same_v<Json, nlohmann::json>) {
                // The map of nlohmann::json already iterates in byte order.
                for (const auto& entry : object) write_member(entry);
            } else {
                // An ordered_json keeps insertion order and is sorted on the way out.
                std::vector<const typename Json::object_t::value_type*> entries;
                entries.reserve(object.size());
                for (const auto& entry : object) entries.push_back(&entry);
                // Sorting pointers copies no member and leaves the const source in its own order.
                // std::string compares bytes as unsigned, the same order as the map of
                // nlohmann::json.
                std::sort(entries.begin(), entries.end(),
                          [](const auto* a, const auto* b) { return a->first < b->first; });
                for (const auto* entry : entries) write_member(*entry);
            }
            out.push_back('}');
            return;
        }
        case value_t::binary: throw JsonWriteError("binary values cannot be written as JSON text");
        case value_t::discarded: throw JsonWriteError("discarded values cannot be written as JSON text");
    }
}

}  // namespace

nlohmann::json canonicalize_json_value(const nlohmann::json& value) {
    if (value.is_object()) {
        // The result's map sorts by key, so members may be inserted in whatever order they come.
        // Arrays below keep their order, which is part of their content.
        nlohmann::json result = nlohmann::json::object();
        for (auto it = value.begin(); it != value.end(); ++it) {
            result.emplace(it.key(), canonicalize_json_value(it.value()));
        }
        return result;
    }
    if (value.is_array()) {
        nlohmann::json result = nlohmann::json::array();
        for (const auto& element : value) result.push_back(canonicalize_json_value(element));
        return result;
    }
    return value;
}

std::string write_json_text(const nlohmann::json& value) {
    std::string out;
    write_value(out, value);
    return out;
}

void append_json_text(std::string& out, const nlohmann::json& value) { write_value(out, value); }

void append_json_string(std::string& out, std::string_view text) { write_string(out, text); }

std::string json_text_array(const std::vector<std::string>& texts) {
    std::string out = "[";
    for (const std::string& text : texts) {
        // Longer than "[" means a text came before, since even an empty one adds two quotes. An
        // empty list gives "[]".
        if (out.size() > 1) out += ',';
        write_string(out, text);
    }
    out += ']';
    return out;
}

std::string& JsonObjectText::member(std::string_view name) {
    // Names are the code's own, which need no escaping; short ones go out in one append.
    char written[64];
    // Comma, two quotes and colon add at most 4 bytes, so names of up to 60 bytes fit the buffer.
    if (name.size() + 4 <= sizeof written) {
        std::size_t length = 0;
        if (!first_) written[length++] = ',';
        written[length++] = '"';
        std::memcpy(written + length, name.data(), name.size());
        length += name.size();
        written[length++] = '"';
        written[length++] = ':';
        out_.append(written, length);
    } else {
        out_.append(first_ ? "\"" : ",\"").append(name).append("\":");
    }
    first_ = false;
    // The caller must append exactly one value to this before it asks for the next member.
    return out_;
}

// An absent value still writes its name, with null, so the member is present either way.
void JsonObjectText::optional_text(std::string_view name, const std::optional<std::string>& value) {
    if (value)
        text(name, *value);
    else
        member(name) += "null";
}

std::string write_json_text(const nlohmann::ordered_json& value) {
    std::string out;
    write_value(out, value);
    return out;
}

std::string format_json_double(double value) {
    // Has to come first: to_chars would write inf or nan, which have no exponent for the parsing
    // below.
    if (!std::isfinite(value)) return "null";
    // Shortest round-trip digits come from to_chars; only their layout is ours.
    char buffer[64];
    // The scientific form gives a single layout to take apart: 123.45 arrives as 1.2345e+02.
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
    std::string_view text(buffer, static_cast<std::size_t>(result.ptr - buffer));

    std::string out;
    if (text.front() == '-') {
        out.push_back('-');
        text.remove_prefix(1);
    }
    const std::size_t e = text.find('e');
    std::string digits;
    for (const char c : text.substr(0, e)) {
        if (c != '.') digits.push_back(c);
    }
    int exponent = 0;
    std::string_view exponent_text = text.substr(e + 1);
    const bool negative_exponent = exponent_text.front() == '-';
    // from_chars accepts no leading plus, so the sign is cut off here and applied afterwards.
    if (exponent_text.front() == '+' || exponent_text.front() == '-') exponent_text.remove_prefix(1);
    std::from_chars(exponent_text.data(), exponent_text.data() + exponent_text.size(), exponent);
    if (negative_exponent) exponent = -exponent;

    // value = 0.digits x 10^point: the point sits `point` places into the digits.
    const int length = static_cast<int>(digits.size());
    // For 123.45 the digits are 12345 and the exponent is 2, so point is 3.
    const int point = exponent + 1;
    // Integral values: 1500 has digits 15 and point 4, so two zeros are added and the text is
    // 1500.0. 1e16 has point 17 and goes to the exponent form.
    if (point >= length && point <= 16) {
        out += digits;
        out.append(static_cast<std::size_t>(point - length), '0');
        out += ".0";
    } else if (point > 0 && point <= 16) {
        // The point falls among the digits: 12345 with point 3 gives 123.45.
        out.append(digits, 0, static_cast<std::size_t>(point));
        out.push_back('.');
        out.append(digits, static_cast<std::size_t>(point));
    } else if (point > -5 && point <= 0) {
        // Small fractions: 0.00012 has digits 12 and point -3, so three zeros follow "0.". The
        // lower bound keeps 0.00001 (point -4) in this form.
        out += "0.";
        out.append(static_cast<std::size_t>(-point), '0');
        out += digits;
    } else {
        // One digit goes before the point: 1.5e-6 has digits 15 and point -5, and point - 1
        // restores the exponent -6. A single digit gets no point, as in 1e21.
        out.push_back(digits[0]);
        if (length > 1) {
            out.push_back('.');
            out.append(digits, 1);
        }
        out.push_back('e');
        out += std::to_string(point - 1);
    }
    return out;
}

}  // namespace corvane
