/*
 * Turns a document payload into checked lines and writes such lines out again. Parsing reads the
 * amounts, settles explicit tax codes and keeps a running total within the ledger's range; it
 * leaves items and accounts as references. Resolving then takes the parsed lines and fills in the
 * account, item defaults, item tax, description and dimensions. From the moment a tax is computed,
 * a line's amount_total holds the subtotal and the tax sits beside it. The JSON value, the JSON
 * text and the search text are three renderings of the same resolved line and have to change
 * together.
 */
#include "routes/native_v1/document_lines/document_input_lines.h"

#include <array>
#include <map>
#include <utility>

#include "decimal/money.h"
#include "routes/native_v1/chart_of_accounts/dimension_links.h"
#include "routes/native_v1/items_and_inventory/document_item_defaults.h"
#include "routes/native_v1/lists/resource_list.h"
#include "routes/native_v1/journal/entry_preparation.h"
#include "routes/native_v1/request_frame/canonical_json.h"
#include "routes/native_v1/request_frame/decimal_readers.h"
#include "routes/native_v1/request_frame/payload_readers.h"
#include "routes/native_v1/tax_engine/tax_computation.h"
#include "routes/native_v1/tax_engine/tax_detail.h"
#include "routes/native_v1/tax_engine/tax_rules.h"
#include "text/json_reader.h"
#include "text/text_keyed_values.h"

namespace corvane {

namespace {

// Quantities, unit prices and claimable ratios keep the scale they are stored with.

// The document's own dimensions stand in for a line that has none.
nlohmann::json document_dimensions(const nlohmann::json& payload) {
    // The null for absent dimensions matters later: it lets resolving skip the merge cache when
    // the item has no default links either.
    const nlohmann::json* value = payload_field(payload, "dimensions");
    return value ? *value : nlohmann::json(nullptr);
}

// The tax code of a line as sent: any string, untrimmed; other kinds are absent.
std::optional<std::string> raw_tax_code(const nlohmann::json& line) {
    const nlohmann::json* value = payload_field(line, "tax_code_id");
    // A code sent as the number 5 therefore counts as no code, and an override or reason beside it
    // is refused for lacking one.
    if (value == nullptr || !value->is_string()) return std::nullopt;
    return value->get<std::string>();
}

// A field's path, made only when a refusal names it: a text of its own, or a member of
// line `index` of the "lines" array (the line itself for an empty key).
class FieldPath {
public:
    // Both text constructors convert implicitly, so callers can pass a literal or a built string
    // where a FieldPath is expected. A literal needs its own constructor, because C++ does not
    // chain two user-defined conversions.
    FieldPath(const char* text) : text_(text) {}
    FieldPath(const std::string& text) : text_(text) {}
    FieldPath(std::size_t index, std::string_view key) : index_(index), key_(key), in_line_(true) {}
    std::string text() const {
        if (!in_line_) return std::string(text_);
        // Index 2 with key "quantity" gives "lines[2].quantity"; with an empty key it gives
        // "lines[2]".
        std::string path = "lines[" + std::to_string(index_) + "]";
        if (!key_.empty()) (path += '.') += key_;
        return path;
    }

private:
    // These are views, not copies: the text must outlive the object. Passing a temporary string is
    // fine within one call expression, but storing a FieldPath made from one is not.
    std::string_view text_;
    std::size_t index_ = 0;
    std::string_view key_;
    bool in_line_ = false;
};

// An amount above zero that is nothing at the document's places would post a line of
// nothing: it is refused at the document's own field, not by the journal.
ApiError rounds_to_zero(std::string_view what, const FieldPath& path) {
    return validation_failed(std::string(what) + " rounds to zero at the book's scale", path.text());
}

// Whether the member, as sent, is a number above zero that is nothing at `places`.
bool sent_rounds_to_zero(const nlohmann::json& object, std::string_view key, std::uint32_t places) {
    const nlohmann::json* value = payload_field(object, key);
    const std::optional<Decimal> sent = value ? json_value_to_decimal(*value) : std::nullopt;
    // The test uses the value before rounding, because zero afterwards no longer tells the cases
    // apart. At two places 0.001 is positive and rounds to zero, so the answer is true; for 0 or
    // -5 it is false.
    return sent && sent->is_positive() && round_money(*sent, places).is_zero();
}

// quantity x unit price at the document's places; a product beyond the decimal's range is
// refused at the line amount rather than ending the request, as is one that rounds to zero.
Decimal line_amount_from_units(const Decimal& quantity, const Decimal& unit_price, std::uint32_t places,
                               const FieldPath& path) {
    Decimal amount;
    try {
        // The product is taken in full and rounded once: 2.5 x 1.333 is 3.3325, which is 3.33 at
        // two places. Both steps stand inside the try because the multiplication itself can
        // overflow.
        amount = round_money(quantity * unit_price, places);
    } catch (const DecimalOverflow&) {
        throw validation_failed("quantity times unit_price is out of range", path.text());
    }
    // The caller has already checked that both factors are positive, so a zero here comes from
    // rounding, as with 0.01 x 0.01 at two places.
    if (amount.is_zero()) throw rounds_to_zero("quantity times unit_price", path);
    return amount;
}

// A line or a document total the ledger cannot sum could never post: refused at the line's
// own field, which also keeps every later product and sum of the document in range.
void ensure_within_ledger_range(const Decimal& amount, const FieldPath& field) {
    // The limit itself is still accepted, and the sign is ignored.
    if (amount.abs() > ledger_total_limit())
        throw validation_failed("amount exceeds the range of the ledger", field.text());
}

// A decimal member of a line: optional_decimal at the member's path, which a reading that
// does not refuse never uses; a refusal is read again with the path to name it.
std::optional<Decimal> line_decimal(const nlohmann::json& line, std::size_t index, std::string_view key,
                                    std::uint32_t places) {
    const nlohmann::json* value = payload_field(line, key);
    try {
        // This first reading has an empty path, so its error must not reach the caller. The catch
        // repeats the reading with identical input apart from the path, and so fails again with,
        // say, "lines[0].quantity" in the error.
        return optional_decimal(value, {}, places);
    } catch (const ApiError&) {
        return optional_decimal(value, FieldPath(index, key).text(), places);
    }
}

// The tax of a line; a rate so large that the tax leaves the decimal's range is refused at
// the line's tax code.
template <typename... Args>
std::optional<DocumentTaxBreakdown> line_tax_in_range(const std::string& tax_code_path, Args&&... args) {
    // Only the overflow is translated. A refusal the tax computation raises itself passes through
    // with its own field and code.
    try {
        return resolve_document_tax_breakdown(std::forward<Args>(args)...);
    } catch (const DecimalOverflow&) {
        throw validation_failed("amount is out of range", tax_code_path);
    }
}

// Adds a line's amount and tax to the document's running total.
void add_to_document_total(Decimal& total, const Decimal& amount, const std::optional<DocumentTaxBreakdown>& tax,
                           const FieldPath& field) {
    total += amount;
    // The tax counts by its absolute value, so a negative tax cannot pull the total back under the
    // limit: a subtotal of 100.00 with a tax of -10.00 counts as 110.00.
    if (tax) total += tax->tax_amount.abs();
    ensure_within_ledger_range(total, field);
}

// Reads one element of "lines" in a deliberate order: amount first, then the pairing of the tax
// fields, then the range, and the tax last, since it is computed from an amount that must already
// be positive and bounded. The payload is needed only for the document's dimensions. The tax_codes
// object is shared by the lines of one document.
ParsedDocumentInputLine parse_array_line(db::Connection& conn, std::string_view book_id, const nlohmann::json& line,
                                         const nlohmann::json& payload, size_t index, std::string_view direction,
                                         std::string_view tax_mode, std::uint32_t places,
                                         DocumentTaxCodes& tax_codes) {
    // Paths are made for refusals only: a large document reads many lines.
    auto path = [index](std::string_view key = {}) { return FieldPath(index, key).text(); };
    ParsedDocumentInputLine parsed;
    parsed.places = places;
    const std::optional<Decimal> amount = line_decimal(line, index, "amount_total", places);
    // Quantity and unit price are read even when amount_total decides the line, so a value that
    // cannot be read is refused in both cases.
    parsed.quantity = line_decimal(line, index, "quantity", kUnitPlaces);
    parsed.unit_price = line_decimal(line, index, "unit_price", kUnitPlaces);

    if (amount) {
        // Quantity and unit price stay as sent, untested against the amount.
        if (!amount->is_positive()) {
            // An amount such as 0.001 at two places has become zero by now. The value as sent is
            // looked at again so that the sender learns about the rounding instead of being told
            // the amount was not positive.
            if (sent_rounds_to_zero(line, "amount_total", places))
                throw rounds_to_zero("amount_total", FieldPath(index, "amount_total"));
            throw validation_failed("amount_total must be greater than zero", path("amount_total"));
        }
        parsed.amount_total = *amount;
    } else {
        // Without an amount both factors are needed; the error names the whole line because no
        // single field is at fault.
        if (!parsed.quantity || !parsed.unit_price)
            throw validation_failed("each line needs amount_total or quantity plus unit_price", path());
        if (!parsed.quantity->is_positive())
            throw validation_failed("quantity must be greater than zero", path("quantity"));
        if (!parsed.unit_price->is_positive())
            throw validation_failed("unit_price must be greater than zero", path("unit_price"));
        // The refusal names amount_total although the payload has no such member, since the
        // product takes its place.
        parsed.amount_total =
            line_amount_from_units(*parsed.quantity, *parsed.unit_price, places, FieldPath(index, "amount_total"));
    }

    parsed.description = optional_string(line, "description");
    parsed.item_id = optional_string(line, "item_id");
    parsed.account_id = optional_string(line, "account_id");
    const std::optional<Decimal> override_amount = line_decimal(line, index, "tax_amount_override", places);
    const std::optional<Decimal> ratio = line_decimal(line, index, "tax_claimable_ratio", kUnitPlaces);
    const std::optional<std::string> reason = optional_string(line, "tax_override_reason");
    const std::optional<std::string> tax_code = raw_tax_code(line);

    // An override and its reason come as a pair and only together with a tax code. A code without
    // either is fine, and the claimable ratio is not part of this test.
    if (tax_code) {
        if (override_amount && !reason)
            throw validation_failed("tax_override_reason is required when tax_amount_override is set",
                                    path("tax_override_reason"));
        if (reason && !override_amount)
            throw validation_failed("tax_override_reason requires tax_amount_override", path("tax_override_reason"));
    } else {
        // Without a code the override is reported before the reason, so a line that carries both
        // gets the error about the missing code.
        if (override_amount)
            throw validation_failed("tax_amount_override requires tax_code_id", path("tax_amount_override"));
        if (reason)
            throw validation_failed("tax_override_reason requires tax_amount_override", path("tax_override_reason"));
    }

    // This comes before the tax so that the computation starts from a bounded amount; an extreme
    // rate can still overflow and is caught in line_tax_in_range.
    ensure_within_ledger_range(parsed.amount_total, FieldPath(index, "amount_total"));
    if (tax_code) {
        // The path is built once here because it is needed up front as an argument, so only lines
        // with a code pay for it.
        const std::string tax_code_path = path("tax_code_id");
        parsed.tax = line_tax_in_range(tax_code_path, conn, book_id, tax_code, parsed.amount_total, direction,
                                       tax_code_path, tax_mode, override_amount, reason, ratio, places, &tax_codes);
        // From here on the amount excludes the tax: if the computation splits 110.00 into 100.00
        // and a tax of 10.00, the line keeps 100.00 as amount_total.
        if (parsed.tax) parsed.amount_total = parsed.tax->subtotal_amount;
    }

    const nlohmann::json* dimensions = payload_field(line, "dimensions");
    // A line's own dimensions replace the document's entirely; the two are not merged.
    parsed.dimensions = dimensions ? *dimensions : document_dimensions(payload);
    return parsed;
}

// Reads the payload itself as the one line, so errors name top-level fields without a "lines[...]"
// prefix. Unlike an array line, this form requires amount_total: quantity and unit price are kept
// for information and never multiplied.
ParsedDocumentInputLine parse_single_line(db::Connection& conn, std::string_view book_id,
                                          const nlohmann::json& payload, std::string_view direction,
                                          std::string_view tax_mode, std::uint32_t places) {
    ParsedDocumentInputLine parsed;
    parsed.places = places;
    try {
        parsed.amount_total = required_decimal_positive(payload, "amount_total", places);
    } catch (const ApiError&) {
        const nlohmann::json* sent = payload_field(payload, "amount_total");
        // The rounding message replaces the original error only for an amount sent as a string;
        // otherwise the bare throw passes the first error on unchanged.
        if (sent && sent->is_string() && sent_rounds_to_zero(payload, "amount_total", places))
            throw rounds_to_zero("amount_total", "amount_total");
        throw;
    }
    const std::optional<Decimal> override_amount =
        optional_decimal(payload_field(payload, "tax_amount_override"), "tax_amount_override", places);
    const std::optional<Decimal> ratio =
        optional_decimal(payload_field(payload, "tax_claimable_ratio"), "tax_claimable_ratio", kUnitPlaces);
    const std::optional<std::string> reason = optional_string(payload, "tax_override_reason");
    const std::optional<std::string> tax_code = optional_string(payload, "tax_code_id");

    // The pairing rules match those of an array line: the override needs a code and a reason, and
    // a reason alone is refused.
    if (override_amount) {
        if (!tax_code) throw validation_failed("tax_amount_override requires tax_code_id", "tax_amount_override");
        if (!reason)
            throw validation_failed("tax_override_reason is required when tax_amount_override is set",
                                    "tax_override_reason");
    } else if (reason) {
        throw validation_failed("tax_override_reason requires tax_amount_override", "tax_override_reason");
    }

    ensure_within_ledger_range(parsed.amount_total, "amount_total");
    // The call is made with or without a code, and an absent code goes in as an empty optional.
    // With a single line there is no shared tax code object to pass.
    parsed.tax = line_tax_in_range("tax_code_id", conn, book_id, tax_code, parsed.amount_total, direction,
                                   "tax_code_id", tax_mode, override_amount, reason, ratio, places);
    if (parsed.tax) parsed.amount_total = parsed.tax->subtotal_amount;
    Decimal total;
    // The caller keeps no running total for this form, so subtotal plus tax is checked here. The
    // earlier check covered the amount before tax only.
    add_to_document_total(total, parsed.amount_total, parsed.tax, "amount_total");

    parsed.item_id = optional_string(payload, "item_id");
    parsed.account_id = optional_string(payload, "account_id");
    parsed.description = optional_string(payload, "description");
    parsed.quantity = optional_decimal(payload_field(payload, "quantity"), "quantity", kUnitPlaces);
    parsed.unit_price = optional_decimal(payload_field(payload, "unit_price"), "unit_price", kUnitPlaces);
    parsed.dimensions = document_dimensions(payload);
    return parsed;
}

// A missing "lines", one that is not an array and an empty array all give null, which makes the
// parser read the payload as a single line. The pointer refers into the payload, which must
// outlive it.
const nlohmann::json* line_array(const nlohmann::json& payload) {
    const nlohmann::json* lines = payload_field(payload, "lines");
    return lines && lines->is_array() && !lines->empty() ? lines : nullptr;
}

// The values are matched by position, so their order must follow the member order of
// DocumentCatalogItemRef. The line gets its own copy because the resolved items live in a map that
// ends with the resolve call.
DocumentCatalogItemRef item_snapshot(const ResolvedDocumentItemDefaults& item) {
    return {item.item_id,
            item.item_code,
            item.item_name,
            item.item_type,
            item.item_unit_of_measure,
            item.inventory_item_id,
            item.inventory_account_id,
            item.cogs_account_id,
            item.item_purchase_unit_cost};
}

nlohmann::json optional_text_value(const std::optional<std::string>& text) {
    return text ? nlohmann::json(*text) : nlohmann::json(nullptr);
}

// Decimals go out as text at a fixed scale, so a reader does not get them through binary floating
// point. An absent value is an explicit null, which keeps the key in the object.
nlohmann::json optional_scaled_value(const std::optional<Decimal>& value, std::uint32_t places) {
    return value ? nlohmann::json(decimal_to_scale_text(*value, places)) : nlohmann::json(nullptr);
}

}  // namespace

std::vector<ParsedDocumentInputLine> parse_document_input_lines(db::Connection& conn, std::string_view book_id,
                                                                const nlohmann::json& payload,
                                                                std::string_view direction,
                                                                std::string_view tax_mode, std::uint32_t places) {
    std::vector<ParsedDocumentInputLine> parsed;
    const nlohmann::json* lines = line_array(payload);
    if (lines == nullptr) {
        parsed.push_back(parse_single_line(conn, book_id, payload, direction, tax_mode, places));
        return parsed;
    }
    parsed.reserve(lines->size());
    Decimal total;
    // One object serves the whole array, handed by reference to the tax computation of each line.
    DocumentTaxCodes tax_codes;
    for (size_t i = 0; i < lines->size(); ++i) {
        const ParsedDocumentInputLine& line = parsed.emplace_back(
            parse_array_line(conn, book_id, (*lines)[i], payload, i, direction, tax_mode, places, tax_codes));
        add_to_document_total(total, line.amount_total, line.tax, FieldPath(i, "amount_total"));
    }
    return parsed;
}

// Completes the parsed lines in their order, one result per input. The lines are taken by value
// because their tax is moved out. The prefix only shapes error paths: "lines" gives
// "lines[0].item_id". A refusal on one line ends the call, and no partial result is returned.
std::vector<DocumentInputLine> resolve_document_input_lines(db::Connection& conn, std::string_view book_id,
                                                            std::vector<ParsedDocumentInputLine> lines,
                                                            std::string_view path_prefix,
                                                            const DocumentAccountRules& rules,
                                                            const std::optional<std::string>& default_account_id,
                                                            std::string_view tax_mode, std::uint32_t places) {
    const std::string_view direction = rules.direction();
    // A book without tax, or a family that takes none from items, takes no tax from item
    // defaults; any other mode computes them as the book's lines are computed.
    const bool item_tax_applies = rules.item_tax_defaults && trim_white_space(tax_mode) != "none";
    std::vector<DocumentInputLine> resolved;
    resolved.reserve(lines.size());
    // Lines of one document name few items and accounts: each is resolved once, and the
    // first line that names one refuses it when it does not fit.
    std::map<std::optional<std::string>, std::optional<ResolvedDocumentItemDefaults>> items;
    // The key pairs the line's own reference with its fallback. Two lines without a reference may
    // still differ, because their items can bring different default accounts.
    std::map<std::pair<std::optional<std::string>, std::optional<std::string>>, std::string> accounts;
    DocumentTaxCodes tax_codes;
    TextKeyedValues<nlohmann::json> dimensions;
    std::string dimensions_key;
    for (size_t i = 0; i < lines.size(); ++i) {
        ParsedDocumentInputLine& parsed = lines[i];
        const std::string path = std::string(path_prefix) + "[" + std::to_string(i) + "]";
        DocumentInputLine& line = resolved.emplace_back();

        // A line without an item looks up the empty id, so all such lines share one entry as well.
        auto known_item = items.find(parsed.item_id);
        if (known_item == items.end())
            known_item = items.emplace(parsed.item_id, resolve_document_item_defaults(conn, book_id, parsed.item_id,
                                                                                      direction, path + ".item_id"))
                             .first;
        // References into a std::map stay valid while entries are added, so this one holds even as
        // later lines bring new items.
        const std::optional<ResolvedDocumentItemDefaults>& item = known_item->second;
        // The order of precedence is the line's own reference, then the item's account, then the
        // document default. The fallback is passed on even when a reference exists, and the
        // account lookup decides between them.
        const std::optional<std::string>& fallback_account =
            item && item->account_id ? item->account_id : default_account_id;
        auto account_key = std::make_pair(parsed.account_id, fallback_account);
        auto known_account = accounts.find(account_key);
        if (known_account == accounts.end())
            known_account = accounts.emplace(std::move(account_key),
                                             resolve_document_business_account_reference(
                                                 conn, book_id, parsed.account_id, fallback_account,
                                                 path + ".account_id", rules))
                                .first;
        line.account_id = known_account->second;

        line.amount_total = parsed.amount_total;
        line.places = places;
        line.tax = std::move(parsed.tax);
        // The item's code is used just for a line that has no tax yet, so a tax computed from the
        // line's own code is never replaced. No override, reason or ratio goes in, as those belong
        // to an explicit code.
        if (!line.tax && item && item->tax_code_id && item_tax_applies) {
            line.tax = line_tax_in_range(path + ".tax_code_id", conn, book_id, item->tax_code_id, line.amount_total,
                                         direction, path + ".tax_code_id", tax_mode, std::nullopt, std::nullopt,
                                         std::nullopt, places, &tax_codes);
            if (line.tax) {
                // Parsing did not know this tax, so its size is tested here, at the tax code that
                // caused it.
                ensure_within_ledger_range(line.tax->tax_amount, path + ".tax_code_id");
                line.amount_total = line.tax->subtotal_amount;
            }
        }

        line.description = parsed.description;
        if (!line.description && item) line.description = item->item_name;

        // A lasting empty list gives the reference below something to bind to when the line has no
        // item.
        static const DimensionLinkList no_dimensions;
        const DimensionLinkList& item_dimensions = item ? item->default_dimensions : no_dimensions;
        // The lambda captures by reference and runs within this iteration, so a refusal names the
        // line being resolved.
        const auto merge = [&] {
            return merge_explicit_dimensions_with_defaults(conn, book_id, &parsed.dimensions, item_dimensions,
                                                           path + ".dimensions");
        };
        // Links met before with the same item merge as they did (a refusal is not kept).
        if (parsed.dimensions.is_null() && item_dimensions.empty())
            line.dimensions = merge();
        else {
            // The item id is part of the key because the same explicit links merge differently
            // with another item's defaults. The buffer is cleared and reused to save an allocation
            // per line.
            dimensions_key.clear();
            append_json_value_key(parsed.dimensions, dimensions_key);
            dimensions_key += parsed.item_id.value_or("");
            line.dimensions = dimensions.of(dimensions_key, merge);
        }
        if (item) line.item = item_snapshot(*item);
        line.quantity = parsed.quantity;
        line.unit_price = parsed.unit_price;
    }
    return resolved;
}

nlohmann::json document_input_line_to_json_value(const DocumentInputLine& line) {
    // Members go in in key order, each at the end: a list page writes every line of every
    // listed document.
    nlohmann::json value = nlohmann::json::object();
    auto& members = value.get_ref<nlohmann::json::object_t&>();
    // The hint at the end is fast only while each key sorts after the one before. A new member
    // therefore belongs at its alphabetical place, not at the bottom.
    auto put = [&members](const char* key, nlohmann::json member) { members.emplace_hint(members.end(), key, std::move(member)); };
    put("account_id", line.account_id);
    put("amount_total", decimal_to_scale_text(line.amount_total, line.places));
    put("description", optional_text_value(line.description));
    put("dimensions", line.dimensions);
    // Without an item these six keys are left out, while description, quantity and unit_price are
    // written as null when absent. The tax keys below follow the item's pattern.
    if (line.item) {
        put("inventory_item_id", optional_text_value(line.item->inventory_item_id));
        put("item_code", line.item->item_code);
        put("item_id", line.item->item_id);
        put("item_name", line.item->item_name);
        put("item_type", line.item->item_type);
        put("item_unit_of_measure", line.item->item_unit_of_measure);
    }
    put("quantity", optional_scaled_value(line.quantity, kUnitPlaces));
    if (line.tax) {
        put("tax_amount_override", optional_scaled_value(line.tax->tax_amount_override, line.places));
        put("tax_claimable_ratio", decimal_to_scale_text(line.tax->tax_claimable_ratio, kUnitPlaces));
        put("tax_code_id", line.tax->tax_code_id);
        put("tax_detail", document_tax_detail_to_value(*line.tax));
        put("tax_override_reason", optional_text_value(line.tax->tax_override_reason));
        put("tax_treatment", line.tax->treatment);
    }
    put("unit_price", optional_scaled_value(line.unit_price, kUnitPlaces));
    return value;
}

void append_document_input_line_text(std::string& out, const DocumentInputLine& line) {
    // The empty text stands for "none given", so the tax detail is rendered from the line.
    append_document_input_line_text_with_tax_text(out, line, {});
}

// Writes the same members in the same order as document_input_line_to_json_value, but straight
// into the output without building a JSON tree. A caller that already has the tax detail as text
// can pass it in; it has to be complete JSON for this line's tax, because it takes the place of
// the rendered detail.
void append_document_input_line_text_with_tax_text(std::string& out, const DocumentInputLine& line,
                                                   std::string_view tax_detail_text) {
    // Passing the absence on as an empty optional leaves the choice of how to write it to
    // optional_text.
    auto scaled = [](const std::optional<Decimal>& value, std::uint32_t places) -> std::optional<std::string> {
        if (!value) return std::nullopt;
        return decimal_to_scale_text(*value, places);
    };
    JsonObjectText value(out);
    value.text("account_id", line.account_id);
    value.text("amount_total", decimal_to_scale_text(line.amount_total, line.places));
    value.optional_text("description", line.description);
    append_json_text(value.member("dimensions"), line.dimensions);
    if (line.item) {
        value.optional_text("inventory_item_id", line.item->inventory_item_id);
        value.text("item_code", line.item->item_code);
        value.text("item_id", line.item->item_id);
        value.text("item_name", line.item->item_name);
        value.text("item_type", line.item->item_type);
        value.text("item_unit_of_measure", line.item->item_unit_of_measure);
    }
    value.optional_text("quantity", scaled(line.quantity, kUnitPlaces));
    if (line.tax) {
        value.optional_text("tax_amount_override", scaled(line.tax->tax_amount_override, line.places));
        value.text("tax_claimable_ratio", decimal_to_scale_text(line.tax->tax_claimable_ratio, kUnitPlaces));
        value.text("tax_code_id", line.tax->tax_code_id);
        if (tax_detail_text.empty())
            append_document_tax_detail_text(value.member("tax_detail"), *line.tax);
        else
            value.json_text("tax_detail", tax_detail_text);
        value.optional_text("tax_override_reason", line.tax->tax_override_reason);
        value.text("tax_treatment", line.tax->treatment);
    }
    value.optional_text("unit_price", scaled(line.unit_price, kUnitPlaces));
    // Ends the object in the output, so members have to be added before this call.
    value.close();
}

// Collects the line's values for text search, following the order of the JSON writers. Member
// names are not passed, and an absent value adds nothing where the JSON shows null. Amounts go in
// as the same scaled text a reader sees, so a search for a displayed amount can match. A field
// added to the writers is found by search only if it is added here too.
void append_document_input_line_search_text(std::string& blob, const DocumentInputLine& line) {
    auto text = [&blob](std::string_view value) { append_search_text_piece(blob, value); };
    auto optional = [&text](const std::optional<std::string>& value) {
        if (value) text(*value);
    };
    auto scaled = [&text](const std::optional<Decimal>& value, std::uint32_t places) {
        if (value) text(decimal_to_scale_text(*value, places));
    };
    text(line.account_id);
    text(decimal_to_scale_text(line.amount_total, line.places));
    optional(line.description);
    append_value_search_text(blob, line.dimensions);
    if (line.item) {
        optional(line.item->inventory_item_id);
        text(line.item->item_code);
        text(line.item->item_id);
        text(line.item->item_name);
        text(line.item->item_type);
        text(line.item->item_unit_of_measure);
    }
    scaled(line.quantity, kUnitPlaces);
    if (line.tax) {
        scaled(line.tax->tax_amount_override, line.places);
        text(decimal_to_scale_text(line.tax->tax_claimable_ratio, kUnitPlaces));
        text(line.tax->tax_code_id);
        append_document_tax_detail_search_text(blob, *line.tax);
        optional(line.tax->tax_override_reason);
        text(line.tax->treatment);
    }
    scaled(line.unit_price, kUnitPlaces);
}

// Tells whether a payload carries line data at all. Description and dimensions do not count, so a
// payload with only those gives false, and so does one whose "lines" is an empty array unless one
// of the listed keys stands beside it.
bool payload_has_document_line_content(const nlohmann::json& payload) {
    if (line_array(payload)) return true;
    // The size is written out, so it must grow with the list: too many entries do not compile, and
    // too few would leave an empty key at the end.
    static constexpr std::array<std::string_view, 9> kLineKeys{
        "amount_total",        "item_id",     "account_id",         "quantity",           "unit_price",
        "tax_code_id",         "tax_amount_override", "tax_claimable_ratio", "tax_override_reason"};
    for (std::string_view key : kLineKeys)
        if (payload_field(payload, key)) return true;
    return false;
}

}  // namespace corvane
