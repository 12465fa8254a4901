// The SSPI "NTLM" package on the GSSAPI of the system and its NTLMSSP
// mechanism.
//
// SSPI and GSSAPI walk the same four-token NTLM exchange: negotiate,
// challenge, authenticate and the acceptor's verdict map onto
// gss_init_sec_context / gss_accept_sec_context / gss_init_sec_context /
// gss_accept_sec_context. What differs is around it:
// - SSPI takes a user's password; the mechanism's credential store takes its
//   NT hash under "ntlmssp_nthash", which keeps the password itself out of
//   the library (and, unlike gss_acquire_cred_with_password in this version
//   of the mechanism, does not leak memory at every acquisition);
// - SSPI needs no target name for NTLM, GSSAPI needs one: a host-based
//   service name serves;
// - the acceptor verifies against the user file it is given under
//   "ntlmssp_keyfile", or through winbind when it has none;
// - GSSAPI's failures are major/minor pairs, which are turned into the
//   SECURITY_STATUS values an SSPI caller expects (see MapAcceptFailure).
// The GSSAPI types are declared here from its C binding, so that building
// needs no development package: the library is found at run time only.

#include "platform/Security.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <string>

#include "platform/CString.h"
#include "platform/Error.h"
#include "platform/Text.h"

namespace {

// --- The GSSAPI C binding (the parts used here) ----------------------------

using OM_uint32 = std::uint32_t;
struct gss_OID_desc {
  OM_uint32 length;
  void* elements;
};
using gss_OID = gss_OID_desc*;
struct gss_OID_set_desc {
  size_t count;
  gss_OID elements;
};
using gss_OID_set = gss_OID_set_desc*;
struct gss_buffer_desc {
  size_t length;
  void* value;
};
using gss_buffer_t = gss_buffer_desc*;
struct gss_key_value_element_desc {
  const char* key;
  const char* value;
};
struct gss_key_value_set_desc {
  OM_uint32 count;
  gss_key_value_element_desc* elements;
};
using gss_name_t = void*;
using gss_cred_id_t = void*;
using gss_ctx_id_t = void*;
using gss_cred_usage_t = int;

constexpr gss_cred_usage_t GSS_C_INITIATE = 1;
constexpr gss_cred_usage_t GSS_C_ACCEPT = 2;
constexpr OM_uint32 GSS_C_INDEFINITE = 0xFFFFFFFF;
constexpr OM_uint32 GSS_S_COMPLETE = 0;
constexpr OM_uint32 GSS_S_CONTINUE_NEEDED = 1;
constexpr OM_uint32 kGssCallingErrorMask = 0xFF000000;
constexpr OM_uint32 kGssRoutineErrorMask = 0x00FF0000;
constexpr OM_uint32 GssRoutineError(OM_uint32 n) { return n << 16; }
constexpr OM_uint32 GSS_S_BAD_MECH = GssRoutineError(1);
constexpr OM_uint32 GSS_S_BAD_NAME = GssRoutineError(2);
constexpr OM_uint32 GSS_S_BAD_NAMETYPE = GssRoutineError(3);
constexpr OM_uint32 GSS_S_BAD_SIG = GssRoutineError(6);
constexpr OM_uint32 GSS_S_NO_CRED = GssRoutineError(7);
constexpr OM_uint32 GSS_S_NO_CONTEXT = GssRoutineError(8);
constexpr OM_uint32 GSS_S_DEFECTIVE_TOKEN = GssRoutineError(9);
constexpr OM_uint32 GSS_S_DEFECTIVE_CREDENTIAL = GssRoutineError(10);
constexpr OM_uint32 GSS_S_CREDENTIALS_EXPIRED = GssRoutineError(11);
constexpr OM_uint32 GSS_S_FAILURE = GssRoutineError(13);
constexpr OM_uint32 GSS_S_UNAVAILABLE = GssRoutineError(16);

// 1.3.6.1.4.1.311.2.2.10, the NTLMSSP mechanism.
char kNtlmOidBytes[] = "\x2b\x06\x01\x04\x01\x82\x37\x02\x02\x0a";
gss_OID_desc g_ntlmOid = {10, kNtlmOidBytes};
gss_OID_set_desc g_ntlmOidSet = {1, &g_ntlmOid};
// 1.2.840.113554.1.2.1.1 (user name) and 1.2.840.113554.1.2.1.4 (host-based
// service); the library compares name types by value.
char kNtUserNameBytes[] = "\x2a\x86\x48\x86\xf7\x12\x01\x02\x01\x01";
gss_OID_desc g_ntUserName = {10, kNtUserNameBytes};
char kNtHostBasedBytes[] = "\x2a\x86\x48\x86\xf7\x12\x01\x02\x01\x04";
gss_OID_desc g_ntHostBased = {10, kNtHostBasedBytes};

// A host-based service name for both ends; NTLM does not check it.
constexpr char kServiceName[] = "host@localhost";

struct CGssApi {
  std::string strLibrary;
  void* hLibrary = nullptr;
  OM_uint32 (*acquire_cred_from)(OM_uint32*, gss_name_t, OM_uint32, gss_OID_set, gss_cred_usage_t,
                                 const gss_key_value_set_desc*, gss_cred_id_t*, gss_OID_set*,
                                 OM_uint32*);
  OM_uint32 (*release_cred)(OM_uint32*, gss_cred_id_t*);
  OM_uint32 (*import_name)(OM_uint32*, gss_buffer_t, gss_OID, gss_name_t*);
  OM_uint32 (*release_name)(OM_uint32*, gss_name_t*);
  OM_uint32 (*init_sec_context)(OM_uint32*, gss_cred_id_t, gss_ctx_id_t*, gss_name_t, gss_OID,
                                OM_uint32, OM_uint32, void*, gss_buffer_t, gss_OID*, gss_buffer_t,
                                OM_uint32*, OM_uint32*);
  OM_uint32 (*accept_sec_context)(OM_uint32*, gss_ctx_id_t*, gss_cred_id_t, gss_buffer_t, void*,
                                  gss_name_t*, gss_OID*, gss_buffer_t, OM_uint32*, OM_uint32*,
                                  gss_cred_id_t*);
  OM_uint32 (*delete_sec_context)(OM_uint32*, gss_ctx_id_t*, gss_buffer_t);
  OM_uint32 (*release_buffer)(OM_uint32*, gss_buffer_t);
  OM_uint32 (*indicate_mechs)(OM_uint32*, gss_OID_set*);
  OM_uint32 (*release_oid_set)(OM_uint32*, gss_OID_set*);
  // The library offered the NTLMSSP mechanism once: its mechanisms stay
  // loaded for the life of the process, so it need not be asked again.
  mutable std::atomic<bool> bNtlmSeen{false};
};

template <typename T>
bool Resolve(void* hLibrary, const char* pszName, T& pfn) {
  pfn = reinterpret_cast<T>(dlsym(hLibrary, pszName));
  return pfn != nullptr;
}

// Loads one GSSAPI library. The library stays loaded for the life of the
// process once it was loaded: its mechanism plugins and their thread keys
// cannot be unloaded safely while the process runs, and credentials or
// contexts made through it may outlive the library handle that made them.
bool BindGssApi(CGssApi& api) {
  api.hLibrary = dlopen(api.strLibrary.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!api.hLibrary) return false;
  bool ok = Resolve(api.hLibrary, "gss_acquire_cred_from", api.acquire_cred_from) &&
            Resolve(api.hLibrary, "gss_release_cred", api.release_cred) &&
            Resolve(api.hLibrary, "gss_import_name", api.import_name) &&
            Resolve(api.hLibrary, "gss_release_name", api.release_name) &&
            Resolve(api.hLibrary, "gss_init_sec_context", api.init_sec_context) &&
            Resolve(api.hLibrary, "gss_accept_sec_context", api.accept_sec_context) &&
            Resolve(api.hLibrary, "gss_delete_sec_context", api.delete_sec_context) &&
            Resolve(api.hLibrary, "gss_release_buffer", api.release_buffer) &&
            Resolve(api.hLibrary, "gss_indicate_mechs", api.indicate_mechs) &&
            Resolve(api.hLibrary, "gss_release_oid_set", api.release_oid_set);
  if (!ok) {
    dlclose(api.hLibrary);
    api.hLibrary = nullptr;
  }
  return ok;
}

// The mechanism reaches winbind through its client library, whose
// connection code formats the daemon's socket path into a static buffer: two
// threads in it at once race. Every call that may get there (acquiring
// credentials, the exchange's steps, the stand-in's own winbind questions)
// takes this lock, so they take turns; one step is a fraction of a
// millisecond.
std::mutex g_winbindLock;

// Every library loaded so far (never removed, so pointers to them stay
// valid), and the one the last successful load chose.
std::mutex g_apiLock;
std::list<CGssApi> g_apis;
std::atomic<const CGssApi*> g_activeApi{nullptr};

bool OpenSecurityLibrary() {
  const char* pszName = std::getenv("CREDFLOW_GSSAPI_LIBRARY");
  std::string strName = pszName && *pszName ? pszName : "libgssapi_krb5.so.2";
  std::lock_guard<std::mutex> guard(g_apiLock);
  for (const CGssApi& api : g_apis) {
    if (api.strLibrary == strName) {
      g_activeApi.store(&api);
      return true;
    }
  }
  CGssApi& api = g_apis.emplace_back();
  api.strLibrary = strName;
  if (!BindGssApi(api)) {
    g_apis.pop_back();
    return false;
  }
  g_activeApi.store(&api);
  return true;
}

// --- The user file -----------------------------------------------------------

// What the stand-in knows of a user file, parsed once for each version of it
// (another inode, size, modification or change time makes a new one):
// - the domains it answers for, with their spelling there;
// - the copy the acceptor hands the mechanism. This version of the mechanism
//   leaks memory in its MD4 whenever it hashes a clear-text password of the
//   "DOMAIN:user:password" format (several KB at every check), while entries
//   of the Samba format carry the hash already. So a file holding clear-text
//   entries reaches the mechanism as a copy in the Samba format, hashed here,
//   in an anonymous in-memory file that no other process can open: no copy
//   of the passwords or their hashes is ever written to a disk.
struct CUserFileCopy {
  int fd = -1;
  std::string strPath;
  ~CUserFileCopy() {
    if (fd >= 0) close(fd);
  }
};

struct CUserFileView {
  std::map<std::u16string, CString> mapDomains;  // upper-cased name -> first spelling
  bool bEveryDomain = false;                     // a Samba entry without a domain
  std::shared_ptr<CUserFileCopy> pCopy;          // none: the file itself serves
};

void WipeString(std::string& s) {
  SecureZero(s.data(), s.size());
  s.clear();
}

CString UpperKey(const CString& strName) {
  CString strKey(strName);
  strKey.MakeUpper();
  return strKey;
}

std::shared_ptr<CUserFileCopy> MakeMemoryFile(const std::string& strText) {
  auto pCopy = std::make_shared<CUserFileCopy>();
  pCopy->fd = memfd_create("credflow-ntlm-users", MFD_CLOEXEC);
  size_t done = 0;
  while (pCopy->fd >= 0 && done < strText.size()) {
    ssize_t n = write(pCopy->fd, strText.data() + done, strText.size() - done);
    if (n <= 0) return nullptr;
    done += static_cast<size_t>(n);
  }
  if (pCopy->fd < 0) return nullptr;
  pCopy->strPath = "/proc/self/fd/" + std::to_string(pCopy->fd);
  return pCopy;
}

// Parses the entries of a file in either format: the mechanism's rules (a
// line with a third ":" is of the Samba format, "#" starts a comment).
std::shared_ptr<CUserFileView> ParseUserFile(int fd) {
  auto pView = std::make_shared<CUserFileView>();
  std::string strAll, strConverted;
  char buf[4096];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) strAll.append(buf, static_cast<size_t>(n));
  SecureZero(buf, sizeof buf);
  bool bClearText = false;
  for (size_t pos = 0; pos < strAll.size();) {
    size_t end = strAll.find('\n', pos);
    if (end == std::string::npos) end = strAll.size();
    std::string_view line(strAll.data() + pos, end - pos);
    pos = end + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    size_t c1 = line.find(':');
    size_t c2 = c1 == std::string_view::npos ? c1 : line.find(':', c1 + 1);
    if (line.empty() || line[0] == '#' || c2 == std::string_view::npos) continue;
    std::string_view first = line.substr(0, c1);
    if (line.find(':', c2 + 1) != std::string_view::npos) {  // [DOMAIN\]user:uid:LM hash:NT hash:...
      size_t bs = first.find('\\');
      if (bs == std::string_view::npos) pView->bEveryDomain = true;
      else pView->mapDomains.try_emplace(UpperKey(FromUtf8(first.substr(0, bs))).Str(), FromUtf8(first.substr(0, bs)));
      strConverted.append(line).append("\n");
      continue;
    }
    // DOMAIN:user:password, written out in the Samba format.
    pView->mapDomains.try_emplace(UpperKey(FromUtf8(first)).Str(), FromUtf8(first));
    CString strPassword = FromUtf8(line.substr(c2 + 1));
    char szHash[33];
    NtPasswordHashHex(strPassword.GetString(), static_cast<size_t>(strPassword.GetLength()), szHash);
    strPassword.Wipe();
    for (char& ch : szHash) ch = static_cast<char>(ch >= 'a' && ch <= 'f' ? ch - 'a' + 'A' : ch);
    strConverted.append(first).append("\\").append(line.substr(c1 + 1, c2 - c1 - 1));
    strConverted.append(":0:NO PASSWORD*********************:").append(szHash, 32).append(":[U          ]:LCT-00000000:\n");
    SecureZero(szHash, sizeof szHash);
    bClearText = true;
  }
  if (bClearText) pView->pCopy = MakeMemoryFile(strConverted);
  WipeString(strAll);
  WipeString(strConverted);
  return pView;
}

struct CUserFileKey {
  std::string strPath;
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = -1;
  struct timespec mtime {};
  struct timespec ctime {};
  bool operator==(const CUserFileKey& o) const {
    return strPath == o.strPath && dev == o.dev && ino == o.ino && size == o.size &&
           mtime.tv_sec == o.mtime.tv_sec && mtime.tv_nsec == o.mtime.tv_nsec && ctime.tv_sec == o.ctime.tv_sec &&
           ctime.tv_nsec == o.ctime.tv_nsec;
  }
};
std::mutex g_userFileLock;
CUserFileKey g_userFileKey;
std::shared_ptr<const CUserFileView> g_userFileView;

// The view of the file at strPath as it is now; nullptr when it cannot be
// read (then nobody answers for any domain, and the mechanism fails on it as
// it would).
// A file whose status is the one the view was made from is not opened
// again: a change of its contents, its permissions or the file itself
// changes the status (the change time at the least).
std::shared_ptr<const CUserFileView> UserFileView(const std::string& strPath) {
  struct stat now {};
  if (stat(strPath.c_str(), &now) == 0) {
    CUserFileKey key{strPath, now.st_dev, now.st_ino, now.st_size, now.st_mtim, now.st_ctim};
    std::lock_guard<std::mutex> guard(g_userFileLock);
    if (g_userFileView && key == g_userFileKey) return g_userFileView;
  }
  int fd = open(strPath.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return nullptr;
  std::shared_ptr<const CUserFileView> pView;
  struct stat st {};
  if (fstat(fd, &st) == 0) {
    CUserFileKey key{strPath, st.st_dev, st.st_ino, st.st_size, st.st_mtim, st.st_ctim};
    std::lock_guard<std::mutex> guard(g_userFileLock);
    if (!(key == g_userFileKey) || !g_userFileView) {
      g_userFileView = ParseUserFile(fd);
      g_userFileKey = key;
    }
    pView = g_userFileView;
  }
  close(fd);
  return pView;
}

// Whether the file answers for the domain; *pSpelling gets the domain as
// the file writes it, when it names it.
bool UserFileKnowsDomain(const std::string& strPath, const CString& strDomain, CString* pSpelling = nullptr) {
  std::shared_ptr<const CUserFileView> pView = UserFileView(strPath);
  if (!pView) return false;
  auto it = pView->mapDomains.find(UpperKey(strDomain).Str());
  if (it == pView->mapDomains.end()) return pView->bEveryDomain;
  if (pSpelling) *pSpelling = it->second;
  return true;
}

// The file the mechanism is to read in place of strPath: the copy, or the
// file itself (also when LM hashes are wanted, which only the mechanism
// makes).
std::shared_ptr<CUserFileCopy> UserFileForMechanism(const std::string& strPath) {
  const char* pszLevel = std::getenv("LM_COMPAT_LEVEL");
  if (pszLevel && std::atoi(pszLevel) < 3) return nullptr;
  std::shared_ptr<const CUserFileView> pView = UserFileView(strPath);
  return pView ? pView->pCopy : nullptr;
}

// --- Handles ---------------------------------------------------------------

constexpr std::uintptr_t kCredentialTag = 0x4E544C4D43524544;  // "NTLMCRED"
constexpr std::uintptr_t kContextTag = 0x4E544C4D43545854;     // "NTLMCTXT"

struct CCredential {
  const CGssApi* pApi;
  bool bInbound;
  gss_cred_id_t hCred = nullptr;
  gss_name_t hTarget = nullptr;  // outbound: the name the context is made for
  std::string strUserFile;       // inbound: the user file verified against
  std::shared_ptr<CUserFileCopy> pUserFileCopy;  // inbound: what the mechanism reads in its place
};

struct CContext {
  const CGssApi* pApi;
  gss_ctx_id_t hContext = nullptr;
};

CCredential* CredentialOf(PCredHandle ph) {
  if (!ph || ph->dwUpper != kCredentialTag || !ph->dwLower) return nullptr;
  return reinterpret_cast<CCredential*>(ph->dwLower);
}

CContext* ContextOf(PCtxtHandle ph) {
  if (!ph || ph->dwUpper != kContextTag || !ph->dwLower) return nullptr;
  return reinterpret_cast<CContext*>(ph->dwLower);
}

void ReleaseCredential(CCredential* pCred) {
  OM_uint32 minor = 0;
  if (pCred->hCred) pCred->pApi->release_cred(&minor, &pCred->hCred);
  if (pCred->hTarget) pCred->pApi->release_name(&minor, &pCred->hTarget);
  delete pCred;
}

// --- Status mapping ----------------------------------------------------------

SECURITY_STATUS MapGssFailure(OM_uint32 major) {
  if (major & kGssCallingErrorMask) return SEC_E_INTERNAL_ERROR;
  switch (major & kGssRoutineErrorMask) {
    case GSS_S_BAD_MECH:
    case GSS_S_UNAVAILABLE: return SEC_E_SECPKG_NOT_FOUND;
    case GSS_S_NO_CRED: return SEC_E_NO_CREDENTIALS;
    case GSS_S_BAD_NAME:
    case GSS_S_BAD_NAMETYPE:
    case GSS_S_DEFECTIVE_CREDENTIAL:
    case GSS_S_CREDENTIALS_EXPIRED: return SEC_E_UNKNOWN_CREDENTIALS;
    case GSS_S_NO_CONTEXT: return SEC_E_INVALID_HANDLE;
    case GSS_S_DEFECTIVE_TOKEN:
    case GSS_S_BAD_SIG: return SEC_E_INVALID_TOKEN;
    default: return SEC_E_INTERNAL_ERROR;
  }
}

// The domain named in an NTLM AUTHENTICATE message (the client's third
// token): its DomainNameFields at offset 28, in UTF-16LE when the negotiated
// flags (offset 60) have NTLMSSP_NEGOTIATE_UNICODE, else in the OEM code
// page. False when the token is no such message or its fields lie outside it.
bool AuthenticateMessageDomain(const unsigned char* p, size_t n, CString& strDomain) {
  auto u16 = [p](size_t at) { return static_cast<std::uint32_t>(p[at] | (p[at + 1] << 8)); };
  auto u32 = [&u16](size_t at) { return u16(at) | (u16(at + 2) << 16); };
  if (n < 64 || std::memcmp(p, "NTLMSSP", 8) != 0 || u32(8) != 3) return false;
  size_t len = u16(28), off = u32(32);
  if (off > n || len > n - off) return false;
  const unsigned char* d = p + off;
  if (u32(60) & 0x00000001) {
    std::u16string text(len / 2, u'\0');
    for (size_t i = 0; i < text.size(); ++i) text[i] = static_cast<char16_t>(d[2 * i] | (d[2 * i + 1] << 8));
    strDomain = CString(std::move(text));
  } else {
    strDomain = FromAnsi(std::string_view(reinterpret_cast<const char*>(d), len));
  }
  return true;
}

// winbind's client library, loaded at the first need; it stays loaded.
// Only the parts of its C binding used here are declared.
struct CWbcAuthUserParams {
  const char* account_name;
  const char* domain_name;
  const char* workstation_name;
  std::uint32_t flags;
  std::uint32_t parameter_control;
  int level;  // 1: plain text
  union {
    const char* plaintext;
    unsigned char reserved[48];
  } password;
};
struct CWbcAuthErrorInfo {
  std::uint32_t nt_status;
  char* nt_string;
  std::int32_t pam_error;
  char* display_string;
  std::uint8_t authoritative;
};
constexpr int kWbcSuccess = 0;
constexpr int kWbcAuthError = 10;
constexpr int kWbcAuthUserLevelPlain = 1;
// What winbind's requests hold of a name and a password (fixed fields of 256
// bytes); a longer text would be cut short.
constexpr size_t kWinbindFieldBytes = 255;

struct CWinbind {
  void* (*ctx_create)();
  void (*ctx_free)(void*);
  int (*ctx_ping)(void*);
  int (*ctx_domain_info)(void*, const char*, void**);
  int (*ctx_authenticate_user_ex)(void*, const CWbcAuthUserParams*, void**, CWbcAuthErrorInfo**);
  void (*free_memory)(void*);
  bool bLoaded = false;
};

const CWinbind& Winbind() {
  static const CWinbind wb = [] {
    CWinbind w{};
    void* h = dlopen("libwbclient.so.0", RTLD_NOW | RTLD_LOCAL);
    w.bLoaded = h && Resolve(h, "wbcCtxCreate", w.ctx_create) && Resolve(h, "wbcCtxFree", w.ctx_free) &&
                Resolve(h, "wbcCtxPing", w.ctx_ping) && Resolve(h, "wbcCtxDomainInfo", w.ctx_domain_info) &&
                Resolve(h, "wbcCtxAuthenticateUserEx", w.ctx_authenticate_user_ex) &&
                Resolve(h, "wbcFreeMemory", w.free_memory);
    return w;
  }();
  return wb;
}

// Whether winbind, asked through ctx, knows the domain.
bool DomainKnown(const CWinbind& wb, void* ctx, const CString& strDomain) {
  void* pInfo = nullptr;
  bool bKnown = wb.ctx_domain_info(ctx, ToUtf8(strDomain).c_str(), &pInfo) == kWbcSuccess;
  if (pInfo) wb.free_memory(pInfo);
  return bKnown;
}

// Whether winbind answers, and knows the domain. The mechanism reports every
// failure of winbind alike, a wrong password as much as a daemon that is not
// running, so the acceptor asks winbind itself.
bool WinbindKnowsDomain(const CString& strDomain) {
  const CWinbind& wb = Winbind();
  if (!wb.bLoaded) return false;
  std::lock_guard<std::mutex> guard(g_winbindLock);
  void* ctx = wb.ctx_create();
  if (!ctx) return false;
  bool bKnown = wb.ctx_ping(ctx) == kWbcSuccess && DomainKnown(wb, ctx, strDomain);
  wb.ctx_free(ctx);
  return bKnown;
}

// The status of a failed verdict on the client's AUTHENTICATE message. The
// mechanism reports errno values as minor statuses: EINVAL when the answer
// does not match the user's hash (a wrong password), ENOENT when the user
// file has no entry for the user, EACCES when winbind refused or could not be
// reached. SSPI tells a logon that was denied from a domain nobody answers
// for, so the last two are settled by asking the user file or winbind about
// the client's domain.
SECURITY_STATUS MapAcceptFailure(OM_uint32 major, OM_uint32 minor, const CCredential& cred,
                                 const unsigned char* pToken, size_t nToken) {
  CString strDomain;
  if ((major & kGssRoutineErrorMask) != GSS_S_FAILURE || !AuthenticateMessageDomain(pToken, nToken, strDomain)) {
    return MapGssFailure(major);
  }
  switch (minor) {
    case EINVAL: return SEC_E_LOGON_DENIED;
    case ENOENT:
      if (cred.strUserFile.empty()) return SEC_E_LOGON_DENIED;
      return UserFileKnowsDomain(cred.strUserFile, strDomain) ? SEC_E_LOGON_DENIED
                                                              : SEC_E_NO_AUTHENTICATING_AUTHORITY;
    case EACCES:
      return WinbindKnowsDomain(strDomain) ? SEC_E_LOGON_DENIED : SEC_E_NO_AUTHENTICATING_AUTHORITY;
    default: return MapGssFailure(major);
  }
}

// --- Tokens -------------------------------------------------------------------

// The single token buffer of a descriptor, or nullptr.
SecBuffer* TokenBuffer(PSecBufferDesc pDesc) {
  if (!pDesc || !pDesc->pBuffers) return nullptr;
  for (ULONG i = 0; i < pDesc->cBuffers; ++i) {
    if ((pDesc->pBuffers[i].BufferType & 0x0FFFFFFF) == SECBUFFER_TOKEN) return &pDesc->pBuffers[i];
  }
  return nullptr;
}

// Copies the library's output token into the caller's buffer and releases
// (and wipes) the library's copy.
SECURITY_STATUS DeliverToken(const CGssApi& api, gss_buffer_desc& out, PSecBufferDesc pOutput) {
  SECURITY_STATUS status = SEC_E_OK;
  SecBuffer* pOut = TokenBuffer(pOutput);
  if (out.length > 0) {
    if (!pOut || !pOut->pvBuffer || pOut->cbBuffer < out.length) {
      status = SEC_E_BUFFER_TOO_SMALL;
    } else {
      std::memcpy(pOut->pvBuffer, out.value, out.length);
      pOut->cbBuffer = static_cast<ULONG>(out.length);
    }
    SecureZero(out.value, out.length);
  } else if (pOut) {
    pOut->cbBuffer = 0;
  }
  OM_uint32 minor = 0;
  if (out.value) api.release_buffer(&minor, &out);
  return status;
}

bool IsNtlmPackage(const SEC_WCHAR* pszPackage) {
  return pszPackage && CString(pszPackage).CompareNoCase(u"NTLM") == 0;
}

bool ImportName(const CGssApi& api, const std::string& strName, gss_OID type, gss_name_t& hName, OM_uint32& major) {
  gss_buffer_desc buf{strName.size(), const_cast<char*>(strName.data())};
  OM_uint32 minor = 0;
  major = api.import_name(&minor, &buf, type, &hName);
  return major == GSS_S_COMPLETE;
}

// The user's name as the mechanism imports it, "DOMAIN\user" in UTF-8, and
// the NT hash of the password, from either form of the identity.
bool ReadIdentity(const void* pAuthData, std::string& strName, char (&szHash)[33]) {
  const auto* pA = static_cast<const SEC_WINNT_AUTH_IDENTITY_A*>(pAuthData);
  CString strUser, strDomain, strPassword;
  if (pA->Flags == SEC_WINNT_AUTH_IDENTITY_ANSI) {
    auto text = [](const unsigned char* p, ULONG n) {
      return p ? FromAnsi(std::string_view(reinterpret_cast<const char*>(p), n)) : CString();
    };
    strUser = text(pA->User, pA->UserLength);
    strDomain = text(pA->Domain, pA->DomainLength);
    strPassword = text(pA->Password, pA->PasswordLength);
  } else if (pA->Flags == SEC_WINNT_AUTH_IDENTITY_UNICODE) {
    const auto* pW = static_cast<const SEC_WINNT_AUTH_IDENTITY_W*>(pAuthData);
    auto text = [](const char16_t* p, ULONG n) { return p ? CString(p, static_cast<int>(n)) : CString(); };
    strUser = text(pW->User, pW->UserLength);
    strDomain = text(pW->Domain, pW->DomainLength);
    strPassword = text(pW->Password, pW->PasswordLength);
  } else {
    return false;
  }
  // Windows' domains take their names in any case. The mechanism's answer
  // binds the domain as the client spells it, and its acceptor checks it
  // against the user file's spelling, so the client speaks for the domain as
  // the user file writes it.
  const char* pszUserFile = std::getenv("NTLM_USER_FILE");
  if (pszUserFile && *pszUserFile && !strDomain.IsEmpty()) UserFileKnowsDomain(pszUserFile, strDomain, &strDomain);
  strName = strDomain.IsEmpty() ? ToUtf8(strUser) : ToUtf8(strDomain + u"\\" + strUser);
  NtPasswordHashHex(strPassword.GetString(), static_cast<size_t>(strPassword.GetLength()), szHash);
  strPassword.Wipe();
  return true;
}

SECURITY_STATUS AcquireOutbound(const CGssApi& api, void* pAuthData, CCredential& cred) {
  if (!pAuthData) return SEC_E_NO_CREDENTIALS;
  std::string strName;
  char szHash[33];
  if (!ReadIdentity(pAuthData, strName, szHash)) return SEC_E_UNKNOWN_CREDENTIALS;
  OM_uint32 major = 0, minor = 0;
  gss_name_t hUser = nullptr;
  SECURITY_STATUS status = SEC_E_OK;
  if (!ImportName(api, strName, &g_ntUserName, hUser, major) ||
      !ImportName(api, kServiceName, &g_ntHostBased, cred.hTarget, major)) {
    status = SEC_E_UNKNOWN_CREDENTIALS;
  } else {
    gss_key_value_element_desc element{"ntlmssp_nthash", szHash};
    gss_key_value_set_desc store{1, &element};
    std::lock_guard<std::mutex> guard(g_winbindLock);
    major = api.acquire_cred_from(&minor, hUser, GSS_C_INDEFINITE, &g_ntlmOidSet, GSS_C_INITIATE, &store,
                                  &cred.hCred, nullptr, nullptr);
    if (major != GSS_S_COMPLETE) status = MapGssFailure(major);
  }
  SecureZero(szHash, sizeof szHash);
  if (hUser) api.release_name(&minor, &hUser);
  return status;
}

SECURITY_STATUS AcquireInbound(const CGssApi& api, CCredential& cred) {
  // The acceptor is named even where SSPI has no name for it: without one
  // this version of the mechanism makes up an empty name and leaks it at
  // every acquisition.
  OM_uint32 major = 0, minor = 0;
  gss_name_t hService = nullptr;
  if (!ImportName(api, kServiceName, &g_ntHostBased, hService, major)) return SEC_E_INTERNAL_ERROR;
  const char* pszFile = std::getenv("NTLM_USER_FILE");
  if (!pszFile || !*pszFile) {
    // The mechanism's own acceptor: it verifies through winbind.
    std::lock_guard<std::mutex> guard(g_winbindLock);
    major = api.acquire_cred_from(&minor, hService, GSS_C_INDEFINITE, &g_ntlmOidSet, GSS_C_ACCEPT, nullptr,
                                  &cred.hCred, nullptr, nullptr);
  } else {
    cred.strUserFile = pszFile;
    cred.pUserFileCopy = UserFileForMechanism(cred.strUserFile);
    const std::string& strKeyFile = cred.pUserFileCopy ? cred.pUserFileCopy->strPath : cred.strUserFile;
    gss_key_value_element_desc element{"ntlmssp_keyfile", strKeyFile.c_str()};
    gss_key_value_set_desc store{1, &element};
    std::lock_guard<std::mutex> guard(g_winbindLock);
    major = api.acquire_cred_from(&minor, hService, GSS_C_INDEFINITE, &g_ntlmOidSet, GSS_C_ACCEPT, &store,
                                  &cred.hCred, nullptr, nullptr);
  }
  api.release_name(&minor, &hService);
  return major == GSS_S_COMPLETE ? SEC_E_OK : MapGssFailure(major);
}

// --- The entry points ----------------------------------------------------------

struct CPackageInfo {
  SecPkgInfoW info;  // first, so that the block is freed through its address
  char16_t szName[5];
  char16_t szComment[32];
};

SECURITY_STATUS QuerySecurityPackageInfoW(SEC_WCHAR* pszPackageName, PSecPkgInfoW* ppPackageInfo) {
  if (!ppPackageInfo) return SEC_E_INTERNAL_ERROR;
  *ppPackageInfo = nullptr;
  const CGssApi* pApi = g_activeApi.load();
  if (!pApi || !IsNtlmPackage(pszPackageName)) return SEC_E_SECPKG_NOT_FOUND;
  // The package exists when the library offers the NTLMSSP mechanism.
  OM_uint32 minor = 0;
  gss_OID_set pMechs = nullptr;
  bool bFound = pApi->bNtlmSeen.load();
  if (!bFound && pApi->indicate_mechs(&minor, &pMechs) == GSS_S_COMPLETE && pMechs) {
    for (size_t i = 0; i < pMechs->count && !bFound; ++i) {
      const gss_OID_desc& oid = pMechs->elements[i];
      bFound = oid.length == g_ntlmOid.length && std::memcmp(oid.elements, g_ntlmOid.elements, oid.length) == 0;
    }
    pApi->release_oid_set(&minor, &pMechs);
  }
  if (!bFound) return SEC_E_SECPKG_NOT_FOUND;
  pApi->bNtlmSeen.store(true);
  auto* p = new (std::nothrow) CPackageInfo{};
  if (!p) return SEC_E_INSUFFICIENT_MEMORY;
  std::char_traits<char16_t>::copy(p->szName, u"NTLM", 5);
  std::char_traits<char16_t>::copy(p->szComment, u"NTLM Security Package", 22);
  p->info.fCapabilities = 0x00082B37;
  p->info.wVersion = 1;
  p->info.wRPCID = 10;
  p->info.cbMaxToken = 2888;  // what the Windows package reports
  p->info.Name = p->szName;
  p->info.Comment = p->szComment;
  *ppPackageInfo = &p->info;
  return SEC_E_OK;
}

SECURITY_STATUS FreeContextBuffer(void* pvContextBuffer) {
  delete reinterpret_cast<CPackageInfo*>(pvContextBuffer);
  return SEC_E_OK;
}

SECURITY_STATUS AcquireCredentialsHandleW(SEC_WCHAR*, SEC_WCHAR* pszPackage, ULONG fCredentialUse, void*,
                                          void* pAuthData, void*, void*, PCredHandle phCredential,
                                          PTimeStamp ptsExpiry) {
  const CGssApi* pApi = g_activeApi.load();
  if (!phCredential) return SEC_E_INTERNAL_ERROR;
  if (!pApi || !IsNtlmPackage(pszPackage)) return SEC_E_SECPKG_NOT_FOUND;
  if (fCredentialUse != SECPKG_CRED_INBOUND && fCredentialUse != SECPKG_CRED_OUTBOUND) {
    return SEC_E_UNSUPPORTED_FUNCTION;
  }
  auto* pCred = new CCredential{pApi, fCredentialUse == SECPKG_CRED_INBOUND};
  SECURITY_STATUS status = pCred->bInbound ? AcquireInbound(*pApi, *pCred) : AcquireOutbound(*pApi, pAuthData, *pCred);
  if (status != SEC_E_OK) {
    ReleaseCredential(pCred);
    return status;
  }
  phCredential->dwLower = reinterpret_cast<std::uintptr_t>(pCred);
  phCredential->dwUpper = kCredentialTag;
  if (ptsExpiry) *ptsExpiry = TimeStamp{0xFFFFFFFF, 0x7FFFFFFF};
  return SEC_E_OK;
}

SECURITY_STATUS FreeCredentialsHandle(PCredHandle phCredential) {
  CCredential* pCred = CredentialOf(phCredential);
  if (!pCred) return SEC_E_INVALID_HANDLE;
  ReleaseCredential(pCred);
  phCredential->dwLower = phCredential->dwUpper = 0;
  return SEC_E_OK;
}

// The context of a step: the caller's existing one, or a new one on the
// first step (handed out only when the step succeeds).
CContext* StepContext(const CCredential& cred, PCtxtHandle phContext, bool& bNew) {
  bNew = phContext == nullptr;
  if (!bNew) return ContextOf(phContext);
  return new CContext{cred.pApi};
}

SECURITY_STATUS FinishStep(CContext* pCtx, bool bNew, SECURITY_STATUS status, PCtxtHandle phNewContext) {
  if (status < 0) {
    if (bNew) {
      OM_uint32 minor = 0;
      if (pCtx->hContext) pCtx->pApi->delete_sec_context(&minor, &pCtx->hContext, nullptr);
      delete pCtx;
    }
    return status;
  }
  if (phNewContext) {
    phNewContext->dwLower = reinterpret_cast<std::uintptr_t>(pCtx);
    phNewContext->dwUpper = kContextTag;
  }
  return status;
}

gss_buffer_desc InputToken(PSecBufferDesc pInput) {
  SecBuffer* pIn = TokenBuffer(pInput);
  if (!pIn || !pIn->pvBuffer) return gss_buffer_desc{0, nullptr};
  return gss_buffer_desc{pIn->cbBuffer, pIn->pvBuffer};
}

SECURITY_STATUS InitializeSecurityContextW(PCredHandle phCredential, PCtxtHandle phContext, SEC_WCHAR*, ULONG,
                                           ULONG, ULONG, PSecBufferDesc pInput, ULONG, PCtxtHandle phNewContext,
                                           PSecBufferDesc pOutput, ULONG* pfContextAttr, PTimeStamp ptsExpiry) {
  CCredential* pCred = CredentialOf(phCredential);
  if (!pCred || pCred->bInbound) return SEC_E_INVALID_HANDLE;
  bool bNew = false;
  CContext* pCtx = StepContext(*pCred, phContext, bNew);
  if (!pCtx) return SEC_E_INVALID_HANDLE;
  const CGssApi& api = *pCtx->pApi;
  gss_buffer_desc in = InputToken(pInput), out{0, nullptr};
  OM_uint32 minor = 0, flags = 0;
  std::unique_lock<std::mutex> guard(g_winbindLock);
  OM_uint32 major = api.init_sec_context(&minor, pCred->hCred, &pCtx->hContext, pCred->hTarget, &g_ntlmOid, 0,
                                         GSS_C_INDEFINITE, nullptr, in.length ? &in : nullptr, nullptr, &out,
                                         &flags, nullptr);
  guard.unlock();
  SECURITY_STATUS status = DeliverToken(api, out, pOutput);
  if (major != GSS_S_COMPLETE && major != GSS_S_CONTINUE_NEEDED) status = MapGssFailure(major);
  else if (status == SEC_E_OK && major == GSS_S_CONTINUE_NEEDED) status = SEC_I_CONTINUE_NEEDED;
  if (pfContextAttr) *pfContextAttr = 0;
  if (ptsExpiry) *ptsExpiry = TimeStamp{0xFFFFFFFF, 0x7FFFFFFF};
  return FinishStep(pCtx, bNew, status, phNewContext);
}

SECURITY_STATUS AcceptSecurityContext(PCredHandle phCredential, PCtxtHandle phContext, PSecBufferDesc pInput,
                                      ULONG, ULONG, PCtxtHandle phNewContext, PSecBufferDesc pOutput,
                                      ULONG* pfContextAttr, PTimeStamp ptsExpiry) {
  CCredential* pCred = CredentialOf(phCredential);
  if (!pCred || !pCred->bInbound) return SEC_E_INVALID_HANDLE;
  gss_buffer_desc in = InputToken(pInput);
  if (!in.length) return SEC_E_INVALID_TOKEN;
  bool bNew = false;
  CContext* pCtx = StepContext(*pCred, phContext, bNew);
  if (!pCtx) return SEC_E_INVALID_HANDLE;
  const CGssApi& api = *pCtx->pApi;
  gss_buffer_desc out{0, nullptr};
  OM_uint32 minor = 0, flags = 0;
  std::unique_lock<std::mutex> guard(g_winbindLock);
  OM_uint32 major = api.accept_sec_context(&minor, &pCtx->hContext, pCred->hCred, &in, nullptr, nullptr, nullptr,
                                           &out, &flags, nullptr, nullptr);
  guard.unlock();
  SECURITY_STATUS status = DeliverToken(api, out, pOutput);
  if (major != GSS_S_COMPLETE && major != GSS_S_CONTINUE_NEEDED) {
    status = MapAcceptFailure(major, minor, *pCred, static_cast<const unsigned char*>(in.value), in.length);
  } else if (status == SEC_E_OK && major == GSS_S_CONTINUE_NEEDED) {
    status = SEC_I_CONTINUE_NEEDED;
  }
  if (pfContextAttr) *pfContextAttr = 0;
  if (ptsExpiry) *ptsExpiry = TimeStamp{0xFFFFFFFF, 0x7FFFFFFF};
  return FinishStep(pCtx, bNew, status, phNewContext);
}

// NTLM never asks for completion; the entry point exists as it does on
// Windows.
SECURITY_STATUS CompleteAuthToken(PCtxtHandle phContext, PSecBufferDesc) {
  return ContextOf(phContext) ? SEC_E_OK : SEC_E_INVALID_HANDLE;
}

SECURITY_STATUS DeleteSecurityContext(PCtxtHandle phContext) {
  CContext* pCtx = ContextOf(phContext);
  if (!pCtx) return SEC_E_INVALID_HANDLE;
  OM_uint32 minor = 0;
  if (pCtx->hContext) pCtx->pApi->delete_sec_context(&minor, &pCtx->hContext, nullptr);
  delete pCtx;
  phContext->dwLower = phContext->dwUpper = 0;
  return SEC_E_OK;
}

template <typename T>
FARPROC Export(T pfn) {
  return reinterpret_cast<FARPROC>(pfn);
}

const CLibraryExport kSecurityExports[] = {
    {"AcceptSecurityContext", Export(&AcceptSecurityContext)},
    {"AcquireCredentialsHandleW", Export(&AcquireCredentialsHandleW)},
    {"CompleteAuthToken", Export(&CompleteAuthToken)},
    {"DeleteSecurityContext", Export(&DeleteSecurityContext)},
    {"FreeContextBuffer", Export(&FreeContextBuffer)},
    {"FreeCredentialsHandle", Export(&FreeCredentialsHandle)},
    {"InitializeSecurityContextW", Export(&InitializeSecurityContextW)},
    {"QuerySecurityPackageInfoW", Export(&QuerySecurityPackageInfoW)},
    {nullptr, nullptr},
};

// --- MD4 (RFC 1320), for the NT hash -------------------------------------------

std::uint32_t Rotl(std::uint32_t x, int s) { return (x << s) | (x >> (32 - s)); }

void Md4Block(std::uint32_t (&h)[4], const unsigned char* p) {
  std::uint32_t x[16];
  for (int i = 0; i < 16; ++i) {
    x[i] = static_cast<std::uint32_t>(p[4 * i]) | (static_cast<std::uint32_t>(p[4 * i + 1]) << 8) |
           (static_cast<std::uint32_t>(p[4 * i + 2]) << 16) | (static_cast<std::uint32_t>(p[4 * i + 3]) << 24);
  }
  std::uint32_t a = h[0], b = h[1], c = h[2], d = h[3];
  auto f = [](std::uint32_t u, std::uint32_t v, std::uint32_t w) { return (u & v) | (~u & w); };
  auto g = [](std::uint32_t u, std::uint32_t v, std::uint32_t w) { return (u & v) | (u & w) | (v & w); };
  auto hh = [](std::uint32_t u, std::uint32_t v, std::uint32_t w) { return u ^ v ^ w; };
  static const int s1[4] = {3, 7, 11, 19}, s2[4] = {3, 5, 9, 13}, s3[4] = {3, 9, 11, 15};
  static const int kOrder3[16] = {0, 8, 4, 12, 2, 10, 6, 14, 1, 9, 5, 13, 3, 11, 7, 15};
  for (int i = 0; i < 16; ++i) {
    std::uint32_t t = Rotl(a + f(b, c, d) + x[i], s1[i % 4]);
    a = d; d = c; c = b; b = t;
  }
  for (int i = 0; i < 16; ++i) {
    int k = i / 4 + 4 * (i % 4);
    std::uint32_t t = Rotl(a + g(b, c, d) + x[k] + 0x5A827999u, s2[i % 4]);
    a = d; d = c; c = b; b = t;
  }
  for (int i = 0; i < 16; ++i) {
    std::uint32_t t = Rotl(a + hh(b, c, d) + x[kOrder3[i]] + 0x6ED9EBA1u, s3[i % 4]);
    a = d; d = c; c = b; b = t;
  }
  h[0] += a; h[1] += b; h[2] += c; h[3] += d;
  SecureZero(x, sizeof x);
}

}  // namespace

const CLibraryStandIn g_securityLibrary = {u"secur32.dll", &OpenSecurityLibrary, kSecurityExports};
const CLibraryStandIn g_securityLibraryNT4 = {u"security.dll", &OpenSecurityLibrary, kSecurityExports};

DomainLogonResult LogonToDomain(const CString& strDomain, const CString& strUserName, const CString& strPassword,
                                DWORD& dwNtStatus) {
  dwNtStatus = 0;
  const char* pszUserFile = std::getenv("NTLM_USER_FILE");
  if (pszUserFile && *pszUserFile) return DomainLogonResult::kNotAvailable;
  const CWinbind& wb = Winbind();
  if (!wb.bLoaded) return DomainLogonResult::kNotAvailable;
  const std::string strDomain8 = ToUtf8(strDomain), strUser8 = ToUtf8(strUserName);
  std::string strPassword8 = ToUtf8(strPassword);
  struct CWipe {
    std::string& s;
    ~CWipe() { WipeString(s); }
  } wipe{strPassword8};
  if (strPassword8.size() > kWinbindFieldBytes || strDomain8.size() + 1 + strUser8.size() > kWinbindFieldBytes ||
      strPassword8.find('\0') != std::string::npos || strUser8.find('\0') != std::string::npos ||
      strDomain8.find('\0') != std::string::npos) {
    return DomainLogonResult::kNotAvailable;
  }
  std::lock_guard<std::mutex> guard(g_winbindLock);
  void* ctx = wb.ctx_create();
  if (!ctx) return DomainLogonResult::kNoDomain;
  CWbcAuthUserParams params{};
  params.account_name = strUser8.c_str();
  params.domain_name = strDomain8.c_str();
  params.level = kWbcAuthUserLevelPlain;
  params.password.plaintext = strPassword8.c_str();
  void* pInfo = nullptr;
  CWbcAuthErrorInfo* pError = nullptr;
  const int nErr = wb.ctx_authenticate_user_ex(ctx, &params, &pInfo, &pError);
  if (pInfo) wb.free_memory(pInfo);
  DomainLogonResult result = DomainLogonResult::kAnswered;
  if (nErr == kWbcAuthError && pError) {
    dwNtStatus = pError->nt_status;
    // A name the domain does not have, or a status that is not the
    // account's: whether anybody answers for the domain at all decides.
    const bool bAccount = dwNtStatus == STATUS_WRONG_PASSWORD || dwNtStatus == STATUS_PASSWORD_EXPIRED ||
                          dwNtStatus == STATUS_ACCOUNT_DISABLED || dwNtStatus == STATUS_ACCOUNT_EXPIRED ||
                          dwNtStatus == STATUS_PASSWORD_MUST_CHANGE || dwNtStatus == STATUS_ACCOUNT_LOCKED_OUT;
    if (!bAccount && !DomainKnown(wb, ctx, strDomain)) result = DomainLogonResult::kNoDomain;
  } else if (nErr != kWbcSuccess) {
    // winbind is not running, does not know the domain, or did not answer.
    result = DomainLogonResult::kNoDomain;
  }
  if (pError) wb.free_memory(pError);
  wb.ctx_free(ctx);
  return result;
}

void NtPasswordHashHex(const char16_t* pszPassword, size_t nLength, char (&szHex)[33]) {
  std::uint32_t h[4] = {0x67452301u, 0xEFCDAB89u, 0x98BADCFEu, 0x10325476u};
  unsigned char block[64];
  size_t nBytes = 2 * nLength, used = 0;
  auto byteAt = [pszPassword](size_t i) {
    char16_t ch = pszPassword[i / 2];
    return static_cast<unsigned char>(i % 2 ? ch >> 8 : ch & 0xFF);
  };
  // Whole blocks, then the last one or two with the padding and the length.
  for (; nBytes - used >= 64; used += 64) {
    for (size_t i = 0; i < 64; ++i) block[i] = byteAt(used + i);
    Md4Block(h, block);
  }
  size_t rest = nBytes - used;
  std::memset(block, 0, sizeof block);
  for (size_t i = 0; i < rest; ++i) block[i] = byteAt(used + i);
  block[rest] = 0x80;
  if (rest >= 56) {
    Md4Block(h, block);
    std::memset(block, 0, sizeof block);
  }
  std::uint64_t bits = static_cast<std::uint64_t>(nBytes) * 8;
  for (int i = 0; i < 8; ++i) block[56 + i] = static_cast<unsigned char>(bits >> (8 * i));
  Md4Block(h, block);
  static const char kHex[] = "0123456789abcdef";
  for (int i = 0; i < 16; ++i) {
    unsigned v = (h[i / 4] >> (8 * (i % 4))) & 0xFF;
    szHex[2 * i] = kHex[v >> 4];
    szHex[2 * i + 1] = kHex[v & 0xF];
  }
  szHex[32] = '\0';
  SecureZero(block, sizeof block);
  SecureZero(h, sizeof h);
}

// --- Access tokens, privileges, version ------------------------------------------

struct CAccessToken {
  DWORD dwAccess;
};
struct CProcess {};

HPROCESS GetCurrentProcess() {
  static CProcess self;
  return &self;
}

BOOL OpenProcessToken(HPROCESS hProcess, DWORD dwDesiredAccess, HTOKEN* phToken) {
  if (!hProcess || !phToken) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  *phToken = new CAccessToken{dwDesiredAccess};
  return TRUE;
}

BOOL LookupPrivilegeValueW(LPCWSTR, LPCWSTR pszName, LUID* pLuid) {
  // The privileges of a Windows system, numbered as Windows numbers them.
  static const char16_t* const kPrivileges[] = {
      u"SeCreateTokenPrivilege", u"SeAssignPrimaryTokenPrivilege", u"SeLockMemoryPrivilege",
      u"SeIncreaseQuotaPrivilege", u"SeMachineAccountPrivilege", u"SeTcbPrivilege",
      u"SeSecurityPrivilege", u"SeTakeOwnershipPrivilege", u"SeLoadDriverPrivilege",
      u"SeSystemProfilePrivilege", u"SeSystemtimePrivilege", u"SeProfileSingleProcessPrivilege",
      u"SeIncreaseBasePriorityPrivilege", u"SeCreatePagefilePrivilege", u"SeCreatePermanentPrivilege",
      u"SeBackupPrivilege", u"SeRestorePrivilege", u"SeShutdownPrivilege", u"SeDebugPrivilege",
      u"SeAuditPrivilege", u"SeSystemEnvironmentPrivilege", u"SeChangeNotifyPrivilege",
      u"SeRemoteShutdownPrivilege"};
  if (!pszName || !pLuid) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  for (size_t i = 0; i < sizeof kPrivileges / sizeof kPrivileges[0]; ++i) {
    if (CString(pszName).CompareNoCase(kPrivileges[i]) == 0) {
      *pLuid = LUID{static_cast<DWORD>(i + 2), 0};
      return TRUE;
    }
  }
  SetLastError(ERROR_NO_SUCH_PRIVILEGE);
  return FALSE;
}

BOOL AdjustTokenPrivileges(HTOKEN hToken, BOOL, TOKEN_PRIVILEGES* pNewState, DWORD, TOKEN_PRIVILEGES*,
                           DWORD* pdwReturnLength) {
  if (!hToken || !(hToken->dwAccess & TOKEN_ADJUST_PRIVILEGES) || !pNewState) {
    SetLastError(hToken ? ERROR_ACCESS_DENIED : ERROR_INVALID_HANDLE);
    return FALSE;
  }
  if (pdwReturnLength) *pdwReturnLength = 0;
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

BOOL CloseHandle(HTOKEN hToken) {
  if (!hToken) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  delete hToken;
  return TRUE;
}

BOOL GetVersionExW(OSVERSIONINFOW* pInfo) {
  if (!pInfo || pInfo->dwOSVersionInfoSize < sizeof(OSVERSIONINFOW)) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return FALSE;
  }
  pInfo->dwMajorVersion = 10;
  pInfo->dwMinorVersion = 0;
  pInfo->dwBuildNumber = 19045;
  pInfo->dwPlatformId = VER_PLATFORM_WIN32_NT;
  pInfo->szCSDVersion[0] = u'\0';
  return TRUE;
}
