#pragma once

// The JSON value types, their serializer and their parsers are compiled once, in
// json_instances.cpp, instead of in every batch that builds, dumps or parses a value. Both
// precompiled headers include this; a file compiled without them instantiates its own copies.

#include <nlohmann/json.hpp>
#include <string>

namespace nlohmann::detail {
using corvane_text_input = iterator_input_adapter<std::string::const_iterator>;
using corvane_chars_input = iterator_input_adapter<const char*>;
}  // namespace nlohmann::detail

#define CORVANE_JSON_INSTANCES(X)                                                         \
    X(class nlohmann::basic_json<>)                                                      \
    X(class nlohmann::basic_json<nlohmann::ordered_map>)                                 \
    X(class nlohmann::detail::serializer<nlohmann::json>)                                \
    X(class nlohmann::detail::serializer<nlohmann::ordered_json>)                        \
    X(class nlohmann::detail::json_sax_dom_parser<nlohmann::json>)                       \
    X(class nlohmann::detail::json_sax_dom_callback_parser<nlohmann::json>)              \
    X(class nlohmann::detail::lexer<nlohmann::json, nlohmann::detail::corvane_text_input>)  \
    X(class nlohmann::detail::parser<nlohmann::json, nlohmann::detail::corvane_text_input>) \
    X(class nlohmann::detail::lexer<nlohmann::json, nlohmann::detail::corvane_chars_input>) \
    X(class nlohmann::detail::parser<nlohmann::json, nlohmann::detail::corvane_chars_input>)

#define CORVANE_JSON_DECLARE_INSTANCE(...) extern template __VA_ARGS__;
CORVANE_JSON_INSTANCES(CORVANE_JSON_DECLARE_INSTANCE)
#undef CORVANE_JSON_DECLARE_INSTANCE
