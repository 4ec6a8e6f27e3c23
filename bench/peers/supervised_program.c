/* The program that every manager runs in the side-by-side benchmark
 * (proc_dev_peers), built static so that no manager pays for loading it
 * differently. It says that it runs by writing its pid, four bytes in one
 * write(2) (atomic on a FIFO), to the FIFO named by ZARN_BENCH_FIFO; then,
 * where ZARN_BENCH_READY_FD names a descriptor, it writes a newline there and
 * closes it, as s6 asks a program to say that it is ready (s6 restarts at
 * once only a program that has been ready for a second); then it waits for a
 * signal to end it, or, with ZARN_BENCH_EXIT set, exits at once with status
 * 1, as a program that crashes on start does. It takes no arguments, since
 * s6 and runit run a service's `run` without any.
 *
 * Exit status 111 when the FIFO cannot be opened or written. */
#include <fcntl.h>
#include <stdint.h>
#include <stdlib.h>
#include <unistd.h>

int main(void) {
  const char* fifo = getenv("ZARN_BENCH_FIFO");
  if (fifo != NULL) {
    int fd = open(fifo, O_WRONLY | O_CLOEXEC);
    if (fd < 0) return 111;
    int32_t pid = (int32_t)getpid();
    if (write(fd, &pid, sizeof pid) != (ssize_t)sizeof pid) return 111;
    close(fd);
  }
  const char* ready = getenv("ZARN_BENCH_READY_FD");
  if (ready != NULL) {
    int fd = atoi(ready);
    if (write(fd, "\n", 1) == 1) close(fd);
  }
  if (getenv("ZARN_BENCH_EXIT") != NULL) return 1;
  for (;;) pause();
}
