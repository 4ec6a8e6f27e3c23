// Stands in for a program of the document system in demos and tests: it
// says how it was started, then runs until SIGTERM. With PLACEHOLDER_RECORD_DIR
// set it also writes its arguments and log filter to <dir>/<name>.txt;
// with --ignore-term it waits for SIGKILL instead.
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

int main(int argc, char** argv) {
  std::string name = argc > 0 ? argv[0] : "placeholder";
  if (const auto slash = name.rfind('/'); slash != std::string::npos) name.erase(0, slash + 1);
  const char* filter = std::getenv("ZARN_LOG");
  bool ignore_term = false;
  std::string arguments;
  for (int i = 1; i < argc; ++i) {
    if (i > 1) arguments += ' ';
    arguments += argv[i];
    if (std::strcmp(argv[i], "--ignore-term") == 0) ignore_term = true;
  }

  if (const char* dir = std::getenv("PLACEHOLDER_RECORD_DIR")) {
    const std::string path = std::string(dir) + "/" + name + ".txt";
    if (FILE* record = std::fopen(path.c_str(), "w")) {
      std::fprintf(record, "pid=%d\nargv0=%s\nargs=%s\nZARN_LOG=%s\n", static_cast<int>(getpid()), argv[0],
                   arguments.c_str(), filter != nullptr ? filter : "");
      std::fclose(record);
    }
  }

  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  sigprocmask(SIG_BLOCK, &signals, nullptr);
  std::printf("%s: serving (pid %d, ZARN_LOG=%s, args: %s)\n", name.c_str(), static_cast<int>(getpid()),
              filter != nullptr ? filter : "", arguments.c_str());
  std::fflush(stdout);
  for (;;) {
    int got = 0;
    sigwait(&signals, &got);
    if (got == SIGTERM && ignore_term) continue;
    std::printf("%s: got %s, exiting\n", name.c_str(), got == SIGTERM ? "SIGTERM" : "SIGINT");
    return 0;
  }
}
