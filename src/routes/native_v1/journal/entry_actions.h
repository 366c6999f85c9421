#pragma once

#include "routes/native_v1/request_frame/action_suffixes.h"

// The action route of one entry, POST /v1/books/{book_id}/entries/{id}:{action}
// (handler mutate_entry in routes/handlers.h): ":post", ":reverse",
// ":add-attachments", ":remove-attachments".

namespace corvane {

enum class EntryAction { post, reverse, add_attachments, remove_attachments };

// The route's suffix table (scopes: "post" for :post and :reverse, else "draft_write").
const ActionRoute& entry_action_route();

}  // namespace corvane
