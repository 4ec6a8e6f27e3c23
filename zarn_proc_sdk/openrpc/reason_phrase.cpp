#include "zarn_proc_sdk/openrpc/reason_phrase.hpp"

#include <algorithm>
#include <array>
#include <ostream>  // IWYU pragma: keep (Beast's status header needs it and does not include it)
#include <string_view>
#include <utility>

#include <boost/beast/http/status.hpp>

namespace zarn_proc_sdk::openrpc {
namespace {

namespace http = boost::beast::http;

constexpr std::string_view unknown = "<unknown status code>";

// Where Beast's table and the registry part: codes it lacks, phrases the
// registry has renamed since, and vendor codes it names that the registry
// does not have.
constexpr std::array<std::pair<unsigned, std::string_view>, 7> corrections{{
    {103, "Early Hints"},
    {413, "Content Too Large"},
    {422, "Unprocessable Content"},
    {425, "Too Early"},
    {444, unknown},
    {499, unknown},
    {599, unknown},
}};

}  // namespace

std::string_view reason_phrase(unsigned code) {
  const auto* corrected = std::find_if(corrections.begin(), corrections.end(),
                                       [code](const auto& correction) { return correction.first == code; });
  if (corrected != corrections.end()) return corrected->second;
  const auto status = http::int_to_status(code);
  if (status == http::status::unknown) return unknown;
  const auto phrase = http::obsolete_reason(status);
  return {phrase.data(), phrase.size()};
}

}  // namespace zarn_proc_sdk::openrpc
