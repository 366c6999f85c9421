/*
 * Leaves a one-row record in the database at a stop and consumes it at the next start, to tell
 * whether rows were written in between. record_clean_stop stores the record and puts insert,
 * update and delete triggers on the ordinary tables; whichever fires first deletes the record.
 * take_clean_stop judges what is left, then removes record and triggers together, so a record
 * answers for one start at most.
 */
#include "state/clean_stop.h"

#include <elf.h>
#include <fmt/format.h>
#include <link.h>

#include <map>
#include <string>
#include <vector>

#include "diagnostics/hold_point.h"
#include "state/derived_table_check.h"
#include "state/schema.h"
#include "state/timestamps.h"

namespace corvane {

namespace clean_stop {

// Reads the GNU build ID from the running program's own note segments in memory, as lower-case
// hex: 20 bytes become 40 digits. Without such a note the result is empty, which
// recorded_by_this_build refuses.
std::string build_id() {
    std::string id;
    dl_iterate_phdr(
        [](dl_phdr_info* info, size_t, void* out) {
            for (int h = 0; h < info->dlpi_phnum; ++h) {
                const ElfW(Phdr)& header = info->dlpi_phdr[h];
                if (header.p_type != PT_NOTE) continue;
                const char* at = reinterpret_cast<const char*>(info->dlpi_addr + header.p_vaddr);
                const char* end = at + header.p_memsz;
                while (at + sizeof(ElfW(Nhdr)) <= end) {
                    const auto* note = reinterpret_cast<const ElfW(Nhdr)*>(at);
                    const char* name = at + sizeof(ElfW(Nhdr));
                    // Name and descriptor are padded to four bytes: a size of 4 stays 4, a size of
                    // 5 advances by 8.
                    const char* desc = name + ((note->n_namesz + 3) & ~3u);
                    if (note->n_type == NT_GNU_BUILD_ID && note->n_namesz == 4 && std::string_view(name, 3) == "GNU") {
                        auto& text = *static_cast<std::string*>(out);
                        for (std::size_t i = 0; i < note->n_descsz; ++i)
                            text += fmt::format("{:02x}", static_cast<unsigned char>(desc[i]));
                        return 1;
                    }
                    at = desc + ((note->n_descsz + 3) & ~3u);
                }
            }
            return 1;  // the program itself comes first; libraries are not asked
        },
        &id);
    return id;
}

// Every ordinary table of the file but the record itself, by name.
std::vector<std::string> guarded_tables(db::Connection& conn) {
    std::vector<std::string> tables;
    // The record's table is left out because a guard on it would delete the row as
    // record_clean_stop inserts it. The underscores are escaped since LIKE takes a bare one as a
    // wildcard.
    auto select = conn.prepare(
        "SELECT name FROM pragma_table_list WHERE schema = 'main' AND type = 'table' "
        "AND name NOT LIKE 'sqlite\\_%' ESCAPE '\\' AND name <> 'clean_stop' ORDER BY name");
    while (select.step()) tables.push_back(select.column_text(0));
    return tables;
}

// The guards the tables need, by name, as SQLite stores them.
std::map<std::string, std::string> guards_for(const std::vector<std::string>& tables) {
    std::map<std::string, std::string> guards;
    for (const std::string& table : tables)
        for (const auto& [suffix, event] : {std::pair{"ai", "INSERT"}, {"au", "UPDATE"}, {"ad", "DELETE"}}) {
            const std::string name = fmt::format("trg_clean_stop_{}_{}", table, suffix);
            // take_clean_stop compares this text exactly with the stored SQL, so spacing and
            // quoting count.
            guards.emplace(name, fmt::format("CREATE TRIGGER \"{}\" AFTER {} ON \"{}\" BEGIN DELETE FROM clean_stop; END",
                                             name, event, table));
        }
    return guards;
}

std::map<std::string, std::string> present_guards(db::Connection& conn) {
    std::map<std::string, std::string> guards;
    auto select = conn.prepare(
        "SELECT name, sql FROM sqlite_master WHERE type = 'trigger' AND name LIKE 'trg\\_clean\\_stop\\_%' ESCAPE '\\'");
    while (select.step()) guards.emplace(select.column_text(0), select.is_null(1) ? "" : select.column_text(1));
    return guards;
}

// An empty table means that a guard has fired.
bool recorded_by_this_build(db::Connection& conn) {
    auto select = conn.prepare("SELECT schema_version, build_id FROM clean_stop");
    if (!select.step() || select.is_null(0) || select.is_null(1)) return false;
    const std::string build = build_id();
    return select.column_int64(0) == kCurrentSchemaVersion && !build.empty() && select.column_text(1) == build;
}

}  // namespace clean_stop

bool record_clean_stop(db::Connection& conn) {
    if (!every_derived_table_trusted(conn)) return false;
    db::Transaction tx(conn);
    conn.exec(
        "DROP TABLE IF EXISTS clean_stop;"
        "CREATE TABLE clean_stop (schema_version INTEGER NOT NULL, build_id TEXT NOT NULL, stopped_at TEXT NOT NULL);");
    // Guards of an earlier stop go first, as creating a trigger under an existing name fails.
    for (const auto& [name, sql] : clean_stop::present_guards(conn)) conn.exec(fmt::format("DROP TRIGGER \"{}\"", name));
    for (const auto& [name, sql] : clean_stop::guards_for(clean_stop::guarded_tables(conn))) conn.exec(sql);
    conn.prepare("INSERT INTO clean_stop (schema_version, build_id, stopped_at) VALUES (?1, ?2, ?3)")
        .bind_all(kCurrentSchemaVersion, clean_stop::build_id(), now_rfc3339())
        .run();
    hold_point("clean-stop-recording");
    tx.commit();
    return true;
}

bool take_clean_stop(db::Connection& conn) {
    const bool recorded = table_exists(conn, "clean_stop");
    // Guards left without their table still need removing: each would make writes to its table
    // fail.
    if (!recorded && clean_stop::present_guards(conn).empty()) return false;
    db::Transaction tx(conn);
    const std::map<std::string, std::string> present = clean_stop::present_guards(conn);
    // The maps must match entirely, so a table added without guards, or a guard missing or
    // altered, also gives false.
    const bool trusted = table_exists(conn, "clean_stop") && clean_stop::recorded_by_this_build(conn) &&
                         present == clean_stop::guards_for(clean_stop::guarded_tables(conn));
    for (const auto& [name, sql] : present) conn.exec(fmt::format("DROP TRIGGER \"{}\"", name));
    conn.exec("DROP TABLE IF EXISTS clean_stop");
    hold_point("clean-stop-taking");
    // The removal is committed before the answer is returned, so a crash afterwards leaves no
    // record for the next start to accept.
    tx.commit();
    return trusted;
}

}  // namespace corvane
