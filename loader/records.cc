// The kernel writes these records at exec from the file it executed; here
// they are written again, for PROGRAM, with the values the kernel would
// have written had it executed PROGRAM itself.  Nothing here fails a start.
#include "records.h"

#include "elf.h"
#include "image.h"
#include "runtime.h"

namespace hoist {
namespace {

constexpr uint64_t kPrSetName = 15;
constexpr uint64_t kPrSetMm = 35;
constexpr uint64_t kPrSetMmMap = 14;

// Room the heap keeps before the next mapping above it.  The kernel maps
// the vDSO (and its data pages below it) at the top of the mmap area, where
// hoist's first mapping, PROGRAM, then lands right below it; the heap then
// starts past the vDSO, if it keeps this room there too.
constexpr uint64_t kHeapRoom = uint64_t{1} << 30;

// What lies past the vDSO is the gap the kernel leaves the stack to grow
// down into: RLIMIT_STACK, its guard gap and the stack's random offset.
// The heap takes of it only what lies below the stack by this much (an
// RLIMIT_STACK of 8 MiB, the guard of 256 pages of 64 KiB, and room to
// spare); the brk the kernel checks against the stack's guard on each
// growth, and the stack against the heap's.
constexpr uint64_t kStackReach = uint64_t{256} << 20;

uint64_t string_end(const char* s) {
  uint64_t n = 0;
  while (s[n] != '\0') ++n;
  return reinterpret_cast<uint64_t>(s) + n + 1;
}

// The part after the last '/', as the kernel names a process after the
// file it executed; the kernel itself keeps the first 15 bytes.
const char* base_name(const char* path) {
  const char* base = path;
  for (const char* p = path; *p != '\0'; ++p) {
    if (*p == '/') base = p + 1;
  }
  return base;
}

// The rewritten record's parts: argv at sp + 1, envp after its null,
// the auxiliary vector after envp's null, through its AT_NULL entry.
struct RecordView {
  uint64_t argc;
  const char* const* argv;
  const char* const* envp;
  uint64_t* auxv;
  uint64_t aux_entries;  // AT_NULL counted
};

RecordView view_record(const uint64_t* sp) {
  RecordView v;
  v.argc = static_cast<uint32_t>(sp[0]);
  v.argv = reinterpret_cast<const char* const*>(sp + 1);
  v.envp = v.argv + v.argc + 1;
  uint64_t e = 0;
  while (v.envp[e] != nullptr) ++e;
  v.auxv = const_cast<uint64_t*>(reinterpret_cast<const uint64_t*>(v.envp + e + 1));
  v.aux_entries = 1;
  while (v.auxv[2 * (v.aux_entries - 1)] != kAtNull) ++v.aux_entries;
  return v;
}

// The value word of the first entry of type, or null.
uint64_t* aux_slot(const RecordView& v, uint64_t type) {
  for (uint64_t i = 0; i + 1 < v.aux_entries; ++i) {
    if (v.auxv[2 * i] == type) return &v.auxv[2 * i + 1];
  }
  return nullptr;
}

// A bound on the vDSO's image, far above any kernel's (two pages on
// x86-64, a few on arm64): its end is not read from it, since touching it
// would cost a page fault in every start of a program that never does.
constexpr uint64_t kVdsoRoom = uint64_t{1} << 20;

// The end of hoist's own image: its highest load segment holds _r_debug
// alone, on a page of its own (hoist.ld).
uint64_t hoist_end() { return r_debug_address() + sizeof(RDebug); }

}  // namespace

ImageExtent image_extent(const Elf64_Phdr* table, int phnum, uint64_t bias) {
  ImageExtent x{~uint64_t{0}, 0, 0, 0, 0};
  for (int i = 0; i < phnum; ++i) {
    const Elf64_Phdr& ph = table[i];
    if (ph.p_type != kPtLoad) continue;
    const uint64_t file_end = ph.p_vaddr + ph.p_filesz;
    const uint64_t memory_end = ph.p_vaddr + ph.p_memsz;
    if ((ph.p_flags & kPfX) != 0) {
      if (ph.p_vaddr < x.start_code) x.start_code = ph.p_vaddr;
      if (file_end > x.end_code) x.end_code = file_end;
    }
    if (ph.p_vaddr > x.start_data) x.start_data = ph.p_vaddr;
    if (file_end > x.end_data) x.end_data = file_end;
    if (memory_end > x.end) x.end = memory_end;
  }
  return ImageExtent{x.start_code + bias, x.end_code + bias, x.start_data + bias,
                     x.end_data + bias, x.end + bias};
}

uint64_t program_brk(uint64_t hoist_brk, uint64_t hoist_end, uint64_t program_end,
                     uint64_t vdso, uint64_t vdso_end, uint64_t stack, uint64_t page_size) {
  const uint64_t hoist_heap = page_end(hoist_end, page_size);
  if (hoist_brk < hoist_heap) return hoist_brk;
  const uint64_t offset = hoist_brk - hoist_heap;
  const uint64_t base = page_end(program_end, page_size);
  if (vdso == 0 || vdso < program_end || vdso - base >= offset + kHeapRoom) return base + offset;
  // The vDSO is in the way: past it, below the stack's reach, or nowhere.
  const uint64_t past_vdso = page_end(vdso_end, page_size) + offset;
  if (stack > past_vdso && stack - past_vdso >= kHeapRoom + kStackReach) return past_vdso;
  return hoist_brk;
}

MmMap mm_map_for(const uint64_t* sp, const ImageExtent& program, uint64_t brk) {
  const RecordView v = view_record(sp);
  MmMap m;
  m.start_code = program.start_code;
  m.end_code = program.end_code;
  m.start_data = program.start_data;
  m.end_data = program.end_data;
  m.start_brk = m.brk = brk;
  m.start_stack = reinterpret_cast<uint64_t>(sp);
  // The strings lie as the kernel copied them: the arguments, then the
  // environment, each after the one before.
  m.arg_start = reinterpret_cast<uint64_t>(v.argv[0]);
  m.arg_end = string_end(v.argv[v.argc - 1]);
  m.env_start = m.env_end = m.arg_end;
  for (const char* const* e = v.envp; *e != nullptr; ++e) m.env_end = string_end(*e);
  m.auxv = reinterpret_cast<uint64_t>(v.auxv);
  m.auxv_size = static_cast<uint32_t>(v.aux_entries * 2 * sizeof(uint64_t));
  m.exe_fd = ~uint32_t{0};  // /proc/PID/exe: left alone
  return m;
}

uint64_t with_kernel_records(uint64_t* sp, const ImageExtent& program, uint64_t entry) {
  const RecordView v = view_record(sp);
  const char* path = v.argv[0];
  if (uint64_t* execfn = aux_slot(v, kAtExecfn)) *execfn = reinterpret_cast<uint64_t>(path);
  sys::call2(sys::kPrctl, kPrSetName, reinterpret_cast<uint64_t>(base_name(path)));

  // do_load found a page size, and a record without one gets no brk here.
  const uint64_t* page = aux_slot(v, kAtPagesz);
  const uint64_t* vdso = aux_slot(v, kAtSysinfoEhdr);
  const uint64_t vdso_at = vdso == nullptr ? 0 : *vdso;
  const uint64_t hoist_brk = sys::call1(sys::kBrk, 0);
  uint64_t brk = hoist_brk;
  if (page != nullptr && *page != 0) {
    brk = program_brk(hoist_brk, hoist_end(), program.end, vdso_at, vdso_at + kVdsoRoom,
                      reinterpret_cast<uint64_t>(sp), *page);
  }
  const MmMap map = mm_map_for(sp, program, brk);
  sys::call6(sys::kPrctl, kPrSetMm, kPrSetMmMap, reinterpret_cast<uint64_t>(&map), sizeof map, 0,
             0);
  return entry;
}

}  // namespace hoist
