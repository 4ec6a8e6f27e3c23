/*
 * Runs the HTTP transport over Unix sockets against peers made by the tests, and checks the text,
 * system error and status that come back as well as the bytes that go out. The Transport fixture
 * gives a socket path in a temporary folder; answered_with() starts a fake process manager there
 * with one prepared reply and sends it a request, and outcome() flattens the result into a string.
 * Later fixtures build on this one: Statuses for a table of HTTP answers, Loops for exchanges side
 * by side, and PeerRules for sockets served by another user. The steps of a test share the path,
 * so one listener has to go before the next can take its place.
 */
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "support/cases.hpp"
#include "support/fake_process_manager.hpp"
#include "support/process.hpp"
#include "support/run_sync.hpp"
#include "support/unix_listener.hpp"
#include "zarn_proc_sdk/client_core.hpp"
#include "zarn_proc_sdk/factory.hpp"
#include "zarn_proc_sdk/openrpc/reason_phrase.hpp"
#include "zarn_proc_sdk/openrpc/transport.hpp"

namespace {

using zarn_test::PrintTo;

using namespace std::chrono_literals;
using testing::HasSubstr;
using testing::StartsWith;
using zarn_test::FakeProcessManager;
using zarn_test::Reply;

using SendResult = std::expected<std::string, zarn_proc_sdk::openrpc::TransportError>;

// The response body, or the error as "Connection: ..." / "Transport: ...".
std::string outcome(const SendResult& result) {
  // A body is returned without a prefix, so the expected text of a good answer is the body itself,
  // which may be empty, as for a 204.
  if (result) return *result;
  // Connection is the one kind singled out; any other is shown as "Transport: ".
  const char* kind =
      result.error().kind == zarn_proc_sdk::openrpc::TransportError::Kind::Connection ? "Connection: " : "Transport: ";
  return kind + result.error().text;
}

// Base of the fixtures in this file. It starts no server: a test chooses its own peer, or none,
// and then calls send() or answered_with().
class Transport : public testing::Test {
 protected:
  std::string socket() const { return (dir_.path() / "rpc.sock").string(); }

  // Makes one whole exchange and blocks until it is over. The outer limit is 10 seconds longer
  // than the transport's own, so the transport's timeout error comes first and can be checked;
  // with a limit of 300ms the test gives up after 10.3 seconds.
  SendResult send(std::string body = "{}",
                  std::chrono::milliseconds limit = zarn_proc_sdk::openrpc::default_exchange_limit) {
    // The exchange's own bound, and one of the test's for a transport that would not keep it.
    return zarn_test::run_sync(zarn_proc_sdk::openrpc::send_unix(socket(), "/rpc", std::move(body), limit),
                               limit + 10s);
  }

  SendResult answered_with(Reply reply,
                           std::chrono::milliseconds limit = zarn_proc_sdk::openrpc::default_exchange_limit) {
    // The fake lives for this one call. It is destroyed after the answer has been taken, which
    // lets a test call this several times in a row on the same path. The reply is captured by
    // value, as the handler may run at any moment of the fake's life.
    FakeProcessManager fake(socket(), [reply](const auto&) { return reply; });
    return send("{}", limit);
  }

  // Belongs to the base class, so members of derived fixtures, such as a running server, are
  // destroyed before the folder is.
  zarn_test::TempDir dir_;
};

TEST_F(Transport, SendsOnePostWithFixedHeadersAndReturnsBody) {
  FakeProcessManager fake(socket(), [](const auto&) { return zarn_test::http_reply(200, "OK", "answer"); });
  EXPECT_EQ(outcome(send(R"({"a":1})")), "answer");
  const auto requests = fake.requests();
  ASSERT_EQ(requests.size(), 1u);
  // Compared byte for byte, so the order and the lower case of the headers count too. The
  // content-length is 7, the size of {"a":1}.
  EXPECT_EQ(requests[0].raw,
            "POST /rpc HTTP/1.1\r\ncontent-type: application/json\r\nhost: localhost\r\ncontent-length: 7\r\n\r\n"
            R"({"a":1})");
}

TEST_F(Transport, ProbeConnectsWithoutSendingAndBuildsTransport) {
  FakeProcessManager fake(socket());
  auto transport = zarn_test::run_sync(zarn_proc_sdk::openrpc::connect_unix(socket()));
  ASSERT_TRUE(transport.has_value());
  EXPECT_EQ(transport->socket_path(), socket());
  EXPECT_EQ(transport->request_path(), "/rpc");
  // The numbering starts at 1 and the probe has not used up a number.
  EXPECT_EQ(transport->take_request_id(), 1u);
  EXPECT_EQ(transport->take_request_id(), 2u);
  const auto exchanges = fake.exchanges(1);
  ASSERT_EQ(exchanges.size(), 1u);
  // The fake saw a connection on which no request came.
  EXPECT_TRUE(exchanges[0].probe);
}

TEST_F(Transport, ConnectFailuresNameThePathAndSystemError) {
  const auto missing = zarn_test::run_sync(zarn_proc_sdk::openrpc::connect_unix(socket()));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind, zarn_proc_sdk::openrpc::TransportError::Kind::Connection);
  // The wording is the transport's, with the path, the system's message and the errno value. Those
  // numbers are Linux ones: 2 here, 111 for a refused connection below.
  EXPECT_EQ(missing.error().text, "Failed to connect to " + socket() + ": No such file or directory (os error 2)");
  EXPECT_EQ(outcome(send()),
            "Connection: Failed to connect to " + socket() + ": No such file or directory (os error 2)");

  // A socket file that nobody listens on.
  const int fd = zarn_test::bind_unix(socket());
  ASSERT_GE(fd, 0) << std::strerror(errno);
  // Closing the descriptor does not remove the socket file, which is just the state wanted: the
  // path exists and nobody serves it.
  close(fd);
  EXPECT_EQ(outcome(send()), "Connection: Failed to connect to " + socket() + ": Connection refused (os error 111)");

  // A regular file where the socket should be reads the same: the
  // troubleshooting table says so.
  std::filesystem::remove(socket());
  // The old socket file has to be removed first, since a socket cannot be opened as a file and
  // nothing would be written. The temporary stream closes at the end of this statement, before the
  // request.
  std::ofstream(socket()) << "not a socket";
  EXPECT_EQ(outcome(send()), "Connection: Failed to connect to " + socket() + ": Connection refused (os error 111)");
}

// The OS error behind a failure is there to compare with std::errc, and
// only where the OS reported one.
TEST_F(Transport, FailuresCarryTheirOsError) {
  // A success gives an empty error code, which equals none of the conditions below, so an
  // unexpected answer fails the comparison instead of reading an error that is not there.
  const auto os_error_of = [](const SendResult& sent) { return sent ? std::error_code() : sent.error().os_error; };
  EXPECT_EQ(os_error_of(send()), std::errc::no_such_file_or_directory);
  {
    const int fd = zarn_test::bind_unix(socket());
    ASSERT_GE(fd, 0) << std::strerror(errno);
    close(fd);
    EXPECT_EQ(os_error_of(send()), std::errc::connection_refused);
    // The file outlives its descriptor, and bind refuses a path that already exists, so it goes
    // before the next block listens there.
    std::filesystem::remove(socket());
  }
  {
    // A peer that closes without reading: the request's write or the read
    // of the answer fails, as the OS tells.
    const int listener = zarn_test::listen_unix(socket(), 1);
    ASSERT_GE(listener, 0) << std::strerror(errno);
    // Takes the connection and closes it at once, in a thread of its own because send() blocks
    // this one.
    std::thread closer([listener] { close(accept(listener, nullptr, nullptr)); });
    const auto sent = send(std::string(64 * 1024, ' '), 10s);
    // Joined before the listener is closed, as the thread uses that descriptor in accept.
    closer.join();
    close(listener);
    std::filesystem::remove(socket());
    ASSERT_FALSE(sent);
    EXPECT_THAT(sent.error().text, StartsWith("Request failed: "));
    const auto error = os_error_of(sent);
    // Which of the two comes depends on timing. Writing after the peer has closed gives
    // broken_pipe; if the peer closes with bytes still unread, the connection is reset.
    EXPECT_TRUE(error == std::errc::broken_pipe || error == std::errc::connection_reset) << error.message();
  }
  // Failures that the OS did not report carry none; an exchange over its
  // bound carries the one it stands for, ETIMEDOUT, and says so.
  EXPECT_FALSE(os_error_of(answered_with(zarn_test::close_without_answer())));
  const auto silent = answered_with({.never_answer = true}, 100ms);
  EXPECT_EQ(os_error_of(silent), std::errc::timed_out);
  ASSERT_FALSE(silent);
  EXPECT_EQ(silent.error().interruption, zarn_proc_sdk::openrpc::TransportError::Interruption::timeout);
  const auto refused = answered_with(zarn_test::http_reply(404, "Not Found", "gone"));
  ASSERT_FALSE(refused);
  EXPECT_FALSE(os_error_of(refused));
  // The status is there as a number, besides its place in the text.
  EXPECT_EQ(refused.error().http_status, 404);
}

// With no descriptor left for the socket, connecting fails as the OS says.
TEST_F(Transport, NoDescriptorLeftIsAConnectionFailure) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizer itself needs free descriptors";
#endif
  FakeProcessManager fake(socket());
  // The path is taken by value, so it lives in the coroutine's frame. The lambda captures nothing,
  // so the coroutine does not depend on the lambda object either.
  const auto without_descriptors = [](std::string path) -> boost::asio::awaitable<SendResult> {
    // The event loop's own descriptors first: a timer makes it open them.
    const boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
    // The limit just above the highest descriptor open, and every free number below it taken.
    int highest = 0;
    // Reading the folder opens a descriptor too, which may be the highest one listed. It is closed
    // after the loop, and its number is then among the free ones that are filled below.
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
      highest = std::max(highest, std::stoi(entry.path().filename().string()));
    }
    rlimit saved{};
    getrlimit(RLIMIT_NOFILE, &saved);
    rlimit tight = saved;
    // The limit is one more than the highest number allowed: with 9 as the highest descriptor it
    // becomes 10, and 0 to 9 remain possible. Only the soft limit is lowered, so it can be raised
    // again afterwards.
    tight.rlim_cur = static_cast<rlim_t>(highest) + 1;
    setrlimit(RLIMIT_NOFILE, &tight);
    std::vector<int> taken;
    // Fills the gaps below the limit until dup fails, so that not one number is left for the
    // transport's socket.
    for (int fd; (fd = ::dup(STDERR_FILENO)) >= 0;) taken.push_back(fd);
    // The result is kept rather than returned here, because the limit holds for the whole process
    // and must be undone first.
    auto sent = co_await zarn_proc_sdk::openrpc::send_unix(std::move(path), "/rpc", "{}");
    for (const int fd : taken) ::close(fd);
    setrlimit(RLIMIT_NOFILE, &saved);
    co_return sent;
  };
  // The coroutine is only created here; its body starts when run_sync runs it. The descriptors are
  // therefore used up inside a loop that already exists.
  auto operation = without_descriptors(socket());
  const auto sent = zarn_test::run_sync(std::move(operation));
  ASSERT_FALSE(sent);
  EXPECT_EQ(outcome(sent), "Connection: Failed to connect to " + socket() + ": Too many open files (os error 24)");
  EXPECT_EQ(sent.error().os_error, std::errc::too_many_files_open);
}

// A listener that accepts nothing, with its listen backlog full.
class FullBacklog {
 public:
  // Fills the queue with connections of its own until the system refuses one. If listening fails,
  // or 100 connections are not enough, full() stays false and the test stops at its first
  // assertion.
  explicit FullBacklog(const std::string& path) {
    const sockaddr_un address = zarn_test::unix_address(path);
    const auto* name = reinterpret_cast<const sockaddr*>(&address);
    listener_ = zarn_test::listen_unix(path, 0);
    if (listener_ < 0) return;
    for (int i = 0; i < 100; ++i) {
      // Non-blocking, because a blocking connect would wait for room in the queue instead of
      // reporting EAGAIN.
      const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0);
      if (connect(fd, name, sizeof address) != 0) {
        // errno is read before close, which may change it. Another error than EAGAIN ends the loop
        // as well, but does not count as a full queue.
        full_ = errno == EAGAIN;
        close(fd);
        return;
      }
      // Kept open so that the connection goes on taking up its place in the queue.
      queued_.push_back(fd);
    }
  }
  ~FullBacklog() {
    for (const int fd : queued_) close(fd);
    close(listener_);
  }
  // A copy would close the same descriptors a second time.
  FullBacklog(const FullBacklog&) = delete;
  FullBacklog& operator=(const FullBacklog&) = delete;
  [[nodiscard]] bool full() const { return full_; }

 private:
  int listener_ = -1;
  std::vector<int> queued_;
  bool full_ = false;
};

TEST_F(Transport, FullListenBacklogIsAConnectionFailure) {
  const FullBacklog listener(socket());
  ASSERT_TRUE(listener.full());
  const std::string refused = "Failed to connect to " + socket() + ": Resource temporarily unavailable (os error 11)";
  // Nothing is ever accepted: a transport that waited for it would wait forever.
  const auto probed = zarn_test::run_sync(zarn_proc_sdk::openrpc::connect_unix(socket()), 10s);
  ASSERT_FALSE(probed.has_value());
  EXPECT_EQ(probed.error().kind, zarn_proc_sdk::openrpc::TransportError::Kind::Connection);
  EXPECT_EQ(probed.error().text, refused);
  // The same refusal must come from an exchange as from the probe. EAGAIN from connect is a
  // failure, not a sign to wait, so the text has no timeout in it.
  EXPECT_EQ(outcome(send("{}", 5s)), "Connection: " + refused);
}

TEST_F(Transport, PathTooLongForSocketAddress) {
  // The path field of the socket address has 108 bytes on Linux, the closing zero included, so 107
  // characters are the most that fit.
  const std::string longest(107, 'x');  // fits: fails only because it does not exist
  const std::string too_long(108, 'x');
  const auto fitting = zarn_test::run_sync(zarn_proc_sdk::openrpc::connect_unix(longest));
  ASSERT_FALSE(fitting.has_value());
  EXPECT_THAT(fitting.error().text, HasSubstr("(os error 2)"));
  const auto refused = zarn_test::run_sync(zarn_proc_sdk::openrpc::connect_unix(too_long));
  ASSERT_FALSE(refused.has_value());
  // This refusal has no errno number at its end, unlike the shorter path, which got as far as the
  // system and came back with error 2.
  EXPECT_EQ(refused.error().text, "Failed to connect to " + too_long + ": path must be shorter than SUN_LEN");
}

// The HTTP status code registry, as it stands: every code it names, with
// its phrase. 306 and 418 are listed as unused and have none.
const std::map<unsigned, std::string_view> registered_phrases{
    {100, "Continue"},
    {101, "Switching Protocols"},
    {102, "Processing"},
    {103, "Early Hints"},
    {200, "OK"},
    {201, "Created"},
    {202, "Accepted"},
    {203, "Non-Authoritative Information"},
    {204, "No Content"},
    {205, "Reset Content"},
    {206, "Partial Content"},
    {207, "Multi-Status"},
    {208, "Already Reported"},
    {226, "IM Used"},
    {300, "Multiple Choices"},
    {301, "Moved Permanently"},
    {302, "Found"},
    {303, "See Other"},
    {304, "Not Modified"},
    {305, "Use Proxy"},
    {307, "Temporary Redirect"},
    {308, "Permanent Redirect"},
    {400, "Bad Request"},
    {401, "Unauthorized"},
    {402, "Payment Required"},
    {403, "Forbidden"},
    {404, "Not Found"},
    {405, "Method Not Allowed"},
    {406, "Not Acceptable"},
    {407, "Proxy Authentication Required"},
    {408, "Request Timeout"},
    {409, "Conflict"},
    {410, "Gone"},
    {411, "Length Required"},
    {412, "Precondition Failed"},
    {413, "Content Too Large"},
    {414, "URI Too Long"},
    {415, "Unsupported Media Type"},
    {416, "Range Not Satisfiable"},
    {417, "Expectation Failed"},
    {421, "Misdirected Request"},
    {422, "Unprocessable Content"},
    {423, "Locked"},
    {424, "Failed Dependency"},
    {425, "Too Early"},
    {426, "Upgrade Required"},
    {428, "Precondition Required"},
    {429, "Too Many Requests"},
    {431, "Request Header Fields Too Large"},
    {451, "Unavailable For Legal Reasons"},
    {500, "Internal Server Error"},
    {501, "Not Implemented"},
    {502, "Bad Gateway"},
    {503, "Service Unavailable"},
    {504, "Gateway Timeout"},
    {505, "HTTP Version Not Supported"},
    {506, "Variant Also Negotiates"},
    {507, "Insufficient Storage"},
    {508, "Loop Detected"},
    {510, "Not Extended"},
    {511, "Network Authentication Required"},
};

TEST(ReasonPhrase, IsTheRegisteredOneForEveryCode) {
  // Goes through the whole range of 100 to 599, not just the table, so a phrase for a code without
  // one is caught too. 306 and 418 are absent from the map and so expect the unknown text.
  for (unsigned code = 100; code < 600; ++code) {
    const auto registered = registered_phrases.find(code);
    const std::string_view expected =
        registered == registered_phrases.end() ? "<unknown status code>" : registered->second;
    EXPECT_EQ(zarn_proc_sdk::openrpc::reason_phrase(code), expected) << code;
  }
}

// One row: the raw bytes that the peer sends, and what outcome() makes of the exchange.
struct StatusCase {
  std::string reply;
  std::string outcome;
};

// Shows a row by its status line, up to the first carriage return. Without it a failure report
// would show the whole reply.
void PrintTo(const StatusCase& c, std::ostream* out) { *out << c.reply.substr(0, c.reply.find('\r')); }

class Statuses : public Transport, public testing::WithParamInterface<StatusCase> {};

TEST_P(Statuses, OnlyTwoHundredsSucceed) {
  const auto sent = answered_with({.bytes = GetParam().reply});
  EXPECT_EQ(outcome(sent), GetParam().outcome);
  // A refused answer tells its status as a number too.
  if (!sent) {
    // "HTTP/1.1 " takes 9 characters, so the three from index 9 are the status. The row that
    // begins with an interim 100 ends in success and never gets here.
    EXPECT_EQ(sent.error().http_status, std::stoi(GetParam().reply.substr(9, 3)));
  }
}

// The chunks of 3 and 2 bytes join to "abcde"; a 204 ends with its head, while a 200 with neither
// a length nor chunks runs until the peer closes. In the 503 row the literal is split after \xFF
// because the b that follows is a hex digit and would become part of the escape. Its two bad
// bytes, one impossible in UTF-8 and one cut short, are shown as one U+FFFD each.
INSTANTIATE_TEST_SUITE_P(
    Cases, Statuses,
    testing::Values(
        StatusCase{"HTTP/1.1 200 OK\r\ncontent-length: 2\r\n\r\n{}", "{}"},
        StatusCase{"HTTP/1.1 299 Whatever\r\ncontent-length: 2\r\n\r\nok", "ok"},
        StatusCase{"HTTP/1.1 204 No Content\r\n\r\n", ""},
        // The standard phrase is shown, not the peer's.
        StatusCase{"HTTP/1.1 404 Nothing Here\r\ncontent-length: 4\r\n\r\nnope",
                   "Transport: HTTP 404 Not Found from /rpc: nope"},
        StatusCase{"HTTP/1.1 500 Oops\r\ncontent-length: 0\r\n\r\n",
                   "Transport: HTTP 500 Internal Server Error from /rpc: "},
        StatusCase{"HTTP/1.1 300 Multiple Choices\r\nlocation: /x\r\ncontent-length: 0\r\n\r\n",
                   "Transport: HTTP 300 Multiple Choices from /rpc: "},
        // Beast names a few vendor codes; they have no standard phrase.
        StatusCase{"HTTP/1.1 444 No Response\r\ncontent-length: 1\r\n\r\nx",
                   "Transport: HTTP 444 <unknown status code> from /rpc: x"},
        StatusCase{"HTTP/1.1 499 Client Closed\r\ncontent-length: 1\r\n\r\nx",
                   "Transport: HTTP 499 <unknown status code> from /rpc: x"},
        StatusCase{"HTTP/1.1 599 Custom\r\ncontent-length: 1\r\n\r\nx",
                   "Transport: HTTP 599 <unknown status code> from /rpc: x"},
        // Registered, but missing from Beast's table.
        StatusCase{"HTTP/1.1 425 Later\r\ncontent-length: 1\r\n\r\nx", "Transport: HTTP 425 Too Early from /rpc: x"},
        StatusCase{"HTTP/1.1 503 Busy\r\ncontent-length: 4\r\n\r\na\xFF"
                   "b\xE2",
                   "Transport: HTTP 503 Service Unavailable from /rpc: a\uFFFDb\uFFFD"},
        // Bodies delimited in every way HTTP/1.1 allows, and interim answers.
        StatusCase{
            "HTTP/1.1 200 OK\r\ntransfer-encoding: chunked\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\nx-trailer: t\r\n\r\n",
            "abcde"},
        // Trailers are ignored whatever their names, framing headers too.
        StatusCase{"HTTP/1.1 200 OK\r\ntransfer-encoding: chunked\r\n\r\n2\r\n{}\r\n0\r\n"
                   "Content-Length: 0\r\n\r\n",
                   "{}"},
        StatusCase{"HTTP/1.1 200 OK\r\ntransfer-encoding: chunked\r\n\r\n2\r\n{}\r\n0\r\n"
                   "Transfer-Encoding: chunked\r\nContent-Length: 99\r\nx: y\r\n\r\n",
                   "{}"},
        StatusCase{"HTTP/1.1 404 Not Found\r\ntransfer-encoding: chunked\r\n\r\n4\r\nnope\r\n0\r\n"
                   "content-length: 4\r\n\r\n",
                   "Transport: HTTP 404 Not Found from /rpc: nope"},
        StatusCase{"HTTP/1.1 200 OK\r\n\r\nuntil the end", "until the end"},
        StatusCase{"HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\ncontent-length: 1\r\n\r\nz", "z"},
        // A final 101 is no interim answer: nothing follows it.
        StatusCase{"HTTP/1.1 101 Switching Protocols\r\nupgrade: h2c\r\n\r\n",
                   "Transport: HTTP 101 Switching Protocols from /rpc: "}));

// The prefix tells how far the exchange came. Until a complete head has been read a fault is
// "Request failed"; after it, with the body cut short, it is "Failed to read response body".
TEST_F(Transport, BrokenAnswersFailAtTheirStep) {
  EXPECT_THAT(outcome(answered_with(zarn_test::close_without_answer())), StartsWith("Transport: Request failed: "));
  EXPECT_THAT(outcome(answered_with({.bytes = "HTTP/1.1 200 OK\r\ncontent-le"})),
              StartsWith("Transport: Request failed: "));
  EXPECT_THAT(outcome(answered_with({.bytes = "SSH-2.0-OpenSSH\r\n\r\n"})), StartsWith("Transport: Request failed: "));
  EXPECT_THAT(outcome(answered_with({.bytes = "HTTP/1.1 200 OK\r\ncontent-length: 10\r\n\r\nshort"})),
              StartsWith("Transport: Failed to read response body: "));
  EXPECT_THAT(outcome(answered_with({.bytes = "HTTP/1.1 200 OK\r\ntransfer-encoding: chunked\r\n\r\n5\r\nab"})),
              StartsWith("Transport: Failed to read response body: "));
}

TEST_F(Transport, SizeLimitsFailThroughTheirStep) {
  const std::string big_header =
      "HTTP/1.1 200 OK\r\nx-pad: " + std::string(9000, 'p') + "\r\ncontent-length: 0\r\n\r\n";
  EXPECT_EQ(outcome(answered_with({.bytes = big_header})), "Transport: Request failed: header limit exceeded");
  // 8388609 is 8 * 1024 * 1024 + 1, one byte more than 8 MiB.
  const std::string big_body = "HTTP/1.1 200 OK\r\ncontent-length: 8388609\r\n\r\n" + std::string(8388609, 'b');
  EXPECT_EQ(outcome(answered_with({.bytes = big_body})),
            "Transport: Failed to read response body: body limit exceeded");
  // A chunk-size line is held whole, with its extensions: up to 64 KiB.
  const auto chunk_of_one_with_line = [](std::size_t line_size) {  // "1;x=eee...\r\n" of line_size bytes
    // The fixed parts of the line are "1;x=" with 4 bytes and the line end with 2, so line_size -
    // 6 letters give the size asked for. The chunk itself is the single byte "{".
    return "HTTP/1.1 200 OK\r\ntransfer-encoding: chunked\r\n\r\n1;x=" + std::string(line_size - 6, 'e') +
           "\r\n{\r\n0\r\n\r\n";
  };
  // The sizes lie on both sides of 64 KiB, which is 65536: 65472 passes and 65552 fails.
  EXPECT_EQ(outcome(answered_with({.bytes = chunk_of_one_with_line(64 * 1024 - 64)})), "{");
  EXPECT_EQ(outcome(answered_with({.bytes = chunk_of_one_with_line(64 * 1024 + 16)})),
            "Transport: Failed to read response body: buffer overflow");
  // So is the trailer block, which is never parsed.
  const auto trailer_block_of = [](std::size_t size) {  // "x: ttt...\r\n\r\n" of size bytes
    // Here the fixed parts are "x: " with 3 bytes and two line ends with 4, hence size - 7.
    return "HTTP/1.1 200 OK\r\ntransfer-encoding: chunked\r\n\r\n1\r\n{\r\n0\r\nx: " + std::string(size - 7, 't') +
           "\r\n\r\n";
  };
  EXPECT_EQ(outcome(answered_with({.bytes = trailer_block_of(64 * 1024 - 64)})), "{");
  EXPECT_EQ(outcome(answered_with({.bytes = trailer_block_of(64 * 1024 + 16)})),
            "Transport: Failed to read response body: buffer overflow");
}

TEST_F(Transport, TrickledAnswerInsideTheBoundSucceeds) {
  // The reply has 40 bytes, so at 5ms for each it takes about 200ms, far less than the 5 seconds
  // allowed.
  const Reply slow{.bytes = "HTTP/1.1 200 OK\r\ncontent-length: 2\r\n\r\n{}", .byte_interval = 5ms};
  EXPECT_EQ(outcome(answered_with(slow, 5s)), "{}");
}

TEST_F(Transport, SilentPeerHitsTheBoundOfTheStepThatRuns) {
  EXPECT_EQ(outcome(answered_with({.never_answer = true}, 300ms)), "Transport: Request failed: timed out after 300ms");
  const std::string head = "HTTP/1.1 200 OK\r\ncontent-length: 5\r\n\r\n";
  // The head goes out at once and the body bytes follow 1.5 seconds apart. That gap is shorter
  // than the limit of 2 seconds, so a limit that began again with each byte would not be hit; the
  // one tested covers the exchange as a whole.
  const Reply head_only{.bytes = head + "ab", .byte_interval = 1500ms, .trickle_from = head.size()};
  EXPECT_EQ(outcome(answered_with(head_only, 2s)), "Transport: Failed to read response body: timed out after 2s");
}

TEST_F(Transport, InvalidTargetIsRefusedBeforeSending) {
  FakeProcessManager fake(socket());
  // The space and the line break in this target would end the request line early and add a header
  // line, so the request is not built at all.
  const auto result = zarn_test::run_sync(zarn_proc_sdk::openrpc::send_unix(socket(), "/rpc HTTP/1.0\r\nx: y", "{}"));
  EXPECT_EQ(outcome(result), "Transport: Failed to build request: invalid request target");
  EXPECT_TRUE(fake.requests().empty());
}

TEST_F(Transport, ClientNumbersRequestsAndOpensAConnectionEach) {
  // Answers by method: stop gets an HTTP error and other methods get a running state. The failure
  // stands between two good calls, to show that the client can go on after it.
  FakeProcessManager fake(socket(), [](const zarn_test::Exchange& exchange) {
    if (zarn_test::method_of(exchange) == zarn_proc_sdk::methods::service_stop.name) {
      return zarn_test::http_reply(500, "x", "");
    }
    return zarn_test::rpc_result(zarn_proc_sdk::ServiceStatusOutput{.state = "running"});
  });
  // Must come before connect_default(), which is given no path and finds this socket through the
  // variable. The last argument replaces a value that is already set.
  setenv("ZARN_PROC_SOCKET", socket().c_str(), 1);
  const auto ids = zarn_test::run_sync([]() -> boost::asio::awaitable<std::vector<std::string>> {
    std::vector<std::string> shown;
    auto client = co_await zarn_proc_sdk::connect_default();
    // The error becomes the single element of the list, so the comparison below shows why
    // connecting failed.
    if (!client) co_return std::vector<std::string>{client.error().text()};
    // Params are named before co_await: g++ 12 mangles aggregate temporaries there.
    zarn_proc_sdk::ServiceStatusInput query{.name = "zarn_books"};
    zarn_proc_sdk::ServiceStopInput stop{.name = "zarn_books"};
    auto first = co_await client->service_status(query);
    shown.push_back(first ? first->state.value_or("") : first.error().text());
    auto failed = co_await client->service_stop(stop);
    // A success is not expected here; the question mark makes it visible in the comparison.
    shown.push_back(failed ? "?" : failed.error().text());
    auto third = co_await client->service_status(query);
    shown.push_back(third ? third->state.value_or("") : third.error().text());
    co_return shown;
  }());
  EXPECT_THAT(
      ids, testing::ElementsAre("running", "Transport error: HTTP 500 Internal Server Error from /rpc: ", "running"));
  const auto exchanges = fake.exchanges(4);
  // One probe and three calls. Four exchanges for one client show that a connection is not used
  // again.
  ASSERT_EQ(exchanges.size(), 4u);
  EXPECT_TRUE(exchanges[0].probe);
  // The exact bytes of each request, written out on purpose: they are what
  // the process manager reads, whatever the protocol's writer does.
  EXPECT_EQ(exchanges[1].body, R"({"jsonrpc":"2.0","method":"service.status","params":{"name":"zarn_books"},"id":1})");
  // The failed call has used up number 2, and the next goes on with 3. The optional parameters of
  // stop were not set and are absent from the text.
  EXPECT_EQ(exchanges[2].body, R"({"jsonrpc":"2.0","method":"service.stop","params":{"name":"zarn_books"},"id":2})");
  EXPECT_EQ(exchanges[3].body, R"({"jsonrpc":"2.0","method":"service.status","params":{"name":"zarn_books"},"id":3})");
}

// ---- The loops a caller runs it on ----

// A loop made for one thread (concurrency hint 1), whose exchanges then share
// it without a strand, and a pool of threads, where each exchange and the
// timer that bounds it take turns on a strand of their own: side by side,
// every exchange gets its own answer or its own bound.
struct LoopCase {
  const char* name;
  // Handed to the io_context, where 1 promises that a single thread runs the loop.
  int concurrency_hint;
  // Counts the test's own thread, so 4 means three more.
  int threads;
};

class Loops : public Transport, public testing::WithParamInterface<LoopCase> {};

TEST_P(Loops, ExchangesSideBySideGetTheirOwnAnswerOrBound) {
  FakeProcessManager fake(socket(), [](const zarn_test::Exchange& exchange) {
    // The request body chooses the reply: "silent" never gets an answer, and anything else is sent
    // back. An answer that reached the wrong exchange would thus be noticed.
    if (exchange.body == "silent") return Reply{.never_answer = true};
    return zarn_test::http_reply(200, "OK", exchange.body);
  });
  const auto body_of = [](std::size_t i) { return i % 2 == 0 ? std::string("silent") : std::to_string(i); };
  boost::asio::io_context loop(GetParam().concurrency_hint);
  // The text remains for a task that has not ended when the loops stop after 30 seconds, and then
  // fails the comparison.
  std::vector<std::string> outcomes(8, "unfinished");
  for (std::size_t i = 0; i < outcomes.size(); ++i) {
    // The lambda is passed uncalled, so co_spawn keeps it, and its captures with it, until the
    // coroutine ends. Calling it here would leave the coroutine with captures of a destroyed
    // temporary.
    boost::asio::co_spawn(
        loop,
        [this, &outcomes, i, body = body_of(i)]() -> boost::asio::awaitable<void> {
          auto transport = co_await zarn_proc_sdk::openrpc::connect_unix(socket(), 300ms);
          if (!transport) {
            outcomes[i] = "Connection: " + transport.error().text;
            co_return;
          }
          // Each task writes to its own element and the vector does not grow meanwhile, so no lock
          // is needed.
          outcomes[i] = outcome(co_await zarn_proc_sdk::openrpc::send_unix(socket(), "/rpc", body, 300ms));
        },
        boost::asio::detached);
  }
  std::vector<std::thread> others;
  // Starts at 1 because this thread runs the loop as well. run_for returns early when no work is
  // left, so 30 seconds are just the upper bound.
  for (int t = 1; t < GetParam().threads; ++t) others.emplace_back([&loop] { loop.run_for(30s); });
  loop.run_for(30s);
  // The results may be read only after this, since the last exchange may have ended on one of
  // these threads.
  for (auto& thread : others) thread.join();
  for (std::size_t i = 0; i < outcomes.size(); ++i) {
    // Tasks 0, 2, 4 and 6 run into their limit, while 1, 3, 5 and 7 get their own number back.
    EXPECT_EQ(outcomes[i], i % 2 == 0 ? "Transport: Request failed: timed out after 300ms" : body_of(i)) << i;
  }
}

INSTANTIATE_TEST_SUITE_P(Kinds, Loops,
                         testing::Values(LoopCase{"OneThread", 1, 1}, LoopCase{"PoolOfFour", 4, 4},
                                         LoopCase{"PoolWithoutHint", BOOST_ASIO_CONCURRENCY_HINT_DEFAULT, 4}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- Whom a connection may reach ----

namespace fs = std::filesystem;
using zarn_proc_sdk::openrpc::PeerRule;

// The same number is written out in the arguments of setpriv and in the text of refused(), so the
// three have to change together.
constexpr int other_uid = 65534;

// A socket in a folder of another user's, served by us or by that user (the
// placeholder program, run from a copy that this user can reach, recording
// the requests it gets).
class PeerRules : public Transport {
 protected:
  void SetUp() override {
    // Changing the owner of a folder and starting a program as another user both need root. A skip
    // in SetUp keeps the test body from running.
    if (geteuid() != 0) GTEST_SKIP() << "needs root to serve a socket as another user";
    // The other user has to pass through this folder to reach the program and the socket.
    ASSERT_EQ(chmod(dir_.path().c_str(), 0755), 0);  // the test's own folder
    fs::create_directory(theirs());
    // The server, once it runs as that user, must be able to create its socket and its record of
    // requests here.
    ASSERT_EQ(chown(theirs().c_str(), other_uid, other_uid), 0);
    fs::create_directory(dir_.path() / "bin");
    fs::copy_file(PLACEHOLDER, dir_.path() / "bin" / "server");
  }

  fs::path theirs() const { return dir_.path() / "theirs"; }
  std::string path() const { return (theirs() / "rpc.sock").string(); }
  std::string requests_received() const { return zarn_test::read_file(theirs() / "server.requests"); }

  // Starts the server and returns when its socket can be used. It returns void because ASSERT_TRUE
  // needs that. The path must be free by now, so a fake of our own has to be gone.
  void serve_as_other_user() {
    const auto program = (dir_.path() / "bin" / "server").string();
    // setpriv changes the user and the group, drops the supplementary groups, and then runs the
    // program in its place, with the remaining arguments.
    const std::vector<std::string> args = {"--reuid=65534", "--regid=65534", "--clear-groups",
                                           program,         "--listen",      path()};
    zarn_test::ProcessOptions options{.env = zarn_test::other_user_env(dir_.path() / "bin")};
    options.env["PLACEHOLDER_RECORD_DIR"] = theirs().string();
    server_ = std::make_unique<zarn_test::Background>("/usr/bin/setpriv", args, options,
                                                      (dir_.path() / "server.out").string());
    // The process starts on its own time, so a test that connected at once could find no socket
    // yet. If it does not appear, the server's output is shown.
    ASSERT_TRUE(zarn_test::wait_for_socket(path())) << zarn_test::read_file(dir_.path() / "server.out");
  }

  // The reason names the uid of the process that serves, not the owner of the folder or the file.
  std::string refused() const {
    return "Failed to connect to " + path() + ": served by uid 65534, neither this user nor root";
  }

  // Destroyed before dir_, which belongs to a base class, so the folder outlasts the handle of the
  // server that uses it.
  std::unique_ptr<zarn_test::Background> server_;
};

// One row: who serves the socket, the rule that the caller sets, and whether the peer is then
// accepted.
struct PeerCase {
  const char* name;
  bool other_user_serves;
  PeerRule rule;
  bool taken;
};

class PeerTable : public PeerRules, public testing::WithParamInterface<PeerCase> {};

TEST_P(PeerTable, ProbeAndExchangeTakeOnlyAllowedPeers) {
  // Empty when the other user serves, as both would need the same path. It is declared out here so
  // that our own fake lives until the end of the test.
  std::optional<FakeProcessManager> ours;
  if (GetParam().other_user_serves) {
    serve_as_other_user();
  } else {
    ours.emplace(path(), [](const auto&) { return zarn_test::http_reply(200, "OK", "ours"); });
  }
  // The probe and the exchange are made separately under the same rule, because each opens a
  // connection and has to check its peer.
  const auto probed = zarn_test::run_sync(
      zarn_proc_sdk::openrpc::connect_unix(path(), zarn_proc_sdk::openrpc::default_exchange_limit, GetParam().rule));
  const auto sent = zarn_test::run_sync(zarn_proc_sdk::openrpc::send_unix(
      path(), "/rpc", "{}", zarn_proc_sdk::openrpc::default_exchange_limit, GetParam().rule));
  if (GetParam().taken) {
    EXPECT_TRUE(probed.has_value()) << probed.error().text;
    ASSERT_TRUE(sent.has_value()) << sent.error().text;
    // Tells the two servers apart by their answers, so a connection to the wrong one would not
    // pass.
    EXPECT_THAT(*sent, HasSubstr(GetParam().other_user_serves ? "Method not found" : "ours"));
    if (GetParam().other_user_serves) {
      // A single line: the exchange was recorded once, and the probe before it left no request.
      EXPECT_EQ(requests_received(), "{}\n");
    }
    return;
  }
  ASSERT_FALSE(probed.has_value());
  EXPECT_EQ(probed.error().kind, zarn_proc_sdk::openrpc::TransportError::Kind::Connection);
  EXPECT_EQ(probed.error().text, refused());
  EXPECT_EQ(outcome(sent), "Connection: " + refused());
  // The refusal has to come before the request is written. An error to the caller would not be
  // enough if the bytes had already gone out.
  EXPECT_EQ(requests_received(), "") << "the other user got the request";
}

// The socket lies in the other user's folder in all four rows, so the folder does not decide. Our
// own server passes under both rules, and the other user's is refused only under
// this_user_or_root.
INSTANTIATE_TEST_SUITE_P(Rows, PeerTable,
                         testing::Values(PeerCase{"OursForAnyone", false, PeerRule::anyone, true},
                                         PeerCase{"OursForThisUserOrRoot", false, PeerRule::this_user_or_root, true},
                                         PeerCase{"TheirsForAnyone", true, PeerRule::anyone, true},
                                         PeerCase{"TheirsForThisUserOrRoot", true, PeerRule::this_user_or_root, false}),
                         zarn_test::case_name);

// The socket may be replaced between the probe and a request: every
// connection of the client is checked, not only the first.
TEST_F(PeerRules, ASocketReplacedAfterTheProbeGetsNoRequest) {
  std::optional<FakeProcessManager> ours(std::in_place, path());
  auto transport = zarn_test::run_sync(zarn_proc_sdk::openrpc::connect_unix(
      path(), zarn_proc_sdk::openrpc::default_exchange_limit, PeerRule::this_user_or_root));
  ASSERT_TRUE(transport.has_value()) << transport.error().text;
  // Ends our fake after the probe has accepted it, so that the other user's server can take over
  // the same path.
  ours.reset();
  serve_as_other_user();
  // Built from the transport that has already been probed, so no new probe comes in between, and
  // the first connection that meets the new server is the one for the request.
  const zarn_proc_sdk::ProcessManagerClient client(
      std::make_unique<const zarn_proc_sdk::detail::ClientCore>(std::move(*transport)));
  const auto status = zarn_test::run_sync([&client]() -> boost::asio::awaitable<std::string> {
    zarn_proc_sdk::ServiceStatusInput query{.name = "zarn_books"};
    auto answer = co_await client.service_status(query);
    co_return answer ? "answered" : answer.error().text();
  }());
  // The rule given to connect_unix has stayed with the transport: the call below the client is
  // refused with the same reason as a probe. "Connection error: " is the client's own prefix, not
  // that of outcome().
  EXPECT_EQ(status, "Connection error: " + refused());
  EXPECT_EQ(requests_received(), "") << "the other user got the request";
}

}  // namespace
