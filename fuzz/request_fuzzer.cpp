// Arbitrary texts in every text field of an action and a service: the
// request text is JSON that reads back as the same records.
#include <fuzzer/FuzzedDataProvider.h>

#include <cmath>
#include <cstdlib>

#include <boost/json/parse.hpp>

#include "zarn_proc_sdk/protocol/json_read.hpp"
#include "zarn_proc_sdk/protocol/json_write.hpp"
#include "zarn_proc_sdk/protocol/service_records.hpp"
#include "zarn_text/utf8.hpp"

namespace {

using namespace zarn_proc_sdk;

// Stops the run with the property that failed.
#define require(condition) \
  ((condition) ? void() : (std::fprintf(stderr, "%s:%d: %s\n", __FILE__, __LINE__, #condition), std::abort()))

// Draws field values from one shared input, so each call uses up bytes and the order of calls
// decides which bytes fill which field. The provider is held by reference and must outlive this
// object. Once a text is not UTF-8, all_utf8 stays false until the caller sets it back to true.
struct Texts {
  FuzzedDataProvider& input;
  bool all_utf8 = true;

  std::string text() {
    // Takes at most 64 bytes, and an input that has run out gives the empty string, which counts
    // as valid UTF-8.
    std::string value = input.ConsumeRandomLengthString(64);
    all_utf8 = all_utf8 && zarn_text::utf8::is_valid(value);
    return value;
  }
  std::optional<std::string> maybe() {
    if (!input.ConsumeBool()) return std::nullopt;
    return text();
  }
  std::optional<std::vector<std::string>> list() {
    // An absent list and a present list without elements are different results, so the round trip
    // must keep them apart.
    if (!input.ConsumeBool()) return std::nullopt;
    std::vector<std::string> values(input.ConsumeIntegralInRange(0, 3));
    for (auto& value : values) value = text();
    return values;
  }
  std::optional<std::int64_t> number() {
    if (!input.ConsumeBool()) return std::nullopt;
    return input.ConsumeIntegral<std::int64_t>();
  }
};

ActionSpec make_action(Texts& t) {
  // C++ leaves the order of the two draws open, so one input can fill the fields differently under
  // different compilers. The check compares a record only with itself, so that does no harm.
  ActionSpec spec = ActionSpec::create(t.text(), t.text());
  spec.description = t.maybe();
  spec.dir = t.maybe();
  spec.input_schema = t.maybe();
  spec.interpreter = t.maybe();
  spec.stop_signal = t.maybe();
  spec.tags = t.list();
  spec.stop_timeout_ms = t.number();
  if (t.input.ConsumeBool()) {
    spec.env.emplace();
    // A key drawn twice overwrites its earlier value, so three rounds may leave fewer than three
    // entries.
    for (int i = t.input.ConsumeIntegralInRange(0, 3); i > 0; --i) spec.env->insert_or_assign(t.text(), t.text());
  }
  if (t.input.ConsumeBool()) {
    spec.kill_other =
        KillOther{.action = t.maybe(), .port = std::nullopt, .process_filters = t.list(), .socket = t.list()};
  }
  if (t.input.ConsumeBool()) {
    spec.health_checks = std::vector{HealthCheck{.action = t.maybe(),
                                                 .health_check_policy = std::nullopt,
                                                 .http_url = t.maybe(),
                                                 .openrpc_http_url = t.maybe(),
                                                 .openrpc_socket = t.maybe(),
                                                 .tcp_port = t.number()}};
  }
  if (t.input.ConsumeBool()) {
    spec.depends_on = std::vector{ActionDependency{.action = t.text(), .dep_type = t.maybe()}};
  }
  if (t.input.ConsumeBool()) {
    spec.schedule_policy = SchedulePolicy{.cron = t.maybe()};
  }
  if (t.input.ConsumeBool()) {
    spec.ai_config = AiConfig{.max_tokens = t.number(),
                              .model = t.maybe(),
                              .system_prompt = t.maybe(),
                              .temperature = t.input.ConsumeFloatingPoint<double>()};
  }
  return spec;
}

ServiceConfig make_service(Texts& t) {
  ServiceDefinition definition(t.text(), t.text(), t.text(), t.text(), t.text());
  for (int i = t.input.ConsumeIntegralInRange(0, 2); i > 0; --i)
    definition.add_action(ActionSpec::create(t.text(), ""));
  for (int i = t.input.ConsumeIntegralInRange(0, 2); i > 0; --i) definition.add_requirement(t.text());
  for (int i = t.input.ConsumeIntegralInRange(0, 2); i > 0; --i) definition.add_after(t.text());
  definition.set_critical(t.input.ConsumeBool());
  // The definition is moved from here and not used again; restart is set afterwards, directly on
  // the resulting config.
  ServiceConfig config = to_config(std::move(definition)).config;
  config.service.restart = t.maybe();
  return config;
}

// Takes the expected record separately because writing can lose information, as with a temperature
// that is not finite. The text is parsed first by Boost, as a judge independent of the SDK's own
// reader, and then by that reader for the comparison.
template <class Record>
void check_round_trip(const Record& record, bool all_utf8, Record expected) {
  const std::string text = json::to_json(record);
  if (!zarn_text::utf8::is_valid(text)) {
    require(!all_utf8);  // only bad input makes bad text, and the client refuses to send that
    return;
  }
  boost::json::error_code ec;
  (void)boost::json::parse(text, ec);
  require(!ec);
  const auto read = json::read<Record>(text);
  require(read.has_value());
  require(*read == expected);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider input(data, size);
  Texts texts{input};
  ActionSpec action = make_action(texts);
  // Copied before the adjustment below, so that the action written keeps its original temperature.
  ActionSpec expected_action = action;
  // A temperature that is not finite is written as null, which reads as absent.
  if (expected_action.ai_config && expected_action.ai_config->temperature &&
      !std::isfinite(*expected_action.ai_config->temperature)) {
    expected_action.ai_config->temperature.reset();
  }
  // Covers the action's texts alone, as the service has not been drawn yet.
  const bool action_utf8 = texts.all_utf8;
  check_round_trip(ActionSetInput{.spec = action, .context = std::nullopt}, action_utf8,
                   ActionSetInput{.spec = expected_action, .context = std::nullopt});
  // Without this reset, a bad byte in the action would leave the flag false, and bad output from a
  // service of valid texts would pass the check.
  texts.all_utf8 = true;
  const ServiceConfig service = make_service(texts);
  check_round_trip(ServiceSetInput{.config = service}, texts.all_utf8, ServiceSetInput{.config = service});
  return 0;
}
