#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/message.h"
#include "state/runtime_folders.h"

// The files of evidence: where a URI points, the names and extensions of managed copies,
// the one guard that says which files are the service's own to delete, and the reading
// of import files. Every path that reaches the disk from outside input passes a guard
// here first.

namespace corvane {

// The folders of one database that evidence lives in and may be copied from.
struct EvidencePlaces {
    HeldFolder evidence;
    // The runtime imports folder as the service holds it, then each folder CORVANE_IMPORT_ROOTS
    // names, opened for this request.
    std::vector<HeldFolder> import_roots;
    // The live database, which is never copied from.
    std::filesystem::path database;
};

// The evidence folder held for the writes of one request: refused (500) when it is not the
// service's; internal "failed to resolve evidence directory: {error}" when the companion
// root cannot be found.
HeldFolder request_evidence_folder(const Request& req);
// The same with the import roots.
EvidencePlaces request_evidence_places(const Request& req);

// A managed file: its book's folder, open, and its name there.
struct ManagedFile {
    HeldFolder folder;
    std::string name;
    std::filesystem::path path() const { return folder.path() / name; }
};

// A local path from a "file://" URL (host empty or "localhost", percent-decoded), from a
// text with the prefix "file://localhost" or "file://" cut, or the trimmed text itself;
// none when blank.
std::optional<std::filesystem::path> attachment_file_path_from_uri(std::string_view text);

// The last non-blank piece between "/" and "\", without control characters, trimmed;
// 400 "name is required" at "name" when nothing is left.
std::string normalized_attachment_name(std::string_view text);

// ASCII letters and digits of the trimmed text, lower-cased; none when empty.
std::optional<std::string> normalize_attachment_extension(std::string_view text);
// The normalised extension of a name's or path's last component; none without one.
std::optional<std::string> attachment_extension_of(std::string_view name);
// The fixed extension of a media type (trimmed, ASCII case ignored); none for others.
std::optional<std::string> attachment_extension_from_mime(std::string_view mime);

// Whether the text has the shape of a lower- or upper-case hyphenated UUID.
bool has_uuid_shape(std::string_view id);

// evidence_dir/book_id; internal "book id cannot name an evidence folder" unless the book
// id has the shape of a UUID, so that no book id can point elsewhere on the disk.
std::filesystem::path book_evidence_folder(const std::filesystem::path& evidence_dir, std::string_view book_id);

// The managed copy in the book's folder, which now exists (made below the evidence folder's
// descriptor, never through a link): the attachment id with "." and the extension, or the id
// alone. Internal "failed to create evidence directory {folder}: {error}".
ManagedFile prepare_managed_attachment_destination(const HeldFolder& evidence, std::string_view book_id,
                                                   std::string_view attachment_id,
                                                   const std::optional<std::string>& extension);

// The name of an attachment's managed file in its book's folder, as the service files
// evidence: the uri's last component, when the component before it is the book id (a UUID)
// and the name is the attachment id alone or with "." and an extension. Where the uri's
// folders pointed does not matter: a runtime folder moved or a database restored elsewhere
// keeps its evidence in this installation's evidence folder under the same book and name.
// None for anything else, which is never the service's to read out or remove.
std::optional<std::string> managed_evidence_name(std::string_view book_id, std::string_view attachment_id,
                                                 std::string_view uri);

// The book's folder below the open evidence folder, opened without following a link; -1 with
// errno when it cannot be opened.
int open_book_evidence_folder(int evidence_fd, std::string_view book_id);

// Whether `name` in the open folder is a regular file itself, no link.
bool holds_regular_file(int folder_fd, const std::string& name);

// The attachment's managed file in this installation's evidence folder: evidence_dir/book/name
// of managed_evidence_name, when a regular file is there. None when the uri names no managed
// file or the file is missing.
std::optional<std::filesystem::path> managed_evidence_path(const HeldFolder& evidence, std::string_view book_id,
                                                           std::string_view attachment_id, std::string_view uri);

// Removes the file `name` of the book's folder below the evidence folder by descriptors; a
// missing one is fine, a link is removed as a link. Throws std::runtime_error naming the path
// on any other failure.
void remove_managed_evidence(const HeldFolder& evidence, std::string_view book_id, const std::string& name);

// "file://" and the canonical path of the file (the path itself when that fails).
std::string managed_file_uri(const std::filesystem::path& path);
// The same for a managed file, its folder made canonical only while its path names the
// folder held.
std::string managed_file_uri(const ManagedFile& file);

// Removes a managed copy; a missing file is fine. Throws std::runtime_error naming the
// path on any other failure.
void remove_managed_file(const ManagedFile& file);

// An import source opened for reading: a regular file that is no symbolic link itself,
// whose canonical path lies under one of the import roots, reached from the root's
// descriptor (a root whose path names another folder now holds nothing).
class ImportSource {
public:
    // Outside every root or missing: 404 "ATTACHMENT_SOURCE_NOT_FOUND" "attachment source
    // file not found: {uri_as_sent}"; under a root but a link, folder or device: 400 "uri
    // must reference a file" at "uri"; the live database at `db_path` or one of its side
    // files, never opened: 400 "uri must not name the live database". No message names the
    // canonical path.
    static ImportSource open(const std::filesystem::path& path, std::string_view uri_as_sent,
                             const std::vector<HeldFolder>& import_roots, const std::filesystem::path& db_path);
    ImportSource(ImportSource&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
    ImportSource(const ImportSource&) = delete;
    ImportSource& operator=(const ImportSource&) = delete;
    ImportSource& operator=(ImportSource&&) = delete;
    ~ImportSource();

    // Copies the file into `destination` (created or truncated) from the open descriptor;
    // internal "failed to copy attachment into managed storage {destination}: {error}".
    void copy_to(const ManagedFile& destination) const;

private:
    explicit ImportSource(int fd) : fd_(fd) {}
    int fd_ = -1;
};

// Writes the bytes to `destination`, created or truncated; internal "failed to write
// managed attachment {destination}: {error}".
void write_managed_file(const ManagedFile& destination, std::string_view bytes);

struct ManagedFileDigest {
    std::int64_t size = 0;
    std::string sha256;  // lower-case hexadecimal
};

// Size and SHA-256 of a managed copy, read in 8 KiB pieces; internal "failed to inspect
// / open / read managed attachment {path}: {error}", "managed attachment exceeds
// supported size".
ManagedFileDigest digest_managed_file(const ManagedFile& file);

}  // namespace corvane
