// Libraries loaded at run time by name (LoadLibraryW, GetProcAddress,
// FreeLibrary).
//
// The controller loads a few Windows libraries by their Windows names. Each
// name the platform layer knows stands for a stand-in module of its own: its
// entry points are functions of platform/, and loading it may need a Linux
// library behind it (the security library needs the GSSAPI). A name the layer
// does not know, or whose Linux library is missing, fails to load as a
// missing DLL does.
//
// Thread safety: every function may be called from any thread. Each
// successful LoadLibraryW returns a handle of its own, released by one
// FreeLibrary.
#pragma once

#include "platform/Types.h"

struct CLibraryModule;
using HMODULE = CLibraryModule*;
// A resolved entry point; cast it to its real type before calling it.
using FARPROC = void (*)();

constexpr DWORD ERROR_MOD_NOT_FOUND = 126;
constexpr DWORD ERROR_PROC_NOT_FOUND = 127;

// Loads the stand-in module of a Windows library name (compared without
// regard to case, with or without a folder). nullptr with GetLastError
// ERROR_MOD_NOT_FOUND when the name is unknown or what backs it cannot be
// loaded.
HMODULE LoadLibraryW(LPCWSTR pszLibFileName);

// The entry point of that name, or nullptr with GetLastError
// ERROR_PROC_NOT_FOUND.
FARPROC GetProcAddress(HMODULE hModule, LPCSTR pszProcName);

// Releases a handle of LoadLibraryW; FALSE with ERROR_INVALID_HANDLE for
// nullptr.
BOOL FreeLibrary(HMODULE hModule);

// What a stand-in module offers the loader (used by the modules of
// platform/ only).
struct CLibraryExport {
  const char* pszName;
  FARPROC pfn;
};
struct CLibraryStandIn {
  const char16_t* pszName;
  // Makes the module usable; false when what backs it is missing. Called at
  // every LoadLibraryW, so that a module may pick up a changed environment.
  bool (*pfnOpen)();
  const CLibraryExport* pExports;  // ends with a null name
};
