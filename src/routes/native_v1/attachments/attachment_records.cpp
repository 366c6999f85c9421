/*
 * Creates and deletes attachment rows together with their managed files, and checks stored rows
 * against the evidence folder. Disk and database are kept in step through the transaction's hooks:
 * a new copy is removed on rollback, while the file of a deleted row goes only after the commit.
 * Creation checks the payload, writes the copy, compares its digest with the one sent, and then
 * writes the row and the audit entry. The last two functions work on a plain connection and share
 * one walk over the rows, one to rewrite uris and the other to report missing files.
 */
#include "routes/native_v1/attachments/attachment_records.h"

#include <sqlite3.h>
#include <spdlog/spdlog.h>

#include <optional>
#include <utility>
#include <vector>

#include "crypto/crypto.h"
#include "state/file_descriptor.h"
#include "diagnostics/hold_point.h"
#include "error/api_error.h"
#include "routes/native_v1/audit_log/audit_service.h"
#include "routes/native_v1/books/profile_fields.h"
#include "routes/native_v1/request_frame/frame_errors.h"
#include "routes/native_v1/request_frame/payload_readers.h"
#include "text/ascii.h"
#include "text/unicode.h"

namespace corvane {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// A string member trimmed; blank, absent and other kinds count as missing.
std::optional<std::string> present_text(const json& payload, std::string_view key) {
    const json* value = payload_field(payload, key);
    if (!value || !value->is_string()) return std::nullopt;
    std::string text = trim_unicode(value->get_ref<const std::string&>());
    if (text.empty()) return std::nullopt;
    return text;
}

// Lower-cased before the check, so an upper-case digest is accepted and can later be compared as
// plain text with the computed one, which is lower-case.
std::string required_sha256(const json& payload) {
    std::string digest = ascii_lower(required_string(payload, "sha256"));
    bool hex = digest.size() == 64 && std::all_of(digest.begin(), digest.end(), [](char c) {
                   return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
               });
    if (!hex) throw validation_failed("sha256 must be a 64-character hexadecimal string", "sha256");
    return digest;
}

// A given name decides alone; without one the uri's file name serves.
std::string settle_attachment_name(const json& payload, const std::optional<std::string>& uri) {
    // A name that is present but has nothing usable in it, such as "/", fails here and does not
    // fall back to the uri.
    if (auto name = present_text(payload, "name")) return normalized_attachment_name(*name);
    if (uri)
        if (auto path = attachment_file_path_from_uri(*uri)) {
            const std::string last = path->filename().string();
            if (!last.empty() && valid_utf8(last)) return normalized_attachment_name(last);
        }
    throw validation_failed("name is required", "name");
}

// Asks the sources from left to right and stops calling them once one has answered, so the order
// of the arguments is the order of preference: none, "pdf", "png" gives "pdf", and the third
// source is not run.
template <typename... Sources>
std::optional<std::string> first_extension(const Sources&... sources) {
    std::optional<std::string> found;
    ((found = found ? found : sources()), ...);
    return found;
}

// The type is checked first because SQLite would otherwise convert a number to text on reading.
// The result refers to `out`, so the caller must copy it before the next call with the same
// buffer.
const std::string& column_text_strict(const db::Statement& statement, int col, std::string& out,
                                      std::string_view name) {
    if (statement.column_type(col) != SQLITE_TEXT)
        throw db::DbError(SQLITE_MISMATCH, "invalid column type for " + std::string(name));
    out = statement.column_text(col);
    return out;
}

// NULL becomes JSON null; a number or blob is refused as in column_text_strict.
json optional_text_column(const db::Statement& statement, int col, std::string_view name) {
    const int type = statement.column_type(col);
    if (type == SQLITE_NULL) return nullptr;
    if (type != SQLITE_TEXT) throw db::DbError(SQLITE_MISMATCH, "invalid column type for " + std::string(name));
    return statement.column_text(col);
}

// Searches the columns by name because a query may leave this one out; an absent or non-integer
// count reads as 0.
std::int64_t linked_document_count_of(const SqlRow& row) {
    const db::Statement& statement = row.statement();
    for (int col = 0; col < statement.column_count(); ++col)
        if (statement.column_name(col) == "linked_document_count")
            return statement.column_type(col) == SQLITE_INTEGER ? statement.column_int64(col) : 0;
    return 0;
}

}  // namespace

// Looks columns up by name, so their order in the query does not matter. The statement must still
// stand on the row, and a value of the wrong type throws DbError, which the caller has to turn
// into an API error.
json attachment_row_to_json(const SqlRow& row) {
    const db::Statement& statement = row.statement();
    json item = json::object();
    item["linked_document_count"] = linked_document_count_of(row);
    std::string text;
    for (std::string_view key : {"id", "book_id", "name", "uri"})
        item[std::string(key)] = column_text_strict(statement, row.index(key), text, key);
    item["source_uri"] = optional_text_column(statement, row.index("source_uri"), "source_uri");
    item["sha256"] = column_text_strict(statement, row.index("sha256"), text, "sha256");
    item["mime"] = optional_text_column(statement, row.index("mime"), "mime");
    const int size = row.index("size");
    if (statement.column_type(size) == SQLITE_NULL)
        item["size"] = nullptr;
    else if (statement.column_type(size) == SQLITE_INTEGER)
        item["size"] = statement.column_int64(size);
    else
        throw db::DbError(SQLITE_MISMATCH, "invalid column type for size");
    for (std::string_view key : {"retention_status", "created_at"})
        item[std::string(key)] = column_text_strict(statement, row.index(key), text, key);
    return item;
}

// The order matters: payload checks come before anything touches the disk, and the file is
// complete and verified before the row is written. After the copy has begun, any failure simply
// throws and leaves the clean-up to the rollback hook.
json create_attachment_record(Tx& tx, std::string_view book_id, const EvidencePlaces& places, const json& payload) {
    const std::optional<std::string> uri = present_text(payload, "uri");
    const std::optional<std::string> content = present_text(payload, "content_base64");
    if (!uri && !content) throw validation_failed("either uri or content_base64 is required", "content_base64");
    const std::string expected_sha256 = required_sha256(payload);
    const std::optional<std::string> mime = present_text(payload, "mime");
    const std::string name = settle_attachment_name(payload, uri);
    // Made before the copy, because the managed file is named after it.
    const std::string id = crypto::uuid_v4();

    auto name_extension = [&] { return attachment_extension_of(name); };
    auto mime_extension = [&] { return mime ? attachment_extension_from_mime(*mime) : std::nullopt; };
    ManagedFile destination;
    ManagedFileDigest digest;
    // The copy is the request's own until the commit: a rollback removes it.
    auto remove_on_rollback = [&] {
        // Captures the destination by value, since the hook may run after this function has
        // returned. A failed removal is only logged, so the error does not escape from the hook.
        tx.on_rollback([destination] {
            try {
                remove_managed_file(destination);
            } catch (const std::exception& e) {
                spdlog::warn("{}", e.what());
            }
        });
    };
    if (content) {
        // A uri beside the content only names the file; it is never opened.
        std::string bytes;
        // Decoded before the destination is prepared, so bad base64 leaves no folder or file
        // behind.
        try {
            bytes = crypto::base64_decode(*content);
        } catch (const crypto::DecodeError&) {
            throw validation_failed("content_base64 must be valid base64", "content_base64");
        }
        // The name's extension wins over the media type: "scan.PDF" is stored as the id with
        // ".pdf" whatever mime says.
        destination = prepare_managed_attachment_destination(places.evidence, book_id, id,
                                                             first_extension(name_extension, mime_extension));
        // Registered after `destination` is set, because the hook copies it, and before the write,
        // so that a partly written file is removed too. A file not yet created is no error for the
        // removal.
        remove_on_rollback();
        write_managed_file(destination, bytes);
        // The bytes just written are in hand; reading the copy back would only repeat them.
        digest = ManagedFileDigest{static_cast<std::int64_t>(bytes.size()), crypto::sha256_hex(bytes)};
    } else {
        const std::optional<fs::path> path = attachment_file_path_from_uri(*uri);
        if (!path)
            throw validation_failed("uri must reference a local filesystem path or file:// URI", "uri");
        const json* sent = payload_field(payload, "uri");
        // Opens the trimmed path but passes the uri exactly as sent, which is the text the error
        // message quotes.
        const ImportSource source = ImportSource::open(*path, sent->get_ref<const std::string&>(), places.import_roots,
                                                       places.database);
        // For an import the source's own extension comes first: "/in/a.pdf" with the name "b.txt"
        // is stored with ".pdf".
        auto path_extension = [&] { return attachment_extension_of(path->string()); };
        destination = prepare_managed_attachment_destination(
            places.evidence, book_id, id, first_extension(path_extension, name_extension, mime_extension));
        remove_on_rollback();
        source.copy_to(destination);
        // Taken from the copy and not from the source, so size and digest describe what is stored
        // even if the source changed while it was copied.
        digest = digest_managed_file(destination);
    }
    // Both digests are lower-case here, so plain comparison is enough. The copy already exists at
    // this point; the rollback hook removes it.
    if (digest.sha256 != expected_sha256)
        throw ApiError::bad_request("ATTACHMENT_SHA256_MISMATCH", "provided sha256 does not match attachment file content");

    // Serves as return value and audit state, and the insert below takes its uri and time from it.
    // The NULL source_uri and 'active' in the SQL are written out separately and must be kept
    // equal to the values here.
    json record = {
        {"id", id},
        {"book_id", std::string(book_id)},
        {"name", name},
        {"uri", managed_file_uri(destination)},
        {"source_uri", nullptr},
        {"sha256", digest.sha256},
        {"mime", mime ? json(*mime) : json(nullptr)},
        {"size", digest.size},
        {"retention_status", "active"},
        {"created_at", now_or_internal()},
    };
    try {
        tx.conn()
            .cached(R"(
                INSERT INTO attachments (id, book_id, name, uri, source_uri, sha256, mime, size, retention_status,
                    created_at)
                VALUES (?1, ?2, ?3, ?4, NULL, ?5, ?6, ?7, 'active', ?8))")
            .bind_all(id, book_id, name, record["uri"].get<std::string>(), digest.sha256, mime, digest.size,
                      record["created_at"].get<std::string>())
            .run();
    } catch (const db::DbError& e) {
        throw internal_db(e);
    }
    write_audit(tx, std::string(book_id), "attachment", id, "create", tx.headers(), std::nullopt, record);
    // Its file is on the disk; its row is not yet committed.
    hold_point("attachment-row-written");
    return record;
}

// Works through the ids in order and throws at the first one that is not in the book. An id listed
// twice fails at its second turn, because its row is gone by then. Rows deleted before a failure
// come back only if the transaction is rolled back; their files are untouched until the commit.
void delete_attachment_records(Tx& tx, std::string_view book_id, const std::vector<std::string>& ids,
                               const HeldFolder& evidence) {
    for (const std::string& id : ids) {
        json before;
        try {
            auto& select = tx.conn().cached(
                "SELECT attachments.*, 0 AS linked_document_count FROM attachments WHERE id = ?1 AND book_id = ?2");
            select.bind_all(id, book_id);
            const bool found = select.step();
            // The row is converted before the reset, which ends access to its columns, and the
            // reset comes before the 404, so the cached statement is not left in the middle of a
            // read.
            if (found) before = attachment_row_to_json(SqlRow(select));
            select.reset();
            if (!found) throw ApiError::not_found("ATTACHMENT_NOT_FOUND", "attachment not found");
        } catch (const db::DbError& e) {
            throw internal_db(e);
        }
        const std::string attachment_id = before["id"].get<std::string>();
        const std::string uri = before["uri"].get<std::string>();
        run_cached(tx, "DELETE FROM attachments WHERE id = ?1 AND book_id = ?2", attachment_id, book_id);
        write_audit(tx, std::string(book_id), "attachment", attachment_id, "delete", tx.headers(), before,
                    std::nullopt);

        remove_managed_file_after_commit(tx, evidence, book_id, attachment_id, uri);
    }
}

void remove_managed_file_after_commit(Tx& tx, const HeldFolder& evidence, std::string_view book_id,
                                      const std::string& attachment_id, std::string_view uri) {
    // The stored uri is data, not an instruction: only the file of this book's folder in this
    // installation's evidence folder is the service's to remove, and only once the deletion
    // is committed.
    if (std::optional<std::string> name = managed_evidence_name(book_id, attachment_id, uri)) {
        tx.after_commit([evidence, book = std::string(book_id), name = *name] {
            remove_managed_evidence(evidence, book, name);
        });
    } else {
        tx.after_commit([attachment_id] {
            spdlog::warn("attachment {} deleted; its file lies outside the book's evidence folder and was kept",
                         attachment_id);
        });
    }
}

namespace {

// Each attachment (id, book id, uri) with the name of its managed file, if its uri names one,
// and the book's folder below the open folder `evidence_fd` (one book at a time; -1 when it
// is missing).
template <typename Visit>
void visit_managed_files(db::Connection& conn, int evidence_fd, std::optional<std::string_view> book_id,
                         Visit&& visit) {
    // Sorting by book puts the rows of one book side by side, so each book's folder is opened
    // once; with a single book no order is needed.
    auto select = conn.prepare(book_id ? "SELECT id, book_id, uri FROM attachments WHERE book_id = ?1"
                                       : "SELECT id, book_id, uri FROM attachments ORDER BY book_id");
    if (book_id) select.bind_all(*book_id);
    std::string open_book;
    FileDescriptor folder(-1);
    while (select.step()) {
        // A row with a value that is not text is passed over, so it neither stops the walk nor
        // reaches the visitor.
        if (select.column_type(0) != SQLITE_TEXT || select.column_type(1) != SQLITE_TEXT ||
            select.column_type(2) != SQLITE_TEXT)
            continue;
        const std::string id = select.column_text(0);
        const std::string book = select.column_text(1);
        const std::string uri = select.column_text(2);
        // The book is remembered even when its folder cannot be opened, so a missing folder is
        // tried once and not again for every row.
        if (book != open_book) {
            open_book = book;
            folder = FileDescriptor(open_book_evidence_folder(evidence_fd, book));
        }
        // Called for rows without a managed name or an open folder too; the visitor has to check
        // both. The descriptor stays the walk's own and must not be kept after the call.
        visit(id, book, uri, managed_evidence_name(book, id, uri), folder.get());
    }
}

}  // namespace

// Files are looked for below the descriptor `found_in`, but the uris are written with the path
// `named_in`, so the two may differ. The updates open no transaction of their own: whether they
// hold together is up to the caller.
void point_attachments_at_managed_files(db::Connection& conn, int found_in, const fs::path& named_in) {
    // Collected first and written after the walk, so that the table does not change under the
    // running SELECT.
    std::vector<std::pair<std::string, std::string>> moved;  // id, uri
    visit_managed_files(conn, found_in, std::nullopt,
                        [&](const std::string& id, const std::string& book, const std::string& uri,
                            const std::optional<std::string>& name, int folder_fd) {
                            if (!name) return;
                            std::string named = "file://" + (named_in / book / *name).string();
                            // Most rows name their file as it is named already: no look at the disk.
                            if (named == uri || folder_fd < 0 || !holds_regular_file(folder_fd, *name)) return;
                            moved.emplace_back(id, std::move(named));
                        });
    auto update = conn.prepare("UPDATE attachments SET uri = ?1 WHERE id = ?2");
    for (const auto& [id, uri] : moved) {
        // SQLite refuses new bindings on a statement that has been stepped and not reset; on the
        // first pass this changes nothing.
        update.reset();
        update.bind_all(uri, id);
        update.run();
    }
    if (!moved.empty()) spdlog::info("{} attachments now name their files in {}", moved.size(), named_in.string());
}

// Logs each missing file and also returns a sentence for it, for the caller to pass on. Without a
// book id all books are walked.
std::vector<std::string> warn_of_missing_evidence(db::Connection& conn, int evidence_fd, std::string_view what,
                                                  std::optional<std::string_view> book_id) {
    std::vector<std::string> missing;
    visit_managed_files(conn, evidence_fd, book_id,
                        [&](const std::string& id, const std::string& book, const std::string& uri,
                            const std::optional<std::string>& name, int folder_fd) {
                            // A row whose uri names no managed file is reported as well, without a
                            // look at the place its uri points to.
                            if (name && folder_fd >= 0 && holds_regular_file(folder_fd, *name)) return;
                            // Only makes the log line readable: the decoded path, or the raw uri
                            // when there is none. The returned sentence leaves the path out.
                            const std::optional<fs::path> path = attachment_file_path_from_uri(uri);
                            spdlog::warn("{}: the file of attachment {} of book {} is missing: {}", what, id, book,
                                         path ? path->string() : uri);
                            missing.push_back("the evidence file of attachment " + id + " of book " + book +
                                              " is missing and is not in the snapshot");
                        });
    return missing;
}

}  // namespace corvane
