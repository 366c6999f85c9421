#pragma once

#include <algorithm>
#include <iterator>
#include <string_view>

#include "routes/native_v1/journal/journal_entry.h"

// The members of the JournalEntry resource: each of the columns the entry reader selects,
// and the entry's three lists.

namespace corvane {

// The position of an entry column in kJournalEntryColumns, found at compile time.
consteval int entry_column(std::string_view name) {
    std::string_view rest = kJournalEntryColumns;
    for (int index = 0;; ++index) {
        size_t comma = rest.find(", ");
        if (rest.substr(0, comma) == name) return index;
        if (comma == std::string_view::npos) throw "not a journal entry column";
        rest.remove_prefix(comma + 2);
    }
}

enum class EntryPart { column, attachment_ids, external_doc_ids, lines };

struct EntryMember {
    std::string_view name;
    EntryPart part;
    int column = -1;
};

consteval EntryMember column_member(std::string_view name) { return {name, EntryPart::column, entry_column(name)}; }

// The members of the JournalEntry resource in byte order of their names: the order of the
// item's keys, which its search text follows.
inline constexpr EntryMember kEntryMembers[] = {
    column_member("agent_id"),
    {"attachment_ids", EntryPart::attachment_ids},
    column_member("book_id"),
    column_member("created_at"),
    column_member("description"),
    column_member("document_number"),
    column_member("entry_no"),
    {"external_doc_ids", EntryPart::external_doc_ids},
    column_member("id"),
    {"lines", EntryPart::lines},
    column_member("policy_id"),
    column_member("posted_at"),
    column_member("posting_date"),
    column_member("request_id"),
    column_member("reversed_by_entry_id"),
    column_member("reverses_entry_id"),
    column_member("source_ref"),
    column_member("source_type"),
    column_member("status"),
    column_member("transaction_date"),
};

static_assert(std::is_sorted(std::begin(kEntryMembers), std::end(kEntryMembers),
                             [](const EntryMember& a, const EntryMember& b) { return a.name < b.name; }),
              "the search text follows the item's key order");
static_assert(std::count_if(std::begin(kEntryMembers), std::end(kEntryMembers),
                            [](const EntryMember& m) { return m.part == EntryPart::column; }) ==
                  kJournalEntryColumnCount,
              "every column the reader selects is a member");

}  // namespace corvane
