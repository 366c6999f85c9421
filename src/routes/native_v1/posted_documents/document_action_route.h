#pragma once

#include <string_view>

#include "http/message.h"
#include "routes/native_v1/posted_documents/posted_document_kind.h"

// The action route of a posted document kind: POST .../{collection}/{id}:{action} with
// the seven actions :add-attachments, :remove-attachments, :void, :reopen, :replace,
// :replace-tax-code and :credit-note (a document paid at once: the five :add-attachments,
// :remove-attachments, :replace, :cancel and :reopen), each run by its shared flow over
// the kind.

namespace corvane {

// target_param: the route's path parameter ("bill_target"); collection: the path of the
// kind's collection ("/v1/books/{book_id}/bills"), the scope strings' prefix.
HttpResponse dispatch_posted_document_action(Request& req, const PostedDocumentKind& kind,
                                             std::string_view target_param, const std::string& collection);

// POST /v1/books/{book_id}/{collection}: one document of the kind through the shared
// creation skeleton, as an idempotent write answering 201.
HttpResponse create_posted_document_route(Request& req, const PostedDocumentKind& kind, std::string_view collection);

}  // namespace corvane
