/* Prints how the system names this process, the way ps, pgrep and a
   program looking at itself see it:
     comm NAME           /proc/self/comm, the name pgrep -x matches
     cmdline A|B|...     /proc/self/cmdline, the strings separated by '|'
     exe PATH            where /proc/self/exe points
     argv[i] STRING      its arguments
   With "reexec" as its first argument it then re-executes itself the usual
   way, execv("/proc/self/exe", {argv[0], "again"}); with "reexec-named" it
   puts its own name first, execv("/proc/self/exe", {"hoist", argv[0],
   "again"}), the way a program started by hoist stays under it. */

#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

static void put_file(const char* key, const char* path) {
  char buf[4096];
  int fd = open(path, O_RDONLY);
  ssize_t n = fd < 0 ? -1 : read(fd, buf, sizeof buf - 1);
  if (fd >= 0) close(fd);
  if (n < 0) n = 0;
  /* comm ends in a newline; cmdline separates and ends its strings with NUL. */
  while (n > 0 && (buf[n - 1] == '\n' || buf[n - 1] == '\0')) --n;
  for (ssize_t i = 0; i < n; ++i) {
    if (buf[i] == '\0') buf[i] = '|';
  }
  buf[n] = '\0';
  printf("%s %s\n", key, buf);
}

int main(int argc, char** argv) {
  put_file("comm", "/proc/self/comm");
  put_file("cmdline", "/proc/self/cmdline");
  char exe[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
  exe[n < 0 ? 0 : n] = '\0';
  printf("exe %s\n", exe);
  for (int i = 0; i < argc; ++i) printf("argv[%d] %s\n", i, argv[i]);
  fflush(stdout);

  if (argc > 1 && strcmp(argv[1], "reexec") == 0) {
    char* again[] = {argv[0], "again", NULL};
    execv("/proc/self/exe", again);
    perror("execv");
    return 1;
  }
  if (argc > 1 && strcmp(argv[1], "reexec-named") == 0) {
    char* again[] = {"hoist", argv[0], "again", NULL};
    execv("/proc/self/exe", again);
    perror("execv");
    return 1;
  }
  return 0;
}
