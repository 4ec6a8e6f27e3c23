#pragma once

#include <string>

namespace zarn_proc_dev {

// Why the supervisor refuses a request. The server says it to the client in
// words of its protocol.
enum class RefusalReason {
  unknown_service,  // no service has the name asked for
  shutting_down,    // the manager is ending, and starts nothing more
  invalid_spec,     // the spec holds a value that the manager cannot act on
  limit_reached,    // what is registered would pass one of the limits
};

// A refused request: why, and what it is about (the name asked for, the
// field and what is wrong with it, the limit); empty for shutting_down.
struct Refusal {
  RefusalReason reason;
  std::string detail;
};

}  // namespace zarn_proc_dev
