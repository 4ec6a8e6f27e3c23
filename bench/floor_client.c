/* The floor for `zarn_books --status`: the same probe and exchange with
 * plain system calls and nothing else. Socket from ZARN_PROC_SOCKET. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

static int connect_to(const char* path) {
  struct sockaddr_un address = {.sun_family = AF_UNIX};
  if (strlen(path) >= sizeof address.sun_path) return -1;
  strcpy(address.sun_path, path);
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0 || connect(fd, (struct sockaddr*)&address, sizeof address) != 0) return -1;
  return fd;
}

int main(void) {
  const char* path = getenv("ZARN_PROC_SOCKET");
  if (path == NULL) return 2;
  int probe = connect_to(path);
  if (probe < 0) return 1;
  close(probe);

  static const char body[] = "{\"jsonrpc\":\"2.0\",\"method\":\"service.status\",\"params\":{\"name\":\"zarn_books\"},\"id\":1}";
  char request[512];
  int length = snprintf(request, sizeof request,
                        "POST /rpc HTTP/1.1\r\ncontent-type: application/json\r\nhost: localhost\r\n"
                        "content-length: %zu\r\n\r\n%s",
                        sizeof body - 1, body);
  int fd = connect_to(path);
  if (fd < 0 || write(fd, request, (size_t)length) != length) return 1;
  static char response[65536];
  size_t got = 0;
  ssize_t n;
  while (got < sizeof response - 1 && (n = read(fd, response + got, sizeof response - 1 - got)) > 0) got += (size_t)n;
  close(fd);
  response[got] = '\0';
  if (strncmp(response, "HTTP/1.1 2", 10) != 0) return 1;
  const char* state = strstr(response, "\"state\":\"");
  if (state == NULL) return 1;
  state += 9;
  const char* end = strchr(state, '"');
  if (end == NULL) return 1;
  printf("Service: zarn_books\nStatus:  Some(\"%.*s\")\n", (int)(end - state), state);
  return 0;
}
