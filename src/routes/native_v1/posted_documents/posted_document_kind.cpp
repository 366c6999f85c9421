/*
 * Reads strings, linked ids and money from a document's JSON and builds the codes and texts that a
 * kind's descriptor shapes. Members that are missing or of the wrong type become none, an empty
 * list or zero instead of an error, and the money readers and the display number both rest on
 * document_string for this.
 */
#include "routes/native_v1/posted_documents/posted_document_kind.h"

#include "decimal/money.h"
#include "routes/native_v1/request_frame/decimal_readers.h"
#include "routes/native_v1/request_frame/payload_readers.h"
#include "text/ascii.h"

namespace corvane {

std::string document_code(const PostedDocumentKind& kind, std::string_view suffix) {
    return std::string(kind.code_prefix) + "_" + std::string(suffix);
}

std::optional<std::string> document_string(const nlohmann::json& document, std::string_view key) {
    const nlohmann::json* value = payload_field(document, key);
    if (value == nullptr || !value->is_string()) return std::nullopt;
    return value->get<std::string>();
}

std::string document_display_number(const PostedDocumentKind& kind, const nlohmann::json& document) {
    // An empty string still counts as a number and is returned; only a member that is not a string
    // falls back to the id.
    if (auto number = document_string(document, kind.numbering.number_column)) return *number;
    return document_string(document, "id").value_or("");
}

std::string fill_number(std::string_view pattern, std::string_view number) {
    std::string text(pattern);
    const size_t at = text.find("{}");
    // Fills the first "{}" only: "Invoice {} inventory issue" with "INV-0001" gives "Invoice
    // INV-0001 inventory issue". A pattern without one comes back unchanged.
    if (at != std::string::npos) text.replace(at, 2, number);
    return text;
}

std::string_view document_entity(const PostedDocumentKind& kind) {
    return kind.entity.empty() ? kind.word : kind.entity;
}

std::vector<std::string> document_linked_ids(const PostedDocumentKind& kind, const nlohmann::json& document) {
    std::vector<std::string> ids;
    if (kind.linked_field.empty()) return ids;
    const nlohmann::json* listed = payload_field(document, kind.linked_field);
    if (listed == nullptr || !listed->is_array()) return ids;
    // Order and duplicates are kept, but skipped entries can make the result shorter than the
    // array.
    for (const nlohmann::json& id : *listed)
        if (id.is_string()) ids.push_back(id.get<std::string>());
    return ids;
}

Decimal document_money(const nlohmann::json& document, std::string_view key, std::string_view field_path) {
    // A JSON number such as 12.5 is not a string, so it reads as zero; an empty string goes to the
    // parser as it is.
    return decimal_from_text(document_string(document, key).value_or("0"), field_path);
}

Decimal document_money_at(const nlohmann::json& document, std::string_view key, std::string_view field_path,
                          std::uint32_t places) {
    return round_money(document_money(document, key, field_path), places);
}

std::uint32_t document_money_places(const nlohmann::json& document) {
    return document_money(document, "amount_total", "amount_total").scale();
}

std::uint32_t document_currency_places(const PolicyInfo& policy, std::string_view currency) {
    return currency_places(policy.scale, ascii_upper(currency), ascii_upper(policy.functional_currency));
}

}  // namespace corvane
