/*
 * Turns the path of an import request into an open, checked bundle source, whether it names a ZIP
 * archive, an unpacked folder or a bare document. required_bundle_path takes the path from the
 * payload, and resolve_book_bundle_source picks the shape and hands an archive on to be unpacked.
 * An archive is read twice through one descriptor, first to check its names and then to write its
 * files. Folders, given or unpacked, are walked for links before bundle.json is opened below them.
 * The result carries open descriptors beside the paths, so later readers can work from what was
 * checked.
 */
#include "routes/book_bundles/bundle_source.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#include "error/api_error.h"
#include "files/folder_walk.h"
#include "files/path_resolver.h"
#include "routes/backups/backup_locations.h"
#include "text/ascii.h"
#include "text/unicode.h"

namespace corvane {

namespace fs = std::filesystem;
using nlohmann::json;

ApiError invalid_bundle(const std::string& message) {
    return ApiError::validation("bundle_path", "INVALID_BUNDLE", message);
}

namespace {

// An unset, blank or malformed value counts as no setting and gives the fallback instead of an
// error. "5000" gives 5000, "16G" gives the fallback because the G is left over, and "0" is taken
// as it stands, which as an entry limit refuses the first entry.
uint64_t cap_from_env(const char* name, uint64_t fallback) {
    const char* raw = std::getenv(name);
    if (!raw) return fallback;
    const std::string text = trim_unicode(raw);
    if (text.empty()) return fallback;
    char* end = nullptr;
    errno = 0;
    const unsigned long long value = std::strtoull(text.c_str(), &end, 10);
    // strtoull accepts a minus sign and wraps, so "-1" would come out as the largest possible
    // limit with errno untouched; the sign is therefore tested by itself. errno reports a number
    // too large for the type, and is cleared beforehand because success does not reset it.
    if (errno != 0 || *end != '\0' || text[0] == '-') return fallback;
    return value;
}

// Whether the file is a ZIP archive of no entries: its end record, found within the last
// 64 KiB + 22 bytes as the format allows a comment, counts none. libarchive does not
// recognise such a file as a ZIP at all.
bool zip_holds_no_entries(int fd) {
    struct stat info {};
    std::vector<unsigned char> tail;
    if (::fstat(fd, &info) == 0 && info.st_size >= 22) {
        const off_t length = std::min<off_t>(info.st_size, 22 + 0xFFFF);
        tail.resize(static_cast<size_t>(length));
        if (::pread(fd, tail.data(), tail.size(), info.st_size - length) != static_cast<ssize_t>(tail.size()))
            tail.clear();
    }
    // Runs backwards from the last offset where a 22-byte record fits, so the record nearest the
    // end is judged first. A file of exactly 22 bytes starts at 22 - 22 + 1 = 1, which the
    // decrement in the condition turns into offset 0. A tail that is too short or could not be
    // read starts at 0, and the body is not entered.
    for (size_t at = tail.size() >= 22 ? tail.size() - 22 + 1 : 0; at-- > 0;) {
        const unsigned char* record = tail.data() + at;
        if (record[0] != 'P' || record[1] != 'K' || record[2] != 5 || record[3] != 6) continue;
        // ZIP numbers are stored low byte first, so the bytes 3 and 1 make 3 + 256 = 259.
        const unsigned entries_here = record[8] | (record[9] << 8);
        const unsigned entries_total = record[10] | (record[11] << 8);
        // In a tail of 100 bytes, a record at offset 70 is accepted only with a comment length of
        // 8, as 70 + 22 + 8 = 100.
        const unsigned comment = record[20] | (record[21] << 8);
        // The record found must end the file, else it is a stray signature in a comment.
        if (at + 22 + comment != tail.size()) continue;
        return entries_here == 0 && entries_total == 0;
    }
    return false;
}

// One reading of an archive through libarchive's seekable ZIP reader, from its start.
class ZipReader {
public:
    // The action is the verb of the error messages and is kept as a bare pointer, so it has to
    // outlive the reader; the callers pass literals.
    ZipReader(int fd, const char* action) : archive_(archive_read_new()), action_(action) {
        if (!archive_) throw invalid_bundle(std::string("failed to ") + action + " zip bundle: out of memory");
        archive_read_support_format_zip_seekable(archive_);
        // Both passes share one descriptor and the first leaves its offset wherever reading
        // stopped, so each reader rewinds before opening.
        if (::lseek(fd, 0, SEEK_SET) != 0 || archive_read_open_fd(archive_, fd, 64 * 1024) != ARCHIVE_OK)
            throw failure();
    }
    ~ZipReader() { archive_read_free(archive_); }
    ZipReader(const ZipReader&) = delete;
    ZipReader& operator=(const ZipReader&) = delete;

    // The next entry, or nullptr at the end; refuses an entry that cannot be opened.
    archive_entry* next() {
        archive_entry* entry = nullptr;
        // The entry belongs to the archive and is reused for the next header, so callers must take
        // what they need from it before calling again.
        const int rc = archive_read_next_header(archive_, &entry);
        if (rc == ARCHIVE_EOF) return nullptr;
        // libarchive's codes fall as they get worse: ARCHIVE_WARN passes and the entry is still
        // used, while ARCHIVE_FAILED and ARCHIVE_FATAL lie below it and are refused.
        if (rc < ARCHIVE_WARN) throw failure();
        if (archive_entry_is_encrypted(entry))
            throw invalid_bundle(std::string("failed to ") + action_ + " zip bundle: entry is encrypted");
        return entry;
    }
    // Builds the refusal from the archive's last error and leaves throwing to the caller, so it
    // has to be called before another operation on the archive replaces that error. A shortage of
    // descriptors is looked for first, since it says nothing about the bundle.
    ApiError failure() const {
        ensure_not_descriptor_shortage(archive_errno(archive_), std::string(action_) + " the zip bundle");
        const char* text = archive_error_string(archive_);
        return invalid_bundle(std::string("failed to ") + action_ + " zip bundle: " + (text ? text : "unreadable archive"));
    }
    // Lends the handle for reading the current entry's data; the reader still frees it.
    archive* raw() { return archive_; }

private:
    archive* archive_;
    const char* action_;
};

// Falls back to the name in its stored form when libarchive has no UTF-8 one, and to an empty
// text, which unsafe_name refuses, when there is none at all. Backslashes become slashes before
// any check, so "..\x" is seen as "../x" and its first segment is caught.
std::string entry_name(archive_entry* entry) {
    const char* name = archive_entry_pathname_utf8(entry);
    if (!name) name = archive_entry_pathname(entry);
    std::string text = name ? name : "";
    for (char& c : text)
        if (c == '\\') c = '/';
    return text;
}

// Hard links count as well as symbolic ones: such an entry points at another file by name and
// holds no content of its own to write.
bool entry_is_link(archive_entry* entry) {
    return archive_entry_filetype(entry) == AE_IFLNK || archive_entry_hardlink(entry) != nullptr ||
           archive_entry_symlink(entry) != nullptr;
}

// The name rules; the message of the first rule a name breaks, or none.
std::optional<std::string> unsafe_name(const std::string& name) {
    // Has to come first: front() needs a character, and the callers' later use of name.back()
    // relies on an empty name having been refused here.
    if (trim_unicode(name).empty()) return "zip bundle contains an empty path, which is not allowed";
    if (name.front() == '/') return "zip bundle contains absolute paths, which are not allowed";
    size_t start = 0;
    // Compares whole segments, so "a/../b" is refused while "a..b" passes. For "a/" the last round
    // starts at 2, the length of the name, compares an empty segment and ends the loop with start
    // at 3.
    while (start <= name.size()) {
        const size_t end = std::min(name.find('/', start), name.size());
        if (name.compare(start, end - start, "..") == 0)
            return "zip bundle contains unsafe paths, which are not allowed";
        start = end + 1;
    }
    return std::nullopt;
}

// The names of an archive as the folder tree they unpack to: a name given to a file and to
// a folder (or to two files) cannot be unpacked, and is refused before anything is.
class ZipNameTree {
public:
    std::optional<std::string> add(const std::string& name, bool folder) {
        // Different spellings of one place have to compare equal, so "./a//b" becomes "a/b", and
        // the slash that marks a folder is cut off below.
        const std::string path = fs::path(name).lexically_normal().string();
        std::string whole = path;
        while (!whole.empty() && whole.back() == '/') whole.pop_back();
        // Each parent is entered as a folder even when the archive has no entry for it. After
        // "a/b/c" both "a" and "a/b" are folders, so a later file "a/b" is a conflict; the other
        // way round, a file "a" makes "a/b" fail at its parent.
        for (size_t slash = whole.find('/'); slash != std::string::npos; slash = whole.find('/', slash + 1)) {
            const std::string parent = whole.substr(0, slash);
            if (files_.contains(parent)) return conflict(parent);
            folders_.insert(parent);
        }
        // A folder named twice, or named after files below it, is fine, as nothing is overwritten;
        // a file needs a name that nothing else has taken.
        if (files_.contains(whole) || (!folder && folders_.contains(whole))) return conflict(whole);
        (folder ? folders_ : files_).insert(whole);
        return std::nullopt;
    }

private:
    static std::string conflict(const std::string& name) {
        return "zip bundle holds more than one entry named " + name + ", which is not allowed";
    }
    std::set<std::string> files_, folders_;
};

ApiError too_many_entries(const ExtractionCaps& caps) {
    return invalid_bundle("zip bundle holds more than " + std::to_string(caps.max_entries) + " entries");
}

ApiError too_large(const ExtractionCaps& caps) {
    return invalid_bundle("zip bundle unpacks to more than " + std::to_string(caps.max_unpacked_bytes) + " bytes");
}

// A path that cannot be examined reads as not a regular file, so resolve_book_bundle_source ends
// in its own refusal instead of a filesystem exception.
bool is_regular_file_no_throw(const fs::path& path) {
    std::error_code error;
    return fs::is_regular_file(path, error);
}

bool is_directory_no_throw(const fs::path& path) {
    std::error_code error;
    return fs::is_directory(path, error);
}

// Copies the data of the reader's current entry into a new file. The count of unpacked bytes
// belongs to the caller and runs on across entries, so the cap holds for the archive as a whole
// and not for each file.
void extract_entry_content(ZipReader& reader, const fs::path& target, uint64_t& unpacked, const ExtractionCaps& caps) {
    const int fd = create_private_file(target);
    const std::string step = "failed to extract zip bundle entry " + path_display_text(target) + ": ";
    auto fail = [&](const std::string& cause) { return invalid_bundle(step + cause); };
    // Writing and closing the copy fail on the service's own storage (a full disk, a read-only
    // or failing one): the server's error, never a verdict on the bundle. Creating it fails
    // for the bundle only where its entry's name is at fault.
    auto storage_failure = [&](int error) {
        ensure_not_descriptor_shortage(error, "unpack the zip bundle");
        return ApiError::internal(step + std::strerror(error));
    };
    if (fd < 0) {
        // errno is saved at once, because the calls that follow may change it.
        const int error = errno;
        ensure_not_descriptor_shortage(error, "unpack the zip bundle");
        if (error == EEXIST || error == ENAMETOOLONG || error == EISDIR || error == ENOTDIR || error == ELOOP)
            throw fail(std::strerror(error));
        throw storage_failure(error);
    }
    std::vector<char> buffer(256 * 1024);
    try {
        while (true) {
            const la_ssize_t got = archive_read_data(reader.raw(), buffer.data(), buffer.size());
            if (got < 0) {
                const char* text = archive_error_string(reader.raw());
                throw fail(text ? text : "unreadable entry");
            }
            if (got == 0) break;
            // Counts the bytes that really came out, whatever sizes the entries declared, and
            // compares before writing, so the block that crosses the cap never reaches the disk.
            unpacked += static_cast<uint64_t>(got);
            if (unpacked > caps.max_unpacked_bytes) throw too_large(caps);
            // write may take fewer bytes than it was given, so the rest is offered again from
            // where it stopped; an interrupted call is repeated without moving on.
            for (la_ssize_t done = 0; done < got;) {
                const ssize_t wrote = ::write(fd, buffer.data() + done, static_cast<size_t>(got - done));
                if (wrote < 0) {
                    if (errno == EINTR) continue;
                    throw storage_failure(errno);
                }
                done += wrote;
            }
        }
    } catch (...) {
        ::close(fd);
        throw;
    }
    // Stands outside the try block so that the handler cannot close the descriptor a second time.
    // Its result matters, as some filesystems report a failed write only on closing.
    if (::close(fd) != 0) throw storage_failure(errno);
}

ApiError links_refused() { return invalid_bundle("bundle content contains symbolic links, which are not allowed"); }

ApiError unreadable_folder(const fs::path& path, int error) {
    ensure_not_descriptor_shortage(error, "read the bundle");
    return ApiError::internal("failed to read extracted bundle directory " + path_display_text(path) + ": " +
                              std::strerror(error));
}

ApiError live_database_refused() { return invalid_bundle("the live database cannot be imported as a book bundle"); }

ApiError unreadable_document(const fs::path& path, int error) {
    ensure_not_descriptor_shortage(error, "read the bundle");
    return invalid_bundle("failed to read book bundle " + path_display_text(path) + ": " + std::strerror(error));
}

// The folder a bundle is read from, opened once and never through a link.
FileDescriptor open_bundle_root(const fs::path& path) {
    // Translates the walk's exception: a link is the bundle's fault, anything else is a folder the
    // service could not read.
    try {
        return open_walk_root(path, false);
    } catch (const FolderWalkError& error) {
        if (error.kind() == FolderWalkError::Kind::link) throw links_refused();
        throw unreadable_folder(path, error.error());
    }
}

// The open bundle folder, already walked for links, taken into the source: its bundle.json
// a regular file, and its evidence folder opened below it when it has one.
void take_bundle_folder(BookBundleSource& source, FileDescriptor folder, const fs::path& path, const char* missing,
                        const fs::path& db_path) {
    NamedFile document = open_named_file(folder.get(), "bundle.json", O_NOFOLLOW, ServiceStores::of_database(db_path));
    if (!document.found) ensure_not_descriptor_shortage(document.error, "read the bundle");
    if (!document.found || !S_ISREG(document.status.st_mode)) throw invalid_bundle(missing);
    // Tested before the descriptor is, so that the live database gets its own refusal and not a
    // message about a failed open.
    if (document.live) throw live_database_refused();
    source.bundle_json_path = path / "bundle.json";
    // Found but not open means the file is there and could not be read, which is reported with its
    // cause and not as missing.
    if (!document.file.valid()) throw unreadable_document(source.bundle_json_path, document.error);
    source.document = std::move(document.file);
    // Evidence is optional: when there is no such folder, both evidence fields stay unset and the
    // bundle is still accepted. A link by that name is refused, not passed over as absent.
    FileDescriptor evidence(open_folder_at(folder.get(), "evidence"));
    if (evidence.valid()) {
        source.evidence_dir = path / "evidence";
        source.evidence_folder = std::move(evidence);
    } else if (errno == ELOOP) {
        throw links_refused();
    } else {
        ensure_not_descriptor_shortage(errno, "read the bundle's evidence");
    }
    // Moved last, since both opens above still use this descriptor.
    source.folder = std::move(folder);
}

}  // namespace

ExtractionCaps ExtractionCaps::from_environment() {
    ExtractionCaps caps;
    // The member's default serves as its own fallback, so the default limits are written down in
    // one place only.
    caps.max_unpacked_bytes = cap_from_env("CORVANE_BUNDLE_MAX_UNPACKED_BYTES", caps.max_unpacked_bytes);
    caps.max_entries = cap_from_env("CORVANE_BUNDLE_MAX_ENTRIES", caps.max_entries);
    return caps;
}

std::string required_bundle_path(const json& payload) {
    std::string path;
    if (payload.is_object() && payload.contains("bundle_path") && payload["bundle_path"].is_string())
        path = trim_unicode(payload["bundle_path"].get<std::string>());
    if (path.empty()) throw ApiError::validation("bundle_path", "VALIDATION_FAILED", "bundle_path is required");
    ensure_path_text(path, "bundle_path");
    std::error_code error;
    // Follows links, so a link to a file or folder is accepted as the path itself. An error while
    // looking is answered like a missing bundle, and other kinds such as sockets or devices are
    // refused by the next check.
    const fs::file_status status = fs::status(path, error);
    if (error || !fs::exists(status)) throw ApiError::not_found("BUNDLE_NOT_FOUND", "book bundle not found");
    if (!fs::is_regular_file(status) && !fs::is_directory(status))
        throw ApiError::validation("bundle_path", "VALIDATION_FAILED", "bundle_path must reference a file or directory");
    return path;
}

BookBundleSource resolve_book_bundle_source(const std::string& path, const ExtractionCaps& caps,
                                            const fs::path& staging_base, const fs::path& db_path) {
    const fs::path bundle(path);
    if (is_regular_file_no_throw(bundle)) {
        // Opened without O_NOFOLLOW, unlike bundle.json within a folder, as the path named by the
        // request may itself be a link. The comparison with the database files therefore matters
        // here too.
        NamedFile file = open_named_file(AT_FDCWD, bundle, 0, ServiceStores::of_database(db_path));
        if (file.live) throw live_database_refused();
        const std::string extension = bundle.extension().string();
        // The name alone decides how the file is read: "book.ZIP" is an archive in any case of
        // letters, and everything else is taken for a bare JSON document. A file called just
        // ".zip" has no extension for std::filesystem and goes the second way.
        const bool zip = extension.size() == 4 && ascii_lower(extension) == ".zip" && bundle.filename() != extension;
        if (!file.file.valid()) {
            const int error = file.error ? file.error : EINVAL;  // no longer a regular file
            ensure_not_descriptor_shortage(error, "read the bundle");
            if (zip) throw invalid_bundle("failed to inspect zip bundle: " + std::string(std::strerror(error)));
            throw unreadable_document(bundle, error);
        }
        if (zip) return extract_zip_bundle_source(file.file.get(), path, caps, staging_base, db_path);
        BookBundleSource source;
        source.bundle_path = bundle;
        // A bare document is its own bundle.json; with no folder around it, the folder and
        // evidence descriptors stay closed.
        source.bundle_json_path = bundle;
        source.bundle_format = "legacy-json-file";
        source.document = std::move(file.file);
        return source;
    }
    if (is_directory_no_throw(bundle)) {
        // An unpacked folder passes the same link checks as an unpacked archive.
        BookBundleSource source;
        source.bundle_path = bundle;
        source.bundle_format = "bundle-directory";
        FileDescriptor folder = open_bundle_root(bundle);
        // The walk covers the whole tree before bundle.json is opened, and uses the descriptor
        // that take_bundle_folder then receives, so both see the same folder.
        refuse_links_in_bundle_folder(folder.get(), bundle, ServiceStores::of_database(db_path));
        take_bundle_folder(source, std::move(folder), bundle, "bundle directory is missing bundle.json", db_path);
        return source;
    }
    throw ApiError::validation("bundle_path", "VALIDATION_FAILED", "bundle_path must reference a file or directory");
}

BookBundleSource extract_zip_bundle_source(int archive_fd, const std::string& path, const ExtractionCaps& caps,
                                           const fs::path& staging_base, const fs::path& db_path) {
    // Opened once: both passes read the same file, whatever is renamed over its path meanwhile.
    if (zip_holds_no_entries(archive_fd)) throw invalid_bundle("zip bundle is empty");
    // First pass: every name is checked before a byte is written.
    {
        ZipReader reader(archive_fd, "inspect");
        uint64_t entries = 0;
        uint64_t declared = 0;
        // Holds the first broken rule while the loop goes on, so a breach of the caps later in the
        // archive is reported in preference to a bad name.
        std::optional<std::string> refusal;
        ZipNameTree names;
        while (archive_entry* entry = reader.next()) {
            if (++entries > caps.max_entries) throw too_many_entries(caps);
            // An entry may leave its size undeclared, so this sum only allows an early refusal;
            // the count kept while unpacking is what enforces the cap. With a cap of 100, declared
            // sizes of 60 and 50 stop here at 110.
            if (archive_entry_size_is_set(entry) && archive_entry_size(entry) > 0) {
                declared += static_cast<uint64_t>(archive_entry_size(entry));
                if (declared > caps.max_unpacked_bytes) throw too_large(caps);
            }
            const std::string name = entry_name(entry);
            if (!refusal) refusal = unsafe_name(name);
            if (!refusal && entry_is_link(entry)) refusal = "zip bundle contains symbolic links, which are not allowed";
            // name.back() is reached only when no rule was broken, so the name is not empty.
            // Either a trailing slash or the entry's type makes it a folder.
            if (!refusal) refusal = names.add(name, name.back() == '/' || archive_entry_filetype(entry) == AE_IFDIR);
        }
        if (entries == 0) throw invalid_bundle("zip bundle is empty");
        if (refusal) throw invalid_bundle(*refusal);
    }

    // Created only after the first pass has accepted the names, so a refused archive leaves no
    // staging folder behind.
    TemporaryDirectory staging = TemporaryDirectory::create(staging_base, kBundleImportStagingPrefix);
    {
        // Second pass: each name is checked again all the same, and each file is created new
        // so nothing is written twice.
        ZipReader reader(archive_fd, "extract");
        uint64_t entries = 0;
        uint64_t unpacked = 0;
        while (archive_entry* entry = reader.next()) {
            if (++entries > caps.max_entries) throw too_many_entries(caps);
            if (entry_is_link(entry)) throw invalid_bundle("zip bundle contains symbolic links, which are not allowed");
            const std::string name = entry_name(entry);
            if (auto refusal = unsafe_name(name)) throw invalid_bundle(*refusal);
            const fs::path target = staging.path() / name;
            const bool folder = name.back() == '/' || archive_entry_filetype(entry) == AE_IFDIR;
            // Archives may list files without their folders, so the parents of a file are created
            // as well. For "a/b/c.txt" the loop makes "a" and then "a/b" below the staging folder.
            const fs::path to_create = folder ? target : target.parent_path();
            // Each missing folder private, as the staging folder itself.
            fs::path made = staging.path();
            for (const fs::path& part : to_create.lexically_relative(staging.path())) {
                // A trailing slash yields an empty last part, and a file at the top of the archive
                // yields ".", as its parent is the staging folder itself; neither is a folder to
                // make.
                if (part.empty() || part == ".") continue;
                made /= part;
                // EEXIST is expected, since many entries share folders. The chmod sets the mode
                // exactly, which mkdir alone does not guarantee, as the umask can take bits away.
                if ((::mkdir(made.c_str(), kPrivateFolderMode) != 0 && errno != EEXIST) ||
                    ::chmod(made.c_str(), kPrivateFolderMode) != 0)
                    throw ApiError::internal("failed to create extracted bundle directory " + path_display_text(made) +
                                             ": " + std::strerror(errno));
            }
            if (!folder) extract_entry_content(reader, target, unpacked, caps);
        }
    }

    FileDescriptor root = open_bundle_root(staging.path());
    // The unpacked tree is walked as well, so what ended up on disk is checked and not just what
    // the archive's entries claimed.
    refuse_links_in_bundle_folder(root.get(), staging.path(), ServiceStores::of_database(db_path));
    BookBundleSource source;
    struct stat info {};
    // Only looks whether a document lies at the top, without following a link; take_bundle_folder
    // does the opening and checks again.
    if (::fstatat(root.get(), "bundle.json", &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(info.st_mode)) {
        take_bundle_folder(source, std::move(root), staging.path(), "zip bundle is missing bundle.json", db_path);
    } else {
        // Else the one folder the archive holds, beside what macOS adds to one.
        std::vector<std::string> folders;
        try {
            for (const FolderEntry& entry : read_folder(root.get(), staging.path()))
                if (S_ISDIR(entry.status.st_mode) && entry.name != "__MACOSX" && entry.name != ".DS_Store")
                    folders.push_back(entry.name);
        } catch (const FolderWalkError& error) {
            throw unreadable_folder(staging.path(), error.error());
        }
        // An archive of "book/bundle.json" and "__MACOSX/..." leaves just "book" and is read from
        // there. With no folder or with two there is no telling which is meant. Loose files beside
        // the one folder do not count.
        if (folders.size() != 1) throw invalid_bundle("zip bundle is missing bundle.json");
        FileDescriptor folder(open_folder_at(root.get(), folders[0]));
        if (!folder.valid()) throw unreadable_folder(staging.path() / folders[0], errno);
        take_bundle_folder(source, std::move(folder), staging.path() / folders[0], "zip bundle is missing bundle.json",
                           db_path);
    }
    source.bundle_path = path;
    source.bundle_format = "zip-archive";
    // Passes ownership of the staging folder to the source, whose document and evidence paths lie
    // inside it, so the source must be kept for as long as those paths are used.
    source.extraction_dir.emplace(std::move(staging));
    return source;
}

// Goes down depth first and stops at the first refusal by throwing; a normal return means the
// whole tree has passed. Each level keeps its folder open while its children are walked, so a deep
// tree uses one descriptor per level.
void refuse_links_in_bundle_folder(int folder_fd, const fs::path& path, const ServiceStores& stores) {
    std::vector<FolderEntry> entries;
    try {
        entries = read_folder(folder_fd, path);
    } catch (const FolderWalkError& error) {
        throw unreadable_folder(path, error.error());
    }
    for (const FolderEntry& entry : entries) {
        if (S_ISLNK(entry.status.st_mode)) throw links_refused();
        // A hard link to the live database or one of its side files: never read.
        if (S_ISREG(entry.status.st_mode) && stores.is_database_file(entry.status)) throw live_database_refused();
        if (!S_ISDIR(entry.status.st_mode)) continue;
        // Opened through the parent's descriptor and not by path, so renaming a folder higher up
        // cannot lead the walk elsewhere. The path passed along serves the messages.
        FileDescriptor child(open_folder_at(folder_fd, entry.name));
        if (!child.valid()) {
            // Gone since the listing, as read_folder leaves such entries out; or swapped for a
            // link, or for a file.
            if (errno == ENOENT) continue;
            if (errno == ELOOP || errno == ENOTDIR) throw links_refused();
            throw unreadable_folder(path / entry.name, errno);
        }
        refuse_links_in_bundle_folder(child.get(), path / entry.name, stores);
    }
}

}  // namespace corvane
