/*
 * Runs zarn_books with --start and --stop against a fake process manager and checks the requests
 * it sends, their order and content, and the lines and status it ends with. by_method turns lists
 * of replies per RPC method into the fake's script, so states such as "starting" and "running"
 * play out a service over successive polls. A start sends three action.set requests, service.set
 * and service.restart, then polls the status. A stop asks for the status first, sends service.stop
 * unless the service counts as stopped already, and then polls. Cases that have to run into a
 * time-out use the driver with limits of 3 s instead of the program itself.
 */
#include <csignal>
#include <filesystem>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/cases.hpp"
#include "support/fake_process_manager.hpp"
#include "support/process.hpp"
#include "support/rpc_messages.hpp"

namespace {

using zarn_test::PrintTo;

using testing::ElementsAre;
using zarn_proc_sdk::RpcErrorCode;
using zarn_test::by_method;
using zarn_test::FakeProcessManager;
using zarn_test::on;
using zarn_test::ProcessOptions;
using zarn_test::ProcessResult;
using zarn_test::Reply;
using zarn_test::rpc_error;
using zarn_test::rpc_request;
using zarn_test::rpc_result;
namespace methods = zarn_proc_sdk::methods;

// The methods by their wire names, as the fake records them.
const std::string action_set(methods::action_set.name);
const std::string service_set(methods::service_set.name);
const std::string service_restart(methods::service_restart.name);
const std::string service_stop(methods::service_stop.name);
const std::string service_status(methods::service_status.name);

// A successful status answer with `name` as the state, taken literally, so "RUNNING" and "running"
// are different answers. The fixed pid is the one that the start's output shows as Some(4321).
Reply state(std::string_view name) {
  return rpc_result(zarn_proc_sdk::ServiceStatusOutput{.pid = 4321, .state = std::string(name)});
}

// A request exactly as zarn_books sends it, written out byte for byte:
// StartRegistersEverythingThenWaitsUntilRunning holds the wire with it.
std::string wire_request(std::string_view method, std::string_view params_json, std::size_t id) {
  // Doubled braces stand for single ones in the result, and `params_json` goes in as it is, so it
  // must already be JSON. The method "service.stop" with "{}" and 2 gives
  // {"jsonrpc":"2.0","method":"service.stop","params":{},"id":2}.
  return fmt::format(R"({{"jsonrpc":"2.0","method":"{}","params":{},"id":{}}})", method, params_json, id);
}

// Gives each test its own socket path and a way to run one option of the program. The
// parameterised suites below build on it, so they share the same environment.
class Commands : public testing::Test {
 protected:
  std::string socket() const { return (dir_.path() / "pm.sock").string(); }

  // Runs the program; with short limits (start 3 s, stop 3 s) through the test driver. They
  // leave room for a slow machine before a failure that is expected sooner turns into a timeout.
  ProcessResult run(const std::string& option, std::map<std::string, std::optional<std::string>> env = {},
                    bool short_limits = false) {
    // `env` wins over the defaults below, while the short limits win over `env`.
    ProcessOptions options;
    options.env = std::move(env);
    options.env.try_emplace("ZARN_PROC_SOCKET", socket());
    // A key that maps to an empty optional counts as present, so a test can keep this default out
    // and have the variable unset instead.
    options.env.try_emplace("ZARN_SOCKET_DIR", "/run/zb");
    if (short_limits) {
      options.env["TEST_START_TIMEOUT_S"] = "3";
      options.env["TEST_STOP_TIMEOUT_S"] = "3";
    }
    // The limits and the driver go together: the variables are set only for runs of the driver.
    return zarn_test::run_process(short_limits ? ZARN_BOOKS_DRIVER : ZARN_BOOKS_BINARY, {option}, options);
  }

  // The recorded requests as method names, in the order of their arrival. In the tests
  // `methods(fake)` means this function, while `methods::` still finds the namespace alias,
  // because a name before `::` is looked up without regard to functions.
  static std::vector<std::string> methods(const FakeProcessManager& fake) {
    std::vector<std::string> found;
    for (const auto& exchange : fake.requests()) found.push_back(zarn_test::method_of(exchange));
    return found;
  }

  zarn_test::TempDir dir_;
};

// Builds the params of one action.set request as JSON text. Beware of the order: `stop_ms` comes
// before `start_ms` here, but the start limit comes first in the text.
std::string expected_action(std::string_view name, std::string_view filter, std::string_view socket_file,
                            std::string_view socket_dir, std::int64_t stop_ms, std::int64_t start_ms,
                            bool health_check) {
  // The registered scripts point to programs in the folder of zarn_books itself, so the expected
  // path is derived from the tested binary.
  const std::string bin_dir = std::filesystem::path(ZARN_BOOKS_BINARY).parent_path().string();
  // The folder "/run/zb" and the file "rpc.sock" give "/run/zb/zarn_books/rpc.sock". The same path
  // is used for the health check and for kill_other.
  const std::string socket = fmt::format("{}/zarn_books/{}", socket_dir, socket_file);
  // The fragment carries its own trailing comma, so that leaving it out still gives valid JSON
  // between "env" and "interpreter".
  const std::string health =
      health_check ? fmt::format(R"("health_checks":[{{"action":"{}","health_check_policy":{{"interval_ms":2000,)"
                                 R"("retries":3,"start_period_ms":5000,"timeout_ms":5000}},"openrpc_socket":"{}"}}],)",
                                 name, socket)
                   : "";
  // The keys are in alphabetical order on each level, and the comparison is by bytes. A new key
  // has to go into its sorted place, and the arguments below must follow the placeholders, where
  // `name` is used twice.
  return fmt::format(
      R"({{"spec":{{"env":{{"ZARN_LOG":"{}"}},{}"interpreter":"exec","is_process":true,"kill_other":{{"socket":["{}"]}},)"
      R"("name":"{}","retry_policy":{{"backoff":true,"delay_ms":2000,"max_attempts":5,"max_delay_ms":60000,)"
      R"("start_timeout_ms":{}}},"script":"{}/{} serve","stop_signal":"SIGTERM","stop_timeout_ms":{}}}}})",
      filter, health, socket, name, start_ms, bin_dir, name, stop_ms);
}

TEST_F(Commands, StartRegistersEverythingThenWaitsUntilRunning) {
  // Two states make two polls: "starting" keeps the wait going and "running" ends it. The other
  // methods have no entry here and get the answers that by_method has for them.
  FakeProcessManager fake(socket(), by_method({on(methods::service_status, {state("starting"), state("running")})}));
  const auto result = run("--start");
  EXPECT_EQ(result.out, "zarn_books started (pid: Some(4321))\nzarn_books started successfully\n");
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(result.exit_status, 0);

  const auto requests = fake.requests();
  // The order is part of the check: the actions come before the service that lists them, and the
  // service is set before it is restarted.
  EXPECT_THAT(methods(fake), ElementsAre(action_set, action_set, action_set, service_set, service_restart,
                                         service_status, service_status));
  // The next lines index the first five requests, so the test must stop when fewer have come.
  ASSERT_GE(requests.size(), 5u);
  // The process manager receives exactly these bytes: the contract with it,
  // written out here rather than by the protocol's writer.
  EXPECT_EQ(requests[0].body, wire_request("action.set",
                                           expected_action("zarn_books_server", "zarn_books=info,warn", "rpc.sock",
                                                           "/run/zb", 10000, 60000, true),
                                           1));
  // Unlike the server, the two web programs have no health check and shorter limits: 5000 ms to
  // stop and 30000 ms to start, against 10000 and 60000.
  EXPECT_EQ(requests[1].body, wire_request("action.set",
                                           expected_action("zarn_books_ui", "zarn_books_ui=info,warn", "ui.sock",
                                                           "/run/zb", 5000, 30000, false),
                                           2));
  // The socket file is "web_admin.sock", not a name formed from the action's name as one might
  // expect.
  EXPECT_EQ(requests[2].body, wire_request("action.set",
                                           expected_action("zarn_books_admin", "zarn_books_admin=info,warn",
                                                           "web_admin.sock", "/run/zb", 5000, 30000, false),
                                           3));
  // The bytes E2 80 94 are the dash U+2014 in UTF-8, sent as they are and not as a JSON escape.
  // The three action names must be the ones registered just before.
  EXPECT_EQ(requests[3].body,
            wire_request("service.set",
                         "{\"config\":{\"context_name\":\"core\",\"service\":{\"actions\":[\"zarn_books_server\","
                         "\"zarn_books_ui\",\"zarn_books_admin\"],\"class\":\"user\",\"dependencies\":{\"requires\":["
                         "\"zarn_embedder\"]},\"description\":\"Zarn Books \xE2\x80\x94 document collection management "
                         "with AI processing\",\"name\":\"zarn_books\",\"status\":\"start\"}}}",
                         4));
  // The ids go on counting through the whole run: index 4 is service.restart with id 5, and the
  // two polls at indexes 5 and 6 have the ids 6 and 7.
  for (std::size_t i = 4; i < requests.size(); ++i) {
    EXPECT_EQ(requests[i].body,
              wire_request(i == 4 ? "service.restart" : "service.status", R"({"name":"zarn_books"})", i + 1));
  }
}

TEST_F(Commands, StartTakesSocketDirectoryFromHome) {
  FakeProcessManager fake(socket(), by_method({}));
  // The empty optional takes away the folder that `run` would set, so the program has to derive it
  // from HOME: "/home/u" becomes "/home/u/zarn/var/sockets".
  const auto result = run("--start", {{"ZARN_SOCKET_DIR", std::nullopt}, {"HOME", "/home/u"}});
  EXPECT_EQ(result.exit_status, 0);
  const auto requests = fake.requests();
  ASSERT_GE(requests.size(), 3u);
  // One action is enough to see the folder. The expected text is made by the protocol's own writer
  // this time, since the exact bytes are held by the test before.
  EXPECT_EQ(requests[1].body, rpc_request(action_set,
                                          expected_action("zarn_books_ui", "zarn_books_ui=info,warn", "ui.sock",
                                                          "/home/u/zarn/var/sockets", 5000, 30000, false),
                                          2));
}

// One row of CommandFailures, used for both options. The replies drive the program into a failure,
// and the row says which line it writes and how far it got.
struct FailureCase {
  const char* name;
  const char* option;
  // Only the methods that matter for the row; the others are answered by by_method as usual.
  std::vector<zarn_test::MethodReplies> replies;
  // Without the final line feed, which the test adds.
  std::string line;
  std::vector<std::string> methods;  // what the process manager received
  bool more_polls = false;           // a wait may poll again before it times out
};

class CommandFailures : public Commands, public testing::WithParamInterface<FailureCase> {};

// Standard output must stay empty: a command that fails must not have announced any success on the
// way.
TEST_P(CommandFailures, WriteTheirLineAndExitOne) {
  const auto& c = GetParam();
  FakeProcessManager fake(socket(), by_method(c.replies));
  // Short limits for all rows, so that those which end in a time-out take about 3 s.
  const auto result = run(c.option, {}, true);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, c.line + "\n");
  EXPECT_EQ(result.exit_status, 1);
  auto received = methods(fake);
  // How many polls fit into the limit depends on the machine. With 7 methods in the row and 9
  // received, the last two must both be service.status and are then cut off, so that the exact
  // comparison below still works.
  if (c.more_polls) {
    // Without this, a shorter list would make the iterator below run past the end.
    ASSERT_GE(received.size(), c.methods.size());
    EXPECT_THAT(std::vector(received.begin() + c.methods.size(), received.end()), testing::Each(service_status));
    received.resize(c.methods.size());
  }
  // Compares number and order, so a request sent after the failure is caught as well.
  EXPECT_EQ(received, c.methods);
}

// What a start sends before its first poll. Rows that fail earlier write out their shorter lists.
const std::vector<std::string> registered = {action_set, action_set, action_set, service_set, service_restart};

// Takes `first` by value and returns the longer copy, so `registered` keeps its five entries. With
// {service_status} added, the result has six.
std::vector<std::string> then(std::vector<std::string> first, std::initializer_list<std::string> more) {
  first.insert(first.end(), more);
  return first;
}

// Each step's failure ends the start at once: SecondActionRefused accepts the first action and
// refuses the second, so the third is not sent. In RestartRefused the answer lacks `job_id` and
// counts as a failure despite its "ok". The states "failed" and "error" end the wait on the poll
// that shows them. "RUNNING" is not "running", since states are compared with their case, so that
// row waits until the 3 s are over.
INSTANTIATE_TEST_SUITE_P(
    Start, CommandFailures,
    testing::Values(
        FailureCase{"SecondActionRefused",
                    "--start",
                    {on(methods::action_set, {rpc_result(zarn_proc_sdk::ActionSetOutput{.ok = true}),
                                              rpc_error(RpcErrorCode::InvalidParams, "bad spec")})},
                    "Failed to start zarn_books: action_set failed for zarn_books_ui: RPC error -32602: bad spec",
                    {action_set, action_set}},
        FailureCase{"ServiceRefused",
                    "--start",
                    {on(methods::service_set, {zarn_test::http_reply(500, "Oops", "disk full")})},
                    "Failed to start zarn_books: service_set failed for zarn_books: Transport error: HTTP 500 "
                    "Internal Server Error from /rpc: disk full",
                    {action_set, action_set, action_set, service_set}},
        FailureCase{"RestartRefused",
                    "--start",
                    {on(methods::service_restart, {rpc_result(R"({"ok":true})")})},
                    "Failed to start zarn_books: service_restart failed for zarn_books: Deserialization error: Failed "
                    "to deserialize result: missing field `job_id`",
                    registered},
        FailureCase{"StatusFails",
                    "--start",
                    {on(methods::service_status, {rpc_error(-32000, "lost")})},
                    "Failed to start zarn_books: service_status failed: RPC error -32000: lost",
                    then(registered, {service_status})},
        FailureCase{"StartupFailed",
                    "--start",
                    {on(methods::service_status, {state("starting"), state("failed")})},
                    "Failed to start zarn_books: zarn_books: startup failed \u2014 state 'failed'",
                    then(registered, {service_status, service_status})},
        FailureCase{"StartupError",
                    "--start",
                    {on(methods::service_status, {state("error")})},
                    "Failed to start zarn_books: zarn_books: startup failed \u2014 state 'error'",
                    then(registered, {service_status})},
        FailureCase{"StartupTimeout",
                    "--start",
                    {on(methods::service_status, {state("RUNNING")})},
                    "Failed to start zarn_books: zarn_books: startup timeout (3s)",
                    then(registered, {service_status, service_status}),
                    true}),
    zarn_test::case_name);

// The first status request and the later polls have different messages: only the first one says
// "for zarn_books". Each row that gets past it has exactly one service.stop, sent before the
// polls. The line of PollFails ends in a blank after "/rpc: " because the peer's body is empty.
INSTANTIATE_TEST_SUITE_P(
    Stop, CommandFailures,
    testing::Values(
        FailureCase{
            "FirstStatusFails",
            "--stop",
            {on(methods::service_status, {rpc_error(RpcErrorCode::InvalidParams, "unknown service")})},
            "Failed to stop zarn_books: service_status failed for zarn_books: RPC error -32602: unknown service",
            {service_status}},
        FailureCase{"StopRefused",
                    "--stop",
                    {on(methods::service_status, {state("running")}),
                     on(methods::service_stop, {rpc_error(RpcErrorCode::MethodNotFound, "Method not found")})},
                    "Failed to stop zarn_books: service_stop failed for zarn_books: RPC error -32601: Method not found",
                    {service_status, service_stop}},
        FailureCase{"StopFailed",
                    "--stop",
                    {on(methods::service_status, {state("running"), state("failed")})},
                    "Failed to stop zarn_books: zarn_books: stop failed \u2014 state 'failed'",
                    {service_status, service_stop, service_status}},
        FailureCase{"StopError",
                    "--stop",
                    {on(methods::service_status, {state("running"), state("error")})},
                    "Failed to stop zarn_books: zarn_books: stop failed \u2014 state 'error'",
                    {service_status, service_stop, service_status}},
        FailureCase{
            "PollFails",
            "--stop",
            {on(methods::service_status, {state("running"), state("stopping"), zarn_test::http_reply(502, "x", "")})},
            "Failed to stop zarn_books: service_status failed: Transport error: HTTP 502 Bad Gateway from /rpc: ",
            {service_status, service_stop, service_status, service_status}},
        // "Exited" is not "exited": the stop is sent and never seen to end.
        FailureCase{"CapitalisedStateTimesOut",
                    "--stop",
                    {on(methods::service_status, {state("Exited")})},
                    "Failed to stop zarn_books: zarn_books: stop timeout (3s)",
                    {service_status, service_stop, service_status, service_status},
                    true}),
    zarn_test::case_name);

// One row of StopSuccesses: the states reported one after another, and the answers to
// service.stop, where an empty list leaves them to by_method.
struct StopCase {
  const char* name;
  std::vector<Reply> statuses;
  std::vector<Reply> stops;
  std::string out;
  std::vector<std::string> methods;
};

class StopSuccesses : public Commands, public testing::WithParamInterface<StopCase> {};

// Uses the program itself with its normal limits, as none of these rows should come near a
// time-out.
TEST_P(StopSuccesses, PrintTheirLines) {
  const auto& c = GetParam();
  FakeProcessManager fake(socket(),
                          by_method({on(methods::service_status, c.statuses), on(methods::service_stop, c.stops)}));
  const auto result = run("--stop");
  EXPECT_EQ(result.out, c.out);
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(result.exit_status, 0);
  EXPECT_EQ(methods(fake), c.methods);
  const auto requests = fake.requests();
  // The loop indexes `c.methods` by the number of requests, so both must have the same size.
  ASSERT_EQ(requests.size(), c.methods.size());
  for (std::size_t i = 0; i < requests.size(); ++i) {
    // Status and stop requests take the same params, and the ids count from 1 across both methods.
    EXPECT_EQ(requests[i].body, rpc_request(c.methods[i], R"({"name":"zarn_books"})", i + 1));
  }
}

// The first line tells whether a stop was sent or the service was found stopped; the second is the
// same in both cases.
const std::string stopped = "zarn_books stopped\nzarn_books stopped successfully\n";
const std::string already = "zarn_books is already stopped\nzarn_books stopped successfully\n";

// "created" is judged by when it appears. In the first answer it counts as stopped, so no stop is
// sent; during the wait it does not end the polling, and neither does an answer without a state.
// "halted" and "exited" count in both places. An answer with ok = false to the stop itself is no
// failure: the program goes on to poll, and the state decides.
INSTANTIATE_TEST_SUITE_P(
    Rows, StopSuccesses,
    testing::Values(StopCase{"RunningThenExited",
                             {state("running"), state("exited")},
                             {},
                             stopped,
                             {service_status, service_stop, service_status}},
                    StopCase{"AlreadyHalted", {state("halted")}, {}, already, {service_status}},
                    StopCase{"AlreadyExited", {state("exited")}, {}, already, {service_status}},
                    StopCase{"CreatedCountsAsStoppedBefore", {state("created")}, {}, already, {service_status}},
                    StopCase{"NoStateSendsTheStop",
                             {rpc_result(zarn_proc_sdk::ServiceStatusOutput{}), state("halted")},
                             {},
                             stopped,
                             {service_status, service_stop, service_status}},
                    StopCase{"CreatedAndNoStateAreWaitedThrough",
                             {state("running"), state("created"), rpc_result(zarn_proc_sdk::ServiceStatusOutput{}),
                              state("exited")},
                             {},
                             stopped,
                             {service_status, service_stop, service_status, service_status, service_status}},
                    StopCase{"RefusedStopStillWaits",
                             {state("running"), state("exited")},
                             {rpc_result(zarn_proc_sdk::ServiceStopOutput{.cancelled = 0, .ok = false})},
                             stopped,
                             {service_status, service_stop, service_status}}),
    zarn_test::case_name);

// Uses one fake for three runs and gives it a new script before the second and the third.
TEST_F(Commands, WaitsShowProgressOnlyOnATerminal) {
  FakeProcessManager fake(
      socket(), by_method({on(methods::service_status, {state("starting"), state("starting"), state("running")})}));
  ProcessOptions options;
  // TERM has to name a terminal that can rewrite a line; the Terminal rows show that without it
  // there is no progress at all.
  options.env = {{"ZARN_PROC_SOCKET", socket()}, {"ZARN_SOCKET_DIR", "/run/zb"}, {"TERM", "xterm"}};
  options.stderr_terminal = true;
  const auto shown = zarn_test::run_process(ZARN_BOOKS_BINARY, {"--start"}, options);
  EXPECT_EQ(shown.out, "zarn_books started (pid: Some(4321))\nzarn_books started successfully\n");
  EXPECT_EQ(shown.exit_status, 0);
  // Rewritten in place once per poll, then erased.
  const std::string erase = "\r\033[K";
  // Three states make three polls, hence exactly three progress texts, each after an erase, and
  // one more erase at the end. The seconds are left open because they depend on the machine.
  EXPECT_THAT(shown.err, testing::MatchesRegex("(\r\033\\[KWaiting for zarn_books to start\\.\\.\\. [0-9]+s){3}"
                                               "\r\033\\[K"));
  // The first text appears before any time has passed. The erase right after "0s" shows that
  // nothing else is written behind it.
  EXPECT_THAT(shown.err, testing::StartsWith(erase + "Waiting for zarn_books to start... 0s" + erase));

  // A failure line comes after the progress line has been erased.
  fake.set_script(by_method({on(methods::service_status, {state("running"), state("stopping"), state("failed")})}));
  const auto failed = zarn_test::run_process(ZARN_BOOKS_BINARY, {"--stop"}, options);
  // The text ends in "\r\n" although the program writes only a line feed: the terminal adds the
  // carriage return.
  EXPECT_THAT(failed.err, testing::EndsWith(
                              erase + "Failed to stop zarn_books: zarn_books: stop failed \u2014 state 'failed'\r\n"));

  // Not a terminal: nothing but the lines themselves.
  fake.set_script(by_method({on(methods::service_status, {state("starting"), state("running")})}));
  // Same command and same TERM as in the first run, so only the missing terminal can be what
  // silences the progress.
  options.stderr_terminal = false;
  const auto plain = zarn_test::run_process(ZARN_BOOKS_BINARY, {"--start"}, options);
  EXPECT_EQ(plain.err, "");
  EXPECT_EQ(plain.out, "zarn_books started (pid: Some(4321))\nzarn_books started successfully\n");
}

// One row of Terminal. The last four members have defaults, so rows without a signal can stop
// after `term`.
struct TerminalCase {
  const char* name;
  const char* option;
  std::vector<Reply> statuses;
  // An empty optional leaves TERM unset, which is not the same as the empty text that one row
  // uses.
  std::optional<std::string> term;
  int signal = 0;                      // sent once the progress line shows; 0: none
  std::vector<int> ignored_signals{};  // as the program was started with them
  // It must match everything the terminal shows, so the default, an empty pattern, demands that
  // nothing is shown.
  std::string err_pattern{};           // what the terminal shows, as a regular expression
  int exit_status = 0;                 // when not ended by `signal`
};

class Terminal : public Commands, public testing::WithParamInterface<TerminalCase> {};

// Standard error is a terminal.
TEST_P(Terminal, ShowsOnlyProgressItCanEraseAndEndsBySignals) {
  const auto& c = GetParam();
  FakeProcessManager fake(socket(), by_method({on(methods::service_status, c.statuses)}));
  ProcessOptions options;
  options.env = {{"ZARN_PROC_SOCKET", socket()}, {"ZARN_SOCKET_DIR", "/run/zb"}, {"TERM", c.term}};
  // A signal that fails to end the program shows as a time-out rather than a hang.
  options.env["TEST_START_TIMEOUT_S"] = "3";
  options.env["TEST_STOP_TIMEOUT_S"] = "3";
  options.stderr_terminal = true;
  options.ignored_signals = c.ignored_signals;
  // The text is the common start of both progress lines, so it works for --start and --stop.
  // Waiting for it makes sure that the signal arrives while there is a line to erase.
  if (c.signal != 0) options.signal_when = {{"Waiting for zarn_books to", c.signal}};
  const auto result = zarn_test::run_process(ZARN_BOOKS_DRIVER, {c.option}, options);

  // For rows with a signal the pattern ends in an erase, so the progress line has to be removed
  // before the program ends.
  EXPECT_THAT(result.err, testing::MatchesRegex(c.err_pattern));
  EXPECT_FALSE(result.timed_out);
  // A row with ignored signals belongs to the other branch: the signal is sent there too, but the
  // program must end by itself.
  if (c.signal != 0 && c.ignored_signals.empty()) {
    // The program has to die of the signal itself, so that its parent can see the cause. Catching
    // it and leaving with a status such as 130 would not pass.
    EXPECT_EQ(result.signal, c.signal) << "exit status " << result.exit_status;
    EXPECT_EQ(result.out, "");
  } else {
    EXPECT_EQ(result.signal, 0);
    EXPECT_EQ(result.exit_status, c.exit_status);
  }
}

// Shown, then erased: "\r ESC [K" before each rewrite and once at the end.
const std::string erased_progress = "(\r\033\\[KWaiting for zarn_books to (start|stop)\\.\\.\\. [0-9]+s)+\r\033\\[K";

// In the interrupted rows the last state never ends the wait, so only the signal can.
// IgnoredHangUpStaysIgnored runs on to the 3 s limit and ends with status 1 and the failure line
// after the last erase. The three rows without a usable TERM leave out the pattern, so they must
// show nothing at all although standard error is a terminal.
INSTANTIATE_TEST_SUITE_P(
    Rows, Terminal,
    testing::Values(
        TerminalCase{"InterruptDuringStart", "--start", {state("starting")}, "xterm", SIGINT, {}, erased_progress},
        TerminalCase{"TerminateDuringStop",
                     "--stop",
                     {state("running"), state("stopping")},
                     "xterm",
                     SIGTERM,
                     {},
                     erased_progress},
        TerminalCase{"HangUpDuringStart", "--start", {state("starting")}, "xterm", SIGHUP, {}, erased_progress},
        // nohup's SIGHUP stays ignored: the wait goes on to its time-out.
        TerminalCase{"IgnoredHangUpStaysIgnored",
                     "--start",
                     {state("starting")},
                     "xterm",
                     SIGHUP,
                     {SIGHUP},
                     erased_progress + "Failed to start zarn_books: zarn_books: startup timeout \\(3s\\)\r\n",
                     1},
        // Nothing that could rewrite a line: no progress at all, the lines as anywhere else.
        TerminalCase{"DumbTerminal", "--start", {state("starting"), state("running")}, "dumb"},
        TerminalCase{"UnsetTerm", "--start", {state("starting"), state("running")}, std::nullopt},
        TerminalCase{"EmptyTerm", "--stop", {state("running"), state("stopping"), state("exited")}, ""}),
    zarn_test::case_name);

TEST_F(Commands, PollAfterTheSocketIsGoneFailsAtOnce) {
  // Declared before the fake, so it is destroyed after it; the script refers to it.
  int polls = 0;
  FakeProcessManager fake(socket());
  fake.set_script([&](const zarn_test::Exchange& exchange) {
    if (zarn_test::method_of(exchange) == service_stop)
      return rpc_result(zarn_proc_sdk::ServiceStopOutput{.cancelled = 1, .ok = true});
    // The first status request precedes the stop, so the third one is the second poll of the wait.
    // It is still answered, as removing the file does not touch an open connection, and the fourth
    // status request fails.
    if (++polls == 3) std::filesystem::remove(socket());  // the next connection finds no socket
    return state("stopping");
  });
  const auto result = run("--stop");
  EXPECT_EQ(result.out, "");
  // During the wait the message begins with "service_status failed", without the words about the
  // default socket that a failure at the very beginning has. The error is final: the program does
  // not go on polling until its time limit.
  EXPECT_EQ(result.err, "Failed to stop zarn_books: service_status failed: Connection error: Failed to connect to " +
                            socket() + ": No such file or directory (os error 2)\n");
  EXPECT_EQ(result.exit_status, 1);
}

// No fake is made in this test, so both commands fail on their first connection. Their messages
// differ only in the verb.
TEST_F(Commands, NoProcessManagerFailsBeforeAnyRequest) {
  for (const char* option : {"--start", "--stop"}) {
    const auto result = run(option);
    const std::string verb = std::string(option) == "--start" ? "start" : "stop";
    EXPECT_EQ(result.err, "Failed to " + verb + " zarn_books: failed to connect to default socket " + socket() +
                              ": Connection error: Failed to connect to " + socket() +
                              ": No such file or directory (os error 2)\n");
    EXPECT_EQ(result.exit_status, 1);
    EXPECT_EQ(result.out, "");
  }
}

// ---- The folder of the programs ----

struct FolderCase {
  const char* name;
  std::string folder;  // holds the copy of zarn_books
  std::string shown;   // as the failure line names it, or empty when it is used
};

// Each row runs a copy of the program from a folder with a particular name.
class ProgramFolders : public Commands, public testing::WithParamInterface<FolderCase> {};

// The process manager splits each script at whitespace: "/opt/zarn books/zarn_books_server serve"
// would run /opt/zarn.
TEST_P(ProgramFolders, WithWhitespaceAreRefusedBeforeAnyRequest) {
  // Lies next to the fake's socket in the same temporary folder, so only the program's own path
  // has the unusual name.
  const auto folder = dir_.path() / GetParam().folder;
  std::filesystem::create_directory(folder);
  // The program derives the scripts from its own location, so a copy is needed to give them
  // another folder. The other programs need not exist there, as the fake does not run anything.
  std::filesystem::copy_file(ZARN_BOOKS_BINARY, folder / "zarn_books");
  FakeProcessManager fake(socket(), by_method({on(methods::service_status, {state("running")})}));
  ProcessOptions options;
  options.env = {{"ZARN_PROC_SOCKET", socket()}, {"ZARN_SOCKET_DIR", "/run/zb"}};
  const auto result = zarn_test::run_process((folder / "zarn_books").string(), {"--start"}, options);
  // An empty `shown` marks the row whose folder must be accepted.
  if (GetParam().shown.empty()) {
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.exit_status, 0);
    const auto requests = fake.requests();
    ASSERT_FALSE(requests.empty());
    EXPECT_THAT(requests[0].body,
                testing::HasSubstr(fmt::format(R"("script":"{}/zarn_books_server serve")", folder.string())));
    return;
  }
  EXPECT_EQ(result.out, "");
  // Only the last folder is given in its escaped form. The temporary folder's path goes in
  // unchanged, so it must not hold whitespace or anything that the program would escape.
  EXPECT_EQ(result.err, fmt::format("Failed to start zarn_books: cannot register the programs in \"{}/{}\": the "
                                    "process manager splits a script at whitespace, so the folder's path must hold "
                                    "none\n",
                                    dir_.path().string(), GetParam().shown));
  EXPECT_EQ(result.exit_status, 1);
  // The refusal has to come before the first action.set, or the process manager would be left with
  // a part of the registration.
  EXPECT_TRUE(fake.requests().empty()) << "something was sent";
}

// The refused characters are Unicode whitespace, not just ASCII. In the message, blanks such as
// U+00A0 or U+3000 stay as they are, while controls and the separators U+2028 and U+2029 are
// escaped, so the line cannot break. QuoteIsEscaped is refused for the blank in its name, not for
// the quotes. NoWhitespace holds U+200B, a zero width space, which Unicode does not count as
// whitespace, so that folder is used.
INSTANTIATE_TEST_SUITE_P(Rows, ProgramFolders,
                         testing::Values(FolderCase{"Space", "zarn books", "zarn books"},
                                         FolderCase{"Tab", "zarn\tbooks", "zarn\\tbooks"},
                                         FolderCase{"LineFeed", "zarn\nbooks", "zarn\\nbooks"},
                                         FolderCase{"NoBreakSpace", "zarn\u00A0books", "zarn\u00A0books"},
                                         FolderCase{"IdeographicSpace", "zarn\u3000books", "zarn\u3000books"},
                                         FolderCase{"VerticalTab", "zarn\vbooks", "zarn\\u{b}books"},
                                         FolderCase{"CarriageReturn", "zarn\rbooks", "zarn\\rbooks"},
                                         FolderCase{"NextLine", "zarn\u0085books", "zarn\\u{85}books"},
                                         FolderCase{"OghamSpaceMark", "zarn\u1680books", "zarn\u1680books"},
                                         FolderCase{"EnQuad", "zarn\u2000books", "zarn\u2000books"},
                                         FolderCase{"HairSpace", "zarn\u200Abooks", "zarn\u200Abooks"},
                                         FolderCase{"LineSeparator", "zarn\u2028books", "zarn\\u{2028}books"},
                                         FolderCase{"ParagraphSeparator", "zarn\u2029books", "zarn\\u{2029}books"},
                                         FolderCase{"NarrowNoBreakSpace", "zarn\u202Fbooks", "zarn\u202Fbooks"},
                                         FolderCase{"MediumMathematicalSpace", "zarn\u205Fbooks", "zarn\u205Fbooks"},
                                         FolderCase{"QuoteIsEscaped", "zarn \"books\"", "zarn \\\"books\\\""},
                                         FolderCase{"NoWhitespace", "zarn-books_\u00FC\u200B", ""}),
                         zarn_test::case_name);

}  // namespace
