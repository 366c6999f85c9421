/*
 * Routes a POST whose last path segment is a record id plus an action suffix.
 * dispatch_action_route has match_action_suffix cut the target into a table row and an id, then
 * gives the row's scope to the idempotent write frame and, inside it, the row's action and the id
 * to the caller's work. A separate check refuses GET targets that hold a colon.
 */
#include "routes/native_v1/request_frame/action_suffixes.h"

#include "error/api_error.h"
#include "routes/native_v1/request_frame/payload_readers.h"

namespace corvane {

MatchedAction match_action_suffix(const ActionRoute& route, std::string_view target) {
    // The first match wins, so a suffix that ends another must stand after it in the table.
    // "inv-7:void" with ":void" gives the id "inv-7"; ":void" alone gives an empty id.
    for (const ActionSuffix& rule : route.suffixes)
        if (target.ends_with(rule.suffix))
            return MatchedAction{&rule, std::string(target.substr(0, target.size() - rule.suffix.size()))};
    if (!route.unknown_action_code.empty())
        throw ApiError::not_found(std::string(route.unknown_action_code), std::string(route.unknown_action_message));
    if (!route.refusal_message.empty())
        throw validation_failed(std::string(route.refusal_message), std::string(route.target_param));
    throw validation_failed("POST " + std::string(route.word) + " route requires " + std::string(route.suffix_list) +
                                " suffix",
                            std::string(route.target_param));
}

HttpResponse dispatch_action_route(Request& req, const ActionRoute& route, const std::string& collection_path,
                                   const ActionWork& work) {
    const std::string& target = req.param(route.target_param);
    // Decided before the frame: an unknown action takes no lock and reads no header.
    const MatchedAction matched = match_action_suffix(route, target);
    // The suffix stays in this string, so two actions on one record have different frame scopes.
    return idempotent_json_write(req, "POST " + collection_path + "/" + target, matched.rule->scope,
                                 [&](Tx& tx) -> WriteResult {
                                     return work(tx, matched.rule->action, matched.id, request_payload(req));
                                 });
}

void refuse_get_action_suffix(std::string_view target, std::string_view word, std::string_view target_param) {
    if (target.find(':') != std::string_view::npos)
        throw validation_failed("GET " + std::string(word) + " route does not accept action suffix",
                                std::string(target_param));
}

}  // namespace corvane
