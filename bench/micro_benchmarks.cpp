// The client's own work, without the process manager: writing the requests
// of --start and reading a status response.
#include <benchmark/benchmark.h>

#include "zarn_books/catalogue.hpp"
#include "zarn_proc_sdk/decode_response.hpp"
#include "zarn_proc_sdk/protocol/json_write.hpp"
#include "zarn_proc_sdk/protocol/methods.hpp"

namespace {

using namespace zarn_proc_sdk;

// Each pass builds the definition anew, because the loop below moves the specs and the config out
// of it and a second pass would find them emptied. The time therefore covers building, converting
// and writing.
void write_start_requests(benchmark::State& state) {
  std::uint64_t id = 1;
  for (auto _ : state) {
    auto registration = to_config(zarn_books::build_service_definition("/opt/zarn_books", "/home/u/zarn/var/sockets"));
    std::size_t bytes = 0;
    for (auto& spec : registration.action_specs) {
      const JsonRpcRequest<ActionSetInput> request{
          .jsonrpc = "2.0", .method = "action.set", .params = {.spec = std::move(spec)}, .id = id++};
      bytes += json::to_json(request).size();
    }
    const JsonRpcRequest<ServiceSetInput> request{
        .jsonrpc = "2.0", .method = "service.set", .params = {.config = std::move(registration.config)}, .id = id++};
    bytes += json::to_json(request).size();
    // The summed sizes are handed to the benchmark library, so that the optimizer cannot drop the
    // JSON writing as unused work.
    benchmark::DoNotOptimize(bytes);
  }
}
BENCHMARK(write_start_requests);

// The response text is made once, outside the timed loop, so that only its decoding is measured.
void read_status_response(benchmark::State& state) {
  const std::string response =
      R"({"jsonrpc":"2.0","result":{"current_run_id":1,"name":"zarn_books","pid":4242,"restarts":0,"state":"running"},"id":1})";
  for (auto _ : state) {
    auto status = decode_response<ServiceStatusOutput>(response);
    benchmark::DoNotOptimize(status);
  }
}
BENCHMARK(read_status_response);

}  // namespace

BENCHMARK_MAIN();
