// Any bytes as a response to each of the five methods: a record or one of
// the client's errors, always a single line, and never a text accepted that
// is not JSON.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include <boost/json/parse.hpp>

#include "zarn_proc_sdk/decode_response.hpp"
#include "zarn_proc_sdk/protocol/json_write.hpp"
#include "zarn_proc_sdk/protocol/methods.hpp"

namespace {

using namespace zarn_proc_sdk;

// Stops the run with the property that failed.
#define require(condition) \
  ((condition) ? void() : (std::fprintf(stderr, "%s:%d: %s\n", __FILE__, __LINE__, #condition), std::abort()))

bool starts_with_any(std::string_view text, std::initializer_list<std::string_view> prefixes) {
  for (const auto prefix : prefixes) {
    if (text.starts_with(prefix)) return true;
  }
  return false;
}

template <class Output>
void check(std::string_view bytes, bool is_json) {
  const auto result = decode_response<Output>(bytes);
  if (result) {
    require(is_json);
    (void)json::to_json(*result);
    return;
  }
  const std::string text = result.error().text();
  require(text.find_first_of("\n\r") == std::string::npos);
  require(starts_with_any(text, {"Deserialization error: Response is not valid UTF-8: ",
                                 "Deserialization error: Failed to parse response: ",
                                 "Deserialization error: Failed to deserialize result: ", "RPC error ",
                                 "Invalid response: Response contains neither result nor error"}));
  // What is not JSON at all is refused while reading the envelope.
  if (!is_json) {
    require(text.starts_with("Deserialization error: Response is not valid UTF-8: ") ||
            text.starts_with("Deserialization error: Failed to parse response: "));
  }
  if (text.starts_with("Deserialization error: Failed to parse response: ")) {
    require(text.find(" at line ") != std::string::npos);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  boost::json::error_code ec;
  boost::json::parse_options options;
  options.max_depth = 128;
  (void)boost::json::parse(bytes, ec, {}, options);
  const bool is_json = !ec;
  check<ActionSetOutput>(bytes, is_json);
  check<ServiceSetOutput>(bytes, is_json);
  check<ServiceRestartOutput>(bytes, is_json);
  check<ServiceStopOutput>(bytes, is_json);
  check<ServiceStatusOutput>(bytes, is_json);
  return 0;
}
