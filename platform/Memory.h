// The process heap, in the manner of HeapCompact.
#pragma once

// Gives memory the heap holds free back to the system. The allocator keeps
// what threads freed for their next allocations (one pool per thread of a
// burst), so after many connection threads have come and gone the process
// would stay at its peak size; this returns it. Takes a few milliseconds on
// a large heap; any thread may call it while others allocate.
void ReleaseFreeMemory();
