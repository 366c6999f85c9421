#pragma once

#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "db/sqlite.h"

namespace corvane::db {

// A trigger runs its programs at every row a statement writes, which for a large write
// costs several times the rows themselves. A writer that knows what the insert triggers of
// some tables would do for its rows drops them for the length of its inserts, does the
// same in a few statements of its own, and creates them again as they were stored, all in
// its transaction: a failure rolls the dropped triggers back with everything else.
// Dropping and creating a trigger changes the schema: every prepared statement of every
// connection compiles again at its next use, so this is for writes of thousands of rows.
// A stretch that writes nothing but inserts into `tables` can instead switch the
// connection's triggers off: the schema stays as it is, and only the writer's own
// statements compile again.
class SuspendedInsertTriggers {
public:
    // How the triggers are set aside.
    enum class Aside {
        dropped,       // from the schema, in the transaction
        switched_off,  // every trigger of the connection; only inserts into `tables` meanwhile
    };

    // Drops every trigger on an insert into one of `tables`; only inside a transaction,
    // outside one it drops none. Throws DbError.
    SuspendedInsertTriggers(Connection& conn, std::span<const std::string_view> tables);
    // Sets them aside only when each is one of `known`, those the writer does the work of;
    // otherwise none, and the rows go through every trigger as usual.
    SuspendedInsertTriggers(Connection& conn, std::span<const std::string_view> tables,
                            std::span<const std::string_view> known, Aside aside = Aside::dropped);
    // Brings the triggers back when restore() was not reached: switched on again, or created
    // again (that failure then goes with the transaction's rollback).
    ~SuspendedInsertTriggers();
    SuspendedInsertTriggers(const SuspendedInsertTriggers&) = delete;
    SuspendedInsertTriggers& operator=(const SuspendedInsertTriggers&) = delete;

    // Whether the triggers are set aside.
    bool suspended() const { return !triggers_.empty(); }

    // Brings the triggers back: switched on, or created again, each with the text it was
    // stored with. Throws DbError.
    void restore();

private:
    SuspendedInsertTriggers(Connection& conn, std::span<const std::string_view> tables,
                            const std::span<const std::string_view>* known, Aside aside);

    Connection& conn_;
    Aside aside_;
    std::vector<std::pair<std::string, std::string>> triggers_;  // name, stored text
    bool restored_ = false;
};

}  // namespace corvane::db
