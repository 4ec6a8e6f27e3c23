/*
 * Checks what an Error says and what it carries. The text is for people: it gains a prefix for the
 * kind, the context of each wrapping and escapes for line breaks. The values beside it, such as
 * codes, the peer's message and the failed state, are for callers and must come through wrapping
 * unchanged. The parameterized cases build one error of each sort and compare both sides, and the
 * remaining tests cover raw peer text, streams, fmt and the names of the enumerators.
 */
#include <cerrno>
#include <sstream>
#include <system_error>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/cases.hpp"
#include "support/error_values.hpp"
#include "support/rpc_messages.hpp"
#include "zarn_proc_sdk/error.hpp"

namespace {

using zarn_test::PrintTo;

using zarn_proc_sdk::Error;
using zarn_proc_sdk::OperationFailure;
using zarn_proc_sdk::RpcClientError;
using zarn_proc_sdk::RpcErrorCode;
using zarn_test::code_of;
using zarn_test::ErrorValues;
using zarn_test::values_of;

struct ErrorCase {
  const char* name;
  Error error;
  std::string text;
  // A case names just the values its error carries, and the other fields keep their defaults. The
  // plain error carries none, hence its empty braces.
  ErrorValues values;
};

class Errors : public testing::TestWithParam<ErrorCase> {};

// Each error tells its values, and wrapping, once or twice, changes its text alone.
TEST_P(Errors, KeepTheirValuesWhenWrapped) {
  const auto& c = GetParam();
  EXPECT_EQ(c.error.text(), c.text);
  EXPECT_EQ(values_of(c.error), c.values);
  // The context added last comes first in the text, so the order of the two calls is visible in
  // "outer: inner: ".
  const Error wrapped = c.error.within("inner").within("outer");
  EXPECT_EQ(wrapped.text(), "outer: inner: " + c.text);
  EXPECT_EQ(values_of(wrapped), c.values);
}

// The kind decides the prefix, and an RPC error puts its code there and adds "(data: ...)" if it
// has data. Errors made by Error::operation have no prefix and no kind. ExchangeOverItsLimit has
// both a kind and an operation failure, so a caller can recognise the timeout without losing the
// information that the transport failed. OS errors are built from errno values and expected as
// portable std::errc values.
INSTANTIATE_TEST_SUITE_P(
    Kinds, Errors,
    testing::Values(
        ErrorCase{"Plain", Error("no event loop"), "no event loop", {}},
        ErrorCase{"KindAlone",
                  Error(RpcClientError::Serialization, "bad"),
                  "Serialization error: bad",
                  {.kind = RpcClientError::Serialization}},
        ErrorCase{"OsError",
                  Error(RpcClientError::Connection, "Failed to connect to /x: No such file or directory (os error 2)",
                        std::error_code(ENOENT, std::system_category())),
                  "Connection error: Failed to connect to /x: No such file or directory (os error 2)",
                  {.kind = RpcClientError::Connection, .os_error = std::errc::no_such_file_or_directory}},
        ErrorCase{"HttpStatus",
                  Error(RpcClientError::Transport, "HTTP 404 Not Found from /rpc: gone", {}, 404),
                  "Transport error: HTTP 404 Not Found from /rpc: gone",
                  {.kind = RpcClientError::Transport, .http_status = 404}},
        ErrorCase{"RpcWithData",
                  Error::rpc(code_of(RpcErrorCode::InvalidParams), "unknown service: x", R"({"name":"x"})"),
                  R"(RPC error -32602: unknown service: x (data: {"name":"x"}))",
                  {.kind = RpcClientError::Rpc,
                   .rpc_code = code_of(RpcErrorCode::InvalidParams),
                   .rpc_message = "unknown service: x",
                   .rpc_data = R"({"name":"x"})"}},
        ErrorCase{"RpcWithoutData",
                  Error::rpc(code_of(RpcErrorCode::MethodNotFound), "Method not found", std::nullopt),
                  "RPC error -32601: Method not found",
                  {.kind = RpcClientError::Rpc,
                   .rpc_code = code_of(RpcErrorCode::MethodNotFound),
                   .rpc_message = "Method not found"}},
        ErrorCase{"Timeout",
                  Error::operation(OperationFailure::Timeout, "svc: stop timeout (1500ms)"),
                  "svc: stop timeout (1500ms)",
                  {.failure = OperationFailure::Timeout}},
        ErrorCase{"FailedState",
                  Error::operation(OperationFailure::FailedState, "svc: stop failed \u2014 state 'error'", "error"),
                  "svc: stop failed \u2014 state 'error'",
                  {.failure = OperationFailure::FailedState, .failed_state = "error"}},
        ErrorCase{"ExchangeOverItsLimit",
                  Error(RpcClientError::Transport, "Request failed: timed out after 5s",
                        std::error_code(ETIMEDOUT, std::system_category()), std::nullopt, OperationFailure::Timeout),
                  "Transport error: Request failed: timed out after 5s",
                  {.kind = RpcClientError::Transport,
                   .os_error = std::errc::timed_out,
                   .failure = OperationFailure::Timeout}},
        ErrorCase{"Cancelled",
                  Error::cancelled(),
                  "cancelled",
                  {.os_error = std::errc::operation_canceled, .failure = OperationFailure::Cancelled}}),
    zarn_test::case_name);

// A peer's line breaks are escaped in the text, and handed on as they came.
TEST(ErrorValues, ArePeerTextsAsTheyCame) {
  // The message holds a real line break, the data a backslash followed by the letter n. In the
  // text the first becomes those same two characters and the second stays as it is, so both look
  // alike there; the accessors still tell them apart. The context's own line break is escaped too.
  const Error rpc = Error::rpc(1, "two\nlines", "\"a\\nb\"").within("ctx\n");
  EXPECT_EQ(rpc.text(), R"(ctx\n: RPC error 1: two\nlines (data: "a\nb"))");
  EXPECT_EQ(rpc.rpc_message(), "two\nlines");
  EXPECT_EQ(rpc.rpc_data(), "\"a\\nb\"");
  // The state is passed twice, once inside the message and once by itself. The first copy is
  // escaped for the text, the second is returned with its line break.
  const Error state =
      Error::operation(OperationFailure::FailedState, "svc: startup failed \u2014 state 'x\ny'", "x\ny");
  EXPECT_EQ(state.text(), "svc: startup failed \u2014 state 'x\\ny'");
  EXPECT_EQ(state.failed_state(), "x\ny");
}

TEST(ErrorPrinting, ShowsTheText) {
  // An error of kind Rpc that is built without a code reads "RPC error: x", with no number before
  // the colon as Error::rpc would put there.
  const Error error = Error(RpcClientError::Rpc, "x").within("step");
  std::ostringstream out;
  out << error;
  EXPECT_EQ(out.str(), "step: RPC error: x");
  EXPECT_EQ(fmt::format("[{}]", error), "[step: RPC error: x]");
  // The width applies to the finished text: "short" has 5 characters, so 15 spaces fill the field
  // of 20.
  EXPECT_EQ(fmt::format("[{:>20}]", Error("short")), "[               short]");
}

TEST(ErrorPrinting, NamesEveryEnumerator) {
  // The loops below see just what these two tables list, so a new enumerator has to be added here
  // by hand to be checked.
  const std::pair<RpcClientError, std::string_view> kinds[] = {{RpcClientError::Connection, "Connection"},
                                                               {RpcClientError::Serialization, "Serialization"},
                                                               {RpcClientError::Deserialization, "Deserialization"},
                                                               {RpcClientError::Transport, "Transport"},
                                                               {RpcClientError::Rpc, "Rpc"},
                                                               {RpcClientError::InvalidResponse, "InvalidResponse"}};
  const std::pair<OperationFailure, std::string_view> failures[] = {
      {OperationFailure::Timeout, "Timeout"},
      {OperationFailure::FailedState, "FailedState"},
      {OperationFailure::Cancelled, "Cancelled"},
      {OperationFailure::ReporterFailed, "ReporterFailed"},
      {OperationFailure::InvalidArgument, "InvalidArgument"}};
  // By name, on a stream and in fmt alike, with a string's options.
  const auto shown = [](auto value) {
    std::ostringstream out;
    out << value;
    EXPECT_EQ(fmt::format("{}", value), out.str());
    // The longest names listed have 15 characters, so a width of 16 pads each of them by at least
    // one space, and a formatter that ignored its options would fail here.
    EXPECT_EQ(fmt::format("{:>16}", value), fmt::format("{:>16}", out.str()));
    return out.str();
  };
  for (const auto& [kind, name] : kinds) {
    EXPECT_EQ(zarn_proc_sdk::to_string(kind), name);
    EXPECT_EQ(shown(kind), name);
  }
  for (const auto& [failure, name] : failures) {
    EXPECT_EQ(zarn_proc_sdk::to_string(failure), name);
    EXPECT_EQ(shown(failure), name);
  }
}

}  // namespace
