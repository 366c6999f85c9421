#pragma once

// The search index of a restore, built from the backup in a file of its own on a thread of
// its own while the restore copies the tables, then brought into the live file in one pass.
#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "db/sqlite.h"
#include "routes/backups/restore_working_file.h"
#include "diagnostics/step_clock.h"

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

    // The live index rows and full-text data cleared for the build's, its triggers set aside;
    // in the restore's transaction.
    void prepare(db::Connection& conn);
    // Whether the build has ended.
    bool ready() const { return ended_.load(); }
    // Takes the build's rows and full-text data into the live file once it has ended (waits
    // for it); does nothing once taken. After prepare().
    void take(db::Connection& conn);
    // Puts the triggers back and adds the rows of the companies and the books, which the
    // restore may have changed since, derived from the live tables; when the build failed
    // (logged), rebuilds the whole index from the restored rows instead. Answers whether the
    // build's index was taken.
    bool finish(db::Connection& conn, const std::string& rebuilt_at);

    struct Definitions {
        std::string table;                 // global_search_index
        std::vector<std::string> indexes;  // its own indexes
        std::string full_text;             // the full-text table
    };

private:
    RestoreSearchBuild(const std::filesystem::path& folder, const std::string& name,
                       std::filesystem::path backup, Definitions definitions);
    class Registered;
    void build() noexcept;
    void build_full_text() noexcept;
    void finish_thread() noexcept;

    RestoreWorkingFile file_;       // the rows and their indexes
    RestoreWorkingFile text_file_;  // a copy of the rows and the full-text index
    std::filesystem::path backup_;
    Definitions definitions_;
    std::mutex mutex_;
    sqlite3* building_ = nullptr;       // while the thread's connection is open
    sqlite3* text_building_ = nullptr;  // and the full-text thread's
    bool cancelled_ = false;
    std::atomic<bool> ended_ = false;
    std::string failure_;
    std::string text_failure_;
    std::vector<std::string> triggers_;  // set aside by prepare()
    bool prepared_ = false;
    bool taken_ = false;
    double build_seconds_ = 0;
    StepClock steps_;  // the build's own, read once it has ended
    std::thread text_thread_;  // started and joined by the build's thread
    std::thread thread_;
};

}  // namespace corvane
