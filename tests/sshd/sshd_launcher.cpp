// Runs the tests' sshd as root on a machine whose system sshd never ran: in a mount namespace
// of its own, /run is an empty tmpfs holding the privilege-separation folder "/run/sshd", so
// nothing of the machine's folders is created or changed.
// Usage: sshd_launcher /usr/sbin/sshd ARGS...
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

int fail(const char* what) {
  std::fprintf(stderr, "sshd_launcher: %s: %s\n", what, std::strerror(errno));
  return 3;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: sshd_launcher PROGRAM ARGS...\n");
    return 2;
  }
  if (::unshare(CLONE_NEWNS) != 0) return fail("unshare(CLONE_NEWNS)");
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return fail("making mounts private");
  if (::mount("tmpfs", "/run", "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755") != 0) return fail("tmpfs on /run");
  if (::mkdir("/run/sshd", 0755) != 0) return fail("mkdir /run/sshd");
  ::execv(argv[1], argv + 1);
  return fail(argv[1]);
}
