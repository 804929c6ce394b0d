/* hoist.h in a static program that is not position-independent: no
   _DYNAMIC, so nothing to publish.  Prints what the header returned. */
#include <stdio.h>

#include "hoist.h"

int main(void) {
  printf("own %s, published %d\n", hoist_own_r_debug() == NULL ? "none" : "found",
         hoist_publish_r_debug(0x1000));
  return 0;
}
