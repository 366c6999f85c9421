/*
 * Builds the placeholder list that insert_rows appends to an INSERT's head.
 */
#include "db/row_batches.h"

namespace corvane::db {

std::string value_rows(int columns, std::size_t rows) {
    std::string text;
    for (std::size_t row = 0; row < rows; ++row) {
        text += row == 0 ? "(" : ", (";
        // With no columns the row stays "()", which SQLite refuses to compile.
        for (int column = 0; column < columns; ++column) text += column == 0 ? "?" : ", ?";
        text += ")";
    }
    return text;
}

}  // namespace corvane::db
