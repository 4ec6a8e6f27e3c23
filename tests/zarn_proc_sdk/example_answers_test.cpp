// The library's examples against answers that zarn_proc_dev never gives
// (examples_test.sh runs them against zarn_proc_dev itself).
#include <gtest/gtest.h>

#include "support/fake_process_manager.hpp"
#include "support/process.hpp"
#include "support/rpc_messages.hpp"

namespace {

using Status = zarn_proc_sdk::ServiceStatusOutput;
using Stopped = zarn_proc_sdk::ServiceStopOutput;
using Restarted = zarn_proc_sdk::ServiceRestartOutput;
using zarn_proc_sdk::RpcErrorCode;
using zarn_test::on;
namespace methods = zarn_proc_sdk::methods;

using zarn_test::FakeProcessManager;

// unknown_service tells an unknown service from other invalid params by the
// message, not by the code alone.
TEST(UnknownServiceExample, TellsAnUnknownServiceFromOtherInvalidParams) {
  // The directory is declared before the fakes and so outlives them, which keeps the socket path
  // usable for every case.
  zarn_test::TempDir dir;
  const std::string socket = (dir.path() / "pm.sock").string();
  struct Case {
    const char* name;
    zarn_test::Reply reply;
    int exit_status;
    std::string out;
    std::string err;
  };
  // The exit status separates three outcomes: 0 for a known service, 2 for an unknown one and 1
  // for other errors. OtherCode carries the very message of Unknown under another code and still
  // ends with 1, so the example has to look at code and message together.
  const Case cases[] = {
      {"Unknown", zarn_test::rpc_error(RpcErrorCode::InvalidParams, "unknown service: svc"), 2, "svc: not registered\n",
       ""},
      {"OtherInvalidParams",
       zarn_test::rpc_error(RpcErrorCode::InvalidParams, "invalid type: integer `1`, expected a string"), 1, "",
       "RPC error -32602: invalid type: integer `1`, expected a string\n"},
      {"OtherCode", zarn_test::rpc_error(RpcErrorCode::MethodNotFound, "unknown service: svc"), 1, "",
       "RPC error -32601: unknown service: svc\n"},
      {"Known", zarn_test::rpc_result(Status{.state = "running"}), 0, "svc: running\n", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // This fake gives the same reply whatever the request. It is destroyed at the end of the
    // iteration, before the next one is created on the same path.
    FakeProcessManager fake(socket, [reply = c.reply](const auto&) { return reply; });
    const auto result = zarn_test::run_process(UNKNOWN_SERVICE_EXAMPLE, {"svc", socket});
    // Output and errors are compared whole, so a message on the wrong stream fails the case as
    // well.
    EXPECT_EQ(result.exit_status, c.exit_status);
    EXPECT_EQ(result.out, c.out);
    EXPECT_EQ(result.err, c.err);
  }
}

}  // namespace
