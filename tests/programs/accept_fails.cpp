// Loaded into a program with LD_PRELOAD: accept() fails for good there, as
// on a socket that no longer listens (EINVAL), once the file that
// ZARN_TEST_ACCEPT_FAILS names exists; until then it is the C library's.
#include <dlfcn.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace {

bool failing() {
  const char* trigger = std::getenv("ZARN_TEST_ACCEPT_FAILS");
  return trigger != nullptr && access(trigger, F_OK) == 0;
}

// The definition that this one hides (looked up at each call: nothing here
// needs the C++ runtime).
template <class Function>
Function next(const char* name) {
  return reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
}

}  // namespace

extern "C" int accept(int fd, sockaddr* address, socklen_t* length) {
  if (failing()) {
    errno = EINVAL;
    return -1;
  }
  return next<int (*)(int, sockaddr*, socklen_t*)>("accept")(fd, address, length);
}

extern "C" int accept4(int fd, sockaddr* address, socklen_t* length, int flags) {
  if (failing()) {
    errno = EINVAL;
    return -1;
  }
  return next<int (*)(int, sockaddr*, socklen_t*, int)>("accept4")(fd, address, length, flags);
}
