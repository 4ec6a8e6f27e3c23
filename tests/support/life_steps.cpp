/*
 * Writes sequences of steps as text and reads them back, draws random ones from a seed, and lists
 * simpler variants of a failing one. Writing leaves out values at their defaults, and reading
 * starts from default objects, so a new word or a changed default has to be handled on both sides.
 * generate() passes one Rng through all its draws, so adding, dropping or moving a draw changes
 * what later ones give for the same seed. simpler() tries large cuts before small ones and needs a
 * last step that is an end, as parse() and generate() both provide.
 */
#include "support/life_steps.hpp"

#include <algorithm>
#include <charconv>
#include <functional>
#include <initializer_list>
#include <map>
#include <random>
#include <set>
#include <sstream>

#include <fmt/format.h>

namespace zarn_test::life {
namespace {

// ---- Text ----

std::string joined(const std::vector<std::string>& names) {
  std::string text;
  for (const auto& name : names) {
    if (!text.empty()) text += ",";
    text += name;
  }
  return text;
}

// Parts are trimmed of spaces and tabs, and blank ones are dropped: "a,, b " split at commas gives
// "a" and "b". So a run of spaces between words acts as one, and blank lines vanish.
std::vector<std::string> split(std::string_view text, char separator) {
  std::vector<std::string> parts;
  std::size_t begin = 0;
  while (begin <= text.size()) {
    // A missing separator gives npos, which becomes the end of the text; `begin` then passes it
    // and the loop ends after this last part.
    const auto end = std::min(text.find(separator, begin), text.size());
    const auto part = text.substr(begin, end - begin);
    const auto first = part.find_first_not_of(" \t");
    if (first != std::string_view::npos) {
      const auto last = part.find_last_not_of(" \t");
      parts.emplace_back(part.substr(first, last - first + 1));
    }
    begin = end + 1;
  }
  return parts;
}

std::string to_text(const ActionDef& def) {
  std::vector<std::string> words;
  const Behaviour& b = def.behaviour;
  if (b.exit_after_ms) words.push_back(fmt::format("exit={}", *b.exit_after_ms));
  // Left out at 3, so 3 must be the default that parse_action() starts from, and likewise for
  // `retries` below. Optional values are written even at 0: exit=0 is not the same as no exit.
  if (b.exit_status != 3) words.push_back(fmt::format("status={}", b.exit_status));
  if (b.die_after_ms) words.push_back(fmt::format("die={}", *b.die_after_ms));
  if (b.ignore_term) words.emplace_back("ignore-term");
  if (b.members > 0) words.push_back(fmt::format("members={}", b.members));
  if (b.daemon) words.emplace_back("daemon");
  if (b.children_ignore_term) words.emplace_back("children-ignore-term");
  if (b.leave_group) words.emplace_back("leave-group");
  if (b.leave_cgroup) words.emplace_back("leave-cgroup");
  if (b.listen_after_ms) words.push_back(fmt::format("listen={}", *b.listen_after_ms));
  if (b.hang) words.emplace_back("hang");
  if (b.hang_at_start) words.emplace_back("hang-at-start");
  if (def.stop_timeout_ms) words.push_back(fmt::format("stop={}", *def.stop_timeout_ms));
  if (def.max_attempts) words.push_back(fmt::format("retry={}", *def.max_attempts));
  if (def.delay_ms != 0) words.push_back(fmt::format("delay={}", def.delay_ms));
  if (def.backoff) words.emplace_back("backoff");
  if (def.start_timeout_ms) words.push_back(fmt::format("start-timeout={}", *def.start_timeout_ms));
  if (def.interval_ms) words.push_back(fmt::format("health={}", *def.interval_ms));
  if (def.retries != 3) words.push_back(fmt::format("retries={}", def.retries));
  if (def.start_period_ms != 0) words.push_back(fmt::format("start-period={}", def.start_period_ms));
  // Keeps the text from being empty; parse_action() takes the word as a flag that changes nothing.
  if (words.empty()) return "forever";
  std::string text;
  for (const auto& word : words) {
    if (!text.empty()) text += " ";
    text += word;
  }
  return text;
}

std::string to_text(const ServiceDef& def) {
  std::string text;
  // Each list brings its own leading space, so the request's text puts none between name and
  // lists; a service without any comes out as "service s1".
  const auto add = [&](std::string_view key, const std::vector<std::string>& names) {
    if (!names.empty()) text += fmt::format(" {}={}", key, joined(names));
  };
  add("actions", def.actions);
  add("requires", def.requires_);
  add("after", def.after);
  add("wants", def.wants);
  add("conflicts", def.conflicts);
  return text;
}

std::expected<int, std::string> number(std::string_view text) {
  int value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The whole text must be used up, so "12x" is refused, as are an empty text and a number too
  // large for int. A minus sign is accepted.
  if (ec != std::errc{} || end != text.data() + text.size())
    return std::unexpected(fmt::format("not a number: {}", text));
  return value;
}

std::expected<ActionDef, std::string> parse_action(const std::vector<std::string>& words) {
  ActionDef def;
  Behaviour& b = def.behaviour;
  for (const auto& word : words) {
    const auto equals = word.find('=');
    const std::string key = word.substr(0, equals);
    std::optional<int> value;
    if (equals != std::string::npos) {
      auto read = number(std::string_view(word).substr(equals + 1));
      if (!read) return std::unexpected(read.error());
      value = *read;
    }
    const std::map<std::string, std::function<void()>> flags{
        {"forever", [] {}},
        {"ignore-term", [&] { b.ignore_term = true; }},
        {"daemon", [&] { b.daemon = true; }},
        {"children-ignore-term", [&] { b.children_ignore_term = true; }},
        {"leave-group", [&] { b.leave_group = true; }},
        {"leave-cgroup", [&] { b.leave_cgroup = true; }},
        {"hang", [&] { b.hang = true; }},
        {"hang-at-start", [&] { b.hang_at_start = true; }},
        {"backoff", [&] { def.backoff = true; }},
    };
    const std::map<std::string, std::function<void(int)>> numbers{
        {"exit", [&](int v) { b.exit_after_ms = v; }},
        {"status", [&](int v) { b.exit_status = v; }},
        {"die", [&](int v) { b.die_after_ms = v; }},
        {"members", [&](int v) { b.members = v; }},
        {"listen", [&](int v) { b.listen_after_ms = v; }},
        {"stop", [&](int v) { def.stop_timeout_ms = v; }},
        {"retry", [&](int v) { def.max_attempts = v; }},
        {"delay", [&](int v) { def.delay_ms = v; }},
        {"start-timeout", [&](int v) { def.start_timeout_ms = v; }},
        {"health", [&](int v) { def.interval_ms = v; }},
        {"retries", [&](int v) { def.retries = v; }},
        {"start-period", [&](int v) { def.start_period_ms = v; }},
    };
    // A flag given a value ("daemon=1") and a number without one ("exit") both end in the error. A
    // word given twice is applied twice, so the later one holds.
    if (!value && flags.contains(key)) {
      flags.at(key)();
    } else if (value && numbers.contains(key)) {
      numbers.at(key)(*value);
    } else {
      return std::unexpected(fmt::format("unknown word of an action: {}", word));
    }
  }
  return def;
}

std::expected<ServiceDef, std::string> parse_service(const std::vector<std::string>& words) {
  ServiceDef def;
  // Points into `def`, so each list is filled in place. A key given twice replaces the earlier
  // names, and "wants=" gives an empty list.
  const std::map<std::string, std::vector<std::string>*> lists{{"actions", &def.actions},
                                                               {"requires", &def.requires_},
                                                               {"after", &def.after},
                                                               {"wants", &def.wants},
                                                               {"conflicts", &def.conflicts}};
  for (const auto& word : words) {
    const auto equals = word.find('=');
    const auto found = lists.find(word.substr(0, equals));
    if (equals == std::string::npos || found == lists.end()) {
      return std::unexpected(fmt::format("unknown word of a service: {}", word));
    }
    *found->second = split(std::string_view(word).substr(equals + 1), ',');
  }
  return def;
}

std::expected<Request, std::string> parse_request(std::string_view line) {
  auto words = split(line, ' ');
  if (words.size() < 2) return std::unexpected(fmt::format("not a request: {}", line));
  Request request;
  request.name = words[1];
  const std::vector<std::string> rest(words.begin() + 2, words.end());
  const std::string& verb = words[0];
  if (verb == "action") {
    request.kind = RequestKind::set_action;
    auto def = parse_action(rest);
    if (!def) return std::unexpected(def.error());
    request.action = *def;
  } else if (verb == "service") {
    request.kind = RequestKind::set_service;
    auto def = parse_service(rest);
    if (!def) return std::unexpected(def.error());
    request.service = *def;
  } else if (verb == "big" && rest.size() == 1) {
    request.kind = RequestKind::set_big;
    auto count = number(rest[0]);
    if (!count) return std::unexpected(count.error());
    request.count = *count;
  } else if (rest.empty() && (verb == "restart" || verb == "stop" || verb == "status")) {
    request.kind = verb == "restart" ? RequestKind::restart : verb == "stop" ? RequestKind::stop : RequestKind::status;
  } else {
    return std::unexpected(fmt::format("not a request: {}", line));
  }
  return request;
}

std::expected<Step, std::string> parse_step(std::string_view line) {
  const auto words = split(line, ' ');
  Step step;
  if (words.empty()) return std::unexpected("an empty step");
  if (words[0] == "together") {
    step.kind = StepKind::together;
    // Cuts the raw line, not the words, since the parts are divided by '|'. 8 is the length of
    // "together".
    for (const auto& part : split(line.substr(line.find("together") + 8), '|')) {
      auto request = parse_request(part);
      if (!request) return std::unexpected(request.error());
      step.requests.push_back(*request);
    }
    if (step.requests.size() < 2) return std::unexpected(fmt::format("together needs two requests: {}", line));
    return step;
  }
  if (words[0] == "pause" && words.size() == 2) {
    auto ms = number(words[1]);
    if (!ms) return std::unexpected(ms.error());
    step.kind = StepKind::pause;
    step.ms = *ms;
    return step;
  }
  if (words[0] == "settle" && words.size() == 1) {
    step.kind = StepKind::settle;
    return step;
  }
  if (words[0] == "end") {
    step.kind = StepKind::end;
    if (words.size() == 2 && words[1] == "stop-all") return step;
    // Set ahead of the test of the word; if none fits, the error below is returned and the
    // half-made step is dropped. The first form above keeps the ending a new Step has.
    step.ending = Ending::signal;
    if (words.size() == 2 && words[1] == "signal") return step;
    step.ending = Ending::second_signal;
    if (words.size() == 3 && words[1] == "second-signal") {
      auto ms = number(words[2]);
      if (!ms) return std::unexpected(ms.error());
      step.ms = *ms;
      return step;
    }
    return std::unexpected(fmt::format("not an end: {}", line));
  }
  // What starts with none of the words above, or has the wrong number of words after pause or
  // settle, is tried as a request and fails there with its line.
  auto request = parse_request(line);
  if (!request) return std::unexpected(request.error());
  step.kind = StepKind::request;
  step.requests.push_back(*request);
  return step;
}

std::expected<World, std::string> parse_world(std::string_view line) {
  const auto words = split(line, ' ');
  World world;
  if (words.size() < 2 || words[0] != "world") return std::unexpected(fmt::format("not a world: {}", line));
  if (words[1] == "cgroups") {
    world.holding = Holding::cgroups;
  } else if (words[1] != "process-groups") {
    return std::unexpected(fmt::format("not a way of holding runs: {}", words[1]));
  }
  for (std::size_t i = 2; i < words.size(); ++i) {
    if (words[i] == "threaded") {
      world.threaded = true;
    } else if (words[i] == "time-neighbour") {
      world.time_neighbour = true;
    } else {
      return std::unexpected(fmt::format("unknown word of a world: {}", words[i]));
    }
  }
  return world;
}

// ---- Drawing ----

// The seed's numbers, the same on every machine for the same seed.
class Rng {
 public:
  explicit Rng(std::uint64_t seed) : engine_(seed) {}
  // The numbers of mt19937_64 are fixed by the standard, while those of the standard distributions
  // are not, hence the plain remainder. `bound` must be above 0.
  int below(int bound) { return static_cast<int>(engine_() % static_cast<std::uint64_t>(bound)); }
  bool chance(int percent) { return below(100) < percent; }
  int of(std::initializer_list<int> values) { return *(values.begin() + below(static_cast<int>(values.size()))); }
  // An index drawn by weight.
  std::size_t weighted(std::initializer_list<int> weights) {
    int total = 0;
    for (const int weight : weights) total += weight;
    // With weights 30, 10 and 8 a draw of 35 passes the first, leaves 5, and takes index 1. A
    // weight of 0 cannot be chosen, as `left` is not negative. The sum has to be above 0.
    int left = below(total);
    std::size_t index = 0;
    for (const int weight : weights) {
      if (left < weight) return index;
      left -= weight;
      ++index;
    }
    return 0;
  }

 private:
  std::mt19937_64 engine_;
};

std::string service_name(int number) { return fmt::format("s{}", number); }

// An action's name is its service's name and one of these, as in s1b, from which service_of() gets
// the service back. draw_request() draws among three, so the count there must follow a change
// here.
constexpr std::string_view action_letters = "abc";

Behaviour draw_behaviour(Rng& rng, const Draw& draw, Holding holding) {
  Behaviour b;
  const int hang = draw.hang ? 3 : 0;
  // The position of a weight is the case it selects, so a weight put in the middle moves the cases
  // after it. Options turned off weigh 0 and keep their place: with `hang` and `slow_starts` both
  // off the sum is 80, and a program that runs until stopped comes up 30 times in 80.
  switch (rng.weighted({30, 10, 8, 5, 8, 8, 6, 5, hang, hang > 0 ? 1 : 0, draw.slow_starts ? 6 : 0})) {
    case 0: break;  // runs until stopped
    case 1:
      b.exit_after_ms = 0;
      b.exit_status = rng.of({0, 1, 3});
      break;
    case 2: b.exit_after_ms = rng.of({300, 800, 1500}); break;
    case 3: b.die_after_ms = rng.of({0, 200, 700}); break;
    case 4: b.ignore_term = true; break;
    case 5:
      b.members = rng.of({1, 2});
      b.children_ignore_term = rng.chance(30);
      break;
    case 6:
      b.daemon = true;
      b.children_ignore_term = rng.chance(30);
      break;
    case 7:
      // Leaving the cgroup needs one to leave and the option; otherwise this draw becomes leaving
      // the process group.
      if (holding == Holding::cgroups && draw.leave_cgroup) {
        b.leave_cgroup = true;
      } else {
        b.leave_group = true;
      }
      break;
    case 8: b.hang = true; break;
    case 9: b.hang_at_start = true; break;
    default: b.listen_after_ms = rng.of({3000, 6000}); break;  // slow to start: healthy late, yet in time
  }
  // A second trait, at times.
  if (!b.hang_at_start && rng.chance(20)) {
    // The second trait may repeat the first and change nothing; std::max and value_or keep members
    // or an exit time already drawn.
    switch (rng.below(3)) {
      case 0: b.ignore_term = true; break;
      case 1: b.members = std::max(b.members, 1); break;
      default: b.exit_after_ms = b.exit_after_ms.value_or(rng.of({500, 1500})); break;
    }
  }
  return b;
}

ActionDef draw_action(Rng& rng, const Draw& draw, Holding holding) {
  ActionDef def;
  def.behaviour = draw_behaviour(rng, draw, holding);
  if (rng.chance(80)) def.stop_timeout_ms = rng.of({100, 300, 1000, 2500});
  if (rng.chance(40)) {
    def.max_attempts = rng.of({0, 1, 2, 3});
    def.delay_ms = rng.of({0, 50, 200});
    def.backoff = rng.chance(30);
    if (rng.chance(25)) def.start_timeout_ms = rng.of({300, 1500});
  }
  if (def.behaviour.listen_after_ms) {
    // Drawn slow to start: its check passes once it listens, within its start period.
    def.interval_ms = 250;
    // Listening after 3000 ms gives a start period of 5000, after 6000 one of 8000.
    def.start_period_ms = *def.behaviour.listen_after_ms + 2000;
  } else if (rng.chance(35)) {
    def.interval_ms = rng.chance(4) ? 0 : rng.of({50, 100, 250, 1000});
    def.retries = rng.of({1, 2, 3});
    def.start_period_ms = rng.of({0, 500, 1500});
    // About 15 in 100 of these checks are left with a program not told to listen; of the rest,
    // half listen at once.
    if (!rng.chance(15)) def.behaviour.listen_after_ms = rng.chance(50) ? 0 : rng.of({300, 1200, 2500});
  }
  return def;
}

// Gives one or two names. One in twenty is the service itself; of the others one in twenty is s9,
// which generate() does not define while it has fewer than nine services. A name drawn twice is
// kept once, so two draws can give one name.
std::vector<std::string> draw_names(Rng& rng, const std::string& self, int services) {
  std::vector<std::string> names;
  const int count = 1 + rng.below(2);
  for (int i = 0; i < count; ++i) {
    std::string name = rng.chance(5) ? self : rng.chance(5) ? "s9" : service_name(1 + rng.below(services));
    if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(std::move(name));
  }
  return names;
}

ServiceDef draw_service(Rng& rng, const std::string& name, const Draw& draw) {
  const int services = draw.services;
  ServiceDef def;
  std::string letters(action_letters);
  // One in twenty services has no action. Otherwise there are one to three, each letter removed
  // once taken, so no action repeats while their order is random, as in s1c, s1a.
  const int count = rng.chance(5) ? 0 : 1 + rng.below(static_cast<int>(letters.size()));
  for (int i = 0; i < count; ++i) {
    const auto at = static_cast<std::size_t>(rng.below(static_cast<int>(letters.size())));
    def.actions.push_back(name + letters[at]);
    letters.erase(at, 1);
  }
  for (auto* list : {&def.requires_, &def.after, &def.wants, &def.conflicts}) {
    if (rng.chance(draw.dependencies)) *list = draw_names(rng, name, services);
  }
  return def;
}

// `kind` is the index that generate() draws by weight for a step sent together, so the cases here
// and the weights there must keep the same order.
Request draw_request(Rng& rng, const Draw& draw, Holding holding, std::size_t kind) {
  Request request;
  const std::string service = rng.chance(3) ? "s9" : service_name(1 + rng.below(draw.services));
  switch (kind) {
    case 0:
      request.kind = RequestKind::set_action;
      request.name = service_name(1 + rng.below(draw.services)) + action_letters[rng.below(3)];
      request.action = draw_action(rng, draw, holding);
      break;
    case 1:
      request.kind = RequestKind::set_service;
      request.name = service_name(1 + rng.below(draw.services));
      request.service = draw_service(rng, request.name, draw);
      break;
    case 2: request.kind = RequestKind::restart; break;
    case 3: request.kind = RequestKind::stop; break;
    default: request.kind = RequestKind::status; break;
  }
  if (request.name.empty()) request.name = service;
  return request;
}

// The service whose definition a request changes, if any.
std::optional<std::string> defined_by(const Request& request) {
  switch (request.kind) {
    // Setting an action counts as changing its service, so s1a and s1b clash with each other and
    // with s1.
    case RequestKind::set_action: return service_of(request.name);
    case RequestKind::set_service:
    case RequestKind::set_big: return request.name;
    default: return std::nullopt;
  }
}

}  // namespace

// Starts past the first letter and takes the digits after it: "s12b" gives "s12", and "s1z0" of a
// big service gives "s1". An empty name gives an empty service.
std::string service_of(std::string_view action) {
  std::size_t end = 1;
  while (end < action.size() && action[end] >= '0' && action[end] <= '9') ++end;
  return std::string(action.substr(0, end));
}

std::string to_text(const World& world) {
  if (world.holding == Holding::process_groups) return "world process-groups";
  return fmt::format("world cgroups{}{}", world.threaded ? " threaded" : "",
                     world.time_neighbour ? " time-neighbour" : "");
}

std::string to_text(const Request& request) {
  switch (request.kind) {
    case RequestKind::set_action: return fmt::format("action {} {}", request.name, to_text(request.action));
    case RequestKind::set_service: return fmt::format("service {}{}", request.name, to_text(request.service));
    case RequestKind::restart: return "restart " + request.name;
    case RequestKind::stop: return "stop " + request.name;
    case RequestKind::status: return "status " + request.name;
    case RequestKind::set_big: return fmt::format("big {} {}", request.name, request.count);
  }
  return {};
}

std::string to_text(const Step& step) {
  switch (step.kind) {
    case StepKind::request: return to_text(step.requests.front());
    case StepKind::together: {
      std::string text = "together";
      for (std::size_t i = 0; i < step.requests.size(); ++i) {
        text += (i == 0 ? " " : " | ") + to_text(step.requests[i]);
      }
      return text;
    }
    case StepKind::pause: return fmt::format("pause {}", step.ms);
    case StepKind::settle: return "settle";
    case StepKind::end:
      switch (step.ending) {
        case Ending::stop_all: return "end stop-all";
        case Ending::signal: return "end signal";
        case Ending::second_signal: return fmt::format("end second-signal {}", step.ms);
      }
  }
  return {};
}

std::string to_text(const Sequence& sequence) {
  std::string text = to_text(sequence.world) + "\n";
  for (const auto& step : sequence.steps) text += to_text(step) + "\n";
  return text;
}

std::expected<Sequence, std::string> parse(std::string_view text) {
  Sequence sequence;
  bool have_world = false;
  std::string lines(text);
  // A semicolon counts as a line break, so a whole sequence fits on one line.
  std::replace(lines.begin(), lines.end(), ';', '\n');
  std::size_t number = 0;
  for (const auto& line : split(lines, '\n')) {
    // Counts what split() gives: comment lines are in, blank lines are not, so the number in an
    // error can be lower than the line's place in the text.
    ++number;
    if (line.starts_with('#')) continue;
    const auto where = [&](const std::string& error) { return fmt::format("line {} ({}): {}", number, line, error); };
    if (!have_world) {
      auto world = parse_world(line);
      if (!world) return std::unexpected(where(world.error()));
      sequence.world = *world;
      have_world = true;
      continue;
    }
    auto step = parse_step(line);
    if (!step) return std::unexpected(where(step.error()));
    sequence.steps.push_back(*step);
  }
  if (!have_world) return std::unexpected("no world line");
  // The shrinking relies on this: simpler() keeps the last step as the end, and an empty list
  // would make its count of steps wrap round.
  if (sequence.steps.empty() || sequence.steps.back().kind != StepKind::end) {
    return std::unexpected("the last step must be an end");
  }
  return sequence;
}

Sequence generate(std::uint64_t seed, Holding holding, const Draw& draw) {
  Rng rng(seed);
  Sequence sequence;
  sequence.world.holding = holding;
  if (holding == Holding::cgroups) {
    // With an option off, && skips the draw too, so one seed gives different sequences under
    // different Draw settings.
    sequence.world.threaded = draw.threaded && rng.chance(15);
    sequence.world.time_neighbour = draw.time_neighbour && rng.chance(30);
  }
  const auto request_step = [](Request request) {
    return Step{.kind = StepKind::request, .requests = {std::move(request)}};
  };
  // First every service is defined, with the actions it names.
  for (int i = 1; i <= draw.services; ++i) {
    const std::string name = service_name(i);
    const ServiceDef def = draw_service(rng, name, draw);
    // The actions go before the service that names them. Dependencies may name services that come
    // later, as s1 may require s3.
    for (const auto& action : def.actions) {
      sequence.steps.push_back(request_step(
          Request{.kind = RequestKind::set_action, .name = action, .action = draw_action(rng, draw, holding)}));
    }
    sequence.steps.push_back(request_step(Request{.kind = RequestKind::set_service, .name = name, .service = def}));
  }
  for (std::size_t i = 0; i < draw.steps; ++i) {
    Step step;
    // The weights add up to 94, or 96 when big services are drawn, so without those a restart
    // comes up 24 times in 94. These steps come on top of the definitions above.
    switch (rng.weighted({10, 10, 24, 12, 4, 12, 14, 8, draw.big > 0 ? 2 : 0})) {
      case 0: step = request_step(draw_request(rng, draw, holding, 0)); break;
      case 1: step = request_step(draw_request(rng, draw, holding, 1)); break;
      case 2: step = request_step(draw_request(rng, draw, holding, 2)); break;
      case 3: step = request_step(draw_request(rng, draw, holding, 3)); break;
      case 4: step = request_step(draw_request(rng, draw, holding, 4)); break;
      case 5: {
        step.kind = StepKind::together;
        const int count = 2 + rng.below(3);
        std::set<std::string> defined;  // one definition of a service per step, so that its order is known
        for (int j = 0; j < count; ++j) {
          auto request = draw_request(rng, draw, holding, rng.weighted({15, 15, 35, 25, 10}));
          // The first request is kept in any case, so the step does not end up empty. A dropped
          // one is not drawn again, so a step of two can shrink to one, which becomes a plain
          // request because parse_step() refuses a `together` of one.
          if (const auto service = defined_by(request); service && !defined.insert(*service).second) continue;
          step.requests.push_back(std::move(request));
        }
        if (step.requests.size() == 1) step.kind = StepKind::request;
        break;
      }
      case 6:
        step.kind = StepKind::pause;
        step.ms = rng.of({50, 200, 500, 1000});
        break;
      case 7: step.kind = StepKind::settle; break;
      default:
        step = request_step(Request{.kind = RequestKind::set_big,
                                    .name = service_name(1 + rng.below(draw.services)),
                                    .count = rng.chance(50) ? draw.big : std::max(1, draw.big / 4)});
        break;
    }
    sequence.steps.push_back(std::move(step));
  }
  Step end{.kind = StepKind::end};
  switch (rng.weighted({50, 25, 25})) {
    case 0: end.ending = Ending::stop_all; break;
    case 1: end.ending = Ending::signal; break;
    default:
      end.ending = Ending::second_signal;
      end.ms = rng.of({0, 300, 1000});
      break;
  }
  sequence.steps.push_back(end);
  return sequence;
}

// ---- Shrinking ----

namespace {

// The definitions one change plainer than `def`.
std::vector<ActionDef> plainer(const ActionDef& def) {
  std::vector<ActionDef> found;
  const auto with = [&](const std::function<void(ActionDef&)>& change) {
    ActionDef changed = def;
    change(changed);
    // A change that makes no difference is left out, or shrink() would take the unchanged sequence
    // for a smaller one and go on until its budget ran out.
    if (!(changed == def)) found.push_back(changed);
  };
  const Behaviour plain;
  // Takes off the whole behaviour at once, before the single traits. listen_after_ms stays, as the
  // health check bears on it; the two are removed together further down.
  with([&](ActionDef& d) { d.behaviour = Behaviour{.listen_after_ms = d.behaviour.listen_after_ms}; });
  with([&](ActionDef& d) { d.behaviour.exit_after_ms = plain.exit_after_ms; });
  with([&](ActionDef& d) { d.behaviour.exit_status = plain.exit_status; });
  with([&](ActionDef& d) { d.behaviour.die_after_ms = plain.die_after_ms; });
  with([&](ActionDef& d) { d.behaviour.ignore_term = false; });
  with([&](ActionDef& d) { d.behaviour.members = 0; });
  with([&](ActionDef& d) { d.behaviour.daemon = false; });
  with([&](ActionDef& d) { d.behaviour.children_ignore_term = false; });
  with([&](ActionDef& d) { d.behaviour.leave_group = false; });
  with([&](ActionDef& d) { d.behaviour.leave_cgroup = false; });
  with([&](ActionDef& d) { d.behaviour.hang = false; });
  with([&](ActionDef& d) { d.behaviour.hang_at_start = false; });
  with([&](ActionDef& d) { d.stop_timeout_ms.reset(); });
  // The retry settings go as a group, and then one by one below, for a failure that needs just
  // some of them.
  with([&](ActionDef& d) {
    d.max_attempts.reset();
    d.delay_ms = 0;
    d.backoff = false;
    d.start_timeout_ms.reset();
  });
  with([&](ActionDef& d) { d.delay_ms = 0; });
  with([&](ActionDef& d) { d.backoff = false; });
  with([&](ActionDef& d) { d.start_timeout_ms.reset(); });
  with([&](ActionDef& d) {
    d.interval_ms.reset();
    d.retries = 3;
    d.start_period_ms = 0;
    d.behaviour.listen_after_ms.reset();
  });
  with([&](ActionDef& d) { d.retries = 3; });
  with([&](ActionDef& d) { d.start_period_ms = 0; });
  // Listening at once is plainer than listening late; to unset it here would leave a health check
  // with a program not told to listen.
  with([&](ActionDef& d) {
    if (d.behaviour.listen_after_ms) d.behaviour.listen_after_ms = 0;
  });
  return found;
}

std::vector<ServiceDef> plainer(const ServiceDef& def) {
  std::vector<ServiceDef> found;
  // Drops one name at a time: two actions and one name in `requires` give three variants.
  for (auto list :
       {&ServiceDef::actions, &ServiceDef::requires_, &ServiceDef::after, &ServiceDef::wants, &ServiceDef::conflicts}) {
    for (std::size_t i = 0; i < (def.*list).size(); ++i) {
      ServiceDef changed = def;
      (changed.*list).erase((changed.*list).begin() + static_cast<std::ptrdiff_t>(i));
      found.push_back(std::move(changed));
    }
  }
  return found;
}

std::vector<Request> plainer(const Request& request) {
  std::vector<Request> found;
  if (request.kind == RequestKind::set_action) {
    for (auto& def : plainer(request.action)) {
      Request changed = request;
      changed.action = std::move(def);
      found.push_back(std::move(changed));
    }
  } else if (request.kind == RequestKind::set_service) {
    for (auto& def : plainer(request.service)) {
      Request changed = request;
      changed.service = std::move(def);
      found.push_back(std::move(changed));
    }
  } else if (request.kind == RequestKind::set_big && request.count > 1) {
    // Halves a big service down to one action: 40, 20, 10, 5, 2, 1.
    Request changed = request;
    changed.count /= 2;
    found.push_back(std::move(changed));
  }
  return found;
}

}  // namespace

std::vector<Sequence> simpler(const Sequence& sequence) {
  std::vector<Sequence> found;
  const std::size_t body = sequence.steps.size() - 1;  // the end stays
  // Steps dropped: halves, quarters, ... down to one at a time.
  for (std::size_t size = std::max<std::size_t>(body / 2, 1); size >= 1; size /= 2) {
    // Nine steps before the end give cuts of 4, then 2, then 1: two, four and nine candidates. At
    // size 4 the ninth step is left over, and the single cuts reach it. With no step before the
    // end nothing is dropped.
    for (std::size_t from = 0; from + size <= body; from += size) {
      Sequence shorter = sequence;
      shorter.steps.erase(shorter.steps.begin() + static_cast<std::ptrdiff_t>(from),
                          shorter.steps.begin() + static_cast<std::ptrdiff_t>(from + size));
      found.push_back(std::move(shorter));
    }
    if (size == 1) break;
  }
  // A plainer world.
  if (sequence.world.time_neighbour) {
    Sequence plain = sequence;
    plain.world.time_neighbour = false;
    found.push_back(std::move(plain));
  }
  if (sequence.world.threaded) {
    Sequence plain = sequence;
    plain.world.threaded = false;
    found.push_back(std::move(plain));
  }
  // Plainer steps.
  for (std::size_t i = 0; i < sequence.steps.size(); ++i) {
    const Step& step = sequence.steps[i];
    const auto replaced = [&](std::vector<Step> with) {
      Sequence changed = sequence;
      changed.steps.erase(changed.steps.begin() + static_cast<std::ptrdiff_t>(i));
      changed.steps.insert(changed.steps.begin() + static_cast<std::ptrdiff_t>(i), with.begin(), with.end());
      found.push_back(std::move(changed));
    };
    if (step.kind == StepKind::end && step.ending == Ending::second_signal) {
      replaced({Step{.kind = StepKind::end, .ending = Ending::signal}});
    }
    // 1000 shrinks to 500, 250, 125, 62 and 31, where it stops, being no longer above 50.
    if (step.kind == StepKind::pause && step.ms > 50) replaced({Step{.kind = StepKind::pause, .ms = step.ms / 2}});
    if (step.kind == StepKind::together) {
      // The same requests one after another: the list grows, but a failure that survives did not
      // need them at once.
      std::vector<Step> apart;
      for (const auto& request : step.requests) apart.push_back(Step{.kind = StepKind::request, .requests = {request}});
      replaced(apart);
      // Below three, dropping one would leave a `together` of one, which parse_step() refuses.
      if (step.requests.size() > 2) {
        for (std::size_t j = 0; j < step.requests.size(); ++j) {
          Step fewer = step;
          fewer.requests.erase(fewer.requests.begin() + static_cast<std::ptrdiff_t>(j));
          replaced({fewer});
        }
      }
    }
    for (std::size_t j = 0; j < step.requests.size(); ++j) {
      for (auto& request : plainer(step.requests[j])) {
        Step changed = step;
        changed.requests[j] = std::move(request);
        replaced({changed});
      }
    }
  }
  return found;
}

// Splits a text of several sequences into pairs of name and text, each text starting at its world
// line. Nothing is checked here; the texts are in the form parse() reads.
std::vector<std::pair<std::string, std::string>> named_lists(const std::string& text) {
  std::vector<std::pair<std::string, std::string>> lists;
  std::string name = "replay";
  std::istringstream lines(text);
  // Semicolons divide the lines just when the text has no line break at all, as with a sequence
  // given on one line.
  for (std::string line; std::getline(lines, line, text.find('\n') == std::string::npos ? ';' : '\n');) {
    const auto first = line.find_first_not_of(" \t");
    const std::string trimmed = first == std::string::npos ? std::string() : line.substr(first);
    if (trimmed.starts_with("# ")) {
      // "# flaky stop: seed 7" has its colon at 12, so 10 characters after the "# " make the name
      // "flaky stop". Without a colon the rest of the line is the name.
      name = trimmed.substr(2, trimmed.find(':') == std::string::npos ? std::string::npos : trimmed.find(':') - 2);
      continue;
    }
    // Each world line opens a new list under the last name read, "replay" if there was none, so
    // two worlds below one heading share it. What stands before the first world line is dropped.
    if (trimmed.starts_with("world ")) lists.emplace_back(name, "");
    if (!lists.empty()) lists.back().second += trimmed + "\n";
  }
  return lists;
}

}  // namespace zarn_test::life
