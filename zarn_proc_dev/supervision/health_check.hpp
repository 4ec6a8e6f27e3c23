#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include "zarn_proc_sdk/protocol/service_records.hpp"

// Health checks of actions: the policy that applies to a check, and one
// probe of each kind.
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
// Until a check has passed once, a probe that fails inside the start period
// is tried again this soon (or after the interval, when that is shorter): a
// program that is slow to bind its socket is seen as soon as it does.
inline constexpr std::chrono::milliseconds first_pass_retry{250};

// What a check probes: the one of its members that is set.
enum class ProbeKind { openrpc_socket, openrpc_http_url, http_url, tcp_port };

struct HealthRules {
  zarn_proc_sdk::HealthCheck check;
  ProbeKind kind = ProbeKind::openrpc_socket;
  std::chrono::milliseconds interval{};
  std::chrono::milliseconds timeout{};
  std::chrono::milliseconds start_period{};
  std::int64_t retries = 0;  // failures in a row that make the action unhealthy, at least 1
  std::string what;          // "openrpc_socket /run/x.sock", for the log
};

// The check with its kind and its policy's values, defaults for what is
// absent, the timeout at most longest_probe_timeout. The check names exactly one probe (action.set sees to it).
[[nodiscard]] HealthRules health_rules(const zarn_proc_sdk::HealthCheck& check);

// Where an http:// URL points. Hosts are IP addresses or "localhost": no
// name is looked up.
struct HttpTarget {
  boost::asio::ip::tcp::endpoint endpoint;
  std::string host;    // for the Host header
  std::string target;  // path and query, "/" when empty
};

// The error says what is wrong ("must be an http:// URL").
[[nodiscard]] std::expected<HttpTarget, std::string> parse_http_url(std::string_view url);

// Ends the probes of one process together: each one given it returns at
// once when stop() is called, its connection closed.
class ProbeStop {
 public:
  explicit ProbeStop(const boost::asio::any_io_executor& executor);

  // Ends every probe under way with it, and makes every later one fail at once.
  void stop();
  [[nodiscard]] bool stopped() const { return stopped_; }
  // Returns once stop() has been called.
  [[nodiscard]] boost::asio::awaitable<void> wait();

 private:
  boost::asio::steady_timer never_;  // its waits end only by stop()
  bool stopped_ = false;
};

// One probe, bounded by rules.timeout and ended early by `stop`: nothing
// when healthy, else why not.
[[nodiscard]] boost::asio::awaitable<std::expected<void, std::string>> probe(HealthRules rules,
                                                                             std::shared_ptr<ProbeStop> stop);

}  // namespace zarn_proc_dev
