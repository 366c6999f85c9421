/*
 * Brings attachment files into the evidence folder, and names, checks, digests and removes them
 * there. A source URI becomes a path, which ImportSource::open accepts only below an import root;
 * the open descriptor is then copied to a ManagedFile, a held folder plus a file name. Each book
 * has one subfolder named by its id, and each file is named by its attachment id and an optional
 * extension. File steps go through the held folder descriptors, so a path renamed or relinked
 * meanwhile doesn't redirect them. Callers prepare the destination first, then write or copy, then
 * digest.
 */
#include "routes/native_v1/attachments/attachment_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <system_error>

#include "crypto/crypto.h"
#include "error/api_error.h"
#include "files/durable_file.h"
#include "files/folder_walk.h"
#include "files/path_resolver.h"
#include "routes/native_v1/request_frame/payload_readers.h"
#include "state/app_state.h"
#include "state/database_identity.h"
#include "state/file_descriptor.h"
#include "state/runtime_dirs.h"
#include "text/ascii.h"
#include "text/unicode.h"

namespace corvane {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kDigestChunk = 8192;
constexpr std::size_t kCopyChunk = 65536;

std::string errno_text(int error) { return std::error_code(error, std::system_category()).message(); }

// Writes all of `bytes`; false with errno set on failure.
bool write_all(int fd, const char* bytes, std::size_t size) {
    // One write may take only part of the bytes. If 40000 of 65536 are taken, the pointer moves on
    // by 40000 and the next round offers the remaining 25536.
    while (size > 0) {
        ssize_t written = ::write(fd, bytes, size);
        if (written < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        bytes += written;
        size -= static_cast<std::size_t>(written);
    }
    return true;
}

// Repeats a read that a signal interrupted. The result is 0 at the end of the file, or negative
// with errno set for any other failure.
ssize_t read_some(int fd, char* buffer, std::size_t size) {
    for (;;) {
        ssize_t got = ::read(fd, buffer, size);
        if (got >= 0 || errno != EINTR) return got;
    }
}

// The new managed copy: never through a link planted under the book's folder, and private
// whatever the umask or the mode of a file it replaces.
int open_destination(const ManagedFile& destination) {
    // O_TRUNC empties a file that already has this name. The mode given to openat counts only for
    // a new file and is cut by the umask, hence the fchmod on the open file.
    FileDescriptor out(::openat(destination.folder.fd(), destination.name.c_str(),
                                O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, kPrivateFileMode));
    if (!out.valid() || ::fchmod(out.get(), kPrivateFileMode) != 0) return -1;
    return out.release();
}

// Identifies the file or folder behind a descriptor, for comparison with what a path leads to now.
// No value means fstat failed, and that never equals a real identity.
std::optional<FileIdentity> identity_of_open(int fd) {
    struct stat status {};
    if (::fstat(fd, &status) != 0) return std::nullopt;
    return FileIdentity::of(status);
}

int hex_value(char c) { return hex_digit_value(c); }

// Decodes "%41" to 4 * 16 + 1 = 65, the letter A. A percent sign without two hex digits after it
// is kept as it stands, so "100%" comes back unchanged.
std::optional<std::string> percent_decoded(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 && hex_value(text[i + 2]) >= 0) {
            out.push_back(static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2])));
            i += 2;
        } else {
            out.push_back(text[i]);
        }
    }
    // A NUL byte cannot name a file.
    if (out.find('\0') != std::string::npos) return std::nullopt;
    return out;
}

// The path of a "file://" URL that names a local file, else none.
std::optional<std::string> local_file_url_path(std::string_view url) {
    std::string_view rest = url.substr(7);
    std::size_t host_end = rest.find_first_of("/?#");
    if (host_end == std::string_view::npos || rest[host_end] != '/') return std::nullopt;
    std::string_view host = rest.substr(0, host_end);
    if (!host.empty() && !ascii_iequals(host, "localhost")) return std::nullopt;
    std::string_view path = rest.substr(host_end);
    path = path.substr(0, path.find_first_of("?#"));
    return percent_decoded(path);
}

bool is_control(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

// Removes U+0000..U+001F and U+007F..U+009F; other bytes are kept as they are.
std::string without_control_characters(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto byte = static_cast<unsigned char>(text[i]);
        if (byte < 0x80) {
            if (!is_control(byte)) out.push_back(text[i]);
            continue;
        }
        // U+0080..U+009F are C2 80..C2 9F in UTF-8.
        if (byte == 0xC2 && i + 1 < text.size()) {
            // Both bytes of a C2 80..C2 9F pair are dropped together. Any other pair, such as C2
            // A9, is kept, its second byte passing through on the next round.
            const auto next = static_cast<unsigned char>(text[i + 1]);
            if (next >= 0x80 && next <= 0x9F) {
                ++i;
                continue;
            }
        }
        out.push_back(text[i]);
    }
    return out;
}


// Whether `path` lies strictly below `folder`, both canonical.
bool lies_inside(const fs::path& folder, const fs::path& path) {
    // Compares whole path components, not characters: "/data/in" holds "/data/in/a" but not
    // "/data/input". The folder itself doesn't count as inside, since the path must have a
    // component left over.
    auto [folder_end, path_end] = std::mismatch(folder.begin(), folder.end(), path.begin(), path.end());
    return folder_end == folder.end() && path_end != path.end();
}

ApiError source_not_found(std::string_view uri_as_sent) {
    return ApiError::not_found("ATTACHMENT_SOURCE_NOT_FOUND",
                               "attachment source file not found: " + std::string(uri_as_sent));
}

ApiError source_not_a_file() { return validation_failed("uri must reference a file", "uri"); }

}  // namespace

// Checks the form only: 36 characters, hyphens at 8, 13, 18 and 23, hex digits of either case
// elsewhere. An id that passes holds no slash or dot, so it can serve as a single folder name.
bool has_uuid_shape(std::string_view id) {
    if (id.size() != 36) return false;
    for (std::size_t i = 0; i < id.size(); ++i) {
        const bool hyphen_place = i == 8 || i == 13 || i == 18 || i == 23;
        if (hyphen_place ? id[i] != '-' : hex_digit_value(id[i]) < 0) return false;
    }
    return true;
}

// The resolved directory is thrown away; the call is made for its exception, which becomes an
// internal error here. The folder returned is the one the app state hands out.
HeldFolder request_evidence_folder(const Request& req) {
    try {
        (void)resolve_evidence_dir_for(req.app().db_path);
    } catch (const std::exception& e) {
        throw ApiError::internal(std::string("failed to resolve evidence directory: ") + e.what());
    }
    // Evidence files are written and removed through the folder held: never into one swapped in.
    return req.app().runtime_folder(RuntimeFolder::evidence);
}

EvidencePlaces request_evidence_places(const Request& req) {
    EvidencePlaces places{request_evidence_folder(req), {}, req.app().db_path};
    std::vector<fs::path> roots;
    try {
        roots = resolve_import_roots_for(places.database);
    } catch (const std::exception& e) {
        throw ApiError::internal(std::string("failed to resolve evidence directory: ") + e.what());
    }
    // The first is the runtime imports folder; the others are the user's own, opened as named.
    for (std::size_t i = 0; i < roots.size(); ++i) {
        // A root that can't be opened is left out without an error. Sources below it are then
        // answered as not found, unless another root holds them.
        std::optional<HeldFolder> root = i == 0 ? req.app().runtime_folder_to_read(RuntimeFolder::imports)
                                                : std::optional(HeldFolder::open_path(roots[i], false));
        if (root && root->valid()) places.import_roots.push_back(std::move(*root));
    }
    return places;
}

std::optional<fs::path> attachment_file_path_from_uri(std::string_view text) {
    std::string_view trimmed = trim_unicode_view(text);
    if (trimmed.empty()) return std::nullopt;
    if (trimmed.starts_with("file://"))
        if (auto path = local_file_url_path(trimmed)) return fs::path(*path);
    std::string_view candidate = trimmed;
    if (candidate.starts_with("file://localhost"))
        candidate.remove_prefix(16);
    else if (candidate.starts_with("file://"))
        candidate.remove_prefix(7);
    if (trim_unicode_view(candidate).empty()) return std::nullopt;
    return fs::path(std::string(candidate));
}

// Reduces a path or name to one display name, with both slash kinds as separators. For
// "docs/report.pdf/ " the last piece is blank, so the search steps back past that slash and takes
// "report.pdf".
std::string normalized_attachment_name(std::string_view text) {
    // The last piece that is not blank; the whole text when there is none.
    std::string_view piece = text;
    std::size_t end = text.size();
    for (;;) {
        // When the text begins with a separator, end can reach 0. Without the test, end - 1 would
        // wrap around, the last separator would be found again and the loop would never finish.
        const std::size_t separator = end == 0 ? std::string_view::npos : text.find_last_of("/\\", end - 1);
        const std::size_t begin = separator == std::string_view::npos ? 0 : separator + 1;
        if (!trim_unicode_view(text.substr(begin, end - begin)).empty()) {
            piece = text.substr(begin, end - begin);
            break;
        }
        if (separator == std::string_view::npos) break;
        end = separator;
    }
    // Control characters go first, so that spaces they were shielding at either end are trimmed as
    // well. A piece made up of nothing else ends empty and is refused.
    std::string name = trim_unicode(without_control_characters(piece));
    if (name.empty()) throw validation_failed("name is required", "name");
    return name;
}

// Keeps ASCII letters and digits and lowercases them, so ".Tar-GZ" becomes "targz". The result
// can't hold a dot or a slash, and text with nothing to keep gives none rather than an empty
// extension.
std::optional<std::string> normalize_attachment_extension(std::string_view text) {
    std::string out;
    for (char c : trim_unicode_view(text))
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) out.push_back(ascii_lower_char(c));
    if (out.empty()) return std::nullopt;
    return out;
}

// Takes what follows the last dot of the last component: "a/archive.tar.gz" gives "gz". "notes."
// gives none, as nothing follows the dot. Only the forward slash separates components here, unlike
// in normalized_attachment_name.
std::optional<std::string> attachment_extension_of(std::string_view name) {
    std::size_t separator = name.find_last_of('/');
    std::string_view last = separator == std::string_view::npos ? name : name.substr(separator + 1);
    std::size_t dot = last.rfind('.');
    // A leading dot alone (".profile") names no extension.
    if (dot == std::string_view::npos || dot == 0) return std::nullopt;
    std::string_view extension = last.substr(dot + 1);
    if (!valid_utf8(extension)) return std::nullopt;
    return normalize_attachment_extension(extension);
}

// The whole trimmed, lowercased text must equal a table entry. "IMAGE/PNG" gives "png", while a
// type with parameters, such as "text/plain; charset=utf-8", gives none.
std::optional<std::string> attachment_extension_from_mime(std::string_view mime) {
    static constexpr std::pair<std::string_view, std::string_view> kExtensions[] = {
        {"text/plain", "txt"},       {"text/csv", "csv"},         {"text/html", "html"},
        {"application/json", "json"}, {"application/xml", "xml"},  {"application/pdf", "pdf"},
        {"application/zip", "zip"},  {"image/png", "png"},        {"image/jpeg", "jpg"},
        {"image/gif", "gif"},        {"image/webp", "webp"},      {"image/heic", "heic"},
        {"image/svg+xml", "svg"},
    };
    const std::string type = ascii_lower(trim_unicode_view(mime));
    for (const auto& [name, extension] : kExtensions)
        if (type == name) return std::string(extension);
    return std::nullopt;
}

// Builds the path only and creates nothing. The id becomes a path component, so one without the
// UUID shape is refused before it is joined.
fs::path book_evidence_folder(const fs::path& evidence_dir, std::string_view book_id) {
    if (!has_uuid_shape(book_id)) throw ApiError::internal("book id cannot name an evidence folder");
    return evidence_dir / std::string(book_id);
}

// Makes the book's folder ready and picks the file's name; the file itself isn't created until
// something is written. The returned ManagedFile owns the folder's descriptor, and the path beside
// it is kept for messages and URIs.
ManagedFile prepare_managed_attachment_destination(const HeldFolder& evidence, std::string_view book_id,
                                                   std::string_view attachment_id,
                                                   const std::optional<std::string>& extension) {
    const fs::path path = book_evidence_folder(evidence.path(), book_id);
    const std::string name(book_id);
    // A folder that exists already is the normal case from a book's second attachment on, so
    // EEXIST isn't a failure. What the name stands for is settled by the open that follows.
    if (::mkdirat(evidence.fd(), name.c_str(), kPrivateFolderMode) != 0 && errno != EEXIST)
        throw ApiError::internal("failed to create evidence directory " + path.string() + ": " + errno_text(errno));
    FileDescriptor folder(open_folder_at(evidence.fd(), name));
    // An existing folder may be open to group or others. Mode 0755 & 077 leaves 055, so it is
    // tightened to the private mode; a folder without such bits is left as it is.
    struct stat status {};
    if (!folder.valid() || ::fstat(folder.get(), &status) != 0 ||
        ((status.st_mode & 077) != 0 && ::fchmod(folder.get(), kPrivateFolderMode) != 0))
        throw ApiError::internal("failed to create evidence directory " + path.string() + ": " + errno_text(errno));
    std::string file_name(attachment_id);
    if (extension && !trim_unicode_view(*extension).empty()) file_name += "." + *extension;
    return ManagedFile{HeldFolder(std::move(folder), path), file_name};
}

// Decides from the names alone, without touching the disk, whether a URI has the form of this
// attachment's managed file. The parent folder must be the book id and the file name must begin
// with the attachment id. After the id, nothing or a dot with at least one more character may
// follow: "<id>" and "<id>.pdf" pass, "<id>." and "<id>2.pdf" don't.
std::optional<std::string> managed_evidence_name(std::string_view book_id, std::string_view attachment_id,
                                                 std::string_view uri) {
    const std::optional<fs::path> path = attachment_file_path_from_uri(uri);
    if (!path || !has_uuid_shape(book_id) || attachment_id.empty()) return std::nullopt;
    if (path->parent_path().filename() != std::string(book_id)) return std::nullopt;
    std::string name = path->filename().string();
    if (!name.starts_with(attachment_id)) return std::nullopt;
    const std::string_view rest = std::string_view(name).substr(attachment_id.size());
    if (!rest.empty() && (rest.size() < 2 || rest.front() != '.' || rest.find('/') != std::string_view::npos))
        return std::nullopt;
    return name;
}

// A refused id sets errno as a failed open would, so callers such as remove_managed_evidence can
// report either case the same way.
int open_book_evidence_folder(int evidence_fd, std::string_view book_id) {
    if (!has_uuid_shape(book_id) || evidence_fd < 0) {
        errno = EINVAL;
        return -1;
    }
    return open_folder_at(evidence_fd, std::string(book_id));
}

// Looks at the entry itself, so a symbolic link is not a regular file here even when it points to
// one. A missing entry or a failed lookup also gives false.
bool holds_regular_file(int folder_fd, const std::string& name) {
    struct stat status {};
    return ::fstatat(folder_fd, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(status.st_mode);
}

// Adds the disk check to managed_evidence_name: the file must exist as a regular file in the
// book's folder. The path is rebuilt from the evidence folder and the name, so the other
// directories in the URI have no influence on it.
std::optional<fs::path> managed_evidence_path(const HeldFolder& evidence, std::string_view book_id,
                                              std::string_view attachment_id, std::string_view uri) {
    const std::optional<std::string> name = managed_evidence_name(book_id, attachment_id, uri);
    if (!name) return std::nullopt;
    const FileDescriptor folder(open_book_evidence_folder(evidence.fd(), book_id));
    if (!folder.valid() || !holds_regular_file(folder.get(), *name)) return std::nullopt;
    return evidence.path() / std::string(book_id) / *name;
}

// A folder or file that is already gone counts as deleted, so the call can be repeated. Other
// causes throw, including the EINVAL of a book id without the UUID shape.
void remove_managed_evidence(const HeldFolder& evidence, std::string_view book_id, const std::string& name) {
    const fs::path path = evidence.path() / std::string(book_id) / name;
    const FileDescriptor folder(open_book_evidence_folder(evidence.fd(), book_id));
    int cause = folder.valid() ? 0 : errno;
    if (folder.valid() && ::unlinkat(folder.get(), name.c_str(), 0) != 0) cause = errno;
    if (cause != 0 && cause != ENOENT)
        throw std::runtime_error("failed to delete managed attachment " + path.string() + ": " + errno_text(cause));
}

// Falls back to the path as given when it can't be resolved, for instance because the file doesn't
// exist.
std::string managed_file_uri(const fs::path& path) {
    std::error_code error;
    fs::path canonical = fs::canonical(path, error);
    return "file://" + (error ? path : canonical).string();
}

// Resolves the folder rather than the file and appends the stored name, so the file needn't exist
// yet. If either identity can't be read or the two differ, the URI uses the path the ManagedFile
// carries.
std::string managed_file_uri(const ManagedFile& file) {
    std::error_code error;
    const fs::path canonical = fs::canonical(file.folder.path(), error);
    struct stat named {};
    // Canonical only while the path leads to the folder written into: a link swapped in
    // meanwhile would name a place that holds nothing of the service's.
    if (!error && ::stat(canonical.c_str(), &named) == 0 &&
        identity_of_open(file.folder.fd()) == FileIdentity::of(named))
        return "file://" + (canonical / file.name).string();
    return "file://" + file.path().string();
}

// A missing file is accepted, so this also serves to clean up when the write never got as far as
// creating it.
void remove_managed_file(const ManagedFile& file) {
    if (::unlinkat(file.folder.fd(), file.name.c_str(), 0) != 0 && errno != ENOENT)
        throw std::runtime_error("failed to delete managed attachment " + file.path().string() + ": " +
                                 errno_text(errno));
}

// Turns a path into an open descriptor in three steps: find its canonical place, find the import
// root that holds it, then open it from that root's descriptor. The errors for the caller quote
// the URI as it was sent.
ImportSource ImportSource::open(const fs::path& path, std::string_view uri_as_sent,
                                const std::vector<HeldFolder>& import_roots, const fs::path& db_path) {
    // The thing itself, in its canonical folder: a final link is judged, not followed.
    std::error_code error;
    const fs::path absolute = fs::absolute(path, error);
    if (error) throw source_not_found(uri_as_sent);
    const fs::path name = absolute.filename();
    fs::path location;
    // A path that ends in a slash, "." or ".." has no final name to set aside, so it is resolved
    // whole. Otherwise only the parent is resolved: "/imports/a/../b.txt" becomes
    // "/imports/b.txt", and if b.txt is a link it is still seen as one.
    if (name.empty() || name == "." || name == "..") {
        location = fs::canonical(absolute, error);
    } else {
        location = fs::canonical(absolute.parent_path(), error) / name;
    }
    if (error) throw source_not_found(uri_as_sent);

    // The first root that holds the location decides. Once one matches, a failure is thrown at
    // once and the later roots aren't tried.
    for (const HeldFolder& root : import_roots) {
        std::error_code root_error;
        const fs::path canonical_root = fs::canonical(root.path(), root_error);
        struct stat named_root {};
        // The root's path must still lead to the folder opened: what lies below is reached from it.
        if (root_error || ::stat(canonical_root.c_str(), &named_root) != 0 ||
            identity_of_open(root.fd()) != FileIdentity::of(named_root) ||
            !lies_inside(canonical_root, location))
            continue;
        // For the root "/imports" and the location "/imports/2024/a.pdf" this is "2024/a.pdf": the
        // folder "2024" is opened below the root's descriptor, and "a.pdf" is looked up inside it.
        const fs::path relative = location.lexically_relative(canonical_root);
        const FileDescriptor folder(open_folder_below(root.fd(), relative.parent_path()));
        if (!folder.valid()) throw source_not_found(uri_as_sent);
        const std::string file = relative.filename().string();
        struct stat link_info {};
        // Checked before the open, so that a folder, a link or a pipe is answered as not being a
        // file without an attempt to open it.
        if (::fstatat(folder.get(), file.c_str(), &link_info, AT_SYMLINK_NOFOLLOW) != 0) throw source_not_found(uri_as_sent);
        if (!S_ISREG(link_info.st_mode)) throw source_not_a_file();

        // Not through a link: a file swapped for a link, a pipe or the live database since the
        // check is neither followed, waited on nor opened.
        NamedFile named = open_named_file(folder.get(), file, O_NOFOLLOW, ServiceStores::of_database(db_path));
        // The file may have changed since the first check, so its absence and its type are judged
        // again from what the open found. The causes the caller can correct come before the
        // internal error.
        if (!named.found && (named.error == ENOENT || named.error == ENOTDIR)) throw source_not_found(uri_as_sent);
        if (named.found && !S_ISREG(named.status.st_mode)) throw source_not_a_file();
        if (named.live) throw validation_failed("uri must not name the live database", "uri");
        if (!named.file.valid())
            throw ApiError::internal("failed to inspect attachment source " + path.string() + ": " +
                                     errno_text(named.error));
        // Ownership of the descriptor passes to the ImportSource, whose destructor closes it. A
        // later copy reads the file that was checked, even if its name has since been given to
        // another.
        return ImportSource(named.file.release());
    }
    // Reached when no root holds the location, also when there are no roots. The answer is the
    // same as for a file that doesn't exist.
    throw source_not_found(uri_as_sent);
}

ImportSource::~ImportSource() {
    if (fd_ >= 0) ::close(fd_);
}

// Reads from the descriptor's current position and leaves it at the end, so one ImportSource
// serves one copy. An error partway throws and leaves the partial file in place; removing it is up
// to the caller.
void ImportSource::copy_to(const ManagedFile& destination) const {
    // Takes the cause by value, so errno is captured before the message is built, as that work
    // could change it.
    auto failure = [&](int cause) {
        return ApiError::internal("failed to copy attachment into managed storage " + destination.path().string() +
                                  ": " + errno_text(cause));
    };
    FileDescriptor out(open_destination(destination));
    if (!out.valid()) throw failure(errno);
    std::array<char, kCopyChunk> buffer{};
    for (;;) {
        ssize_t got = read_some(fd_, buffer.data(), buffer.size());
        if (got < 0) throw failure(errno);
        if (got == 0) break;
        if (!write_all(out.get(), buffer.data(), static_cast<std::size_t>(got))) throw failure(errno);
    }
    // The registration's answer says the copy is kept.
    if (!sync_file_and_folder(out.get(), destination.folder.fd()) || out.close() != 0) throw failure(errno);
}

// Replaces whatever the destination held. Empty input is valid and leaves an empty file.
void write_managed_file(const ManagedFile& destination, std::string_view bytes) {
    auto failure = [&](int cause) {
        return ApiError::internal("failed to write managed attachment " + destination.path().string() + ": " +
                                  errno_text(cause));
    };
    FileDescriptor out(open_destination(destination));
    if (!out.valid()) throw failure(errno);
    if (!write_all(out.get(), bytes.data(), bytes.size())) throw failure(errno);
    // The registration's answer says the bytes are kept.
    if (!sync_file_and_folder(out.get(), destination.folder.fd()) || out.close() != 0) throw failure(errno);
}

// Returns the size and the SHA-256 of a managed file, refusing a link in its place. The size comes
// from fstat before the reading starts and isn't compared with the bytes hashed, so the two belong
// together only while nobody writes to the file.
ManagedFileDigest digest_managed_file(const ManagedFile& file) {
    const fs::path path = file.path();
    FileDescriptor in(::openat(file.folder.fd(), file.name.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!in.valid())
        throw ApiError::internal("failed to open managed attachment " + path.string() + ": " + errno_text(errno));
    struct stat status {};
    if (::fstat(in.get(), &status) != 0)
        throw ApiError::internal("failed to inspect managed attachment " + path.string() + ": " + errno_text(errno));
    // The result stores the size as a signed 64-bit number, so the range is checked before the
    // cast below.
    const auto size = static_cast<std::uintmax_t>(status.st_size);
    if (size > static_cast<std::uintmax_t>(std::numeric_limits<std::int64_t>::max()))
        throw ApiError::internal("managed attachment exceeds supported size");
    crypto::Sha256 digest;
    std::array<char, kDigestChunk> buffer{};
    // Hashes piece by piece, so memory use doesn't grow with the file: 20000 bytes are read as
    // 8192, 8192 and 3616, and the next read returns 0 and ends the loop.
    for (;;) {
        ssize_t got = read_some(in.get(), buffer.data(), buffer.size());
        if (got < 0)
            throw ApiError::internal("failed to read managed attachment " + path.string() + ": " + errno_text(errno));
        if (got == 0) break;
        digest.update(std::string_view(buffer.data(), static_cast<std::size_t>(got)));
    }
    return ManagedFileDigest{static_cast<std::int64_t>(size), digest.hex()};
}

}  // namespace corvane
