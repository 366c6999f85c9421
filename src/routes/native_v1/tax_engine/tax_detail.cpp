/*
 * Turns the tax breakdown of a document line into JSON and back. Writing goes through a JSON tree
 * or straight into text, with the same members in the same order, and a third walk over the same
 * values feeds search text. Reading stored text tries a strict scanner first and falls back to the
 * parsed tree, whose reader raises the errors that name a member's path. Both readers end in one
 * shared step that fills what was left out, so components, settlement tax and places must be set
 * before it. The read-back functions write, read again and return a text that matches what was
 * read, and a line without a stored detail has its breakdown rebuilt from its tax code.
 */
#include "routes/native_v1/tax_engine/tax_detail.h"

#include <algorithm>

#include "decimal/money.h"
#include "routes/native_v1/lists/resource_list.h"
#include "routes/native_v1/request_frame/canonical_json.h"
#include "routes/native_v1/request_frame/decimal_readers.h"
#include "routes/native_v1/request_frame/payload_readers.h"
#include "routes/native_v1/tax_engine/tax_computation.h"
#include "text/ascii.h"
#include "text/json_reader.h"

namespace corvane {

namespace {

// Rates and the claimable ratio are written at kRatePlaces, whatever places the amounts of the
// breakdown use.
std::string rate_text(const Decimal& value) { return decimal_to_scale_text(value, kRatePlaces); }

std::string child_path(std::string_view parent, std::string_view key) {
    std::string path(parent);
    path += '.';
    path += key;
    return path;
}

// The member's path is made only for a refusal: every listed document reads its details.
std::string required_detail_string(const nlohmann::json& object, std::string_view parent, std::string_view key) {
    const nlohmann::json* value = payload_field(object, key);
    if (value != nullptr && value->is_string()) {
        // Surrounding white space is dropped from the returned text, so " VAT " gives "VAT". A
        // missing, non-string or blank member falls through to the call below, which is where the
        // path gets built.
        const std::string_view trimmed = trim_white_space(value->get_ref<const std::string&>());
        if (!trimmed.empty()) return std::string(trimmed);
    }
    return required_value_string(value, child_path(parent, key));
}

// Tries the conversion without a path first. A missing, null or unreadable member goes on to
// decimal_from_value, which is handed the full path for its error.
Decimal required_detail_decimal(const nlohmann::json& object, std::string_view parent, std::string_view key) {
    const nlohmann::json* value = payload_field(object, key);
    if (value != nullptr && !value->is_null())
        if (std::optional<Decimal> decimal = json_value_to_decimal(*value)) return *decimal;
    return decimal_from_value(value, child_path(parent, key), false);
}

// Absent or null give none; anything else must be a decimal.
std::optional<Decimal> optional_detail_decimal(const nlohmann::json& object, std::string_view parent,
                                               std::string_view key) {
    // Absence is settled before any conversion, so a caller can tell "not given" from a value and
    // pick its own default. A value that is present but unreadable is not turned into none.
    const nlohmann::json* value = payload_field(object, key);
    if (value == nullptr || value->is_null()) return std::nullopt;
    if (std::optional<Decimal> decimal = json_value_to_decimal(*value)) return decimal;
    return decimal_from_value(value, child_path(parent, key), false);
}

// Members are read in a fixed order, so with several bad ones the first in this order is the one
// reported. item_path already holds the array index, which tells the components apart in errors.
// compound_on and settlement_effect are the two members that have a fallback.
ResolvedTaxRuleComponent read_component(const nlohmann::json& value, const std::string& item_path) {
    if (!value.is_object()) throw validation_failed("tax component must be an object", item_path);
    ResolvedTaxRuleComponent component;
    component.code = required_detail_string(value, item_path, "code");
    component.name = required_detail_string(value, item_path, "name");
    component.rate = required_detail_decimal(value, item_path, "rate");
    component.account_id = required_detail_string(value, item_path, "account_id");
    component.account_type = required_detail_string(value, item_path, "account_type");
    component.compound_on = string_member_or(value, "compound_on", "net");
    component.settlement_effect = string_member_or(value, "settlement_effect", "add");
    component.base_amount = required_detail_decimal(value, item_path, "base_amount");
    component.tax_amount = required_detail_decimal(value, item_path, "tax_amount");
    component.claimable_amount = required_detail_decimal(value, item_path, "claimable_amount");
    return component;
}

}  // namespace

// What a read detail leaves out: the tax account is the primary component's, the tax and
// claimable amounts follow from the settlement tax.
namespace tax_detail_defaults {

// Call this after the components, settlement tax and places of the breakdown are set, since the
// defaults are worked out from them. Both readers use it, which keeps their results the same for a
// detail with members left out. An account id that is given but empty is kept; the primary
// component's account is used only when none is passed.
void fill_left_out(DocumentTaxBreakdown& breakdown, std::optional<std::string_view> tax_account_id,
                   const std::optional<Decimal>& tax_amount, const std::optional<Decimal>& claimable,
                   std::optional<std::uint32_t> places_of_amounts = std::nullopt) {
    if (tax_account_id)
        breakdown.tax_account_id = std::string(*tax_account_id);
    else
        breakdown.tax_account_id = document_tax_primary_account_id(breakdown.components);
    breakdown.tax_amount = tax_amount.value_or(breakdown.settlement_tax_amount);
    // A stored detail's components' claimable amounts are summed as read, never rounded below
    // their places; a caller's detail is at the places its reader was given.
    std::uint32_t places = breakdown.places;
    // With breakdown.places at 2 and component claimable amounts of 1.2345 and 0.50, the loop
    // raises places to 4 and the total is asked for at 4 places. When the caller passes its own
    // places, the components' scales are not looked at.
    if (places_of_amounts)
        places = *places_of_amounts;
    else
        for (const ResolvedTaxRuleComponent& component : breakdown.components)
            places = std::max(places, component.claimable_amount.scale());
    // value_or evaluates its argument first, so the total is computed even when a claimable amount
    // was read; the amount that was read still wins.
    breakdown.claimable_tax_amount = claimable.value_or(
        document_tax_claimable_amount_total(breakdown.components, breakdown.settlement_tax_amount, places));
}

}  // namespace tax_detail_defaults

// Every listed document line reads its stored detail, so the text the writer above stores
// is read here directly. The reader takes only that shape (plain strings and nulls, the
// component array, no escapes, no repeated key) and gives up on anything else, which the
// full reader then reads or refuses: a detail read here is the one the full reader gives.
namespace stored_tax_detail_shape {

// One member as scanned. It is in one of three states: null, plain text, or the component array,
// whose contents are kept in ObjectView::components. key and text are views into the scanned text
// and own nothing, so that text must outlive the member.
struct Member {
    std::string_view key;
    bool is_null = false;
    std::string_view text;
    bool is_components = false;
};

// The scanned detail before its values are interpreted. Components are kept beside the members
// because a Member holds only a flat value. A repeated key is refused during scanning, so the
// nested vectors come from a single "components" member.
struct ObjectView {
    std::vector<Member> members;
    std::vector<std::vector<Member>> components;

    // The pointer refers into members and goes stale once another member is pushed. While
    // scanning, the result is therefore only compared with null.
    const Member* find(std::string_view key) const {
        for (const Member& member : members)
            if (member.key == key) return &member;
        return nullptr;
    }
};

const Member* find_in(const std::vector<Member>& members, std::string_view key) {
    for (const Member& member : members)
        if (member.key == key) return &member;
    return nullptr;
}

// A forward-only cursor over the text, with at_ never beyond its size. take, peek and null_literal
// may skip white space but consume nothing else when they fail. plain_string can stop in the
// middle of a string, so a failure there must end the whole read, as its callers do.
class Scanner {
public:
    explicit Scanner(std::string_view text) : text_(text) {}

    void skip_space() {
        while (at_ < text_.size() && (text_[at_] == ' ' || text_[at_] == '\t' || text_[at_] == '\n' || text_[at_] == '\r'))
            ++at_;
    }
    bool take(char c) {
        skip_space();
        if (at_ >= text_.size() || text_[at_] != c) return false;
        ++at_;
        return true;
    }
    bool peek(char c) {
        skip_space();
        return at_ < text_.size() && text_[at_] == c;
    }
    bool at_end() {
        skip_space();
        return at_ == text_.size();
    }
    // A string without escapes, control characters or bytes beyond ASCII.
    std::optional<std::string_view> plain_string() {
        if (!take('"')) return std::nullopt;
        const std::size_t start = at_;
        while (at_ < text_.size()) {
            const unsigned char c = static_cast<unsigned char>(text_[at_]);
            // For the text "rate" with its quotes, start is 1 and the closing quote is at 5: the
            // view covers 4 characters and the cursor moves to 6, past the quote.
            if (c == '"') return text_.substr(start, at_++ - start);
            // The result is a view of the raw bytes, so an escape could not be decoded in place. A
            // name with an accented letter or an escaped quote therefore sends the whole detail to
            // the full reader.
            if (c == '\\' || c < 0x20 || c >= 0x80) return std::nullopt;
            ++at_;
        }
        return std::nullopt;
    }
    bool null_literal() {
        skip_space();
        // at_ is at most the size, so substr cannot throw, and near the end it gives a shorter
        // piece that does not match. A longer word such as "nullx" passes here but fails next,
        // when the caller looks for a comma or a closing brace.
        if (text_.substr(at_, 4) != "null") return false;
        at_ += 4;
        return true;
    }

private:
    std::string_view text_;
    std::size_t at_ = 0;
};

// One member's value: a plain string or null.
bool read_scalar(Scanner& scanner, Member& member) {
    // Null is tried first because a failed attempt leaves the cursor where a string may still
    // start. Bare numbers, booleans and nested values match neither form, so the fast read ends
    // there.
    if (scanner.null_literal()) {
        member.is_null = true;
        return true;
    }
    const std::optional<std::string_view> text = scanner.plain_string();
    if (!text) return false;
    member.text = *text;
    return true;
}

// A stored detail has a dozen members and each component ten: room for them at once.
constexpr std::size_t kDetailMembers = 16;

// Reads one component object. Pass an empty vector: members are appended to it, and repeated keys
// are judged against what it already holds. On failure it may be partly filled and must be dropped
// with the rest of the view.
bool read_flat_object(Scanner& scanner, std::vector<Member>& members) {
    // This is room set aside, not a limit; an object with more members is still read.
    members.reserve(kDetailMembers);
    if (!scanner.take('{')) return false;
    if (scanner.take('}')) return true;
    do {
        Member member;
        const std::optional<std::string_view> key = scanner.plain_string();
        // Lookups return the first match, so two members with one key would leave the second
        // unseen. Since a key is demanded after each comma, a trailing comma before the closing
        // brace is refused here too.
        if (!key || find_in(members, *key) != nullptr || !scanner.take(':')) return false;
        member.key = *key;
        if (!read_scalar(scanner, member)) return false;
        members.push_back(member);
    } while (scanner.take(','));
    return scanner.take('}');
}

// Scans a whole detail into views, checking its shape but not its values or which members are
// there. The result points into text, not into the scanner, so it stays valid only as long as that
// text does.
std::optional<ObjectView> read_detail_object(std::string_view text) {
    ObjectView view;
    view.members.reserve(kDetailMembers);
    Scanner scanner(text);
    if (!scanner.take('{')) return std::nullopt;
    if (!scanner.take('}')) {
        do {
            Member member;
            const std::optional<std::string_view> key = scanner.plain_string();
            if (!key || view.find(*key) != nullptr || !scanner.take(':')) return std::nullopt;
            member.key = *key;
            // The bracket is only peeked at, so that "components" with null or a string goes on to
            // read_scalar below. read then treats such a detail as having no components, as the
            // full reader does for a value that is not an array.
            if (*key == "components" && scanner.peek('[')) {
                member.is_components = true;
                scanner.take('[');
                if (!scanner.take(']')) {
                    do {
                        // Each component is scanned into its own new vector. The reference from
                        // emplace_back is used only within this call, before the next one can move
                        // the vectors.
                        if (!read_flat_object(scanner, view.components.emplace_back())) return std::nullopt;
                    } while (scanner.take(','));
                    if (!scanner.take(']')) return std::nullopt;
                }
            } else if (!read_scalar(scanner, member)) {
                return std::nullopt;
            }
            view.members.push_back(member);
        } while (scanner.take(','));
        if (!scanner.take('}')) return std::nullopt;
    }
    // Only white space may follow the closing brace. Without this check, a valid object with stray
    // text behind it would be accepted instead of going to the parser.
    if (!scanner.at_end()) return std::nullopt;
    return view;
}

// The readers below give what the full reader's member readers give, or none where those
// would refuse.
bool is_text(const Member* member) { return member != nullptr && !member->is_null && !member->is_components; }

// None covers missing, null and blank alike, and the caller gives it meaning: for a required
// member the fast read is given up, while for the treatment or the override reason it counts as
// left out.
std::optional<std::string> non_blank_text(const std::vector<Member>& members, std::string_view key) {
    const Member* member = find_in(members, key);
    if (!is_text(member)) return std::nullopt;
    const std::string_view trimmed = trim_white_space(member->text);
    if (trimmed.empty()) return std::nullopt;
    return std::string(trimmed);
}

// Accepts decimals held in quoted strings, the form the writers produce. A bare number such as
// 12.5 has already ended the scan in read_scalar and is left to the full reader.
std::optional<Decimal> required_number(const std::vector<Member>& members, std::string_view key) {
    const Member* member = find_in(members, key);
    if (!is_text(member)) return std::nullopt;
    return Decimal::parse(trim_white_space(member->text));
}

// Absent or null: none (first); a string that does not read: failed (second false).
std::pair<std::optional<Decimal>, bool> optional_number(const std::vector<Member>& members, std::string_view key) {
    // The second value separates the two empty results. A missing member gives none and true, so a
    // default applies; "abc" gives none and false, so the caller gives up instead of hiding a bad
    // value behind a default.
    const Member* member = find_in(members, key);
    if (member == nullptr || member->is_null) return {std::nullopt, true};
    if (member->is_components) return {std::nullopt, false};
    std::optional<Decimal> value = Decimal::parse(trim_white_space(member->text));
    return {value, value.has_value()};
}

std::string text_or(const std::vector<Member>& members, std::string_view key, std::string_view fallback) {
    const Member* member = find_in(members, key);
    // The text is copied untrimmed and an empty string is kept, unlike in non_blank_text. The
    // fallback stands in for a member that is missing or null.
    return std::string(is_text(member) ? member->text : fallback);
}

std::optional<ResolvedTaxRuleComponent> read_component(const std::vector<Member>& members) {
    ResolvedTaxRuleComponent component;
    std::optional<std::string> code = non_blank_text(members, "code");
    std::optional<std::string> name = non_blank_text(members, "name");
    std::optional<Decimal> rate = required_number(members, "rate");
    std::optional<std::string> account_id = non_blank_text(members, "account_id");
    std::optional<std::string> account_type = non_blank_text(members, "account_type");
    std::optional<Decimal> base = required_number(members, "base_amount");
    std::optional<Decimal> tax = required_number(members, "tax_amount");
    std::optional<Decimal> claimable = required_number(members, "claimable_amount");
    // All required members are read before this one check. No error is raised, so which one failed
    // does not matter here; the full reader goes over them again and names it.
    if (!code || !name || !rate || !account_id || !account_type || !base || !tax || !claimable) return std::nullopt;
    component.code = std::move(*code);
    component.name = std::move(*name);
    component.rate = *rate;
    component.account_id = std::move(*account_id);
    component.account_type = std::move(*account_type);
    component.compound_on = text_or(members, "compound_on", "net");
    component.settlement_effect = text_or(members, "settlement_effect", "add");
    component.base_amount = *base;
    component.tax_amount = *tax;
    component.claimable_amount = *claimable;
    return component;
}

// None means that this reader does not take the text, not that the text is wrong, so callers must
// go on to the full reader. The strings are copied into the breakdown, which therefore does not
// depend on text after the return.
std::optional<DocumentTaxBreakdown> read(std::string_view text) {
    const std::optional<ObjectView> view = read_detail_object(text);
    if (!view) return std::nullopt;
    const std::vector<Member>& members = view->members;
    DocumentTaxBreakdown breakdown;
    std::optional<std::string> tax_code_id = non_blank_text(members, "tax_code_id");
    const std::optional<Decimal> subtotal = required_number(members, "subtotal_amount");
    const std::optional<Decimal> settlement = required_number(members, "settlement_tax_amount");
    const std::optional<Decimal> gross = required_number(members, "gross_amount");
    const auto [tax_amount, tax_amount_read] = optional_number(members, "tax_amount");
    const auto [claimable, claimable_read] = optional_number(members, "claimable_tax_amount");
    const auto [override_amount, override_read] = optional_number(members, "tax_amount_override");
    const auto [ratio, ratio_read] = optional_number(members, "tax_claimable_ratio");
    if (!tax_code_id || !subtotal || !settlement || !gross || !tax_amount_read || !claimable_read || !override_read ||
        !ratio_read)
        return std::nullopt;
    breakdown.tax_code_id = std::move(*tax_code_id);
    breakdown.treatment = "out_of_scope";
    if (std::optional<std::string> treatment = non_blank_text(members, "treatment"))
        breakdown.treatment = ascii_lower(*treatment);
    breakdown.subtotal_amount = *subtotal;
    // The scale of the subtotal as written becomes the places of the whole detail: a subtotal of
    // 100.00 gives 2, and later writes round the amounts to 2 places. The writers in turn print
    // the subtotal at breakdown.places, which carries the value through a round trip.
    breakdown.places = subtotal->scale();
    breakdown.settlement_tax_amount = *settlement;
    breakdown.gross_amount = *gross;
    breakdown.tax_amount_override = override_amount;
    breakdown.tax_override_reason = non_blank_text(members, "tax_override_reason");
    breakdown.tax_claimable_ratio = ratio.value_or(Decimal(1));
    if (const Member* components = view->find("components"); components != nullptr && components->is_components) {
        breakdown.components.reserve(view->components.size());
        for (const std::vector<Member>& component_members : view->components) {
            std::optional<ResolvedTaxRuleComponent> component = read_component(component_members);
            // One component that does not read gives up the whole detail. Skipping it would return
            // a breakdown whose components no longer match its totals.
            if (!component) return std::nullopt;
            breakdown.components.push_back(std::move(*component));
        }
    }
    const Member* account = view->find("tax_account_id");
    // Runs last because the defaults need the filled components. No places are passed, so a
    // missing claimable total is summed at the finest scale found among the components.
    tax_detail_defaults::fill_left_out(breakdown, is_text(account) ? std::optional(account->text) : std::nullopt,
                                       tax_amount, claimable);
    return breakdown;
}

}  // namespace stored_tax_detail_shape

// Builds the tree form. Optional members are written as null rather than left out, so the set of
// keys is the same for each detail.
nlohmann::json document_tax_detail_to_value(const DocumentTaxBreakdown& breakdown) {
    // Members are placed straight into the objects, in key order and each at the end: a
    // list page writes one detail per taxed line.
    nlohmann::json components = nlohmann::json::array();
    // References into the JSON values let members be added without looking them up again. The
    // component array must be complete before it is moved into the detail below.
    auto& component_values = components.get_ref<nlohmann::json::array_t&>();
    component_values.reserve(breakdown.components.size());
    for (const auto& component : breakdown.components) {
        auto& value = component_values.emplace_back(nlohmann::json::object()).get_ref<nlohmann::json::object_t&>();
        // The end hint is cheap only while each key sorts after the ones before it, so a new
        // member belongs at its alphabetical place. A key put out of order would still land
        // correctly, but cost a search.
        auto put = [&value](const char* key, nlohmann::json member) { value.emplace_hint(value.end(), key, std::move(member)); };
        put("account_id", component.account_id);
        put("account_type", component.account_type);
        put("base_amount", money_text(component.base_amount, breakdown.places));
        put("claimable_amount", money_text(component.claimable_amount, breakdown.places));
        put("code", component.code);
        put("compound_on", component.compound_on);
        put("name", component.name);
        put("rate", rate_text(component.rate));
        put("settlement_effect", component.settlement_effect);
        put("tax_amount", money_text(component.tax_amount, breakdown.places));
    }
    nlohmann::json detail = nlohmann::json::object();
    auto& members = detail.get_ref<nlohmann::json::object_t&>();
    auto put = [&members](const char* key, nlohmann::json member) { members.emplace_hint(members.end(), key, std::move(member)); };
    put("claimable_tax_amount", money_text(breakdown.claimable_tax_amount, breakdown.places));
    put("components", std::move(components));
    put("gross_amount", money_text(breakdown.gross_amount, breakdown.places));
    put("settlement_tax_amount", money_text(breakdown.settlement_tax_amount, breakdown.places));
    put("subtotal_amount", money_text(breakdown.subtotal_amount, breakdown.places));
    put("tax_account_id", breakdown.tax_account_id);
    put("tax_amount", money_text(breakdown.tax_amount, breakdown.places));
    put("tax_amount_override",
        breakdown.tax_amount_override ? nlohmann::json(money_text(*breakdown.tax_amount_override, breakdown.places)) : nlohmann::json());
    put("tax_claimable_ratio", rate_text(breakdown.tax_claimable_ratio));
    put("tax_code_id", breakdown.tax_code_id);
    put("tax_override_reason",
        breakdown.tax_override_reason ? nlohmann::json(*breakdown.tax_override_reason) : nlohmann::json());
    put("treatment", breakdown.treatment);
    return detail;
}

// Must stay in step with document_tax_detail_to_value in keys, order and rounding, because the
// read-back takes this text as equal to the tree's. A member added to one has to be added to the
// other, to both readers and, if it should be searchable, to the search text.
void append_document_tax_detail_text(std::string& out, const DocumentTaxBreakdown& breakdown) {
    auto optional_money = [&breakdown](const std::optional<Decimal>& value) -> std::optional<std::string> {
        if (!value) return std::nullopt;
        return money_text(*value, breakdown.places);
    };
    JsonObjectText detail(out);
    detail.text("claimable_tax_amount", money_text(breakdown.claimable_tax_amount, breakdown.places));
    // The array's brackets and commas are written by hand into the string that member returns.
    // Each component object has to be closed before the next comma or the closing bracket is
    // appended.
    std::string& components = detail.member("components");
    components += '[';
    for (std::size_t index = 0; index < breakdown.components.size(); ++index) {
        const ResolvedTaxRuleComponent& component = breakdown.components[index];
        if (index > 0) components += ',';
        JsonObjectText value(components);
        value.text("account_id", component.account_id);
        value.text("account_type", component.account_type);
        value.text("base_amount", money_text(component.base_amount, breakdown.places));
        value.text("claimable_amount", money_text(component.claimable_amount, breakdown.places));
        value.text("code", component.code);
        value.text("compound_on", component.compound_on);
        value.text("name", component.name);
        value.text("rate", rate_text(component.rate));
        value.text("settlement_effect", component.settlement_effect);
        value.text("tax_amount", money_text(component.tax_amount, breakdown.places));
        value.close();
    }
    components += ']';
    detail.text("gross_amount", money_text(breakdown.gross_amount, breakdown.places));
    detail.text("settlement_tax_amount", money_text(breakdown.settlement_tax_amount, breakdown.places));
    detail.text("subtotal_amount", money_text(breakdown.subtotal_amount, breakdown.places));
    detail.text("tax_account_id", breakdown.tax_account_id);
    detail.text("tax_amount", money_text(breakdown.tax_amount, breakdown.places));
    detail.optional_text("tax_amount_override", optional_money(breakdown.tax_amount_override));
    detail.text("tax_claimable_ratio", rate_text(breakdown.tax_claimable_ratio));
    detail.text("tax_code_id", breakdown.tax_code_id);
    detail.optional_text("tax_override_reason", breakdown.tax_override_reason);
    detail.text("treatment", breakdown.treatment);
    detail.close();
}

// Adds the values without their keys, in the order the detail is written. Amounts and rates go in
// as the formatted text the detail holds, so a search matches what is stored rather than an
// unrounded value.
void append_document_tax_detail_search_text(std::string& blob, const DocumentTaxBreakdown& breakdown) {
    auto piece = [&blob](std::string_view text) { append_search_text_piece(blob, text); };
    piece(money_text(breakdown.claimable_tax_amount, breakdown.places));
    for (const ResolvedTaxRuleComponent& component : breakdown.components) {
        piece(component.account_id);
        piece(component.account_type);
        piece(money_text(component.base_amount, breakdown.places));
        piece(money_text(component.claimable_amount, breakdown.places));
        piece(component.code);
        piece(component.compound_on);
        piece(component.name);
        piece(rate_text(component.rate));
        piece(component.settlement_effect);
        piece(money_text(component.tax_amount, breakdown.places));
    }
    piece(money_text(breakdown.gross_amount, breakdown.places));
    piece(money_text(breakdown.settlement_tax_amount, breakdown.places));
    piece(money_text(breakdown.subtotal_amount, breakdown.places));
    piece(breakdown.tax_account_id);
    piece(money_text(breakdown.tax_amount, breakdown.places));
    // The detail holds null for a missing override or reason; no piece is added for it here, so
    // neither puts the word "null" into the search text.
    if (breakdown.tax_amount_override) piece(money_text(*breakdown.tax_amount_override, breakdown.places));
    piece(rate_text(breakdown.tax_claimable_ratio));
    piece(breakdown.tax_code_id);
    if (breakdown.tax_override_reason) piece(*breakdown.tax_override_reason);
    piece(breakdown.treatment);
}

std::string document_tax_detail_text(const DocumentTaxBreakdown& breakdown) {
    std::string text;
    append_document_tax_detail_text(text, breakdown);
    return text;
}

// The full reader, which throws at the first member it refuses. label is the start of the path in
// each error. Members are read in a fixed order, and that order decides which of several errors is
// reported.
DocumentTaxBreakdown document_tax_detail_from_value(const nlohmann::json& value, std::string_view label,
                                                    std::optional<std::uint32_t> places) {
    const std::string path(label);
    if (!value.is_object()) throw validation_failed("tax_detail must be an object", path);

    DocumentTaxBreakdown breakdown;
    breakdown.tax_code_id = required_detail_string(value, path, "tax_code_id");

    breakdown.treatment = "out_of_scope";
    if (auto text = optional_string(value, "treatment")) breakdown.treatment = ascii_lower(*text);

    breakdown.subtotal_amount = required_detail_decimal(value, path, "subtotal_amount");
    // A subtotal of 10.5 gives 2 places when the caller asks for 2, and 1 when no places are
    // given. The amounts themselves are kept as read; places takes effect when they are written or
    // a missing total is summed.
    breakdown.places = places.value_or(breakdown.subtotal_amount.scale());
    const std::optional<Decimal> tax_amount = optional_detail_decimal(value, path, "tax_amount");
    const std::optional<Decimal> claimable = optional_detail_decimal(value, path, "claimable_tax_amount");
    breakdown.settlement_tax_amount = required_detail_decimal(value, path, "settlement_tax_amount");
    breakdown.gross_amount = required_detail_decimal(value, path, "gross_amount");
    breakdown.tax_amount_override = optional_detail_decimal(value, path, "tax_amount_override");
    breakdown.tax_override_reason = optional_string(value, "tax_override_reason");
    breakdown.tax_claimable_ratio =
        optional_detail_decimal(value, path, "tax_claimable_ratio").value_or(Decimal(1));

    // A "components" value that is missing or not an array counts as no components, whereas an
    // array element that is not an object is refused.
    if (const nlohmann::json* components = payload_field(value, "components"); components && components->is_array()) {
        // The index goes into the path: with the label "tax_detail", a bad rate in the second
        // component is reported at "tax_detail.components[1].rate".
        for (size_t i = 0; i < components->size(); ++i)
            breakdown.components.push_back(
                read_component((*components)[i], path + ".components[" + std::to_string(i) + "]"));
    }

    const nlohmann::json* account = payload_field(value, "tax_account_id");
    // The caller's places are handed on as given. When set, they fix the scale of a missing
    // claimable total; when not, the components' own scales decide.
    tax_detail_defaults::fill_left_out(
        breakdown,
        account && account->is_string() ? std::optional<std::string_view>(account->get_ref<const std::string&>())
                                        : std::nullopt,
        tax_amount, claimable, places);
    return breakdown;
}

namespace {

// Whether a detail read back from the text of `written` writes that same text again. Its
// amounts do: the text holds each rounded to its places, and they are read back as written
// and rounded alike. Its words do when reading changed none of them (it trims names, lowers
// the treatment, drops a blank reason).
bool writes_the_same_text(const DocumentTaxBreakdown& read, const DocumentTaxBreakdown& written) {
    // Holds only if read came from the text of written, because amounts, rates and the ratio are
    // not compared: two unrelated details that differ only in their subtotal would pass. For the
    // override, being present is enough to compare, since that decides between null and an amount.
    if (read.places != written.places || read.tax_code_id != written.tax_code_id ||
        read.tax_account_id != written.tax_account_id ||
        read.treatment != written.treatment || read.tax_override_reason != written.tax_override_reason ||
        read.tax_amount_override.has_value() != written.tax_amount_override.has_value() ||
        read.components.size() != written.components.size())
        return false;
    // The component counts were found equal above, so the index is valid in both lists.
    for (std::size_t index = 0; index < read.components.size(); ++index) {
        const ResolvedTaxRuleComponent& a = read.components[index];
        const ResolvedTaxRuleComponent& b = written.components[index];
        if (a.code != b.code || a.name != b.name || a.account_id != b.account_id || a.account_type != b.account_type ||
            a.compound_on != b.compound_on || a.settlement_effect != b.settlement_effect)
            return false;
    }
    return true;
}

}  // namespace

ReadBackTaxDetail document_tax_detail_read_back(const DocumentTaxBreakdown& breakdown, std::string_view label) {
    return document_tax_detail_read_back(breakdown, document_tax_detail_text(breakdown), label);
}

// text must be the text of breakdown, since the fast path reads it in place of the breakdown. The
// returned pair always belongs together: the text is the one that the returned detail writes.
ReadBackTaxDetail document_tax_detail_read_back(const DocumentTaxBreakdown& breakdown, std::string text,
                                                std::string_view label) {
    // The text is the tree's own text, and the shape reader gives what the full reader
    // gives for the texts it takes.
    if (std::optional<DocumentTaxBreakdown> read = stored_tax_detail_shape::read(text)) {
        // A component named " VAT " is read as "VAT", so the words differ and the text is written
        // again from what was read. Replacing text here does not disturb read, which holds its own
        // copies.
        if (!writes_the_same_text(*read, breakdown)) text = document_tax_detail_text(*read);
        return {std::move(*read), std::move(text)};
    }
    // Reached when the scanner declines the text, for example because of an accented letter or a
    // blank component name. Going through the tree avoids parsing the text, and a blank required
    // member is refused here with its path under label.
    DocumentTaxBreakdown read = document_tax_detail_from_value(document_tax_detail_to_value(breakdown), label);
    text = document_tax_detail_text(read);
    return {std::move(read), std::move(text)};
}

// None means that nothing was stored: the value is absent or only white space. A stored text that
// cannot be read throws instead, so damaged data is not taken for a missing detail.
std::optional<DocumentTaxBreakdown> stored_document_tax_detail(const std::optional<std::string>& stored_detail,
                                                               std::string_view label) {
    const std::string_view text = stored_detail ? trim_white_space(*stored_detail) : std::string_view();
    if (text.empty()) return std::nullopt;
    if (std::optional<DocumentTaxBreakdown> read = stored_tax_detail_shape::read(text)) return read;
    std::string reason;
    std::optional<nlohmann::json> parsed = parse_stored_json(text, &reason);
    // Text that is not JSON at all is reported as an internal error. JSON with a wrong member
    // passes this point and is refused by the full reader, under the path that starts with label.
    if (!parsed) throw ApiError::internal("failed to parse stored " + std::string(label) + ": " + reason);
    return document_tax_detail_from_value(*parsed, label);
}

// A stored detail wins over the arguments: role, amount, override, reason and ratio count only
// when nothing is stored, and the book is read only then. A stored detail that fails to read
// throws and is not replaced by a rebuild.
DocumentTaxBreakdown stored_document_tax_detail_or_rebuild(
    db::Connection& conn, std::string_view book_id, std::string_view tax_code_id,
    const std::optional<std::string>& stored_detail, std::string_view role, const Decimal& line_amount,
    const std::optional<Decimal>& tax_amount_override, const std::optional<std::string>& tax_override_reason,
    const std::optional<Decimal>& tax_claimable_ratio, std::string_view label) {
    if (std::optional<DocumentTaxBreakdown> read = stored_document_tax_detail(stored_detail, label))
        return std::move(*read);
    // The rebuilt amounts take the scale of the line amount, so a line of 120.50 is rebuilt at 2
    // places. Errors from the rebuild name "tax_code_id", not label.
    return rebuild_document_tax_breakdown_exclusive(conn, book_id, tax_code_id, line_amount, role,
                                                    tax_amount_override, tax_override_reason, tax_claimable_ratio,
                                                    line_amount.scale(), "tax_code_id");
}

// Makes the comparison available to other files under the same condition: read must have been read
// from the text that written gives, as differing amounts go unnoticed.
bool document_tax_detail_writes_same_text(const DocumentTaxBreakdown& read, const DocumentTaxBreakdown& written) {
    return writes_the_same_text(read, written);
}

}  // namespace corvane
