#include "start_view.h"

extern "C" void _start();

namespace hoist {

StartView view_start_record(uint64_t* sp) {
  // argc is the low half of its word, a signed count, as in the wrapper
  // way; a negative one leaves nothing to walk, and the wrapper way refuses
  // it.  argv holds argc pointers and its terminator, envp runs to its own.
  const int32_t argc = static_cast<int32_t>(sp[0]);
  StartView v{0, 0, 0, 0, 0, 0, nullptr, nullptr};
  if (argc < 0) return v;
  v.argc = static_cast<uint64_t>(argc);
  uint64_t i = v.argc + 2;
  while (sp[i] != 0) ++i;
  bool seen[kAtExecfn + 1] = {};
  for (i += 1; sp[i] != kAtNull; i += 2) {
    const uint64_t type = sp[i];
    if (type > kAtExecfn || seen[type]) continue;
    seen[type] = true;
    const uint64_t value = sp[i + 1];
    switch (type) {
      case kAtPhdr: v.phdr = value; break;
      case kAtPhnum: v.phnum = value; break;
      case kAtPagesz: v.page_size = value; break;
      case kAtBase: v.base = &sp[i + 1]; break;
      case kAtEntry: v.entry = value; break;
      case kAtSecure: v.secure = value; break;
      case kAtExecfn: v.execfn = reinterpret_cast<const char*>(value); break;
      default: break;
    }
  }
  return v;
}

bool started_as_interpreter(const StartView& view) {
  return view.entry != 0 && view.entry != reinterpret_cast<uint64_t>(&_start);
}

}  // namespace hoist
