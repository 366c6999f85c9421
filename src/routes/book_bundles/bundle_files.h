#pragma once

// The files of bundles and exports: private staging folders that remove themselves, and
// the name piece made of a book code or a stem.
#include <filesystem>
#include <string>
#include <string_view>

#include "state/runtime_folders.h"

namespace corvane {

// The service's own folder for staging bundles: "staging" in the runtime root of the
// database. Only the service writes there, so what a crash leaves can be swept at start-up
// (the system's temporary folder is shared with other instances and programs).
std::filesystem::path bundle_staging_directory(const std::filesystem::path& db_path);
// The prefixes of the staging folders of exports and imports.
inline constexpr std::string_view kBundleExportStagingPrefix = "corvane-book-bundle-export";
inline constexpr std::string_view kBundleImportStagingPrefix = "corvane-book-bundle-import";

// A fresh private folder (mode 0700) in `base` (made 0700 when missing), named prefix, "-"
// and 32 hex digits, removed with its content when the value goes. A folder of that name
// that already exists is never reused. `base` is reached through the folder held for it
// (held_folder_at: the runtime staging folder of a started service, checked as its own), and
// path() goes through that descriptor, so whatever stands at the base's path later receives
// nothing. Internal "failed to create temporary directory {path}: {error}".
class TemporaryDirectory {
public:
    static TemporaryDirectory create(const std::filesystem::path& base, std::string_view prefix);
    TemporaryDirectory(TemporaryDirectory&& other) noexcept
        : base_(std::move(other.base_)), name_(std::move(other.name_)), path_(std::move(other.path_)) {
        other.path_.clear();
    }
    TemporaryDirectory& operator=(TemporaryDirectory&&) = delete;
    TemporaryDirectory(const TemporaryDirectory&) = delete;
    TemporaryDirectory& operator=(const TemporaryDirectory&) = delete;
    ~TemporaryDirectory();

    const std::filesystem::path& path() const { return path_; }

private:
    TemporaryDirectory(HeldFolder base, std::string name)
        : base_(std::move(base)), name_(std::move(name)), path_(base_.path_through(name_)) {}
    HeldFolder base_;
    std::string name_;
    std::filesystem::path path_;
};

// ASCII letters (lower-cased) and digits kept, every other character a hyphen, runs of
// hyphens folded, hyphens at the ends cut; "book" when nothing is left.
std::string safe_file_component(std::string_view text);

// 32 lower-case hexadecimal digits of a fresh version-4 UUID.
std::string uuid_hex();

}  // namespace corvane
