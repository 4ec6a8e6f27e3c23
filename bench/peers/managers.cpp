#include "bench/peers/managers.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <charconv>
#include <cstdint>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <thread>

#include <fmt/format.h>
#include <boost/property_tree/ptree.hpp>
#include <boost/property_tree/xml_parser.hpp>

#include "bench/peers/bench_error.hpp"
#include "bench/peers/proc_readings.hpp"
#include "bench/peers/unix_http.hpp"
#include "zarn_proc_sdk/protocol/envelope.hpp"
#include "zarn_proc_sdk/protocol/json_read.hpp"
#include "zarn_proc_sdk/protocol/json_write.hpp"
#include "zarn_proc_sdk/protocol/methods.hpp"

namespace zarn_bench {
namespace {

namespace fs = std::filesystem;
namespace sdk = zarn_proc_sdk;
using namespace std::chrono_literals;

std::string service_name(int index) { return fmt::format("p{}", index); }

std::vector<std::string> environment(const Setup& setup) {
  std::vector<std::string> env{"PATH=/usr/sbin:/usr/bin:/sbin:/bin", "ZARN_BENCH_FIFO=" + setup.fifo.string()};
  if (setup.crashing) env.emplace_back("ZARN_BENCH_EXIT=1");
  return env;
}

void make_folder(const fs::path& folder) {
  if (mkdir(folder.c_str(), 0755) != 0) fail_with_errno("making " + folder.string());
}

// The bytes of a small file, read with one call as a status reader does.
std::string read_raw(const fs::path& file) {
  const int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) fail_with_errno("opening " + file.string());
  std::array<char, 256> bytes{};
  const ssize_t got = read(fd, bytes.data(), bytes.size());
  const int error = errno;
  close(fd);
  errno = error;
  if (got < 0) fail_with_errno("reading " + file.string());
  return {bytes.data(), static_cast<std::size_t>(got)};
}

// One command to a supervisor through its control FIFO.
void write_control(const fs::path& fifo, char command) {
  const int fd = open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) fail_with_errno("opening " + fifo.string());
  const ssize_t written = write(fd, &command, 1);
  const int error = errno;
  close(fd);
  errno = error;
  if (written != 1) fail_with_errno("writing to " + fifo.string());
}

std::uint64_t big_endian(std::string_view bytes) {
  std::uint64_t value = 0;
  for (const char byte : bytes) value = value << 8 | static_cast<unsigned char>(byte);
  return value;
}

std::uint64_t little_endian(std::string_view bytes) {
  std::uint64_t value = 0;
  for (auto byte = bytes.rbegin(); byte != bytes.rend(); ++byte) value = value << 8 | static_cast<unsigned char>(*byte);
  return value;
}

// One status request for each of `count` programs, in order: for the
// managers that have no request for all.
std::vector<std::string> status_of_each(Manager& manager, int count) {
  std::vector<std::string> answers;
  answers.reserve(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) answers.push_back(manager.status(i));
  return answers;
}

// The running pid that each answer gives.
std::vector<std::optional<pid_t>> running_pid_of_each(const Manager& manager, const std::vector<std::string>& answers) {
  std::vector<std::optional<pid_t>> pids;
  pids.reserve(answers.size());
  for (const auto& answer : answers) pids.push_back(manager.running_pid(answer));
  return pids;
}

// s6 and runit: a scan folder of service folders, each with the program as
// its `run` (a hard link: the same file every manager runs).
class ScanFolder : public Manager {
 protected:
  ScanFolder(const Setup& setup) : setup_(setup), scan_(setup.folder / "scan") {}

  void make_scan_folder() const {
    make_folder(scan_);
    for (int i = 0; i < setup_.count; ++i) {
      const auto service = service_folder(i);
      make_folder(service);
      if (link(setup_.program.c_str(), (service / "run").c_str()) != 0)
        fail_with_errno("linking the program into " + service.string());
      for (const auto& [file, text] : extra_files_) {
        std::ofstream out(service / file);
        out << text;
        if (!out.flush()) throw BenchError("cannot write " + (service / file).string());
      }
    }
  }

  // Files that each service folder holds beside `run`.
  std::vector<std::pair<std::string, std::string>> extra_files_;

  [[nodiscard]] fs::path service_folder(int index) const { return scan_ / service_name(index); }
  [[nodiscard]] fs::path supervise(int index, const char* file) const {
    return service_folder(index) / "supervise" / file;
  }

 public:
  std::string status(int index) override { return read_raw(supervise(index, "status")); }

  std::vector<std::string> status_of_all() override { return status_of_each(*this, setup_.count); }

  [[nodiscard]] std::vector<std::optional<pid_t>> running_pids(const std::vector<std::string>& answers) const override {
    return running_pid_of_each(*this, answers);
  }

  // `d` (down) to every supervisor, as s6-svc -d and sv down send it.
  void stop_all() override {
    for (int i = 0; i < setup_.count; ++i) write_control(supervise(i, "control"), 'd');
  }

 protected:
  Setup setup_;
  fs::path scan_;
};

class S6 final : public ScanFolder {
 public:
  S6(const Programs& programs, const Setup& setup) : ScanFolder(setup), program_(programs.s6_svscan) {}

  Launch prepare() override {
    // The program says on descriptor 3 that it is ready: s6-supervise
    // restarts at once only a service that has been ready for a second, and
    // pauses a second before any other restart.
    extra_files_ = {{"notification-fd", "3\n"}};
    make_scan_folder();
    // Room for every service (s6-svscan keeps 500 by default).
    const auto most = std::max(500, 2 * setup_.count + 16);
    auto env = environment(setup_);
    env.emplace_back("ZARN_BENCH_READY_FD=3");
    return {.argv = {program_.string(), "-c", std::to_string(most), scan_.string()},
            .env = std::move(env),
            .cwd = setup_.folder,
            .output = setup_.folder / "s6-svscan.out"};
  }

  // s6 2.11's supervise/status: two TAIN stamps (12 bytes each), the pid and
  // the process group (8 bytes each, big-endian), the wait status (2) and
  // the flags (1: paused, finishing, want up, ready).
  [[nodiscard]] std::optional<pid_t> running_pid(const std::string& answer) const override {
    if (answer.size() != 35) throw BenchError(fmt::format("an s6 status of {} bytes, not 35", answer.size()));
    const auto pid = static_cast<pid_t>(big_endian(std::string_view(answer).substr(24, 8)));
    const bool finishing = (static_cast<unsigned char>(answer[34]) & 2) != 0;
    if (pid == 0 || finishing) return std::nullopt;
    return pid;
  }

 private:
  fs::path program_;
};

class Runit final : public ScanFolder {
 public:
  Runit(const Programs& programs, const Setup& setup) : ScanFolder(setup), program_(programs.runsvdir) {}

  Launch prepare() override {
    make_scan_folder();
    // runsvdir looks at a scan folder again only once its mtime is in the
    // past: set it two seconds back, so that the first scan is taken whole.
    timespec times[2];
    clock_gettime(CLOCK_REALTIME, &times[0]);
    times[0].tv_sec -= 2;
    times[1] = times[0];
    if (utimensat(AT_FDCWD, scan_.c_str(), times, 0) != 0) fail_with_errno("dating " + scan_.string());
    return {.argv = {program_.string(), scan_.string()},
            .env = environment(setup_),
            .cwd = setup_.folder,
            .output = setup_.folder / "runsvdir.out"};
  }

  // runit's supervise/status: a TAI64N stamp (12 bytes), the pid (4,
  // little-endian), then paused, want ('u' or 'd'), term and the state
  // (0 down, 1 run, 2 finish), one byte each.
  [[nodiscard]] std::optional<pid_t> running_pid(const std::string& answer) const override {
    if (answer.size() != 20) throw BenchError(fmt::format("a runit status of {} bytes, not 20", answer.size()));
    const auto pid = static_cast<pid_t>(little_endian(std::string_view(answer).substr(12, 4)));
    if (answer[19] != 1 || pid == 0) return std::nullopt;
    return pid;
  }

  // runsvdir ends its runsv processes, each with its program, on SIGHUP
  // (on SIGTERM it would leave them).
  [[nodiscard]] int ending_signal() const override { return SIGHUP; }

 private:
  fs::path program_;
};

namespace xml = boost::property_tree;

// The text of an XML-RPC <value>: that of its typed child (<int>,
// <string>...), or its own for an untyped string.
std::string value_text(const xml::ptree& value) { return value.empty() ? value.data() : value.begin()->second.data(); }

// The members of an XML-RPC <struct>, by name.
std::map<std::string, std::string> members(const xml::ptree& structure) {
  std::map<std::string, std::string> found;
  for (const auto& [tag, member] : structure)
    if (tag == "member") found[member.get<std::string>("name", "")] = value_text(member.get_child("value"));
  return found;
}

// The one <value> of an XML-RPC answer; throws on a fault or what is not one.
xml::ptree answer_value(const std::string& body) {
  xml::ptree tree;
  std::istringstream in(body);
  try {
    xml::read_xml(in, tree);
  } catch (const xml::xml_parser_error& error) {
    throw BenchError(std::string("supervisord's answer is not XML: ") + error.what());
  }
  if (const auto fault = tree.get_child_optional("methodResponse.fault.value.struct"))
    throw BenchError("supervisord answered with a fault: " + members(*fault)["faultString"]);
  const auto value = tree.get_child_optional("methodResponse.params.param.value");
  if (!value) throw BenchError("supervisord's answer holds no value: " + body.substr(0, 200));
  return *value;
}

// The structs of an XML-RPC array value.
std::vector<std::map<std::string, std::string>> array_of_structs(const xml::ptree& value) {
  std::vector<std::map<std::string, std::string>> items;
  const auto data = value.get_child_optional("array.data");
  if (!data) throw BenchError("supervisord's answer holds no array");
  for (const auto& [tag, item] : *data) {
    const auto structure = item.get_child_optional("struct");
    if (tag == "value" && structure) items.push_back(members(*structure));
  }
  return items;
}

class Supervisord final : public Manager {
 public:
  Supervisord(const Programs& programs, const Setup& setup)
      : program_(programs.supervisord), setup_(setup), socket_((setup.folder / "supervisor.sock").string()) {}

  Launch prepare() override {
    const auto config = setup_.folder / "supervisord.conf";
    std::ofstream out(config);
    // It keeps three pipes to each child and closes every descriptor below
    // minfds in each child it starts: its default, or room for them all.
    out << fmt::format(
        "[unix_http_server]\nfile={0}\n\n[supervisord]\nnodaemon=true\nlogfile={1}/supervisord.log\n"
        "pidfile={1}/supervisord.pid\nchildlogdir={1}\nminfds={2}\n\n[rpcinterface:supervisor]\n"
        "supervisor.rpcinterface_factory = supervisor.rpcinterface:make_main_rpcinterface\n",
        socket_, setup_.folder.string(), std::max(1024, 4 * setup_.count + 256));
    make_folder(setup_.folder / "svc");
    for (int i = 0; i < setup_.count; ++i) {
      const auto folder = setup_.folder / "svc" / service_name(i);
      make_folder(folder);
      // startsecs=0: up at once, so that a program that ends is started
      // again at once, never held back as a failed start.
      out << fmt::format(
          "\n[program:{}]\ncommand={}\ndirectory={}\nautostart=true\nautorestart=true\nstartsecs=0\n"
          "stopsignal=TERM\nstopwaitsecs=10\nstdout_logfile=NONE\nstderr_logfile=NONE\n",
          service_name(i), setup_.program.string(), folder.string());
    }
    if (!out.flush()) throw BenchError("cannot write " + config.string());
    return {.argv = {program_.string(), "-n", "-c", config.string()},
            .env = environment(setup_),
            .cwd = setup_.folder,
            .output = setup_.folder / "supervisord.out"};
  }

  std::string status(int index) override {
    return call("supervisor.getProcessInfo",
                "<param><value><string>" + service_name(index) + "</string></value></param>");
  }

  [[nodiscard]] std::optional<pid_t> running_pid(const std::string& answer) const override {
    const auto value = answer_value(answer);
    const auto structure = value.get_child_optional("struct");
    if (!structure) throw BenchError("supervisord's status holds no struct");
    return pid_of(members(*structure));
  }

  std::vector<std::string> status_of_all() override { return {call("supervisor.getAllProcessInfo", "")}; }

  [[nodiscard]] std::vector<std::optional<pid_t>> running_pids(const std::vector<std::string>& answers) const override {
    std::vector<std::optional<pid_t>> pids(static_cast<std::size_t>(setup_.count));
    for (const auto& process : array_of_structs(answer_value(answers.at(0)))) {
      const auto name = process.find("name");
      int index = -1;
      if (name != process.end() && name->second.starts_with('p'))
        std::from_chars(name->second.data() + 1, name->second.data() + name->second.size(), index);
      if (index < 0 || index >= setup_.count || service_name(index) != name->second)
        throw BenchError("supervisord holds a program of no service of ours");
      pids[static_cast<std::size_t>(index)] = pid_of(process);
    }
    return pids;
  }

  // One call, whose answer supervisord sends once it has seen every program
  // end: read after the programs' ends are timed, which its answer would
  // otherwise follow by up to a turn of its loop (1 s).
  void stop_all() override {
    stopping_.emplace(socket_, "/RPC2", "text/xml", request("supervisor.stopAllProcesses", ""));
  }

  void check_answers() override {
    if (!stopping_) return;
    const auto answer = stopping_->answer();
    stopping_.reset();
    if (answer.status != 200) throw BenchError(fmt::format("supervisord answered HTTP {}", answer.status));
    const auto results = array_of_structs(answer_value(answer.body));
    if (static_cast<int>(results.size()) != setup_.count)
      throw BenchError(fmt::format("supervisord stopped {} of {}", results.size(), setup_.count));
    for (const auto& result : results)
      if (result.contains("status") && result.at("status") != "80")
        throw BenchError("supervisord failed to stop one: " + result.at("description"));
  }

 private:
  static std::optional<pid_t> pid_of(const std::map<std::string, std::string>& process) {
    if (!process.contains("statename")) throw BenchError("supervisord's status names no state");
    if (process.at("statename") != "RUNNING" || !process.contains("pid")) return std::nullopt;
    return static_cast<pid_t>(std::stol(process.at("pid")));
  }

  static std::string request(std::string_view method, std::string_view params) {
    return fmt::format(
        R"(<?xml version="1.0"?><methodCall><methodName>{}</methodName><params>{}</params></methodCall>)", method,
        params);
  }

  // An XML-RPC call, its params written out: the answer's body.
  std::string call(std::string_view method, std::string_view params) {
    auto answer = post(socket_, "/RPC2", "text/xml", request(method, params));
    if (answer.status != 200) throw BenchError(fmt::format("supervisord answered HTTP {}", answer.status));
    return std::move(answer.body);
  }

  fs::path program_;
  Setup setup_;
  std::string socket_;
  std::optional<Exchange> stopping_;
};

class ProcDev final : public Manager {
 public:
  ProcDev(const Programs& programs, const Setup& setup, bool cgroups)
      : program_(programs.proc_dev),
        setup_(setup),
        cgroups_(cgroups),
        socket_((setup.folder / "run" / "rpc.sock").string()),
        output_(setup.folder / "zarn_proc_dev.out") {}

  Launch prepare() override {
    make_folder(setup_.folder / "svc");
    for (int i = 0; i < setup_.count; ++i) make_folder(service_folder(i));
    Launch launch{.argv = {program_.string(), "--socket", socket_, "--startup-grace", "0"},
                  .env = environment(setup_),
                  .cwd = setup_.folder,
                  .output = output_};
    if (!cgroups_) launch.argv.emplace_back("--process-groups");
    return launch;
  }

  void bring_up() override {
    const auto deadline = Clock::now() + 10s;
    while (!accepts(socket_)) {
      if (Clock::now() > deadline) throw BenchError("zarn_proc_dev did not listen within 10 s");
      std::this_thread::sleep_for(100us);
    }
    const auto listening = Clock::now();
    // Each request on a connection of its own, as every client sends them;
    // the answers are read once the cold start is timed.
    for (int i = 0; i < setup_.count; ++i) {
      sdk::ActionSpec spec = sdk::ActionSpec::create(service_name(i), setup_.program.string());
      spec.dir = service_folder(i).string();
      spec.is_process = true;
      spec.retry_policy = sdk::RetryPolicy{.delay_ms = 0, .max_attempts = 1000000000};
      send(sdk::methods::action_set, {.spec = std::move(spec)});
      sdk::ServiceSpec service;
      service.name = service_name(i);
      service.actions = std::vector{service_name(i)};
      send(sdk::methods::service_set, {.config = {.context_name = "core", .service = std::move(service)}});
    }
    registration_ms_ = std::chrono::duration<double, std::milli>(Clock::now() - listening).count();
    for (int i = 0; i < setup_.count; ++i) send(sdk::methods::service_restart, {.name = service_name(i)});
  }

  [[nodiscard]] std::optional<double> registration_ms() const override { return registration_ms_; }

  std::string status(int index) override {
    return exchange(sdk::methods::service_status, {.name = service_name(index)}).body;
  }

  [[nodiscard]] std::optional<pid_t> running_pid(const std::string& answer) const override {
    const auto status = decode<sdk::ServiceStatusOutput>(answer);
    if (status.state != "running" || !status.pid) return std::nullopt;
    return static_cast<pid_t>(*status.pid);
  }

  std::vector<std::string> status_of_all() override { return status_of_each(*this, setup_.count); }

  [[nodiscard]] std::vector<std::optional<pid_t>> running_pids(const std::vector<std::string>& answers) const override {
    return running_pid_of_each(*this, answers);
  }

  void stop_all() override {
    for (int i = 0; i < setup_.count; ++i) send(sdk::methods::service_stop, {.name = service_name(i)});
  }

  void check_answers() override {
    // It says how it holds runs once it listens, before it serves anything.
    const auto holding = line_with(output_, "holding each run's processes");
    if (cgroups_ && holding.find("in a cgroup") == std::string::npos)
      throw BenchError("zarn_proc_dev cannot hold runs in cgroups here: " +
                       (holding.empty() ? "it said nothing of how it holds them" : holding));
    for (const auto& check : pending_) check();
    pending_.clear();
  }

 private:
  struct Sent {
    std::string method;
    std::string body;
  };

  [[nodiscard]] fs::path service_folder(int index) const { return setup_.folder / "svc" / service_name(index); }

  template <class M>
  Sent exchange(M method, const typename M::Input& params) {
    const sdk::JsonRpcRequest<typename M::Input> request{
        .jsonrpc = std::string(sdk::jsonrpc_version), .method = std::string(method.name), .params = params, .id = 1};
    auto answer = post(socket_, "/rpc", "application/json", sdk::json::to_json(request));
    if (answer.status != 200) throw BenchError(fmt::format("zarn_proc_dev answered HTTP {}", answer.status));
    return {.method = std::string(method.name), .body = std::move(answer.body)};
  }

  // A request whose answer is checked later, once what it is part of is timed.
  template <class M>
  void send(M method, const typename M::Input& params) {
    pending_.push_back([sent = exchange(method, params)] {
      if (!decode<typename M::Output>(sent.body).ok) throw BenchError(sent.method + " was not accepted: " + sent.body);
    });
  }

  template <class Output>
  static Output decode(const std::string& body) {
    const auto response = sdk::json::read<sdk::JsonRpcResponse>(body);
    if (!response) throw BenchError("not a JSON-RPC answer: " + body.substr(0, 200));
    if (response->error) throw BenchError("zarn_proc_dev refused: " + response->error->message);
    if (!response->result) throw BenchError("an answer without a result: " + body.substr(0, 200));
    auto output = sdk::json::read<Output>(response->result->text);
    if (!output) throw BenchError("an unexpected result: " + body.substr(0, 200));
    return std::move(*output);
  }

  fs::path program_;
  Setup setup_;
  bool cgroups_;
  std::string socket_;
  fs::path output_;
  std::optional<double> registration_ms_;
  std::vector<std::function<void()>> pending_;
};

}  // namespace

std::string_view name_of(Kind kind) {
  switch (kind) {
    case Kind::proc_dev_cgroups: return "zarn_proc_dev-cgroups";
    case Kind::proc_dev_groups: return "zarn_proc_dev-groups";
    case Kind::s6: return "s6";
    case Kind::runit: return "runit";
    case Kind::supervisord: return "supervisord";
  }
  return "";
}

std::optional<Kind> kind_named(std::string_view name) {
  for (const auto kind : all_kinds)
    if (name_of(kind) == name) return kind;
  return std::nullopt;
}

bool is_peer(Kind kind) { return kind == Kind::s6 || kind == Kind::runit || kind == Kind::supervisord; }

std::string_view restart_floor(Kind kind) {
  switch (kind) {
    case Kind::proc_dev_cgroups:
    case Kind::proc_dev_groups:
      return "`delay_ms` 0, no end to the tries; two tries of one action at least 100 ms apart, start to start";
    case Kind::s6: return "s6-supervise: at once once the program has been up 1 s, else 1 s after the last start";
    case Kind::runit: return "runsv: at once once the program has been up 1 s, else after a pause of 1 s";
    case Kind::supervisord:
      return "`startsecs=0`, `autorestart=true`: on the turn of its loop after the one that reaps the child, "
             "which waits up to 1 s (its poll timeout) when nothing else wakes it";
  }
  return "";
}

std::unique_ptr<Manager> make_manager(Kind kind, const Programs& programs, const Setup& setup) {
  switch (kind) {
    case Kind::proc_dev_cgroups: return std::make_unique<ProcDev>(programs, setup, true);
    case Kind::proc_dev_groups: return std::make_unique<ProcDev>(programs, setup, false);
    case Kind::s6: return std::make_unique<S6>(programs, setup);
    case Kind::runit: return std::make_unique<Runit>(programs, setup);
    case Kind::supervisord: return std::make_unique<Supervisord>(programs, setup);
  }
  throw BenchError("no such manager");
}

}  // namespace zarn_bench
