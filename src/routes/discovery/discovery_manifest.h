#pragma once

#include <nlohmann/json.hpp>

namespace corvane {

// The authentication block of the discovery manifest and the API index; the service
// settings embed it unchanged under "authentication".
nlohmann::json auth_manifest();

}  // namespace corvane
