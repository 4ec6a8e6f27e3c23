#include "zarn_proc_dev/logs/action_output.hpp"

#include <fcntl.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <exception>
#include <expected>
#include <memory>
#include <string>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "zarn_proc_dev/logs/action_log.hpp"
#include "zarn_proc_dev/logs/log_name.hpp"
#include "zarn_proc_dev/logs/output_lines.hpp"
#include "zarn_proc_dev/logs/say.hpp"
#include "zarn_text/os_error.hpp"

namespace zarn_proc_dev {

namespace asio = boost::asio;

// One pipe, from the program to the log.
struct ActionOutput::Stream final : ActionLogs::Pending {
  Stream(const asio::any_io_executor& executor, const ActionLogs& logs, std::string action, LogSource source,
         int read_end, int write_end)
      : pipe(executor, read_end), write_end(write_end), logs(logs), action(std::move(action)), source(source) {
    const int size = fcntl(read_end, F_GETPIPE_SZ);
    if (size > 0) capacity = static_cast<std::size_t>(size);
  }
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;
  ~Stream() { close_write_end(); }

  void close_write_end() {
    if (write_end >= 0) ::close(write_end);
    write_end = -1;
  }

  // One read: the bytes it wrote to the log, 0 at the end of the output, -1 when nothing is there now.
  ssize_t read_once() {
    char buffer[output_read_size];
    ssize_t got = 0;
    do {
      got = ::read(pipe.native_handle(), buffer, sizeof buffer);
    } while (got < 0 && errno == EINTR);
    if (got < 0) return errno == EAGAIN ? -1 : 0;
    if (got > 0) write_lines(std::string_view(buffer, static_cast<std::size_t>(got)));
    return got;
  }

  void write_lines(std::string_view bytes) {
    const std::string stamp = log_stamp(std::chrono::system_clock::now());
    std::string batch;
    lines.feed(bytes, [&](const OutputLine& line) {
      append_log_line(batch, stamp, source, line.continued, line.text);
      if (batch.size() >= output_read_size) {
        logs.append(action, batch);
        batch.clear();
      }
    });
    if (!batch.empty()) logs.append(action, batch);
  }

  // Reads what the pipe holds now, no more than its capacity.
  void drain() override {
    std::size_t taken = 0;
    while (!done && taken < capacity) {
      const ssize_t got = read_once();
      if (got < 0) return;
      if (got == 0) end();
      taken += static_cast<std::size_t>(got);
    }
  }

  // Writes the unfinished line and closes the pipe; its reader returns.
  void end() {
    if (done) return;
    done = true;
    lines.finish([&](const OutputLine& line) {
      std::string text;
      append_log_line(text, log_stamp(std::chrono::system_clock::now()), source, line.continued, line.text);
      logs.append(action, text);
    });
    if (attached) logs.detach(action, *this);
    boost::system::error_code ignored;
    pipe.close(ignored);
  }

  asio::posix::stream_descriptor pipe;
  int write_end;
  const ActionLogs& logs;
  std::string action;
  LogSource source;
  OutputLines lines;
  std::size_t capacity = output_read_size;
  bool attached = false;
  bool done = false;
};

namespace {

using Stream = ActionOutput::Stream;

// Reads one pipe until its end, or until finish().
asio::awaitable<void> pump(std::shared_ptr<Stream> stream) {
  // co_spawn may begin this inside started(). Its first turn waits for the
  // caller's to end, after the note that tells of the start: that note must
  // not drain the program's first lines ahead of itself.
  co_await asio::post(stream->pipe.get_executor(), asio::use_awaitable);
  if (stream->done) co_return;
  stream->logs.attach(stream->action, *stream);
  stream->attached = true;
  while (!stream->done) {
    boost::system::error_code ec;
    co_await stream->pipe.async_wait(asio::posix::stream_descriptor::wait_read,
                                     asio::redirect_error(asio::use_awaitable, ec));
    if (stream->done) break;
    // One read per turn, so that a program that floods its pipe leaves the others their turns.
    if (ec || stream->read_once() == 0) stream->end();
  }
}

// A pipe whose ends are close-on-exec and above the standard descriptors,
// whose reading end does not block.
std::expected<std::pair<int, int>, int> make_pipe() {
  int ends[2];
  if (pipe2(ends, O_CLOEXEC) != 0) return std::unexpected(errno);
  for (int& end : ends) {
    if (end > STDERR_FILENO) continue;
    const int moved = fcntl(end, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    const int error = errno;
    ::close(end);
    end = moved;
    if (moved < 0) {
      for (const int other : ends) {
        if (other > STDERR_FILENO) ::close(other);
      }
      return std::unexpected(error);
    }
  }
  const int flags = fcntl(ends[0], F_GETFL);
  if (flags < 0 || fcntl(ends[0], F_SETFL, flags | O_NONBLOCK) != 0) {
    const int error = errno;
    ::close(ends[0]);
    ::close(ends[1]);
    return std::unexpected(error);
  }
  return std::pair{ends[0], ends[1]};
}

}  // namespace

std::expected<ActionOutput, std::string> ActionOutput::open(const asio::any_io_executor& executor,
                                                            const ActionLogs& logs, std::string action) {
  if (const int error = logs.check_open(action); error != 0) {
    return std::unexpected("cannot open its log " + log_file_name(action) + ": " + zarn_text::os_error(error));
  }
  const auto out = make_pipe();
  if (!out) return std::unexpected("cannot create a pipe: " + zarn_text::os_error(out.error()));
  auto out_stream =
      std::make_shared<Stream>(executor, logs, action, LogSource::standard_output, out->first, out->second);
  const auto err = make_pipe();
  if (!err) return std::unexpected("cannot create a pipe: " + zarn_text::os_error(err.error()));
  auto err_stream =
      std::make_shared<Stream>(executor, logs, std::move(action), LogSource::standard_error, err->first, err->second);
  return ActionOutput(std::move(out_stream), std::move(err_stream));
}

ActionOutput::~ActionOutput() {
  if (out_) finish();
}

int ActionOutput::stdout_fd() const { return out_->write_end; }
int ActionOutput::stderr_fd() const { return err_->write_end; }

void ActionOutput::started() {
  for (const auto& stream : {out_, err_}) {
    if (stream->write_end < 0) continue;
    stream->close_write_end();
    asio::co_spawn(stream->pipe.get_executor(), pump(stream),
                   [](const std::exception_ptr& error) { say_exception("reading an action's output", error); });
  }
}

void ActionOutput::finish() {
  for (const auto& stream : {out_, err_}) {
    stream->close_write_end();
    stream->drain();
    stream->end();
  }
}

}  // namespace zarn_proc_dev
