#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <variant>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>

#include "zarn_proc_sdk/protocol/service_records.hpp"

// Health checks of actions: each read once into the probe of its kind and
// the values of its policy, then probed.
namespace zarn_proc_dev {

// What a check's policy leaves out.
inline constexpr std::chrono::milliseconds default_probe_interval{1000};
inline constexpr std::chrono::milliseconds default_probe_timeout{1000};
// No probe takes longer, whatever its timeout_ms says: one that hangs must
// not hold its connection for ever.
inline constexpr std::chrono::milliseconds longest_probe_timeout{60'000};
// A probed program's answer (its body; the head is bounded by 8 KiB) is read
// up to this much; a longer one fails the probe.
inline constexpr std::size_t probe_answer_limit = 64 * 1024;
inline constexpr std::chrono::milliseconds default_start_period{0};
inline constexpr std::int64_t default_probe_retries = 3;
// Probes of one check begin at least this far apart, whatever its
// interval_ms says (0 included): a check cannot make the manager spin. The
// same floor as tries of an action have.
inline constexpr std::chrono::milliseconds shortest_probe_interval{100};
// Until a check has passed once, a probe that fails inside the start period
// is tried again this soon (or after the interval, when that is shorter): a
// program that is slow to bind its socket is seen as soon as it does.
inline constexpr std::chrono::milliseconds first_pass_retry{250};

// Where an http:// URL points. Hosts are IP addresses or "localhost": no
// name is looked up. An address and a port rather than a TCP endpoint, so
// that what includes this does not get Asio's sockets.
struct HttpTarget {
  boost::asio::ip::address address;
  std::uint16_t port = 0;
  std::string host;    // for the Host header
  std::string target;  // path and query, "/" when empty
};

// The error says what is wrong ("must be an http:// URL").
[[nodiscard]] std::expected<HttpTarget, std::string> parse_http_url(std::string_view url);

// The kinds of probe, one struct each: the member of a HealthCheck that
// names it (`field`, `member`), how its value is read (`parse`, whose error
// says what is wrong with it) and what is kept of it. Each has its arm in
// the probe's visitor (health_check.cpp).

// http_url: a GET; healthy on a 2xx status.
struct HttpGetProbe {
  static constexpr std::string_view field = "http_url";
  static constexpr auto member = &zarn_proc_sdk::HealthCheck::http_url;
  [[nodiscard]] static std::expected<HttpGetProbe, std::string> parse(const std::string& url);
  HttpTarget target;
};

// openrpc_http_url: a JSON-RPC 2.0 request for rpc.discover POSTed over TCP;
// healthy on a 2xx status whose body is a JSON-RPC 2.0 result or error.
struct JsonRpcHttpProbe {
  static constexpr std::string_view field = "openrpc_http_url";
  static constexpr auto member = &zarn_proc_sdk::HealthCheck::openrpc_http_url;
  [[nodiscard]] static std::expected<JsonRpcHttpProbe, std::string> parse(const std::string& url);
  HttpTarget target;
};

// openrpc_socket: the same POSTed to /rpc on a Unix socket.
struct JsonRpcSocketProbe {
  static constexpr std::string_view field = "openrpc_socket";
  static constexpr auto member = &zarn_proc_sdk::HealthCheck::openrpc_socket;
  [[nodiscard]] static std::expected<JsonRpcSocketProbe, std::string> parse(const std::string& path);
  std::string path;
};

// tcp_port: a TCP connection to 127.0.0.1 on that port; healthy when it is accepted.
struct PortProbe {
  static constexpr std::string_view field = "tcp_port";
  static constexpr auto member = &zarn_proc_sdk::HealthCheck::tcp_port;
  [[nodiscard]] static std::expected<PortProbe, std::string> parse(std::int64_t port);
  std::uint16_t port = 0;
};

// What a check probes. The kinds are in the order of their fields' names,
// in which a refusal lists them.
using Probe = std::variant<HttpGetProbe, JsonRpcHttpProbe, JsonRpcSocketProbe, PortProbe>;

// A check as it is probed.
struct HealthRules {
  Probe probe;
  std::string what;                      // "openrpc_socket /run/x.sock", for the log
  std::chrono::milliseconds interval{};  // at least shortest_probe_interval
  std::chrono::milliseconds timeout{};
  std::chrono::milliseconds start_period{};
  std::int64_t retries = 0;  // failures in a row that make the action unhealthy, at least 1
};

// Reads a check once, when its action is set: its one probe, and its
// policy's values, defaults for what is absent, the interval at least
// shortest_probe_interval and the timeout at most longest_probe_timeout. The error is action.set's refusal, naming the
// field under `at`: "`health_checks[0]` must name exactly one of http_url, ...",
// "`health_checks[0].tcp_port` must be from 1 to 65535, not 0". Negative
// policy values are refused before (checked_health_rules); here they count as 0.
[[nodiscard]] std::expected<HealthRules, std::string> parse_health_check(const zarn_proc_sdk::HealthCheck& check,
                                                                         std::string_view at);

// Ends the probes of one process together: each one given it returns at
// once when stop() is called, its connection closed.
class ProbeStop {
 public:
  explicit ProbeStop(const boost::asio::any_io_executor& executor);
  ~ProbeStop();
  ProbeStop(const ProbeStop&) = delete;
  ProbeStop& operator=(const ProbeStop&) = delete;

  // Ends every probe under way with it, and makes every later one fail at once.
  void stop();
  [[nodiscard]] bool stopped() const { return stopped_; }
  // Returns once stop() has been called.
  [[nodiscard]] boost::asio::awaitable<void> wait();

 private:
  struct Never;                   // a timer, kept out of this header
  std::unique_ptr<Never> never_;  // its waits end only by stop()
  bool stopped_ = false;
};

// One probe, bounded by rules.timeout and ended early by `stop`: nothing
// when healthy, else why not.
[[nodiscard]] boost::asio::awaitable<std::expected<void, std::string>> probe(HealthRules rules,
                                                                             std::shared_ptr<ProbeStop> stop);

}  // namespace zarn_proc_dev
