#pragma once

// The shapes of recurring templates: the template with its stored payload, its runs, the
// create and patch requests, and the results of running one occurrence or everything due.
#include <string>

#include "routes/discovery/schema_members.h"

namespace corvane::recurring_shapes {

std::string template_request(schema_members::Payload payload);
std::string run_record();
std::string occurrence_result();
std::string recurring_template();
std::string run_result();
std::string run_due_request();
std::string run_due_result();

}  // namespace corvane::recurring_shapes
