#include "routes/route_table.h"

#include <nlohmann/json.hpp>

#include "error/api_error.h"
#include "routes/backups/backup_locations.h"
#include "state/app_state.h"

namespace corvane {

namespace {

RouteTable build_route_table() {
    RouteTable table;
    for (const auto& op : operation_table()) {
        size_t route = table.router.add(op.route);
        if (route >= table.methods.size()) table.methods.resize(route + 1);
        auto& list = table.methods[route];
        bool known = false;
        for (const auto& reg : list) {
            if (reg.method != op.method) continue;
            known = true;
            // One handler per method and template: a second one is a fault of the table.
            if (reg.operation->handler != op.handler)
                throw std::logic_error(std::string("two handlers for ") + op.method + " " + op.route);
        }
        if (!known) list.push_back({op.method, &op});
    }
    return table;
}

}  // namespace

const Operation* RouteTable::find(size_t route, std::string_view method) const {
    for (const auto& reg : methods[route])
        if (reg.method == method) return reg.operation;
    return nullptr;
}

std::string RouteTable::allow(size_t route) const {
    std::string allow;
    for (const auto& reg : methods[route]) {
        if (!allow.empty()) allow += ",";
        allow += reg.method;
        if (reg.method == "GET") allow += ",HEAD";
    }
    if (!allow.empty()) allow += ",";
    return allow + "OPTIONS";
}

const RouteTable& route_table() {
    static const RouteTable table = build_route_table();
    return table;
}

HttpResponse health(Request& req) {
    // The probe says whether the database can serve: a pool that cannot hand out a
    // connection, a database path that names another file than the one it opened, or a file
    // that reads as damaged (here, reading its schema, or in any request before) answers 503
    // rather than a reassuring ok.
    bool ok = !req.app().database_problem();
    if (ok) {
        try {
            auto conn = req.app().pool->checkout();
            (void)conn->query_int64("SELECT count(*) FROM sqlite_schema");
        } catch (const std::exception&) {
            ok = false;
        }
    }
    nlohmann::ordered_json body;
    body["ok"] = ok;
    body["service"] = "corvane-core";
    body["version"] = "1.1.0";
    body["mode"] = "local-desktop-service";
    // A runtime folder that is not the service's refuses the writes into it, and only those:
    // named here, while the rest of the service serves.
    if (req.app().folders) {
        nlohmann::ordered_json wrong = nlohmann::ordered_json::array();
        for (const RuntimeFolders::Problem& problem : req.app().folders->problems())
            wrong.push_back({{"folder", problem.folder}, {"path", visible_path(problem.path)}, {"problem", problem.reason}});
        if (!wrong.empty()) body["runtime_folder_problems"] = std::move(wrong);
    }
    return json_response(ok ? 200 : 503, body);
}

HttpResponse not_found(Request&) { throw ApiError::not_found("NOT_FOUND", "endpoint not found"); }

}  // namespace corvane
