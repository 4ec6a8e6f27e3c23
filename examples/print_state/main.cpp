// Prints the state of a service of the process manager, with the pid of its
// first action and how often it was restarted, when the manager says them:
//   print_state [SERVICE [SOCKET]]    (zarn_books, at the socket found from the environment, by default)
//   zarn_books: running (pid 4242, restarts 1)
#include <iostream>
#include <string>

#include <zarn_proc_sdk/blocking_client.hpp>

int main(int argc, char** argv) {
  const std::string service = argc > 1 ? argv[1] : "zarn_books";
  auto client =
      argc > 2 ? zarn_proc_sdk::BlockingClient::connect(argv[2]) : zarn_proc_sdk::BlockingClient::connect_default();
  if (!client) {
    std::cerr << client.error().text() << '\n';
    return 1;
  }
  auto status = client->service_status(service);
  if (!status) {
    std::cerr << status.error().text() << '\n';
    return 1;
  }
  std::string details;
  if (status->pid) details = "pid " + std::to_string(*status->pid);
  if (status->restarts) details += (details.empty() ? "" : ", ") + ("restarts " + std::to_string(*status->restarts));
  std::cout << service << ": " << status->state.value_or("no state") << (details.empty() ? "" : " (" + details + ")")
            << '\n';
}
