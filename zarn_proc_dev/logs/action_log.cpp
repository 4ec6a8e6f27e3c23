#include "zarn_proc_dev/logs/action_log.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

#include <bits/chrono.h>
#include <fmt/format.h>

#include "zarn_proc_dev/logs/log_name.hpp"
#include "zarn_text/escape.hpp"

namespace zarn_proc_dev {
namespace {

std::string_view tag_of(LogSource source, bool continued) {
  switch (source) {
    case LogSource::standard_output: return continued ? "stdout+" : "stdout";
    case LogSource::standard_error: return continued ? "stderr+" : "stderr";
    case LogSource::note: break;
  }
  return "zarn_proc_dev";
}

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return true;
}

// Whether the last line of the log lacks its line feed: a write that the
// disk cut short.
bool ends_cut(int fd, std::size_t size) {
  char last = '\n';
  return size > 0 && ::pread(fd, &last, 1, static_cast<off_t>(size - 1)) == 1 && last != '\n';
}

}  // namespace

std::string log_stamp(std::chrono::system_clock::time_point when) {
  const auto since = when.time_since_epoch();
  const auto seconds = std::chrono::floor<std::chrono::seconds>(since);
  const auto milliseconds = std::chrono::duration_cast<std::chrono::milliseconds>(since - seconds).count();
  const std::time_t time = static_cast<std::time_t>(seconds.count());
  std::tm utc{};
  gmtime_r(&time, &utc);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", utc.tm_year + 1900, utc.tm_mon + 1, utc.tm_mday,
                     utc.tm_hour, utc.tm_min, utc.tm_sec, milliseconds);
}

void append_log_line(std::string& out, std::string_view stamp, LogSource source, bool continued,
                     std::string_view text) {
  out += stamp;
  out += ' ';
  out += tag_of(source, continued);
  out += ": ";
  out += zarn_text::single_line(text);
  out += '\n';
}

ActionLogs::ActionLogs(int state_folder_fd, std::size_t size_cap)
    : folder_fd_(state_folder_fd), size_cap_(std::max(size_cap, smallest_log_size_cap)) {}

int ActionLogs::open_log(const std::string& file) const {
  // Non-blocking: a FIFO put in its place must not stop the manager. Read
  // too, for the end of a line that the disk cut short.
  return ::openat(folder_fd_, file.c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
}

int ActionLogs::check_open(std::string_view action) const {
  const int fd = open_log(log_file_name(action));
  if (fd < 0) return errno;
  ::close(fd);
  return 0;
}

void ActionLogs::append(std::string_view action, std::string_view lines) const {
  const std::string file = log_file_name(action);
  int fd = open_log(file);
  while (fd >= 0 && !lines.empty()) {
    struct stat info {};
    if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) break;
    const auto size = static_cast<std::size_t>(info.st_size);
    if (ends_cut(fd, size)) {
      // Whatever follows must not be glued to that line.
      if (!write_all(fd, cut_mark)) break;
      continue;
    }
    // Room is kept for the mark of a line that the disk might cut.
    const std::size_t cap = size_cap_ - cut_mark.size();
    std::size_t take = lines.size();
    if (size + take > cap) {
      // The whole lines that still fit; a line longer than the whole cap goes alone into a new log.
      const std::size_t room = size < cap ? cap - size : 0;
      const std::size_t last = lines.substr(0, room).rfind('\n');
      take = last == std::string_view::npos ? 0 : last + 1;
      if (take == 0 && size == 0) {
        const std::size_t first_end = lines.find('\n');
        take = first_end == std::string_view::npos ? lines.size() : first_end + 1;
      }
    }
    if (take == 0) {
      ::close(fd);
      fd = -1;
      if (renameat(folder_fd_, file.c_str(), folder_fd_, rotated_log_file_name(action).c_str()) != 0) break;
      fd = open_log(file);
      continue;
    }
    if (!write_all(fd, lines.substr(0, take))) break;
    lines.remove_prefix(take);
  }
  if (fd >= 0) ::close(fd);
}

void ActionLogs::note(std::string_view action, std::string_view line) const {
  std::vector<Pending*> pending;
  for (auto [at, end] = pending_.equal_range(action); at != end; ++at) pending.push_back(at->second);
  for (Pending* output : pending) output->drain();
  std::string text;
  append_log_line(text, log_stamp(std::chrono::system_clock::now()), LogSource::note, false, line);
  append(action, text);
}

void ActionLogs::attach(std::string_view action, Pending& pending) const {
  pending_.emplace(std::string(action), &pending);
}

void ActionLogs::detach(std::string_view action, Pending& pending) const {
  for (auto [at, end] = pending_.equal_range(action); at != end; ++at) {
    if (at->second == &pending) {
      pending_.erase(at);
      return;
    }
  }
}

}  // namespace zarn_proc_dev
