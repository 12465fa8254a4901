#include "platform/Memory.h"

#include "platform/win32/Win32.h"

// The C run-time's heap and the process heap give their free blocks back.
void ReleaseFreeMemory() { win32::CompactHeaps(); }
