/*
 * Turns a database path and a few environment variables into folder paths, working on text; the
 * disk is asked only for the working directory, when the database path has no component at all.
 * companion_root_for is the hub: it compares the parent of the database path with the data folder
 * of the runtime root, then returns either that root or a folder beside the file. The resolvers
 * for backups, evidence, imports and migration backups append a fixed name to its result. A
 * StartupError from the root lookup passes through them uncaught.
 */
#include "state/runtime_dirs.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <cstdint>
#include <cstdlib>
#include <vector>

#include "state/startup_error.h"

namespace corvane {

namespace fs = std::filesystem;

namespace {

constexpr const char* kDefaultStem = "corvane";

// A path taken apart lexically: redundant separators and "." components vanish, nothing
// is looked up on disk, ".." stays a component of its own.
struct LexicalPath {
    bool absolute = false;
    std::vector<std::string> components;

    // "/srv//data/./a.db" becomes absolute with {srv, data, a.db}. A trailing slash leaves no
    // component, so "/srv/data/" equals "/srv/data".
    static LexicalPath of(const fs::path& path) {
        const std::string& text = path.native();
        LexicalPath parts;
        parts.absolute = !text.empty() && text.front() == '/';
        size_t start = 0;
        while (start <= text.size()) {
            size_t end = text.find('/', start);
            if (end == std::string::npos) end = text.size();
            std::string component = text.substr(start, end - start);
            if (!component.empty() && component != ".") parts.components.push_back(std::move(component));
            // After the last component this sets start to size + 1, which ends the loop; an empty
            // text gets one pass that adds nothing.
            start = end + 1;
        }
        return parts;
    }

    // The absolute flag counts too, so "srv/data" and "/srv/data" differ, and "/srv/x/../data" is
    // not equal to "/srv/data".
    bool operator==(const LexicalPath&) const = default;

    // Absent for an empty path or a bare root; empty for a bare file name.
    std::optional<LexicalPath> parent() const {
        if (components.empty()) return std::nullopt;
        LexicalPath up = *this;
        up.components.pop_back();
        return up;
    }

    std::optional<std::string> file_name() const {
        if (components.empty() || components.back() == "..") return std::nullopt;
        return components.back();
    }

    fs::path to_path() const {
        std::string text = absolute ? "/" : "";
        // Separators go only between components, so a bare root comes out as "/" and the empty
        // parent of "a.db" as an empty path.
        for (size_t i = 0; i < components.size(); ++i) {
            if (i > 0) text += '/';
            text += components[i];
        }
        return fs::path(text);
    }
};

// The file name without its last extension; a leading dot does not start an extension.
std::string file_stem(const std::string& name) {
    // "books.2024.db" gives "books.2024", while ".db" stays whole.
    size_t dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0) return name;
    return name.substr(0, dot);
}

std::string companion_stem(const LexicalPath& db_path) {
    auto name = db_path.file_name();
    if (!name) return kDefaultStem;
    std::string stem = file_stem(*name);
    // The stem becomes part of a folder name, so one that is not UTF-8 or is only white space, as
    // in " .db", gives way to the default.
    if (!is_valid_utf8(stem)) return kDefaultStem;
    std::string trimmed = trim_unicode_white_space(stem);
    return trimmed.empty() ? std::string(kDefaultStem) : trimmed;
}

// No UTF-8 check here: XDG_DATA_HOME and HOME are paths and are used byte for byte.
std::optional<std::string> raw_env(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr) return std::nullopt;
    return std::string(value);
}

}  // namespace

std::optional<std::string> env_text(const char* name) {
    auto value = raw_env(name);
    if (!value || !is_valid_utf8(*value)) return std::nullopt;
    return value;
}

std::optional<std::string> env_text_trimmed(const char* name) {
    auto value = env_text(name);
    if (!value) return std::nullopt;
    std::string trimmed = trim_unicode_white_space(*value);
    if (trimmed.empty()) return std::nullopt;
    return trimmed;
}

fs::path resolve_runtime_root_dir() {
    if (auto explicit_root = env_text_trimmed("CORVANE_RUNTIME_DIR")) return fs::path(*explicit_root);

    // The freedesktop data folder is only honoured when absolute, as its specification asks.
    if (auto xdg = raw_env("XDG_DATA_HOME"); xdg && !xdg->empty() && xdg->front() == '/') {
        return fs::path(*xdg) / "corvane";
    }
    auto home = raw_env("HOME");
    // An empty HOME would silently put the runtime root under the working directory.
    if (!home || home->empty()) throw StartupError("failed to resolve HOME for default runtime directory");
    return fs::path(*home) / ".local" / "share" / "corvane";
}

fs::path companion_root_for(const fs::path& db_path) {
    fs::path root = resolve_runtime_root_dir();
    LexicalPath db = LexicalPath::of(db_path);
    auto parent = db.parent();
    // Both sides are compared as text. A relative path, or one that reaches root/data through a
    // link, does not match and gets a folder beside the file.
    if (parent && *parent == LexicalPath::of(root / "data")) return root;

    // A bare "books.db" has an empty parent, so the result is the relative "books.runtime". The
    // working directory serves only paths without components, such as "" or "/".
    fs::path base;
    if (parent) {
        base = parent->to_path();
    } else {
        std::error_code error;
        base = fs::current_path(error);
        if (error) throw StartupError("failed to resolve companion runtime directory", error.message());
    }
    return base / (companion_stem(db) + ".runtime");
}

std::optional<fs::path> explicit_backup_dir_override() {
    if (auto dir = env_text_trimmed("CORVANE_BACKUP_DIR")) return fs::path(*dir);
    return std::nullopt;
}

fs::path resolve_backup_dir_for(const fs::path& db_path) {
    if (auto dir = explicit_backup_dir_override()) return *dir;
    return companion_root_for(db_path) / "backups";
}

fs::path resolve_evidence_dir_for(const fs::path& db_path) { return companion_root_for(db_path) / "evidence"; }

std::vector<fs::path> resolve_import_roots_for(const fs::path& db_path) {
    std::vector<fs::path> roots{companion_root_for(db_path) / "imports"};
    if (auto listed = env_text("CORVANE_IMPORT_ROOTS")) {
        std::string_view rest = *listed;
        while (!rest.empty()) {
            // Without a colon, substr takes all that is left. "/a::b:/c" gives /a and /c; entries
            // are not trimmed, so one with a leading space is skipped.
            const std::size_t colon = rest.find(':');
            const std::string_view entry = rest.substr(0, colon);
            if (!entry.empty() && entry.front() == '/') roots.emplace_back(std::string(entry));
            rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
        }
    }
    return roots;
}

// CORVANE_BACKUP_DIR is not asked here, so these backups stay under the companion root even when
// the others are sent elsewhere.
fs::path resolve_migration_backup_dir_for(const fs::path& db_path) {
    return companion_root_for(db_path) / "migration-backups";
}

}  // namespace corvane
