// The black-box campaign: the built hoist run on mutated files, one process
// per input, told apart by how each run ends.
//
//   hoist_fuzz_run [--hoist PATH] [--runs N | --seconds N] [--jobs N]
//                  [--seed N] [--out DIR] CORPUS...
//
// Each input is a seed from the corpus (files, or directories searched
// recursively) with a few mutations: bit flips and random bytes in the
// header and table, ELF fields set to values at the edges of what hoist
// checks, headers swapped or retyped, control characters in the PT_INTERP
// path, the file cut or grown.  hoist runs on
// it under ptrace, with a seccomp filter that traces every system call made
// from outside hoist's text, so a run ends in one of these ways:
//
//   refused        exit status 2 and exactly one line "hoist: ..." on stderr
//   started        the loaded program reached its first system call (it is
//                  killed there: nothing it would do is wanted)
//   program crash  a fatal signal with rip outside hoist's text: the jump
//                  went into the file's own broken code
//   program hang   no end within the time limit, rip outside hoist's text
//   hoist crash    a fatal signal with rip inside hoist's text
//   hoist hang     no end within the time limit, rip inside hoist's text
//   bad exit       any other end: a status other than 2, or stderr that is
//                  not exactly one "hoist: " line
//
// The last three are defects: their inputs are saved to DIR (default
// campaign-defects) with a note, and the exit status is 1.
#include <elf.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ptrace.h>
#include <sys/user.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "elf_reader.h"
#include "helpers.h"
#include "hoist_test/paths.h"
#include "process.h"

namespace {

using hoist_test::hex;
using hoist_test::now_seconds;
using Bytes = std::vector<uint8_t>;
namespace fs = std::filesystem;

struct Options {
  std::string hoist = hoist_test::kHoist;
  long runs = 0;  // 0: until the time is up
  double seconds = 60;
  int jobs = 1;
  uint64_t seed = 1;
  std::string out = "campaign-defects";
  std::vector<std::string> corpus;
};

struct TextRange {
  uint64_t begin;
  uint64_t end;
  bool contains(uint64_t ip) const { return begin <= ip && ip < end; }
};

enum class End { kRefused, kStarted, kProgramCrash, kProgramHang, kHoistCrash, kHoistHang, kBadExit };

const char* end_name(End e) {
  switch (e) {
    case End::kRefused: return "refused";
    case End::kStarted: return "started";
    case End::kProgramCrash: return "program crash";
    case End::kProgramHang: return "program hang";
    case End::kHoistCrash: return "hoist crash";
    case End::kHoistHang: return "hoist hang";
    case End::kBadExit: return "bad exit";
  }
  return "?";
}

bool is_defect(End e) { return e == End::kHoistCrash || e == End::kHoistHang || e == End::kBadExit; }

struct Outcome {
  End end = End::kBadExit;
  std::string detail;  // the message refused with, or what went wrong
};

// ---------------------------------------------------------------------------
// Mutations

uint64_t get(const Bytes& b, uint64_t at, int width) {
  uint64_t v = 0;
  for (int i = width - 1; i >= 0; --i) v = v << 8 | b[at + static_cast<uint64_t>(i)];
  return v;
}

void put(Bytes* b, uint64_t at, int width, uint64_t v) {
  for (int i = 0; i < width; ++i) (*b)[at + static_cast<uint64_t>(i)] = static_cast<uint8_t>(v >> (8 * i));
}

struct Field {
  uint64_t at;
  int width;
};

// The fields hoist reads: the header's and those of each program header.
std::vector<Field> fields_of(const Bytes& b) {
  std::vector<Field> f;
  if (b.size() < 64) return f;
  for (Field h : {Field{16, 2}, Field{18, 2}, Field{20, 4}, Field{24, 8}, Field{32, 8}, Field{52, 2},
                  Field{54, 2}, Field{56, 2}}) {
    f.push_back(h);
  }
  const uint64_t phoff = get(b, 32, 8);
  const uint64_t phnum = get(b, 56, 2);
  for (uint64_t i = 0; i < std::min<uint64_t>(phnum, 64); ++i) {
    const uint64_t at = phoff + 56 * i;
    if (at > b.size() || b.size() - at < 56) break;
    for (Field p : {Field{0, 4}, Field{4, 4}, Field{8, 8}, Field{16, 8}, Field{32, 8}, Field{40, 8}}) {
      f.push_back(Field{at + p.at, p.width});
    }
  }
  return f;
}

uint64_t interesting(std::mt19937_64& rng, uint64_t current, const Bytes& b, const std::vector<Field>& fields) {
  static const uint64_t kValues[] = {0,
                                     1,
                                     2,
                                     3,
                                     0x38,
                                     0x40,
                                     0xfff,
                                     0x1000,
                                     0x1001,
                                     0x10000,
                                     0x7fffffff,
                                     0x80000000,
                                     0xffffffff,
                                     0x100000000,
                                     0x7ffffffff000,
                                     0x800000000000,
                                     0x8000000000000000,
                                     ~uint64_t{0},
                                     ~uint64_t{0xfff}};
  switch (rng() % 5) {
    case 0: return kValues[rng() % (sizeof kValues / sizeof kValues[0])];
    case 1: return current + 1 + rng() % 16;
    case 2: return current - 1 - rng() % 16;
    case 3: return current + ((rng() % 2) != 0 ? 0x1000 : -uint64_t{0x1000});
    default: {
      // Another field's value, or the file's size.
      if (rng() % 3 == 0) return b.size() - rng() % 8;
      const Field& other = fields[rng() % fields.size()];
      return get(b, other.at, other.width);
    }
  }
}

// A control character into the PT_INTERP path, which becomes the subject
// of a refusal line.
void mutate_interp_path(Bytes* b, std::mt19937_64& rng) {
  if (b->size() < 64) return;
  const uint64_t phoff = get(*b, 32, 8);
  const uint64_t phnum = get(*b, 56, 2);
  for (uint64_t i = 0; i < std::min<uint64_t>(phnum, 64); ++i) {
    const uint64_t at = phoff + 56 * i;
    if (at > b->size() || b->size() - at < 56) return;
    if (get(*b, at, 4) != PT_INTERP) continue;
    const uint64_t offset = get(*b, at + 8, 8);
    const uint64_t size = get(*b, at + 32, 8);
    if (size < 2 || offset >= b->size() || b->size() - offset < size) return;
    static const uint8_t kControls[] = {'\n', '\r', '\t', 0x1b, 0x7f, 0x01};
    (*b)[offset + rng() % (size - 1)] = kControls[rng() % sizeof kControls];
    return;
  }
}

void mutate_once(Bytes* b, std::mt19937_64& rng) {
  const std::vector<Field> fields = fields_of(*b);
  const uint64_t head = std::min<uint64_t>(b->size(), 64 + 56 * 16);
  switch (rng() % 9) {
    case 0:
    case 1:
      if (head > 0) (*b)[rng() % head] ^= static_cast<uint8_t>(1u << (rng() % 8));
      break;
    case 2:
      if (!b->empty()) (*b)[rng() % b->size()] = static_cast<uint8_t>(rng());
      break;
    case 3:
    case 4:
    case 5:
      if (!fields.empty()) {
        const Field& f = fields[rng() % fields.size()];
        put(b, f.at, f.width, interesting(rng, get(*b, f.at, f.width), *b, fields));
      }
      break;
    case 6: {
      // Swap two program headers, or copy one over another.
      if (fields.size() < 8 + 12) break;
      const uint64_t phoff = get(*b, 32, 8);
      const uint64_t n = (fields.size() - 8) / 6;
      const uint64_t i = phoff + 56 * (rng() % n);
      const uint64_t j = phoff + 56 * (rng() % n);
      for (uint64_t k = 0; k < 56; ++k) {
        if (rng() % 2 == 0) std::swap((*b)[i + k], (*b)[j + k]);
        else (*b)[j + k] = (*b)[i + k];
      }
      break;
    }
    case 7:
      mutate_interp_path(b, rng);
      break;
    default:
      // Cut the file or grow it.
      if (rng() % 2 == 0 && !b->empty()) {
        b->resize(rng() % b->size());
      } else {
        b->resize(b->size() + rng() % 0x3000, static_cast<uint8_t>(rng()));
      }
      break;
  }
}

Bytes mutate(const Bytes& seed, std::mt19937_64& rng) {
  Bytes b = seed;
  const int n = 1 + static_cast<int>(rng() % 4);
  for (int i = 0; i < n; ++i) mutate_once(&b, rng);
  return b;
}

// ---------------------------------------------------------------------------
// One run

// Traces every system call made from outside [begin, end): hoist's own
// calls pass, the first call of the loaded program stops it.
void install_trace_filter(const TextRange& text) {
  hoist_test::install_seccomp({hoist_test::SeccompRule{hoist_test::kAnySyscall,
                                                       0,
                                                       {},
                                                       std::pair{text.begin, text.end},
                                                       SECCOMP_RET_ALLOW}},
                              SECCOMP_RET_TRACE);
}

std::string read_all(int fd) {
  std::string s;
  char buf[4096];
  for (;;) {
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) break;
    s.append(buf, static_cast<size_t>(n));
  }
  return s;
}

bool fatal_signal(int sig) {
  return sig == SIGSEGV || sig == SIGBUS || sig == SIGILL || sig == SIGFPE || sig == SIGTRAP ||
         sig == SIGABRT || sig == SIGSYS;
}

uint64_t rip_of(pid_t pid) {
  user_regs_struct regs{};
  if (ptrace(PTRACE_GETREGS, pid, nullptr, &regs) != 0) return 0;
  return regs.rip;
}

// The message of a refusal line, with numbers as N, for the tally; the
// subject (a temporary path, or an interpreter path from the file) is left
// out.
std::string message_of(const std::string& line) {
  static const char* const kStarts[] = {"Cannot ", "Failed ", "File has ", "ELF file ",
                                        "First load "};
  size_t at = std::string::npos;
  for (const char* s : kStarts) {
    const size_t p = line.find(std::string(": ") + s);
    if (p != std::string::npos) at = std::min(at, p + 2);
  }
  std::string m = at == std::string::npos ? line : line.substr(at);
  std::string out;
  for (size_t i = 0; i < m.size(); ++i) {
    if (m[i] >= '0' && m[i] <= '9') {
      if (out.empty() || out.back() != 'N') out.push_back('N');
      continue;
    }
    if (m[i] == '-' && i + 1 < m.size() && m[i + 1] >= '0' && m[i + 1] <= '9') continue;
    if (m[i] != '\n') out.push_back(m[i]);
  }
  return out;
}

// Control characters as \xHH, so that a note is one line.
std::string escaped(const std::string& s) {
  std::string out;
  for (const char c : s) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) {
      static const char kHex[] = "0123456789abcdef";
      out += "\\x";
      out += kHex[u >> 4];
      out += kHex[u & 15];
    } else {
      out += c;
    }
  }
  return out;
}

Outcome classify_exit(int status, const std::string& err) {
  const bool one_line = err.size() > 7 && err.compare(0, 7, "hoist: ") == 0 &&
                        err.find('\n') == err.size() - 1;
  if (status == 2 && one_line) return {End::kRefused, message_of(err)};
  return {End::kBadExit, "exit " + std::to_string(status) + ", stderr \"" + escaped(err) + "\""};
}

// Forks hoist on input, traced and filtered, with stderr into err_fd; the
// child stops itself before the filter goes in, so that the tracer can set
// its options first.
pid_t spawn_traced(const std::string& hoist, const std::string& input, const TextRange& text,
                   int err_fd) {
  const pid_t pid = fork();
  if (pid != 0) return pid;
  const int null_fd = open("/dev/null", O_RDWR | O_CLOEXEC);
  dup2(null_fd, 0);
  dup2(null_fd, 1);
  dup2(err_fd, 2);
  close_range(3, ~0u, 0);
  ptrace(PTRACE_TRACEME, 0, nullptr, nullptr);
  raise(SIGSTOP);
  install_trace_filter(text);
  char* argv[] = {const_cast<char*>(hoist.c_str()), const_cast<char*>(input.c_str()), nullptr};
  char* envp[] = {nullptr};
  execve(hoist.c_str(), argv, envp);
  _exit(127);
}

// What one ptrace stop means: an end, or nothing yet (then the tracee is
// resumed).  Before the exec the calls are the fuzzer's own.
bool end_at_stop(pid_t pid, int wstatus, const TextRange& text, bool* exec_seen, Outcome* out) {
  const int sig = WSTOPSIG(wstatus);
  const int event = wstatus >> 16;
  if (sig == SIGTRAP && event == PTRACE_EVENT_EXEC) {
    *exec_seen = true;
  } else if (sig == SIGTRAP && event == PTRACE_EVENT_SECCOMP) {
    if (*exec_seen) {
      *out = {End::kStarted, "first system call at " + hex(rip_of(pid))};
      return true;
    }
  } else if (*exec_seen && fatal_signal(sig)) {
    siginfo_t info{};
    ptrace(PTRACE_GETSIGINFO, pid, nullptr, &info);
    const uint64_t rip = rip_of(pid);
    *out = {text.contains(rip) ? End::kHoistCrash : End::kProgramCrash,
            "signal " + std::to_string(sig) + " at rip " + hex(rip) + ", address " +
                hex(reinterpret_cast<uint64_t>(info.si_addr))};
    return true;
  } else {
    ptrace(PTRACE_CONT, pid, nullptr, sig == SIGSTOP ? 0 : sig);
    return false;
  }
  ptrace(PTRACE_CONT, pid, nullptr, nullptr);
  return false;
}

// Stops a run that took too long where it is, to see whose code it is in.
Outcome hang(pid_t pid, const TextRange& text) {
  int wstatus = 0;
  kill(pid, SIGSTOP);
  waitpid(pid, &wstatus, 0);
  const uint64_t rip = rip_of(pid);
  return {text.contains(rip) ? End::kHoistHang : End::kProgramHang, "rip " + hex(rip)};
}

Outcome run_one(const std::string& hoist, const std::string& input, const TextRange& text) {
  int err_pipe[2];
  if (pipe2(err_pipe, O_CLOEXEC) != 0) return {End::kBadExit, "pipe failed"};
  const pid_t pid = spawn_traced(hoist, input, text, err_pipe[1]);
  close(err_pipe[1]);
  if (pid < 0) return {End::kBadExit, "fork failed"};

  int wstatus = 0;
  waitpid(pid, &wstatus, 0);  // the child's own SIGSTOP
  ptrace(PTRACE_SETOPTIONS, pid, nullptr,
         PTRACE_O_EXITKILL | PTRACE_O_TRACESECCOMP | PTRACE_O_TRACEEXEC);
  ptrace(PTRACE_CONT, pid, nullptr, nullptr);
  Outcome out{End::kBadExit, "no end seen"};
  bool exec_seen = false;
  const double deadline = now_seconds() + 5;
  for (;;) {
    const pid_t got = waitpid(pid, &wstatus, WNOHANG);
    if (got < 0) break;
    if (got == 0) {
      if (now_seconds() < deadline) {
        usleep(50);
        continue;
      }
      out = hang(pid, text);
      break;
    }
    if (WIFEXITED(wstatus)) {
      out = classify_exit(WEXITSTATUS(wstatus), read_all(err_pipe[0]));
      break;
    }
    if (WIFSIGNALED(wstatus)) {
      out = {End::kBadExit, "killed by signal " + std::to_string(WTERMSIG(wstatus))};
      break;
    }
    if (WIFSTOPPED(wstatus) && end_at_stop(pid, wstatus, text, &exec_seen, &out)) break;
  }
  kill(pid, SIGKILL);
  while (waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
  }
  close(err_pipe[0]);
  return out;
}

// ---------------------------------------------------------------------------
// Corpus, workers and the report

Bytes slurp(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

std::vector<Bytes> load_corpus(const std::vector<std::string>& paths) {
  std::vector<Bytes> seeds;
  for (const std::string& s : paths) {
    const fs::path p(s);
    std::vector<fs::path> files;
    if (fs::is_directory(p)) {
      for (const auto& e : fs::recursive_directory_iterator(p)) {
        if (e.is_regular_file()) files.push_back(e.path());
      }
    } else if (fs::is_regular_file(p)) {
      files.push_back(p);
    } else {
      fprintf(stderr, "hoist_fuzz_run: %s: not found\n", s.c_str());
      exit(2);
    }
    std::sort(files.begin(), files.end());
    for (const fs::path& f : files) {
      if (fs::file_size(f) <= (8u << 20)) seeds.push_back(slurp(f));
    }
  }
  return seeds;
}

struct Tally {
  std::map<End, long> ends;
  std::map<std::string, long> refusals;
  long defects_saved = 0;
};

// One worker's share, written to fd as lines "end|detail" per kind.
void work(const Options& o, int id, const std::vector<Bytes>& seeds, const TextRange& text, int fd) {
  std::mt19937_64 rng(o.seed * 1000003 + static_cast<uint64_t>(id));
  const std::string dir = fs::temp_directory_path() / ("hoist-fuzz-run-" + std::to_string(getpid()));
  fs::create_directories(dir);
  const std::string input = dir + "/input.elf";
  Tally t;
  const double stop = now_seconds() + o.seconds;
  const long share = o.runs == 0 ? 0 : (o.runs + o.jobs - 1 - id) / o.jobs;
  for (long i = 0; o.runs != 0 ? i < share : now_seconds() < stop; ++i) {
    const Bytes bytes = mutate(seeds[rng() % seeds.size()], rng);
    {
      std::ofstream f(input, std::ios::binary | std::ios::trunc);
      f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    }
    const Outcome r = run_one(o.hoist, input, text);
    t.ends[r.end] += 1;
    if (r.end == End::kRefused) t.refusals[r.detail] += 1;
    if (is_defect(r.end)) {
      fs::create_directories(o.out);
      const std::string name = o.out + "/" + std::to_string(id) + "-" + std::to_string(i);
      fs::copy_file(input, name + ".elf", fs::copy_options::overwrite_existing);
      std::ofstream(name + ".txt") << end_name(r.end) << ": " << r.detail << "\n";
      t.defects_saved += 1;
    }
  }
  fs::remove_all(dir);
  std::string report;
  for (const auto& [end, n] : t.ends) report += "end|" + std::to_string(static_cast<int>(end)) + "|" + std::to_string(n) + "\n";
  for (const auto& [m, n] : t.refusals) report += "refusal|" + std::to_string(n) + "|" + m + "\n";
  if (write(fd, report.data(), report.size()) < 0) _exit(3);
}

void merge(const std::string& report, Tally* t) {
  std::istringstream lines(report);
  std::string line;
  while (std::getline(lines, line)) {
    const size_t a = line.find('|');
    const size_t b = line.find('|', a + 1);
    if (a == std::string::npos || b == std::string::npos) continue;
    const std::string kind = line.substr(0, a);
    if (kind == "end") {
      t->ends[static_cast<End>(std::stoi(line.substr(a + 1, b - a - 1)))] += std::stol(line.substr(b + 1));
    } else {
      t->refusals[line.substr(b + 1)] += std::stol(line.substr(a + 1, b - a - 1));
    }
  }
}

Options parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) {
        fprintf(stderr, "hoist_fuzz_run: %s needs a value\n", a.c_str());
        exit(2);
      }
      return argv[++i];
    };
    if (a == "--hoist") o.hoist = value();
    else if (a == "--runs") o.runs = std::stol(value());
    else if (a == "--seconds") o.seconds = std::stod(value());
    else if (a == "--jobs") o.jobs = std::max(1, std::stoi(value()));
    else if (a == "--seed") o.seed = std::stoull(value());
    else if (a == "--out") o.out = value();
    else o.corpus.push_back(a);
  }
  if (o.corpus.empty()) {
    fprintf(stderr,
            "usage: hoist_fuzz_run [--hoist PATH] [--runs N | --seconds N] [--jobs N] [--seed N] "
            "[--out DIR] CORPUS...\n");
    exit(2);
  }
  return o;
}

}  // namespace

int main(int argc, char** argv) {
  const Options o = parse(argc, argv);
  const std::vector<Bytes> seeds = load_corpus(o.corpus);
  if (seeds.empty()) {
    fprintf(stderr, "hoist_fuzz_run: no seed files\n");
    return 2;
  }
  const hoist_test::ElfImage image = hoist_test::read_elf_image(o.hoist);
  const Elf64_Phdr& text_header = image.phdrs.at(0);
  const TextRange text{text_header.p_vaddr, text_header.p_vaddr + text_header.p_memsz};
  if (text.end > 0xffffffff) {
    fprintf(stderr, "hoist_fuzz_run: hoist's text lies above 4 GiB\n");
    return 2;
  }

  const double start = now_seconds();
  std::vector<std::pair<pid_t, int>> workers;
  for (int id = 0; id < o.jobs; ++id) {
    int p[2];
    if (pipe(p) != 0) return 2;
    const pid_t pid = fork();
    if (pid == 0) {
      close(p[0]);
      work(o, id, seeds, text, p[1]);
      _exit(0);
    }
    close(p[1]);
    workers.emplace_back(pid, p[0]);
  }
  Tally total;
  for (const auto& [pid, fd] : workers) {
    merge(read_all(fd), &total);
    close(fd);
    int status = 0;
    waitpid(pid, &status, 0);
  }
  const double elapsed = now_seconds() - start;

  long runs = 0;
  for (const auto& [end, n] : total.ends) runs += n;
  printf("%ld runs of %s on mutations of %zu seeds in %.1f s (%.0f runs/s, %d jobs, seed %llu)\n",
         runs, o.hoist.c_str(), seeds.size(), elapsed, static_cast<double>(runs) / elapsed, o.jobs,
         static_cast<unsigned long long>(o.seed));
  long defects = 0;
  for (End e : {End::kRefused, End::kStarted, End::kProgramCrash, End::kProgramHang, End::kHoistCrash,
                End::kHoistHang, End::kBadExit}) {
    const long n = total.ends.count(e) != 0 ? total.ends.at(e) : 0;
    if (is_defect(e)) defects += n;
    printf("  %-14s %8ld\n", end_name(e), n);
  }
  std::vector<std::pair<long, std::string>> by_count;
  for (const auto& [m, n] : total.refusals) by_count.emplace_back(n, m);
  std::sort(by_count.rbegin(), by_count.rend());
  printf("refusals by message:\n");
  for (const auto& [n, m] : by_count) printf("  %8ld  %s\n", n, m.c_str());
  if (defects != 0) printf("%ld defects; inputs and notes in %s\n", defects, o.out.c_str());
  return defects != 0 ? 1 : 0;
}
