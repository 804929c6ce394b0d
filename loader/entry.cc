// The image's own first step, before do_load: its zero-filled segments are
// there however the kernel started it.  Started as a program's interpreter,
// hoist is mapped by the kernel's interpreter loader, which before Linux 6.7
// maps a segment only from the file and clears the tail of the highest one
// alone: hoist's .bss, a segment without file bytes below the reserve, is
// then not mapped at all, and the first store to it (the failure line's
// room, my_errno) faults.  Each such segment is mapped anonymous where
// nothing is mapped yet; where the kernel made it, the call finds it there
// (EEXIST) and changes nothing.  Not in the hosted tests, which have no
// image of hoist's own at TEXT_START.
#include "abi.h"
#include "elf.h"
#include "image.h"
#include "runtime.h"
#include "start_view.h"
#include "startup.h"

namespace hoist {
namespace {

constexpr int kMapFixedNoReplace = 0x100000;

int prot_of(uint32_t flags) {
  return ((flags & kPfR) != 0 ? kProtRead : 0) | ((flags & kPfW) != 0 ? kProtWrite : 0) |
         ((flags & kPfX) != 0 ? kProtExec : 0);
}

// hoist's headers lie at TEXT_START, at the start of its first segment.
void map_zero_filled_segments(uint64_t page_size) {
  const auto* eh = reinterpret_cast<const Elf64_Ehdr*>(text_start());
  const auto* table = reinterpret_cast<const Elf64_Phdr*>(text_start() + eh->e_phoff);
  for (int i = 0; i < eh->e_phnum; ++i) {
    const Elf64_Phdr& ph = table[i];
    if (ph.p_type != kPtLoad || ph.p_filesz != 0 || ph.p_memsz == 0 || ph.p_flags == 0) continue;
    const uint64_t start = page_start(ph.p_vaddr, page_size);
    const uint64_t end = page_end(ph.p_vaddr + ph.p_memsz, page_size);
    sys_mmap(start, end - start, prot_of(ph.p_flags), kMapPrivate | kMapAnonymous | kMapFixedNoReplace,
             -1, 0);
  }
}

}  // namespace
}  // namespace hoist

extern "C" __attribute__((visibility("hidden"))) uint64_t hoist_start(uint64_t* sp) {
  const hoist::StartView view = hoist::view_start_record(sp);
  if (hoist::started_as_interpreter(view) && view.page_size != 0) {
    hoist::map_zero_filled_segments(view.page_size);
  }
  return do_load(sp);
}
