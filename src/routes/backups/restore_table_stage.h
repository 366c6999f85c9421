#pragma once

// The restored tables copied out of the backup by a few threads at once, each thread into a
// file of its own that holds its tables exactly as the live file defines them (columns,
// CHECK rules, NOT NULLs, unique keys, every index), so that each row is refused there as
// the live table would refuse it. The restore's transaction then takes each finished table
// whole: SQLite copies its records and index entries in order, without taking them apart.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "db/sqlite.h"
#include "routes/backups/restore_working_file.h"

namespace corvane {

struct StagedTableCopy {
    std::string table;
    std::string columns;  // the columns the backup and the live table share, as a list
};

class RestoreTableStage {
public:
    // Starts copying `tables` from the backup; none when the live file has no folder (in
    // memory) or a table has no stored definition, and the restore copies row by row.
    static std::unique_ptr<RestoreTableStage> start(db::Connection& conn, const std::filesystem::path& backup_database,
                                                    const std::vector<StagedTableCopy>& tables);

    // Stops the threads still copying and removes their files.
    ~RestoreTableStage();
    RestoreTableStage(const RestoreTableStage&) = delete;
    RestoreTableStage& operator=(const RestoreTableStage&) = delete;

    // Takes every table into the live file as soon as the piece that holds it is finished, on
    // the restore's connection and in its transaction; the live tables must be empty,
    // without triggers, with their indexes. Before each piece, and while none is ready, it
    // calls `meanwhile` (the caller's own work on the connection) until that answers true.
    // Answers each table's row count once every piece has ended. Throws db::DbError as the
    // copy into the live table would have: the first row refused.
    std::map<std::string, int64_t> take_all(db::Connection& conn, const std::function<bool()>& meanwhile);

    struct Definition {
        std::string table;                 // CREATE TABLE
        std::vector<std::string> indexes;  // its own indexes
        std::string columns;
    };

private:
    // One piece of the work, in a file of its own: tables copied whole, the lines copied
    // with their CHECK rules set aside, or a range of the lines' rowids copied into a
    // throwaway table of the same definition, which applies them.
    struct Piece {
        enum class Kind { whole, unchecked, checked_range } kind = Kind::whole;
        std::vector<std::string> tables;
        int64_t first = 0, last = 0;  // the range's rowids
        std::unique_ptr<RestoreWorkingFile> file;  // released once a range is checked
        sqlite3* open = nullptr;  // while its connection is open
        bool done = false;
        bool taken = false;
        double made_at = 0;  // seconds since the stage started
        int error_code = 0;
        std::string error;
    };

    RestoreTableStage(std::filesystem::path backup, std::map<std::string, Definition> definitions,
                      std::vector<std::unique_ptr<Piece>> pieces);
    void work() noexcept;
    void make(Piece& piece) noexcept;
    void run(db::Connection& stage, const Piece& piece);
    void cancel() noexcept;

    std::filesystem::path backup_;
    std::map<std::string, Definition> definitions_;
    std::vector<std::unique_ptr<Piece>> pieces_;  // in the order they are made
    std::chrono::steady_clock::time_point started_ = std::chrono::steady_clock::now();
    std::mutex mutex_;
    std::condition_variable finished_;
    std::size_t next_ = 0;  // the next piece to make
    bool cancelled_ = false;
    std::vector<std::thread> threads_;
};

}  // namespace corvane
