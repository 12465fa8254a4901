#include "platform/Library.h"


#include "platform/CString.h"
#include "platform/Error.h"
#include "platform/NetworkAdapters.h"
#include "platform/Security.h"

struct CLibraryModule {
  const CLibraryStandIn* pStandIn;
};

namespace {

// The Windows libraries this platform stands in for.
const CLibraryStandIn* const kStandIns[] = {
    &g_securityLibrary,
    &g_securityLibraryNT4,
    &g_ipHelperLibrary,
};

// The file name part of a path given with either separator.
std::u16string_view BaseName(std::u16string_view path) {
  size_t slash = path.find_last_of(u"\\/");
  return slash == std::u16string_view::npos ? path : path.substr(slash + 1);
}

}  // namespace

HMODULE LoadLibraryW(LPCWSTR pszLibFileName) {
  if (!pszLibFileName) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  CString strName(BaseName(pszLibFileName));
  for (const CLibraryStandIn* p : kStandIns) {
    if (strName.CompareNoCase(p->pszName) != 0) continue;
    if (!p->pfnOpen()) break;
    return new CLibraryModule{p};
  }
  SetLastError(ERROR_MOD_NOT_FOUND);
  return nullptr;
}

FARPROC GetProcAddress(HMODULE hModule, LPCSTR pszProcName) {
  if (hModule && pszProcName) {
    for (const CLibraryExport* e = hModule->pStandIn->pExports; e->pszName; ++e) {
      if (std::string_view(e->pszName) == pszProcName) return e->pfn;
    }
  }
  SetLastError(hModule ? ERROR_PROC_NOT_FOUND : ERROR_INVALID_HANDLE);
  return nullptr;
}

BOOL FreeLibrary(HMODULE hModule) {
  if (!hModule) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  delete hModule;
  return TRUE;
}
