// init: the first process of a test machine that CI boots under emulation.
// Mounts what the tests need, runs the machine's script, tells the host on
// the console how the script ended, and powers the machine off.
//
//   init    started by the kernel; runs /bin/sh /guest.sh
//
// The host reads the last line "init: status N" of the console, N being the
// script's exit status, or 128 plus the signal that ended it; a machine
// that never writes it fails by the host's deadline.

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/reboot.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <string_view>

namespace {

constexpr int failed_status = 125;  // the script could not be run

void put(std::string_view text) {
  while (!text.empty()) {
    const ssize_t written = write(STDERR_FILENO, text.data(), text.size());
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(written));
  }
}

// "init: SUBJECT: REASON", as errno gives it.
void complain(std::string_view subject) {
  const char* const reason = std::strerror(errno);
  put("init: ");
  put(subject);
  put(": ");
  put(reason);
  put("\n");
}

// A file system on its folder, made if the image lacks it.
bool mounted(const char* type, const char* folder) {
  mkdir(folder, 0755);
  if (mount(type, folder, type, 0, nullptr) == 0) return true;
  complain(folder);
  return false;
}

// The kernel starts init without standard streams where the image has no
// /dev/console: they are the console once /dev is mounted.
void open_console() {
  if (fcntl(STDERR_FILENO, F_GETFD) >= 0) return;
  const int console = open("/dev/console", O_RDWR | O_NOCTTY);
  if (console < 0) return;  // nowhere to say so
  for (const int stream : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) {
    if (console != stream) dup2(console, stream);
  }
  if (console > STDERR_FILENO) close(console);
}

// Runs the script and reaps every process that ends meanwhile: the orphans
// of the tests come to init. Gives the script's status.
int run_script() {
  const pid_t child = fork();
  if (child < 0) {
    complain("fork");
    return failed_status;
  }
  if (child == 0) {
    char shell[] = "sh";
    char script[] = "/guest.sh";
    char* const argv[] = {shell, script, nullptr};
    execve("/bin/sh", argv, environ);
    complain("/bin/sh");
    _exit(failed_status);
  }
  for (;;) {
    int status = 0;
    const pid_t ended = waitpid(-1, &status, 0);
    if (ended < 0 && errno == EINTR) continue;
    if (ended < 0) {
      complain("waitpid");
      return failed_status;
    }
    if (ended != child) continue;
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    return 128 + WTERMSIG(status);
  }
}

void report(int status) {
  std::array<char, 16> digits{};
  const auto [end, error] = std::to_chars(digits.data(), digits.data() + digits.size(), status);
  put("init: status ");
  put(std::string_view(digits.data(),
                       error == std::errc{} ? static_cast<std::size_t>(end - digits.data()) : 0));
  put("\n");
}

}  // namespace

int main() {
  const bool dev = mounted("devtmpfs", "/dev");
  open_console();
  // The image's own folders, /tmp among them, are in memory already, and
  // writable: a build may be under /tmp, which a mount there would hide.
  const bool ready =
      dev && mounted("devpts", "/dev/pts") && mounted("proc", "/proc") && mounted("sysfs", "/sys");
  report(ready ? run_script() : failed_status);
  sync();
  reboot(RB_POWER_OFF);
  complain("reboot");
  for (;;) pause();  // init may not end: the kernel would panic
}
