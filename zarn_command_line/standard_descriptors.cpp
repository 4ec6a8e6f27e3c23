#include "zarn_command_line/standard_descriptors.hpp"

#include <fcntl.h>

#include <cerrno>

namespace zarn_command_line {

void open_closed_standard_descriptors() {
  // Opened in order, so each open takes the lowest closed number: the one checked.
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) == -1 && errno == EBADF) (void)open("/dev/null", O_RDWR);
  }
}

}  // namespace zarn_command_line
