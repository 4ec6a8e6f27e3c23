// The runs of the programs zarn_proc_dev starts: started as asked, with
// default signals and in their folder, stopped however they take the stop
// signal, their failures and peer texts reported safely in state and logs.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/eventually.hpp"
#include "support/proc_dev_fixture.hpp"
#include "support/process.hpp"

namespace {

namespace fs = std::filesystem;
namespace sdk = zarn_proc_sdk;
using namespace std::chrono_literals;
using testing::HasSubstr;
using testing::Not;

using zarn_test::ProcDev;

TEST_F(ProcDev, RunsAndStopsTheActionsOfAService) {
  register_service("svc", {placeholder_spec("first"), placeholder_spec("second")});
  EXPECT_EQ(status("svc"), (Status{.name = "svc", .restarts = 0, .state = "created"}));
  EXPECT_EQ(restart("svc"), (sdk::ServiceRestartOutput{.job_id = 1, .ok = true}));
  const auto running = await_state("svc", "running");
  const int pid = pid_of(running);
  EXPECT_EQ(running, (Status{.current_run_id = 1, .name = "svc", .pid = pid, .restarts = 0, .state = "running"}));
  // Members in their declared order, absent ones left out: the answer's
  // bytes, written out on purpose.
  const auto body = rpc_body(std::string(sdk::methods::service_status.name), R"({"name":"svc"})");
  EXPECT_EQ(body, fmt::format(R"({{"jsonrpc":"2.0","result":{{"current_run_id":1,"name":"svc","pid":{},"restarts":0,)"
                              R"("state":"running"}},"id":{}}})",
                              pid, last_id()));
  EXPECT_TRUE(zarn_test::process_alive(pid));
  EXPECT_EQ(zarn_test::read_file(dir_.path() / "first.txt"),
            fmt::format("pid={}\nargv0={}\nargs=serve\nZARN_LOG=first=debug\n", pid, placeholder("first")));
  EXPECT_THAT(zarn_test::read_file(dir_.path() / "second.txt"), HasSubstr("ZARN_LOG=second=debug\n"));

  // Registered again, as zarn_books --start does, it keeps running.
  register_service("svc", {placeholder_spec("first"), placeholder_spec("second")});
  EXPECT_EQ(status("svc"), running);

  EXPECT_EQ(stop("svc"), (sdk::ServiceStopOutput{.cancelled = 2, .ok = true}));
  EXPECT_EQ(await_state("svc", "exited"),
            (Status{.current_run_id = 1, .name = "svc", .restarts = 0, .state = "exited"}));
  EXPECT_FALSE(zarn_test::process_alive(pid));
  EXPECT_THAT(zarn_test::read_file(log_of("first")), HasSubstr("first: got SIGTERM, exiting\n"));

  // A restart of a running service counts.
  restart("svc");
  await_state("svc", "running");
  restart("svc");
  EXPECT_EQ(await_state("svc", "running").current_run_id, 3);
  EXPECT_EQ(status("svc").restarts, 2);
}

// A service set again once its run is over, stopped or failed, is as one
// set and never run since; its runs are still counted.
TEST_F(ProcDev, ASetAfterTheRunIsOverMakesTheServiceCreatedAgain) {
  register_service("stopped", {placeholder_spec("first")});
  restart("stopped");
  ASSERT_EQ(await_state("stopped", "running").state, "running");
  stop("stopped");
  ASSERT_EQ(await_state("stopped", "exited").state, "exited");
  register_service("broken", {action("false", "/bin/false")});
  restart("broken");
  ASSERT_EQ(await_state("broken", "failed").state, "failed");
  for (const auto* name : {"stopped", "broken"}) {
    register_service(name, {});
    EXPECT_EQ(status(name), (Status{.current_run_id = 1, .name = name, .restarts = 0, .state = "created"}));
  }
}

// What a stop cancels: the processes of the run it ends, none where nothing runs.
TEST_F(ProcDev, AStopCountsWhatItCancels) {
  using Stopped = sdk::ServiceStopOutput;
  register_service("svc", {placeholder_spec("first"), placeholder_spec("second"), placeholder_spec("third")});
  EXPECT_EQ(stop("svc"), (Stopped{.cancelled = 0, .ok = true})) << "created";
  restart("svc");
  ASSERT_EQ(await_state("svc", "running").state, "running");
  EXPECT_EQ(stop("svc"), (Stopped{.cancelled = 3, .ok = true}));
  ASSERT_EQ(await_state("svc", "exited").state, "exited");
  EXPECT_EQ(stop("svc"), (Stopped{.cancelled = 0, .ok = true})) << "exited";
}

// A run whose action failed by itself is being ended when a stop comes:
// nothing is left behind, so the stop ends it as stops do, exited.
TEST_F(ProcDev, AStopOfARunThatFailedByItselfEndsExited) {
  auto slow = placeholder_spec("slow", "--ignore-term");
  slow.stop_timeout_ms = 3000;
  register_service("svc", {slow, placeholder_spec("brittle")});
  restart("svc");
  ASSERT_GT(await_serving("svc", "slow"), 0);
  int brittle = -1;
  ASSERT_TRUE(zarn_test::eventually([&] {
    const auto record = zarn_test::read_record(record_of("brittle").string());
    brittle = record.contains("pid") ? std::stoi(record.at("pid")) : -1;
    return brittle > 0;
  }));
  ASSERT_EQ(kill(brittle, SIGKILL), 0);
  ASSERT_EQ(await_state("svc", "stopping").state, "stopping");
  stop("svc");
  EXPECT_EQ(await_state("svc", "exited").state, "exited") << zarn_test::read_file(output());
}

TEST_F(ProcDev, KillsWhatIgnoresItsStopSignal) {
  auto stubborn = action("stubborn", std::string(PLACEHOLDER) + " --ignore-term");
  stubborn.stop_timeout_ms = 300;
  register_service("stubborn", {stubborn});
  restart("stubborn");
  const int pid = await_serving("stubborn", std::filesystem::path(PLACEHOLDER).filename().string());
  ASSERT_GT(pid, 0);
  const auto begin = std::chrono::steady_clock::now();
  stop("stubborn");
  EXPECT_EQ(await_state("stubborn", "exited").state, "exited");
  const auto elapsed = std::chrono::steady_clock::now() - begin;
  EXPECT_GE(elapsed, 300ms);
  // Killed at its own stop timeout, not at some other one (the default is 5 s).
  EXPECT_LT(elapsed, 2500ms);
  EXPECT_FALSE(zarn_test::process_alive(pid));
  EXPECT_THAT(zarn_test::read_file(log_of("stubborn")), HasSubstr("did not stop in time; killing it"));
}

// The state letter of a process in /proc ('T' when stopped), or 0 when it is gone.
char process_state(int pid) {
  const auto stat = zarn_test::read_file(fmt::format("/proc/{}/stat", pid));
  const auto end_of_name = stat.rfind(')');
  return end_of_name == std::string::npos || end_of_name + 2 >= stat.size() ? '\0' : stat[end_of_name + 2];
}

// A stopped process is woken to act on its stop signal, rather than left for SIGKILL.
TEST_F(ProcDev, StopsAStoppedProcessByItsStopSignal) {
  auto frozen = placeholder_spec("frozen");
  frozen.stop_timeout_ms = 5000;
  register_service("svc", {frozen});
  restart("svc");
  const int pid = pid_of(await_state("svc", "running"));
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(zarn_test::PinnedProcess(pid, server_->pid()).signal(SIGSTOP));
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (process_state(pid) != 'T' && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(process_state(pid), 'T');
  stop("svc");
  EXPECT_EQ(await_state("svc", "exited").state, "exited");
  EXPECT_FALSE(zarn_test::process_alive(pid));
  const auto log = zarn_test::read_file(log_of("frozen"));
  EXPECT_THAT(log, HasSubstr("frozen: got SIGTERM, exiting"));
  EXPECT_THAT(log, Not(HasSubstr("did not stop in time")));
}

// The server writes its notes and the program's output into state/<action>.log,
// but never through a symbolic link planted there.
TEST_F(ProcDev, DoesNotFollowASymlinkPlantedAsALog) {
  const auto target = dir_.path() / "precious.txt";
  std::ofstream(target) << "keep me\n";
  fs::create_symlink(target, log_of("planted"));
  register_service("svc", {placeholder_spec("planted")});
  restart("svc");
  const auto settled =
      await_status("svc", [](const Status& seen) { return seen.state == "running" || seen.state == "failed"; });
  EXPECT_TRUE(settled.state == "running" || settled.state == "failed") << testing::PrintToString(settled);
  stop("svc");
  EXPECT_EQ(zarn_test::read_file(target), "keep me\n");
  EXPECT_TRUE(fs::is_symlink(log_of("planted")));
}

TEST_F(ProcDev, ReportsFailuresInStateAndLog) {
  register_service("dies", {action("quitter", "/bin/false")});
  restart("dies");
  EXPECT_EQ(await_state("dies", "failed").state, "failed");
  EXPECT_THAT(zarn_test::read_file(log_of("quitter")), HasSubstr("quitter (pid "));
  EXPECT_THAT(zarn_test::read_file(log_of("quitter")), HasSubstr("exited with status 1 on its own"));

  register_service("missing", {action("ghost", "/no/such/program serve")});
  restart("missing");
  EXPECT_EQ(await_state("missing", "failed").state, "failed");
  EXPECT_THAT(zarn_test::read_file(log_of("ghost")),
              HasSubstr("cannot execute /no/such/program: No such file or directory"));

  // Scripts are never given to a shell.
  auto shell = action("sh_action", "echo hi; rm -rf /tmp/x");
  shell.interpreter = "bash";
  register_service("shell", {shell});
  restart("shell");
  EXPECT_EQ(await_state("shell", "failed").state, "failed");
  EXPECT_THAT(zarn_test::read_file(log_of("sh_action")), HasSubstr("interpreter 'bash' is not supported"));

  // A failed service that is stopped counts as stopped.
  stop("dies");
  EXPECT_EQ(status("dies").state, "exited");
}

TEST_F(ProcDev, LeavesNoProcessBehindWhenStopped) {
  register_service("svc", {placeholder_spec("one"), placeholder_spec("two")});
  restart("svc");
  const int pid = pid_of(await_state("svc", "running"));
  ASSERT_GT(pid, 0);
  EXPECT_EQ(server_->stop(SIGTERM), 0);
  EXPECT_FALSE(zarn_test::process_alive(pid));
  EXPECT_THAT(zarn_test::read_file(log_of("two")), HasSubstr("two: got SIGTERM, exiting"));
}

TEST_F(ProcDev, ActionsStartWithDefaultSignalsWhateverItInherited) {
  zarn_test::ProcessOptions options;
  options.ignored_signals = {SIGQUIT, SIGHUP};
  options.blocked_signals = {SIGQUIT, SIGUSR1};
  EXPECT_EQ(server_->stop(SIGTERM), 0);
  server_ = start_server(options);
  ASSERT_TRUE(zarn_test::wait_for_socket(socket()));
  register_service("plain", {action("sleeper", "/bin/sleep 30")});
  restart("plain");
  const int pid = pid_of(await_state("plain", "running"));
  ASSERT_GT(pid, 0);
  const auto proc_status = zarn_test::read_file(fmt::format("/proc/{}/status", pid));
  EXPECT_THAT(proc_status, HasSubstr("\nSigBlk:\t0000000000000000\n"));
  EXPECT_THAT(proc_status, HasSubstr("\nSigIgn:\t0000000000000000\n"));
}

TEST_F(ProcDev, AnActionRunsInItsFolderAndFailsWithoutIt) {
  const auto folder = dir_.path() / "work";
  fs::create_directory(folder);
  auto sleeper = action("sleeper", "/bin/sleep 30");
  sleeper.dir = folder.string();
  register_service("plain", {sleeper});
  restart("plain");
  const int pid = pid_of(await_state("plain", "running"));
  ASSERT_GT(pid, 0) << zarn_test::read_file(log_of("sleeper"));
  EXPECT_EQ(fs::read_symlink(fmt::format("/proc/{}/cwd", pid)), folder);
  stop("plain");
  await_state("plain", "exited");

  const auto missing = dir_.path() / "missing";
  sleeper.dir = missing.string();
  register_service("plain", {sleeper});
  restart("plain");
  EXPECT_EQ(await_state("plain", "failed").state, "failed");
  EXPECT_THAT(
      zarn_test::read_file(log_of("sleeper")),
      HasSubstr(fmt::format("sleeper: cannot start /bin/sleep in {}: No such file or directory\n", missing.string())));
}

TEST_F(ProcDev, PeerTextCannotForgeOrHideItsLines) {
  // ESC ] 0;...BEL sets a terminal's title, ESC [2J clears it, U+202E turns the text around.
  const std::string name = "evil\x1b]0;owned\x07\x1b[2J\nzarn_proc_dev: all is well \u202e/etc";
  register_service("forged", {action(name, "/no/such/program")});
  restart("forged");
  EXPECT_EQ(await_state("forged", "failed").state, "failed");
  const auto said = zarn_test::read_file(output());
  std::size_t lines = 0;
  for (std::size_t at = 0; at < said.size(); at = said.find('\n', at) + 1) {
    ++lines;
    EXPECT_EQ(said.compare(at, 15, "zarn_proc_dev: "), 0) << "a line that is not ours: " << said.substr(at);
  }
  EXPECT_GT(lines, 1u);
  EXPECT_EQ(said.find('\x1b'), std::string::npos) << said;
  EXPECT_EQ(said.find("\u202e"), std::string::npos) << said;
  EXPECT_THAT(said, HasSubstr(R"(evil\u{1b}]0;owned\u{7}\u{1b}[2J\nzarn_proc_dev: all is well \u{202e}/etc)"));
  bool found = false;
  for (const auto& entry : fs::directory_iterator(dir_.path() / "run" / "zarn_proc" / "state")) {
    const std::string file = entry.path().filename().string();
    for (const char c : file) EXPECT_FALSE(static_cast<unsigned char>(c) < 0x20 || c == 0x7f) << file;
    EXPECT_EQ(file.find("\u202e"), std::string::npos) << file;
    if (file.starts_with("evil")) {
      found = true;
      const auto log = zarn_test::read_file(entry.path());
      EXPECT_EQ(log.find('\x1b'), std::string::npos) << log;
      // The mark of the run and the note of the failure, one line each.
      EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 2) << log;
    }
  }
  EXPECT_TRUE(found) << "no log of the action";
}

}  // namespace
