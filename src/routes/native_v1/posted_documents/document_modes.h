#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "db/sqlite.h"
#include "http/message.h"
#include "routes/native_v1/posted_documents/document_entry_layout.h"
#include "routes/native_v1/posted_documents/posted_document_kind.h"

// The modes of a kind with `modes` (refunds): which one a request asks for, and what a
// balance document draws. Creation and replacement read them; kinds without modes always
// post lines.

namespace corvane {

inline constexpr std::string_view kDocumentMode = "document";
inline constexpr std::string_view kBalanceMode = "balance";

// Whether the stored document posts from lines: every document of a kind without modes,
// else one stored in document mode.
bool document_posts_lines(const PostedDocumentKind& kind, const nlohmann::json& document);

// Creation's balance: none when the request has line content (document mode); else the
// amount (a positive decimal at `places`, the document's) and the balance account, named
// or the default.
std::optional<DocumentBalance> creation_balance(db::Connection& conn, const PostedDocumentKind& kind,
                                                std::string_view book_id, const HeaderList& headers,
                                                const nlohmann::json& payload, std::string_view control_account_id,
                                                std::uint32_t places);

// A replacement's mode, decided before anything of the mode is read: "document" with line
// content; "balance" when the request has the amount or the account key (any value); else
// the stored mode text; else "document". Any text but "document" replaces as a balance.
std::string replacement_mode(const PostedDocumentKind& kind, const nlohmann::json& payload,
                             const nlohmann::json& stored);

// A replacement's balance: the request's amount at `places`, else the stored total of a balance document
// (else 400 at the amount field); the request's account, else the stored one as stored, else
// the default.
DocumentBalance replacement_balance(db::Connection& conn, const PostedDocumentKind& kind, std::string_view book_id,
                                    const HeaderList& headers, const nlohmann::json& payload,
                                    const nlohmann::json& stored, std::string_view control_account_id,
                                    std::uint32_t places);

// A replacement in document mode without line content reloads the stored lines; a document
// stored in no mode has none to reload: 400 at "lines".
void ensure_lines_to_reload(const PostedDocumentKind& kind, const nlohmann::json& stored);

}  // namespace corvane
