#pragma once

#include <chrono>
#include <string>
#include <string_view>

// One HTTP/1.1 POST over a Unix socket, on a connection of its own as every
// client of these managers makes it, with plain blocking calls: Beast writes
// the request and parses the answer, and the socket's own timeouts bound each
// step, so that no event loop of the benchmark's adds to what is measured.
namespace zarn_bench {

struct HttpAnswer {
  unsigned status = 0;
  std::string body;
};

// A POST sent, whose answer is read when asked for: a request whose answer
// comes late can be sent before what it sets off is timed.
class Exchange {
 public:
  // Connects and sends; throws BenchError when either fails or a step takes
  // longer than `step_timeout`.
  Exchange(const std::string& socket_path, std::string_view target, std::string_view content_type,
           std::string_view body, std::chrono::milliseconds step_timeout = std::chrono::seconds(60));
  ~Exchange();
  Exchange(const Exchange&) = delete;
  Exchange& operator=(const Exchange&) = delete;

  // Reads the answer, once; throws BenchError when it fails, a read takes
  // longer than the step timeout, or the answer is larger than 64 MiB.
  HttpAnswer answer();

 private:
  std::string socket_path_;
  int fd_ = -1;
};

// The answer to a POST of `body` to `target`, as Exchange sends and reads it.
HttpAnswer post(const std::string& socket_path, std::string_view target, std::string_view content_type,
                std::string_view body, std::chrono::milliseconds step_timeout = std::chrono::seconds(60));

// Whether a connection to `socket_path` is accepted; the connection is closed
// at once, with nothing sent.
bool accepts(const std::string& socket_path);

}  // namespace zarn_bench
