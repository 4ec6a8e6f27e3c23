// The client's own work, without the process manager: writing the requests
// of --start and reading a status response.
#include <benchmark/benchmark.h>

#include "zarn_books/catalogue.hpp"
#include "zarn_proc_sdk/decode_response.hpp"
#include "zarn_proc_sdk/protocol/envelope.hpp"
#include "zarn_proc_sdk/protocol/json_write.hpp"
#include "zarn_proc_sdk/protocol/methods.hpp"

namespace {

using namespace zarn_proc_sdk;

// Each iteration does the whole job of a start, from the service definition to the text of its
// last request. Adding up the sizes and handing the sum to DoNotOptimize keeps the serialised
// strings from being dropped as unused work.
void write_start_requests(benchmark::State& state) {
  std::uint64_t id = 1;
  for (auto _ : state) {
    // Built anew in each iteration, because the specs and the config are moved out of it below; a
    // second pass over the same object would serialise moved-from values.
    auto registration = to_config(zarn_books::build_service_definition("/opt/zarn_books", "/home/u/zarn/var/sockets"));
    std::size_t bytes = 0;
    for (auto& spec : registration.action_specs) {
      const JsonRpcRequest<ActionSetInput> request{.jsonrpc = std::string(jsonrpc_version),
                                                   .method = std::string(methods::action_set.name),
                                                   .params = {.spec = std::move(spec)},
                                                   .id = id++};
      bytes += json::to_json(request).size();
    }
    const JsonRpcRequest<ServiceSetInput> request{.jsonrpc = std::string(jsonrpc_version),
                                                  .method = std::string(methods::service_set.name),
                                                  .params = {.config = std::move(registration.config)},
                                                  .id = id++};
    bytes += json::to_json(request).size();
    benchmark::DoNotOptimize(bytes);
  }
}
BENCHMARK(write_start_requests);

void read_status_response(benchmark::State& state) {
  const ServiceStatusOutput running{
      .current_run_id = 1, .name = "zarn_books", .pid = 4242, .restarts = 0, .state = "running"};
  // Written once, before the timed loop, so that decoding alone is measured. The status is
  // serialised first and then set into the envelope as raw JSON, which gives the nested form
  // decode_response reads.
  const std::string response = json::to_json(
      JsonRpcResponse{.jsonrpc = std::string(jsonrpc_version), .result = RawJson{json::to_json(running)}, .id = 1});
  for (auto _ : state) {
    auto status = decode_response<ServiceStatusOutput>(response);
    benchmark::DoNotOptimize(status);
  }
}
BENCHMARK(read_status_response);

}  // namespace

BENCHMARK_MAIN();
