/*
 * Checks which socket path is chosen from three environment variables, and how the origin of that
 * choice is labelled. A DiscoveryCase holds the variables' values and the expected answer; the
 * test body writes the values to the environment, asks for the socket and compares path and
 * origin. The environment belongs to the whole process, so it must be set before the lookup, and a
 * case states all three variables.
 */
#include <cstdlib>

#include <gtest/gtest.h>

#include "support/cases.hpp"
#include "zarn_proc_sdk/factory.hpp"

namespace {

using zarn_test::PrintTo;

struct DiscoveryCase {
  const char* name;
  // std::nullopt leaves the variable unset, which is not the same as an empty string: an empty
  // value is used as it stands, while an unset one is passed over.
  std::optional<std::string> proc_socket;
  std::optional<std::string> socket_dir;
  std::optional<std::string> home;
  std::string path;
  zarn_proc_sdk::SocketOrigin origin;
};

void set(const char* variable, const std::optional<std::string>& value) {
  if (value) {
    setenv(variable, value->c_str(), 1);
  } else {
    // Removing matters as much as setting: a value left by an earlier case, or by the calling
    // shell, would otherwise decide the result.
    unsetenv(variable);
  }
}

class Discovery : public testing::TestWithParam<DiscoveryCase> {};

TEST_P(Discovery, FindsSocketFromEnvironment) {
  const auto& c = GetParam();
  set("ZARN_PROC_SOCKET", c.proc_socket);
  set("ZARN_SOCKET_DIR", c.socket_dir);
  set("HOME", c.home);
  const auto found = zarn_proc_sdk::discover_socket();
  EXPECT_EQ(found.path, c.path);
  EXPECT_EQ(found.origin, c.origin);
  EXPECT_EQ(zarn_proc_sdk::default_socket_path(), c.path);
}

// The byte 0xFF occurs in no valid UTF-8 text, so a path that ends in it is malformed.
const std::string not_utf8 = "/run/\xFF";
using enum zarn_proc_sdk::SocketOrigin;

// The rules apply in order: the socket itself, the socket directory, the home directory, then
// /tmp. A malformed value gives way to the next rule: in BadDirIgnored the directory is dropped,
// and "/home/ann" yields "/home/ann/zarn/var/sockets/zarn_proc/rpc.sock" with origin home.
INSTANTIATE_TEST_SUITE_P(Rules, Discovery,
                         testing::Values(DiscoveryCase{"ExplicitSocketWins", "/run/pm.sock", "/srv/sockets",
                                                       "/home/ann", "/run/pm.sock", chosen},
                                         DiscoveryCase{"TrailingSlashNotDoubled", std::nullopt, "/srv/sockets/",
                                                       "/home/ann", "/srv/sockets/zarn_proc/rpc.sock", chosen},
                                         DiscoveryCase{"SocketDir", std::nullopt, "/srv/sockets", "/home/ann",
                                                       "/srv/sockets/zarn_proc/rpc.sock", chosen},
                                         DiscoveryCase{"Home", std::nullopt, std::nullopt, "/home/ann",
                                                       "/home/ann/zarn/var/sockets/zarn_proc/rpc.sock", home},
                                         DiscoveryCase{"NoHome", std::nullopt, std::nullopt, std::nullopt,
                                                       "/tmp/zarn/var/sockets/zarn_proc/rpc.sock", shared_tmp},
                                         DiscoveryCase{"EmptySocketDirIsRelative", std::nullopt, "", "/home/ann",
                                                       "zarn_proc/rpc.sock", chosen},
                                         DiscoveryCase{"EmptySocketPathIsUsed", "", "/srv", "/home/ann", "", chosen},
                                         DiscoveryCase{"EmptyHomeIsRelative", std::nullopt, std::nullopt, "",
                                                       "zarn/var/sockets/zarn_proc/rpc.sock", home},
                                         DiscoveryCase{"BadSocketIgnored", not_utf8, "/srv/sockets", "/home/ann",
                                                       "/srv/sockets/zarn_proc/rpc.sock", chosen},
                                         DiscoveryCase{"BadDirIgnored", std::nullopt, not_utf8, "/home/ann",
                                                       "/home/ann/zarn/var/sockets/zarn_proc/rpc.sock", home},
                                         DiscoveryCase{"BadHomeIgnored", std::nullopt, std::nullopt, not_utf8,
                                                       "/tmp/zarn/var/sockets/zarn_proc/rpc.sock", shared_tmp}),
                         zarn_test::case_name);

}  // namespace
