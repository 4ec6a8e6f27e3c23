/*
 * Holds the wire names of the service states against the protocol's list, and that list against
 * the manual page. Whole vectors are compared, so a missing name, an extra one or another order
 * fails.
 */
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "zarn_proc_dev/supervision/service_state.hpp"
#include "zarn_proc_sdk/protocol/states.hpp"

namespace {

using zarn_proc_dev::ServiceState;

std::vector<std::string> listed_by_zarn_proc_dev() {
  return {zarn_proc_sdk::states::sent_by_zarn_proc_dev.begin(), zarn_proc_sdk::states::sent_by_zarn_proc_dev.end()};
}

// What zarn_proc_dev sends is what the protocol says it sends.
TEST(States, OfZarnProcDevAreTheProtocolsList) {
  std::vector<std::string> sent;
  // One state for each wire name, in the protocol's order; states that share a name with one of
  // these would repeat it.
  for (const auto state : {ServiceState::created, ServiceState::starting, ServiceState::running, ServiceState::stopping,
                           ServiceState::exited, ServiceState::failed}) {
    sent.emplace_back(zarn_proc_dev::facts_of(state).wire_name);
  }
  EXPECT_EQ(sent, listed_by_zarn_proc_dev());
}

// ...and what its manual page lists under STATES, in the same order.
TEST(States, OfZarnProcDevAreThoseOfItsManualPage) {
  std::ifstream page(ZARN_PROC_DEV_MANUAL);
  ASSERT_TRUE(page) << ZARN_PROC_DEV_MANUAL;
  std::vector<std::string> listed;
  bool in_states = false;
  bool after_tag = false;
  for (std::string line; std::getline(page, line);) {
    // Any other section heading ends the reading.
    if (line.starts_with(".SH")) in_states = line == ".SH STATES";
    if (!in_states) continue;
    // Only a ".B " line right after ".TP" is a tag: ".B running" there gives "running", while bold
    // text elsewhere is passed over.
    if (after_tag && line.starts_with(".B ")) listed.push_back(line.substr(3));
    after_tag = line == ".TP";
  }
  EXPECT_EQ(listed, listed_by_zarn_proc_dev());
}

}  // namespace
