#include "platform/Memory.h"

#include <malloc.h>

void ReleaseFreeMemory() {
  // glibc trims every arena, not only the main one, and releases whole free
  // pages inside them as well as the top of each heap.
  malloc_trim(0);
}
