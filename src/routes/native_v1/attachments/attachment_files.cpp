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

ssize_t read_some(int fd, char* buffer, std::size_t size) {
    for (;;) {
        ssize_t got = ::read(fd, buffer, size);
        if (got >= 0 || errno != EINTR) return got;
    }
}

// The new managed copy: never through a link planted under the book's folder, and private
// whatever the umask or the mode of a file it replaces.
int open_destination(const fs::path& destination) {
    FileDescriptor out(::open(destination.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW,
                              kPrivateFileMode));
    if (!out.valid() || ::fchmod(out.get(), kPrivateFileMode) != 0) return -1;
    return out.release();
}

int hex_value(char c) { return hex_digit_value(c); }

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
    auto [folder_end, path_end] = std::mismatch(folder.begin(), folder.end(), path.begin(), path.end());
    return folder_end == folder.end() && path_end != path.end();
}

ApiError source_not_found(std::string_view uri_as_sent) {
    return ApiError::not_found("ATTACHMENT_SOURCE_NOT_FOUND",
                               "attachment source file not found: " + std::string(uri_as_sent));
}

ApiError source_not_a_file() { return validation_failed("uri must reference a file", "uri"); }

}  // namespace

bool has_uuid_shape(std::string_view id) {
    if (id.size() != 36) return false;
    for (std::size_t i = 0; i < id.size(); ++i) {
        const bool hyphen_place = i == 8 || i == 13 || i == 18 || i == 23;
        if (hyphen_place ? id[i] != '-' : hex_digit_value(id[i]) < 0) return false;
    }
    return true;
}

EvidencePlaces request_evidence_places(const Request& req) {
    // Evidence files are written and removed by path: never below a folder swapped since.
    req.app().ensure_folder_is_ours(RuntimeFolder::evidence);
    try {
        const fs::path db_path = req.app().db_path;
        return EvidencePlaces{resolve_evidence_dir_for(db_path), resolve_import_roots_for(db_path), db_path};
    } catch (const std::exception& e) {
        throw ApiError::internal(std::string("failed to resolve evidence directory: ") + e.what());
    }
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

std::string normalized_attachment_name(std::string_view text) {
    // The last piece that is not blank; the whole text when there is none.
    std::string_view piece = text;
    std::size_t end = text.size();
    for (;;) {
        const std::size_t separator = end == 0 ? std::string_view::npos : text.find_last_of("/\\", end - 1);
        const std::size_t begin = separator == std::string_view::npos ? 0 : separator + 1;
        if (!trim_unicode_view(text.substr(begin, end - begin)).empty()) {
            piece = text.substr(begin, end - begin);
            break;
        }
        if (separator == std::string_view::npos) break;
        end = separator;
    }
    std::string name = trim_unicode(without_control_characters(piece));
    if (name.empty()) throw validation_failed("name is required", "name");
    return name;
}

std::optional<std::string> normalize_attachment_extension(std::string_view text) {
    std::string out;
    for (char c : trim_unicode_view(text))
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) out.push_back(ascii_lower_char(c));
    if (out.empty()) return std::nullopt;
    return out;
}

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

fs::path book_evidence_folder(const fs::path& evidence_dir, std::string_view book_id) {
    if (!has_uuid_shape(book_id)) throw ApiError::internal("book id cannot name an evidence folder");
    return evidence_dir / std::string(book_id);
}

fs::path prepare_managed_attachment_destination(const fs::path& evidence_dir, std::string_view book_id,
                                                std::string_view attachment_id,
                                                const std::optional<std::string>& extension) {
    const fs::path folder = book_evidence_folder(evidence_dir, book_id);
    if (!create_private_folders(folder) || !tighten_private_mode(folder))
        throw ApiError::internal("failed to create evidence directory " + folder.string() + ": " + errno_text(errno));
    std::string file_name(attachment_id);
    if (extension && !trim_unicode_view(*extension).empty()) file_name += "." + *extension;
    return folder / file_name;
}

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

int open_book_evidence_folder(const fs::path& evidence_dir, std::string_view book_id) {
    if (!has_uuid_shape(book_id)) {
        errno = EINVAL;
        return -1;
    }
    FileDescriptor evidence(::open(evidence_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!evidence.valid()) return -1;
    return open_folder_at(evidence.get(), std::string(book_id));
}

bool holds_regular_file(int folder_fd, const std::string& name) {
    struct stat status {};
    return ::fstatat(folder_fd, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(status.st_mode);
}

std::optional<fs::path> managed_evidence_path(const fs::path& evidence_dir, std::string_view book_id,
                                              std::string_view attachment_id, std::string_view uri) {
    const std::optional<std::string> name = managed_evidence_name(book_id, attachment_id, uri);
    if (!name) return std::nullopt;
    const FileDescriptor folder(open_book_evidence_folder(evidence_dir, book_id));
    if (!folder.valid() || !holds_regular_file(folder.get(), *name)) return std::nullopt;
    return evidence_dir / std::string(book_id) / *name;
}

void remove_managed_evidence(const fs::path& evidence_dir, std::string_view book_id, const std::string& name) {
    const fs::path path = evidence_dir / std::string(book_id) / name;
    const FileDescriptor folder(open_book_evidence_folder(evidence_dir, book_id));
    int cause = folder.valid() ? 0 : errno;
    if (folder.valid() && ::unlinkat(folder.get(), name.c_str(), 0) != 0) cause = errno;
    if (cause != 0 && cause != ENOENT)
        throw std::runtime_error("failed to delete managed attachment " + path.string() + ": " + errno_text(cause));
}

std::string managed_file_uri(const fs::path& path) {
    std::error_code error;
    fs::path canonical = fs::canonical(path, error);
    return "file://" + (error ? path : canonical).string();
}

void remove_managed_file(const fs::path& path) {
    std::error_code error;
    fs::remove(path, error);
    if (error && error != std::errc::no_such_file_or_directory)
        throw std::runtime_error("failed to delete managed attachment " + path.string() + ": " + error.message());
}

ImportSource ImportSource::open(const fs::path& path, std::string_view uri_as_sent,
                                const std::vector<fs::path>& import_roots, const fs::path& db_path) {
    // The thing itself, in its canonical folder: a final link is judged, not followed.
    std::error_code error;
    const fs::path absolute = fs::absolute(path, error);
    if (error) throw source_not_found(uri_as_sent);
    const fs::path name = absolute.filename();
    fs::path location;
    if (name.empty() || name == "." || name == "..") {
        location = fs::canonical(absolute, error);
    } else {
        location = fs::canonical(absolute.parent_path(), error) / name;
    }
    if (error) throw source_not_found(uri_as_sent);

    const bool under_a_root = std::any_of(import_roots.begin(), import_roots.end(), [&](const fs::path& root) {
        std::error_code root_error;
        const fs::path canonical_root = fs::canonical(root, root_error);
        return !root_error && lies_inside(canonical_root, location);
    });
    if (!under_a_root) throw source_not_found(uri_as_sent);

    struct stat link_info {};
    if (::lstat(location.c_str(), &link_info) != 0) throw source_not_found(uri_as_sent);
    if (!S_ISREG(link_info.st_mode)) throw source_not_a_file();

    // Not through a link: a file swapped for a link, a pipe or the live database since the
    // check is neither followed, waited on nor opened.
    NamedFile named = open_named_file(AT_FDCWD, location, O_NOFOLLOW, ServiceStores::of_database(db_path));
    if (!named.found && (named.error == ENOENT || named.error == ENOTDIR)) throw source_not_found(uri_as_sent);
    if (named.found && !S_ISREG(named.status.st_mode)) throw source_not_a_file();
    if (named.live) throw validation_failed("uri must not name the live database", "uri");
    if (!named.file.valid())
        throw ApiError::internal("failed to inspect attachment source " + path.string() + ": " + errno_text(named.error));
    return ImportSource(named.file.release());
}

ImportSource::~ImportSource() {
    if (fd_ >= 0) ::close(fd_);
}

void ImportSource::copy_to(const fs::path& destination) const {
    auto failure = [&](int cause) {
        return ApiError::internal("failed to copy attachment into managed storage " + destination.string() + ": " +
                                  errno_text(cause));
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
    if (!sync_file_and_folder(out.get(), destination) || out.close() != 0) throw failure(errno);
}

void write_managed_file(const fs::path& destination, std::string_view bytes) {
    auto failure = [&](int cause) {
        return ApiError::internal("failed to write managed attachment " + destination.string() + ": " +
                                  errno_text(cause));
    };
    FileDescriptor out(open_destination(destination));
    if (!out.valid()) throw failure(errno);
    if (!write_all(out.get(), bytes.data(), bytes.size())) throw failure(errno);
    // The registration's answer says the bytes are kept.
    if (!sync_file_and_folder(out.get(), destination) || out.close() != 0) throw failure(errno);
}

ManagedFileDigest digest_managed_file(const fs::path& path) {
    std::error_code error;
    const std::uintmax_t size = fs::file_size(path, error);
    if (error) throw ApiError::internal("failed to inspect managed attachment " + path.string() + ": " + error.message());
    if (size > static_cast<std::uintmax_t>(std::numeric_limits<std::int64_t>::max()))
        throw ApiError::internal("managed attachment exceeds supported size");

    FileDescriptor in(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!in.valid())
        throw ApiError::internal("failed to open managed attachment " + path.string() + ": " + errno_text(errno));
    crypto::Sha256 digest;
    std::array<char, kDigestChunk> buffer{};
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
