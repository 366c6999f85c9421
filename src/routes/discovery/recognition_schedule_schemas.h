#pragma once

// The shapes of recognition schedules: the schedule and its lines, the create and patch
// requests, and the requests and results of posting due lines and reversing the latest one.
#include <string>

#include "routes/discovery/schema_members.h"

namespace corvane::recognition_shapes {

std::string schedule_request(schema_members::Payload payload);
std::string schedule_line();
std::string schedule();
std::string post_due_request();
std::string post_due_result();
std::string reverse_request();
std::string reverse_result();

}  // namespace corvane::recognition_shapes
