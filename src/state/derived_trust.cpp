/*
 * Keeps one process-wide record, under one mutex, of which tables of a database file are trusted,
 * which await their fill, and what a running read has pinned. Trust is added table by table and
 * dropped for a whole file at once. A pin copies the file's trusted set for one connection, so
 * later changes do not reach that read until it is unpinned. Two counters let callers notice
 * changes of trust without comparing sets.
 */
#include "state/derived_trust.h"

#include <atomic>
#include <map>
#include <mutex>
#include <set>
#include <string>

namespace corvane {

namespace derived_trust {

struct Registry {
    std::mutex mutex;
    std::map<std::string, std::set<std::string, std::less<>>, std::less<>> trusted;  // by file
    std::map<std::string, std::set<std::string, std::less<>>, std::less<>> unfilled;  // by file
    // Keyed by the connection's address, so a pin must be removed before its connection goes away;
    // a later connection at the same address would otherwise inherit it. An empty set is still a
    // pin and means that nothing is trusted.
    std::map<const db::Connection*, std::set<std::string, std::less<>>> pinned;  // by reading connection
    std::uint64_t generation = 0;
    // Raised under the mutex once the sets are changed, but read without it, so polling takes no
    // lock. Trusting an already trusted table counts too.
    std::atomic<std::uint64_t> changes{0};
};

Registry& registry() {
    static Registry instance;
    return instance;
}

}  // namespace derived_trust

void distrust_derived_tables(const db::Connection& conn) {
    auto& registry = derived_trust::registry();
    std::lock_guard lock(registry.mutex);
    registry.trusted.erase(conn.file_name());
    ++registry.generation;
    registry.changes.fetch_add(1, std::memory_order_release);
}

std::uint64_t derived_trust_generation() {
    auto& registry = derived_trust::registry();
    std::lock_guard lock(registry.mutex);
    return registry.generation;
}

std::uint64_t derived_trust_changes() {
    return derived_trust::registry().changes.load(std::memory_order_acquire);
}

void trust_derived_table(const db::Connection& conn, std::string_view table) {
    auto& registry = derived_trust::registry();
    std::lock_guard lock(registry.mutex);
    registry.trusted[conn.file_name()].emplace(table);
    registry.changes.fetch_add(1, std::memory_order_release);
}

bool derived_table_trusted(const db::Connection& conn, std::string_view table) {
    const std::string file = conn.file_name();
    // Comes before the pin, so a database without a file stays trusted even under a pin that keeps
    // nothing.
    if (file.empty()) return true;
    auto& registry = derived_trust::registry();
    std::lock_guard lock(registry.mutex);
    if (auto pin = registry.pinned.find(&conn); pin != registry.pinned.end()) return pin->second.contains(table);
    auto tables = registry.trusted.find(file);
    return tables != registry.trusted.end() && tables->second.contains(table);
}

bool derived_table_trusted_now(const db::Connection& conn, std::string_view table) {
    const std::string file = conn.file_name();
    if (file.empty()) return true;
    auto& registry = derived_trust::registry();
    std::lock_guard lock(registry.mutex);
    auto tables = registry.trusted.find(file);
    return tables != registry.trusted.end() && tables->second.contains(table);
}

bool pin_derived_trust(const db::Connection& conn, bool keep_trusted) {
    const std::string file = conn.file_name();
    auto& registry = derived_trust::registry();
    std::lock_guard lock(registry.mutex);
    // The earlier pin stays as it is. A caller that gets false must not unpin, since that would
    // end the pin of the read that set it.
    if (registry.pinned.contains(&conn)) return false;
    std::set<std::string, std::less<>> tables;
    if (auto trusted = registry.trusted.find(file); keep_trusted && trusted != registry.trusted.end())
        tables = trusted->second;
    registry.pinned.emplace(&conn, std::move(tables));
    return true;
}

void unpin_derived_trust(const db::Connection& conn) {
    auto& registry = derived_trust::registry();
    std::lock_guard lock(registry.mutex);
    registry.pinned.erase(&conn);
}

void await_derived_fill(const db::Connection& conn, std::string_view table) {
    auto& registry = derived_trust::registry();
    std::lock_guard lock(registry.mutex);
    registry.unfilled[conn.file_name()].emplace(table);
}

void derived_table_filled(const db::Connection& conn, std::string_view table) {
    auto& registry = derived_trust::registry();
    std::lock_guard lock(registry.mutex);
    auto tables = registry.unfilled.find(conn.file_name());
    if (tables == registry.unfilled.end()) return;
    // A table that was not waiting is ignored. The file's set stays, perhaps empty, which answers
    // the same as no set.
    if (auto found = tables->second.find(table); found != tables->second.end()) tables->second.erase(found);
}

bool derived_table_awaits_fill(const db::Connection& conn, std::string_view table) {
    auto& registry = derived_trust::registry();
    std::lock_guard lock(registry.mutex);
    auto tables = registry.unfilled.find(conn.file_name());
    return tables != registry.unfilled.end() && tables->second.contains(table);
}

}  // namespace corvane
