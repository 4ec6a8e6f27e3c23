/*
 * Prints the state of the named service and exits with 1 if it begins with `error: `.
 */
#include <iostream>
#include <string>

#include "service_state.hpp"

int main(int argc, char** argv) {
  const std::string answer = describe_state(argc > 1 ? argv[1] : "zarn_books");
  std::cout << answer << '\n';
  return answer.rfind("error: ", 0) == 0 ? 1 : 0;
}
