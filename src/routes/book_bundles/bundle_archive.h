#pragma once

// Packs a staging folder holding "bundle.json" and, when present, the folder "evidence" into
// one ZIP archive: "bundle.json" first, then the evidence depth first, names of one folder
// in byte order.
#include <filesystem>

namespace corvane {

class ZipWriter;
struct WriteTarget;

// Writes the archive to a new file beside the checked `target` and renames it into place
// once it is complete, so a failure leaves whatever was at the target. Internal errors
// naming the step; a symbolic link anywhere in the staging folder is refused.
void write_book_bundle_zip(const std::filesystem::path& staging_root, const WriteTarget& target);

// Adds `path`, which lies under `root`, to the archive: a file as one entry, a folder as its
// entry followed by its content.
void append_path_to_zip(const std::filesystem::path& root, const std::filesystem::path& path, ZipWriter& writer);

}  // namespace corvane
