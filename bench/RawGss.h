// The bare GSSAPI exchange a minimal program does for an NTLM logon, for
// the benchmarks that hold the old-password check against it: import the
// names, acquire both credentials, the four tokens, release everything.
#pragma once

#include <dlfcn.h>

#include <cstdint>
#include <cstring>

namespace rawgss {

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

inline char g_ntlm[] = "\x2b\x06\x01\x04\x01\x82\x37\x02\x02\x0a";
inline char g_user[] = "\x2a\x86\x48\x86\xf7\x12\x01\x02\x01\x01";
inline char g_host[] = "\x2a\x86\x48\x86\xf7\x12\x01\x02\x01\x04";
inline gss_OID_desc g_ntlmOid{10, g_ntlm}, g_userOid{10, g_user}, g_hostOid{10, g_host};
inline gss_OID_set_desc g_mechs{1, &g_ntlmOid};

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
inline void Sym(void* h, const char* name, T& fn) {
  fn = reinterpret_cast<T>(dlsym(h, name));
}

inline const CRawGss& Raw() {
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

// The four tokens between both ends in one process, for the user
// "DOMAIN\\user" with the NT hash of its password (32 hexadecimal digits);
// the acceptor verifies against the user file, or through winbind when
// pszUserFile is null. True when the acceptor confirmed the password.
inline bool RawExchange(const CRawGss& g, const char* pszUser, const char* pszHash, const char* pszUserFile) {
  OM_uint32 mi = 0;
  void *user = nullptr, *host = nullptr, *cc = nullptr, *sc = nullptr, *c = nullptr, *s = nullptr;
  gss_buffer_desc un{std::strlen(pszUser), const_cast<char*>(pszUser)};
  gss_buffer_desc hn{std::strlen("host@localhost"), const_cast<char*>("host@localhost")};
  g.import_name(&mi, &un, &g_userOid, &user);
  g.import_name(&mi, &hn, &g_hostOid, &host);
  gss_kv ce{"ntlmssp_nthash", pszHash}, se{"ntlmssp_keyfile", pszUserFile};
  gss_kv_set cs{1, &ce}, ss{1, &se};
  g.acquire_cred_from(&mi, user, 0xFFFFFFFF, &g_mechs, 1, &cs, &cc, nullptr, nullptr);
  g.acquire_cred_from(&mi, host, 0xFFFFFFFF, &g_mechs, 2, pszUserFile ? &ss : nullptr, &sc, nullptr, nullptr);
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

}  // namespace rawgss
