#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "db/sqlite.h"

// The name key that makes "Acme Inc." and "ACME" the same party, the search for a row of a
// book table with a given key, and the guard that turns a match into a conflict.

namespace corvane {

// Words of Unicode letters and numbers, lower-cased character by character (full mapping,
// no context rules), trailing legal-form words dropped while two or more words remain,
// joined by one space. A name without any word character keys as itself trimmed and
// lower-cased. Never fails.
std::string normalize_counterparty_name_key(std::string_view name);
// The same key written into `key` (cleared first), reusing its buffer.
void write_counterparty_name_key(std::string_view name, std::string& key);
// Whether the key of `name` is `wanted`, using `key` as scratch; stops reading the name
// as soon as it cannot match.
bool counterparty_name_key_equals(std::string_view name, std::string_view wanted, std::string& key);

struct CounterpartyNameMatch {
    std::string id;
    std::string code;
    std::string name;
};

// The tables whose names are kept unique. The table name in SQL comes only from here.
enum class NameKeyTable { Customers, Vendors, Accounts };

// The first row of the book's table in storage order (the lowest rowid), other than
// `excluded_id`, whose name has `wanted_key`. Throws the internal database error.
std::optional<CounterpartyNameMatch> find_book_scoped_counterparty_name_match(
    db::Connection& conn, NameKeyTable table, std::string_view book_id, std::string_view wanted_key,
    const std::optional<std::string>& excluded_id);

// 409 `conflict_code` with one detail at "name" when another row of the book's table has
// the key of `candidate_name`. `entity` is the lower-case word used in messages
// ("customer", "vendor", "account").
void ensure_unique_counterparty_name(db::Connection& conn, NameKeyTable table, std::string_view book_id,
                                     std::string_view candidate_name, const std::optional<std::string>& excluded_id,
                                     std::string_view conflict_code, std::string_view entity);

}  // namespace corvane
