#pragma once

#include <string>

// The state of a service of the process manager, or why it is unknown.
std::string describe_state(const std::string& service);
