/*
 * Runs the built zarn_books program as a child process and checks what it leaves behind: standard
 * output, standard error, exit status or signal, and the requests that reached a fake process
 * manager. A typical test puts a FakeProcessManager on a socket in the fixture's temporary folder,
 * gives it a script that returns a reply, runs the program with ZARN_PROC_SOCKET pointing there
 * and compares the texts exactly. The fake has to exist before the run, or the program finds no
 * socket file. The two memory-limit tests first measure a waiting run to choose the limit for the
 * next one. The SharedTmp tests stand apart: a shell script in a private mount namespace runs a
 * separate server process under a chosen uid.
 */
#include <pthread.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/cases.hpp"
#include "support/fake_process_manager.hpp"
#include "support/process.hpp"
#include "zarn_proc_sdk/openrpc/transport.hpp"

namespace {

using Status = zarn_proc_sdk::ServiceStatusOutput;

using zarn_test::PrintTo;

using testing::HasSubstr;
using testing::StartsWith;
using zarn_test::FakeProcessManager;
using zarn_test::ProcessOptions;
using zarn_test::ProcessResult;

// The whole help text, compared byte for byte. Its usage line names zarn_books, so it fits only
// those runs where the program does not take its name from argv[0].
const std::string help_text =
    "Zarn Books \u2014 service lifecycle manager\n"
    "Usage: zarn_books [OPTIONS]\n"
    "\n"
    "Options:\n"
    "  --start                     Register both services with zarn_proc and start them\n"
    "  --stop                      Stop both services via zarn_proc\n"
    "  --status                    Show service status\n"
    "  -h,--help                   Print this help message and exit\n"
    "  -V,--version                Display program version information and exit\n"
    "\n";

// Whether anything connected, allowing a moment for a connection to be accepted.
bool contacted(const FakeProcessManager& fake) {
  // A connection recorded later than this goes unnoticed, so the checks that use this function can
  // miss a contact but cannot report one that did not happen.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  return !fake.exchanges().empty();
}

// GoogleTest builds a new fixture for each test, so every test has its own folder and socket path.
// Nothing exists at that path until the test makes a fake there, which StatusWithoutProcessManager
// relies on.
class Cli : public testing::Test {
 protected:
  std::string socket() const { return (dir_.path() / "pm.sock").string(); }

  // Runs the program itself, not the driver. `options` is taken by value, so the variable added
  // here does not reach the caller's copy.
  ProcessResult run(const std::vector<std::string>& args, ProcessOptions options = {}) {
    // try_emplace adds the path only when the key is absent, so a test can name another socket in
    // its own options.
    options.env.try_emplace("ZARN_PROC_SOCKET", socket());
    return zarn_test::run_process(ZARN_BOOKS_BINARY, args, options);
  }

  // The test body's locals, the fake among them, are destroyed before this member, so the folder
  // outlives the socket in it.
  zarn_test::TempDir dir_;
};

// Without options the program prints its fixed name: argv[0] ends in "renamed" here, yet the
// expected usage line still says zarn_books. HelpNamesTheInvokedFile holds the opposite for an
// explicit --help.
TEST_F(Cli, WithoutOptionsPrintsHelpUnderItsOwnName) {
  FakeProcessManager fake(socket());
  const auto result = run({}, {.argv0 = "/opt/elsewhere/renamed"});
  EXPECT_EQ(result.out, help_text);
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(result.exit_status, 0);
  EXPECT_FALSE(contacted(fake));
}

// An explicit request for help takes the name from the last part of argv[0], so
// "/opt/elsewhere/renamed" becomes "renamed" in the usage line.
TEST_F(Cli, HelpNamesTheInvokedFile) {
  const auto renamed = run({"--help"}, {.argv0 = "/opt/elsewhere/renamed"});
  EXPECT_THAT(renamed.out, HasSubstr("\nUsage: renamed [OPTIONS]\n"));
  EXPECT_EQ(renamed.exit_status, 0);
  // The bytes FF and FE cannot occur in UTF-8, so this last part of the path is no printable name
  // and the help falls back to zarn_books, which makes it equal to help_text again.
  const auto not_utf8 = run({"-h"}, {.argv0 = "/opt/\xFF\xFE"});
  EXPECT_EQ(not_utf8.out, help_text);
}

TEST_F(Cli, VersionIsOneLine) {
  for (const char* flag : {"--version", "-V"}) {
    const auto result = run({flag});
    // ZARN_VERSION must be a string literal, since it is joined with its neighbours at compile
    // time.
    EXPECT_EQ(result.out, "zarn_books " ZARN_VERSION "\n");
    EXPECT_EQ(result.exit_status, 0);
  }
}

// Misuse ends with status 2, apart from the 1 of a command that ran and failed. Each row pairs the
// arguments with the first line of the message; the usage lines after it are the same for all
// rows.
TEST_F(Cli, UsageErrorsNeverReachTheProcessManager) {
  FakeProcessManager fake(socket());
  // The arguments, and the parser's message before the usage line.
  const std::vector<std::pair<std::vector<std::string>, std::string>> misuses = {
      {{"--start", "--stop"}, "--start excludes --stop"},
      {{"--start", "--stop", "--status"}, "--start excludes --stop"},
      {{"--status", "--stop"}, "--stop excludes --status"},
      {{"--status", "extra"}, "The following argument was not expected: extra"},
      {{"word"}, "The following argument was not expected: word"},
      {{"--bogus"}, "The following argument was not expected: --bogus"},
      {{"-x"}, "The following argument was not expected: -x"},
      // A flag takes no value, not even an empty one or "true".
      {{"--status=yes"}, "--status: the option takes no value"},
      {{"--status="}, "--status: the option takes no value"},
      {{"--status=true"}, "--status: the option takes no value"},
      {{"--start=true"}, "--start: the option takes no value"},
      {{"--stop="}, "--stop: the option takes no value"},
      {{"--help=true"}, "--help: the option takes no value"},
      {{"--version="}, "--version: the option takes no value"},
      {{"-V="}, "-V: the option takes no value"},
      {{"-h=x"}, "-h: the option takes no value"},
      {{"--status", "--stop=false"}, "--stop: the option takes no value"},
      {{"--start=", "--version"}, "--start: the option takes no value"},
      // Named in the order given.
      {{"a", "b", "c"}, "The following arguments were not expected: a b c"},
      // An error before a request for help or version wins over it.
      {{"--bogus", "-V"}, "The following argument was not expected: --bogus"},
      {{"--bogus", "--help"}, "The following argument was not expected: --bogus"},
      {{"word", "--version"}, "The following argument was not expected: word"},
      {{"--start", "--stop", "-h"}, "--start excludes --stop"}};
  for (const auto& [args, message] : misuses) {
    SCOPED_TRACE(testing::PrintToString(args));
    const auto result = run(args);
    EXPECT_EQ(result.exit_status, 2);
    EXPECT_EQ(result.out, "");
    // For {"word"} this is "zarn_books: The following argument was not expected: word", then the
    // usage line, then the hint about --help. The whole text is compared, so any extra output on
    // standard error fails the row.
    EXPECT_EQ(result.err, "zarn_books: " + message +
                              "\nUsage: zarn_books [OPTIONS]\nTry 'zarn_books --help' for more information.\n");
  }
  // One check after all rows covers them together, so the pause in `contacted` is paid once. A
  // failure here does not tell which row made the contact.
  EXPECT_FALSE(contacted(fake));
}

// The counterpart of the rows above where an error comes first: arguments are judged from left to
// right. {"-V", "--bogus"} prints the version, while {"--bogus", "-V"} is an error. In {"--start",
// "-h", "--stop"} the help is asked for before the excluded pair is complete, so it wins, but
// {"--start", "--stop", "-h"} fails.
TEST_F(Cli, HelpOrVersionBeforeAnErrorWins) {
  FakeProcessManager fake(socket());
  const std::vector<std::pair<std::vector<std::string>, std::string>> requests = {
      {{"-V", "--bogus"}, "zarn_books " ZARN_VERSION "\n"},
      {{"--version", "--status=yes"}, "zarn_books " ZARN_VERSION "\n"},
      {{"--help", "--stop="}, help_text},
      {{"--help", "extra"}, help_text},
      {{"--start", "-h", "--stop"}, help_text},
      {{"--status", "--help"}, help_text}};
  for (const auto& [args, out] : requests) {
    SCOPED_TRACE(testing::PrintToString(args));
    const auto result = run(args);
    EXPECT_EQ(result.out, out);
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.exit_status, 0);
  }
  EXPECT_FALSE(contacted(fake));
}

TEST_F(Cli, StatusPrintsServiceAndState) {
  FakeProcessManager fake(socket(), [](const auto&) {
    // The name, pid and restarts differ from what is printed on purpose of the check: only the
    // state may come from the answer, while the service line keeps the name that was asked for.
    return zarn_test::rpc_result(Status{.name = "other", .pid = 77, .restarts = 2, .state = "running"});
  });
  const auto result = run({"--status"});
  EXPECT_EQ(result.out, "Service: zarn_books\nStatus:  Some(\"running\")\n");
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(result.exit_status, 0);

  // A status run makes two exchanges: first a probe, then the request itself. Tests that count
  // only requests use `requests`, where the probe does not show.
  const auto exchanges = fake.exchanges(2);
  // An assertion rather than an expectation, because the lines below index both elements. The body
  // expected in the second one is 81 bytes long, which has to agree with its content-length; a
  // change to the method or the name changes both.
  ASSERT_EQ(exchanges.size(), 2u);
  EXPECT_TRUE(exchanges[0].probe);
  // Byte for byte what zarn_books sends, written out on purpose: the wire is
  // the contract, and the protocol's writer is what it holds to it.
  EXPECT_EQ(exchanges[1].raw,
            "POST /rpc HTTP/1.1\r\ncontent-type: application/json\r\nhost: localhost\r\ncontent-length: 81\r\n\r\n"
            R"({"jsonrpc":"2.0","method":"service.status","params":{"name":"zarn_books"},"id":1})");
}

TEST_F(Cli, StatusRendersAbsentAndOddStates) {
  // Only the pid is set, so the answer has no state and the program prints None rather than an
  // empty text.
  FakeProcessManager fake(socket(), [](const auto&) { return zarn_test::rpc_result(Status{.pid = 1}); });
  EXPECT_EQ(run({"--status"}).out, "Service: zarn_books\nStatus:  None\n");
  // The state holds two quotes and a line feed. The program prints it quoted, with a backslash
  // before each inner quote and the line feed as the two characters \n, so the status stays on one
  // line.
  fake.set_script([](const auto&) { return zarn_test::rpc_result(Status{.state = "half \"up\"\nreally"}); });
  EXPECT_EQ(run({"--status"}).out, "Service: zarn_books\nStatus:  Some(\"half \\\"up\\\"\\nreally\")\n");
  // Terminal controls, line breaks and bidi overrides from the peer are shown, not obeyed.
  fake.set_script([](const auto&) { return zarn_test::rpc_result(Status{.state = "\x1b[2J\nup\xE2\x80\xAEnwod"}); });
  EXPECT_EQ(run({"--status"}).out, "Service: zarn_books\nStatus:  Some(\"\\u{1b}[2J\\nup\\u{202e}nwod\")\n");
}

// Beyond what the client reads, the peer can fill the sockets' buffers.
constexpr std::size_t socket_slack = 1024 * 1024;

// One row of StatusFailures: what the peer answers and the single line the program must write for
// it.
struct FailureCase {
  const char* name;
  zarn_test::Reply reply;
  // Without the final line feed, which the test adds.
  std::string line;
  // Rows may leave this out and get the general bound. It matters for the endless replies; a short
  // reply stays far below it anyway.
  std::size_t answered_at_most =
      zarn_proc_sdk::openrpc::response_buffer_limit + socket_slack;  // bytes the peer got to send
};

// Builds a reply that sends `head` once and then `repeated` over and over. Such a reply has no end
// of its own, so the run can finish only because the client gives up at one of its limits.
zarn_test::Reply endless(std::string head, std::string repeated) {
  zarn_test::Reply reply = zarn_test::raw_reply(std::move(head));
  reply.endless = std::move(repeated);
  return reply;
}

// Announces no length, so the client has to follow the chunk framing to find the end of the body.
// The endless rows append broken or oversized framing to it.
const std::string chunked_head = "HTTP/1.1 200 OK\r\ntransfer-encoding: chunked\r\n\r\n";

class StatusFailures : public Cli, public testing::WithParamInterface<FailureCase> {};

// Each row must leave standard output empty, write exactly one line to standard error and end with
// status 1.
TEST_P(StatusFailures, WriteOneLineAndExitOne) {
  // The lambda holds its own copy of the reply and gives it to any request, so a client that tried
  // again would get the same fault and be caught by the count below.
  FakeProcessManager fake(socket(), [reply = GetParam().reply](const auto&) { return reply; });
  const auto result = run({"--status"});
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, GetParam().line + "\n");
  EXPECT_EQ(result.exit_status, 1);
  const auto requests = fake.requests();
  // Exactly one request: a failed exchange is not tried again.
  ASSERT_EQ(requests.size(), 1u);
  // Shows that the client stopped reading. Without a bound on the peer's side, a client that
  // swallowed far more than its limit before giving up would still print the right line.
  EXPECT_LE(requests[0].answered, GetParam().answered_at_most);
}

// "Gone Fishing" comes back as "Not Found": the program names the HTTP status itself and ignores
// the peer's phrase. The byte C3 opens a two-byte UTF-8 sequence that is cut off, hence
// "incomplete" at index 0. CutInChunk promises hex 20, so 32 bytes, and sends 6. BodyOverLimit is
// refused for its announced 9000000 bytes, above the 8388608 allowed, though only two arrive.
// EndlessSmallChunksWithExtensions has its own, last value: small valid chunks with long
// extensions are held to the response limit plus the slack.
INSTANTIATE_TEST_SUITE_P(
    Rows, StatusFailures,
    testing::Values(
        FailureCase{"RpcError", zarn_test::rpc_error(zarn_proc_sdk::RpcErrorCode::MethodNotFound, "Method not found"),
                    "Failed to get status: RPC error -32601: Method not found"},
        FailureCase{"HttpStatus", zarn_test::http_reply(404, "Gone Fishing", "no such path"),
                    "Failed to get status: Transport error: HTTP 404 Not Found from /rpc: no such path"},
        FailureCase{"ClosedWithoutAnswer", zarn_test::close_without_answer(),
                    "Failed to get status: Transport error: Request failed: end of stream"},
        FailureCase{"NotUtf8", zarn_test::http_reply(200, "OK", "\xC3"),
                    "Failed to get status: Deserialization error: Response is not valid UTF-8: incomplete utf-8 byte "
                    "sequence from index 0"},
        FailureCase{"EmptyBody", zarn_test::http_reply(200, "OK", ""),
                    "Failed to get status: Deserialization error: Failed to parse response: EOF while parsing a value "
                    "at line 1 column 0"},
        FailureCase{"NeitherResultNorError", zarn_test::http_reply(200, "OK", R"({"jsonrpc":"2.0","id":1})"),
                    "Failed to get status: Invalid response: Response contains neither result nor error"},
        // Peer texts with line breaks stay on the one line.
        FailureCase{"MultiLineRpcMessage", zarn_test::rpc_error(-32000, "first\nsecond\r\a"),
                    "Failed to get status: RPC error -32000: first\\nsecond\\r\\u{7}"},
        FailureCase{"TerminalControlsInRpcMessage",
                    zarn_test::rpc_error(-32000, "\x1b]0;title\a\nzarn_books: forged\xE2\x80\xAE"),
                    "Failed to get status: RPC error -32000: \\u{1b}]0;title\\u{7}\\nzarn_books: forged\\u{202e}"},
        FailureCase{
            "MultiLineHttpBody", zarn_test::http_reply(503, "Busy", "<h1>busy</h1>\n\n"),
            "Failed to get status: Transport error: HTTP 503 Service Unavailable from /rpc: <h1>busy</h1>\\n\\n"},
        // Faults of the peer: each ends in the step's own message.
        FailureCase{"CutInHead", zarn_test::raw_reply("HTTP/1.1 200 OK\r\ncontent-le"),
                    "Failed to get status: Transport error: Request failed: partial message"},
        FailureCase{"CutInBody", zarn_test::raw_reply("HTTP/1.1 200 OK\r\ncontent-length: 40\r\n\r\n{\"jsonrpc\""),
                    "Failed to get status: Transport error: Failed to read response body: partial message"},
        FailureCase{"CutInChunk",
                    zarn_test::raw_reply("HTTP/1.1 200 OK\r\ntransfer-encoding: chunked\r\n\r\n20\r\n{\"json"),
                    "Failed to get status: Transport error: Failed to read response body: partial message"},
        FailureCase{"NotHttp", zarn_test::raw_reply("SSH-2.0-OpenSSH_9.2\r\n"),
                    "Failed to get status: Transport error: Request failed: bad version"},
        FailureCase{"HeaderOverLimit",
                    zarn_test::raw_reply("HTTP/1.1 200 OK\r\nx-pad: " + std::string(9000, 'p') + "\r\n\r\n"),
                    "Failed to get status: Transport error: Request failed: header limit exceeded"},
        FailureCase{"BodyOverLimit", zarn_test::raw_reply("HTTP/1.1 200 OK\r\ncontent-length: 9000000\r\n\r\n{}"),
                    "Failed to get status: Transport error: Failed to read response body: body limit exceeded"},
        // Framing that the parser's own limits do not count is bounded too.
        FailureCase{"EndlessChunkSize", endless(chunked_head, "0"),
                    "Failed to get status: Transport error: Failed to read response body: buffer overflow"},
        FailureCase{"EndlessChunkExtension", endless(chunked_head + "1;a=", "b"),
                    "Failed to get status: Transport error: Failed to read response body: buffer overflow"},
        FailureCase{"EndlessTrailer", endless(chunked_head + "1\r\n{\r\n0\r\nx-trailer: ", "t"),
                    "Failed to get status: Transport error: Failed to read response body: buffer overflow"},
        FailureCase{"EndlessSmallChunksWithExtensions",
                    endless(chunked_head, "1;a=" + std::string(60000, 'b') + "\r\n{\r\n"),
                    "Failed to get status: Transport error: Failed to read response body: buffer overflow",
                    zarn_proc_sdk::openrpc::response_limit + socket_slack},
        FailureCase{"BadResult", zarn_test::rpc_result(R"({"pid":"12"})"),
                    "Failed to get status: Deserialization error: Failed to deserialize result: invalid type: string "
                    "\"12\", expected i64"}),
    zarn_test::case_name);

// The peak of address space that a running program has taken so far, in bytes.
std::size_t address_space_peak(int pid) {
  // The kernel gives the figure in kB: a line "VmPeak:   12000 kB" yields 12000 * 1024 = 12288000.
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    // The prefix is 7 characters long. stoul skips the blanks before the number and stops at the
    // unit after it.
    if (line.starts_with("VmPeak:")) return std::stoul(line.substr(7)) * 1024;
  }
  // Also reached when the process is gone and the file cannot be opened, since the loop then reads
  // no line. Callers have to treat 0 as "not measured".
  return 0;
}

// The peak of address space of `--status` on one CPU once its request has
// reached `fake`, which never answers it; 0 when the request did not come.
std::size_t peak_while_waiting(FakeProcessManager& fake, const std::string& socket,
                               const std::filesystem::path& output) {
  // Runs on one CPU like the limited runs that use the figure later; otherwise the two would not
  // be comparable.
  zarn_test::Background waiting(ZARN_BOOKS_BINARY, {"--status"},
                                {.env = {{"ZARN_PROC_SOCKET", socket}}, .one_cpu = true}, output.string());
  // Once the request has arrived, the program has set up its workers and its connection, so the
  // peak covers them. Reading it earlier would give too small a figure.
  if (fake.requests(1).size() != 1u) return 0;
  // `waiting` is still in scope here, and the fake keeps it from finishing, so its entry under
  // /proc can still be read.
  return address_space_peak(waiting.pid());
}

// Nothing aborts, not even running out of memory inside the HTTP layer.
TEST_F(Cli, OutOfMemoryIsTheCommandsFailureLine) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizers reserve more address space than any limit here allows";
#endif
  // What the program takes on one CPU while it waits for an answer...
  FakeProcessManager fake(socket(), [](const auto&) { return zarn_test::Reply{.never_answer = true}; });
  const std::size_t peak = peak_while_waiting(fake, socket(), dir_.path() / "waiting.out");
  // A peak of 0 would make the limit below a bare 4 MiB and the test would fail for the wrong
  // reason.
  ASSERT_GT(peak, 0u);
  // ...leaves no room for a body of 8 MiB, the most it takes.
  fake.set_script(
      [](const auto&) { return zarn_test::raw_reply("HTTP/1.1 200 OK\r\ncontent-length: 8388608\r\n\r\n{"); });
  // 8388608 bytes is exactly the largest body accepted, so the size check lets it pass and the
  // allocation has to fail instead. The 4 MiB above the peak let the program get as far as the
  // body, but are only half of what the body needs.
  const auto result = run({"--status"}, {.one_cpu = true, .address_space_limit = peak + 4 * 1024 * 1024});
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, "Failed to get status: out of memory\n");
  EXPECT_EQ(result.exit_status, 1);
}

// The workers start before the command: when one cannot be started, the
// command fails with the system's reason before it reaches the process manager.
TEST_F(Cli, AWorkerThatCannotStartFailsTheCommandBeforeItRuns) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizers reserve more address space than any limit here allows";
#endif
  // What the program takes on one CPU, one worker's stack included...
  FakeProcessManager fake(socket(), [](const auto&) { return zarn_test::Reply{.never_answer = true}; });
  // Measured with the worker running, so the worker's stack is part of the peak.
  const std::size_t peak = peak_while_waiting(fake, socket(), dir_.path() / "waiting.out");
  ASSERT_GT(peak, 0u);
  // Taken before the limited run: the measuring run has already made its own connections, and only
  // an increase would count against the second one.
  const std::size_t connections = fake.exchanges().size();
  // ...less half of that stack: everything else fits, the worker does not.
  pthread_attr_t defaults;
  // The size is read from the system's thread defaults instead of being assumed, since it can
  // differ between machines.
  std::size_t stack = 0;
  ASSERT_EQ(pthread_getattr_default_np(&defaults), 0);
  ASSERT_EQ(pthread_attr_getstacksize(&defaults, &stack), 0);
  // With a default stack of 8 MiB the limit lies 4 MiB below the peak: too little to map the
  // worker's stack, but enough for all that comes before it. Thread creation then fails with
  // EAGAIN, error 11, which is the reason expected below.
  const auto result = run({"--status"}, {.one_cpu = true, .address_space_limit = peak - stack / 2});
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, "Failed to get status: Resource temporarily unavailable (os error 11)\n");
  EXPECT_EQ(result.exit_status, 1);
  // Not even a probe was made: the count is the one from before the run.
  EXPECT_EQ(fake.exchanges().size(), connections);
}

// No fake is made, so the folder exists but the socket file does not, and connecting fails with
// error 2. The path appears twice, once from the command and once from the connection error inside
// it.
TEST_F(Cli, StatusWithoutProcessManager) {
  const auto result = run({"--status"});
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, "Failed to get status: failed to connect to default socket " + socket() +
                            ": Connection error: Failed to connect to " + socket() +
                            ": No such file or directory (os error 2)\n");
  EXPECT_EQ(result.exit_status, 1);
}

// ---- A process manager found under /tmp for want of HOME ----

// In a private mount namespace with a fresh /tmp: the placeholder program
// serves /tmp/zarn/var/sockets/zarn_proc/rpc.sock as uid $3 (recording the
// requests it answers in the folder $1, where the script starts), then
// zarn_books runs as uid $4 with the remaining arguments. Both run from
// copies in /tmp/bin, which every user can reach, and so does the
// sanitizer's suppressions file $7, if any. The namespace's processes end
// with the script.
constexpr auto private_tmp_script = R"(set -eu
records=$1 stage=$2 server_uid=$3 client_uid=$4 placeholder=$5 zarn_books=$6 suppressions=$7
shift 7
cd "$records"
mount -t tmpfs tmpfs "$stage"
mkdir -m 0755 "$stage/bin"
cp "$placeholder" "$stage/bin/server"
cp "$zarn_books" "$stage/bin/zarn_books"
if [ -n "$suppressions" ]; then cp "$suppressions" "$stage/bin/tsan.supp"; fi
mount --move "$stage" /tmp
folder=/tmp/zarn/var/sockets/zarn_proc
mkdir -p "$folder"
chown -R "$server_uid:$server_uid" /tmp/zarn
# A socket that every user may connect to: only its peer's uid tells them apart.
(umask 0 && PLACEHOLDER_RECORD_DIR=. exec setpriv --reuid="$server_uid" --regid="$server_uid" --clear-groups \
  /tmp/bin/server --listen "$folder/rpc.sock" >/tmp/server.out) &
tries=0
until grep -qs 'listening on' /tmp/server.out; do
  tries=$((tries + 1))
  if [ "$tries" -gt 3000 ]; then cat /tmp/server.out >&2; exit 99; fi
  sleep 0.01
done
status=0
setpriv --reuid="$client_uid" --regid="$client_uid" --clear-groups /tmp/bin/zarn_books "$@" || status=$?
exit "$status"
)";

// Must stay equal to the path that the script above builds from its `folder`, since the expected
// messages are made from it.
const std::string shared_socket = "/tmp/zarn/var/sockets/zarn_proc/rpc.sock";

// One row of SharedTmp: who serves the socket, who runs zarn_books, and what has to come of it.
struct SharedTmpCase {
  const char* name;
  int server_uid;
  int client_uid;
  std::map<std::string, std::optional<std::string>> env;  // HOME is unset unless given
  std::vector<std::string> args;
  // The whole of standard error with its final line feed, unlike `line` in FailureCase.
  std::string err;
  // Whether the server must have recorded the status request; if false, it must have recorded
  // nothing.
  bool request_answered;
};

// The uid is fixed in the text, so a row that expects it must have 65534 as its server_uid.
const std::string refused_by_uid = fmt::format(
    "failed to connect to default socket {0}: Connection error: Failed to connect to {0}: served by uid 65534, neither "
    "this user nor root\n",
    shared_socket);
// The placeholder does not know the method and says so. This error is therefore the sign that the
// manager was accepted and the request went through, and the reason why accepted rows end with
// status 1 too.
const std::string answered = "Failed to get status: RPC error -32601: Method not found\n";

// Does not build on Cli: these runs use the socket inside the private /tmp, not one in the
// fixture's folder.
class SharedTmp : public testing::TestWithParam<SharedTmpCase> {};

TEST_P(SharedTmp, TakesOnlyThisUsersOrRootsManager) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root for a mount namespace and other users";
  const auto& c = GetParam();
  zarn_test::TempDir dir;
  const auto records = dir.path() / "records";
  const auto stage = dir.path() / "stage";
  std::filesystem::create_directory(records);
  std::filesystem::create_directory(stage);
  // The server runs under this uid and writes its records into the folder, so it has to own it.
  ASSERT_EQ(chown(records.c_str(), c.server_uid, c.server_uid), 0);
  ProcessOptions options{.env = c.env};
  // An empty optional stands for a variable to be unset. A row that brings its own HOME keeps it,
  // since try_emplace leaves existing keys alone.
  options.env.try_emplace("HOME", std::nullopt);
  const auto suppressions = zarn_test::tsan_suppressions_at("/tmp/bin/tsan.supp");
  // The path in these options is the one inside the private /tmp, where the script puts its copy
  // of the file.
  if (suppressions) options.env["TSAN_OPTIONS"] = suppressions->options;
  // The "sh" after the script becomes $0, so records is $1, stage $2, the two uids $3 and $4, the
  // programs $5 and $6, and the suppressions $7. The last one is passed even when it is empty,
  // because the script shifts by seven before it uses the rest. The --kill-child option ends the
  // server with the script.
  std::vector<std::string> args = {"--mount",
                                   "--pid",
                                   "--fork",
                                   "--kill-child",
                                   "/bin/sh",
                                   "-c",
                                   private_tmp_script,
                                   "sh",
                                   records.string(),
                                   stage.string(),
                                   std::to_string(c.server_uid),
                                   std::to_string(c.client_uid),
                                   PLACEHOLDER,
                                   ZARN_BOOKS_BINARY,
                                   suppressions ? suppressions->file : ""};
  // What follows the seven fixed values is left as "$@" after the shift and goes to zarn_books
  // unchanged.
  args.insert(args.end(), c.args.begin(), c.args.end());
  const auto result = zarn_test::run_process("/usr/bin/unshare", args, options);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, c.err);
  // The script passes on the status of zarn_books. A 99 here means that the server did not come up
  // in time.
  EXPECT_EQ(result.exit_status, 1);
  const auto requests = zarn_test::read_file(records / "server.requests");
  if (c.request_answered) {
    EXPECT_THAT(requests, HasSubstr(fmt::format(R"("method":"{}")", zarn_proc_sdk::methods::service_status.name)));
  } else {
    // A refusal after the request was sent would be too late: the other account would have learned
    // or acted on it already.
    EXPECT_EQ(requests, "") << "the other user got a request";
  }
}

// With HOME unset and no socket chosen, the manager's uid must be the client's own or 0. So 65534
// is refused by 65533 and even by root, while a manager of uid 0 is taken by 65534. Once
// ZARN_PROC_SOCKET, ZARN_SOCKET_DIR or a valid HOME leads to the very same socket, the uid no
// longer matters. A HOME of "/tmp" followed by the byte FF is not UTF-8 and counts as unset, so
// the refusal holds there.
INSTANTIATE_TEST_SUITE_P(
    Rows, SharedTmp,
    testing::Values(
        SharedTmpCase{
            "AnotherUsersIsRefused", 65534, 0, {}, {"--status"}, "Failed to get status: " + refused_by_uid, false},
        SharedTmpCase{"AnotherUsersIsRefusedBeforeStarting",
                      65534,
                      0,
                      {},
                      {"--start"},
                      "Failed to start zarn_books: " + refused_by_uid,
                      false},
        SharedTmpCase{"AnotherUsersIsRefusedBeforeStopping",
                      65534,
                      0,
                      {},
                      {"--stop"},
                      "Failed to stop zarn_books: " + refused_by_uid,
                      false},
        SharedTmpCase{
            "AThirdUserRefusesIt", 65534, 65533, {}, {"--status"}, "Failed to get status: " + refused_by_uid, false},
        SharedTmpCase{"HomeNotUtf8CountsAsUnset",
                      65534,
                      0,
                      {{"HOME", "/tmp\xFF"}},
                      {"--status"},
                      "Failed to get status: " + refused_by_uid,
                      false},
        SharedTmpCase{"RootsIsTaken", 0, 65534, {}, {"--status"}, answered, true},
        SharedTmpCase{"OwnIsTaken", 65534, 65534, {}, {"--status"}, answered, true},
        // Where the user chose the socket, or it lies under HOME, a shared
        // manager of another account stays usable.
        SharedTmpCase{
            "ChosenSocketIsTaken", 65534, 0, {{"ZARN_PROC_SOCKET", shared_socket}}, {"--status"}, answered, true},
        SharedTmpCase{"ChosenSocketDirIsTaken",
                      65534,
                      0,
                      {{"ZARN_SOCKET_DIR", "/tmp/zarn/var/sockets"}},
                      {"--status"},
                      answered,
                      true},
        SharedTmpCase{"HomeIsTaken", 65534, 0, {{"HOME", "/tmp"}}, {"--status"}, answered, true}),
    zarn_test::case_name);

// Goes through the driver, with the exchange limit shortened to the 400 ms that the message must
// name. That `timed_out` is false shows that the program ended by its own limit and not because
// the test cut it off.
TEST_F(Cli, SilentProcessManagerIsCutOffByTheExchangeLimit) {
  FakeProcessManager fake(socket(), [](const auto&) { return zarn_test::Reply{.never_answer = true}; });
  ProcessOptions options;
  options.env = {{"ZARN_PROC_SOCKET", socket()}, {"TEST_EXCHANGE_LIMIT_MS", "400"}};
  const auto result = zarn_test::run_process(ZARN_BOOKS_DRIVER, {"--status"}, options);
  EXPECT_EQ(result.err, "Failed to get status: Transport error: Request failed: timed out after 400ms\n");
  EXPECT_EQ(result.exit_status, 1);
  EXPECT_FALSE(result.timed_out);
}

// Out of memory at any one allocation, wherever it comes (parsing, the
// workers, the command's own frame, the exchange, the output), the program
// never takes the failure for success: it gives the whole status, or a line
// that says it failed and status 1.
TEST_F(Cli, AnAllocationThatFailsAnywhereIsNeverTakenForSuccess) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizers keep the allocation functions to themselves";
#endif
  // The same good answer for all runs, so whatever differs between them comes from the failing
  // allocation.
  FakeProcessManager fake(socket(), [](const auto&) { return zarn_test::rpc_result(Status{.state = "running"}); });
  ProcessOptions options{.env = {{"ZARN_PROC_SOCKET", socket()}}, .one_cpu = true};
  const auto whole = zarn_test::run_process(ZARN_BOOKS_DRIVER, {"--status"}, options);
  // The reference for the runs below. If it were wrong, comparing with it would prove nothing, so
  // the test stops here.
  ASSERT_EQ(whole.out, "Service: zarn_books\nStatus:  Some(\"running\")\n");
  // One allocation that fails, and memory that runs out and stays out: then
  // even the failure line finds none, and goes out in pieces.
  for (const char* variable : {"TEST_FAIL_ALLOCATION", "TEST_FAIL_ALLOCATIONS_FROM"}) {
    // Far past the allocations of one run, so that the last ones fail nothing.
    for (int allocation = 1; allocation <= 600; ++allocation) {
      SCOPED_TRACE(fmt::format("{}={}", variable, allocation));
      // A new copy for each run. Setting the variable in `options` itself would leave
      // TEST_FAIL_ALLOCATION in place during the second series.
      auto env = options;
      env.env.insert_or_assign(variable, std::to_string(allocation));
      const auto result = zarn_test::run_process(ZARN_BOOKS_DRIVER, {"--status"}, env);
      // Asio 1.81 itself cannot survive a few of them (making a strand, and a
      // strand handing on its work), and ends the program by a signal there:
      // no success either, if not the failure line.
      if (result.signal != 0) continue;
      // Status 0 is allowed, for instance when the number lies past the run's last allocation, but
      // then the output must be complete and standard error empty.
      if (result.exit_status == 0) {
        EXPECT_EQ(result.out, whole.out);
        EXPECT_EQ(result.err, "");
      } else {
        EXPECT_EQ(result.exit_status, 1) << result.err;
        // The expression must match the whole text, so exactly one line is allowed. It begins with
        // "zarn_books:" when the failure did not come from the command itself.
        EXPECT_THAT(result.err, testing::MatchesRegex("(Failed to get status|zarn_books): [^\n]+\n"));
      }
      // Stops at the first bad number; otherwise one fault could be reported again and again over
      // 2 * 600 = 1200 runs.
      if (HasFailure()) return;
    }
  }
}

TEST_F(Cli, FailedWriteToStandardOutputIsReported) {
  // On Linux, writes to /dev/full fail with ENOSPC, error 28, so even the one line of --version
  // cannot be written and the run must not end with status 0.
  const auto result = run({"--version"}, {.stdout_path = "/dev/full"});
  EXPECT_EQ(result.err, "zarn_books: failed to write to standard output: No space left on device (os error 28)\n");
  EXPECT_EQ(result.exit_status, 1);
  EXPECT_EQ(result.signal, 0);
}

TEST_F(Cli, TrickledAnswerSucceeds) {
  auto reply = zarn_test::rpc_result(Status{.state = "running"});
  // The answer comes byte by byte, 2 ms apart, so the client has to put head and body together
  // from many small reads and must not take a pause for the end.
  reply.byte_interval = std::chrono::milliseconds(2);
  FakeProcessManager fake(socket(), [reply](const auto&) { return reply; });
  const auto result = run({"--status"});
  EXPECT_EQ(result.out, "Service: zarn_books\nStatus:  Some(\"running\")\n");
  EXPECT_EQ(result.exit_status, 0);
}

// The same rule as for --version, now for output that follows a finished exchange: status 0 would
// claim that the user saw the result.
TEST_F(Cli, UnwritableStandardOutputEndsWithOneLine) {
  FakeProcessManager fake(socket(), [](const auto&) { return zarn_test::rpc_result(Status{.state = "running"}); });
  const auto full = run({"--status"}, {.stdout_path = "/dev/full"});
  EXPECT_EQ(full.err, "zarn_books: failed to write to standard output: No space left on device (os error 28)\n");
  EXPECT_EQ(full.exit_status, 1);
  // Writing to a pipe without a reader raises SIGPIPE, which would normally end the program
  // without a word. The message for error 32 and the signal of 0 below show that the write failed
  // as an ordinary error instead.
  const auto closed = run({"--status"}, {.stdout_closed_pipe = true});
  EXPECT_EQ(closed.err, "zarn_books: failed to write to standard output: Broken pipe (os error 32)\n");
  EXPECT_EQ(closed.exit_status, 1);
  EXPECT_EQ(closed.signal, 0);
}

// A newly opened descriptor gets the lowest free number. With 0, 1 or 2 closed, a socket could
// take that place, and text meant for the user would go to the process manager.
TEST_F(Cli, ClosedStandardDescriptorsAreNotReused) {
  FakeProcessManager fake(socket(), [](const auto&) { return zarn_test::rpc_result(Status{.state = "running"}); });
  const auto no_input = run({"--status"}, {.closed_fds = {0}});
  EXPECT_EQ(no_input.out, "Service: zarn_books\nStatus:  Some(\"running\")\n");
  EXPECT_EQ(no_input.exit_status, 0);
  // There is nothing to read from this run, so its status, its lack of a signal and the request
  // counted below are the evidence that it worked.
  const auto nothing_open = run({"--status"}, {.closed_fds = {0, 1, 2}});
  EXPECT_EQ(nothing_open.exit_status, 0);
  EXPECT_EQ(nothing_open.signal, 0);
  // One request for each of the two runs.
  EXPECT_EQ(fake.requests().size(), 2u);
}

}  // namespace
