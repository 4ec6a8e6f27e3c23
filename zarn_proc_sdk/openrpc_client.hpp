#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/describe/class.hpp>

#include "zarn_proc_sdk/error.hpp"
#include "zarn_proc_sdk/json_record.hpp"
#include "zarn_proc_sdk/openrpc/transport.hpp"
#include "zarn_proc_sdk/service_records.hpp"

// The typed JSON-RPC 2.0 client of the process manager.
namespace zarn_proc_sdk {

namespace asio = boost::asio;
// The request envelope around a method's params.
template <class Params>
struct JsonRpcRequest {
  std::string jsonrpc;
  std::string method;
  Params params;
  std::uint64_t id = 0;

  BOOST_DESCRIBE_CLASS(JsonRpcRequest, (), (jsonrpc, method, params, id), (), ())
};

struct JsonRpcError {
  std::int64_t code = 0;
  std::string message;
  std::optional<RawJson> data{};

  friend bool operator==(const JsonRpcError&, const JsonRpcError&) = default;
};
ZARN_JSON_RECORD(JsonRpcError, code, message, data)

struct JsonRpcResponse {
  std::string jsonrpc;
  std::optional<RawJson> result{};
  std::optional<JsonRpcError> error{};
  std::uint64_t id = 0;

  friend bool operator==(const JsonRpcResponse&, const JsonRpcResponse&) = default;
};
ZARN_JSON_RECORD(JsonRpcResponse, jsonrpc, result, error, id)

struct ServiceStatusInput {
  std::string name;
  std::optional<std::string> context{};

  friend bool operator==(const ServiceStatusInput&, const ServiceStatusInput&) = default;
};
ZARN_JSON_RECORD(ServiceStatusInput, name, context)

struct ServiceRestartInput {
  std::string name;
  std::optional<std::string> context{};

  friend bool operator==(const ServiceRestartInput&, const ServiceRestartInput&) = default;
};
ZARN_JSON_RECORD(ServiceRestartInput, name, context)

struct ServiceStopInput {
  std::string name;
  std::optional<std::string> context{};
  std::optional<bool> remove_jobs{};

  friend bool operator==(const ServiceStopInput&, const ServiceStopInput&) = default;
};
ZARN_JSON_RECORD(ServiceStopInput, name, context, remove_jobs)

struct ActionSetOutput {
  bool ok = false;

  friend bool operator==(const ActionSetOutput&, const ActionSetOutput&) = default;
};
ZARN_JSON_RECORD(ActionSetOutput, ok)

struct ServiceSetOutput {
  bool ok = false;

  friend bool operator==(const ServiceSetOutput&, const ServiceSetOutput&) = default;
};
ZARN_JSON_RECORD(ServiceSetOutput, ok)

struct ServiceRestartOutput {
  std::int64_t job_id = 0;
  bool ok = false;

  friend bool operator==(const ServiceRestartOutput&, const ServiceRestartOutput&) = default;
};
ZARN_JSON_RECORD(ServiceRestartOutput, job_id, ok)

struct ServiceStopOutput {
  std::int64_t cancelled = 0;
  bool ok = false;

  friend bool operator==(const ServiceStopOutput&, const ServiceStopOutput&) = default;
};
ZARN_JSON_RECORD(ServiceStopOutput, cancelled, ok)

struct ServiceStatusOutput {
  std::optional<std::int64_t> current_run_id{};
  std::optional<std::string> name{};
  std::optional<std::int64_t> pid{};
  std::optional<std::int64_t> restarts{};
  std::optional<std::string> state{};

  friend bool operator==(const ServiceStatusOutput&, const ServiceStatusOutput&) = default;
};
ZARN_JSON_RECORD(ServiceStatusOutput, current_run_id, name, pid, restarts, state)

// The client's view of a transport failure: a Connection or Transport error.
[[nodiscard]] Error client_error_from(openrpc::TransportError error);

template <class T>
using Result = std::expected<T, Error>;

// Calls may overlap; each has its own connection and request id.
//
// With g++ 12, name a params record before co_await-ing a call with it:
// an aggregate temporary inside a co_await expression is miscompiled.
class ProcessManagerClient {
 public:
  explicit ProcessManagerClient(openrpc::RpcTransport transport);

  [[nodiscard]] asio::awaitable<Result<ActionSetOutput>> action_set(ActionSetInput params) const;
  [[nodiscard]] asio::awaitable<Result<ServiceSetOutput>> service_set(ServiceSetInput params) const;
  [[nodiscard]] asio::awaitable<Result<ServiceRestartOutput>> service_restart(ServiceRestartInput params) const;
  [[nodiscard]] asio::awaitable<Result<ServiceStopOutput>> service_stop(ServiceStopInput params) const;
  [[nodiscard]] asio::awaitable<Result<ServiceStatusOutput>> service_status(ServiceStatusInput params) const;

 private:
  template <class Output, class Params>
  asio::awaitable<Result<Output>> call(std::string method, Params params) const;

  openrpc::RpcTransport transport_;
};

}  // namespace zarn_proc_sdk
