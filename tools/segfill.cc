// segfill FILENAME SEGMENT_NUMBER: makes PT_LOAD header SEGMENT_NUMBER of an
// ELF file describe its whole memory image as file contents (p_filesz =
// p_memsz), leaving the file's layout exactly as it was.  An empty header at
// address 0, as a linker leaves a segment that no section fills, is placed
// where the next PT_LOAD begins, so that the loadable segments stay in
// address order for every reader.
#include <errno.h>
#include <error.h>
#include <fcntl.h>
#include <gelf.h>
#include <libelf.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

#include "answer.h"

#ifndef HOIST_VERSION
#error "the build defines HOIST_VERSION (the project's version)"
#endif

namespace {

constexpr char kHelp[] =
    "Usage: segfill FILENAME SEGMENT_NUMBER\n"
    "Sets p_filesz of PT_LOAD program header SEGMENT_NUMBER (counted from 0) of the\n"
    "ELF file FILENAME to its p_memsz, in place, keeping every other byte of the file.\n"
    "An empty header at address 0 is placed where the next PT_LOAD header begins.\n"
    "See segfill(1).\n";

constexpr char kVersion[] = "segfill " HOIST_VERSION "\n";

// strtol in base 10: leading blanks and a sign are accepted, the first
// non-digit ends the number and a text without digits gives 0.  A value that
// does not fit an int would select some other header, so it is refused.
int parse_index(const char* text) {
  errno = 0;
  const long value = strtol(text, nullptr, 10);
  if (errno == ERANGE || value < INT_MIN || value > INT_MAX) {
    error(1, 0, "SEGMENT_NUMBER %s is out of range", text);
  }
  return static_cast<int>(value);
}

// With the layout left to the caller, libelf still cuts the file to the end
// of the last structure it knows of; bytes after it (a file without section
// headers, or data appended after them) would be lost.  They are saved here
// and put back after the write.
std::vector<char> save_tail(int fd, Elf* elf, const char* filename, off_t* layout_size) {
  struct stat st;
  if (fstat(fd, &st) != 0) error(2, errno, "Cannot stat %s", filename);
  *layout_size = elf_update(elf, ELF_C_NULL);
  if (*layout_size < 0) error(2, 0, "elf_update: %s", elf_errmsg(-1));
  std::vector<char> tail;
  if (*layout_size < st.st_size) {
    tail.resize(static_cast<size_t>(st.st_size - *layout_size));
    if (pread(fd, tail.data(), tail.size(), *layout_size) != static_cast<ssize_t>(tail.size())) {
      error(2, errno, "Cannot read %s", filename);
    }
  }
  return tail;
}

void restore_tail(int fd, const std::vector<char>& tail, off_t layout_size, const char* filename) {
  if (tail.empty()) return;
  if (pwrite(fd, tail.data(), tail.size(), layout_size) != static_cast<ssize_t>(tail.size())) {
    error(2, errno, "Cannot restore the end of %s", filename);
  }
}

// An empty PT_LOAD at address 0 (no section in it: the linker gives it no
// address) sorts before the segments in front of it, which readers that
// span an image's segments in table order take as the image starting at 0.
// Placed at the address and file offset where the next PT_LOAD with
// contents begins, it covers nothing there either.
void place_if_empty_at_zero(Elf* elf, int index, GElf_Phdr* phdr) {
  if (phdr->p_memsz != 0 || phdr->p_vaddr != 0) return;
  size_t count = 0;
  if (elf_getphdrnum(elf, &count) != 0) error(2, 0, "elf_getphdrnum: %s", elf_errmsg(-1));
  for (size_t i = static_cast<size_t>(index) + 1; i < count; ++i) {
    GElf_Phdr next;
    if (gelf_getphdr(elf, static_cast<int>(i), &next) == nullptr) {
      error(2, 0, "gelf_getphdr: %s", elf_errmsg(-1));
    }
    if (next.p_type != PT_LOAD || next.p_memsz == 0) continue;
    phdr->p_vaddr = phdr->p_paddr = next.p_vaddr;
    phdr->p_offset = next.p_offset;
    return;
  }
}

// The usage line names the program once: error() would put argv[0] in
// front of the line that already names it.
[[noreturn]] void usage(const char* argv0) {
  fprintf(stderr, "Usage: %s FILENAME SEGMENT_NUMBER\n", argv0);
  exit(1);
}

// The header as messages name it: its index, and, when SEGMENT_NUMBER was
// not that number written plainly ("x" selects 0, "7abc" 7), the text it
// was read from, so that the message does not blame a header the user
// never named.
struct IndexName {
  char text[64];
};

IndexName index_name(const char* operand, int index) {
  IndexName name;
  snprintf(name.text, sizeof name.text, "%d", index);
  if (strcmp(name.text, operand) != 0) {
    snprintf(name.text, sizeof name.text, "%d (read from \"%.32s\")", index, operand);
  }
  return name;
}

// libelf's text for an index past the table names a section; this one says
// what is wrong, in the same words as the other gelf_getphdr failures.
void check_index_in_table(Elf* elf, int index, const IndexName& name) {
  size_t count = 0;
  if (elf_getphdrnum(elf, &count) != 0) error(2, 0, "gelf_getphdr: %s", elf_errmsg(-1));
  if (index < 0 || static_cast<size_t>(index) >= count) {
    error(2, 0, "gelf_getphdr: no program header %s: the file has %zu", name.text, count);
  }
}

}  // namespace

int main(int argc, char** argv) {
  answer_help_or_version(argc, argv, kHelp, kVersion);
  if (argc != 3) usage(argv[0]);
  const char* filename = argv[1];
  const int index = parse_index(argv[2]);
  const IndexName name = index_name(argv[2], index);

  const int fd = open64(filename, O_RDWR);
  if (fd < 0) error(2, errno, "Cannot open %s for read/write", filename);
  if (elf_version(EV_CURRENT) == EV_NONE) error(2, 0, "elf_version: %s", elf_errmsg(-1));
  Elf* elf = elf_begin(fd, ELF_C_RDWR, nullptr);
  if (elf == nullptr) error(2, 0, "elf_begin: %s", elf_errmsg(-1));
  // libelf opens any file, and only its next call would refuse one that is
  // not ELF, in words that name neither the file nor the reason.
  if (elf_kind(elf) != ELF_K_ELF) error(2, 0, "%s is not an ELF file", filename);
  if (elf_flagelf(elf, ELF_C_SET, ELF_F_LAYOUT) == 0) {
    error(2, 0, "elf_flagelf: %s", elf_errmsg(-1));
  }

  check_index_in_table(elf, index, name);
  GElf_Phdr phdr;
  if (gelf_getphdr(elf, index, &phdr) == nullptr) {
    error(2, 0, "gelf_getphdr: %s", elf_errmsg(-1));
  }
  if (phdr.p_type != PT_LOAD) {
    error(3, 0, "Program header %s is %u, not PT_LOAD", name.text, phdr.p_type);
  }
  if (phdr.p_filesz != 0) error(3, 0, "Program header %s has nonzero p_filesz", name.text);
  phdr.p_filesz = phdr.p_memsz;
  place_if_empty_at_zero(elf, index, &phdr);

  if (gelf_update_phdr(elf, index, &phdr) == 0) {
    error(2, 0, "gelf_update_phdr: %s", elf_errmsg(-1));
  }
  if (elf_flagphdr(elf, ELF_C_SET, ELF_F_DIRTY) == 0) {
    error(2, 0, "elf_flagphdr: %s", elf_errmsg(-1));
  }
  off_t layout_size = 0;
  const std::vector<char> tail = save_tail(fd, elf, filename, &layout_size);
  if (elf_update(elf, ELF_C_WRITE) < 0) error(2, 0, "elf_update: %s", elf_errmsg(-1));
  restore_tail(fd, tail, layout_size, filename);
  close(fd);
  return 0;
}
