#pragma once

#include <cstddef>

#include "http/message.h"

namespace corvane {

// A request body at least this large leaves enough freed memory behind to be worth handing
// back to the system at once.
inline constexpr std::size_t kLargeRequestBodyBytes = 256 * 1024;

// Allocator settings for serving, made once before any thread starts: large blocks (the
// trees and texts of large bodies) are mapped on their own and unmapped when freed, and the
// number of per-thread arenas is bounded, so resident memory falls back after large requests.
void configure_allocator_for_serving();

// Once a request with a large body is answered: frees its body text and tree now rather
// than when the connection moves on, and returns the freed pages of every arena to the system.
void release_large_request_memory(Request& request, std::size_t body_bytes);

}  // namespace corvane
