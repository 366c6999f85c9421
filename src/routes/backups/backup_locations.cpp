/*
 * Resolves, compares, displays and identifies the local paths that backups use, and refuses backup
 * folders that overlap the database's other folders. A path to be compared is made absolute,
 * canonicalized as far as it exists on disk, then split into components, so links and spelling do
 * not hide an overlap. The folder getters turn a StartupError into an ApiError for request
 * handling, while the start-up check turns an ApiError into a StartupError. Apart from the
 * exposure switch, which is cached, results follow the file system at the moment of the call.
 */
#include "routes/backups/backup_locations.h"

#include <cstdlib>
#include <system_error>
#include <unistd.h>

#include "crypto/crypto.h"
#include "error/api_error.h"
#include "files/path_resolver.h"
#include "state/runtime_dirs.h"
#include "state/startup_error.h"
#include "text/unicode.h"

namespace corvane {

namespace fs = std::filesystem;

namespace {

// Works byte by byte and ignores the locale; bytes of multi-byte UTF-8 characters fall outside A-Z
// and pass through unchanged.
std::string ascii_lower(std::string text) {
    for (char& c : text)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return text;
}

// Paths stay hidden unless the value is one of four words: " Yes " is trimmed and lowered to "yes"
// and exposes them, while "enabled" or an unset variable does not.
bool read_expose_switch() {
    auto value = env_text("CORVANE_EXPOSE_LOCAL_PATHS");
    if (!value) return false;
    std::string word = ascii_lower(trim_unicode_white_space(*value));
    return word == "1" || word == "on" || word == "yes" || word == "true";
}

fs::path current_directory() {
    std::error_code error;
    fs::path cwd = fs::current_path(error);
    if (error) throw ApiError::internal("failed to resolve current directory: " + system_error_text(error));
    return cwd;
}

// Purely textual: ".." and links are kept, so "a/../b" under /srv becomes "/srv/a/../b".
fs::path made_absolute(const fs::path& path) { return path.is_absolute() ? path : current_directory() / path; }

// Components that count: no empty ones (repeated or trailing separators) and no ".".
std::vector<std::string> components(const fs::path& path) {
    // The root is a component of its own and ".." is kept: "/srv/./a/" gives "/", "srv", "a". Two
    // spellings that differ by ".." or a link therefore match only if they were canonicalized
    // first.
    std::vector<std::string> parts;
    for (const fs::path& part : path) {
        const std::string text = part.string();
        if (text.empty() || text == ".") continue;
        parts.push_back(text);
    }
    return parts;
}

// Only StartupError is translated; anything else thrown by the resolver passes through as it is.
template <typename Resolve>
fs::path resolve_or_internal(Resolve&& resolve, const char* failure) {
    try {
        return resolve();
    } catch (const StartupError& e) {
        throw ApiError::internal(std::string(failure) + e.what());
    }
}

}  // namespace

std::string system_error_text(const std::error_code& error) { return error.message(); }

bool expose_local_paths() {
    // Initialized once, on the first call, even with several threads; a later change of the
    // variable has no effect until restart.
    static const bool exposed = read_expose_switch();
    return exposed;
}

std::string path_display_text(const fs::path& path) { return utf8_lossy(path.native()); }

std::string visible_path(const fs::path& path) { return expose_local_paths() ? path_display_text(path) : "[hidden]"; }

// An absent path stays absent even when paths are hidden, so an answer still tells "none" from
// "[hidden]".
std::optional<std::string> visible_optional_path_text(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    return expose_local_paths() ? *text : std::string("[hidden]");
}

fs::path normalize_user_path(const std::string& text, const std::string& field) {
    // Trimming comes first, so text made only of white space is refused as empty.
    const std::string trimmed = trim_unicode_white_space(text);
    if (trimmed.empty()) throw ApiError::validation("path", "VALIDATION_FAILED", "path cannot be empty");
    ensure_path_text(trimmed, field);
    return made_absolute(fs::path(trimmed));
}

fs::path normalize_existing_or_user_path(const fs::path& path) {
    const fs::path absolute = made_absolute(path);
    fs::path current = absolute;
    // Missing names, deepest first. For /srv/b/x/y where only /srv/b exists, this holds y, x; if
    // /srv/b links to /data/b, the result is /data/b/x/y.
    std::vector<fs::path> missing;
    while (true) {
        std::error_code error;
        const bool exists = fs::exists(current, error);
        const fs::path name = current.filename();
        // A ".." cannot be set aside as a missing name: put back after the canonical part, it
        // would remain unresolved and mislead the component comparisons.
        if (exists || name.empty() || name == "..") break;
        missing.push_back(name);
        if (!current.has_parent_path() || current.parent_path() == current)
            throw ApiError::internal("failed to find existing ancestor for " + absolute.string());
        current = current.parent_path();
    }
    std::error_code error;
    fs::path result = fs::canonical(current, error);
    if (error) throw ApiError::internal("failed to canonicalize " + current.string() + ": " + system_error_text(error));
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) result /= *it;
    return result;
}

// Comparing whole components keeps /srv/backups2 out of /srv/backups, which a text prefix test
// would not. The disk is not consulted, so callers that care about links normalize both sides
// first.
bool path_is_same_or_nested(const fs::path& path, const fs::path& base) {
    const auto inner = components(path);
    const auto outer = components(base);
    if (inner.size() < outer.size()) return false;
    for (size_t i = 0; i < outer.size(); ++i)
        if (inner[i] != outer[i]) return false;
    // "/" against "/" and relative against absolute must not match through empty lists.
    return path.is_absolute() == base.is_absolute();
}

bool paths_match(const fs::path& a, const fs::path& b) {
    try {
        return components(normalize_existing_or_user_path(a)) == components(normalize_existing_or_user_path(b));
    } catch (const ApiError&) {
        // If either side cannot be normalized, both are compared as written.
        return components(a) == components(b);
    }
}

// A link and its target share an id, as the canonical path is hashed. A path that cannot be
// canonicalized is hashed as given. The exposure switch plays no part, so ids are the same whether
// or not paths are shown.
std::string backup_inventory_id(const fs::path& path) {
    std::error_code error;
    fs::path canonical = fs::canonical(path, error);
    const std::string text = path_display_text(error ? path : canonical);
    return "bkp_" + crypto::sha256_hex(text).substr(0, 24);
}

std::string backup_name(const fs::path& path) {
    const fs::path name = path.filename();
    const std::string text = name.native();
    // A name that is not valid UTF-8 also falls back to the whole path, with its invalid bytes
    // replaced.
    if (!text.empty() && text != "." && text != ".." && is_valid_utf8(text)) return text;
    return path_display_text(path);
}

fs::path backup_directory(const fs::path& db_path) {
    return resolve_or_internal([&] { return resolve_backup_dir_for(db_path); }, "failed to resolve backup directory: ");
}

fs::path evidence_directory(const fs::path& db_path) {
    return resolve_or_internal([&] { return resolve_evidence_dir_for(db_path); },
                               "failed to resolve evidence directory: ");
}

fs::path runtime_root_directory(const fs::path& db_path) {
    return resolve_or_internal([&] { return companion_root_for(db_path); }, "failed to resolve runtime root: ");
}

fs::path migration_backup_directory(const fs::path& db_path) {
    return resolve_or_internal([&] { return resolve_migration_backup_dir_for(db_path); },
                               "failed to resolve migration backup directory: ");
}

void validate_manual_backup_directory(const fs::path& db_path, const fs::path& candidate,
                                      const fs::path& default_backup_dir) {
    const fs::path wanted = normalize_existing_or_user_path(candidate);
    const fs::path default_dir = normalize_existing_or_user_path(default_backup_dir);
    // Must precede the loop, which would refuse the default folder as nested in itself.
    if (components(wanted) == components(default_dir)) return;

    const fs::path runtime_root = normalize_existing_or_user_path(runtime_root_directory(db_path));
    const fs::path migration = normalize_existing_or_user_path(migration_backup_directory(db_path));
    const fs::path evidence = normalize_existing_or_user_path(evidence_directory(db_path));
    const fs::path db_folder =
        normalize_existing_or_user_path(db_path.has_parent_path() ? db_path.parent_path() : db_path);

    // `folder` refers to the locals above, so the table must not outlive this call.
    // `outside_check` marks stores the candidate may not lie inside; containing a store is refused
    // for each of them.
    struct Store {
        const char* label;
        const fs::path& folder;
        bool outside_check;
    };
    // The database folder and runtime root may hold a backup folder: with the database in
    // /srv/app, /srv/app/exports passes unless another store covers it, but /srv is refused
    // because it contains the database folder.
    const Store stores[] = {
        {"database folder", db_folder, false},       {"default backup folder", default_dir, true},
        {"migration safety folder", migration, true}, {"managed evidence folder", evidence, true},
        {"runtime root", runtime_root, false},
    };
    for (const Store& store : stores) {
        if (store.outside_check && path_is_same_or_nested(wanted, store.folder))
            throw ApiError::validation("backup_directory", "VALIDATION_FAILED",
                                       std::string("backup_directory must stay outside the local ") + store.label);
        // Equal paths count as nested, so the database folder itself is refused here although a
        // subfolder may be accepted.
        if (path_is_same_or_nested(store.folder, wanted))
            throw ApiError::validation("backup_directory", "VALIDATION_FAILED",
                                       std::string("backup_directory must not contain the local ") + store.label);
    }
}

void ensure_backup_dir_outside_evidence(const fs::path& db_path) {
    fs::path backups, evidence;
    try {
        // The resolvers are called directly, not through the wrappers above, so their own
        // StartupError reaches the caller unchanged; only a failed normalization is converted
        // below.
        backups = normalize_existing_or_user_path(resolve_backup_dir_for(db_path));
        evidence = normalize_existing_or_user_path(resolve_evidence_dir_for(db_path));
    } catch (const ApiError& e) {
        throw StartupError("failed to resolve backup directory", e.message());
    }
    if (path_is_same_or_nested(backups, evidence))
        throw StartupError("backup directory " + backups.string() + " lies inside the managed evidence folder " +
                               evidence.string(),
                           std::string("set CORVANE_BACKUP_DIR to a folder outside it"));
}

}  // namespace corvane
