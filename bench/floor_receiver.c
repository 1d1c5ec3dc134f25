/* The least receiver: write the id, then one line per SIGUSR1, each with one
   write, waiting in sigsuspend. */
#include <signal.h>
#include <unistd.h>

static void on_usr1(int signal_number) {
  (void)signal_number;
  (void)!write(STDOUT_FILENO, "10\n", 3);
}

int main(void) {
  char line[16];
  char *end = line + sizeof line;
  char *start = end;
  *--start = '\n';
  for (pid_t id = getpid(); id > 0; id /= 10) *--start = (char)('0' + id % 10);
  signal(SIGUSR1, on_usr1);
  (void)!write(STDOUT_FILENO, start, (size_t)(end - start));
  sigset_t none;
  sigemptyset(&none);
  for (;;) sigsuspend(&none);
}
