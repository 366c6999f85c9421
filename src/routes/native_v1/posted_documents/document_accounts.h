#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "db/sqlite.h"
#include "http/message.h"
#include "routes/native_v1/posted_documents/posted_document_kind.h"

// The accounts a posted document's corrections must keep: its control account, inferred
// from its entry when the row has none, and the fallbacks a replacement reads from the
// stored document.

namespace corvane {

// The one active account of `account_type` that the entry's lines debit (side "debit") or
// credit (side "credit") with a functional amount above zero; none when there is no such
// account or more than one.
std::optional<std::string> infer_entry_account_id(db::Connection& conn, std::string_view book_id,
                                                  std::string_view entry_id, std::string_view account_type,
                                                  std::string_view side);

// The document's `column` trimmed when not blank, else the account of `account_type`
// inferred on `side` of its journal_entry_id, else none.
std::optional<std::string> document_account_from_value(db::Connection& conn, std::string_view book_id,
                                                       const nlohmann::json& document, std::string_view column,
                                                       std::string_view account_type, std::string_view side);

// The document's control column trimmed when not blank, else the account inferred from
// its journal_entry_id (the kind's control type, on the control side), else none.
std::optional<std::string> document_control_account_from_value(db::Connection& conn, std::string_view book_id,
                                                               const PostedDocumentKind& kind,
                                                               const nlohmann::json& document);

// The control account of a correction: a non-blank request reference is resolved (the
// kind's default control account row) and must equal the document's own when it has one,
// else 400 "{PREFIX}_{CONTROL}_ACCOUNT_MISMATCH" with `mismatch_message` at the control
// field; without a reference the document's own, else the default.
std::string resolve_correction_control_account(db::Connection& conn, std::string_view book_id,
                                               const HeaderList& headers, const PostedDocumentKind& kind,
                                               const nlohmann::json& payload,
                                               const std::optional<std::string>& document_account,
                                               std::string_view mismatch_message);

// The control account at creation: the kind's own resolver (a money account), else the
// reference or the kind's default as a typed account.
std::string resolve_document_control_account(db::Connection& conn, const PostedDocumentKind& kind,
                                             std::string_view book_id, const HeaderList& headers,
                                             const std::optional<std::string>& reference);

// The document-level default business account: the kind's own resolver, else the
// reference or the kind's default as a typed account.
std::string resolve_document_business_account(db::Connection& conn, const PostedDocumentKind& kind,
                                              std::string_view book_id, const HeaderList& headers,
                                              const std::optional<std::string>& reference);

// Whether a correction's parsed lines need the document-level business account: some
// line names no account and no item that gives one on the kind's side. An item that
// cannot be used is left to the resolution of the lines to report.
bool lines_need_document_business_account(db::Connection& conn, std::string_view book_id,
                                          const PostedDocumentKind& kind,
                                          const std::vector<ParsedDocumentInputLine>& lines);

// The request's description when given, else the stored document's description trimmed
// when not blank, else none.
std::optional<std::string> replace_fallback_description(const std::optional<std::string>& requested,
                                                        const nlohmann::json& document);

// A replacement's account reference: the request's, else the stored document's member
// `key` when it is a string, exactly as stored, an empty text included.
std::optional<std::string> replace_fallback_reference(const std::optional<std::string>& requested,
                                                      const nlohmann::json& document, std::string_view key);

// A replacement's fallback to a stored member: the document's member when it is a string,
// exactly as stored, else the empty text (which the check that follows refuses).
std::string replace_fallback_text(const nlohmann::json& document, std::string_view key);

}  // namespace corvane
