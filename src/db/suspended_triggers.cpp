#include "db/suspended_triggers.h"

#include <sqlite3.h>

#include <algorithm>
#include <cctype>
#include <exception>

#include "db/sql_text.h"

namespace corvane::db {

namespace {

// Whether the trigger's head, before its body, says "INSERT ON", in any case and spacing.
bool names_insert_event(std::string_view sql) {
    std::string head;
    for (char c : sql) {
        const char upper = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        if (std::isspace(static_cast<unsigned char>(c))) {
            if (!head.empty() && head.back() != ' ') head.push_back(' ');
        } else {
            head.push_back(upper);
        }
        if (head.ends_with(" BEGIN ")) break;
    }
    return head.find(" INSERT ON ") != std::string::npos;
}

// Switches the connection's triggers on or off. Switching expires every prepared statement
// of the connection, so each compiles again, with or without its triggers, at its next step.
void switch_triggers(Connection& conn, bool on) {
    int now = -1;
    const int rc = sqlite3_db_config(conn.raw(), SQLITE_DBCONFIG_ENABLE_TRIGGER, on ? 1 : 0, &now);
    if (rc != SQLITE_OK || now != (on ? 1 : 0))
        throw DbError(rc == SQLITE_OK ? SQLITE_ERROR : rc,
                      on ? "failed to switch the triggers on again" : "failed to switch the triggers off");
}

}  // namespace

SuspendedInsertTriggers::SuspendedInsertTriggers(Connection& conn, std::span<const std::string_view> tables)
    : SuspendedInsertTriggers(conn, tables, nullptr, Aside::dropped) {}

SuspendedInsertTriggers::SuspendedInsertTriggers(Connection& conn, std::span<const std::string_view> tables,
                                                 std::span<const std::string_view> known, Aside aside)
    : SuspendedInsertTriggers(conn, tables, &known, aside) {}

SuspendedInsertTriggers::SuspendedInsertTriggers(Connection& conn, std::span<const std::string_view> tables,
                                                 const std::span<const std::string_view>* known, Aside aside)
    : conn_(conn), aside_(aside) {
    // Outside a transaction each drop would commit on its own: a failure before restore()
    // would leave the triggers gone for good. The rows then go through them as usual.
    if (!conn_.in_transaction()) return;
    std::string names;
    for (std::string_view table : tables) {
        names += names.empty() ? "'" : ",'";
        for (char c : table) names += c == '\'' ? std::string("''") : std::string(1, c);
        names += "'";
    }
    if (names.empty()) return;
    {
        Statement listed(conn_, "SELECT name, sql FROM sqlite_master WHERE type = 'trigger' AND tbl_name IN (" +
                                    names + ")");
        while (listed.step()) {
            std::string sql = listed.column_text(1);
            if (names_insert_event(sql)) triggers_.emplace_back(listed.column_text(0), std::move(sql));
        }
    }
    const auto unknown = [&](const auto& trigger) {
        return std::find(known->begin(), known->end(), trigger.first) == known->end();
    };
    if (known != nullptr && std::any_of(triggers_.begin(), triggers_.end(), unknown)) triggers_.clear();
    if (triggers_.empty()) return;
    if (aside_ == Aside::switched_off) {
        switch_triggers(conn_, false);
        return;
    }
    for (const auto& [name, sql] : triggers_) conn_.exec("DROP TRIGGER " + sql_quoted_name(name));
}

SuspendedInsertTriggers::~SuspendedInsertTriggers() {
    if (restored_ || triggers_.empty()) return;
    // Switched off, nothing but this brings them back: the connection goes back to its
    // pool whatever happens to the transaction, and a later write on it would go past every
    // kept table unseen. Better to stop than to serve so.
    if (aside_ == Aside::switched_off) {
        try {
            switch_triggers(conn_, true);
        } catch (const DbError&) {
            std::terminate();
        }
        return;
    }
    if (!conn_.in_transaction()) return;
    try {
        restore();
    } catch (const DbError&) {
        // The transaction's rollback brings them back all the same.
    }
}

void SuspendedInsertTriggers::restore() {
    if (aside_ == Aside::switched_off) {
        if (!triggers_.empty()) switch_triggers(conn_, true);
        restored_ = true;
        return;
    }
    restored_ = true;
    for (const auto& [name, sql] : triggers_) conn_.exec(sql);
}

}  // namespace corvane::db
