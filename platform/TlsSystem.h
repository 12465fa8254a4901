// The system's TLS behind platform/Tls.h, as an engine that never touches a
// socket: the caller puts the bytes the peer sent in and takes the bytes
// for the peer out, so that what reaches the system's TLS is bounded by the
// caller first.
//
// Internal to the platform layer: Tls.cpp calls these; each side has one
// file that implements them and is the only one to see the system's TLS
// headers (linux/TlsOpenSsl.cpp: OpenSSL; win32/TlsWin32.cpp: Schannel
// through SSPI). Texts are UTF-8; paths are file paths of PEM data.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

namespace tls_system {

struct Context;
struct Engine;

struct Files {
  std::string strCertificate;
  std::string strKey;
  std::string strTrustedCA;
  std::string strCrl;
};

// What names the file at strPath and its present content, from one look
// at it: its size and modification time, and its device and inode and the
// time of its last change (which nobody can set back) on Linux, its volume
// and file index on Windows. Empty when it cannot be examined.
std::string FileIdentity(const std::string& strPath);

// A context of one side. nullptr with the reason in strError.
Context* CreateContext(bool bServer, const Files& files, std::string& strError);
void FreeContext(Context* p);

// An engine for one session. A client's strServerName is the name (or the
// dotted IPv4 address) the server's certificate must carry.
Engine* CreateEngine(Context* pContext, bool bServer, const std::string& strServerName, std::string& strError);
void FreeEngine(Engine* p);

enum class Status {
  kOk,         // done
  kWantInput,  // more bytes of the peer are needed (send the output first)
  kClosed,     // the peer ended the session
  kFailed,     // the session failed: ErrorText says why
};

// Bytes received from the peer, kept by the engine until used.
void PutInput(Engine* p, const void* pData, std::size_t n);
// The bytes for the peer the engine holds, and their removal once sent.
std::size_t PendingOutput(Engine* p);
std::size_t TakeOutput(Engine* p, void* pData, std::size_t n);

Status Handshake(Engine* p);
// Up to n bytes of the peer's data into pData; *pnRead how many.
Status Read(Engine* p, void* pData, std::size_t n, std::size_t* pnRead);
// The n bytes, enciphered into the output.
Status Write(Engine* p, const void* pData, std::size_t n);
// A close_notify alert into the output.
void CloseNotify(Engine* p);
std::string ErrorText(Engine* p);

struct Peer {
  bool bCertificate = false;
  bool bVerified = false;
  bool bResumed = false;
  std::string strSubject, strIssuer, strProblem, strProtocol, strCipher;
  // Why a session the client offered to resume was not (empty: none was
  // offered, or it was resumed).
  std::string strNotResumed;
  std::vector<std::string> names;
};
void GetPeer(Engine* p, Peer& peer);

// Resumption. A server resumes only TLS 1.3 sessions whose client
// certificate verifies again, now, against the context's CA and revocation
// lists, and that the check set here accepts (it gets the peer as a full
// handshake would show it, and gives the reason of a refusal); without a
// check nothing is resumed. A refused session makes a full handshake.
using ResumeCheck = std::function<bool(const Peer& peer, std::string& strWhy)>;
void SetResumeCheck(Engine* p, ResumeCheck check);

// A client's session to resume: taken from an engine after a good exchange
// (nullptr when the server gave none), offered to the next engine of the
// same context before its handshake (which takes it over).
struct Saved;
Saved* TakeSaved(Engine* p);
void OfferSaved(Engine* p, Saved* pSaved);
void FreeSaved(Saved* p);

}  // namespace tls_system
