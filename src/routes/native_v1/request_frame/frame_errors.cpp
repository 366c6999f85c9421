/*
 * Builds the internal errors that the templates in the header throw when a database call fails,
 * along with those for JSON and stored replay failures.
 */
#include "routes/native_v1/request_frame/frame_errors.h"

#include <string>

#include "files/path_resolver.h"

namespace corvane {

ApiError internal_db(const db::DbError& error) {
    // Tested first, because the general database error below would hide the shortage.
    if (is_descriptor_shortage(error.system_error())) return descriptor_shortage("open a database file", error.system_error());
    return ApiError::internal(std::string("database error: ") + error.what());
}

ApiError json_error_to_internal(const std::exception& error) { return ApiError::internal(error.what()); }

ApiError stored_replay_error(const std::exception& parse_error) {
    return ApiError::internal(std::string("invalid stored idempotency payload: ") + parse_error.what());
}

}  // namespace corvane
