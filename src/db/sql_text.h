#pragma once

#include <string>
#include <string_view>

// SQL expressions that read a stored text as the service reads a text value: trimmed of
// every Unicode white space character, and taken for a decimal when it reads as one. The
// list layer compares with them, and the start-up builds the indexes that serve those
// comparisons from the same functions, so an index always matches the list's expression.

namespace corvane {

// The expression's text with every Unicode white space character trimmed from both ends,
// as the list rule trims item values (TRIM alone removes only spaces).
std::string sql_trim_white_space(std::string_view expression);

// A condition finding a text whose trimmed value the list rule may read as a decimal (an
// optional sign, then digits, points and "_"), and so order by value; it finds a few more.
std::string sql_decimal_like_text(std::string_view expression);

// A stored creation time as the lists compare it: read as a timestamp and normalised to
// "YYYY-MM-DDTHH:MM:SS.SSSZ", or its trimmed text when it reads as none. A text that
// names the current time ('now') stays text: the expression must give one value for one
// row, or SQLite refuses it in an index and the write of such a row fails.
std::string sql_timestamp_key(std::string_view expression);

// The name as a quoted SQL identifier ("a""b" for a"b), whatever it holds.
std::string sql_quoted_name(std::string_view name);

}  // namespace corvane
