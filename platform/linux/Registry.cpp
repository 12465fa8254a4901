#include "platform/Registry.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/Module.h"
#include "platform/Text.h"

namespace {

// Files larger than this are not registry files of this system; reading them
// whole would only exhaust memory.
constexpr off_t kMaxFileBytes = 64 << 20;
// No single value may grow the file past reason either.
constexpr DWORD kMaxValueBytes = 16u << 20;

// ------------------------------------------------------------ file identity

// What tells one state of the file from another without reading it. The
// store keeps the file it parsed open, so that its inode number cannot be
// handed to a new file while we still compare against it: a rename by
// another writer always shows as a new inode.
struct CFileId {
  bool bExists = false;
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  timespec mtim{};
  timespec ctim{};

  static CFileId From(const struct stat& st) {
    CFileId id;
    id.bExists = true;
    id.dev = st.st_dev;
    id.ino = st.st_ino;
    id.size = st.st_size;
    id.mtim = st.st_mtim;
    id.ctim = st.st_ctim;
    return id;
  }
  bool operator==(const CFileId& o) const {
    if (bExists != o.bExists) return false;
    if (!bExists) return true;
    return dev == o.dev && ino == o.ino && size == o.size && mtim.tv_sec == o.mtim.tv_sec &&
           mtim.tv_nsec == o.mtim.tv_nsec && ctim.tv_sec == o.ctim.tv_sec && ctim.tv_nsec == o.ctim.tv_nsec;
  }
};

class CFd {
 public:
  CFd() = default;
  explicit CFd(int fd) : m_fd(fd) {}
  ~CFd() { Reset(); }
  CFd(const CFd&) = delete;
  CFd& operator=(const CFd&) = delete;
  CFd(CFd&& o) noexcept : m_fd(std::exchange(o.m_fd, -1)) {}
  CFd& operator=(CFd&& o) noexcept {
    if (this != &o) {
      Reset();
      m_fd = std::exchange(o.m_fd, -1);
    }
    return *this;
  }
  int Get() const { return m_fd; }
  void Reset() {
    if (m_fd >= 0) ::close(m_fd);
    m_fd = -1;
  }

 private:
  int m_fd = -1;
};

bool WriteAll(int fd, const std::string& s) {
  size_t done = 0;
  while (done < s.size()) {
    ssize_t n = ::write(fd, s.data() + done, s.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return true;
}

// ------------------------------------------------------------ the store

struct CSnapshot {
  std::shared_ptr<const CRegTree> tree;  // null when the file cannot be used
  DWORD dwError = ERROR_SUCCESS;
};

class CStore {
 public:
  CSnapshot Read() {
    // Every settings read of every thread comes here. While the file is in
    // the state it was parsed in, a read takes no lock: it compares the
    // file's state with the published one. Only a changed file is dealt
    // with under the lock.
    if (const std::shared_ptr<const CState> state = Current()) {
      struct stat st {};
      const bool bStat = ::stat(state->file.c_str(), &st) == 0;
      const bool bMissing = !bStat && errno == ENOENT;
      if ((bStat || bMissing) && (bStat ? CFileId::From(st) : CFileId()) == state->id) return state->snap;
    }
    CString report;
    CSnapshot s;
    {
      std::lock_guard<std::mutex> g(m_mutex);
      s = ReadLocked(report);
    }
    if (!report.IsEmpty()) Report(report);
    return s;
  }

  // Read-modify-write of the whole file. op changes the tree and says
  // whether it changed anything; only then is the file written.
  template <typename Op>
  LONG Modify(Op&& op) {
    std::lock_guard<std::mutex> w(m_writeMutex);
    std::string file;
    {
      std::lock_guard<std::mutex> g(m_mutex);
      EnsurePath();
      file = m_file;
    }
    // A registry file reached through a symbolic link is replaced where it
    // lies, so that the link stays; the lock lies beside it too, so that
    // processes naming the link and processes naming the file exclude each other.
    // Nothing is written into a folder that others could plant links in.
    if (!UnsafePlace(file).IsEmpty()) return Read().dwError;
    std::string target = ResolveLink(file);
    std::string lockPath = target + ".lock", tmpPath = target + ".tmp";
    // An administrator's write as root must not take the file (or its lock)
    // away from the account the service runs under: the files the store
    // makes itself get the owner of the file they go with. A file it finds
    // (a lock someone else made) keeps its owner; neither is reached through
    // a link.
    struct stat owner {};
    bool bOwner = ::stat(target.c_str(), &owner) == 0;
    bool bLockMade = true;
    CFd lock(::open(lockPath.c_str(), O_RDONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600));
    if (lock.Get() < 0 && errno == EEXIST) {
      bLockMade = false;
      lock = CFd(::open(lockPath.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    }
    if (lock.Get() < 0) return errno == ENOENT ? ERROR_PATH_NOT_FOUND : static_cast<LONG>(ErrnoToWin32(errno));
    struct stat lockStat {};
    if (::fstat(lock.Get(), &lockStat) != 0 || !S_ISREG(lockStat.st_mode)) return ERROR_ACCESS_DENIED;
    if (bOwner && bLockMade) KeepOwner(lock.Get(), owner);
    while (::flock(lock.Get(), LOCK_EX) != 0) {
      if (errno != EINTR) return static_cast<LONG>(ErrnoToWin32(errno));
    }
    // Under the lock no writer of ours can change the file, so what Read
    // returns now is what we change.
    CSnapshot s = Read();
    if (!s.tree) return static_cast<LONG>(s.dwError);
    auto tree = std::make_shared<CRegTree>(*s.tree);
    bool bChanged = false;
    LONG r = op(*tree, bChanged);
    if (r != ERROR_SUCCESS || !bChanged) return r;

    std::string text = FormatRegistryTree(*tree);
    // Under the lock the temporary file is no writer's: one left by a crash
    // (or planted) is removed, never followed, and a new one made.
    if (::unlink(tmpPath.c_str()) != 0 && errno != ENOENT) return static_cast<LONG>(ErrnoToWin32(errno));
    CFd tmp(::open(tmpPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (tmp.Get() < 0) return errno == ENOENT ? ERROR_PATH_NOT_FOUND : static_cast<LONG>(ErrnoToWin32(errno));
    if (bOwner) KeepOwner(tmp.Get(), owner);
    if (::fchmod(tmp.Get(), 0600) != 0 || !WriteAll(tmp.Get(), text) || ::fsync(tmp.Get()) != 0) {
      DWORD e = ErrnoToWin32(errno);
      ::unlink(tmpPath.c_str());
      return static_cast<LONG>(e == ERROR_SUCCESS ? ERROR_CANTWRITE : e);
    }
    if (::rename(tmpPath.c_str(), target.c_str()) != 0) {
      DWORD e = ErrnoToWin32(errno);
      ::unlink(tmpPath.c_str());
      return static_cast<LONG>(e);
    }
    SyncDirectory(target);
    struct stat st {};
    std::lock_guard<std::mutex> g(m_mutex);
    if (file == m_file && ::fstat(tmp.Get(), &st) == 0) {
      // What we wrote is what the file now holds: no need to parse it back.
      m_tree = std::move(tree);
      m_dwError = ERROR_SUCCESS;
      m_problem.Empty();
      m_id = CFileId::From(st);
      m_held = std::move(tmp);
      m_bValid = true;
      Publish();
    }
    return ERROR_SUCCESS;
  }

  CString Path() {
    std::lock_guard<std::mutex> g(m_mutex);
    EnsurePath();
    return m_path;
  }

  void SetPath(const CString& strPath) {
    std::lock_guard<std::mutex> w(m_writeMutex);
    std::lock_guard<std::mutex> g(m_mutex);
    m_path = strPath;
    m_file = ToUtf8(strPath);
    m_bPathSet = true;
    m_bValid = false;
    m_held.Reset();
    m_tree.reset();
    m_bReported = false;
    Publish();
    std::lock_guard<std::mutex> h(m_handlerMutex);
    m_pending.Empty();  // it concerned the other file
  }

  bool Problem(CString& strProblem) {
    CString report;
    bool bad;
    {
      std::lock_guard<std::mutex> g(m_mutex);
      CSnapshot s = ReadLocked(report);
      bad = !s.tree;
      strProblem = bad ? m_problem : CString();
    }
    if (!report.IsEmpty()) Report(report);
    return bad;
  }

  void SetHandler(std::function<bool(const CString&)> handler) {
    CString pending;
    {
      std::lock_guard<std::mutex> g(m_handlerMutex);
      m_handler = std::move(handler);
      if (m_handler) pending = std::exchange(m_pending, CString());
    }
    if (!pending.IsEmpty()) Report(pending);
  }

  std::atomic<std::uint64_t> m_parses{0};
  std::atomic<std::uint64_t> m_failures{0};

 private:
  void EnsurePath() {
    if (m_bPathSet) return;
    CString env;
    if (GetEnv(u"CREDFLOW_REGISTRY", env) && !env.IsEmpty()) {
      m_path = env;
    } else {
      CString exe = GetModuleFileName();
      int slash = exe.ReverseFind(kPathSeparator);
      m_path = (slash >= 0 ? exe.Left(slash + 1) : CString()) + u"registry.reg";
    }
    m_file = ToUtf8(m_path);
    m_bPathSet = true;
  }

  CSnapshot ReadLocked(CString& report) {
    EnsurePath();
    struct stat st {};
    CFileId now;
    if (::stat(m_file.c_str(), &st) == 0) now = CFileId::From(st);
    else if (errno != ENOENT) return Fail(ErrnoToWin32(errno), CFileId(), FileErrorText(errno), report);
    if (m_bValid && now == m_id) return {m_tree, m_dwError};
    return Load(report);
  }

  CSnapshot Load(CString& report) {
    m_bValid = false;
    m_held.Reset();
    CString strUnsafe = UnsafePlace(m_file);
    if (!strUnsafe.IsEmpty()) return Fail(ERROR_ACCESS_DENIED, CFileId(), strUnsafe, report);
    CFd fd(::open(m_file.c_str(), O_RDONLY | O_CLOEXEC));
    struct stat st {};
    if (fd.Get() < 0) {
      if (errno != ENOENT) return Fail(ErrnoToWin32(errno), CFileId(), FileErrorText(errno), report);
      // No file yet: the registry holds only what every registry holds.
      m_tree = std::make_shared<const CRegTree>();
      m_dwError = ERROR_SUCCESS;
      m_problem.Empty();
      m_id = CFileId();
      m_bValid = true;
      m_bReported = false;
      Publish();
      return {m_tree, m_dwError};
    }
    if (::fstat(fd.Get(), &st) != 0) return Fail(ErrnoToWin32(errno), CFileId(), FileErrorText(errno), report);
    CFileId id = CFileId::From(st);
    if (st.st_size > kMaxFileBytes) return Fail(ERROR_BADDB, id, CString(u"the file is larger than 64 MB"), report);
    std::string bytes;
    bytes.resize(static_cast<size_t>(st.st_size));
    size_t got = 0;
    while (got < bytes.size()) {
      ssize_t n = ::read(fd.Get(), bytes.data() + got, bytes.size() - got);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return Fail(ErrnoToWin32(errno), id, FileErrorText(errno), report);
      if (n == 0) break;
      got += static_cast<size_t>(n);
    }
    bytes.resize(got);
    ++m_parses;
    auto tree = std::make_shared<CRegTree>();
    CRegParseError err;
    // An empty file is an empty registry (someone emptied it to start over).
    if (!bytes.empty() && !ParseRegistryText(bytes, *tree, err)) {
      ++m_failures;
      return Fail(ERROR_BADDB, id, FormatText(u"line %d: %s", err.nLine, err.strReason), report);
    }
    m_tree = std::move(tree);
    m_dwError = ERROR_SUCCESS;
    m_problem.Empty();
    m_id = id;
    m_held = std::move(fd);
    m_bValid = true;
    m_bReported = false;
    Publish();
    return {m_tree, m_dwError};
  }

  static CString FileErrorText(int err) {
    CString msg;
    if (!FormatSystemMessage(ErrnoToWin32(err), msg)) msg = FromUtf8(std::strerror(err));
    msg.TrimRight();
    return u"the file cannot be read: " + msg;
  }

  // The file cannot be used: remember why, and whether this state of it has
  // been reported already.
  CSnapshot Fail(DWORD dwError, const CFileId& id, const CString& why, CString& report) {
    m_tree.reset();
    m_dwError = dwError;
    m_problem = m_path + u", " + why;
    m_id = id;
    m_bValid = id.bExists;
    Publish();
    if (!(m_bReported && m_reportedId == id)) {
      report = m_problem;
      m_bReported = true;
      m_reportedId = id;
    }
    return {nullptr, dwError};
  }

  void Report(const CString& text) {
    std::function<bool(const CString&)> h;
    {
      std::lock_guard<std::mutex> g(m_handlerMutex);
      if (!m_handler) {
        m_pending = text;
        return;
      }
      h = m_handler;
    }
    if (h(text)) return;
    std::lock_guard<std::mutex> g(m_handlerMutex);
    m_pending = text;
  }

  // Gives the file the owner and group of the registry file when they
  // differ from ours. Only a privileged writer can, and only it needs to;
  // for anyone else the call fails harmlessly.
  static void KeepOwner(int fd, const struct stat& owner) {
    struct stat st {};
    if (::fstat(fd, &st) != 0 || (st.st_uid == owner.st_uid && st.st_gid == owner.st_gid)) return;
    (void)!::fchown(fd, owner.st_uid, owner.st_gid);
  }

  static std::string FolderOf(const std::string& file) {
    size_t slash = file.rfind('/');
    return slash == std::string::npos ? "." : (slash == 0 ? "/" : file.substr(0, slash));
  }

  // Why the file may not be used where it lies, or an empty text: a folder
  // (of the name, or of the file a link names) that its group or others may
  // write lets them plant files in it (the temporary file, the lock, the
  // file itself), and a link made by another account would choose the file
  // a privileged writer replaces.
  static CString UnsafePlace(const std::string& file) {
    std::vector<std::string> folders{FolderOf(file)};
    struct stat st {};
    if (::lstat(file.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
      if (st.st_uid != ::geteuid() && st.st_uid != 0)
        return FromUtf8("the file is a symbolic link made by another account (uid " + std::to_string(st.st_uid) +
                        ")");
      folders.push_back(FolderOf(ResolveLink(file)));
    }
    for (const std::string& folder : folders) {
      if (::stat(folder.c_str(), &st) == 0 && (st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
        return FromUtf8("its folder " + folder +
                        " may be written by other users; make it writable by its owner alone");
    }
    return CString();
  }

  static std::string ResolveLink(const std::string& file) {
    char* real = ::realpath(file.c_str(), nullptr);
    if (!real) return file;  // no file yet: it is made where it is named
    std::string r(real);
    std::free(real);
    return r;
  }

  static void SyncDirectory(const std::string& file) {
    size_t slash = file.rfind('/');
    std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : file.substr(0, slash));
    CFd d(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (d.Get() >= 0) ::fsync(d.Get());
  }

  // What a read compares the file with: the file named, the state it was
  // parsed in and what came of it. Replaced whole, under m_mutex, whenever
  // the cache below changes; null while it is not valid.
  struct CState {
    std::string file;
    CFileId id;
    CSnapshot snap;
  };
  //
  // Each thread keeps the state it saw last, with the number it was
  // published under; a read takes the lock only when that number has
  // changed. Numbers are unique in the process, so a thread's copy can never
  // be taken for another store's or another publication's.
  void Publish() {
    std::shared_ptr<const CState> state;
    if (m_bValid) state = std::make_shared<const CState>(CState{m_file, m_id, CSnapshot{m_tree, m_dwError}});
    static std::atomic<std::uint64_t> s_nLastNumber{0};
    std::lock_guard<std::mutex> g(m_stateMutex);
    m_published = std::move(state);
    m_nPublished.store(s_nLastNumber.fetch_add(1, std::memory_order_relaxed) + 1, std::memory_order_release);
  }
  std::shared_ptr<const CState> Current() {
    struct CSeen {
      std::uint64_t nNumber = 0;
      std::shared_ptr<const CState> state;
    };
    thread_local CSeen seen;
    if (seen.nNumber != m_nPublished.load(std::memory_order_acquire)) {
      std::lock_guard<std::mutex> g(m_stateMutex);
      seen.state = m_published;
      seen.nNumber = m_nPublished.load(std::memory_order_relaxed);
    }
    return seen.state;
  }
  std::mutex m_stateMutex;  // m_published and m_nPublished change together
  std::shared_ptr<const CState> m_published;
  std::atomic<std::uint64_t> m_nPublished{0};

  std::mutex m_mutex;       // the cache below
  std::mutex m_writeMutex;  // one writer of this process at a time
  CString m_path;
  std::string m_file;
  bool m_bPathSet = false;
  std::shared_ptr<const CRegTree> m_tree;
  DWORD m_dwError = ERROR_SUCCESS;
  CString m_problem;
  CFileId m_id;
  CFd m_held;
  bool m_bValid = false;
  bool m_bReported = false;
  CFileId m_reportedId;

  std::mutex m_handlerMutex;
  std::function<bool(const CString&)> m_handler;
  CString m_pending;
};

// Objects used by other objects' destructors at exit (a key held by a
// process-wide object) must outlive them: these are never destroyed.
CStore& Store() {
  static CStore& s = *new CStore;
  return s;
}

// ------------------------------------------------------------ handles

struct COpenKey {
  std::vector<std::u16string> path;  // folded components below HKEY_LOCAL_MACHINE
  REGSAM access = 0;
};

class CHandleTable {
 public:
  HKEY Add(COpenKey key) {
    std::lock_guard<std::shared_mutex> g(m_mutex);
    std::uintptr_t h = m_next;
    m_next += 4;
    m_keys.emplace(h, std::make_shared<const COpenKey>(std::move(key)));
    return reinterpret_cast<HKEY>(h);
  }
  std::shared_ptr<const COpenKey> Get(HKEY hKey) {
    if (hKey == HKEY_LOCAL_MACHINE) return m_root;
    // Every value read looks its handle up: readers do not wait for each other.
    std::shared_lock<std::shared_mutex> g(m_mutex);
    auto it = m_keys.find(reinterpret_cast<std::uintptr_t>(hKey));
    return it == m_keys.end() ? nullptr : it->second;
  }
  bool Remove(HKEY hKey) {
    std::lock_guard<std::shared_mutex> g(m_mutex);
    return m_keys.erase(reinterpret_cast<std::uintptr_t>(hKey)) > 0;
  }

 private:
  std::shared_mutex m_mutex;
  // Handle values are never reused, so a stale one cannot reach another key.
  std::uintptr_t m_next = 0x1000;
  std::unordered_map<std::uintptr_t, std::shared_ptr<const COpenKey>> m_keys;
  std::shared_ptr<const COpenKey> m_root = std::make_shared<const COpenKey>(COpenKey{{}, KEY_ALL_ACCESS});
};

CHandleTable& Handles() {
  static CHandleTable& t = *new CHandleTable;
  return t;
}

REGSAM EffectiveAccess(REGSAM sam) {
  if (sam & MAXIMUM_ALLOWED) return KEY_ALL_ACCESS;
  return sam & ~(KEY_WOW64_32KEY | KEY_WOW64_64KEY);
}

size_t Length(LPCWSTR p) { return p ? std::char_traits<char16_t>::length(p) : 0; }

// The components of a subkey path. One backslash at the end is allowed, as
// Windows allows it; an empty component elsewhere is not.
LONG SplitSubKey(LPCWSTR lpSubKey, std::vector<CString>& parts) {
  parts.clear();
  std::u16string_view s(lpSubKey ? lpSubKey : u"");
  if (!s.empty() && s.back() == u'\\') s.remove_suffix(1);
  if (s.empty()) return lpSubKey && lpSubKey[0] == u'\\' ? ERROR_BAD_PATHNAME : ERROR_SUCCESS;
  size_t start = 0;
  for (;;) {
    size_t bs = s.find(u'\\', start);
    std::u16string_view c = s.substr(start, bs == std::u16string_view::npos ? std::u16string_view::npos : bs - start);
    if (c.empty()) return ERROR_BAD_PATHNAME;
    if (c.size() > kRegMaxKeyNameChars || !IsStorableRegName(c)) return ERROR_INVALID_PARAMETER;
    parts.emplace_back(c);
    if (bs == std::u16string_view::npos) break;
    start = bs + 1;
  }
  return ERROR_SUCCESS;
}

// Folds the name once and compares lengths before characters: the settings
// key holds a few dozen values whose names all begin "Settings ".
const CRegValue* FindValue(const CRegNode& node, LPCWSTR lpValueName) {
  std::u16string_view raw(lpValueName ? lpValueName : u"");
  char16_t small[128];
  std::u16string big;
  char16_t* folded = small;
  if (raw.size() > std::size(small)) {
    big.resize(raw.size());
    folded = big.data();
  }
  for (size_t i = 0; i < raw.size(); ++i) folded[i] = FoldCase(raw[i]);
  std::u16string_view name(folded, raw.size());
  for (const CRegValue& v : node.values) {
    if (v.folded.size() == name.size() && std::u16string_view(v.folded) == name) return &v;
  }
  return nullptr;
}

// The key a handle names, in a snapshot; fills dwError when there is none.
const CRegNode* Resolve(HKEY hKey, REGSAM need, std::shared_ptr<const COpenKey>& key, CSnapshot& snap, LONG& r) {
  key = Handles().Get(hKey);
  if (!key) {
    r = ERROR_INVALID_HANDLE;
    return nullptr;
  }
  if ((key->access & need) != need) {
    r = ERROR_ACCESS_DENIED;
    return nullptr;
  }
  snap = Store().Read();
  if (!snap.tree) {
    r = static_cast<LONG>(snap.dwError);
    return nullptr;
  }
  const CRegNode* n = snap.tree->Find(key->path);
  r = n ? ERROR_SUCCESS : ERROR_KEY_DELETED;
  return n;
}

// What opening and making a key start with: lpSubKey split into parts, the
// key hKey names (base) found in a snapshot (node), and the key asked for:
// base's path followed by the parts folded, with the access samDesired gives.
struct CKeyRequest {
  std::vector<CString> parts;
  std::shared_ptr<const COpenKey> base;
  CSnapshot snap;
  const CRegNode* node = nullptr;
  COpenKey key;
};

LONG StartKeyRequest(HKEY hKey, LPCWSTR lpSubKey, REGSAM samDesired, PHKEY phkResult, CKeyRequest& req) {
  if (!phkResult) return ERROR_INVALID_PARAMETER;
  *phkResult = nullptr;
  LONG r = SplitSubKey(lpSubKey, req.parts);
  if (r != ERROR_SUCCESS) return r;
  req.node = Resolve(hKey, 0, req.base, req.snap, r);
  if (!req.node) return r;
  req.key = COpenKey{req.base->path, EffectiveAccess(samDesired)};
  for (const CString& p : req.parts) req.key.path.push_back(RegFoldName(p.Str()));
  return ERROR_SUCCESS;
}

std::vector<std::u16string> Fold(const std::vector<CString>& parts) {
  std::vector<std::u16string> f;
  f.reserve(parts.size());
  for (const CString& p : parts) f.push_back(RegFoldName(p.Str()));
  return f;
}

}  // namespace

// ------------------------------------------------------------ the calls

LONG RegOpenKeyExW(HKEY hKey, LPCWSTR lpSubKey, DWORD, REGSAM samDesired, PHKEY phkResult) {
  CKeyRequest req;
  LONG r = StartKeyRequest(hKey, lpSubKey, samDesired, phkResult, req);
  if (r != ERROR_SUCCESS) return r;
  const CRegNode* n = req.node;
  for (size_t i = req.base->path.size(); i < req.key.path.size(); ++i) {
    n = n->FindSubkey(req.key.path[i]);
    if (!n) return ERROR_FILE_NOT_FOUND;
  }
  *phkResult = Handles().Add(std::move(req.key));
  return ERROR_SUCCESS;
}

LONG RegCreateKeyExW(HKEY hKey, LPCWSTR lpSubKey, DWORD, LPWSTR, DWORD, REGSAM samDesired, const void*,
                     PHKEY phkResult, LPDWORD lpdwDisposition) {
  CKeyRequest req;
  LONG r = StartKeyRequest(hKey, lpSubKey, samDesired, phkResult, req);
  if (r != ERROR_SUCCESS) return r;

  bool bExists = req.snap.tree->Find(req.key.path) != nullptr;
  bool bCreated = false;
  if (!bExists) {
    if (!(req.base->access & KEY_CREATE_SUB_KEY)) return ERROR_ACCESS_DENIED;
    r = Store().Modify([&](CRegTree& tree, bool& bChanged) -> LONG {
      CRegNode* at = tree.Find(req.base->path);
      if (!at) return ERROR_KEY_DELETED;
      for (size_t i = 0; i < req.parts.size(); ++i) {
        bool bNew = false;
        // Only the system makes keys directly below the root.
        if (req.base->path.empty() && i == 0 && !at->FindSubkey(req.key.path[0])) return ERROR_ACCESS_DENIED;
        at = &at->GetOrAddSubkey(req.parts[i], &bNew);
        bCreated |= bNew;
      }
      bChanged = bCreated;
      return ERROR_SUCCESS;
    });
    if (r != ERROR_SUCCESS) return r;
  }
  if (lpdwDisposition) *lpdwDisposition = bCreated ? REG_CREATED_NEW_KEY : REG_OPENED_EXISTING_KEY;
  *phkResult = Handles().Add(std::move(req.key));
  return ERROR_SUCCESS;
}

LONG RegCreateKeyW(HKEY hKey, LPCWSTR lpSubKey, PHKEY phkResult) {
  return RegCreateKeyExW(hKey, lpSubKey, 0, nullptr, REG_OPTION_NON_VOLATILE, MAXIMUM_ALLOWED, nullptr, phkResult,
                         nullptr);
}

LONG RegCloseKey(HKEY hKey) {
  if (hKey == HKEY_LOCAL_MACHINE) return ERROR_SUCCESS;
  return Handles().Remove(hKey) ? ERROR_SUCCESS : ERROR_INVALID_HANDLE;
}

LONG RegQueryValueExW(HKEY hKey, LPCWSTR lpValueName, LPDWORD, LPDWORD lpType, LPBYTE lpData, LPDWORD lpcbData) {
  if (lpData && !lpcbData) return ERROR_INVALID_PARAMETER;
  std::shared_ptr<const COpenKey> key;
  CSnapshot snap;
  LONG r;
  const CRegNode* n = Resolve(hKey, KEY_QUERY_VALUE, key, snap, r);
  if (!n) return r;
  const CRegValue* v = FindValue(*n, lpValueName);
  if (!v) return ERROR_FILE_NOT_FOUND;
  DWORD size = static_cast<DWORD>(v->data.size());
  if (lpData) {
    if (*lpcbData < size) {
      *lpcbData = size;
      return ERROR_MORE_DATA;
    }
    if (size) std::memcpy(lpData, v->data.data(), size);
  }
  if (lpType) *lpType = v->dwType;
  if (lpcbData) *lpcbData = size;
  return ERROR_SUCCESS;
}

LONG RegSetValueExW(HKEY hKey, LPCWSTR lpValueName, DWORD, DWORD dwType, const BYTE* lpData, DWORD cbData) {
  if (cbData && !lpData) return ERROR_INVALID_PARAMETER;
  if (Length(lpValueName) > kRegMaxValueNameChars || cbData > kMaxValueBytes) return ERROR_INVALID_PARAMETER;
  if (lpValueName && !IsStorableRegName(lpValueName)) return ERROR_INVALID_PARAMETER;
  std::shared_ptr<const COpenKey> key = Handles().Get(hKey);
  if (!key) return ERROR_INVALID_HANDLE;
  if (!(key->access & KEY_SET_VALUE) || key->path.empty()) return ERROR_ACCESS_DENIED;
  CString name(lpValueName ? lpValueName : u"");
  std::vector<BYTE> data(lpData, lpData + cbData);
  return Store().Modify([&](CRegTree& tree, bool& bChanged) -> LONG {
    CRegNode* n = tree.Find(key->path);
    if (!n) return ERROR_KEY_DELETED;
    bChanged = n->SetValue(name, dwType, data);
    return ERROR_SUCCESS;
  });
}

LONG RegDeleteValueW(HKEY hKey, LPCWSTR lpValueName) {
  std::shared_ptr<const COpenKey> key = Handles().Get(hKey);
  if (!key) return ERROR_INVALID_HANDLE;
  if (!(key->access & KEY_SET_VALUE)) return ERROR_ACCESS_DENIED;
  std::u16string folded = RegFoldName(lpValueName ? lpValueName : u"");
  return Store().Modify([&](CRegTree& tree, bool& bChanged) -> LONG {
    CRegNode* n = tree.Find(key->path);
    if (!n) return ERROR_KEY_DELETED;
    bChanged = n->RemoveValue(folded);
    return bChanged ? ERROR_SUCCESS : ERROR_FILE_NOT_FOUND;
  });
}

LONG RegEnumValueW(HKEY hKey, DWORD dwIndex, LPWSTR lpValueName, LPDWORD lpcchValueName, LPDWORD, LPDWORD lpType,
                   LPBYTE lpData, LPDWORD lpcbData) {
  if (!lpValueName || !lpcchValueName || (lpData && !lpcbData)) return ERROR_INVALID_PARAMETER;
  std::shared_ptr<const COpenKey> key;
  CSnapshot snap;
  LONG r;
  const CRegNode* n = Resolve(hKey, KEY_QUERY_VALUE, key, snap, r);
  if (!n) return r;
  if (dwIndex >= n->values.size()) return ERROR_NO_MORE_ITEMS;
  const CRegValue& v = n->values[dwIndex];
  DWORD nameLen = static_cast<DWORD>(v.strName.GetLength());
  if (*lpcchValueName < nameLen + 1) return ERROR_MORE_DATA;
  DWORD size = static_cast<DWORD>(v.data.size());
  if (lpData && *lpcbData < size) {
    *lpcbData = size;
    return ERROR_MORE_DATA;
  }
  std::memcpy(lpValueName, v.strName.GetString(), (nameLen + 1) * sizeof(char16_t));
  *lpcchValueName = nameLen;
  if (lpType) *lpType = v.dwType;
  if (lpData && size) std::memcpy(lpData, v.data.data(), size);
  if (lpcbData) *lpcbData = size;
  return ERROR_SUCCESS;
}

LONG RegEnumKeyExW(HKEY hKey, DWORD dwIndex, LPWSTR lpName, LPDWORD lpcchName, LPDWORD, LPWSTR lpClass,
                   LPDWORD lpcchClass, void*) {
  if (!lpName || !lpcchName) return ERROR_INVALID_PARAMETER;
  std::shared_ptr<const COpenKey> key;
  CSnapshot snap;
  LONG r;
  const CRegNode* n = Resolve(hKey, KEY_ENUMERATE_SUB_KEYS, key, snap, r);
  if (!n) return r;
  if (dwIndex >= n->subkeys.size()) return ERROR_NO_MORE_ITEMS;
  const CRegNode& s = n->subkeys[dwIndex];
  DWORD len = static_cast<DWORD>(s.strName.GetLength());
  if (*lpcchName < len + 1) return ERROR_MORE_DATA;
  std::memcpy(lpName, s.strName.GetString(), (len + 1) * sizeof(char16_t));
  *lpcchName = len;
  if (lpClass && lpcchClass && *lpcchClass > 0) lpClass[0] = 0;
  if (lpcchClass) *lpcchClass = 0;
  return ERROR_SUCCESS;
}

LONG RegQueryInfoKeyW(HKEY hKey, LPDWORD lpcSubKeys, LPDWORD lpcbMaxSubKeyLen, LPDWORD lpcValues,
                      LPDWORD lpcbMaxValueNameLen, LPDWORD lpcbMaxValueLen) {
  std::shared_ptr<const COpenKey> key;
  CSnapshot snap;
  LONG r;
  const CRegNode* n = Resolve(hKey, KEY_QUERY_VALUE, key, snap, r);
  if (!n) return r;
  DWORD maxKey = 0, maxName = 0, maxData = 0;
  for (const CRegNode& s : n->subkeys) maxKey = std::max<DWORD>(maxKey, static_cast<DWORD>(s.strName.GetLength()));
  for (const CRegValue& v : n->values) {
    maxName = std::max<DWORD>(maxName, static_cast<DWORD>(v.strName.GetLength()));
    maxData = std::max<DWORD>(maxData, static_cast<DWORD>(v.data.size()));
  }
  if (lpcSubKeys) *lpcSubKeys = static_cast<DWORD>(n->subkeys.size());
  if (lpcbMaxSubKeyLen) *lpcbMaxSubKeyLen = maxKey;
  if (lpcValues) *lpcValues = static_cast<DWORD>(n->values.size());
  if (lpcbMaxValueNameLen) *lpcbMaxValueNameLen = maxName;
  if (lpcbMaxValueLen) *lpcbMaxValueLen = maxData;
  return ERROR_SUCCESS;
}

namespace {

// Deletes the key at base + parts: a whole tree, or only a key without subkeys.
LONG DeleteKey(HKEY hKey, LPCWSTR lpSubKey, bool bTree) {
  std::vector<CString> parts;
  LONG r = SplitSubKey(lpSubKey, parts);
  if (r != ERROR_SUCCESS) return r;
  std::shared_ptr<const COpenKey> base = Handles().Get(hKey);
  if (!base) return ERROR_INVALID_HANDLE;
  std::vector<std::u16string> path = base->path;
  for (const std::u16string& f : Fold(parts)) path.push_back(f);
  // HKEY_LOCAL_MACHINE and the keys directly below it belong to the system.
  if (path.size() < 2) return ERROR_ACCESS_DENIED;
  return Store().Modify([&](CRegTree& tree, bool& bChanged) -> LONG {
    if (!tree.Find(base->path)) return ERROR_KEY_DELETED;
    std::vector<std::u16string> parentPath(path.begin(), path.end() - 1);
    CRegNode* parent = tree.Find(parentPath);
    CRegNode* target = parent ? parent->FindSubkey(path.back()) : nullptr;
    if (!target) return ERROR_FILE_NOT_FOUND;
    if (!bTree && !target->subkeys.empty()) return ERROR_ACCESS_DENIED;
    parent->RemoveSubkey(path.back());
    bChanged = true;
    return ERROR_SUCCESS;
  });
}

}  // namespace

LONG RegDeleteKeyW(HKEY hKey, LPCWSTR lpSubKey) { return DeleteKey(hKey, lpSubKey, false); }

LONG RegDeleteTreeW(HKEY hKey, LPCWSTR lpSubKey) {
  if (lpSubKey) return DeleteKey(hKey, lpSubKey, true);
  std::shared_ptr<const COpenKey> key = Handles().Get(hKey);
  if (!key) return ERROR_INVALID_HANDLE;
  if (key->path.empty()) return ERROR_ACCESS_DENIED;
  return Store().Modify([&](CRegTree& tree, bool& bChanged) -> LONG {
    CRegNode* n = tree.Find(key->path);
    if (!n) return ERROR_KEY_DELETED;
    bChanged = !n->subkeys.empty() || !n->values.empty();
    n->subkeys.clear();
    n->values.clear();
    return ERROR_SUCCESS;
  });
}

// ------------------------------------------------------------ the store itself

CString RegGetFilePath() { return Store().Path(); }
void RegSetFilePath(const CString& strPath) { Store().SetPath(strPath); }
bool RegGetFileProblem(CString& strProblem) { return Store().Problem(strProblem); }
void RegSetProblemHandler(std::function<bool(const CString&)> handler) { Store().SetHandler(std::move(handler)); }
std::uint64_t RegGetParseCount() { return Store().m_parses.load(); }
std::uint64_t RegGetParseFailureCount() { return Store().m_failures.load(); }

LONG RegExportKey(const CString& strKeyPath, RegTextEncoding encoding, std::string& strText) {
  std::vector<CString> parts;
  LONG r = SplitSubKey(strKeyPath, parts);
  if (r != ERROR_SUCCESS) return r;
  CSnapshot snap = Store().Read();
  if (!snap.tree) return static_cast<LONG>(snap.dwError);
  const CRegNode* n = &snap.tree->root;
  CString shown = kRegRootName;
  for (const CString& p : parts) {
    n = n->FindSubkey(RegFoldName(p.Str()));
    if (!n) return ERROR_FILE_NOT_FOUND;
    shown += u"\\" + n->strName;
  }
  strText = parts.empty() ? FormatRegistryTree(*snap.tree, encoding) : FormatRegistryText(*n, shown, encoding);
  return ERROR_SUCCESS;
}

LONG RegImportText(std::string_view bytes, CRegParseError* pError) {
  return Store().Modify([&](CRegTree& tree, bool& bChanged) -> LONG {
    CRegParseError err;
    if (!ParseRegistryText(bytes, tree, err)) {
      if (pError) *pError = err;
      return ERROR_BADDB;
    }
    bChanged = true;
    return ERROR_SUCCESS;
  });
}
