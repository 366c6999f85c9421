#include "routes/native_v1/request_frame/frame_errors.h"

#include <string>

namespace corvane {

ApiError internal_db(const db::DbError& error) {
    return ApiError::internal(std::string("database error: ") + error.what());
}

ApiError json_error_to_internal(const std::exception& error) { return ApiError::internal(error.what()); }

ApiError stored_replay_error(const std::exception& parse_error) {
    return ApiError::internal(std::string("invalid stored idempotency payload: ") + parse_error.what());
}

}  // namespace corvane
