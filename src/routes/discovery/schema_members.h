#pragma once

// Builders of the contract's shape bodies: a shape is written as its members, each a key and
// the member's schema, and the builders lay them out in the contract's one YAML style.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace corvane::schema_members {

// One member of an object shape: its key and its schema, YAML relative to the key.
struct Member {
    Member(std::string name, std::string_view schema) : name(std::move(name)), schema(schema) {}
    std::string name;
    std::string schema;
};
using Members = std::vector<Member>;

// A member that may be null lists 'null' among its types (or as an alternative to a $ref):
// JSON Schema has no `nullable` keyword, and clients' validators ignore it.
inline constexpr std::string_view kString = "type: string";
inline constexpr std::string_view kNullableString = "type: [string, 'null']";
inline constexpr std::string_view kDate = "type: string\nformat: date";
inline constexpr std::string_view kNullableDate = "type: [string, 'null']\nformat: date";
inline constexpr std::string_view kDateTime = "type: string\nformat: date-time";
inline constexpr std::string_view kNullableDateTime = "type: [string, 'null']\nformat: date-time";
// The characters trim_unicode trims (Unicode White_Space), for a regex class. Those up to
// U+00FF are \xNN escapes, which every dialect reads alike; the others stand as themselves,
// written as YAML's double-quoted escapes, since \uXXXX is a regex escape of some dialects
// only (RE2 and PCRE refuse it). A pattern holding them is therefore double-quoted, its
// regex backslashes doubled.
#define CORVANE_WHITE_SPACE R"(\\x09-\\x0d\\x20\\x85\\xa0\u1680\u2000-\u200a\u2028\u2029\u202f\u205f\u3000)"
// A text with something left once the service trims it.
#define CORVANE_NON_BLANK_PATTERN "\"[^" CORVANE_WHITE_SPACE "]\""
inline constexpr std::string_view kNonBlankPattern = CORVANE_NON_BLANK_PATTERN;
inline constexpr std::string_view kText = "type: string\nminLength: 1\npattern: " CORVANE_NON_BLANK_PATTERN;
inline constexpr std::string_view kNullableText =
    "type: [string, 'null']\nminLength: 1\npattern: " CORVANE_NON_BLANK_PATTERN;
// Distinct texts, none blank.
inline constexpr std::string_view kTexts =
    "type: array\nuniqueItems: true\nitems:\n  type: string\n  minLength: 1\n  pattern: " CORVANE_NON_BLANK_PATTERN;
inline constexpr std::string_view kNullableTexts =
    "type: [array, 'null']\nuniqueItems: true\nitems:\n  type: string\n  minLength: 1\n"
    "  pattern: " CORVANE_NON_BLANK_PATTERN;
// Texts, none blank, where a text given twice is taken as given.
inline constexpr std::string_view kTextList =
    "type: array\nitems:\n  type: string\n  minLength: 1\n  pattern: " CORVANE_NON_BLANK_PATTERN;
// A local path in a request: the path layer refuses NUL and the C0 and C1 control
// characters, and more bytes than it holds (a byte count no JSON Schema length states).
#define CORVANE_PATH_TEXT_PATTERN R"('^[^\x00-\x1f\x7f-\x9f]*$')"
#define CORVANE_NON_BLANK_PATH_PATTERN \
    R"("^[^\\x00-\\x1f\\x7f-\\x9f]*[^\\x00-\\x20\\x7f-\\xa0\u1680\u2000-\u200a\u2028\u2029\u202f\u205f\u3000][^\\x00-\\x1f\\x7f-\\x9f]*$")"
enum class PathRule { any, nullable, non_blank };
std::string path_text(std::string_view description, PathRule rule = PathRule::any);
// A list of such paths.
std::string path_texts(std::string_view description);
inline constexpr std::string_view kInteger = "type: integer";
inline constexpr std::string_view kBoolean = "type: boolean";
// A count the service reads into 32 bits as a whole number or its digits: above zero, or any
// whole number.
inline constexpr std::string_view kLargestCount = "4294967295";
std::string positive_count();
std::string whole_count();
// A local path in an answer, which reads [hidden] unless local paths are exposed.
inline constexpr std::string_view kLocalPath =
    "type: string\ndescription: A local path, shown as [hidden] unless CORVANE_EXPOSE_LOCAL_PATHS is on.";
inline constexpr std::string_view kNullableLocalPath =
    "type: [string, 'null']\ndescription: A local path, shown as [hidden] unless CORVANE_EXPOSE_LOCAL_PATHS is on.";
// Decimals in requests. A JSON number is read through its shortest text, which the decimal
// grammar reads only without an exponent: zero, or between 0.00001 and 10^16 in magnitude.
// with_number_bounds (below) states that range on every member that takes a number.
#define CORVANE_DECIMAL_PATTERN R"(^[-+]?[0-9]+(\.[0-9]+)?$)"
#define CORVANE_NON_NEGATIVE_DECIMAL_PATTERN R"(^\+?[0-9]+(\.[0-9]+)?$)"
#define CORVANE_POSITIVE_DECIMAL_PATTERN R"(^\+?([0-9]*[1-9][0-9]*(\.[0-9]+)?|0+\.[0-9]*[1-9][0-9]*)$)"
// An amount or rate a request may give as a JSON string or number, of either sign.
inline constexpr std::string_view kAmount = "type: [string, number]\npattern: " CORVANE_DECIMAL_PATTERN;
// The same, zero or more.
inline constexpr std::string_view kNonNegativeAmount =
    "type: [string, number]\nminimum: 0\npattern: " CORVANE_NON_NEGATIVE_DECIMAL_PATTERN;
// The same, above zero.
inline constexpr std::string_view kPositiveAmount =
    "type: [string, number]\nexclusiveMinimum: 0\npattern: " CORVANE_POSITIVE_DECIMAL_PATTERN;
// An exchange rate a request gives: above zero, with at most the 12 fraction digits the ledger
// keeps of a rate once trailing zeros go. A JSON number's places are not stated: validators
// test multipleOf in binary floating point.
std::string exchange_rate();
// A settlement's rate, which the service rounds to 2 places before it tests it above zero.
std::string settlement_exchange_rate();
// A decimal a request gives as text only.
inline constexpr std::string_view kDecimalText = "type: string\npattern: " CORVANE_DECIMAL_PATTERN;
inline constexpr std::string_view kPositiveDecimalText = "type: string\npattern: " CORVANE_POSITIVE_DECIMAL_PATTERN;
// Money that posts to the ledger, which holds an amount of at most 9223372036854.775807: the
// whole part at most 9223372036853, whatever the book's scale rounds the fraction to.
// ledger_integer_pattern() writes the whole part from the ledger's own limit.
enum class Sign { any, non_negative, positive, non_zero };
enum class Given { text_or_number, text_only };
std::string ledger_money(Sign sign, Given given = Given::text_or_number);
// The greatest whole part of ledger money, and the regex of a whole number from 1 to it
// (leading zeros allowed): one alternative per digit that can be lower.
inline constexpr std::string_view kLedgerWholeMost = "9223372036853";
std::string whole_number_up_to_pattern(std::string_view most);
// Money in an answer: decimal text at the book's scale (0 to 6 places; an amount in a foreign
// currency keeps that currency's minor units), no point at scale 0.
inline constexpr std::string_view kMoney =
    "type: string\npattern: ^-?[0-9]+(\\.[0-9]{1,6})?$\n"
    "description: Decimal text at the book's scale, 0 to 6 fractional digits (a foreign currency's own minor units).";
inline constexpr std::string_view kIds = "type: array\nitems:\n  type: string";
inline constexpr std::string_view kNullableIds = "type: [array, 'null']\nitems:\n  type: string";
inline constexpr std::string_view kDimensionLinks = "type: array\nitems:\n  $ref: '#/components/schemas/DimensionLink'";
inline constexpr std::string_view kNullableDimensionLinks =
    "type: [array, 'null']\nitems:\n  $ref: '#/components/schemas/DimensionLink'";

// The book presets by id and by each name the service also takes for them.
inline constexpr std::string_view kPresetNames =
    "generic_smb, generic, smb, generic-small-business, ecommerce_platform, ecommerce, e_commerce, e-commerce, platform, restaurant_summary, restaurant-summary, restaurant, restaurants, lodging_summary, lodging-summary, lodging, airbnb, short_term_rental";

// `$ref: '#/components/schemas/<shape>'`
std::string ref_to(std::string_view shape);
std::string array_of(std::string_view item_schema);
std::string nullable_array_of(std::string_view item_schema);
// `yaml` with the range a JSON number reads in stated on every decimal member that takes
// one (a `type` listing string and number): between -10^16 and 10^16 where no bound of its
// own is stated, and outside the band of 0.00001 around zero, zero itself aside.
std::string with_number_bounds(std::string_view yaml);
// `schema` (a typed schema or a $ref) that also admits null.
std::string or_null(std::string_view schema);
// `yaml` with every `nullable: true` written as JSON Schema says it: 'null' joins the
// sibling `type` (and `enum`), a sibling `$ref` or one-item `allOf` becomes one alternative of
// a `oneOf` beside `type: 'null'`. `nullable: false` says nothing and goes. Throws
// std::logic_error on a `nullable` it cannot place.
std::string with_null_types(std::string_view yaml);
// A string limited to `values`, written as the flow list "a, b, c".
std::string one_of(std::string_view values);
// A value that satisfies at least one of `alternatives`.
std::string any_of(const std::vector<std::string>& alternatives);
// The lines of `yaml` moved right by `spaces`.
std::string indent_lines(std::string_view yaml, size_t spaces);
// A member's schema with its description, as the lines below the member's key in a shape
// written out as YAML (four spaces in).
std::string indented_member(std::string_view schema, std::string_view description);
// `schema` with a description line after it.
std::string described(std::string_view schema, std::string_view text);
// An object body that must carry at least one of `names`: an anyOf inside allOf, beside the
// object's properties, so that generated clients keep the object's model.
std::string at_least_one_of(const std::vector<std::string>& names);
// The same for ways of giving it: each names the members it requires and the rules those
// members then follow, which the member's own schema may leave looser.
struct Way {
    std::vector<std::string> required;
    std::vector<std::pair<std::string, std::string>> rules = {};  // member, schema
};
std::string at_least_one_way(const std::vector<Way>& ways);
// Any JSON value, with what the service makes of it.
std::string any_value(std::string_view text);

// The members of `first` followed by those of `rest`.
Members operator+(Members first, const Members& rest);

// `members` in byte order of their keys, and those keys.
Members sorted(Members members);
std::vector<std::string> names_of(const Members& members);

// The postal address of a company, book, customer or vendor, in request order.
Members address_members();
// The legal identity and contact of a company or book, in request order.
Members contact_members();

// The `properties:` block of an object shape.
std::string properties(const Members& members);
// An object shape of `members` in the order given, with `required` as written.
std::string object(const std::vector<std::string>& required, const Members& members);
// The same shape open to members it does not name.
std::string open_object(const std::vector<std::string>& required, const Members& members);
// A record whose members are all required, written in byte order of their keys.
std::string record(Members members);
// An object of `members` requiring all but the `optional` ones, keys in byte order.
std::string record_with_optional(Members members, const Members& optional);
std::string open_record(Members members);
// A record with a description of its own.
std::string described_record(std::string_view description, Members members);

// A create request requires what the patch request of the same members leaves out.
enum class Payload { create, patch };
std::string request(Payload payload, const std::vector<std::string>& required, const Members& members);
// The cursor-paged list of one shape; some lists answer without the page member.
enum class Page { required, optional };
std::string list_of(std::string_view item_shape, Page page = Page::required);

}  // namespace corvane::schema_members
