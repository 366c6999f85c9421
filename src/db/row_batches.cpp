#include "db/row_batches.h"

namespace corvane::db {

std::string numbered_value_rows(int columns, std::size_t rows) {
    std::string text;
    int parameter = 0;
    for (std::size_t row = 0; row < rows; ++row) {
        text += row == 0 ? "(" : ", (";
        for (int column = 0; column < columns; ++column) {
            if (column > 0) text += ", ";
            text += "?" + std::to_string(++parameter);
        }
        text += ")";
    }
    return text;
}

}  // namespace corvane::db
