// hoist-reserve --range START-END... [--va-bits N] -o OUTPUT IMAGE: writes
// OUTPUT, a copy of the hoist image IMAGE that reserves each range named:
// one inaccessible PT_LOAD header per range, after the image's own headers,
// which the kernel maps at exec as it maps the reserve at zero.  The new
// program-header table lies on _r_debug's page, right after the record,
// so that no mapping changes but the ranges; everything loaded, _r_debug
// and the reserve at zero included, stays where IMAGE has it, and hoist's
// own table stays at the ELF header.  libelf reads and checks IMAGE; the
// bytes that change are written as they are.
#include <errno.h>
#include <error.h>
#include <fcntl.h>
#include <gelf.h>
#include <libelf.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "answer.h"
#include "../loader/include/hoist_layout.h"

#ifndef HOIST_VERSION
#error "the build defines HOIST_VERSION (the project's version)"
#endif

namespace {

constexpr char kHelp[] =
    "Usage: hoist-reserve --range START-END... [--va-bits N] -o OUTPUT IMAGE\n"
    "Writes OUTPUT, a copy of the hoist image IMAGE that reserves each range\n"
    "[START, END) at exec as an inaccessible mapping, up to 8 with the image's own.\n"
    "START and END are hexadecimal (0x...) or decimal, aligned to the largest page\n"
    "of the image's architecture, above hoist's image and below the stack.\n"
    "  --range START-END  a range to reserve (at least one)\n"
    "  --va-bits N        the user space to check against, in bits of address\n"
    "                     (default: the smallest the architecture guarantees,\n"
    "                     47 on x86-64, 39 on arm64)\n"
    "  -o OUTPUT          the image to write (replaced if it exists)\n"
    "See hoist-reserve(1).\n";

constexpr char kVersion[] = "hoist-reserve " HOIST_VERSION "\n";

constexpr int kStatusUsage = 1;
constexpr int kStatusFile = 2;
constexpr int kStatusRefused = 3;

struct Range {
  uint64_t start;
  uint64_t end;
};

struct Options {
  std::vector<Range> ranges;
  int va_bits = 0;  // 0: the architecture's own
  const char* output = nullptr;
  const char* image = nullptr;
};

// What an architecture guarantees a process (hoist_layout.h).
struct Arch {
  uint16_t machine;
  const char* name;
  uint64_t max_page;
  int va_bits;
  uint64_t top_gap;
  uint64_t stack_random;
};

constexpr Arch kArches[] = {
    {EM_X86_64, "x86-64", HOIST_X86_64_MAX_PAGE, HOIST_X86_64_VA_BITS, HOIST_X86_64_TOP_GAP,
     HOIST_X86_64_STACK_RANDOM},
    {EM_AARCH64, "arm64", HOIST_AARCH64_MAX_PAGE, HOIST_AARCH64_VA_BITS, HOIST_AARCH64_TOP_GAP,
     HOIST_AARCH64_STACK_RANDOM},
};

std::string hex(uint64_t v) {
  char text[32];
  snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(v));
  return text;
}

std::string text_of(const Range& r) { return hex(r.start) + "-" + hex(r.end); }

[[noreturn]] void usage() {
  error(kStatusUsage, 0,
        "Usage: hoist-reserve --range START-END... [--va-bits N] -o OUTPUT IMAGE");
  abort();
}

// A number in hexadecimal (0x) or decimal, all of the text.
bool parse_number(const std::string& text, uint64_t* value) {
  if (text.empty() || text[0] == '-' || text[0] == '+' || text[0] == ' ') return false;
  const bool hexadecimal = text.rfind("0x", 0) == 0 || text.rfind("0X", 0) == 0;
  if (hexadecimal && text.size() == 2) return false;
  errno = 0;
  char* end = nullptr;
  const unsigned long long v = strtoull(text.c_str(), &end, hexadecimal ? 16 : 10);
  if (errno != 0 || *end != '\0') return false;
  *value = v;
  return true;
}

Range parse_range(const char* text) {
  const std::string s = text;
  const size_t dash = s.find('-');
  Range r{};
  if (dash == std::string::npos || !parse_number(s.substr(0, dash), &r.start) ||
      !parse_number(s.substr(dash + 1), &r.end)) {
    error(kStatusUsage, 0, "--range %s is not START-END, each in hexadecimal (0x...) or decimal",
          text);
  }
  if (r.end <= r.start) error(kStatusRefused, 0, "range %s is empty", text);
  return r;
}

int parse_va_bits(const char* text) {
  uint64_t bits = 0;
  if (!parse_number(text, &bits) || bits < 32 || bits > 57) {
    error(kStatusUsage, 0, "--va-bits %s is not a number of address bits from 32 to 57", text);
  }
  return static_cast<int>(bits);
}

// The value of an option at argv[*i], from its next word.
const char* option_value(int argc, char** argv, int* i) {
  if (*i + 1 >= argc) usage();
  return argv[++*i];
}

Options parse_options(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const char* arg = argv[i];
    if (strcmp(arg, "--range") == 0) {
      o.ranges.push_back(parse_range(option_value(argc, argv, &i)));
    } else if (strcmp(arg, "--va-bits") == 0) {
      o.va_bits = parse_va_bits(option_value(argc, argv, &i));
    } else if (strcmp(arg, "-o") == 0) {
      o.output = option_value(argc, argv, &i);
    } else if (arg[0] == '-' || o.image != nullptr) {
      usage();
    } else {
      o.image = arg;
    }
  }
  if (o.ranges.empty() || o.output == nullptr || o.image == nullptr) usage();
  return o;
}

// The image as read: its file, ELF header and program headers.
struct Image {
  std::vector<char> bytes;
  GElf_Ehdr ehdr;
  std::vector<GElf_Phdr> phdrs;
  const Arch* arch;
};

std::vector<char> read_file(const char* path) {
  const int fd = open(path, O_RDONLY);
  if (fd < 0) error(kStatusFile, errno, "Cannot open %s", path);
  std::vector<char> bytes;
  char buffer[65536];
  for (;;) {
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n < 0) error(kStatusFile, errno, "Cannot read %s", path);
    if (n == 0) break;
    bytes.insert(bytes.end(), buffer, buffer + n);
  }
  close(fd);
  return bytes;
}

[[noreturn]] void not_hoist(const char* path, const char* why) {
  error(kStatusRefused, 0, "%s is not an image of hoist: %s", path, why);
  abort();
}

const Arch* arch_of(uint16_t machine) {
  for (const Arch& a : kArches) {
    if (a.machine == machine) return &a;
  }
  return nullptr;
}

// hoist's layout (hoist_layout.h): a 64-bit executable whose table follows
// its ELF header, with the reserve header and _r_debug's after it.
void check_hoist_layout(const char* path, const Image& im) {
  const GElf_Ehdr& e = im.ehdr;
  if (e.e_ident[EI_CLASS] != ELFCLASS64 || e.e_ident[EI_DATA] != ELFDATA2LSB ||
      e.e_type != ET_EXEC || im.arch == nullptr) {
    not_hoist(path, "not a 64-bit executable for x86-64 or arm64");
  }
  if (e.e_phnum > HOIST_IMAGE_PHNUM) {
    error(kStatusRefused, 0, "%s carries ranges already: name all of them for the installed image",
          path);
  }
  if (e.e_phnum != HOIST_IMAGE_PHNUM || e.e_phoff != sizeof(Elf64_Ehdr)) {
    not_hoist(path, "its program headers are not hoist's");
  }
  const GElf_Phdr& text = im.phdrs[0];
  const GElf_Phdr& reserve = im.phdrs[HOIST_RESERVE_HEADER];
  if (text.p_type != PT_LOAD || text.p_offset != 0 || text.p_vaddr != HOIST_TEXT_START ||
      text.p_filesz != text.p_memsz || reserve.p_type != PT_LOAD || reserve.p_flags != 0 ||
      reserve.p_filesz != reserve.p_memsz) {
    not_hoist(path, "its program headers are not hoist's");
  }
}

Image read_image(const char* path) {
  Image im{};
  im.bytes = read_file(path);
  Elf* elf = elf_memory(im.bytes.data(), im.bytes.size());
  if (elf == nullptr) error(kStatusFile, 0, "elf_memory: %s", elf_errmsg(-1));
  if (elf_kind(elf) != ELF_K_ELF) error(kStatusRefused, 0, "%s is not an ELF file", path);
  if (gelf_getehdr(elf, &im.ehdr) == nullptr) {
    error(kStatusRefused, 0, "%s: gelf_getehdr: %s", path, elf_errmsg(-1));
  }
  size_t count = 0;
  if (elf_getphdrnum(elf, &count) != 0) {
    error(kStatusRefused, 0, "%s: elf_getphdrnum: %s", path, elf_errmsg(-1));
  }
  for (size_t i = 0; i < count; ++i) {
    GElf_Phdr ph;
    if (gelf_getphdr(elf, static_cast<int>(i), &ph) == nullptr) {
      error(kStatusRefused, 0, "%s: gelf_getphdr: %s", path, elf_errmsg(-1));
    }
    im.phdrs.push_back(ph);
  }
  elf_end(elf);
  im.arch = arch_of(im.ehdr.e_machine);
  check_hoist_layout(path, im);
  return im;
}

uint64_t align_up(uint64_t v, uint64_t a) { return (v + a - 1) / a * a; }

// [TEXT_START, end): hoist's image, its reserve at zero and _r_debug's page
// included, up to the largest page.
uint64_t image_end(const Image& im) {
  uint64_t end = 0;
  for (const GElf_Phdr& ph : im.phdrs) {
    if (ph.p_type == PT_LOAD) end = std::max(end, ph.p_vaddr + ph.p_memsz);
  }
  return align_up(end, im.arch->max_page);
}

// The greatest end of a range: the top of the user space guaranteed, less
// the stack's random start and the room it keeps (hoist_layout.h).
uint64_t stack_floor(const Arch& arch, int va_bits) {
  const uint64_t top = (uint64_t{1} << va_bits) - arch.top_gap;
  return top - arch.stack_random - HOIST_STACK_ROOM;
}

// A size of a whole number of KiB, MiB or GiB, in the largest of them.
std::string size_text(uint64_t size) {
  const char* const units[] = {"KiB", "MiB", "GiB"};
  std::string text = std::to_string(size) + " bytes";
  for (int i = 0; i < 3 && size % 1024 == 0 && size != 0; ++i) {
    size /= 1024;
    text = std::to_string(size) + " " + units[i];
  }
  return text;
}

void check_range(const Range& r, const Image& im, int va_bits) {
  const Arch& a = *im.arch;
  const std::string t = text_of(r);
  if (r.start % a.max_page != 0 || r.end % a.max_page != 0) {
    error(kStatusRefused, 0, "range %s is not aligned to %s, the largest page of %s", t.c_str(),
          size_text(a.max_page).c_str(), a.name);
  }
  const uint64_t end = image_end(im);
  if (r.start < end) {
    error(kStatusRefused, 0, "range %s overlaps hoist's image [%s, %s)", t.c_str(),
          hex(HOIST_TEXT_START).c_str(), hex(end).c_str());
  }
  const uint64_t user_top = (uint64_t{1} << va_bits) - a.top_gap;
  if (r.end > user_top) {
    error(kStatusRefused, 0,
          "range %s lies beyond the %d-bit user space of %s, which ends at %s (--va-bits names "
          "another)",
          t.c_str(), va_bits, a.name, hex(user_top).c_str());
  }
  const uint64_t floor = stack_floor(a, va_bits);
  if (r.end > floor) {
    error(kStatusRefused, 0,
          "range %s leaves the stack less room than it needs: the kernel may start it %s below "
          "%s and keeps 9 MiB below that free; ranges end at or below %s",
          t.c_str(), size_text(a.stack_random).c_str(), hex(user_top).c_str(),
          hex(floor).c_str());
  }
}

void check_ranges(std::vector<Range>* ranges, const Image& im, int va_bits) {
  const bool own = im.phdrs[HOIST_RESERVE_HEADER].p_memsz != 0;
  const size_t room = HOIST_MAX_RANGES - (own ? 1 : 0);
  if (ranges->size() > room) {
    error(kStatusRefused, 0, "%zu ranges are more than the %zu this image has room for", ranges->size(),
          room);
  }
  for (const Range& r : *ranges) check_range(r, im, va_bits);
  std::sort(ranges->begin(), ranges->end(),
            [](const Range& a, const Range& b) { return a.start < b.start; });
  for (size_t i = 1; i < ranges->size(); ++i) {
    if ((*ranges)[i].start < (*ranges)[i - 1].end) {
      error(kStatusRefused, 0, "range %s overlaps range %s", text_of((*ranges)[i]).c_str(),
            text_of((*ranges)[i - 1]).c_str());
    }
  }
}

// Where the new table goes: on _r_debug's page, right after the record,
// in the file and in memory alike (the record's segment grows over it).
// The sections that follow in the file, none of them loaded, move up by
// shift bytes, which keeps their alignment.
struct Place {
  uint64_t phoff;
  uint64_t shift;
};

constexpr size_t kRDebugHeader = HOIST_RESERVE_HEADER + 1;

Place table_place(const char* path, const Image& im, size_t entries) {
  const GElf_Phdr& rd = im.phdrs[kRDebugHeader];
  const uint64_t phoff = rd.p_offset + align_up(rd.p_filesz, 8);
  const uint64_t size = entries * sizeof(Elf64_Phdr);
  bool loaded_after = false;
  for (const GElf_Phdr& ph : im.phdrs) {
    loaded_after |= &ph != &rd && ph.p_type == PT_LOAD && ph.p_flags != 0 && ph.p_filesz != 0 &&
                    ph.p_offset + ph.p_filesz > phoff;
  }
  if (rd.p_type != PT_LOAD || rd.p_offset % 4096 != 0 || phoff + size > rd.p_offset + 4096 ||
      phoff > im.bytes.size() || loaded_after) {
    error(kStatusRefused, 0, "%s has no room on its _r_debug page for a table of %zu program headers",
          path, entries);
  }
  return {phoff, align_up(size, 64)};
}

std::vector<GElf_Phdr> stamped_headers(const Image& im, const std::vector<Range>& ranges,
                                       const Place& place, size_t entries) {
  std::vector<GElf_Phdr> phdrs = im.phdrs;
  GElf_Phdr& rd = phdrs[kRDebugHeader];
  rd.p_filesz = rd.p_memsz = place.phoff - rd.p_offset + entries * sizeof(Elf64_Phdr);
  // Each range a view of hoist's file from a page past the table, so that
  // the kernel finds the table in _r_debug's segment and nowhere else.
  const uint64_t offset = align_up(rd.p_offset + rd.p_filesz, im.arch->max_page);
  for (const Range& r : ranges) {
    GElf_Phdr ph{};
    ph.p_type = PT_LOAD;
    ph.p_flags = 0;
    ph.p_offset = offset;
    ph.p_vaddr = ph.p_paddr = r.start;
    ph.p_filesz = ph.p_memsz = r.end - r.start;
    ph.p_align = im.arch->max_page;
    phdrs.push_back(ph);
  }
  return phdrs;
}

// hoist's images are little-endian, as every machine this builds on.
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__);

template <typename T>
T read_at(const std::vector<char>& bytes, uint64_t at) {
  T value;
  memcpy(&value, bytes.data() + at, sizeof value);
  return value;
}

template <typename T>
void write_at(std::vector<char>* bytes, uint64_t at, const T& value) {
  memcpy(bytes->data() + at, &value, sizeof value);
}

// The image's bytes with the new table at place.phoff, everything from
// there on moved up by place.shift, and the ELF and section headers
// pointing to where things are now; every other byte, hoist's own table at
// the ELF header's included, as it was.
std::vector<char> stamped_bytes(const Image& im, const std::vector<GElf_Phdr>& phdrs,
                                const Place& place) {
  std::vector<char> bytes(im.bytes.begin(), im.bytes.begin() + static_cast<long>(place.phoff));
  bytes.resize(place.phoff + place.shift);
  bytes.insert(bytes.end(), im.bytes.begin() + static_cast<long>(place.phoff), im.bytes.end());
  for (size_t i = 0; i < phdrs.size(); ++i) {
    const GElf_Phdr& g = phdrs[i];
    write_at(&bytes, place.phoff + i * sizeof(Elf64_Phdr),
             Elf64_Phdr{g.p_type, g.p_flags, g.p_offset, g.p_vaddr, g.p_paddr, g.p_filesz,
                        g.p_memsz, g.p_align});
  }
  Elf64_Ehdr ehdr = read_at<Elf64_Ehdr>(bytes, 0);
  ehdr.e_phoff = place.phoff;
  ehdr.e_phnum = static_cast<Elf64_Half>(phdrs.size());
  if (ehdr.e_shoff >= place.phoff) ehdr.e_shoff += place.shift;
  write_at(&bytes, 0, ehdr);
  for (size_t i = 0; ehdr.e_shoff != 0 && i < ehdr.e_shnum; ++i) {
    const uint64_t at = ehdr.e_shoff + i * sizeof(Elf64_Shdr);
    Elf64_Shdr sh = read_at<Elf64_Shdr>(bytes, at);
    if (sh.sh_offset >= place.phoff && sh.sh_type != SHT_NULL) sh.sh_offset += place.shift;
    write_at(&bytes, at, sh);
  }
  return bytes;
}

// OUTPUT.tmp holding bytes, with the image's mode.
std::string write_copy(const char* image, const char* output, const std::vector<char>& bytes) {
  struct stat st;
  if (stat(image, &st) != 0) error(kStatusFile, errno, "Cannot stat %s", image);
  const std::string tmp = std::string(output) + ".tmp";
  const int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC, st.st_mode & 07777);
  if (fd < 0) error(kStatusFile, errno, "Cannot create %s", tmp.c_str());
  if (fchmod(fd, st.st_mode & 0777) != 0 ||
      write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()) || close(fd) != 0) {
    const int e = errno;
    unlink(tmp.c_str());
    error(kStatusFile, e, "Cannot write %s", tmp.c_str());
  }
  return tmp;
}

}  // namespace

int main(int argc, char** argv) {
  answer_help_or_version(argc, argv, kHelp, kVersion);
  Options o = parse_options(argc, argv);
  if (elf_version(EV_CURRENT) == EV_NONE) error(kStatusFile, 0, "elf_version: %s", elf_errmsg(-1));
  const Image im = read_image(o.image);
  const int va_bits = o.va_bits != 0 ? o.va_bits : im.arch->va_bits;
  check_ranges(&o.ranges, im, va_bits);
  const size_t entries = im.phdrs.size() + o.ranges.size();
  const Place place = table_place(o.image, im, entries);
  const std::vector<GElf_Phdr> phdrs = stamped_headers(im, o.ranges, place, entries);
  const std::string tmp = write_copy(o.image, o.output, stamped_bytes(im, phdrs, place));
  if (rename(tmp.c_str(), o.output) != 0) {
    const int e = errno;
    unlink(tmp.c_str());
    error(kStatusFile, e, "Cannot rename %s to %s", tmp.c_str(), o.output);
  }
  return 0;
}
