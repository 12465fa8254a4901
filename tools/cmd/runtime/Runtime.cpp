// The run-time of credflow-cmd where it is built without the C library
// (x86-64 Linux, optimised builds without sanitizers).
//
// credflow-cmd is started for every script run. The C library's start-up
// asks the processor about its features and caches with a few dozen CPUID
// instructions, each of which a virtual machine has to emulate; on a guest
// that costs more than everything else credflow-cmd does. So the program
// brings its own start and the small part of the C and C++ run-times that
// its code and the platform files it is built from use: the program entry,
// its own relocation (a static PIE), thread-local storage and the stack
// protector's guard, memory, the system calls by their usual names, the
// environment, and integer formatting for snprintf. A call the code comes
// to make that is not here shows as an undefined reference when
// credflow-cmd is linked.
//
// The process has one thread. Small blocks of memory that are freed are
// kept for the next allocation of their size rather than given back: the
// program lives for the length of one batch file.

// This file defines the calls that FORTIFY's checked forms stand in front of.
#undef _FORTIFY_SOURCE
#include <elf.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <new>

extern "C" int main(int argc, char** argv);

namespace {

long RawSyscall(long n, long a = 0, long b = 0, long c = 0, long d = 0, long e = 0, long f = 0) {
  register long r10 __asm__("r10") = d;
  register long r8 __asm__("r8") = e;
  register long r9 __asm__("r9") = f;
  long result;
  __asm__ volatile("syscall"
                   : "=a"(result)
                   : "a"(n), "D"(a), "S"(b), "d"(c), "r"(r10), "r"(r8), "r"(r9)
                   : "rcx", "r11", "memory");
  return result;
}

int g_errno = 0;

// The kernel's flag for a handler's return path (SA_RESTORER).
constexpr unsigned long kRestorerFlag = 0x04000000;

// The C library's convention: -1 and errno for the kernel's negative codes.
long Checked(long result) {
  if (result < 0 && result > -4096) {
    g_errno = static_cast<int>(-result);
    return -1;
  }
  return result;
}

[[noreturn]] void ExitNow(int code) {
  for (;;) RawSyscall(SYS_exit_group, code);
}

size_t Length(const char* s) {
  size_t n = 0;
  while (s[n]) ++n;
  return n;
}

// A fault of the run-time itself: told on the error stream, ended as abort
// ends a program.
[[noreturn]] void Fatal(const char* pszWhat) {
  static const char kPrefix[] = "credflow-cmd: ";
  RawSyscall(SYS_write, 2, reinterpret_cast<long>(kPrefix), sizeof kPrefix - 1);
  RawSyscall(SYS_write, 2, reinterpret_cast<long>(pszWhat), static_cast<long>(Length(pszWhat)));
  RawSyscall(SYS_write, 2, reinterpret_cast<long>("\n"), 1);
  RawSyscall(SYS_kill, RawSyscall(SYS_getpid), SIGABRT);
  ExitNow(134);
}

// ---- Memory ----------------------------------------------------------------

// Blocks of 16 << k bytes come from free lists by size; larger ones are
// mapped on their own. Each block carries its size class in front of it.
constexpr size_t kHeader = 16;
constexpr int kClasses = 13;  // 16 bytes to 64 KiB
constexpr size_t kArena = 1 << 20;

struct FreeBlock {
  FreeBlock* pNext;
};

FreeBlock* g_free[kClasses] = {};
// The first arena is part of the image, so that a batch of the usual size
// needs no mapping of its own.
alignas(4096) char g_firstArena[256 * 1024];
char* g_pArena = nullptr;
size_t g_nArenaLeft = 0;
bool g_bFirstArenaUsed = false;

void* MapPages(size_t n) {
  long p = RawSyscall(SYS_mmap, 0, static_cast<long>(n), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p < 0 && p > -4096) return nullptr;
  return reinterpret_cast<void*>(p);
}

size_t RoundUp(size_t n, size_t to) { return (n + to - 1) / to * to; }

void* Allocate(size_t n) {
  if (n > (SIZE_MAX >> 2)) return nullptr;
  int k = 0;
  while (k < kClasses && (size_t{16} << k) < n) ++k;
  char* p;
  if (k == kClasses) {
    const size_t nMap = RoundUp(n + kHeader, 4096);
    p = static_cast<char*>(MapPages(nMap));
    if (!p) return nullptr;
    *reinterpret_cast<size_t*>(p) = nMap;
    *reinterpret_cast<size_t*>(p + 8) = kClasses;
    return p + kHeader;
  }
  if (g_free[k]) {
    FreeBlock* b = g_free[k];
    g_free[k] = b->pNext;
    return b;
  }
  const size_t nBlock = (size_t{16} << k) + kHeader;
  if (g_nArenaLeft < nBlock) {
    if (!g_bFirstArenaUsed) {
      g_bFirstArenaUsed = true;
      g_pArena = g_firstArena;
      g_nArenaLeft = sizeof g_firstArena;
    } else {
      g_pArena = static_cast<char*>(MapPages(kArena));
      if (!g_pArena) return nullptr;
      g_nArenaLeft = kArena;
    }
  }
  p = g_pArena;
  g_pArena += nBlock;
  g_nArenaLeft -= nBlock;
  *reinterpret_cast<size_t*>(p + 8) = static_cast<size_t>(k);
  return p + kHeader;
}

void Release(void* pv) {
  if (!pv) return;
  char* p = static_cast<char*>(pv) - kHeader;
  const size_t k = *reinterpret_cast<size_t*>(p + 8);
  if (k == kClasses) {
    RawSyscall(SYS_munmap, reinterpret_cast<long>(p), static_cast<long>(*reinterpret_cast<size_t*>(p)));
    return;
  }
  FreeBlock* b = static_cast<FreeBlock*>(pv);
  b->pNext = g_free[k];
  g_free[k] = b;
}

size_t UsableSize(void* pv) {
  char* p = static_cast<char*>(pv) - kHeader;
  const size_t k = *reinterpret_cast<size_t*>(p + 8);
  return k == kClasses ? *reinterpret_cast<size_t*>(p) - kHeader : size_t{16} << k;
}

// ---- Exit handlers -----------------------------------------------------------

struct ExitHandler {
  void (*pfn)(void*);
  void* pArg;
};
ExitHandler g_exitHandlers[64];
int g_nExitHandlers = 0;

// ---- Start ---------------------------------------------------------------------

struct ProgramImage {
  uintptr_t base = 0;
  const Elf64_Phdr* pPhdrs = nullptr;
  size_t nPhdrs = 0;
};

// Before the relocation nothing may read a pointer stored in the image's
// data, and before the thread pointer is set nothing may use the stack
// protector: the functions called from StartProgram keep to both.
__attribute__((no_stack_protector)) void Relocate(const ProgramImage& image) {
  const Elf64_Dyn* pDynamic = nullptr;
  for (size_t i = 0; i < image.nPhdrs; ++i) {
    if (image.pPhdrs[i].p_type == PT_DYNAMIC)
      pDynamic = reinterpret_cast<const Elf64_Dyn*>(image.base + image.pPhdrs[i].p_vaddr);
  }
  if (!pDynamic) return;
  uintptr_t rela = 0;
  size_t nRelaBytes = 0, nRelaEntry = sizeof(Elf64_Rela);
  uintptr_t relr = 0;
  size_t nRelrBytes = 0;
  for (const Elf64_Dyn* d = pDynamic; d->d_tag != DT_NULL; ++d) {
    switch (d->d_tag) {
      case DT_RELA: rela = image.base + d->d_un.d_ptr; break;
      case DT_RELASZ: nRelaBytes = d->d_un.d_val; break;
      case DT_RELAENT: nRelaEntry = d->d_un.d_val; break;
      case DT_RELR: relr = image.base + d->d_un.d_ptr; break;
      case DT_RELRSZ: nRelrBytes = d->d_un.d_val; break;
      case DT_REL:
      case DT_JMPREL: Fatal("relocations of an unexpected kind");
      default: break;
    }
  }
  for (size_t off = 0; rela && off + nRelaEntry <= nRelaBytes; off += nRelaEntry) {
    const Elf64_Rela* r = reinterpret_cast<const Elf64_Rela*>(rela + off);
    if (ELF64_R_TYPE(r->r_info) == R_X86_64_NONE) continue;
    if (ELF64_R_TYPE(r->r_info) != R_X86_64_RELATIVE) Fatal("relocations of an unexpected kind");
    *reinterpret_cast<uintptr_t*>(image.base + r->r_offset) = image.base + static_cast<uintptr_t>(r->r_addend);
  }
  // The packed form: an address, then bitmaps of the words after it.
  uintptr_t* pWhere = nullptr;
  for (size_t off = 0; relr && off + 8 <= nRelrBytes; off += 8) {
    const uint64_t entry = *reinterpret_cast<const uint64_t*>(relr + off);
    if ((entry & 1) == 0) {
      pWhere = reinterpret_cast<uintptr_t*>(image.base + entry);
      *pWhere++ += image.base;
    } else {
      for (uint64_t bits = entry >> 1, i = 0; bits; bits >>= 1, ++i) {
        if (bits & 1) pWhere[i] += image.base;
      }
      pWhere += 63;
    }
  }
}

// The relocated tables become read-only, as the dynamic loader leaves them.
__attribute__((no_stack_protector)) void ProtectRelro(const ProgramImage& image) {
  for (size_t i = 0; i < image.nPhdrs; ++i) {
    const Elf64_Phdr& ph = image.pPhdrs[i];
    if (ph.p_type != PT_GNU_RELRO) continue;
    const uintptr_t start = (image.base + ph.p_vaddr) & ~uintptr_t{4095};
    const uintptr_t end = (image.base + ph.p_vaddr + ph.p_memsz) & ~uintptr_t{4095};
    if (end > start) RawSyscall(SYS_mprotect, static_cast<long>(start), static_cast<long>(end - start), PROT_READ);
  }
}

// Thread-local storage as the x86-64 ABI lays it out for a program's static
// TLS: the block right below the thread pointer, which points at itself; the
// stack protector's guard is the word at offset 0x28.
__attribute__((no_stack_protector)) void SetUpThread(const ProgramImage& image, const unsigned char* pRandom) {
  const Elf64_Phdr* pTls = nullptr;
  for (size_t i = 0; i < image.nPhdrs; ++i) {
    if (image.pPhdrs[i].p_type == PT_TLS) pTls = &image.pPhdrs[i];
  }
  size_t nAlign = 64, nBlock = 0;
  if (pTls) {
    if (pTls->p_align > nAlign) nAlign = pTls->p_align;
    nBlock = RoundUp(pTls->p_memsz, pTls->p_align ? pTls->p_align : 1);
  }
  if (nAlign > 4096) Fatal("thread-local storage aligned beyond a page");
  const size_t nLead = RoundUp(nBlock, nAlign);
  // The thread's area: in the image when it fits, as it does for this
  // program's few thread-local words.
  alignas(4096) static char s_thread[4096];
  char* p = s_thread;
  if (nLead + 256 > sizeof s_thread) p = static_cast<char*>(MapPages(RoundUp(nLead + 256, 4096)));
  if (!p) Fatal("no memory for the thread");
  char* pThread = p + nLead;
  if (pTls) {
    const char* pInit = reinterpret_cast<const char*>(image.base + pTls->p_vaddr);
    char* pDest = pThread - nBlock;
    for (size_t i = 0; i < pTls->p_filesz; ++i) pDest[i] = pInit[i];
  }
  uintptr_t* pWords = reinterpret_cast<uintptr_t*>(pThread);
  pWords[0] = reinterpret_cast<uintptr_t>(pThread);
  uintptr_t guard = 0;
  for (int i = 0; i < 8 && pRandom; ++i) guard = (guard << 8) | pRandom[i];
  pWords[5] = guard & ~uintptr_t{0xff};  // a zero byte stops string overruns
  if (RawSyscall(SYS_arch_prctl, 0x1002 /* ARCH_SET_FS */, reinterpret_cast<long>(pThread)) != 0)
    Fatal("the thread pointer cannot be set");
}

extern "C" {
extern const Elf64_Ehdr __ehdr_start __attribute__((visibility("hidden")));
extern void (*__preinit_array_start[])(int, char**, char**) __attribute__((visibility("hidden")));
extern void (*__preinit_array_end[])(int, char**, char**) __attribute__((visibility("hidden")));
extern void (*__init_array_start[])(int, char**, char**) __attribute__((visibility("hidden")));
extern void (*__init_array_end[])(int, char**, char**) __attribute__((visibility("hidden")));
}

}  // namespace

extern "C" {

char** environ = nullptr;
void* __dso_handle = nullptr;

__attribute__((no_stack_protector, used)) void StartProgram(uintptr_t* pStack) {
  const int argc = static_cast<int>(pStack[0]);
  char** argv = reinterpret_cast<char**>(pStack + 1);
  char** envp = argv + argc + 1;
  char** pAux = envp;
  while (*pAux) ++pAux;
  const Elf64_auxv_t* auxv = reinterpret_cast<const Elf64_auxv_t*>(pAux + 1);

  ProgramImage image;
  const unsigned char* pRandom = nullptr;
  for (const Elf64_auxv_t* a = auxv; a->a_type != AT_NULL; ++a) {
    if (a->a_type == AT_PHDR) image.pPhdrs = reinterpret_cast<const Elf64_Phdr*>(a->a_un.a_val);
    if (a->a_type == AT_PHNUM) image.nPhdrs = a->a_un.a_val;
    if (a->a_type == AT_RANDOM) pRandom = reinterpret_cast<const unsigned char*>(a->a_un.a_val);
  }
  // The address of the image's own header, taken relative to the code so
  // that it needs no relocation.
  const Elf64_Ehdr* pHeader;
  __asm__("lea __ehdr_start(%%rip), %0" : "=r"(pHeader));
  if (pHeader->e_type == ET_DYN) image.base = reinterpret_cast<uintptr_t>(pHeader);
  if (!image.pPhdrs) {
    image.pPhdrs = reinterpret_cast<const Elf64_Phdr*>(reinterpret_cast<uintptr_t>(pHeader) + pHeader->e_phoff);
    image.nPhdrs = pHeader->e_phnum;
  }
  Relocate(image);
  ProtectRelro(image);
  SetUpThread(image, pRandom);

  environ = envp;
  for (auto* f = __preinit_array_start; f < __preinit_array_end; ++f) (*f)(argc, argv, envp);
  for (auto* f = __init_array_start; f < __init_array_end; ++f) (*f)(argc, argv, envp);
  exit(main(argc, argv));
}

__asm__(
    ".text\n"
    ".global _start\n"
    ".type _start, @function\n"
    "_start:\n"
    "  xor %ebp, %ebp\n"
    "  mov %rsp, %rdi\n"
    "  and $-16, %rsp\n"
    "  call StartProgram\n"
    "  hlt\n");

// ---- The C library's calls ------------------------------------------------------

int* __errno_location() noexcept { return &g_errno; }

void exit(int code) noexcept {
  while (g_nExitHandlers > 0) {
    const ExitHandler& h = g_exitHandlers[--g_nExitHandlers];
    h.pfn(h.pArg);
  }
  ExitNow(code);
}
void _exit(int code) { ExitNow(code); }
void abort() noexcept { Fatal("aborted"); }

int __cxa_atexit(void (*pfn)(void*), void* pArg, void*) noexcept {
  if (g_nExitHandlers == static_cast<int>(sizeof g_exitHandlers / sizeof g_exitHandlers[0])) return -1;
  g_exitHandlers[g_nExitHandlers++] = ExitHandler{pfn, pArg};
  return 0;
}

void __stack_chk_fail() { Fatal("stack smashing detected"); }

void* malloc(size_t n) noexcept { return Allocate(n ? n : 1); }
void free(void* p) noexcept { Release(p); }
void* calloc(size_t n, size_t size) noexcept {
  if (size && n > SIZE_MAX / size) return nullptr;
  void* p = malloc(n * size);
  if (p) memset(p, 0, n * size);
  return p;
}
void* realloc(void* p, size_t n) noexcept {
  if (!p) return malloc(n);
  const size_t nHave = UsableSize(p);
  if (n <= nHave) return p;
  void* q = malloc(n);
  if (q) {
    memcpy(q, p, nHave);
    free(p);
  }
  return q;
}

void* memcpy(void* __restrict pDest, const void* __restrict pSource, size_t n) noexcept {
  void* d = pDest;
  __asm__ volatile("rep movsb" : "+D"(d), "+S"(pSource), "+c"(n) : : "memory");
  return pDest;
}
void* memmove(void* pDest, const void* pSource, size_t n) noexcept {
  unsigned char* d = static_cast<unsigned char*>(pDest);
  const unsigned char* s = static_cast<const unsigned char*>(pSource);
  if (d <= s || d >= s + n) return memcpy(pDest, pSource, n);
  while (n--) d[n] = s[n];
  return pDest;
}
void* memset(void* pDest, int c, size_t n) noexcept {
  void* d = pDest;
  __asm__ volatile("rep stosb" : "+D"(d), "+c"(n) : "a"(c) : "memory");
  return pDest;
}
int memcmp(const void* pa, const void* pb, size_t n) noexcept {
  const unsigned char* a = static_cast<const unsigned char*>(pa);
  const unsigned char* b = static_cast<const unsigned char*>(pb);
  for (size_t i = 0; i < n; ++i) {
    if (a[i] != b[i]) return a[i] < b[i] ? -1 : 1;
  }
  return 0;
}
// What clang calls where only equality counts.
int bcmp(const void* pa, const void* pb, size_t n) noexcept { return memcmp(pa, pb, n); }
// The C++ headers declare memchr twice, for const and for mutable memory;
// the one C function stands behind both.
void* FindByte(const void* p, int c, size_t n) noexcept __asm__("memchr");
void* FindByte(const void* p, int c, size_t n) noexcept {
  const unsigned char* s = static_cast<const unsigned char*>(p);
  for (size_t i = 0; i < n; ++i) {
    if (s[i] == static_cast<unsigned char>(c)) return const_cast<unsigned char*>(s + i);
  }
  return nullptr;
}
size_t strlen(const char* s) noexcept { return Length(s); }
int strcmp(const char* a, const char* b) noexcept {
  while (*a && *a == *b) ++a, ++b;
  return static_cast<unsigned char>(*a) - static_cast<unsigned char>(*b);
}
int strncmp(const char* a, const char* b, size_t n) noexcept {
  for (; n; --n, ++a, ++b) {
    if (*a != *b || !*a) return static_cast<unsigned char>(*a) - static_cast<unsigned char>(*b);
  }
  return 0;
}

ssize_t read(int fd, void* p, size_t n) { return Checked(RawSyscall(SYS_read, fd, reinterpret_cast<long>(p), static_cast<long>(n))); }
ssize_t write(int fd, const void* p, size_t n) {
  return Checked(RawSyscall(SYS_write, fd, reinterpret_cast<long>(p), static_cast<long>(n)));
}
int open(const char* path, int flags, ...) {
  va_list ap;
  va_start(ap, flags);
  const mode_t mode = (flags & O_CREAT) ? va_arg(ap, mode_t) : 0;
  va_end(ap);
  return static_cast<int>(Checked(RawSyscall(SYS_openat, AT_FDCWD, reinterpret_cast<long>(path), flags, mode)));
}
int close(int fd) { return static_cast<int>(Checked(RawSyscall(SYS_close, fd))); }
int fcntl(int fd, int cmd, ...) {
  va_list ap;
  va_start(ap, cmd);
  const long arg = va_arg(ap, long);
  va_end(ap);
  return static_cast<int>(Checked(RawSyscall(SYS_fcntl, fd, cmd, arg)));
}
int dup2(int fd, int fd2) noexcept {
  if (fd == fd2) return static_cast<int>(Checked(RawSyscall(SYS_fcntl, fd, F_GETFD)) < 0 ? -1 : fd);
  return static_cast<int>(Checked(RawSyscall(SYS_dup3, fd, fd2, 0)));
}
int pipe2(int fds[2], int flags) noexcept { return static_cast<int>(Checked(RawSyscall(SYS_pipe2, reinterpret_cast<long>(fds), flags))); }
int stat(const char* __restrict path, struct stat* __restrict st) noexcept {
  return static_cast<int>(Checked(RawSyscall(SYS_newfstatat, AT_FDCWD, reinterpret_cast<long>(path), reinterpret_cast<long>(st), 0)));
}
int fstat(int fd, struct stat* st) noexcept {
  return static_cast<int>(Checked(RawSyscall(SYS_newfstatat, fd, reinterpret_cast<long>(""), reinterpret_cast<long>(st), AT_EMPTY_PATH)));
}
int access(const char* path, int mode) noexcept {
  return static_cast<int>(Checked(RawSyscall(SYS_faccessat, AT_FDCWD, reinterpret_cast<long>(path), mode)));
}
char* getcwd(char* buf, size_t n) noexcept {
  // A caller's buffer only: the program never asks for one to be made.
  if (!buf || n == 0) {
    g_errno = EINVAL;
    return nullptr;
  }
  return Checked(RawSyscall(SYS_getcwd, reinterpret_cast<long>(buf), static_cast<long>(n))) < 0 ? nullptr : buf;
}
int chdir(const char* path) noexcept { return static_cast<int>(Checked(RawSyscall(SYS_chdir, reinterpret_cast<long>(path)))); }
int execve(const char* path, char* const argv[], char* const envp[]) noexcept {
  return static_cast<int>(
      Checked(RawSyscall(SYS_execve, reinterpret_cast<long>(path), reinterpret_cast<long>(argv), reinterpret_cast<long>(envp))));
}
pid_t fork() noexcept { return static_cast<pid_t>(Checked(RawSyscall(SYS_clone, SIGCHLD, 0, 0, 0, 0))); }
pid_t waitpid(pid_t pid, int* status, int options) {
  return static_cast<pid_t>(Checked(RawSyscall(SYS_wait4, pid, reinterpret_cast<long>(status), options, 0)));
}
pid_t getpid() noexcept { return static_cast<pid_t>(RawSyscall(SYS_getpid)); }
long syscall(long n, ...) noexcept {
  va_list ap;
  va_start(ap, n);
  long a[6];
  for (long& x : a) x = va_arg(ap, long);
  va_end(ap);
  return Checked(RawSyscall(n, a[0], a[1], a[2], a[3], a[4], a[5]));
}

// Signals: the program only reads dispositions and sets the default or
// ignoring ones, so no handler ever needs a return path.
int sigemptyset(sigset_t* set) noexcept {
  memset(set, 0, sizeof *set);
  return 0;
}
int sigprocmask(int how, const sigset_t* __restrict set, sigset_t* __restrict old) noexcept {
  if (old) memset(old, 0, sizeof *old);
  return static_cast<int>(
      Checked(RawSyscall(SYS_rt_sigprocmask, how, reinterpret_cast<long>(set), reinterpret_cast<long>(old), 8)));
}
int sigaction(int sig, const struct sigaction* __restrict act, struct sigaction* __restrict old) noexcept {
  struct KernelAction {
    void (*handler)(int);
    unsigned long flags;
    void (*restorer)();
    unsigned long mask;
  } kAct{}, kOld{};
  if (act) {
    if (act->sa_handler != SIG_DFL && act->sa_handler != SIG_IGN) {
      g_errno = EINVAL;
      return -1;
    }
    kAct.handler = act->sa_handler;
    kAct.flags = static_cast<unsigned long>(act->sa_flags) & ~kRestorerFlag;
    memcpy(&kAct.mask, &act->sa_mask, sizeof kAct.mask);
  }
  if (Checked(RawSyscall(SYS_rt_sigaction, sig, act ? reinterpret_cast<long>(&kAct) : 0,
                         old ? reinterpret_cast<long>(&kOld) : 0, 8)) < 0) {
    return -1;
  }
  if (old) {
    memset(old, 0, sizeof *old);
    old->sa_handler = kOld.handler;
    old->sa_flags = static_cast<int>(kOld.flags);
    memcpy(&old->sa_mask, &kOld.mask, sizeof kOld.mask);
  }
  return 0;
}
__sighandler_t signal(int sig, __sighandler_t handler) noexcept {
  struct sigaction act {}, old{};
  act.sa_handler = handler;
  if (sigaction(sig, &act, &old) != 0) return SIG_ERR;
  return old.sa_handler;
}

// The environment: environ as the kernel handed it over, copied into memory
// of the program's own on the first change.
namespace {

size_t g_nEnvironRoom = 0;  // 0 while environ is the kernel's

char** FindVariable(const char* name, size_t nName) {
  for (char** e = environ; e && *e; ++e) {
    if (strncmp(*e, name, nName) == 0 && (*e)[nName] == '=') return e;
  }
  return nullptr;
}

bool IsVariableName(const char* name, size_t nName) {
  if (nName == 0) return false;
  for (size_t i = 0; i < nName; ++i) {
    if (name[i] == '=') return false;
  }
  return true;
}

size_t CountVariables() {
  size_t n = 0;
  while (environ && environ[n]) ++n;
  return n;
}

bool MakeRoom(size_t nNeeded) {
  if (nNeeded <= g_nEnvironRoom) return true;
  const size_t nRoom = nNeeded * 2 + 8;
  char** p = static_cast<char**>(malloc(nRoom * sizeof(char*)));
  if (!p) return false;
  const size_t n = CountVariables();
  for (size_t i = 0; i < n; ++i) p[i] = environ[i];
  p[n] = nullptr;
  if (g_nEnvironRoom) free(environ);
  environ = p;
  g_nEnvironRoom = nRoom;
  return true;
}

}  // namespace

char* getenv(const char* name) noexcept {
  const size_t nName = Length(name);
  char** e = FindVariable(name, nName);
  return e ? *e + nName + 1 : nullptr;
}

int setenv(const char* name, const char* value, int bReplace) noexcept {
  const size_t nName = Length(name);
  if (!IsVariableName(name, nName)) {
    g_errno = EINVAL;
    return -1;
  }
  char** e = FindVariable(name, nName);
  if (e && !bReplace) return 0;
  const size_t nValue = Length(value);
  // The old text stays: a caller may still hold what getenv gave it.
  char* text = static_cast<char*>(malloc(nName + nValue + 2));
  if (!text) {
    g_errno = ENOMEM;
    return -1;
  }
  memcpy(text, name, nName);
  text[nName] = '=';
  memcpy(text + nName + 1, value, nValue + 1);
  if (e) {
    *e = text;
    return 0;
  }
  const size_t n = CountVariables();
  if (!MakeRoom(n + 2)) {
    free(text);
    g_errno = ENOMEM;
    return -1;
  }
  environ[n] = text;
  environ[n + 1] = nullptr;
  return 0;
}

int unsetenv(const char* name) noexcept {
  const size_t nName = Length(name);
  if (!IsVariableName(name, nName)) {
    g_errno = EINVAL;
    return -1;
  }
  if (!MakeRoom(CountVariables() + 1)) {
    g_errno = ENOMEM;
    return -1;
  }
  size_t nOut = 0;
  for (size_t i = 0; environ[i]; ++i) {
    if (!(strncmp(environ[i], name, nName) == 0 && environ[i][nName] == '=')) environ[nOut++] = environ[i];
  }
  environ[nOut] = nullptr;
  return 0;
}

// snprintf for the conversions the platform's text formatting hands it: one
// integer conversion with flags, width and precision ("%-+ #0*.*lld", u, x,
// X, o). Floating-point conversions are not part of this program and fail.
namespace {

struct FormatOut {
  char* p;
  size_t nRoom;
  size_t nWritten = 0;
  void Put(char c) {
    if (nWritten + 1 < nRoom) p[nWritten] = c;
    ++nWritten;
  }
  void Repeat(char c, int n) {
    for (int i = 0; i < n; ++i) Put(c);
  }
};

}  // namespace

int vsnprintf(char* __restrict buf, size_t n, const char* __restrict fmt, va_list ap) noexcept {
  FormatOut out{buf, n};
  for (const char* f = fmt; *f; ++f) {
    if (*f != '%') {
      out.Put(*f);
      continue;
    }
    ++f;
    if (*f == '%') {
      out.Put('%');
      continue;
    }
    bool bLeft = false, bPlus = false, bSpace = false, bAlt = false, bZero = false;
    for (;; ++f) {
      if (*f == '-') bLeft = true;
      else if (*f == '+') bPlus = true;
      else if (*f == ' ') bSpace = true;
      else if (*f == '#') bAlt = true;
      else if (*f == '0') bZero = true;
      else break;
    }
    int width = 0, precision = -1;
    if (*f == '*') {
      width = va_arg(ap, int);
      if (width < 0) {
        bLeft = true;
        width = -width;
      }
      ++f;
    } else {
      while (*f >= '0' && *f <= '9') width = width * 10 + (*f++ - '0');
    }
    if (*f == '.') {
      ++f;
      precision = 0;
      if (*f == '*') {
        precision = va_arg(ap, int);
        ++f;
      } else {
        while (*f >= '0' && *f <= '9') precision = precision * 10 + (*f++ - '0');
      }
    }
    int nLong = 0;
    while (*f == 'l') ++nLong, ++f;
    const char conv = *f;
    unsigned long long value;
    bool bNegative = false;
    if (conv == 'd' || conv == 'i') {
      long long v = nLong >= 2 ? va_arg(ap, long long) : nLong == 1 ? va_arg(ap, long) : va_arg(ap, int);
      bNegative = v < 0;
      value = bNegative ? 0ull - static_cast<unsigned long long>(v) : static_cast<unsigned long long>(v);
    } else if (conv == 'u' || conv == 'x' || conv == 'X' || conv == 'o') {
      value = nLong >= 2 ? va_arg(ap, unsigned long long) : nLong == 1 ? va_arg(ap, unsigned long) : va_arg(ap, unsigned);
    } else if (conv == 's' && nLong == 0) {
      const char* s = va_arg(ap, const char*);
      if (!s) s = "(null)";
      int len = 0;
      while (s[len] && (precision < 0 || len < precision)) ++len;
      if (!bLeft) out.Repeat(' ', width - len);
      for (int i = 0; i < len; ++i) out.Put(s[i]);
      if (bLeft) out.Repeat(' ', width - len);
      continue;
    } else {
      g_errno = EINVAL;
      return -1;
    }
    const unsigned base = conv == 'x' || conv == 'X' ? 16 : conv == 'o' ? 8 : 10;
    const char* digits = conv == 'X' ? "0123456789ABCDEF" : "0123456789abcdef";
    char body[32];
    int nDigits = 0;
    for (unsigned long long v = value; v; v /= base) body[nDigits++] = digits[v % base];
    // The digits are reversed in body; precision pads them with zeros.
    int nZeros = precision > nDigits ? precision - nDigits : 0;
    if (precision < 0 && nDigits == 0) nZeros = 1;
    if (base == 8 && bAlt && nZeros == 0 && (nDigits == 0 || body[nDigits - 1] != '0')) nZeros = 1;
    char sign = bNegative ? '-' : ((conv == 'd' || conv == 'i') && bPlus) ? '+'
                                  : ((conv == 'd' || conv == 'i') && bSpace) ? ' ' : 0;
    const bool bPrefix = base == 16 && bAlt && value != 0;
    const int nBody = nDigits + nZeros + (sign ? 1 : 0) + (bPrefix ? 2 : 0);
    int nPad = width > nBody ? width - nBody : 0;
    if (bZero && !bLeft && precision < 0) {
      nZeros += nPad;
      nPad = 0;
    }
    if (!bLeft) out.Repeat(' ', nPad);
    if (sign) out.Put(sign);
    if (bPrefix) {
      out.Put('0');
      out.Put(conv);
    }
    out.Repeat('0', nZeros);
    while (nDigits > 0) out.Put(body[--nDigits]);
    if (bLeft) out.Repeat(' ', nPad);
  }
  if (n > 0) buf[out.nWritten < n ? out.nWritten : n - 1] = 0;
  return out.nWritten > 0x7fffffff ? -1 : static_cast<int>(out.nWritten);
}

int snprintf(char* __restrict buf, size_t n, const char* __restrict fmt, ...) noexcept {
  va_list ap;
  va_start(ap, fmt);
  int r = vsnprintf(buf, n, fmt, ap);
  va_end(ap);
  return r;
}

// The checked form that FORTIFY builds call where the buffer's size is known.
int __snprintf_chk(char* __restrict buf, size_t n, int, size_t nBuffer, const char* __restrict fmt, ...) noexcept {
  if (n > nBuffer) Fatal("buffer overflow detected");
  va_list ap;
  va_start(ap, fmt);
  int r = vsnprintf(buf, n, fmt, ap);
  va_end(ap);
  return r;
}

long strtol(const char* __restrict s, char** __restrict pEnd, int base) noexcept {
  const char* p = s;
  while (*p == ' ' || (*p >= '\t' && *p <= '\r')) ++p;
  const bool bNegative = *p == '-';
  if (*p == '-' || *p == '+') ++p;
  if ((base == 0 || base == 16) && p[0] == '0' && (p[1] == 'x' || p[1] == 'X') &&
      ((p[2] >= '0' && p[2] <= '9') || (p[2] >= 'a' && p[2] <= 'f') || (p[2] >= 'A' && p[2] <= 'F'))) {
    p += 2;
    base = 16;
  } else if (base == 0) {
    base = p[0] == '0' ? 8 : 10;
  }
  if (base < 2 || base > 36) {
    g_errno = EINVAL;
    if (pEnd) *pEnd = const_cast<char*>(s);
    return 0;
  }
  const unsigned long nLimit = bNegative ? 0ul - static_cast<unsigned long>(LONG_MIN) : static_cast<unsigned long>(LONG_MAX);
  unsigned long value = 0;
  bool bAny = false, bOverflow = false;
  for (;; ++p) {
    int d;
    if (*p >= '0' && *p <= '9') d = *p - '0';
    else if (*p >= 'a' && *p <= 'z') d = *p - 'a' + 10;
    else if (*p >= 'A' && *p <= 'Z') d = *p - 'A' + 10;
    else break;
    if (d >= base) break;
    bAny = true;
    if (value > (nLimit - static_cast<unsigned long>(d)) / static_cast<unsigned long>(base)) bOverflow = true;
    else value = value * static_cast<unsigned long>(base) + static_cast<unsigned long>(d);
  }
  if (pEnd) *pEnd = const_cast<char*>(bAny ? p : s);
  if (bOverflow) {
    g_errno = ERANGE;
    return bNegative ? LONG_MIN : LONG_MAX;
  }
  return bNegative ? static_cast<long>(0ul - value) : static_cast<long>(value);
}

int atoi(const char* s) noexcept { return static_cast<int>(strtol(s, nullptr, 10)); }

}  // extern "C"

// ---- The C++ run-time's part ----------------------------------------------------

void* operator new(size_t n) {
  void* p = malloc(n);
  if (!p) Fatal("out of memory");
  return p;
}
void* operator new[](size_t n) { return operator new(n); }
void operator delete(void* p) noexcept { free(p); }
void operator delete[](void* p) noexcept { free(p); }
void operator delete(void* p, size_t) noexcept { free(p); }
void operator delete[](void* p, size_t) noexcept { free(p); }

// What the standard containers call where the hosted library would throw.
namespace std {
void __throw_bad_alloc() { Fatal("out of memory"); }
void __throw_bad_array_new_length() { Fatal("out of memory"); }
void __throw_length_error(const char* pszWhat) { Fatal(pszWhat); }
void __throw_logic_error(const char* pszWhat) { Fatal(pszWhat); }
void __throw_out_of_range(const char* pszWhat) { Fatal(pszWhat); }
void __throw_out_of_range_fmt(const char* pszWhat, ...) { Fatal(pszWhat); }
void __throw_invalid_argument(const char* pszWhat) { Fatal(pszWhat); }
}  // namespace std
