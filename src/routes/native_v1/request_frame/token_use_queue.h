#pragma once

#include <optional>
#include <string>

// The last uses of API tokens by read requests, written behind the answers. A read only
// notes its use here and goes on; one background writer stores the newest use of each
// token, in one short transaction per database file, whenever that database takes a
// write. A long write or a checkpoint therefore delays the record, never the read.

namespace corvane {

// Notes that the token with `digest` was used at `time` (timestamp text) on the database
// file `db_file`. Never blocks on the database.
void queue_token_use(const std::string& db_file, const std::string& digest, const std::string& time);

// `stored`, or the newer use of that token still waiting to be written.
std::optional<std::string> newest_token_use(const std::string& db_file, const std::string& digest,
                                            std::optional<std::string> stored);

// Waits until every use noted before the call has been tried; true when all are stored.
// Uses that found the database locked stay queued and are tried again.
bool flush_token_uses();

// Stores what is queued and ends the writer: uses noted afterwards are not written. For the
// stop, after which nothing of ours may write the file.
void stop_token_uses();

}  // namespace corvane
