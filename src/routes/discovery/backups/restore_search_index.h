#pragma once

// The search index of a restore, built from the backup in a file of its own on a thread of
// its own while the restore copies the tables, then brought into the live file in one pass.
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "db/sqlite.h"

namespace corvane {

class RestoreSearchBuild {
public:
    // Starts the build when the backup holds each book table the index reads with the live
    // definition, so that its rows are the ones the restore copies; none otherwise, and the
    // restore rebuilds the index from the restored rows. `conn` has the backup attached.
    static std::unique_ptr<RestoreSearchBuild> start(db::Connection& conn, const std::filesystem::path& backup_database);

    // Stops a build that is still running and removes its file.
    ~RestoreSearchBuild();
    RestoreSearchBuild(const RestoreSearchBuild&) = delete;
    RestoreSearchBuild& operator=(const RestoreSearchBuild&) = delete;

    // Waits for the build and replaces the live index rows and full-text data with it; the
    // rows of the companies and the books, which the restore may still change, are derived
    // from the live tables. False when the build failed (logged), with nothing changed: the
    // caller rebuilds the index itself. Runs in the restore's transaction.
    bool adopt(db::Connection& conn, const std::string& rebuilt_at);

    struct Definitions {
        std::string table;                 // global_search_index
        std::vector<std::string> indexes;  // its own indexes
        std::string full_text;             // the full-text table
    };

private:
    RestoreSearchBuild(std::filesystem::path file, std::filesystem::path backup, Definitions definitions);
    void build() noexcept;
    void finish_thread() noexcept;

    std::filesystem::path file_;
    std::filesystem::path backup_;
    Definitions definitions_;
    std::mutex mutex_;
    sqlite3* building_ = nullptr;  // while the thread's connection is open
    bool cancelled_ = false;
    std::string failure_;
    double build_seconds_ = 0;
    std::thread thread_;
};

}  // namespace corvane
