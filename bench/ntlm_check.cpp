// One old-password check (CheckDomainLogon through the security library, in
// the helper process credflow-ntlm, as the controller runs it) against the bare GSSAPI exchange a minimal program does for the same
// verdict: import the names, acquire both credentials, the four tokens,
// release everything. Both verify against the same user file, in the Samba
// format. Repetitions are interleaved; the last line is
//   ratio: ntlm-check/raw = X.XX
// after a line with the same ratio for the check run in this process.
// the check's time over the bare exchange's, each at its best repetition of
// processor time (for the check, this process's and its helper's).
#include <dlfcn.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "BestTime.h"
#include "platform/Security.h"
#include "processing/LogonHelper.h"
#include "processing/OldPasswordValidation.h"

namespace {

// The GSSAPI C binding, as a minimal program declares it.
using OM_uint32 = std::uint32_t;
struct gss_OID_desc {
  OM_uint32 length;
  void* elements;
};
struct gss_OID_set_desc {
  size_t count;
  gss_OID_desc* elements;
};
struct gss_buffer_desc {
  size_t length;
  void* value;
};
struct gss_kv {
  const char* key;
  const char* value;
};
struct gss_kv_set {
  OM_uint32 count;
  gss_kv* elements;
};

char g_ntlm[] = "\x2b\x06\x01\x04\x01\x82\x37\x02\x02\x0a";
char g_user[] = "\x2a\x86\x48\x86\xf7\x12\x01\x02\x01\x01";
char g_host[] = "\x2a\x86\x48\x86\xf7\x12\x01\x02\x01\x04";
gss_OID_desc g_ntlmOid{10, g_ntlm}, g_userOid{10, g_user}, g_hostOid{10, g_host};
gss_OID_set_desc g_mechs{1, &g_ntlmOid};

struct CRawGss {
  OM_uint32 (*acquire_cred_from)(OM_uint32*, void*, OM_uint32, gss_OID_set_desc*, int, gss_kv_set*, void**, void*,
                                 void*);
  OM_uint32 (*import_name)(OM_uint32*, gss_buffer_desc*, gss_OID_desc*, void**);
  OM_uint32 (*release_name)(OM_uint32*, void**);
  OM_uint32 (*release_cred)(OM_uint32*, void**);
  OM_uint32 (*init)(OM_uint32*, void*, void**, void*, gss_OID_desc*, OM_uint32, OM_uint32, void*, gss_buffer_desc*,
                    void*, gss_buffer_desc*, void*, void*);
  OM_uint32 (*accept)(OM_uint32*, void**, void*, gss_buffer_desc*, void*, void*, void*, gss_buffer_desc*, void*,
                      void*, void*);
  OM_uint32 (*delete_ctx)(OM_uint32*, void**, void*);
  OM_uint32 (*release_buffer)(OM_uint32*, gss_buffer_desc*);
  bool bOk = false;
};

template <typename T>
void Sym(void* h, const char* name, T& fn) {
  fn = reinterpret_cast<T>(dlsym(h, name));
}

const CRawGss& Raw() {
  static const CRawGss raw = [] {
    CRawGss r{};
    void* h = dlopen("libgssapi_krb5.so.2", RTLD_NOW);
    if (!h) return r;
    Sym(h, "gss_acquire_cred_from", r.acquire_cred_from);
    Sym(h, "gss_import_name", r.import_name);
    Sym(h, "gss_release_name", r.release_name);
    Sym(h, "gss_release_cred", r.release_cred);
    Sym(h, "gss_init_sec_context", r.init);
    Sym(h, "gss_accept_sec_context", r.accept);
    Sym(h, "gss_delete_sec_context", r.delete_ctx);
    Sym(h, "gss_release_buffer", r.release_buffer);
    r.bOk = r.acquire_cred_from && r.import_name && r.init && r.accept;
    return r;
  }();
  return raw;
}

std::string g_userFile;
char g_hash[33];

bool RawExchange(const CRawGss& g) {
  OM_uint32 mi = 0;
  void *user = nullptr, *host = nullptr, *cc = nullptr, *sc = nullptr, *c = nullptr, *s = nullptr;
  gss_buffer_desc un{std::strlen("BENCH\\alice"), const_cast<char*>("BENCH\\alice")};
  gss_buffer_desc hn{std::strlen("host@localhost"), const_cast<char*>("host@localhost")};
  g.import_name(&mi, &un, &g_userOid, &user);
  g.import_name(&mi, &hn, &g_hostOid, &host);
  gss_kv ce{"ntlmssp_nthash", g_hash}, se{"ntlmssp_keyfile", g_userFile.c_str()};
  gss_kv_set cs{1, &ce}, ss{1, &se};
  g.acquire_cred_from(&mi, user, 0xFFFFFFFF, &g_mechs, 1, &cs, &cc, nullptr, nullptr);
  g.acquire_cred_from(&mi, host, 0xFFFFFFFF, &g_mechs, 2, &ss, &sc, nullptr, nullptr);
  gss_buffer_desc t1{0, nullptr}, t2{0, nullptr}, t3{0, nullptr}, t4{0, nullptr};
  g.init(&mi, cc, &c, host, &g_ntlmOid, 0, 0, nullptr, nullptr, nullptr, &t1, nullptr, nullptr);
  g.accept(&mi, &s, sc, &t1, nullptr, nullptr, nullptr, &t2, nullptr, nullptr, nullptr);
  g.init(&mi, cc, &c, host, &g_ntlmOid, 0, 0, nullptr, &t2, nullptr, &t3, nullptr, nullptr);
  OM_uint32 major = g.accept(&mi, &s, sc, &t3, nullptr, nullptr, nullptr, &t4, nullptr, nullptr, nullptr);
  for (gss_buffer_desc* t : {&t1, &t2, &t3, &t4}) g.release_buffer(&mi, t);
  g.delete_ctx(&mi, &c, nullptr);
  g.delete_ctx(&mi, &s, nullptr);
  g.release_cred(&mi, &cc);
  g.release_cred(&mi, &sc);
  g.release_name(&mi, &user);
  g.release_name(&mi, &host);
  return major == 0;
}

double Seconds(clockid_t clock) {
  timespec ts{};
  clock_gettime(clock, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// The processor clock of the check's helper: the one child of this process
// that runs credflow-ntlm (the checks run one after another, so one helper
// serves them all).
bool HelperClock(clockid_t& clock) {
  for (auto& e : std::filesystem::directory_iterator("/proc")) {
    const std::string strName = e.path().filename().string();
    if (strName.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(e.path() / "stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    size_t close = text.rfind(')');
    if (close == std::string::npos || text.find("(credflow-ntlm)") == std::string::npos) continue;
    char state = 0;
    int ppid = 0;
    if (std::sscanf(text.c_str() + close + 2, "%c %d", &state, &ppid) != 2 || ppid != getpid()) continue;
    return clock_getcpuclockid(std::stoi(strName), &clock) == 0;
  }
  return false;
}

// Both sides are timed by the processor time they take: this thread's, and
// for the check the helper's as well, so that the work moved into the helper
// counts and the machine's other load does not.
void BM_RawExchange(benchmark::State& state) {
  const CRawGss& g = Raw();
  if (!g.bOk) {
    state.SkipWithError("no GSSAPI library");
    return;
  }
  for (auto _ : state) {
    const double dStart = Seconds(CLOCK_THREAD_CPUTIME_ID);
    if (!RawExchange(g)) {
      state.SkipWithError("bare exchange refused the password");
      return;
    }
    state.SetIterationTime(Seconds(CLOCK_THREAD_CPUTIME_ID) - dStart);
  }
}
BENCHMARK(BM_RawExchange)->UseManualTime();

void BM_NtlmCheck(benchmark::State& state) {
  auto check = [] {
    CString strMessage, strFailure;
    return CheckDomainLogonInHelper(u"BENCH", u"alice", u"Bench-Pass1", strMessage, strFailure);
  };
  clockid_t helper{};
  if (!check() || !HelperClock(helper)) {
    state.SkipWithError("check refused the password, or no helper");
    return;
  }
  for (auto _ : state) {
    const double dStart = Seconds(CLOCK_THREAD_CPUTIME_ID), dHelperStart = Seconds(helper);
    if (!check()) {
      state.SkipWithError("check refused the password");
      return;
    }
    state.SetIterationTime(Seconds(CLOCK_THREAD_CPUTIME_ID) - dStart + Seconds(helper) - dHelperStart);
  }
}
BENCHMARK(BM_NtlmCheck)->UseManualTime();

// The same check in this process, without the helper: what the helper adds
// is the difference between the two ratios.
void BM_NtlmCheckInProcess(benchmark::State& state) {
  for (auto _ : state) {
    const double dStart = Seconds(CLOCK_THREAD_CPUTIME_ID);
    CString strMessage;
    if (!CheckDomainLogon(u"BENCH", u"alice", u"Bench-Pass1", strMessage)) {
      state.SkipWithError("check refused the password");
      return;
    }
    state.SetIterationTime(Seconds(CLOCK_THREAD_CPUTIME_ID) - dStart);
  }
}
BENCHMARK(BM_NtlmCheckInProcess)->UseManualTime();

}  // namespace

int main(int argc, char** argv) {
  namespace fs = std::filesystem;
  fs::path dir = fs::temp_directory_path() / ("credflow-bench-ntlm-" + std::to_string(getpid()));
  fs::create_directories(dir);
  g_userFile = (dir / "users").string();
  const std::u16string strPassword = u"Bench-Pass1";
  NtPasswordHashHex(strPassword.data(), strPassword.size(), g_hash);
  std::string strUpper(g_hash);
  for (char& ch : strUpper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  std::ofstream(g_userFile) << "BENCH\\alice:1000:NO PASSWORD*********************:" << strUpper
                            << ":[U          ]:LCT-00000000:\n";
  setenv("NTLM_USER_FILE", g_userFile.c_str(), 1);
  setenv("CREDFLOW_NTLM_HELPER", CREDFLOW_MODULE_DIR "/credflow-ntlm", 1);

  CBestTimeReporter reporter(true);
  if (!RunInterleaved(argc, argv, 9, "0.1", reporter)) return 1;
  StopLogonHelpers();
  fs::remove_all(dir);
  const double dCheck = reporter.Best("BM_NtlmCheck"), dRaw = reporter.Best("BM_RawExchange");
  const double dInProcess = reporter.Best("BM_NtlmCheckInProcess");
  if (dInProcess > 0 && dRaw > 0) std::printf("in process: ntlm-check/raw = %.2f\n", dInProcess / dRaw);
  if (dCheck <= 0 || dRaw <= 0) {
    std::printf("ratio: ntlm-check/raw = unavailable\n");
    return 1;
  }
  std::printf("ratio: ntlm-check/raw = %.2f\n", dCheck / dRaw);
  return 0;
}
