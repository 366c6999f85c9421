#pragma once

// Where an import's bundle comes from: a ZIP archive unpacked into a private staging folder
// under strict name rules and caps, an unpacked bundle folder, or a bare bundle document;
// the document itself is read by bundle_reading.h.
#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "files/path_resolver.h"
#include "routes/book_bundles/bundle_files.h"
#include "state/file_descriptor.h"

namespace corvane {

class ApiError;

struct BookBundleSource {
    std::filesystem::path bundle_path;
    std::filesystem::path bundle_json_path;
    std::optional<std::filesystem::path> evidence_dir;
    std::optional<TemporaryDirectory> extraction_dir;
    const char* bundle_format = "legacy-json-file";
    // A bundle folder (an unpacked one, or the one an archive unpacked to) and its evidence
    // folder, each opened once and never through a link: bundle.json and the evidence files
    // are opened relative to them, so a link swapped in meanwhile leads nowhere. Not open
    // for a bare document, and the evidence not where the folder has none.
    FileDescriptor folder{-1};
    FileDescriptor evidence_folder{-1};
    // The document (bundle.json, or the bare document), open for reading: never the live
    // database, which is refused before anything opens it for reading.
    FileDescriptor document{-1};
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
// An archive is unpacked into a staging folder in `staging_base`. The live database at
// `db_path` and its side files are refused as a bundle's file or document.
BookBundleSource resolve_book_bundle_source(const std::string& path, const ExtractionCaps& caps,
                                            const std::filesystem::path& staging_base,
                                            const std::filesystem::path& db_path);
// The archive open at `archive_fd` (`path` names it), unpacked.
BookBundleSource extract_zip_bundle_source(int archive_fd, const std::string& path, const ExtractionCaps& caps,
                                           const std::filesystem::path& staging_base,
                                           const std::filesystem::path& db_path);
// Refuses a link anywhere below the open folder (`path` names it in messages), each folder
// opened relative to its parent without following one, and a file that is one of the
// stores' database files (a hard link to one), which is never opened.
void refuse_links_in_bundle_folder(int folder_fd, const std::filesystem::path& path, const ServiceStores& stores);

}  // namespace corvane
