#pragma once

#include <string_view>

namespace zarn_proc_dev {

// What a service is doing, as service.status reports it.
enum class ServiceState {
  created,   // set, and never run since
  starting,  // a run has begun, or waits for the one before it to end, and not every action is healthy yet
  running,   // every action of the run is up and healthy
  stopping,  // the run's processes are being stopped: for a stop, a restart or a failure
  exited,    // stopped, and no process of it is left
  failed,    // the run failed (an action could not start, ended or became unhealthy with no restart left, or a
             // dependency failed), or a process of it could not be stopped
};

// The state's name on the wire: "created", "starting", ...
[[nodiscard]] std::string_view wire_name(ServiceState state);

}  // namespace zarn_proc_dev
