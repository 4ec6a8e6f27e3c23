#pragma once

#include <utility>

#include "zarn_proc_sdk/error.hpp"
#include "zarn_proc_sdk/openrpc/transport.hpp"

namespace zarn_proc_sdk::detail {

// What a ProcessManagerClient holds: the transport to its process manager.
class ClientCore {
 public:
  explicit ClientCore(openrpc::RpcTransport transport) : transport_(std::move(transport)) {}

  [[nodiscard]] const openrpc::RpcTransport& transport() const { return transport_; }

 private:
  openrpc::RpcTransport transport_;
};

// The client's error for a failure of the transport: of kind `Connection`
// or `Transport` as the transport's, showing its text behind the kind's
// prefix, with its OS error and HTTP status; an exchange over its limit is
// also `OperationFailure::Timeout`, and a cancelled one Error::cancelled().
[[nodiscard]] Error client_error_from(openrpc::TransportError error);

}  // namespace zarn_proc_sdk::detail
