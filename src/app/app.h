#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>

#include "http/server.h"

namespace corvane {

class AppState;

// The whole application: request logging, server-error capture, CORS, then the router.
HttpApplication build_app(std::shared_ptr<AppState> state);

// The innermost layer alone: routing, extraction and the handler (used by tests). Never
// throws: it answers through `answer_every_failure`, inside the capture and CORS layers, so
// an unexpected failure still gets the CORS headers and its diagnostics line.
HttpResponse route_request(Request& req);

// Runs `next` and turns whatever it throws into an answer: an ApiError its JSON error body,
// a framework rejection its plain text, any other exception (of any type) the 500
// INTERNAL_ERROR of the error layer, logged. No failure ends the process or leaves the
// request without an answer.
HttpResponse answer_every_failure(Request& req, const std::function<HttpResponse(Request&)>& next);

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

// A read that ran this long (a report, a long list) has built and freed enough to be worth
// handing back; the arenas would otherwise keep it for the life of the process.
inline constexpr std::chrono::milliseconds kHeavyReadTime{50};
bool heavy_read(const Request& request, std::chrono::steady_clock::duration spent);

// Returns the freed pages of every arena to the system.
void return_freed_memory();

}  // namespace corvane
