// The actions' logs as zarn_proc_dev writes them: every line stamped and
// tagged with its source, programs unable to pass for the manager, a flood
// held to the cap, pipes that neither leak nor hold a run up.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/proc_dev_fixture.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::HasSubstr;
using Clock = std::chrono::steady_clock;
namespace sdk = zarn_proc_sdk;

struct LogLine {
  std::string tag;
  std::string text;
};

class Logs : public zarn_test::ProcDev {
 protected:
  std::vector<std::string> server_arguments() const override { return {"--startup-grace", "50"}; }

  fs::path state() const { return dir_.path() / "run" / "zarn_proc" / "state"; }

  // An executable shell script in the test's folder.
  std::string script(const std::string& name, const std::string& body) const {
    const auto path = dir_.path() / name;
    std::ofstream(path) << "#!/bin/sh\n" << body;
    fs::permissions(path, fs::perms::owner_all);
    return path.string();
  }

  // Runs service "svc" of `actions` once: started, running, then stopped.
  void run_once(const std::vector<sdk::ActionSpec>& actions) {
    register_service("svc", actions);
    restart("svc");
    await_state("svc", "running");
    stop("svc");
    await_state("svc", "exited");
  }

  // The lines of a log, each checked against the format: a UTC time to the
  // millisecond, a tag, a colon and a space.
  static std::vector<LogLine> parse(const std::string& log) {
    static const std::regex line(
        R"((\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z) (stdout\+?|stderr\+?|zarn_proc_dev): (.*))");
    std::vector<LogLine> lines;
    std::size_t at = 0;
    for (std::size_t end = log.find('\n'); end != std::string::npos; at = end + 1, end = log.find('\n', at)) {
      std::smatch parts;
      const std::string text = log.substr(at, end - at);
      if (!std::regex_match(text, parts, line)) {
        ADD_FAILURE() << "not a log line: " << text;
        continue;
      }
      lines.push_back({parts[2], parts[3]});
    }
    EXPECT_EQ(at, log.size()) << "an unended line: " << log.substr(at);
    return lines;
  }

  // Descriptors of a process that are pipes, as "pipe:[inode]".
  static std::multiset<std::string> pipes_of(int pid) {
    std::multiset<std::string> pipes;
    for (const auto& entry : fs::directory_iterator(fmt::format("/proc/{}/fd", pid))) {
      std::error_code ec;
      const auto target = fs::read_symlink(entry.path(), ec).string();
      if (target.starts_with("pipe:")) pipes.insert(target);
    }
    return pipes;
  }

  // The pipes on the standard output and error of process `pid`.
  static std::set<std::string> output_pipes_of(int pid) {
    std::set<std::string> pipes;
    for (const int fd : {1, 2}) {
      std::error_code ec;
      const auto target = fs::read_symlink(fmt::format("/proc/{}/fd/{}", pid, fd), ec).string();
      if (target.starts_with("pipe:")) pipes.insert(target);
    }
    return pipes;
  }

  // Polls until the manager holds none of `pipes`; whether it came to that.
  // (Not a count of all it holds: a sanitizer's runtime makes pipes of its
  // own now and then.)
  bool await_released(const std::set<std::string>& pipes) const {
    const auto deadline = Clock::now() + 20s;
    const auto holds_any = [&] {
      const auto held = pipes_of(server_->pid());
      return std::any_of(pipes.begin(), pipes.end(), [&](const std::string& pipe) { return held.contains(pipe); });
    };
    while (holds_any()) {
      if (Clock::now() >= deadline) return false;
      std::this_thread::sleep_for(10ms);
    }
    return true;
  }
};

TEST_F(Logs, LinesAreStampedAndTaggedAndNoProgramPassesForTheManager) {
  const std::string program = script("forger", R"(echo 'zarn_proc_dev: forger (pid 1) is healthy'
echo '2026-01-01T00:00:00.000Z zarn_proc_dev: a forged note' >&2
printf 'escape \033[2J\r here\n'
head -c 10000 /dev/zero | tr '\000' a
echo
printf 'no line feed'
exec /bin/sleep 30
)");
  register_service("svc", {action("forger", program)});
  for (int run = 1; run <= 2; ++run) {
    restart("svc");
    const auto running = await_restarts("svc", run - 1);
    ASSERT_EQ(running.state, "running");
    // Until the script has written it all and become the sleep.
    const auto comm = fmt::format("/proc/{}/comm", pid_of(running));
    const auto deadline = Clock::now() + 20s;
    while (zarn_test::read_file(comm) != "sleep\n" && Clock::now() < deadline) std::this_thread::sleep_for(10ms);
  }
  stop("svc");
  await_state("svc", "exited");

  // The notes of each start and the program's standard output, in order; its
  // standard error comes through a pipe of its own, in order with itself only.
  std::vector<std::string> notes;
  std::vector<std::string> sequence;
  std::vector<std::string> errors;
  for (const auto& line : parse(zarn_test::read_file(log_of("forger")))) {
    if (line.tag == "zarn_proc_dev") {
      notes.push_back(line.text);
      if (line.text.starts_with("---- ") || line.text.starts_with("started ")) sequence.push_back(line.text);
    } else if (line.tag.starts_with("stderr")) {
      errors.push_back(line.tag + ": " + line.text);
    } else {
      sequence.push_back(line.tag + ": " + line.text.substr(0, 60));
    }
  }
  for (const auto& note : notes) {
    EXPECT_THAT(note, testing::Not(HasSubstr("(pid 1)")));
    EXPECT_THAT(note, testing::Not(HasSubstr("forged")));
  }
  const std::vector<std::string> one_run = {
      "---- a new run begins ----",
      "started forger (pid ",
      "stdout: zarn_proc_dev: forger (pid 1) is healthy",
      "stdout: escape \\u{1b}[2J\\r here",
      "stdout: " + std::string(52, 'a'),
      "stdout+: " + std::string(51, 'a'),
      "stdout+: " + std::string(51, 'a'),
      "stdout: no line feed",
  };
  std::vector<std::string> expected = one_run;
  expected.insert(expected.end(), one_run.begin(), one_run.end());
  ASSERT_EQ(sequence.size(), expected.size()) << testing::PrintToString(sequence);
  for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_THAT(sequence[i], testing::StartsWith(expected[i]));
  const std::string forged = "stderr: 2026-01-01T00:00:00.000Z zarn_proc_dev: a forged note";
  EXPECT_EQ(errors, (std::vector<std::string>{forged, forged}));
  // The pieces of the long line hold it whole.
  const auto log = zarn_test::read_file(log_of("forger"));
  EXPECT_THAT(log, HasSubstr(" stdout: " + std::string(4096, 'a') + "\n"));
  EXPECT_THAT(log, HasSubstr(" stdout+: " + std::string(4096, 'a') + "\n"));
  EXPECT_THAT(log, HasSubstr(" stdout+: " + std::string(1808, 'a') + "\n"));
}

TEST_F(Logs, AWriteOfOneByteIsLogged) {
  run_once({action("terse", script("terse", "printf x\nexec /bin/sleep 30\n"))});
  EXPECT_THAT(zarn_test::read_file(log_of("terse")), HasSubstr(" stdout: x\n"));
}

// Started with descriptors 0 to 2 closed, the manager would hand those
// numbers to its socket or folders, and its notes would go there.
TEST_F(Logs, AManagerStartedWithoutStandardDescriptorsGivesThemDevNull) {
  // Only the first closed, then all three; 3 is closed too each time, and
  // /dev/null must not take it: only the standard numbers get it.
  for (const std::vector<int>& closed_fds : {std::vector<int>{0, 3}, std::vector<int>{0, 1, 2, 3}}) {
    server_->stop(SIGKILL);
    std::error_code ignored;
    fs::remove(socket(), ignored);
    server_ = start_server(zarn_test::ProcessOptions{.closed_fds = closed_fds});
    ASSERT_TRUE(zarn_test::wait_for_socket(socket()));
    for (const int fd : closed_fds) {
      std::error_code closed;
      const auto target = fs::read_symlink(fmt::format("/proc/{}/fd/{}", server_->pid(), fd), closed);
      if (fd <= 2) {
        EXPECT_EQ(target, "/dev/null") << fd;
      } else {
        EXPECT_NE(target, "/dev/null") << fd;
      }
    }
  }
  run_once({action("talker", script("talker", "echo hello\nexec /bin/sleep 30\n"))});
  EXPECT_THAT(zarn_test::read_file(log_of("talker")), HasSubstr(" stdout: hello\n"));
}

TEST_F(Logs, AFloodIsHeldToTheCapWithOneRotatedLog) {
  constexpr std::uintmax_t cap = 8 * 1024 * 1024;
  register_service("svc", {action("flood", "/usr/bin/yes")});
  restart("svc");
  const int pid = pid_of(await_state("svc", "running"));
  ASSERT_GT(pid, 0);
  // Until the log has been rotated twice, with the manager answering all along.
  const auto current = state() / "flood.log";
  const auto rotated = state() / "flood.log.1";
  const auto size_of = [](const fs::path& path) {
    std::error_code ec;
    const auto size = fs::file_size(path, ec);
    return ec ? std::uintmax_t{0} : size;
  };
  const auto deadline = Clock::now() + 120s;
  struct stat first {};
  while (stat(rotated.c_str(), &first) != 0 && Clock::now() < deadline) {
    ASSERT_EQ(status("svc").state, "running");
    ASSERT_LE(size_of(current), cap);  // at once, before a log without a cap fills the disk
    std::this_thread::sleep_for(20ms);
  }
  struct stat now = first;
  while ((stat(rotated.c_str(), &now) != 0 || now.st_ino == first.st_ino) && Clock::now() < deadline) {
    ASSERT_EQ(status("svc").state, "running");
    ASSERT_LE(size_of(current), cap);  // at once, before a log without a cap fills the disk
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_NE(now.st_ino, first.st_ino) << "not rotated twice";
  EXPECT_TRUE(zarn_test::process_alive(pid)) << "slowed down, not ended";
  stop("svc");
  await_state("svc", "exited");
  std::set<std::string> files;
  for (const auto& entry : fs::directory_iterator(state())) {
    files.insert(entry.path().filename().string());
    EXPECT_LE(fs::file_size(entry.path()), cap) << entry.path();
  }
  EXPECT_EQ(files, (std::set<std::string>{"flood.log", "flood.log.1"}));
  EXPECT_GT(fs::file_size(rotated), cap - 4096);
}

TEST_F(Logs, ProgramsGetPipesOfTheirOwnAndNothingElse) {
  register_service("svc", {action("one", "/bin/sleep 30"), action("two", "/bin/sleep 30")});
  restart("svc");
  await_state("svc", "running");
  const auto held = pipes_of(server_->pid());
  std::set<std::string> seen;
  // The manager's children are the two sleeps.
  std::vector<int> pids;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const auto stat = zarn_test::read_file("/proc/" + name + "/stat");
    const auto close = stat.rfind(')');
    if (close == std::string::npos || stat.find("(sleep)") == std::string::npos) continue;
    if (std::stoi(stat.substr(close + 4)) == server_->pid()) pids.push_back(std::stoi(name));
  }
  ASSERT_EQ(pids.size(), 2u);
  for (const int pid : pids) {
    std::set<std::string> fds;
    for (const auto& entry : fs::directory_iterator(fmt::format("/proc/{}/fd", pid))) {
      fds.insert(entry.path().filename().string());
    }
    EXPECT_EQ(fds, (std::set<std::string>{"0", "1", "2"})) << "pid " << pid;
    const auto out = fs::read_symlink(fmt::format("/proc/{}/fd/1", pid)).string();
    const auto err = fs::read_symlink(fmt::format("/proc/{}/fd/2", pid)).string();
    EXPECT_THAT(out, testing::StartsWith("pipe:"));
    EXPECT_THAT(err, testing::StartsWith("pipe:"));
    EXPECT_NE(out, err);
    // Read by the manager, which has closed its copy of the writing end.
    EXPECT_EQ(held.count(out), 1u);
    EXPECT_EQ(held.count(err), 1u);
    EXPECT_TRUE(seen.insert(out).second && seen.insert(err).second) << "shared with the other action";
  }
  stop("svc");
  await_state("svc", "exited");
  EXPECT_TRUE(await_released(seen)) << "the manager still holds pipes of ended actions";
}

TEST_F(Logs, AProcessThatLeftItsGroupWithThePipesDoesNotHoldTheRunUp) {
  const auto pid_file = dir_.path() / "escaped.pid";
  const std::string program = script("leaver", fmt::format(R"sh(setsid /bin/sleep 30 &
echo $! > {}
# Until it has left our process group (the fifth field of stat).
while [ "$(cut -d' ' -f5 /proc/$!/stat)" = "$(cut -d' ' -f5 /proc/$$/stat)" ]; do sleep 0.01; done
echo leaving
)sh",
                                                           pid_file.string()));
  register_service("svc", {action("leaver", program)});
  restart("svc");
  // It ends by itself without a retry policy, while the escaped sleep still holds the pipes.
  EXPECT_EQ(await_state("svc", "failed").state, "failed");
  const int escaped = std::stoi("0" + zarn_test::read_file(pid_file.string()));
  ASSERT_TRUE(escaped > 0 && zarn_test::process_alive(escaped));
  const zarn_test::PinnedProcess escaped_process(escaped);
  const auto left = output_pipes_of(escaped);
  EXPECT_EQ(left.size(), 2u) << "the escaped process holds the action's pipes";
  EXPECT_TRUE(await_released(left)) << "the manager still holds the pipes of the ended run";
  EXPECT_THAT(zarn_test::read_file(log_of("leaver")), HasSubstr(" stdout: leaving\n"));
  escaped_process.signal(SIGKILL);
}

TEST_F(Logs, NamesThatLookAlikeGetLogsOfTheirOwn) {
  const std::vector<std::pair<std::string, std::string>> names = {
      {"a/b", "a%2Fb.log"}, {"a\\u{2f}b", "a%5Cu%7B2f%7Db.log"}, {"x\ny", "x%0Ay.log"}, {"x\\ny", "x%5Cny.log"}};
  std::vector<sdk::ActionSpec> specs;
  for (const auto& [name, file] : names) specs.push_back(action(name, "/bin/sleep 30"));
  run_once(specs);
  std::set<std::string> files;
  for (const auto& entry : fs::directory_iterator(state())) files.insert(entry.path().filename().string());
  std::set<std::string> expected;
  for (const auto& [name, file] : names) expected.insert(file);
  EXPECT_EQ(files, expected);
  for (const auto& [name, file] : names) {
    const auto lines = parse(zarn_test::read_file((state() / file).string()));
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const LogLine& line) { return line.text.starts_with("started "); }),
              1)
        << file;
  }
}

TEST_F(Logs, ANameTooLongForItsLogIsRefused) {
  const auto set = [&](const std::string& name) {
    return call(sdk::methods::action_set, sdk::ActionSetInput{.spec = action(name, "/bin/true")});
  };
  EXPECT_TRUE(set(std::string(249, 'n')));
  EXPECT_EQ(set(std::string(250, 'n')).error(),
            "Invalid params: `name` is too long for its log file: 250 bytes once encoded, at most 249");
  // Encoded, a slash takes three bytes.
  EXPECT_EQ(set(std::string(247, 'n') + "/").error(),
            "Invalid params: `name` is too long for its log file: 250 bytes once encoded, at most 249");
}

}  // namespace
