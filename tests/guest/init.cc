// /init of the test system that qemu-system boots: mounts what the tests
// need, says which user space the kernel gives (tests/guest/boot.sh checks
// it), runs each test program named in /guest/tests (one command
// line a line, words split at blanks; a line that begins "@SIZE " is for
// the kernel whose page size is SIZE only), and powers the machine off.  The
// host reads the console: a line "guest: PROGRAM passed" or "guest: PROGRAM
// failed (...)" per program, then "guest: done N passed, M failed".
#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/reboot.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

constexpr const char* kScratch = "/scratch";

void must_mount(const char* source, const char* target, const char* type) {
  mkdir(target, 0755);
  if (mount(source, target, type, 0, nullptr) != 0 && errno != EBUSY) {
    printf("guest: cannot mount %s on %s: %s\n", type, target, strerror(errno));
  }
}

// Runs one command with the console as its output; true when it exits 0.
bool run(const std::vector<std::string>& words, std::string* how) {
  std::vector<char*> argv;
  for (const std::string& w : words) argv.push_back(const_cast<char*>(w.c_str()));
  argv.push_back(nullptr);
  fflush(stdout);
  const pid_t pid = fork();
  if (pid == 0) {
    chdir(kScratch);
    execv(argv[0], argv.data());
    printf("guest: cannot start %s: %s\n", argv[0], strerror(errno));
    _exit(127);
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status)) {
    *how = "exit " + std::to_string(WEXITSTATUS(status));
    return WEXITSTATUS(status) == 0;
  }
  *how = "signal " + std::to_string(WTERMSIG(status));
  return false;
}

// The user space the kernel lays a process out in, as many bits as an
// address on the stack has, and the highest that a hint reaches: more under
// 5-level paging (x86-64) or a 52-bit VA (arm64), where a mapping goes
// above the default only when asked for.
void print_user_space(long page) {
  const uint64_t stack = reinterpret_cast<uint64_t>(__builtin_frame_address(0));
  const int stack_bits = 64 - __builtin_clzll(stack);
  int reach = stack_bits;
  for (int bits = 57; bits > stack_bits; --bits) {
    void* want = reinterpret_cast<void*>(uint64_t{1} << (bits - 1));
    void* got = mmap(want, static_cast<size_t>(page), PROT_READ,
                     MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
    if (got != MAP_FAILED) munmap(got, static_cast<size_t>(page));
    if (got == want) {
      reach = bits;
      break;
    }
  }
  printf("guest: user space 2^%d, hints reach 2^%d\n", stack_bits, reach);
}

}  // namespace

int main() {
  must_mount("proc", "/proc", "proc");
  must_mount("devtmpfs", "/dev", "devtmpfs");
  // The tests' scratch space is a tmpfs of its own, not /tmp: the files of
  // the test system lie at their build paths, which may be below /tmp.
  must_mount("tmpfs", kScratch, "tmpfs");
  chmod(kScratch, 01777);
  chmod("/tmp", 01777);
  setenv("PATH", "/bin", 1);
  setenv("HOME", kScratch, 1);
  setenv("TMPDIR", kScratch, 1);
  // One line per start and failure, not the whole table of passing cases.
  setenv("GTEST_BRIEF", "1", 1);

  long page = sysconf(_SC_PAGESIZE);
  std::ifstream min_addr("/proc/sys/vm/mmap_min_addr");
  std::string min;
  min_addr >> min;
  printf("guest: page size %ld, mmap_min_addr %s\n", page, min.c_str());
  print_user_space(page);

  int passed = 0;
  int failed = 0;
  std::ifstream list("/guest/tests");
  std::string line;
  while (std::getline(list, line)) {
    std::istringstream in(line);
    std::vector<std::string> words;
    for (std::string w; in >> w;) words.push_back(w);
    if (!words.empty() && words[0][0] == '@') {
      if (words[0] != "@" + std::to_string(page)) continue;
      words.erase(words.begin());
    }
    if (words.empty()) continue;
    std::string how;
    if (run(words, &how)) {
      ++passed;
      printf("guest: %s passed\n", words[0].c_str());
    } else {
      ++failed;
      printf("guest: %s failed (%s)\n", words[0].c_str(), how.c_str());
    }
  }
  printf("guest: done %d passed, %d failed\n", passed, failed);
  fflush(stdout);
  sync();
  reboot(RB_POWER_OFF);
  return 0;
}
