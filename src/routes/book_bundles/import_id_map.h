#pragma once

// The identifiers an import gives: the bundle's id of every row to the new one, kept in a
// working file of the import's staging folder behind a page cache of fixed size, so that a
// book of millions of rows costs the service no more memory than a small one.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "db/sqlite.h"
#include "routes/book_bundles/bundle_evidence.h"

namespace corvane {

// Old identifier to new, as the rewriting of a row asks for it.
class IdLookup {
public:
    virtual ~IdLookup() = default;
    // The new id of an old one, or none when the bundle gave the old one to no row.
    virtual std::optional<std::string> find(std::string_view old_id) = 0;
    // The new id of the row of the table at `table` (its place in the import's order) that
    // had the old id; none when no row of that table had it. Without the tables, as find.
    virtual std::optional<std::string> find_in(int table, std::string_view old_id) {
        (void)table;
        return find(old_id);
    }
};

// A map held in memory (a row remapped on its own, tests).
class MemoryIdLookup final : public IdLookup {
public:
    explicit MemoryIdLookup(const IdMap& map) : map_(map) {}
    std::optional<std::string> find(std::string_view old_id) override {
        const auto found = map_.find(old_id);
        if (found == map_.end()) return std::nullopt;
        return found->second;
    }

private:
    const IdMap& map_;
};

class ImportIdMap {
public:
    // The working file `file` (created 0600; the caller removes its folder).
    explicit ImportIdMap(const std::filesystem::path& file);
    ImportIdMap(const ImportIdMap&) = delete;
    ImportIdMap& operator=(const ImportIdMap&) = delete;

    // Gives `new_id` to the old id of a row of the table at `table`; false when a row of the
    // same table already had that old id. An old id that several tables (or the book) give
    // maps to the new id given last, as every reference to it; each row keeps its own.
    bool give(int table, std::string_view old_id, std::string_view new_id);
    // Maps `old_id` to `new_id` unless the bundle gave it already.
    void add_if_missing(std::string_view old_id, std::string_view new_id);
    // Ends the giving: the map is then read, from any number of threads, through readers.
    void finish();
    // The bundle's id behind a new id (a refusal names the bundle's own rows).
    std::optional<std::string> old_of(std::string_view new_id);

    // A reader of its own connection, for one thread; the ids asked for most recently are
    // answered from memory (an account, or an entry its next line names again).
    class Reader final : public IdLookup {
    public:
        explicit Reader(const std::filesystem::path& file);
        std::optional<std::string> find(std::string_view old_id) override;
        std::optional<std::string> find_in(int table, std::string_view old_id) override;
        // The id the row of `table` with that old id was given.
        std::string own_id(int table, std::string_view old_id);

    private:
        db::Connection conn_;
        std::unordered_map<std::string, std::optional<std::string>, IdMapHash, std::equal_to<>> recent_;
    };
    std::unique_ptr<Reader> reader() const { return std::make_unique<Reader>(file_); }

private:
    std::filesystem::path file_;
    db::Connection conn_;
    bool giving_ = true;
};

}  // namespace corvane
