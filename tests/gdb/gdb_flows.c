/* A program for the debugger workflows, built with debug information as a
   static-pie and as a dynamically linked PIE.

     gdb_flows fork [PROGRAM ARG...]  forks; the child calls in_child, or
                                      execs PROGRAM
     gdb_flows threads                a thread sets its own per_thread
     gdb_flows library LIBRARY        dlopens LIBRARY, calls late_answer,
                                      dlcloses it
     gdb_flows wait LIBRARY           dlopens LIBRARY, says "ready" and
                                      waits in late_wait for SIGTERM
     gdb_flows cover START END        maps fresh pages over [START, END)
                                      (hoist's text, under hoist), fills
                                      them, calls checkpoint and says
                                      whether they still hold what it put

   Each step sits on a line of its own. */
#include <dlfcn.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

__thread int per_thread = 7;

int in_child(int value) {
  int result = value + 1;
  return result;
}

static void* in_thread(void* arg) {
  per_thread = 99;
  return arg;
}

static int forked(int argc, char** argv) {
  fflush(stdout);
  pid_t pid = fork();
  if (pid == 0) {
    if (argc > 2) {
      execv(argv[2], argv + 2);
      _exit(127);
    }
    _exit(in_child(41) == 42 ? 0 : 1);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  /* On standard error: a debugger that follows the child writes the
     child's end to standard output at this very moment, and a line of ours
     there could land in the middle of its line. */
  fprintf(stderr, "gdb_flows: child exited %d\n", WEXITSTATUS(status));
  return 0;
}

static int threaded(void) {
  pthread_t thread;
  pthread_create(&thread, NULL, in_thread, NULL);
  pthread_join(thread, NULL);
  printf("gdb_flows: per_thread %d\n", per_thread);
  return 0;
}

static void* opened(const char* path, const char* name, void** symbol) {
  void* library = dlopen(path, RTLD_NOW);
  if (library == NULL) {
    fprintf(stderr, "gdb_flows: %s\n", dlerror());
    return NULL;
  }
  *symbol = dlsym(library, name);
  return library;
}

static int library(const char* path) {
  void* symbol;
  void* library = opened(path, "late_answer", &symbol);
  if (library == NULL) return 1;
  int (*late_answer)(int);
  memcpy(&late_answer, &symbol, sizeof late_answer);  // POSIX's conversion
  int answer = late_answer(41);
  dlclose(library);
  printf("gdb_flows: late_answer gave %d\n", answer);
  return 0;
}

static void stop(int signal_number) { (void)signal_number; }

static int waiting(const char* path) {
  void* symbol;
  if (opened(path, "late_wait", &symbol) == NULL) return 1;
  void (*late_wait)(void);
  memcpy(&late_wait, &symbol, sizeof late_wait);
  signal(SIGTERM, stop);
  puts("gdb_flows: ready");
  fflush(stdout);
  late_wait();
  return 0;
}

/* Where a debugger stops between filling the pages and looking at them. */
void checkpoint(void) {}

static unsigned char pattern(size_t at) { return (unsigned char)(at * 7 + 0x5a); }

/* As an emulator takes the range of hoist's text for its guest once hoist
   has jumped: readable and writable, not executable. */
static int covered(const char* start_text, const char* end_text) {
  unsigned long start = strtoul(start_text, NULL, 0), end = strtoul(end_text, NULL, 0);
  unsigned char* pages = mmap((void*)start, end - start, PROT_READ | PROT_WRITE,
                              MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0);
  if (pages == MAP_FAILED) {
    perror("gdb_flows: mmap");
    return 1;
  }
  for (size_t at = 0; at < end - start; ++at) pages[at] = pattern(at);
  checkpoint();
  for (size_t at = 0; at < end - start; ++at) {
    if (pages[at] != pattern(at)) {
      printf("gdb_flows: %#lx holds %#x, not %#x\n", start + at, pages[at], pattern(at));
      return 1;
    }
  }
  printf("gdb_flows: %#lx-%#lx intact\n", start, end);
  return 0;
}

int main(int argc, char** argv) {
  if (argc >= 2 && strcmp(argv[1], "fork") == 0) return forked(argc, argv);
  if (argc == 2 && strcmp(argv[1], "threads") == 0) return threaded();
  if (argc == 3 && strcmp(argv[1], "library") == 0) return library(argv[2]);
  if (argc == 3 && strcmp(argv[1], "wait") == 0) return waiting(argv[2]);
  if (argc == 4 && strcmp(argv[1], "cover") == 0) return covered(argv[2], argv[3]);
  fprintf(stderr, "gdb_flows: unknown mode\n");
  return 2;
}
