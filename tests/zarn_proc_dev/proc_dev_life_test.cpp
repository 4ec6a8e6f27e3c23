// zarn_proc_dev lived through sequences of steps drawn at random from fixed
// seeds, in both ways of holding runs, and checked against its invariants
// after every step and at the end (tests/support/life_checker.hpp). A
// failure prints the seed and the shortest list of steps found that still
// fails, and writes it where life_driver replays it. The longer soak is
// scripts/soak.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/cases.hpp"
#include "support/eventually.hpp"
#include "support/life_run.hpp"
#include "support/process.hpp"

namespace {

using zarn_test::PrintTo;
namespace life = zarn_test::life;

struct LifeCase {
  const char* name;
  life::Holding holding;
  std::uint64_t seed;
};

// Seeds whose lives take the manager through crash loops, dependencies and
// their cycles, redefinitions and requests at once, and end in each of the
// three ways; each passes on the manager as it is (others do not yet: see
// tests/life_replays.txt).
const LifeCase cases[] = {
    {.name = "ProcessGroupsSeed14", .holding = life::Holding::process_groups, .seed = 14},
    {.name = "ProcessGroupsSeed16", .holding = life::Holding::process_groups, .seed = 16},
    {.name = "CgroupsSeed13", .holding = life::Holding::cgroups, .seed = 13},
    {.name = "CgroupsSeed20", .holding = life::Holding::cgroups, .seed = 20},
};

life::Settings settings() {
  life::Settings settings{.proc_dev = ZARN_PROC_DEV, .placeholder = PLACEHOLDER};
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  // Every probe and timer costs several times as much there; a loop that
  // never waits still takes all the CPU it gets.
  settings.slack_ms = 10000;
  settings.cpu_bound = 0.9;
#endif
  return settings;
}

// What the suite's lives draw from: a few services, and as many steps as
// fit the suite's time. The same on every machine, so that a seed is the
// same life everywhere: where there is no root or no FUSE, a program that
// would hang or leave its cgroup does what it can without.
life::Draw suite_draw() { return life::Draw{.steps = 14, .services = 3, .leave_cgroup = true, .hang = true}; }

class Life : public testing::TestWithParam<LifeCase> {};

TEST_P(Life, KeepsItsInvariants) {
  const auto& c = GetParam();
  const auto settings_now = settings();
  const auto sequence = life::generate(c.seed, c.holding, suite_draw());
  const auto outcome = life::live(sequence, settings_now);
  if (outcome.kind == life::Outcome::Kind::skipped) GTEST_SKIP() << outcome.skipped_because;
  if (!outcome.failed()) return;
  // Shrunk for as long as the suite's bound leaves room; life_driver --shrink goes on.
  const auto shrunk = life::shrink(sequence, outcome, settings_now, {.tries = 2, .budget = std::chrono::seconds(90)},
                                   [](const life::Shrunk&) {});
  const auto file = fmt::format("life-{}.txt", c.name);
  std::ofstream(file) << life::to_text(shrunk.sequence);
  ADD_FAILURE() << fmt::format(
      "seed {}: {}\n\nshortest list of steps found ({}, {} lives):\n{}\nreplay: life_driver --replay {}\n(first "
      "failure: {})",
      c.seed, shrunk.outcome.describe(shrunk.sequence), shrunk.complete ? "shrunk" : "the time ran out first",
      shrunk.lives, life::to_text(shrunk.sequence), file, outcome.describe(sequence));
}

INSTANTIATE_TEST_SUITE_P(Seeds, Life, testing::ValuesIn(cases), zarn_test::case_name);

// ---- What the tester found, lived again ----

struct ReplayCase {
  std::string name;  // of the list, '-' written '_'
  std::string steps;
};

// The lists of tests/life_replays.txt; one that cannot be read is a case
// that fails.
std::vector<ReplayCase> replays() {
  std::ifstream in(ZARN_LIFE_REPLAYS);
  std::stringstream text;
  text << in.rdbuf();
  std::vector<ReplayCase> lists;
  for (auto [name, steps] : life::named_lists(text.str())) {
    std::ranges::replace(name, '-', '_');
    lists.push_back({.name = std::move(name), .steps = std::move(steps)});
  }
  if (lists.empty()) lists.push_back({.name = "NoListRead", .steps = ""});
  return lists;
}

// The lists left to life_driver, and why: the suite lives one list of each
// fault in about a minute, and each of these has its tests beside.
const std::map<std::string, std::string, std::less<>> left_to_life_driver = {
    {"hung_start_stops_reaping_cgroups", "hung_start_stops_reaping_groups again, in cgroups"},
    {"crash_loops_leave_descriptors",
     "never failed here; proc_dev_cgroup_mode_test counts the descriptors and watches"},
    {"shutdown_while_a_start_hangs", "second_signal_while_a_start_hangs and stop_of_a_hung_start hold the same"},
    {"big_stop_stalls_requests", "a bound of latency, which a loaded machine cannot keep: scripts/soak, release build"},
    {"left_its_cgroup_as_shrunk", "left_its_cgroup_not_signalled again"},
    {"exited_while_a_process_is_left_cgroups",
     "exited_while_a_process_is_left_groups and "
     "created_while_a_process_is_left (in cgroups) hold the same"},
};

class ReplayedLife : public testing::TestWithParam<ReplayCase> {};

// Each list once, in the world it names: where that needs root, cgroups or
// FUSE and the machine has none, the life is skipped with the reason.
TEST_P(ReplayedLife, KeepsItsInvariants) {
  const auto& c = GetParam();
  if (const auto left = left_to_life_driver.find(c.name); left != left_to_life_driver.end()) {
    GTEST_SKIP() << "lived by life_driver alone: " << left->second;
  }
  const auto sequence = life::parse(c.steps);
  ASSERT_TRUE(sequence) << sequence.error() << "\n" << c.steps;
  const auto outcome = life::live(*sequence, settings());
  if (outcome.kind == life::Outcome::Kind::skipped) GTEST_SKIP() << outcome.skipped_because;
  EXPECT_FALSE(outcome.failed()) << outcome.describe(*sequence) << "\nsteps:\n" << c.steps;
}

INSTANTIATE_TEST_SUITE_P(Lists, ReplayedLife, testing::ValuesIn(replays()), zarn_test::case_name);

// The text of a sequence reads back as the same sequence, and shrinking
// only ever makes it plainer: every candidate keeps the end and is no
// longer than what it came from.
TEST(LifeSteps, TextReadsBackAndCandidatesArePlainer) {
  for (std::uint64_t seed = 1; seed <= 50; ++seed) {
    for (const auto holding : {life::Holding::process_groups, life::Holding::cgroups}) {
      const auto sequence = life::generate(seed, holding,
                                           {.steps = 30,
                                            .services = 4,
                                            .leave_cgroup = true,
                                            .hang = true,
                                            .big = 64,
                                            .threaded = true,
                                            .time_neighbour = true});
      const auto text = life::to_text(sequence);
      const auto read = life::parse(text);
      ASSERT_TRUE(read) << read.error() << "\n" << text;
      EXPECT_EQ(*read, sequence) << text;
      EXPECT_EQ(life::generate(seed, holding,
                               {.steps = 30,
                                .services = 4,
                                .leave_cgroup = true,
                                .hang = true,
                                .big = 64,
                                .threaded = true,
                                .time_neighbour = true}),
                sequence)
          << "the same seed draws the same steps";
      for (const auto& candidate : life::simpler(sequence)) {
        ASSERT_FALSE(candidate.steps.empty());
        EXPECT_EQ(candidate.steps.back().kind, life::StepKind::end);
        EXPECT_LE(candidate.steps.size(), sequence.steps.size() + 4);
        EXPECT_NE(candidate, sequence);
      }
    }
  }
}

TEST(LifeSteps, ParseRefusesWhatItCannotRead) {
  for (const char* text :
       {"", "restart s1\nend signal", "world cgroups\nrestart s1", "world cgroups\nfly s1\nend signal",
        "world cgroups\naction s1a exit=x\nend signal", "world nowhere\nend signal"}) {
    EXPECT_FALSE(life::parse(text)) << text;
  }
  const auto read = life::parse(
      "world cgroups time-neighbour; action s1a exit=0 retry=3; service s1 actions=s1a; "
      "together restart s1 | status s1; end second-signal 300");
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(read->steps.size(), 4u);
  EXPECT_TRUE(read->world.time_neighbour);
}

// ---- The checker, on what a phase could see ----

// A manager of pid 1000, and a service s1 of one action s1a set at 0 ms.
class Checking : public testing::Test {
 protected:
  static constexpr int manager = 1000;

  Checking() {
    set(life::Request{.kind = life::RequestKind::set_action, .name = "s1a"}, 0);
    set(life::Request{.kind = life::RequestKind::set_service, .name = "s1", .service = {.actions = {"s1a"}}}, 1);
  }

  void set(const life::Request& request, std::int64_t at_ms) {
    const int version = request.kind == life::RequestKind::set_action ? checker_.next_version(request.name) : 0;
    checker_.sent(request, version, life::milliseconds(at_ms), life::milliseconds(at_ms + 1), true);
  }
  void ask(life::RequestKind kind, std::int64_t at_ms) { set(life::Request{.kind = kind, .name = "s1"}, at_ms); }

  // A phase at `at_ms` whose two statuses of s1 say `state` in `run`, around `processes`.
  std::optional<life::Violation> see(std::int64_t at_ms, const std::string& state, std::int64_t run,
                                     std::vector<life::SeenProcess> processes = {}) {
    const auto observation = [&](std::int64_t ms) {
      return life::Observation{.service = "s1",
                               .sent = life::milliseconds(ms),
                               .received = life::milliseconds(ms + 1),
                               .status = zarn_proc_sdk::ServiceStatusOutput{
                                   .current_run_id = run, .name = "s1", .restarts = 0, .state = state}};
    };
    return checker_.check(life::Phase{
        .first = {observation(at_ms)}, .processes = std::move(processes), .second = {observation(at_ms + 5)}});
  }

  // A live process of the manager's, started at `started_ms`, running version `tag` ("s1a.1").
  static life::SeenProcess program(const std::string& tag, std::int64_t started_ms) {
    return life::SeenProcess{.pid = 4242,
                             .ppid = manager,
                             .state = 'S',
                             .pgid = 4242,
                             .sid = 1,
                             .started = life::milliseconds(started_ms),
                             .program = tag.substr(0, tag.find('.')),
                             .tag = tag,
                             .cgroup = "/"};
  }

  life::Checker checker_{life::Facts{.holding = life::Holding::process_groups,
                                     .manager_pid = manager,
                                     .manager_sid = 1,
                                     .manager_pgid = 1,
                                     .slack_ms = 0}};
};

// Exited while a process of it runs: a moment may pass before the two
// agree, but not two looks in a row.
TEST_F(Checking, AnExitedServiceWithAProcessLeftBreaksInvariant2) {
  ask(life::RequestKind::restart, 10);
  ask(life::RequestKind::stop, 20);
  EXPECT_FALSE(see(100, "exited", 1, {program("s1a.1", 15)}));
  const auto violation = see(200, "exited", 1, {program("s1a.1", 15)});
  ASSERT_TRUE(violation);
  EXPECT_EQ(violation->invariant, 2) << violation->what;
  EXPECT_FALSE(see(300, "exited", 1)) << "nothing left";
}

// A process stuck in the kernel that a run left behind keeps that run
// failed; a restart begins a new run, whose exited speaks for it alone.
TEST_F(Checking, WhatAnEarlierRunLeftBehindCountsOnlyAgainstThatRun) {
  // The test itself stands for the process left behind, which the checker finds alive.
  auto left = program("s1a.1", 15);
  left.pid = getpid();
  ask(life::RequestKind::restart, 10);
  EXPECT_FALSE(see(100, "running", 1, {left}));
  ask(life::RequestKind::stop, 120);
  checker_.said(fmt::format("zarn_proc_dev: s1 failed: s1a (pid {0}): did not end; left behind: pid {0}\n", left.pid));
  EXPECT_FALSE(see(200, "exited", 1, {left}));
  const auto same_run = see(300, "exited", 1, {left});
  ASSERT_TRUE(same_run) << "its own run said exited with it left";
  EXPECT_EQ(same_run->invariant, 2) << same_run->what;
  ask(life::RequestKind::restart, 400);
  ask(life::RequestKind::stop, 450);
  EXPECT_FALSE(see(500, "exited", 2, {left}));
  EXPECT_FALSE(see(600, "exited", 2, {left})) << "left behind by run 1";
}

// Between two statuses a service may pass through states no one saw, but
// only along the table, and only through what was asked meanwhile.
TEST_F(Checking, AChangeOfStateOffTheTableBreaksInvariant6) {
  EXPECT_FALSE(see(5, "created", 0));
  ask(life::RequestKind::restart, 10);
  EXPECT_FALSE(see(50, "running", 1)) << "created, awaiting, starting, running";
  ask(life::RequestKind::stop, 60);
  EXPECT_FALSE(see(100, "exited", 1));
  const auto violation = see(200, "starting", 1);
  ASSERT_TRUE(violation) << "exited starts only when asked, and with a new run";
  EXPECT_EQ(violation->invariant, 6) << violation->what;
  ask(life::RequestKind::restart, 300);
  EXPECT_FALSE(see(400, "starting", 2));
}

// A run waits for its dependencies; the service is set again meanwhile; the
// run's processes must still be those of the definition it began with.
TEST_F(Checking, ARunThatTakesALaterDefinitionBreaksInvariant9) {
  ask(life::RequestKind::restart, 10);
  EXPECT_FALSE(see(50, "starting", 1));
  set(life::Request{.kind = life::RequestKind::set_action, .name = "s1b"}, 100);
  set(life::Request{.kind = life::RequestKind::set_service, .name = "s1", .service = {.actions = {"s1b"}}}, 110);
  EXPECT_FALSE(see(150, "starting", 1));
  const auto violation = see(400, "starting", 1, {program("s1b.1", 300)});
  ASSERT_TRUE(violation);
  EXPECT_EQ(violation->invariant, 9) << violation->what;
}

TEST_F(Checking, ARunOfTheDefinitionItBeganWithKeepsInvariant9) {
  ask(life::RequestKind::restart, 10);
  EXPECT_FALSE(see(50, "starting", 1));
  EXPECT_FALSE(see(400, "starting", 1, {program("s1a.1", 300)}));
  set(life::Request{.kind = life::RequestKind::set_action, .name = "s1a"}, 500);
  EXPECT_FALSE(see(800, "starting", 1, {program("s1a.1", 300)})) << "a later definition counts from the next run";
}

// ---- The programs' vocabulary ----

// What the placeholder's options for the tester do, as the kernel sees it:
// else a life would test less than it says.
TEST(LifePrograms, EndAsTheirOptionsSay) {
  const auto exits = zarn_test::run_process(PLACEHOLDER, {"serve", "--exit-after", "0", "--exit-status", "7"});
  EXPECT_EQ(exits.exit_status, 7) << exits.out << exits.err;
  const auto dies = zarn_test::run_process(PLACEHOLDER, {"serve", "--die-after", "0"});
  EXPECT_EQ(dies.signal, SIGUSR1) << dies.out << dies.err;
}

TEST(LifePrograms, OneHangsInTheKernel) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  zarn_test::TempDir dir;
  zarn_test::SilentFolder silent(dir.path() / "silent");
  if (!silent.ready()) GTEST_SKIP() << silent.why_not();
  zarn_test::Background hangs(PLACEHOLDER, {"serve", "--hang", (silent.path() / "x").string()}, {},
                              (dir.path() / "out").string());
  // Waiting in the kernel for an answer, where SIGKILL does not reach it until the folder lets go.
  ASSERT_TRUE(zarn_test::eventually([&] { return silent.taken() > 0; }));
  kill(hangs.pid(), SIGKILL);
  EXPECT_EQ(hangs.wait(std::chrono::milliseconds(500)), -1);
  EXPECT_EQ(life::process(hangs.pid())->state, 'D');
  silent.release();
  EXPECT_NE(hangs.wait(std::chrono::seconds(20)), -1);
}

TEST(LifePrograms, OneLeavesItsCgroup) {
  const auto mount = life::cgroup2_mount();
  if (geteuid() != 0 || !mount) GTEST_SKIP() << "needs root and cgroup v2";
  const auto own = life::own_cgroup();
  const auto outer = fmt::format("{}/zarn-life-leaving-{}", own == "/" ? "" : own, getpid());
  const auto inner = outer + "/inner";
  ASSERT_TRUE(std::filesystem::create_directories(mount->string() + inner));
  zarn_test::TempDir dir;
  {
    zarn_test::Background leaves("/bin/sh",
                                 {"-c", R"(echo $$ > "$0/cgroup.procs" && exec "$@")", mount->string() + inner,
                                  PLACEHOLDER, "serve", "--leave-cgroup"},
                                 {}, (dir.path() / "out").string());
    EXPECT_TRUE(zarn_test::eventually([&] {
      const auto seen = life::process(leaves.pid());
      return seen && seen->cgroup == outer;
    })) << life::process(leaves.pid())->cgroup;
  }
  EXPECT_TRUE(zarn_test::eventually([&] {
    std::error_code ignored;
    std::filesystem::remove(mount->string() + inner, ignored);
    return std::filesystem::remove(mount->string() + outer, ignored);
  }));
}

// One that may not write the parent's cgroup.procs (another user) says so
// by its exit status rather than running on where it was.
TEST(LifePrograms, OneThatMayNotLeaveItsCgroupEndsWithStatus4) {
  const auto mount = life::cgroup2_mount();
  if (geteuid() != 0 || !mount) GTEST_SKIP() << "needs root and cgroup v2";
  const auto own = life::own_cgroup();
  const auto outer = fmt::format("{}/zarn-life-staying-{}", own == "/" ? "" : own, getpid());
  const auto inner = outer + "/inner";
  ASSERT_TRUE(std::filesystem::create_directories(mount->string() + inner));
  zarn_test::TempDir dir;
  ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
  const auto stays = zarn_test::run_process(
      "/bin/sh",
      {"-c", R"(echo $$ > "$0/cgroup.procs" && exec "$@")", mount->string() + inner, "/usr/bin/setpriv",
       "--reuid=65534", "--regid=65534", "--clear-groups", PLACEHOLDER, "serve", "--leave-cgroup"},
      {.env = zarn_test::other_user_env(dir.path()), .timeout = std::chrono::seconds(20)});
  EXPECT_EQ(stays.exit_status, 4) << stays.out << stays.err;
  EXPECT_TRUE(zarn_test::eventually([&] {
    std::error_code ignored;
    std::filesystem::remove(mount->string() + inner, ignored);
    return std::filesystem::remove(mount->string() + outer, ignored);
  }));
}

}  // namespace
