#pragma once

#include <string>
#include <string_view>

// The action route of one entry, POST /v1/books/{book_id}/entries/{id}:{action}
// (handler mutate_entry in routes/handlers.h): ":post", ":reverse",
// ":add-attachments", ":remove-attachments".

namespace corvane {

enum class EntryAction { post, reverse, add_attachments, remove_attachments };

struct EntryActionTarget {
    EntryAction action;
    std::string entry_id;  // the path segment without its suffix, nothing else removed
};

// The suffix decides, matched exactly at the end of the segment; none of the four is 400
// "VALIDATION_FAILED" "POST entry route requires :post, :reverse, :add-attachments, or
// :remove-attachments suffix" at "entry_target".
EntryActionTarget parse_entry_action_target(std::string_view entry_target);

}  // namespace corvane
