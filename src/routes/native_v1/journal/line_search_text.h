#pragma once

#include <cstddef>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "routes/native_v1/journal/journal_entry.h"

// The search text of entries written from their rows: value_search_blob of the entry as
// get_entry_from_conn reads it, without building the entry's tree.

namespace corvane::entry_search_text {

// A text member: trimmed and lower-cased, space-separated, nothing when blank.
void append_text(std::string& blob, std::string_view text);
void append_optional_text(std::string& blob, const std::optional<std::string>& text);
// A piece of search text that is already trimmed and lower-cased.
void append_search_piece(std::string& blob, std::string_view piece);

// The search texts of stored JSON (tax details, dimension links), kept by text: most lines
// of a book repeat a few of them. Bounded, so a book of distinct texts holds no more.
class StoredJsonSearchTexts {
public:
    explicit StoredJsonSearchTexts(std::string (*search_text)(const std::string&)) : search_text_(search_text) {}

    const std::string& of(const std::string& text);

private:
    static constexpr size_t kMaxTexts = 4096;
    std::string (*search_text_)(const std::string&);
    std::unordered_map<std::string, std::string> texts_;
};

// The search text of one line: its members in byte order of their names, as
// journal_line_to_json writes them.
class LineSearchText {
public:
    LineSearchText();
    void append(std::string& blob, const JournalLineRow& line);

private:
    StoredJsonSearchTexts tax_detail_texts_;
    StoredJsonSearchTexts dimension_texts_;
};

}  // namespace corvane::entry_search_text
