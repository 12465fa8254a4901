// Basic Windows-style scalar types used throughout the controller.
#pragma once

#include <cstddef>
#include <cstdint>

using BOOL = int;
using BYTE = std::uint8_t;
using WORD = std::uint16_t;
using DWORD = std::uint32_t;
using UINT = unsigned int;
using LONG = std::int32_t;
using WCHAR = char16_t;
using TCHAR = char16_t;
using LPCTSTR = const char16_t*;
using LPCWSTR = const char16_t*;
using LPCSTR = const char*;

// A handle of the operating system that a platform object keeps: a
// descriptor or a process id on Linux, a HANDLE or SOCKET on Windows.
// Pointer-sized, and -1 when empty, as Windows' INVALID_HANDLE_VALUE is.
using NativeHandle = std::intptr_t;
constexpr NativeHandle kInvalidNativeHandle = -1;

#ifndef TRUE
#define TRUE 1
#endif
#ifndef FALSE
#define FALSE 0
#endif
