// The route index. Every route of the program is one row here, in the order it is tested.
#include "server/config_routes.h"
#include "server/http.h"

namespace quillory {

const std::vector<Route>& get_routes() {
  static const std::vector<Route> table = {
      {Match::Exact, "/api/config", "", false, route_get_config},
  };
  return table;
}

const std::vector<Route>& post_routes() {
  static const std::vector<Route> table = {
      {Match::Exact, "/api/selfdev", "", false, route_set_selfdev},
      {Match::Exact, "/api/permmode", "", false, route_set_permmode},
      {Match::Exact, "/api/model", "", false, route_set_model},
      {Match::Exact, "/api/effort", "", false, route_set_effort},
      {Match::Exact, "/api/timeout", "", false, route_set_timeout},
      {Match::Exact, "/api/concurrency", "", false, route_set_concurrency},
  };
  return table;
}

const std::vector<Route>& ma_get_routes() {
  static const std::vector<Route> table = {};
  return table;
}

const std::vector<Route>& ma_post_routes() {
  static const std::vector<Route> table = {};
  return table;
}

}  // namespace quillory
