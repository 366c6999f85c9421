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
// A text with something left once the service trims it: the characters trim_unicode trims
// (Unicode White_Space) spelled out, since \s names other sets in other regex dialects.
#define CORVANE_NON_BLANK_PATTERN \
    "[^\\x09-\\x0d\\x20\\x85\\xa0\\u1680\\u2000-\\u200a\\u2028\\u2029\\u202f\\u205f\\u3000]"
inline constexpr std::string_view kNonBlankPattern = CORVANE_NON_BLANK_PATTERN;
inline constexpr std::string_view kText = "type: string\nminLength: 1\npattern: '" CORVANE_NON_BLANK_PATTERN "'";
inline constexpr std::string_view kNullableText =
    "type: [string, 'null']\nminLength: 1\npattern: '" CORVANE_NON_BLANK_PATTERN "'";
// Distinct texts, none blank.
inline constexpr std::string_view kTexts =
    "type: array\nuniqueItems: true\nitems:\n  type: string\n  minLength: 1\n"
    "  pattern: '" CORVANE_NON_BLANK_PATTERN "'";
inline constexpr std::string_view kNullableTexts =
    "type: [array, 'null']\nuniqueItems: true\nitems:\n  type: string\n  minLength: 1\n"
    "  pattern: '" CORVANE_NON_BLANK_PATTERN "'";
inline constexpr std::string_view kInteger = "type: integer";
inline constexpr std::string_view kBoolean = "type: boolean";
// A count the service reads as a whole number or its digits: above zero, or any whole number.
inline constexpr std::string_view kPositiveCount =
    "type: [integer, string]\nminimum: 1\npattern: ^[0-9]*[1-9][0-9]*$\ndescription: A whole number above zero, or its digits as a "
    "string.";
inline constexpr std::string_view kWholeCount =
    "type: [integer, string]\nminimum: 0\npattern: ^[0-9]+$\ndescription: A whole number, or its digits as a string.";
// A local path in an answer, which reads [hidden] unless local paths are exposed.
inline constexpr std::string_view kLocalPath =
    "type: string\ndescription: A local path, shown as [hidden] unless CORVANE_EXPOSE_LOCAL_PATHS is on.";
inline constexpr std::string_view kNullableLocalPath =
    "type: [string, 'null']\ndescription: A local path, shown as [hidden] unless CORVANE_EXPOSE_LOCAL_PATHS is on.";
// An amount or rate a request may give as a JSON string or number.
inline constexpr std::string_view kAmount = "type: [string, number]\npattern: ^[-+]?[0-9]+(\\.[0-9]+)?$";
// A decimal a request gives as text only.
inline constexpr std::string_view kDecimalText = "type: string\npattern: ^[-+]?[0-9]+(\\.[0-9]+)?$";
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
// `schema` with a description line after it.
std::string described(std::string_view schema, std::string_view text);
// An object body that must carry at least one of `names`: an anyOf inside allOf, beside the
// object's properties, so that generated clients keep the object's model.
std::string at_least_one_of(const std::vector<std::string>& names);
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
