#include "platform/Random.h"

#include "platform/win32/Win32.h"

// The system's preferred random generator (BCryptGenRandom).
BOOL FillSystemRandom(void* pBuffer, size_t nLength) { return win32::SystemRandom(pBuffer, nLength) ? TRUE : FALSE; }
