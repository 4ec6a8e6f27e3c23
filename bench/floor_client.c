/* The floor for `zarn_books --status`: the least a program can do for the
 * same work, built the way the package builds zarn_books (a dynamic PIE with
 * full RELRO). Like zarn_books, it first starts one thread per CPU of its
 * affinity mask and leaves them parked; then, on the main thread with plain
 * blocking system calls, it makes the probe connection (closed at once,
 * nothing sent), POSTs the same request on a second connection, reads the
 * answer to the end of its body, and writes the same two lines, one write(2)
 * each. The socket comes from ZARN_PROC_SOCKET.
 *
 * Exit status 0 on success, 1 when the exchange fails, 2 without the
 * variable or when a thread cannot be started. */
#define _GNU_SOURCE
#include <pthread.h>
#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

static pthread_mutex_t parking_lock = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t parking = PTHREAD_COND_INITIALIZER;

/* Waits for work that never comes, as an idle worker of a pool does. */
static void* park(void* unused) {
  (void)unused;
  pthread_mutex_lock(&parking_lock);
  for (;;) pthread_cond_wait(&parking, &parking_lock);
  return NULL;
}

static int start_parked_threads(void) {
  cpu_set_t set;
  CPU_ZERO(&set);
  int count = sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 1;
  for (int i = 0; i < count; ++i) {
    pthread_t thread;
    if (pthread_create(&thread, NULL, park, NULL) != 0) return -1;
    pthread_detach(thread);
  }
  return 0;
}

static int connect_to(const char* path) {
  struct sockaddr_un address = {.sun_family = AF_UNIX};
  if (strlen(path) >= sizeof address.sun_path) return -1;
  strcpy(address.sun_path, path);
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (connect(fd, (struct sockaddr*)&address, sizeof address) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

static int write_all(int fd, const char* text, size_t length) {
  while (length > 0) {
    ssize_t n = write(fd, text, length);
    if (n <= 0) return -1;
    text += n;
    length -= (size_t)n;
  }
  return 0;
}

/* Reads one answer into `response` up to the end of its body (as its
 * content-length says, else until the peer closes); returns the offset of
 * the body, or -1. */
static long read_answer(int fd, char* response, size_t capacity, size_t* got) {
  long body = -1;
  size_t wanted = 0;
  int has_length = 0;
  *got = 0;
  for (;;) {
    if (body >= 0 && has_length && *got >= (size_t)body + wanted) return body;
    if (*got == capacity - 1) return -1;
    ssize_t n = read(fd, response + *got, capacity - 1 - *got);
    if (n < 0) return -1;
    if (n == 0) return body >= 0 && !has_length ? body : -1;
    *got += (size_t)n;
    response[*got] = '\0';
    if (body < 0) {
      const char* end = strstr(response, "\r\n\r\n");
      if (end == NULL) continue;
      body = end + 4 - response;
      for (const char* line = strstr(response, "\r\n"); line != NULL && line < end; line = strstr(line + 2, "\r\n")) {
        if (strncasecmp(line + 2, "content-length:", 15) == 0) {
          wanted = strtoul(line + 17, NULL, 10);
          has_length = 1;
        }
      }
    }
  }
}

int main(void) {
  const char* path = getenv("ZARN_PROC_SOCKET");
  if (path == NULL || start_parked_threads() != 0) return 2;

  int probe = connect_to(path);
  if (probe < 0) return 1;
  close(probe);

  /* The bytes zarn_books sends, written out: C has no use of the protocol's
   * records, and a floor must do no more than the least. */
  static const char body[] =
      "{\"jsonrpc\":\"2.0\",\"method\":\"service.status\",\"params\":{\"name\":\"zarn_books\"},\"id\":1}";
  char request[512];
  int length = snprintf(request, sizeof request,
                        "POST /rpc HTTP/1.1\r\ncontent-type: application/json\r\nhost: localhost\r\n"
                        "content-length: %zu\r\n\r\n%s",
                        sizeof body - 1, body);
  int fd = connect_to(path);
  if (fd < 0) return 1;
  if (write_all(fd, request, (size_t)length) != 0) return 1;
  static char response[65536];
  size_t got = 0;
  long at = read_answer(fd, response, sizeof response, &got);
  shutdown(fd, SHUT_RDWR);
  close(fd);
  if (at < 0 || strncmp(response, "HTTP/1.1 2", 10) != 0) return 1;

  const char* state = strstr(response + at, "\"state\":\"");
  if (state == NULL) return 1;
  state += 9;
  const char* end = strchr(state, '"');
  if (end == NULL) return 1;
  static const char service[] = "Service: zarn_books\n";
  char status[512];
  int status_length = snprintf(status, sizeof status, "Status:  Some(\"%.*s\")\n", (int)(end - state), state);
  if (status_length < 0 || (size_t)status_length >= sizeof status) return 1;
  if (write_all(STDOUT_FILENO, service, sizeof service - 1) != 0) return 1;
  if (write_all(STDOUT_FILENO, status, (size_t)status_length) != 0) return 1;
  return 0;
}
