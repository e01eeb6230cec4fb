// The engine's routes behind the gate: GET /api/status and the POST controls
// /api/start (with its body validation), /api/stop and /api/emergency-stop.
#pragma once

#include "quilmar/engine/engine.hpp"

#include <boost/json/object.hpp>

namespace quilmar {

boost::json::object status_route(Engine& engine);
// Validates the body in order, then starts; throws RequestError.
boost::json::object start_route(Engine& engine, const boost::json::object& body);
boost::json::object stop_route(Engine& engine);
boost::json::object emergency_stop_route(Engine& engine);

}  // namespace quilmar
