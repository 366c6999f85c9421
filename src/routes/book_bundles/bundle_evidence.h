#pragma once

// Evidence files in bundles. A row and its file meet only through the file name: the row's
// id and the cleaned extension of its uri. Export copies the files of managed evidence into
// the staging folder; import copies them into the new book's evidence folder and points the
// rows at the copies.
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "files/path_resolver.h"
#include "state/runtime_folders.h"

namespace corvane {

class Tx;

// Old identifier to new, looked up by views of the bundle's texts without copying them.
struct IdMapHash {
    using is_transparent = void;
    size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
};
using IdMap = std::unordered_map<std::string, std::string, IdMapHash, std::equal_to<>>;

// id, ".", the extension of the uri's path (ASCII letters and digits, lower-cased), or id.
std::string bundle_attachment_export_name(std::string_view id, std::string_view uri);

// Whether an id can serve as a file name: not empty, ".", "..", and no "/", "\" or NUL.
bool id_fits_file_name(std::string_view id);

// Copies the managed file of each (id, uri) of the book, found in its folder below the
// evidence folder held (managed_evidence_name), into staging_root/evidence; each file that is
// missing is named in the log and in "warnings". Returns {"attachment_file_count": n,
// "warnings": [texts]}. What stands in a file's place that is not a regular file of that
// folder (a link, a file of the live database, never opened, another type, or a book folder
// that is a link) is refused with 400 "INVALID_EVIDENCE" naming the attachment.
nlohmann::json export_book_bundle_evidence(const std::string& book_id,
                                           const std::vector<std::pair<std::string, std::string>>& attachments,
                                           const std::filesystem::path& staging_root,
                                           const std::optional<HeldFolder>& evidence, const ServiceStores& stores);

// Copies the bundle's evidence files of the attachment rows, each opened relative to the open
// evidence folder `source_fd` (`source_dir` names it in messages) and never through a link,
// into a hidden folder below the evidence folder held, moved to its book's name there once
// the write commits, and re-points the imported rows at their places there. The hidden
// folder is removed when the write rolls back. Returns {"evidence_path",
// "imported_attachment_files"}. A file that is one of the stores' database files is refused
// (400 "INVALID_BUNDLE"), never opened.
nlohmann::json import_book_bundle_evidence(Tx& tx, const nlohmann::json& attachment_rows, const IdMap& id_map,
                                           const std::string& book_id, int source_fd,
                                           const std::filesystem::path& source_dir, const HeldFolder& evidence,
                                           const ServiceStores& stores);

// The hidden name, in the evidence folder, of a book's imported evidence before its import
// commits; internal "book id cannot name an evidence folder" unless the id is a UUID.
inline constexpr std::string_view kImportEvidencePrefix = ".corvane-import-";
std::string import_evidence_staging_name(const std::string& book_id);
// Moves staged evidence to its book's name in the evidence folder; a failure is logged.
void place_import_evidence(const HeldFolder& evidence, const std::string& staged, const std::string& book_id);

}  // namespace corvane
