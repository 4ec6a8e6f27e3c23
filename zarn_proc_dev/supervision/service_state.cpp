#include "zarn_proc_dev/supervision/service_state.hpp"

namespace zarn_proc_dev {

std::string_view wire_name(ServiceState state) {
  switch (state) {
    case ServiceState::created: return "created";
    case ServiceState::starting: return "starting";
    case ServiceState::running: return "running";
    case ServiceState::stopping: return "stopping";
    case ServiceState::exited: return "exited";
    case ServiceState::failed: return "failed";
  }
  return "failed";
}

}  // namespace zarn_proc_dev
