// The stages of one start, in order.  A benchmark build (HOIST_STOP_AFTER
// set to a stage's number) ends hoist with status 0 once that stage is done,
// so that timing each cut-short start shows where the time goes.  The
// delivered image is built without it, and the calls compile to nothing.
// The build reads the list below (one X line each) for the names of the
// benchmark's images.
#pragma once

#include "runtime.h"

// X(Name, name): kStageName, and stages/hoist_stage_name in the build.
#define HOIST_STAGE_LIST(X)                                                    \
  X(Entry, entry)             /* do_load entered: the kernel's exec of hoist */ \
  X(Record, record)           /* start-up record rewritten, templates filled */ \
  X(Guard, guard)             /* guard region reserved */                       \
  X(Headers, headers)         /* PROGRAM opened, its header and table read */   \
  X(Plan, plan)               /* its mapping plan made */                       \
  X(Span, span)               /* the span mapping made */                       \
  X(Segments, segments)       /* every later segment, hole and bss set up */    \
  X(Loaded, loaded)           /* PROGRAM's load returned, descriptor closed */

namespace hoist {

#define HOIST_STAGE_ENUMERATOR(Name, name) kStage##Name,
enum Stage {
  kStageNone,  // stages count from 1: HOIST_STOP_AFTER=1 is the first
  HOIST_STAGE_LIST(HOIST_STAGE_ENUMERATOR)
};
#undef HOIST_STAGE_ENUMERATOR

inline void stage_reached([[maybe_unused]] Stage stage) {
#ifdef HOIST_STOP_AFTER
  if (stage == HOIST_STOP_AFTER) my_exit(0);
#endif
}

}  // namespace hoist
