/*
 * Pins down the exact JSON text that the SDK's records are written as, how that text is read back,
 * and which socket directory and service definition the catalogue yields. The write and read
 * checks are tables: small builder functions make records, the writer turns them into text, and
 * one parameterised test per table compares the result with a literal. Because whole strings are
 * compared, member order and number format count as much as the values. The catalogue tests run a
 * built definition through to_config and compare the written output in the same way. The socket
 * directory tests set process environment variables before each call, so they depend on state
 * shared by the whole process.
 */
#include <pwd.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <limits>

#include <gtest/gtest.h>

#include "support/cases.hpp"
#include "support/rpc_messages.hpp"
#include "zarn_books/catalogue.hpp"
#include "zarn_proc_sdk/protocol/envelope.hpp"
#include "zarn_proc_sdk/protocol/json_read.hpp"
#include "zarn_proc_sdk/protocol/json_write.hpp"
#include "zarn_proc_sdk/protocol/methods.hpp"
#include "zarn_proc_sdk/protocol/service_records.hpp"

namespace {

using zarn_test::PrintTo;

using namespace zarn_proc_sdk;

struct WriteCase {
  const char* name;
  // Already serialised text, not the record. The writer runs while the table's parameters are
  // generated, before a test body starts, so the test itself only compares two strings.
  std::string written;
  std::string expected;
};

class WriteRecord : public testing::TestWithParam<WriteCase> {};

TEST_P(WriteRecord, GivesExactText) { EXPECT_EQ(GetParam().written, GetParam().expected); }

ActionSpec minimal() { return ActionSpec::create("a", "run"); }

// Separates a member that is present but empty from one that is absent. After emplace() env is
// written as {} and tags as [], while the optional members left alone in minimal() do not appear
// at all.
ActionSpec with_empty_members() {
  ActionSpec spec = minimal();
  spec.env.emplace();
  spec.tags.emplace();
  spec.retry_policy.emplace();
  // Only port is given, so the object is written as {"port":[]}; its other members stay unset and
  // are left out.
  spec.kill_other = KillOther{.port = std::vector<std::int64_t>{}};
  return spec;
}

// Puts integers at the edges of the signed 64-bit range, where a detour through double would lose
// digits: 9223372036854775807 has to come out unchanged. The zero log_level_max shows that a set
// value of 0 is still written and not taken for an absent one.
ActionSpec with_numbers() {
  ActionSpec spec = minimal();
  spec.stop_timeout_ms = -5;
  spec.timeout_ms = std::numeric_limits<std::int64_t>::min();
  spec.log_level_max = 0;
  // JSON has no spelling for NaN, so the expected text holds null for temperature; the member is
  // present, not dropped.
  spec.ai_config = AiConfig{.max_tokens = 9223372036854775807, .temperature = std::nan("")};
  return spec;
}

std::string temperature(double value) { return json::to_json(AiConfig{.temperature = value}); }

ActionSpec with_escapes() {
  return ActionSpec::create("q\"b\\s/", std::string("\b\f\n\r\t") + '\0' + "\x01\x1f\x7f \xC3\xA9 \xE2\x80\x94");
}

// Applies the filter twice to show that the second call overwrites ZARN_LOG instead of keeping
// "first", and that entries set earlier survive. The keys come out in byte order, which puts
// ZARN_LOG before Z_OTHER because 'A' is less than '_'.
ActionSpec with_filter_twice() {
  ActionSpec spec = minimal();
  spec.env = std::map<std::string, std::string>{{"Z_OTHER", "kept"}, {"A_FIRST", "1"}};
  return with_log_filter(with_log_filter(std::move(spec), "first"), "second");
}

// Keeps only the config half of the registration; the action specs that to_config returns beside
// it are dropped here.
ServiceConfig config_of(ServiceDefinition definition) { return to_config(std::move(definition)).config; }

// The three empty strings are description, status and class. Empty ones are left out of the JSON,
// as is a critical flag that was never set, so only the name remains under service.
ServiceDefinition bare() { return ServiceDefinition("ctx", "svc", "", "", ""); }

ServiceDefinition critical_with_requirement() {
  ServiceDefinition definition = bare();
  definition.set_critical(true);
  definition.add_requirement("db");
  return definition;
}

ServiceDefinition with_both_dependencies() {
  ServiceDefinition definition("ctx", "svc", "d", "start", "user");
  definition.add_action(ActionSpec::create("one", "x"));
  definition.add_after("net");
  definition.add_requirement("db");
  return definition;
}

// Members are expected in alphabetical order within a record, except that an action set request
// puts spec before context. A finite temperature keeps a mark of being a double: 2.0 stays 2.0 and
// not 2, negative zero keeps its sign, and 0.1 is written with the fewest digits that identify it.
// Infinity becomes null, like NaN.
INSTANTIATE_TEST_SUITE_P(
    Rules, WriteRecord,
    testing::Values(
        WriteCase{"OnlyRequiredMembers", json::to_json(minimal()), R"({"name":"a","script":"run"})"},
        WriteCase{"PresentEmptyMembers", json::to_json(with_empty_members()),
                  R"({"env":{},"kill_other":{"port":[]},"name":"a","retry_policy":{},"script":"run","tags":[]})"},
        WriteCase{"Numbers", json::to_json(with_numbers()),
                  R"({"ai_config":{"max_tokens":9223372036854775807,"temperature":null},"log_level_max":0,"name":"a",)"
                  R"("script":"run","stop_timeout_ms":-5,"timeout_ms":-9223372036854775808})"},
        WriteCase{"TemperatureShortest", temperature(0.1), R"({"temperature":0.1})"},
        WriteCase{"TemperatureWhole", temperature(2.0), R"({"temperature":2.0})"},
        WriteCase{"TemperatureNegativeZero", temperature(-0.0), R"({"temperature":-0.0})"},
        WriteCase{"TemperatureLarge", temperature(1e300), R"({"temperature":1e+300})"},
        WriteCase{"TemperatureInfinite", temperature(INFINITY), R"({"temperature":null})"},
        WriteCase{"Escapes", json::to_json(with_escapes()),
                  "{\"name\":\"q\\\"b\\\\s/\",\"script\":\"\\b\\f\\n\\r\\t\\u0000\\u0001\\u001f\x7f \xC3\xA9 "
                  "\xE2\x80\x94\"}"},
        WriteCase{"LogFilterReplacedOthersKept", json::to_json(with_filter_twice()),
                  R"({"env":{"A_FIRST":"1","ZARN_LOG":"second","Z_OTHER":"kept"},"name":"a","script":"run"})"},
        // A result made without an answer holds zero, false and nothing.
        WriteCase{"EmptyResults",
                  json::to_json(ActionSetOutput{}) + json::to_json(ServiceSetOutput{}) +
                      json::to_json(ServiceRestartOutput{}) + json::to_json(ServiceStopOutput{}) +
                      json::to_json(ServiceStatusOutput{}),
                  R"({"ok":false}{"ok":false}{"job_id":0,"ok":false}{"cancelled":0,"ok":false}{})"},
        WriteCase{"ActionSetWithoutContext", json::to_json(ActionSetInput{.spec = minimal()}),
                  R"({"spec":{"name":"a","script":"run"}})"},
        WriteCase{"ActionSetContextAfterSpec", json::to_json(ActionSetInput{.spec = minimal(), .context = "c"}),
                  R"({"spec":{"name":"a","script":"run"},"context":"c"})"},
        WriteCase{"BareService", json::to_json(config_of(bare())),
                  R"({"context_name":"ctx","service":{"name":"svc"}})"},
        WriteCase{
            "CriticalAndRequires", json::to_json(config_of(critical_with_requirement())),
            R"({"context_name":"ctx","service":{"critical":true,"dependencies":{"requires":["db"]},"name":"svc"}})"},
        WriteCase{
            "AfterAndRequires", json::to_json(config_of(with_both_dependencies())),
            R"({"context_name":"ctx","service":{"actions":["one"],"class":"user","dependencies":{"after":["net"],)"
            R"("requires":["db"]},"description":"d","name":"svc","status":"start"}})"}));

struct ReadCase {
  const char* name;
  std::string text;
  std::string outcome;  // the record written again, or the reader's message
};

class ReadActionSpec : public testing::TestWithParam<ReadCase> {};

// What the process manager reads of an action is what the client wrote.
TEST_P(ReadActionSpec, WritesBackWhatItRead) {
  // A failed read yields its error message in place of a record, so one outcome string serves both
  // accepted and rejected input.
  const auto read = json::read<ActionSpec>(GetParam().text);
  EXPECT_EQ(read ? json::to_json(*read) : read.error().message, GetParam().outcome);
}

// The temperature is converted to the nearest double: 18446744073709551615 has no exact double and
// comes back as 18446744073709551616.0, and -1e-400 underflows to -0.0. Overflow is an error, but
// only where the number is really converted, so -1E400 inside the unknown member x is skipped and
// x vanishes from the output. A repeated env key is refused rather than letting the last one win.
INSTANTIATE_TEST_SUITE_P(
    Rules, ReadActionSpec,
    testing::Values(
        ReadCase{"IntegerTemperatureIsADouble", R"({"name":"a","script":"s","ai_config":{"temperature":1}})",
                 R"({"ai_config":{"temperature":1.0},"name":"a","script":"s"})"},
        ReadCase{"IntegerPastI64TemperatureIsADouble",
                 R"({"name":"a","script":"s","ai_config":{"temperature":18446744073709551615}})",
                 R"({"ai_config":{"temperature":18446744073709551616.0},"name":"a","script":"s"})"},
        ReadCase{"TinyTemperatureIsZero", R"({"name":"a","script":"s","ai_config":{"temperature":-1e-400}})",
                 R"({"ai_config":{"temperature":-0.0},"name":"a","script":"s"})"},
        ReadCase{"HugeTemperatureFitsNoDouble", R"({"name":"a","script":"s","ai_config":{"temperature":1e400}})",
                 "number out of range"},
        ReadCase{"HugeNumberInUnknownMemberIsSkipped", R"({"name":"a","script":"s","x":[-1E400]})",
                 R"({"name":"a","script":"s"})"},
        ReadCase{"EnvKeyTwice", R"({"name":"a","script":"s","env":{"K":"1","K":"2"}})", "duplicate field `K`"}),
    zarn_test::case_name);

// Records compare member by member, down to the innermost ones: a spec that
// the reader gives back equals the one written.
TEST(Records, CompareMemberByMember) {
  ActionSpec spec = ActionSpec::create("a", "s");
  spec.kill_other =
      KillOther{.action = std::nullopt, .port = std::vector<std::int64_t>{8080}, .process_filters = {}, .socket = {}};
  const auto read = json::read<ActionSpec>(json::to_json(spec));
  ASSERT_TRUE(read) << read.error().message;
  EXPECT_EQ(*read, spec);
  // The copy must own its port list. The change from 8080 to 8081 below is made two optionals
  // deep, and it is noticed only if comparison goes down to the vector's elements.
  ActionSpec other = spec;
  other.kill_other->port->front() = 8081;
  EXPECT_NE(other, spec);

  const auto answer = json::read<JsonRpcResponse>(zarn_test::rpc_error_body(RpcErrorCode::InvalidParams, "m", 1));
  ASSERT_TRUE(answer) << answer.error().message;
  JsonRpcResponse same = *answer;
  EXPECT_EQ(same, *answer);
  // Reaching through error relies on the body above having been read as an error response; the
  // code is then swapped for a different one so that just this nested field differs.
  same.error->code = zarn_test::code_of(RpcErrorCode::MethodNotFound);
  EXPECT_NE(same, *answer);

  // So do the methods' records, down to their last member.
  const auto equal_until_changed = [](auto record, auto change) {
    // The change is applied to a copy, so the original stays as the reference. It must really
    // alter the value, or the last check fails.
    auto changed = record;
    change(changed);
    EXPECT_TRUE(record == record);
    EXPECT_FALSE(changed == record);
  };
  equal_until_changed(ServiceStatusInput{.name = "s"}, [](auto& r) { r.context = "c"; });
  equal_until_changed(ServiceRestartInput{.name = "s"}, [](auto& r) { r.context = "c"; });
  // This works because remove_jobs does not start out as false; with that default the copy would
  // still equal the original.
  equal_until_changed(ServiceStopInput{.name = "s"}, [](auto& r) { r.remove_jobs = false; });
  equal_until_changed(ActionSetOutput{}, [](auto& r) { r.ok = true; });
  equal_until_changed(ServiceSetOutput{}, [](auto& r) { r.ok = true; });
  equal_until_changed(ServiceRestartOutput{}, [](auto& r) { r.ok = true; });
  equal_until_changed(ServiceStopOutput{}, [](auto& r) { r.ok = true; });
  equal_until_changed(ServiceStatusOutput{}, [](auto& r) { r.state = "running"; });
}

TEST(ServiceDefinition, KeepsActionNamesBesideTheirSpecs) {
  ServiceDefinition definition = bare();
  definition.add_action(ActionSpec::create("one", "1"));
  definition.add_action(ActionSpec::create("two", "2"));
  ASSERT_EQ(definition.actions(), (std::vector<std::string>{"one", "two"}));
  // Stops the test before the index below could run past the end.
  ASSERT_EQ(definition.action_specs().size(), 2u);
  EXPECT_EQ(definition.action_specs()[1].name, "two");
  // The definition is moved from here, so the checks on it have to come first. The config carries
  // only the action names, and the full specs travel beside it in the same order.
  const auto registration = to_config(std::move(definition));
  EXPECT_EQ(registration.action_specs.size(), 2u);
  EXPECT_EQ(registration.config.service.actions, (std::vector<std::string>{"one", "two"}));
}

TEST(Catalogue, ServiceSetParamsAreFixed) {
  auto registration = to_config(zarn_books::build_service_definition("/opt/zb", "/run/x"));
  // Neither path passed to the builder shows up in this text, since the config lists actions by
  // name only. The actions keep the order in which they were added and are not sorted.
  EXPECT_EQ(json::to_json(ServiceSetInput{.config = registration.config}),
            "{\"config\":{\"context_name\":\"core\",\"service\":{\"actions\":[\"zarn_books_server\",\"zarn_books_ui\","
            "\"zarn_books_admin\"],\"class\":\"user\",\"dependencies\":{\"requires\":[\"zarn_embedder\"]},"
            "\"description\":\"Zarn Books \xE2\x80\x94 document collection management with AI processing\","
            "\"name\":\"zarn_books\",\"status\":\"start\"}}}");
}

TEST(Catalogue, ActionsCarryPathsAndSockets) {
  // The trailing slash is deliberate input: the directory is joined without normalising, which
  // gives the double slash in /run/x//zarn_books/rpc.sock.
  const auto registration = to_config(zarn_books::build_service_definition("/opt/zb", "/run/x/"));
  ASSERT_EQ(registration.action_specs.size(), 3u);
  // Of the three actions only the server has a health check, and it points at the same socket that
  // kill_other names. Its start and stop timeouts are also longer, 60000 and 10000 against 30000
  // and 5000 for the other two.
  EXPECT_EQ(json::to_json(registration.action_specs[0]),
            R"({"env":{"ZARN_LOG":"zarn_books=info,warn"},"health_checks":[{"action":"zarn_books_server",)"
            R"("health_check_policy":{"interval_ms":2000,"retries":3,"start_period_ms":5000,"timeout_ms":5000},)"
            R"("openrpc_socket":"/run/x//zarn_books/rpc.sock"}],"interpreter":"exec","is_process":true,)"
            R"("kill_other":{"socket":["/run/x//zarn_books/rpc.sock"]},"name":"zarn_books_server",)"
            R"("retry_policy":{"backoff":true,"delay_ms":2000,"max_attempts":5,"max_delay_ms":60000,)"
            R"("start_timeout_ms":60000},"script":"/opt/zb/zarn_books_server serve","stop_signal":"SIGTERM",)"
            R"("stop_timeout_ms":10000})");
  EXPECT_EQ(json::to_json(registration.action_specs[1]),
            R"({"env":{"ZARN_LOG":"zarn_books_ui=info,warn"},"interpreter":"exec","is_process":true,)"
            R"("kill_other":{"socket":["/run/x//zarn_books/ui.sock"]},"name":"zarn_books_ui",)"
            R"("retry_policy":{"backoff":true,"delay_ms":2000,"max_attempts":5,"max_delay_ms":60000,)"
            R"("start_timeout_ms":30000},"script":"/opt/zb/zarn_books_ui serve","stop_signal":"SIGTERM",)"
            R"("stop_timeout_ms":5000})");
  EXPECT_EQ(json::to_json(registration.action_specs[2]),
            R"({"env":{"ZARN_LOG":"zarn_books_admin=info,warn"},"interpreter":"exec","is_process":true,)"
            R"("kill_other":{"socket":["/run/x//zarn_books/web_admin.sock"]},"name":"zarn_books_admin",)"
            R"("retry_policy":{"backoff":true,"delay_ms":2000,"max_attempts":5,"max_delay_ms":60000,)"
            R"("start_timeout_ms":30000},"script":"/opt/zb/zarn_books_admin serve","stop_signal":"SIGTERM",)"
            R"("stop_timeout_ms":5000})");
}

struct SocketDirCase {
  const char* name;
  // No value means the variable is removed from the environment, which is a different case from
  // setting it to an empty string.
  std::optional<std::string> socket_dir;
  std::optional<std::string> home;
  std::string expected;  // "<account>" stands for the account database's home
};

class SocketDir : public testing::TestWithParam<SocketDirCase> {};

// This user's home in the account database, asked directly.
std::string account_home() {
  passwd entry{};
  passwd* found = nullptr;
  // The strings that entry points to live in this buffer, so the home path must be copied into the
  // returned string before the function ends.
  std::vector<char> buffer(1 << 16);
  // Both checks are needed: getpwuid_r returns 0 with a null result when the user has no entry.
  // Either failure gives an empty string, which the caller turns into a failed assertion.
  if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr) return {};
  return entry.pw_dir != nullptr ? entry.pw_dir : "";
}

TEST_P(SocketDir, FollowsItsOwnRules) {
  const auto& c = GetParam();
  std::string expected = c.expected;
  if (const auto at = expected.find("<account>"); at != std::string::npos) {
    const std::string home = account_home();
    ASSERT_FALSE(home.empty());
    // 9 is the length of "<account>", so the two must change together.
    expected.replace(at, 9, home);
  }
  // Both variables are set or removed in each case, because the environment outlives a test and a
  // value from the previous case would otherwise leak in. The final 1 makes setenv replace an
  // existing value.
  c.socket_dir ? setenv("ZARN_SOCKET_DIR", c.socket_dir->c_str(), 1) : unsetenv("ZARN_SOCKET_DIR");
  c.home ? setenv("HOME", c.home->c_str(), 1) : unsetenv("HOME");
  EXPECT_EQ(zarn_books::resolve_socket_dir(), expected);
}

// The socket variable wins whenever it is set and valid UTF-8, even when empty, and is returned
// untouched. Otherwise the path is built from HOME, and from the account's home if HOME is empty
// or unset. Bad bytes are handled differently in the two: in the socket variable they make it
// count as unset, while in HOME the byte 0xFF becomes the replacement character EF BF BD.
INSTANTIATE_TEST_SUITE_P(
    Rules, SocketDir,
    testing::Values(SocketDirCase{"AsGiven", "/run/x", "/home/u", "/run/x"},
                    SocketDirCase{"TrailingSlashKept", "/run/x/", "/home/u", "/run/x/"},
                    SocketDirCase{"EmptyKept", "", "/home/u", ""},
                    SocketDirCase{"NotUtf8IsUnset", "/run/\xFF", "/home/u", "/home/u/zarn/var/sockets"},
                    SocketDirCase{"Home", std::nullopt, "/home/u", "/home/u/zarn/var/sockets"},
                    SocketDirCase{"HomeNotUtf8Replaced", std::nullopt, "/home/\xFF",
                                  "/home/\xEF\xBF\xBD/zarn/var/sockets"},
                    SocketDirCase{"EmptyHomeUsesAccount", std::nullopt, "", "<account>/zarn/var/sockets"},
                    SocketDirCase{"NoHomeUsesAccount", std::nullopt, std::nullopt, "<account>/zarn/var/sockets"}),
    zarn_test::case_name);

}  // namespace
