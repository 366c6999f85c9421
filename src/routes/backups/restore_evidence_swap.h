#pragma once

// The managed evidence folder of a restore changes with its database. The backup's evidence
// is staged beside the live folder and a marker naming both folders and the restore is
// written before the database commits; the folders are swapped only after the commit. A
// start that finds the marker asks the database whether that restore committed (its id is
// written in the restore's own transaction), finishes the swap if it did and undoes it if
// not, so that the rows and the files on disk always belong to the same state.
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "db/sqlite.h"
#include "files/path_resolver.h"
#include "state/runtime_folders.h"

namespace corvane {

// Records the restore's id in its transaction: the one fact a start reads to tell a
// committed restore from one that never was.
void record_restore_id(db::Connection& conn, const std::string& restore_id);

// The backup's evidence staged beside the managed folder for the restore `restore_id`, in the
// runtime root held: staged, marked, swapped and removed through its descriptor.
class EvidenceSwap {
public:
    // Copies the backup's evidence into a private staging folder of `root` beside the managed
    // one (`managed`, its path), flushes it to disk, and writes the marker. Nothing the
    // service serves changes yet. A file of the stores' database in the backup's evidence is
    // refused, never opened.
    EvidenceSwap(const std::filesystem::path& backup_evidence, const HeldFolder& root,
                 const std::filesystem::path& managed, const std::string& restore_id, const ServiceStores& stores);
    // Unless swapped: the staged copy and the marker go, the managed folder stays.
    ~EvidenceSwap();
    EvidenceSwap(const EvidenceSwap&) = delete;
    EvidenceSwap& operator=(const EvidenceSwap&) = delete;

    // {path, file_count, bytes} of the managed folder as the swap will leave it.
    nlohmann::json result() const;
    // In the restore's transaction: each attachment whose file the staged copy holds in its
    // book's folder names that file where the swap puts it. A backup from another
    // installation names its files under that installation's folder.
    void point_attachments_at_staged_files(db::Connection& conn) const;
    // The restore committed: the staged copy takes the managed folder's place and the
    // replaced folder and the marker go; gives the folder now in that place. A failure is
    // logged; the marker stays, and the next start finishes the swap.
    std::optional<FileIdentity> finish() noexcept;

private:
    void remove_staged_quietly() const noexcept;

    HeldFolder root_;
    std::filesystem::path managed_;
    std::string staged_name_;
    std::filesystem::path staged_;
    FileIdentity placed_;
    bool settled_ = false;
};

// Where the managed evidence folder is swapped: its folder above (`parent`) and its path
// (`managed`). Beside evidence/ in the runtime root, or, for an evidence/ the user moved and
// linked back before the start, beside the folder the link leads to, so that the link keeps
// leading to the evidence. None when evidence/ is no link, or its link leads into a folder
// that is not the service's user's. Read from the link's own text: a swap a kill cut short
// may have left it leading nowhere.
struct EvidenceSwapPlace {
    HeldFolder parent;
    std::filesystem::path managed;
};
std::optional<EvidenceSwapPlace> linked_evidence_swap_place(const HeldFolder& root, const std::filesystem::path& managed);

// At start-up, before any request: settles the swap a marker in `root` names as its
// restore's database decided, then removes the marker and every other ".corvane-evidence-"
// entry beside the managed folder (`managed`, its path). Gives the folder the swap put in
// the managed folder's place, if it moved one. Failures are logged, and what they concern
// stays for the next start.
std::optional<FileIdentity> settle_restore_evidence(db::Connection& conn, const HeldFolder& root,
                                                    const std::filesystem::path& managed);

}  // namespace corvane
