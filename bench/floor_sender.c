/* The least sender: convert the argument, call kill. */
#include <signal.h>
#include <stdlib.h>

int main(int argc, char **argv) { return argc == 2 && kill(atoi(argv[1]), SIGUSR1) == 0 ? 0 : 1; }
