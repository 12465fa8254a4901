// The controller program with TLS on its client port, for the TLS tests:
// a run of its own (tests/common/ControllerRun.h) with certificates made for
// it, a main analysis that chooses no agent, and the ways a client reaches
// it (plain, or through the client library over TLS).
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "client/ControllerClient.h"
#include "platform/Text.h"
#include "tests/common/ControllerRun.h"
#include "tests/listener/ListenerTestUtil.h"
#include "tests/tls/TestPki.h"

inline std::string RegText(const std::string& name, const std::string& value) {
  return "\"" + name + "\"=\"" + value + "\"";
}
inline std::string RegDword(const std::string& name, unsigned value) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%08x", value);
  return "\"" + name + "\"=dword:" + buf;
}

inline std::string RequestBody(const std::string& user, const std::string& password = "Tls-Pa55word") {
  return "@USERNAME " + user + "\n@SYSTEM CORP\n@PASSWORD " + password +
         "\n@TIMESTAMP 2026-12-18 10:00:00\n@HOSTNAME DC01\n@HOSTTYPE DC\n@HOSTUSER SYSTEM\n@CHANGE 1\n";
}

// The output (and errors) of a Python script run with the arguments.
inline std::string RunPython(const std::string& script, const std::vector<std::string>& args) {
  std::string cmd = "python3 -c '" + script + "'";
  for (const std::string& a : args) cmd += " '" + a + "'";
  std::string out;
  FILE* p = popen((cmd + " 2>&1").c_str(), "r");
  if (!p) return out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

class CTlsControllerRun {
 public:
  CTlsControllerRun() : m_pki(m_run.Root()) {
    m_run.WriteConfig("append 1\nconsole 1\nlogfile 1\n");
    // No agent is chosen: forwarding ends with the main analysis.
    std::ofstream(m_run.Module() / "Scripts" / "Main_Analysis.txt") << "1;\n";
  }

  // The settings: the TLS files, the allowed names, and what the caller adds.
  void Settings(const std::vector<std::string>& extra) {
    std::vector<std::string> lines = {
        RegText("Settings strTlsCertificate", m_pki.server.cert), RegText("Settings strTlsKey", m_pki.server.key),
        RegText("Settings strTlsClientCA", m_pki.caFile), RegText("Settings strTlsCrl", m_pki.crlFile),
        RegText("Settings strTlsAllowedNames", "dc01.corp.example")};
    lines.insert(lines.end(), extra.begin(), extra.end());
    m_run.WriteSettings(lines);
  }

  bool Start(const std::vector<std::string>& extra = {}) {
    Settings(extra);
    m_run.Start({"-debug"});
    m_nPort = static_cast<WORD>(m_run.WaitUntilListening());
    return m_nPort != 0;
  }

  // The transport of a TLS client presenting the pair (none: no
  // certificate).
  CClientTransport Tls(const CTestPki::Pair* pPair) const {
    CClientTransport t;
    t.bTls = TRUE;
    t.tls.strTrustedCA = FromUtf8(m_pki.caFile);
    if (pPair) {
      t.tls.strCertificate = FromUtf8(pPair->cert);
      t.tls.strKey = FromUtf8(pPair->key);
    }
    t.dwConnectMs = 5000;
    t.dwExchangeMs = 20000;
    return t;
  }
  CClientTransport Plain() const {
    CClientTransport t;
    t.dwExchangeMs = 20000;
    return t;
  }

  // One request for the user over the transport; the outcome, and the
  // reply's text or the failure in *pText.
  NotifyOutcome Send(const std::string& user, DWORD dwFlags, const CClientTransport& transport, std::string* pText,
                     const std::string& password = "Tls-Pa55word", CTlsResumption* pResumption = nullptr) const {
    const PacketBytes packet = MakeRequest(RequestBody(user, password), dwFlags);
    CControllerAddress controller;
    controller.strHost = u"127.0.0.1";
    controller.wPort = m_nPort;
    CNotifyReply reply;
    CString strError;
    const NotifyOutcome outcome =
        ExchangeWithController(controller, transport, packet.data(), reply, strError, pResumption);
    *pText = ToUtf8(outcome == NotifyOutcome::kNoReply ? strError : reply.strText);
    return outcome;
  }

  // The lines of the log's block that holds the text, once the block is
  // complete (its disconnection written, after the forward's main analysis
  // ran); empty after 60 seconds without, as a loaded machine may take
  // long for a Perl run.
  std::string BlockHolding(const std::string& text) const {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (;;) {
      const std::string log = m_run.LogText();
      const size_t at = log.find(text);
      if (at != std::string::npos) {
        const size_t lineStart = log.rfind('\n', at) + 1;
        const std::string tag = log.substr(lineStart, log.find(']', lineStart) - lineStart + 1);
        std::istringstream in(log);
        std::string line, block;
        while (std::getline(in, line))
          if (line.rfind(tag, 0) == 0) block += line + "\n";
        if (block.find("Disconnection with") != std::string::npos) return block;
      }
      if (std::chrono::steady_clock::now() > deadline) return std::string();
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }

  CControllerRun m_run;
  CTestPki m_pki;
  WORD m_nPort = 0;
};
