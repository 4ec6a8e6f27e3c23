#include "zarn_books/stop_signals.hpp"

#include <signal.h>

#include <csignal>
#include <cstdlib>
#include <utility>
#include <variant>

#include <bits/types/sigset_t.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "zarn_books/console.hpp"
#include "zarn_books/runtime.hpp"

namespace zarn_books {
namespace {

namespace asio = boost::asio;

constexpr int stop_signals[] = {SIGINT, SIGTERM, SIGHUP};

bool ignored_at_start(int signal) {
  struct sigaction current {};
  return sigaction(signal, nullptr, &current) == 0 && current.sa_handler == SIG_IGN;
}

// The number of the first stop signal; never ends without one, unless cancelled.
asio::awaitable<int> next_stop_signal() {
  asio::signal_set signals(co_await asio::this_coro::executor);
  boost::system::error_code ec;
  for (const int signal : stop_signals) {
    if (!ignored_at_start(signal)) signals.add(signal, ec);
  }
  const int signal = co_await signals.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  co_return ec ? 0 : signal;
}

[[noreturn]] void end_by_signal(int signal) {
  std::signal(signal, SIG_DFL);
  // The runtime's worker threads block every signal; let this one through here.
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, signal);
  pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
  std::raise(signal);
  std::_Exit(128 + signal);  // only if the signal could not end the process
}

Command race(Command command, Console& console) {
  using namespace asio::experimental::awaitable_operators;
  auto ended = co_await (std::move(command) || next_stop_signal());
  if (const int* signal = std::get_if<1>(&ended)) {
    console.erase_progress();
    end_by_signal(*signal);
  }
  co_return std::move(std::get<0>(ended));
}

}  // namespace

Command until_stop_signal(Command command, Console& console) {
  // The race cancels the loser from the winner's side: both sides must run
  // on one strand, not on any two threads of the pool.
  const auto strand = asio::make_strand(co_await asio::this_coro::executor);
  co_return co_await asio::co_spawn(strand, race(std::move(command), console), asio::use_awaitable);
}

}  // namespace zarn_books
