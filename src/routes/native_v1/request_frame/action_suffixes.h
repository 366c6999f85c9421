#pragma once

#include <functional>
#include <nlohmann/json.hpp>
#include <span>
#include <string>
#include <string_view>

#include "http/message.h"
#include "routes/native_v1/request_frame/auth.h"
#include "routes/native_v1/request_frame/write_frame.h"

// The action routes POST .../{collection}/{target}, where the target is a record id
// followed by an action suffix (":void", ":reverse", ...). Each route describes its
// actions in one table; the one dispatcher cuts the suffix, refuses any other ending
// before the write frame runs (no Idempotency-Key needed, no lock taken, nothing stored)
// and runs the chosen action in the frame under the action's own token scope.

namespace corvane {

// One row of a route's table. Suffixes are matched exactly and case-sensitively at the
// end of the target, in table order.
struct ActionSuffix {
    std::string_view suffix;
    int action;  // the route's own action value
    Scope scope;
};

// One action route.
struct ActionRoute {
    std::string_view word;          // "invoice": "POST invoice route requires ... suffix"
    std::string_view target_param;  // "invoice_target": the path parameter and the refusal's field
    std::string_view suffix_list;   // the refusal's list, in its own order
    std::span<const ActionSuffix> suffixes;
    // A route that answers an unknown action as a missing resource: 404 with this code
    // and message instead of the validation error.
    std::string_view unknown_action_code = {};
    std::string_view unknown_action_message = {};
    // A route whose refusal reads otherwise than "POST {word} route requires ... suffix".
    std::string_view refusal_message = {};
};

struct MatchedAction {
    const ActionSuffix* rule;
    std::string id;  // everything before the suffix, untrimmed, possibly empty
};

// The first row whose suffix ends the target; none: 400 "VALIDATION_FAILED" "POST {word}
// route requires {suffix_list} suffix" at the target parameter, or the route's own 404.
MatchedAction match_action_suffix(const ActionRoute& route, std::string_view target);

// The work of one matched action, inside the frame: the caller's own checks come first
// in it (book, then tx.ensure_caller()).
using ActionWork = std::function<WriteResult(Tx& tx, int action, const std::string& id, const nlohmann::json& payload)>;

// The route handler: the suffix match, then the write frame with the scope "POST " +
// collection_path + "/" + the whole target segment, the payload the body ({} without one).
HttpResponse dispatch_action_route(Request& req, const ActionRoute& route, const std::string& collection_path,
                                   const ActionWork& work);

// A GET of one record refuses a target holding a colon, before any database work:
// 400 "VALIDATION_FAILED" "GET {word} route does not accept action suffix" at target_param.
void refuse_get_action_suffix(std::string_view target, std::string_view word, std::string_view target_param);

}  // namespace corvane
