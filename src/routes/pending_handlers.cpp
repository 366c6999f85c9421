// Handlers whose subsystem is not built yet. Each answers 501 naming itself; a subsystem
// that is built removes its names here and defines them in its own folder.
#include "error/api_error.h"
#include "routes/handlers.h"
#include "routes/operations.h"

#include <algorithm>

namespace corvane {

namespace {

std::vector<Handler>& pending_handlers() {
    static std::vector<Handler> handlers;
    return handlers;
}

// Marks a handler as pending, so that the contract checks can tell built routes apart.
struct PendingMark {
    explicit PendingMark(Handler handler) { pending_handlers().push_back(handler); }
};

}  // namespace

bool is_pending_handler(Handler handler) {
    const auto& handlers = pending_handlers();
    return std::find(handlers.begin(), handlers.end(), handler) != handlers.end();
}

#define CORVANE_PENDING_HANDLER(name)                                                                  \
    HttpResponse name(Request&) { throw ApiError::not_implemented(#name " is not implemented yet"); } \
    static const PendingMark name##_pending{&name};


}  // namespace corvane
