// zarn_books from a throwaway installation against a real zarn_proc_dev,
// which runs the three programs of the service.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/fake_process_manager.hpp"
#include "support/process.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Each step builds on the state the previous one left in the manager: start, check the three
// programs, stop, then stop again. Every zarn_books call is a process of its own, so nothing
// carries over inside the command.
TEST(EndToEnd, StartStatusAndStopRealProcesses) {
  zarn_test::TempDir dir;
  const fs::path install = dir.path() / "install";
  const fs::path records = dir.path() / "records";
  fs::create_directories(install);
  fs::create_directories(records);
  fs::copy_file(ZARN_BOOKS_BINARY, install / "zarn_books");
  // Program name to the ZARN_LOG value it must receive. The server's filter says zarn_books, not
  // zarn_books_server, so it can't be derived from the key.
  const std::map<std::string, std::string> filters = {{"zarn_books_server", "zarn_books=info,warn"},
                                                      {"zarn_books_ui", "zarn_books_ui=info,warn"},
                                                      {"zarn_books_admin", "zarn_books_admin=info,warn"}};
  for (const auto& [name, filter] : filters) fs::copy_file(PLACEHOLDER, install / name);

  zarn_test::ProcessOptions options;
  // The manager and every zarn_books call get these same options, so both sides agree on the
  // socket directory.
  options.env = {{"ZARN_SOCKET_DIR", (dir.path() / "sockets").string()}, {"PLACEHOLDER_RECORD_DIR", records.string()}};
  zarn_test::Background manager(ZARN_PROC_DEV, {}, options, (dir.path() / "zarn_proc_dev.out").string());
  // The manager starts in the background, and without this wait --start could run before its
  // socket exists.
  ASSERT_TRUE(zarn_test::wait_for_socket((dir.path() / "sockets" / "zarn_proc" / "rpc.sock").string()));
  const auto zarn_books = [&](const std::string& option) {
    return zarn_test::run_process((install / "zarn_books").string(), {option}, options);
  };

  const auto started = zarn_books("--start");
  ASSERT_EQ(started.exit_status, 0) << started.err;
  EXPECT_EQ(started.err, "");
  EXPECT_EQ(zarn_books("--status").out, "Service: zarn_books\nStatus:  Some(\"running\")\n");

  std::vector<int> pids;
  for (const auto& [name, filter] : filters) {
    // A program without a health check may count as running before it wrote its record.
    auto record = zarn_test::read_record(records / (name + ".txt"));
    // At most 1000 pauses of 20 ms, so about 20 seconds for each program.
    for (int tries = 0; record["pid"].empty() && tries < 1000; ++tries) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      record = zarn_test::read_record(records / (name + ".txt"));
    }
    // Must end the test here, because std::stoi below throws on an empty string.
    ASSERT_FALSE(record["pid"].empty()) << name << " wrote no record";
    EXPECT_EQ(record["argv0"], (install / name).string());
    EXPECT_EQ(record["args"], "serve");
    EXPECT_EQ(record["ZARN_LOG"], filter);
    const int pid = std::stoi(record["pid"]);
    EXPECT_TRUE(zarn_test::process_alive(pid)) << name;
    pids.push_back(pid);
  }
  // Three programs run, but --start reports only the server's pid: 4711 in its record must appear
  // as "pid: Some(4711)".
  const int server_pid = std::stoi(zarn_test::read_record(records / "zarn_books_server.txt")["pid"]);
  EXPECT_EQ(started.out,
            fmt::format("zarn_books started (pid: Some({}))\nzarn_books started successfully\n", server_pid));

  const auto stopped = zarn_books("--stop");
  EXPECT_EQ(stopped.out, "zarn_books stopped\nzarn_books stopped successfully\n");
  EXPECT_EQ(stopped.exit_status, 0);
  // There is no polling here, so --stop may return only once all three processes are gone.
  for (const int pid : pids) EXPECT_FALSE(zarn_test::process_alive(pid)) << pid;
  EXPECT_EQ(zarn_books("--status").out, "Service: zarn_books\nStatus:  Some(\"exited\")\n");

  // Stopping a stopped service still counts as success; only the first output line differs.
  const auto again = zarn_books("--stop");
  EXPECT_EQ(again.out, "zarn_books is already stopped\nzarn_books stopped successfully\n");
  EXPECT_EQ(again.exit_status, 0);
  EXPECT_EQ(manager.stop(SIGTERM), 0);
}

}  // namespace
