#pragma once

#include <cstddef>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include "zarn_proc_dev/server/rpc_handler.hpp"

// Reading one HTTP request from a peer, within fixed bounds, and the answer to it.
namespace zarn_proc_dev {

inline constexpr std::size_t request_header_limit = 8 * 1024;
inline constexpr std::size_t request_body_limit = 1024 * 1024;
// Everything of a request that is held at once: head, chunk framing,
// trailers and body. Beast's own limits cover neither chunk lines nor
// trailers; a full buffer fails the read.
inline constexpr std::size_t request_buffer_limit = request_body_limit + 64 * 1024;

struct RequestReading {
  RequestReading() {
    parser.header_limit(request_header_limit);
    parser.body_limit(request_body_limit);
  }

  boost::beast::flat_buffer buffer{request_buffer_limit};
  boost::beast::http::request_parser<boost::beast::http::string_body> parser;
};

// Reads one request; the error of the read, if any.
template <class AsyncReadStream>
boost::asio::awaitable<boost::system::error_code> read_request(AsyncReadStream& stream, RequestReading& reading) {
  boost::system::error_code ec;
  co_await boost::beast::http::async_read(stream, reading.buffer, reading.parser,
                                          boost::asio::redirect_error(boost::asio::use_awaitable, ec));
  co_return ec;
}

// The answer to what read_request() read: the handler's, or an HTTP error.
[[nodiscard]] boost::beast::http::response<boost::beast::http::string_body> answer(
    const RequestReading& reading, const boost::system::error_code& read_error, RpcHandler& handler);

}  // namespace zarn_proc_dev
