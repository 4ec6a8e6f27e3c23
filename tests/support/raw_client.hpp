#pragma once

#include <chrono>
#include <string>

namespace zarn_test {

// Connects to a Unix socket, sends `bytes` as they are, ends its side of the
// connection and returns all that comes back until the peer closes (or the
// timeout passes).
std::string raw_exchange(const std::string& socket_path, const std::string& bytes,
                         std::chrono::milliseconds timeout = std::chrono::seconds(10));

// A POST of a JSON body to /rpc, as zarn_books sends it.
std::string rpc_post(const std::string& body);

// The body of a raw HTTP response, after the blank line.
std::string body_of(const std::string& response);

}  // namespace zarn_test
