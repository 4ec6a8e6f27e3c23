#include "zarn_proc_dev/server/http_exchange.hpp"

#include <cstddef>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "zarn_proc_dev/server/rpc_handler.hpp"

namespace zarn_proc_dev {

namespace http = boost::beast::http;

namespace {

// `bytes` in the largest binary unit that divides it, so that a refusal
// names the limit that is in force, as the manual does.
std::string in_units(std::size_t bytes) {
  constexpr std::size_t kib = 1024;
  if (bytes % (kib * kib) == 0) return fmt::format("{} MiB", bytes / (kib * kib));
  if (bytes % kib == 0) return fmt::format("{} KiB", bytes / kib);
  return fmt::format("{} bytes", bytes);
}

http::response<http::string_body> plain(http::status status, std::string text) {
  http::response<http::string_body> response{status, 11};
  response.set(http::field::content_type, "text/plain; charset=utf-8");
  response.body() = std::move(text) + "\n";
  return response;
}

}  // namespace

http::response<http::string_body> answer(const RequestReading& reading, const boost::system::error_code& read_error,
                                         RpcHandler& handler) {
  if (read_error == http::error::body_limit || read_error == http::error::buffer_overflow) {
    return plain(http::status::payload_too_large,
                 fmt::format("a request may hold at most {} of body and {} in all", in_units(request_body_limit),
                             in_units(request_buffer_limit)));
  }
  if (read_error == http::error::header_limit) {
    return plain(http::status::request_header_fields_too_large,
                 fmt::format("a request head may hold at most {}", in_units(request_header_limit)));
  }
  if (read_error) return plain(http::status::bad_request, "malformed request: " + read_error.message());
  const auto& parser = reading.parser;
  const auto& request = parser.get();
  if (request.version() != 11) return plain(http::status::bad_request, "only HTTP/1.1 is spoken here");
  if (request.target() != "/rpc") return plain(http::status::not_found, "the JSON-RPC endpoint is /rpc");
  if (request.method() != http::verb::post) {
    auto response = plain(http::status::method_not_allowed, "send JSON-RPC requests with POST");
    response.set(http::field::allow, "POST");
    return response;
  }
  if (!parser.content_length() && !parser.chunked()) {
    return plain(http::status::bad_request, "the request needs a content-length");
  }
  const auto body = handler.handle(request.body());
  if (!body) return http::response<http::string_body>{http::status::no_content, 11};
  http::response<http::string_body> response{http::status::ok, 11};
  response.set(http::field::content_type, "application/json");
  response.body() = *body;
  return response;
}

}  // namespace zarn_proc_dev
