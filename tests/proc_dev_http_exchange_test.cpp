// The bounds of one request that zarn_proc_dev reads, at their exact values.
#include <cstddef>
#include <ostream>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/proc_dev_fixture.hpp"

namespace {

using testing::StartsWith;
using zarn_test::body_of;
using zarn_test::ProcDev;
using zarn_test::raw_exchange;
using zarn_test::rpc_post;

struct BodyCase {
  const char* name;
  std::size_t size;
  std::string answer;  // its status line and what follows the head
};

void PrintTo(const BodyCase& c, std::ostream* out) { *out << c.name; }

class RequestBodies : public ProcDev, public testing::WithParamInterface<BodyCase> {};

// A status request padded with spaces to the size: read up to 1 MiB, refused
// with why beyond.
TEST_P(RequestBodies, AreReadUpToOneMiB) {
  std::string body = R"({"jsonrpc":"2.0","method":"service.status","params":{"name":"none"},"id":1})";
  body.append(GetParam().size - body.size(), ' ');
  const auto response = raw_exchange(socket(), rpc_post(body));
  const auto status_line = GetParam().answer.substr(0, GetParam().answer.find('\n'));
  EXPECT_THAT(response, StartsWith(status_line + "\r\n"));
  EXPECT_EQ(body_of(response), GetParam().answer.substr(status_line.size() + 1));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RequestBodies,
    testing::Values(BodyCase{"OneMiB", std::size_t{1} << 20,
                             "HTTP/1.1 200 OK\n"
                             R"({"jsonrpc":"2.0","error":{"code":-32602,"message":"unknown service: none"},"id":1})"},
                    BodyCase{"OneByteMore", (std::size_t{1} << 20) + 1,
                             "HTTP/1.1 413 Payload Too Large\n"
                             "a request may hold at most 1 MiB of body and 1088 KiB in all\n"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
