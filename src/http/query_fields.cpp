/*
 * Splits a raw query at each "&" and keeps the decoded pairs of the wanted keys in query order.
 * The constructor does all the decoding and the duplicate check, so the readers only scan the
 * stored pairs. Numbers are parsed when unsigned_integer is called, which can therefore still
 * throw an HttpRejection.
 */
#include "http/query_fields.h"

#include "http/form_decode.h"
#include "http/message.h"

namespace corvane {

namespace {

HttpRejection query_rejection(const std::string& reason) {
    return HttpRejection{400, "Failed to deserialize query string: " + reason};
}

}  // namespace

QueryFields::QueryFields(std::string_view raw_query, std::initializer_list<std::string_view> known)
    : QueryFields(raw_query, known, {}) {}

QueryFields::QueryFields(std::string_view raw_query, std::initializer_list<std::string_view> known,
                         std::initializer_list<std::string_view> repeatable) {
    size_t start = 0;
    // With no "&" left, amp becomes the size and start ends one past it, which stops the loop; an
    // empty query makes one turn and stores nothing.
    while (start <= raw_query.size()) {
        size_t amp = raw_query.find('&', start);
        if (amp == std::string_view::npos) amp = raw_query.size();
        std::string_view pair = raw_query.substr(start, amp - start);
        start = amp + 1;
        if (pair.empty()) continue;
        size_t eq = pair.find('=');
        // Split first and decoded after, so an escaped %26 or %3D stays part of the text. Without
        // "=", eq is npos and the whole pair is the key.
        std::string key = form_decode_component(pair.substr(0, eq));
        bool is_known = false;
        for (std::string_view name : known) is_known = is_known || name == key;
        bool is_repeatable = false;
        for (std::string_view name : repeatable) is_repeatable = is_repeatable || name == key;
        if (!is_known && !is_repeatable) continue;
        // Keys are compared decoded, so a=1&%61=2 is a duplicate.
        if (!is_repeatable)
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

std::vector<std::string> QueryFields::texts(std::string_view name) const {
    std::vector<std::string> found;
    for (const auto& [key, value] : values_)
        if (key == name) found.push_back(value);
    return found;
}

std::optional<std::uint64_t> QueryFields::unsigned_integer(std::string_view name) const {
    std::optional<std::string> raw = text(name);
    if (!raw) return std::nullopt;
    std::string_view digits = *raw;
    // A bare "+" was already decoded to a space, which fails below; %2B5 arrives here as "+5".
    if (digits.starts_with('+')) digits.remove_prefix(1);
    if (digits.empty()) throw query_rejection(std::string(name) + ": cannot parse integer from empty string");
    std::uint64_t value = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') throw query_rejection(std::string(name) + ": invalid digit found in string");
        std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
        // Tested before multiplying, which would wrap: at 1844674407370955161 a next digit 5 gives
        // the maximum and passes, while 6 is refused.
        if (value > (UINT64_MAX - digit) / 10)
            throw query_rejection(std::string(name) + ": number too large to fit in target type");
        value = value * 10 + digit;
    }
    return value;
}

}  // namespace corvane
