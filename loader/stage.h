// The stages of one start, in order.  A benchmark build (HOIST_STOP_AFTER
// set to a stage's number) ends hoist with status 0 once that stage is done,
// so that timing each cut-short start shows where the time goes.  The
// delivered image is built without it, and the calls compile to nothing.
#pragma once

#include "runtime.h"

namespace hoist {

enum Stage {
  kStageEntry = 1,    // do_load entered: the kernel's exec of hoist itself
  kStageRecord,       // start-up record rewritten, templates filled
  kStageGuard,        // guard region reserved
  kStageHeaders,      // PROGRAM opened, its header and table read
  kStagePlan,         // its mapping plan made
  kStageSpan,         // the span mapping made
  kStageSegments,     // every later segment, hole and bss set up
  kStageLoaded,       // PROGRAM's load returned, descriptor closed
};

inline void stage_reached([[maybe_unused]] Stage stage) {
#ifdef HOIST_STOP_AFTER
  if (stage == HOIST_STOP_AFTER) my_exit(0);
#endif
}

}  // namespace hoist
