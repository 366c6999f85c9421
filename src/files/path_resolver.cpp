#include "files/path_resolver.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>

#include "crypto/crypto.h"
#include "error/api_error.h"
#include "files/descriptor_reserve.h"
#include "files/durable_file.h"
#include "state/database_identity.h"
#include "text/unicode.h"

namespace corvane {

namespace fs = std::filesystem;

namespace {

constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;

std::string error_text(int code) { return std::strerror(code); }

ApiError refused(const std::string& field, const std::string& rest) {
    return ApiError::validation(field, "VALIDATION_FAILED", field + " " + rest);
}

ApiError store_refusal(const std::string& field) {
    return refused(field, "must not name the live database or a folder the service keeps its own files in");
}

// The names of a path: no empty ones (repeated or trailing separators) and no ".".
std::vector<std::string> names_of(const std::string& text) {
    std::vector<std::string> names;
    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t end = text.find('/', start);
        if (end == std::string::npos) end = text.size();
        std::string name = text.substr(start, end - start);
        if (!name.empty() && name != ".") names.push_back(std::move(name));
        start = end + 1;
    }
    return names;
}

bool is_absolute(const std::string& text) { return !text.empty() && text.front() == '/'; }

// A control character: C0, DEL, or C1 as UTF-8 encodes it (0xC2 0x80 to 0xC2 0x9F).
bool control_character_at(std::string_view text, std::size_t i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte < 0x20 || byte == 0x7F) return true;
    return byte == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
           static_cast<unsigned char>(text[i + 1]) <= 0x9F;
}

std::optional<FileIdentity> identity_of(const fs::path& path) {
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0) return std::nullopt;
    return FileIdentity::of(status);
}

std::optional<FileIdentity> identity_of(int fd) {
    struct stat status {};
    if (::fstat(fd, &status) != 0) return std::nullopt;
    return FileIdentity::of(status);
}

bool contains(const std::vector<FileIdentity>& list, const FileIdentity& identity) {
    return std::find(list.begin(), list.end(), identity) != list.end();
}

FileDescriptor open_start(const std::string& text) { return FileDescriptor(::open(is_absolute(text) ? "/" : ".", kFolderFlags)); }

std::string simple_uuid() {
    std::string uuid = crypto::uuid_v4();
    std::erase(uuid, '-');
    return uuid;
}

// The failure to open a folder on the way: out of descriptors is the service's trouble.
ApiError open_refusal(const std::string& field, int code) {
    ensure_not_descriptor_shortage(code, "open " + field);
    return refused(field, "cannot be opened: " + error_text(code));
}

}  // namespace

bool is_descriptor_shortage(int error) { return error == EMFILE || error == ENFILE; }

ApiError descriptor_shortage(const std::string& step, int error) {
    // What the request made is removed on the way out; that needs a few descriptors.
    release_descriptor_reserve();
    return ApiError::unavailable("OUT_OF_FILE_DESCRIPTORS",
                                 "the service has run out of file descriptors and cannot " + step + " now (" +
                                     error_text(error) +
                                     "): this is the service's own trouble, not the request's; nothing was made, "
                                     "try again once fewer connections are open");
}

void ensure_not_descriptor_shortage(int error, const std::string& step) {
    if (is_descriptor_shortage(error)) throw descriptor_shortage(step, error);
}

void ensure_path_text(std::string_view text, const std::string& field) {
    for (std::size_t i = 0; i < text.size(); ++i)
        if (control_character_at(text, i)) throw refused(field, "must not contain NUL or control characters");
    if (text.size() > kMaxPathBytes)
        throw refused(field, "must not be longer than " + std::to_string(kMaxPathBytes) + " bytes");
    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t end = text.find('/', start);
        if (end == std::string_view::npos) end = text.size();
        if (end - start > kMaxNameBytes)
            throw refused(field, "must not hold a name longer than " + std::to_string(kMaxNameBytes) + " bytes");
        start = end + 1;
    }
}

void ensure_file_name_text(std::string_view name, const std::string& field) {
    if (name.find('/') != std::string_view::npos) throw refused(field, "must not contain \"/\"");
    ensure_path_text(name, field);
}

ServiceStores::ServiceStores(const Places& places) {
    const fs::path folder = places.database.has_parent_path() ? places.database.parent_path() : fs::path(".");
    const std::optional<FileIdentity> database_folder = identity_of(folder);
    const std::string name = places.database.filename().native();
    std::vector<std::string> names{name};
    for (const char* suffix : kDatabaseSideSuffixes) names.push_back(name + suffix);
    for (const std::string& own : names) {
        if (auto identity = identity_of(fs::path(folder) / own)) database_files_.push_back(*identity);
        if (database_folder && !name.empty()) kept_names_.push_back({*database_folder, own});
    }
    for (const fs::path& kept : places.kept_folders) add_kept_folder(kept, kept_folders_);
    for (const fs::path& backups : places.backup_folders)
        if (auto identity = identity_of(backups)) backup_folders_.push_back(*identity);
}

ServiceStores ServiceStores::of_database(const fs::path& database) { return ServiceStores({database, {}, {}}); }

void ServiceStores::add_kept_folder(int folder_fd) {
    if (auto identity = identity_of(folder_fd)) kept_folders_.push_back(*identity);
}

void ServiceStores::add_backup_folder(int folder_fd) {
    if (auto identity = identity_of(folder_fd)) backup_folders_.push_back(*identity);
}

void ServiceStores::add_kept_folder(const fs::path& folder, std::vector<FileIdentity>& into) {
    if (auto identity = identity_of(folder)) {
        into.push_back(*identity);
        return;
    }
    const fs::path parent = folder.has_parent_path() ? folder.parent_path() : fs::path(".");
    if (auto identity = identity_of(parent); identity && !folder.filename().empty())
        kept_names_.push_back({*identity, folder.filename().native()});
}

FolderStanding ServiceStores::standing_of(int folder_fd) const {
    FileDescriptor current(::openat(folder_fd, ".", kFolderFlags));
    if (!current.valid()) ensure_not_descriptor_shortage(errno, "look at the folder named");
    std::optional<FileIdentity> identity = current.valid() ? identity_of(current.get()) : std::nullopt;
    // A folder that cannot be looked at is not written into either.
    if (!identity) return FolderStanding::kept;
    if (contains(kept_folders_, *identity)) return FolderStanding::kept;
    FolderStanding standing = contains(backup_folders_, *identity) ? FolderStanding::backup_folder : FolderStanding::foreign;
    while (true) {
        FileDescriptor parent(::openat(current.get(), "..", kFolderFlags));
        if (!parent.valid()) ensure_not_descriptor_shortage(errno, "look at the folder named");
        const std::optional<FileIdentity> above = parent.valid() ? identity_of(parent.get()) : std::nullopt;
        if (!above) return FolderStanding::kept;
        if (*above == *identity) return standing;
        // Below a backup folder lies a snapshot, or something inside one.
        if (contains(kept_folders_, *above) || contains(backup_folders_, *above)) return FolderStanding::kept;
        current = std::move(parent);
        identity = above;
    }
}

bool ServiceStores::is_database_file(const struct stat& status) const {
    return contains(database_files_, FileIdentity::of(status));
}

bool ServiceStores::is_kept_entry(int folder_fd, const struct stat* status, std::string_view name) const {
    if (status && is_database_file(*status)) return true;
    const std::optional<FileIdentity> folder = identity_of(folder_fd);
    if (!folder) return true;
    return std::any_of(kept_names_.begin(), kept_names_.end(),
                       [&](const KeptName& kept) { return kept.folder == *folder && kept.name == name; });
}

NamedFile open_named_file(int folder_fd, const fs::path& name, int flags, const ServiceStores& stores) {
    NamedFile named;
    const FileDescriptor found(::openat(folder_fd, name.c_str(), O_PATH | O_CLOEXEC | (flags & O_NOFOLLOW)));
    if (!found.valid() || ::fstat(found.get(), &named.status) != 0) {
        named.error = errno;
        return named;
    }
    named.found = true;
    if (!S_ISREG(named.status.st_mode)) return named;
    if (stores.is_database_file(named.status)) {
        named.live = true;
        return named;
    }
    const std::string through = "/proc/self/fd/" + std::to_string(found.get());
    named.file = FileDescriptor(::open(through.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (!named.file.valid()) named.error = errno;
    return named;
}

std::optional<std::string> read_named_file(int folder_fd, const fs::path& name, int flags, const ServiceStores& stores,
                                           std::size_t limit) {
    const NamedFile file = open_named_file(folder_fd, name, flags, stores);
    // Never taken for a file that is not there: a setting read so would be the default.
    if (!file.file.valid()) ensure_not_descriptor_shortage(file.error, "read " + utf8_lossy(name.filename().native()));
    if (!file.file.valid() || static_cast<std::size_t>(file.status.st_size) > limit) return std::nullopt;
    std::string text(static_cast<std::size_t>(file.status.st_size), '\0');
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t got = ::pread(file.file.get(), text.data() + done, text.size() - done, static_cast<off_t>(done));
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return std::nullopt;
        if (got == 0) break;
        done += static_cast<std::size_t>(got);
    }
    text.resize(done);
    return text;
}

WriteTarget open_write_target(const fs::path& path, const ServiceStores& stores, const std::string& field,
                              const std::string& creation_failure) {
    const std::string& text = path.native();
    ensure_path_text(text, field);
    std::vector<std::string> names = names_of(text);
    if (names.empty() || names.back() == "..")
        throw ApiError::bad_request("INVALID_EXPORT_PATH", field + " must include a target file name");
    const std::string name = names.back();
    names.pop_back();
    const std::string folder_text = path.has_parent_path() ? path.parent_path().native() : std::string(".");
    auto failure = [&](int code) {
        ensure_not_descriptor_shortage(code, "open the folder of " + field);
        return ApiError::internal(creation_failure + " " + folder_text + ": " + error_text(code));
    };

    FileDescriptor folder = open_start(text);
    if (!folder.valid()) throw failure(errno);
    for (const std::string& step : names) {
        int next = ::openat(folder.get(), step.c_str(), kFolderFlags);
        if (next < 0 && errno == ENOENT && step != "..") {
            // A new folder is never made inside a store, nor as a new entry of a backup folder.
            if (stores.standing_of(folder.get()) != FolderStanding::foreign ||
                stores.is_kept_entry(folder.get(), nullptr, step))
                throw store_refusal(field);
            const bool made = ::mkdirat(folder.get(), step.c_str(), 0700) == 0;
            if (!made && errno != EEXIST) throw failure(errno);
            next = ::openat(folder.get(), step.c_str(), kFolderFlags | O_NOFOLLOW);
            if (next >= 0 && made && ::fchmod(next, 0700) != 0) {
                const int code = errno;
                ::close(next);
                throw failure(code);
            }
        }
        if (next < 0 && errno == ENOTDIR) throw refused(field, "must not lead through a file that is not a folder");
        if (next < 0) throw failure(errno);
        folder = FileDescriptor(next);
    }

    const FolderStanding standing = stores.standing_of(folder.get());
    if (standing == FolderStanding::kept) throw store_refusal(field);
    struct stat status {};
    if (::fstatat(folder.get(), name.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0) {
        if (stores.is_kept_entry(folder.get(), &status, name) || standing == FolderStanding::backup_folder)
            throw store_refusal(field);
        if (S_ISLNK(status.st_mode)) throw refused(field, "must not name a symbolic link");
        if (!S_ISREG(status.st_mode)) throw refused(field, "must name a regular file");
    } else if (errno == ENOENT) {
        if (stores.is_kept_entry(folder.get(), nullptr, name)) throw store_refusal(field);
    } else {
        throw failure(errno);
    }
    return WriteTarget{std::move(folder), name, path};
}

namespace {

// The folder `folder_path` names, walked from its start following links. With `make`, the
// missing names are made 0700 where none of the stores would receive them; else the walk
// stops at the first missing name, giving the folder above it and that name.
struct NamedFolderWalk {
    FileDescriptor folder;
    std::optional<std::string> missing;
};

NamedFolderWalk walk_named_folder(const fs::path& folder_path, const ServiceStores& stores, const std::string& field,
                                  bool make, const std::string& creation_failure) {
    const std::string& text = folder_path.native();
    ensure_path_text(text, field);
    NamedFolderWalk walk{open_start(text), std::nullopt};
    if (!walk.folder.valid()) throw open_refusal(field, errno);
    for (const std::string& step : names_of(text)) {
        int next = ::openat(walk.folder.get(), step.c_str(), kFolderFlags);
        if (next < 0 && errno == ENOENT && step != "..") {
            // Nothing new is made inside a store, nor as a new entry of a backup folder.
            if (stores.standing_of(walk.folder.get()) != FolderStanding::foreign ||
                stores.is_kept_entry(walk.folder.get(), nullptr, step))
                throw store_refusal(field);
            if (!make) {
                walk.missing = step;
                return walk;
            }
            const bool made = ::mkdirat(walk.folder.get(), step.c_str(), 0700) == 0;
            if (!made && errno != EEXIST) {
                const int code = errno;
                ensure_not_descriptor_shortage(code, "open " + field);
                throw ApiError::internal(creation_failure + " " + text + ": " + error_text(code));
            }
            next = ::openat(walk.folder.get(), step.c_str(), kFolderFlags | O_NOFOLLOW);
            // The mode of what was made here, whatever the umask left; nothing that was there is changed.
            if (next >= 0 && made && ::fchmod(next, 0700) != 0) {
                const int code = errno;
                ::close(next);
                throw ApiError::internal(creation_failure + " " + text + ": " + error_text(code));
            }
        }
        if (next < 0 && errno == ENOTDIR) throw refused(field, "must be a folder");
        if (next < 0) throw open_refusal(field, errno);
        walk.folder = FileDescriptor(next);
    }
    return walk;
}

void ensure_standing(int folder_fd, const ServiceStores& stores, const std::string& field, FolderRules rules) {
    const FolderStanding standing = stores.standing_of(folder_fd);
    if (standing == FolderStanding::kept || (standing == FolderStanding::backup_folder && !rules.may_be_backup_folder))
        throw store_refusal(field);
}

}  // namespace

void ensure_usable_folder(const fs::path& folder_path, const ServiceStores& stores, const std::string& field,
                          FolderRules rules) {
    NamedFolderWalk walk = walk_named_folder(folder_path, stores, field, false, "");
    if (walk.missing) {
        // The rest is to be made there later.
        if (rules.must_be_creatable && ::faccessat(walk.folder.get(), ".", W_OK | X_OK, AT_EACCESS) != 0)
            throw refused(field, "cannot be created: " + error_text(errno));
        return;
    }
    ensure_standing(walk.folder.get(), stores, field, rules);
}

FileDescriptor open_named_folder(const fs::path& folder_path, const ServiceStores& stores, const std::string& field,
                                 FolderRules rules, bool make, const std::string& creation_failure) {
    NamedFolderWalk walk = walk_named_folder(folder_path, stores, field, make, creation_failure);
    if (walk.missing) {
        errno = ENOENT;
        return FileDescriptor(-1);
    }
    ensure_standing(walk.folder.get(), stores, field, rules);
    return std::move(walk.folder);
}

bool create_private_folders(const fs::path& folder_path) {
    // Search-only descriptors: a folder above that may be passed through but not listed
    // (0711, another user's) is no obstacle.
    constexpr int kWalkFlags = O_PATH | O_DIRECTORY | O_CLOEXEC;
    const std::string& text = folder_path.native();
    FileDescriptor folder(::open(is_absolute(text) ? "/" : ".", kWalkFlags));
    if (!folder.valid()) return false;
    for (const std::string& step : names_of(text)) {
        int next = ::openat(folder.get(), step.c_str(), kWalkFlags);
        if (next < 0 && errno == ENOENT) {
            const bool made = ::mkdirat(folder.get(), step.c_str(), 0700) == 0;
            if (!made && errno != EEXIST) return false;
            // The mode is set whatever the umask left; a link swapped in is refused.
            if (made && ::fchmodat(folder.get(), step.c_str(), 0700, AT_SYMLINK_NOFOLLOW) != 0 && errno != EOPNOTSUPP)
                return false;
            next = ::openat(folder.get(), step.c_str(), kWalkFlags | O_NOFOLLOW);
        }
        if (next < 0) return false;
        folder = FileDescriptor(next);
    }
    return true;
}

bool tighten_private_mode(const fs::path& path) {
    // By name, never through a descriptor of the file: closing one would drop the locks
    // SQLite holds on a database in this process.
    struct stat status {};
    if (::fstatat(AT_FDCWD, path.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT;
    if ((status.st_mode & 077) == 0 || !(S_ISDIR(status.st_mode) || S_ISREG(status.st_mode))) return true;
    // A link swapped in meanwhile is refused by the call, not followed.
    if (::fchmodat(AT_FDCWD, path.c_str(), S_ISDIR(status.st_mode) ? 0700 : 0600, AT_SYMLINK_NOFOLLOW) == 0) return true;
    return errno == EOPNOTSUPP;
}

ReplacementFile::ReplacementFile(const WriteTarget& target, std::string create_failure, std::string write_failure)
    : target_(target),
      temporary_(".corvane-" + simple_uuid() + ".part"),
      create_failure_(std::move(create_failure)),
      write_failure_(std::move(write_failure)) {
    auto fail = [&](int code) {
        ensure_not_descriptor_shortage(code, "create " + utf8_lossy(target_.path.filename().native()));
        return ApiError::internal(create_failure_ + " " + utf8_lossy(target_.path.native()) + ": " + error_text(code));
    };
    const int fd = ::openat(target_.folder.get(), temporary_.c_str(),
                            O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) throw fail(errno);
    // The mode is the file's own, whatever the umask left of it.
    if (::fchmod(fd, 0600) != 0 || !(stream_ = ::fdopen(fd, "wb"))) {
        const int code = errno;
        ::close(fd);
        ::unlinkat(target_.folder.get(), temporary_.c_str(), 0);
        throw fail(code);
    }
}

ReplacementFile::~ReplacementFile() {
    if (stream_) std::fclose(stream_);
    if (!committed_) ::unlinkat(target_.folder.get(), temporary_.c_str(), 0);
}

void ReplacementFile::commit() {
    auto fail = [&](int code) {
        return ApiError::internal(write_failure_ + " " + utf8_lossy(target_.path.native()) + ": " + error_text(code));
    };
    std::FILE* stream = stream_;
    stream_ = nullptr;
    // The bytes are on the disk before the rename says the file is whole.
    if (std::fflush(stream) != 0 || ::fsync(::fileno(stream)) != 0) {
        const int code = errno;
        std::fclose(stream);
        throw fail(code);
    }
    if (std::fclose(stream) != 0) throw fail(errno);
    if (::renameat(target_.folder.get(), temporary_.c_str(), target_.folder.get(), target_.name.c_str()) != 0)
        throw fail(errno);
    committed_ = true;
    // The answer names the file: its new name is on the disk too.
    if (!sync_folder(target_.folder.get())) throw fail(errno);
}

}  // namespace corvane
