// Arbitrary bytes as zarn_proc_dev reads a request, and the answer it gives.
// The first byte says how many of the last bytes repeat without end, as a
// hostile peer would send them: reading must stop within its bounds (run
// with -rss_limit_mb, so that growth is a finding) and never crash.
#include <cstdio>
#include <cstdlib>
#include <string>

#include <boost/asio/async_result.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "zarn_proc_dev/logs/action_log.hpp"
#include "zarn_proc_dev/server/http_exchange.hpp"
#include "zarn_proc_dev/server/rpc_handler.hpp"
#include "zarn_proc_dev/supervision/supervisor.hpp"

namespace {

namespace asio = boost::asio;
using boost::system::error_code;

#define require(condition) \
  ((condition) ? void() : (std::fprintf(stderr, "%s:%d: %s\n", __FILE__, __LINE__, #condition), std::abort()))

// Gives `head`, then `tail` again and again, `most` bytes in all, then the end.
class EndlessStream {
 public:
  using executor_type = asio::any_io_executor;

  EndlessStream(executor_type executor, std::string head, std::string tail, std::size_t most)
      : executor_(std::move(executor)), head_(std::move(head)), tail_(std::move(tail)), most_(most) {}

  executor_type get_executor() { return executor_; }

  template <class MutableBuffers, class Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    return asio::async_initiate<Token, void(error_code, std::size_t)>(
        [this](auto handler, const MutableBuffers& into) {
          error_code ec;
          const std::size_t n = fill(into, ec);
          asio::post(executor_, [handler = std::move(handler), ec, n]() mutable { handler(ec, n); });
        },
        token, buffers);
  }

 private:
  template <class MutableBuffers>
  std::size_t fill(const MutableBuffers& buffers, error_code& ec) {
    std::size_t written = 0;
    for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers); ++it) {
      auto* out = static_cast<char*>(it->data());
      for (std::size_t i = 0; i < it->size() && given_ < most_; ++i, ++given_, ++written) {
        if (given_ < head_.size()) {
          out[i] = head_[given_];
        } else if (!tail_.empty()) {
          out[i] = tail_[(given_ - head_.size()) % tail_.size()];
        } else {
          break;
        }
      }
    }
    if (written == 0) ec = asio::error::eof;
    return written;
  }

  executor_type executor_;
  std::string head_;
  std::string tail_;
  std::size_t most_;
  std::size_t given_ = 0;
};

asio::awaitable<void> read_into(EndlessStream& stream, zarn_proc_dev::RequestReading& reading, error_code& ec) {
  ec = co_await zarn_proc_dev::read_request(stream, reading);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
  const std::size_t repeated = std::min<std::size_t>(data[0] % 64, bytes.size());
  // Far more than the bounds, so that reading without them would show.
  constexpr std::size_t most = 8 * 1024 * 1024;

  asio::io_context io;
  // A server of its own for each input: nothing registered can be started.
  const zarn_proc_dev::ActionLogs logs(-1);
  zarn_proc_dev::Supervisor supervisor(io.get_executor(), logs);
  zarn_proc_dev::RpcHandler handler(supervisor);
  EndlessStream stream(io.get_executor(), bytes, repeated > 0 ? bytes.substr(bytes.size() - repeated) : "", most);
  zarn_proc_dev::RequestReading reading;
  error_code ec;
  asio::co_spawn(io, read_into(stream, reading, ec), asio::detached);
  io.run();
  require(reading.buffer.capacity() <= zarn_proc_dev::request_buffer_limit);
  require(reading.parser.get().body().size() <= zarn_proc_dev::request_body_limit);
  const auto response = zarn_proc_dev::answer(reading, ec, handler);
  require(response.result_int() >= 200 && response.result_int() < 500);
  return 0;
}
