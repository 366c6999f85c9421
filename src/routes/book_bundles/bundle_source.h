#pragma once

// Where an import's bundle comes from: a ZIP archive unpacked into a private staging folder
// under strict name rules and caps, an unpacked bundle folder, or a bare bundle document;
// the document itself is read by bundle_reading.h.
#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "routes/book_bundles/bundle_files.h"

namespace corvane {

class ApiError;

struct BookBundleSource {
    std::filesystem::path bundle_path;
    std::filesystem::path bundle_json_path;
    std::optional<std::filesystem::path> evidence_dir;
    std::optional<TemporaryDirectory> extraction_dir;
    const char* bundle_format = "legacy-json-file";
};

// The limits of unpacking an archive: from CORVANE_BUNDLE_MAX_UNPACKED_BYTES and
// CORVANE_BUNDLE_MAX_ENTRIES, else 16 GiB and 1,000,000 entries.
struct ExtractionCaps {
    uint64_t max_unpacked_bytes = 16ull << 30;
    uint64_t max_entries = 1'000'000;
    static ExtractionCaps from_environment();
};

// 400 "INVALID_BUNDLE" with the message and one detail at "bundle_path".
ApiError invalid_bundle(const std::string& message);

// The trimmed "bundle_path" of the payload, which names a file or folder.
std::string required_bundle_path(const nlohmann::json& payload);
// An archive is unpacked into a staging folder in `staging_base`.
BookBundleSource resolve_book_bundle_source(const std::string& path, const ExtractionCaps& caps,
                                            const std::filesystem::path& staging_base);
BookBundleSource extract_zip_bundle_source(const std::string& path, const ExtractionCaps& caps,
                                           const std::filesystem::path& staging_base);
// Refuses links in the tree and anything whose canonical path leaves `root` (canonical).
void validate_bundle_directory_tree_with_root(const std::filesystem::path& dir, const std::filesystem::path& root);

}  // namespace corvane
