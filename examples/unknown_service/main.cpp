// Tells a service that the process manager does not hold from other
// failures, by the values of the error rather than by its text:
//   unknown_service SERVICE [SOCKET]    (the socket found from the environment by default)
//   svc: running                                      exit status 0
//   svc: not registered                               exit status 2 (invalid params: "unknown service: svc")
//   svc: no process manager at /run/.../rpc.sock      exit status 3 (no such socket file)
//   <the error's text>                                exit status 1 (anything else, other invalid params too)
#include <iostream>
#include <string>
#include <system_error>
#include <utility>

#include <zarn_proc_sdk/blocking_client.hpp>
#include <zarn_proc_sdk/protocol/socket_location.hpp>

namespace sdk = zarn_proc_sdk;

int main(int argc, char** argv) {
  if (argc < 2) {
    std::cerr << "usage: unknown_service SERVICE [SOCKET]\n";
    return 64;
  }
  const std::string service = argv[1];
  const std::string socket_path = argc > 2 ? argv[2] : sdk::default_socket_path();
  auto client = sdk::BlockingClient::connect(socket_path);
  if (!client) {
    if (client.error().os_error() == std::errc::no_such_file_or_directory) {
      std::cout << service << ": no process manager at " << socket_path << '\n';
      return 3;
    }
    std::cerr << client.error() << '\n';
    return 1;
  }
  auto status = client->service_status(service);
  if (!status) {
    // zarn_proc and zarn_proc_dev refuse a service they do not hold as invalid
    // params, with a message of their own; other invalid params are other faults.
    const sdk::Error& error = status.error();
    if (error.rpc_code() == std::to_underlying(sdk::RpcErrorCode::InvalidParams) &&
        error.rpc_message().starts_with("unknown service")) {
      std::cout << service << ": not registered\n";
      return 2;
    }
    std::cerr << status.error() << '\n';
    return 1;
  }
  std::cout << service << ": " << status->state.value_or("no state") << '\n';
  return 0;
}
