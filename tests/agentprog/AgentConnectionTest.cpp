// The agent's side of a connection, served in process against a controller
// played by the test with the shared handshake computations.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <ctime>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "agent/AgentFields.h"
#include "agent/AgentMessage.h"
#include "agent/AgentSocket.h"
#include "agent/Handshake.h"
#include "platform/FolderHandle.h"
#include "platform/Random.h"
#include "platform/Text.h"
#include "tests/agent/AgentTestUtil.h"
#include "tools/agent/AgentConfig.h"
#include "tools/agent/AgentConnection.h"

namespace fs = std::filesystem;

namespace {

class AgentConnectionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_root = fs::temp_directory_path() /
             ("agentconn-" + std::to_string(::getpid()) + "-" +
              ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(m_root);
    fs::create_directories(m_root / "work");
    fs::permissions(m_root / "work", fs::perms::owner_all);
    WriteKeys("# agent keys\nsecond-key\nthird-key\n");
    m_setup.strKeyFile = FromUtf8((m_root / "keys").string());
    m_setup.strWorkDir = FromUtf8((m_root / "work").string());
    m_setup.strPerl = FromUtf8(CREDFLOW_PERL_PATH);
    m_setup.dwIdleTimeoutMs = 5000;
    m_setup.dwScriptTimeoutMs = 5000;
    m_setup.bGuardTree = true;
  }
  void TearDown() override {
    Close();
    fs::remove_all(m_root);
  }

  void WriteKeys(const std::string& text) {
    std::ofstream(m_root / "keys") << text;
    fs::permissions(m_root / "keys", fs::perms::owner_read | fs::perms::owner_write);
  }

  // Starts serving a fresh connection; the test holds the controller's end.
  void Open(CSpareFolders* pSpare = nullptr) {
    Close();
    m_sent.clear();
    m_strInput = FreshName(u"script-input.txt");
    SocketPair pair;
    m_controller = std::make_unique<CAgentSocket>(std::move(pair.a));
    m_controller->SetTimeout(10000);
    m_agentSocket = std::make_unique<CAgentSocket>(std::move(pair.b));
    m_connection = std::make_unique<CAgentConnection>(m_setup, 1, u"127.0.0.1:1", pSpare);
    m_thread = std::thread([this] { m_connection->Serve(*m_agentSocket); });
  }
  // Waits for the agent to end the connection.
  void Close() {
    if (m_controller) m_controller->Close();
    if (m_thread.joinable()) m_thread.join();
  }
  // Writes raw bytes as the controller.
  void WriteRaw(const Bytes& b) { ASSERT_EQ(static_cast<int>(b.size()), m_controller->Write(b.data(), static_cast<int>(b.size()))); }
  // Waits until the agent has ended the connection by itself.
  int RunsWhenAgentEnds() {
    if (m_thread.joinable()) m_thread.join();
    return m_connection->GetRuns();
  }
  int Runs() {
    Close();
    return m_connection ? m_connection->GetRuns() : 0;
  }

  // One request; false when the exchange failed (the agent closed).
  // The bytes of every request go to m_sent as they went on the wire.
  bool Exchange(CAgentMessage& m) {
    CWideText error;
    if (!m.Send(*m_controller, error)) return false;
    m_sent.push_back(Bytes(m.GetBuffer(), m.GetBuffer() + m.GetUsed()));
    return m.Receive(*m_controller, error) != FALSE;
  }

  // The controller's side of the handshake with its keys; returns the agent's
  // step 4 "Count 2", or 0 with the refusal text in m_strRefusal.
  DWORD Handshake(const CStringArray& keys, DWORD dwCount2 = 0) {
    std::vector<BYTE> challenge(64);
    FillSystemRandom(challenge.data(), challenge.size());
    CAgentMessage m;
    m.SetEncryption(ENCRYPT_BLOWFISH);
    m.Reset(OP_AUTH_CHALLENGE);
    m.AddBytes(ARRAY_CHALLENGE, challenge.data(), challenge.size());
    const std::vector<BYTE> keyBlock(challenge.begin(), challenge.begin() + 32);
    m.AddBytes(ARRAY_KEY, keyBlock.data(), keyBlock.size());
    if (m_bAnnounceBinding) m.SetPaddingFiller(kBindingMark, sizeof kBindingMark);
    if (!Exchange(m)) return 0;
    const bool bBound = m.PaddingStartsWith(kBindingMark, sizeof kBindingMark) != FALSE;
    if (m.GetNumber(NUMBER_STATUS) == 0) {
      m_strRefusal = m.GetString(STRING_ERROR);
      return 0;
    }
    const std::vector<BYTE> responses = m.GetBytes(ARRAY_RESPONSE);
    EXPECT_EQ(m.GetNumber(NUMBER_COUNT_1) * 64, responses.size());
    size_t a = 0, b = 0;
    for (size_t i = 0; i < keys.size() && a == 0; ++i) {
      const std::vector<BYTE> mine = EncipherChallenge(m_setup.labels.strAgent, keys[i], challenge);
      for (size_t j = 0; j * 64 < responses.size(); ++j) {
        if (std::equal(mine.begin(), mine.end(), responses.begin() + static_cast<long>(j * 64))) {
          a = i + 1;
          b = j + 1;
          break;
        }
      }
    }
    const std::vector<BYTE> theirs = m.GetBytes(ARRAY_CHALLENGE);
    EXPECT_EQ(64u, theirs.size());
    std::vector<BYTE> block;
    for (const CString& key : keys) {
      const std::vector<BYTE> r = EncipherChallenge(m_setup.labels.strController, key, theirs);
      block.insert(block.end(), r.begin(), r.end());
    }
    m.Reset(OP_AUTH_RESPONSE);
    m.SetEncryption(ENCRYPT_BLOWFISH);
    m.AddBytes(ARRAY_RESPONSE, block.data(), block.size());
    m.AddNumber(NUMBER_COUNT_1, static_cast<DWORD>(keys.size()));
    m.AddNumber(NUMBER_COUNT_2, dwCount2 ? dwCount2 : static_cast<DWORD>(b));
    if (!Exchange(m)) return 0;
    if (m.GetNumber(NUMBER_STATUS) == 0) {
      m_strRefusal = m.GetString(STRING_ERROR);
      return 0;
    }
    const DWORD c = m.GetNumber(NUMBER_COUNT_2);
    if (c >= 1 && c <= keys.size() && a >= 1) {
      if (bBound) {
        m_controller->SetSessionTexts(MakeBoundSessionText(m_setup.salts, m_setup.labels.strController, keys[a - 1],
                                                           challenge, theirs, keyBlock),
                                      MakeBoundSessionText(m_setup.salts, m_setup.labels.strAgent, keys[c - 1],
                                                           challenge, theirs, keyBlock));
      } else {
        m_controller->SetSessionTexts(MakeSessionText(m_setup.salts, m_setup.labels.strController, keys[a - 1]),
                                      MakeSessionText(m_setup.salts, m_setup.labels.strAgent, keys[c - 1]));
      }
    }
    return c;
  }

  // Request 16 with the script and the names; returns the reply's Status.
  DWORD Store(const CStringArray& script, CString strInput = CString(), const CString& strOutput = u"out.txt",
              const CString& strErrors = u"errors.txt", int nMode = ENCRYPT_SESSION) {
    if (strInput.IsEmpty()) strInput = m_strInput;
    CAgentMessage m;
    m.Reset(OP_SEND_SCRIPT);
    m.SetEncryption(nMode);
    const CString names[6] = {u"d-e", u"d-i", u"d-o", strErrors, strInput, strOutput};
    for (int i = 0; i < 6; ++i) m.AddString(STRING_DOS_FILE_ERRORS + i, names[i]);
    m.AddStringList(LIST_SCRIPT_INPUT, script);
    if (!Exchange(m)) return 99;
    m_strRefusal = m.GetString(STRING_ERROR);
    m_nReplyMode = m.GetEncryption();
    return m.GetNumber(NUMBER_STATUS);
  }
  // Request 15; the reply's lists go to m_output and m_errors.
  DWORD Run(CString strInput = CString()) {
    if (strInput.IsEmpty()) strInput = m_strInput;
    CAgentMessage m;
    m.Reset(OP_EXECUTE_SCRIPT);
    m.SetEncryption(ENCRYPT_SESSION);
    const CString names[6] = {u"d-e", u"d-i", u"d-o", u"errors.txt", strInput, u"out.txt"};
    for (int i = 0; i < 6; ++i) m.AddString(STRING_DOS_FILE_ERRORS + i, names[i]);
    if (!Exchange(m)) return 99;
    m.GetStringList(LIST_SCRIPT_OUTPUT, m_output);
    m.GetStringList(LIST_SCRIPT_ERRORS, m_errors);
    m_strRefusal = m.GetString(STRING_ERROR);
    return m.GetNumber(NUMBER_STATUS);
  }

  // A file name as the controller makes it, with a time no earlier name of
  // this test had.
  static CString FreshName(const CString& strSuffix) {
    static std::uint64_t s_nLast = 0;
    std::uint64_t t = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                     std::chrono::system_clock::now().time_since_epoch())
                                                     .count());
    if (t <= s_nLast) t = s_nLast + 1;
    s_nLast = t;
    return FormatText(u"CredFlow-%08X-%04X-", static_cast<DWORD>(t / 1000), static_cast<DWORD>(t % 1000)) +
           strSuffix;
  }

  // The connections' folders in the working folder (its other entry is the
  // file of the controller times taken).
  std::vector<fs::path> SessionFolders() const {
    std::vector<fs::path> v;
    for (const auto& e : fs::directory_iterator(m_root / "work")) {
      if (e.is_directory()) v.push_back(e.path());
    }
    std::sort(v.begin(), v.end());
    return v;
  }

  fs::path m_root;
  bool m_bAnnounceBinding = true;
  CString m_strInput;
  CAgentSetup m_setup;
  std::unique_ptr<CAgentSocket> m_controller, m_agentSocket;
  std::unique_ptr<CAgentConnection> m_connection;
  std::thread m_thread;
  CString m_strRefusal;
  int m_nReplyMode = -1;
  CStringArray m_output, m_errors, m_dosOutput, m_dosErrors;
  std::vector<Bytes> m_sent;
};

TEST_F(AgentConnectionTest, SessionAfterHandshakeStoresAndRunsTheScriptThenLeavesNothing) {
  Open();
  // Only the controller's third key is the agent's second.
  EXPECT_EQ(3u, Handshake({u"first-key", u"other", u"third-key"}));
  CAgentMessage m;
  m.Reset(OP_GET_PLATFORM);
  m.SetEncryption(ENCRYPT_SESSION);
  ASSERT_TRUE(Exchange(m));
  EXPECT_EQ(ENCRYPT_SESSION, m.GetEncryption());
  EXPECT_EQ(0x8004u, m.GetNumber(NUMBER_TYPE));

  const std::string marker = (m_root / "ran").string();
  ASSERT_EQ(1u, Store({u"print \"one\\n\";", u"print STDERR \"warned\\n\";",
                       FromUtf8("open(my $f, '>', '" + marker + "') or die; print $f \"x\"; close $f;"),
                       u"print \"\\x{e9}t\\xc3\\xa9\\n\";"}));
  EXPECT_EQ(ENCRYPT_SESSION, m_nReplyMode);
  // Stored in a private folder of the connection, privately.
  const std::vector<fs::path> folders = SessionFolders();
  ASSERT_EQ(1u, folders.size());
  EXPECT_EQ(fs::perms::owner_all, fs::status(folders[0]).permissions() & fs::perms::all);
  EXPECT_EQ(fs::perms::owner_read | fs::perms::owner_write,
            fs::status(folders[0] / ToUtf8(m_strInput)).permissions() & fs::perms::all);

  ASSERT_EQ(1u, Run());
  EXPECT_TRUE(fs::exists(marker));
  ASSERT_EQ(2u, m_output.size());
  EXPECT_EQ(CString(u"one"), m_output[0]);
  EXPECT_EQ(CString(u"warned"), m_errors.at(0));
  // The script is gone after its run: a second run of it is refused.
  EXPECT_FALSE(fs::exists(folders[0] / ToUtf8(m_strInput)));
  EXPECT_EQ(0u, Run());
  EXPECT_EQ(1, Runs());
  EXPECT_TRUE(SessionFolders().empty());
}

TEST_F(AgentConnectionTest, FolderOfAConnectionWithoutARunIsEmptiedAndLentToTheNext) {
  auto folders = [this] {
    return SessionFolders();
  };
  CSpareFolders spare(4);
  Open(&spare);
  ASSERT_EQ(1u, Handshake({u"third-key"}));
  ASSERT_EQ(1u, Store({u"print \"first\\n\";"}));
  const std::vector<fs::path> first = folders();
  ASSERT_EQ(1u, first.size());
  // Left behind by something other than the script: it goes too.
  std::ofstream(first[0] / "stray.txt") << "x";
  Close();
  ASSERT_EQ(first, folders());
  EXPECT_TRUE(fs::is_empty(first[0]));
  EXPECT_EQ(fs::perms::owner_all, fs::status(first[0]).permissions() & fs::perms::all);

  // The next connection gets it; after a run it is removed, not lent again.
  Open(&spare);
  ASSERT_EQ(1u, Handshake({u"third-key"}));
  ASSERT_EQ(1u, Store({u"print \"second\\n\";"}));
  EXPECT_EQ(first, folders());
  ASSERT_EQ(1u, Run());
  EXPECT_EQ(CString(u"second"), m_output.at(0));
  EXPECT_EQ(1, Runs());
  EXPECT_TRUE(SessionFolders().empty());

  Open(&spare);
  ASSERT_EQ(1u, Handshake({u"third-key"}));
  ASSERT_EQ(1u, Store({u"print \"third\\n\";"}));
  Close();
  EXPECT_EQ(1u, folders().size());
  spare.RemoveAll();
  EXPECT_TRUE(SessionFolders().empty());
}

TEST_F(AgentConnectionTest, NothingButTheHandshakeIsAnsweredBeforeItSucceeded) {
  // 16 first, 15 first: refused, and the connection ends.
  Open();
  EXPECT_EQ(0u, Store({u"print 1;"}, u"a", u"b", u"c", ENCRYPT_BLOWFISH));
  EXPECT_EQ(CString(u"no handshake on this connection"), m_strRefusal);
  EXPECT_EQ(99u, Run());
  EXPECT_EQ(0, Runs());

  // A whole session recorded and replayed on a new connection: the agent's
  // challenge is new, so the recorded step 3 fails and nothing after it runs.
  Open();
  ASSERT_EQ(1u, Handshake({u"second-key"}));
  const std::string marker = (m_root / "replayed").string();
  ASSERT_EQ(1u, Store({FromUtf8("open(my $f, '>>', '" + marker + "'); print $f \"x\";")}));
  ASSERT_EQ(1u, Run());
  EXPECT_EQ(1, Runs());
  ASSERT_TRUE(fs::exists(marker));
  fs::remove(marker);
  const std::vector<Bytes> recorded = m_sent;
  Open();
  for (const Bytes& b : recorded) WriteRaw(b);
  EXPECT_EQ(0, RunsWhenAgentEnds());
  EXPECT_FALSE(fs::exists(marker));
  // The same requests 16 and 15 alone, without any handshake.
  Open();
  WriteRaw(recorded[2]);
  WriteRaw(recorded[3]);
  EXPECT_EQ(0, RunsWhenAgentEnds());
  EXPECT_FALSE(fs::exists(marker));

  // The wrong keys: step 4 refuses, and what follows runs nothing.
  Open();
  EXPECT_EQ(0u, Handshake({u"nobody-knows", u"this"}));
  EXPECT_EQ(CString(u"security key mismatch"), m_strRefusal);
  EXPECT_EQ(99u, Store({u"print 1;"}));
  EXPECT_EQ(0, Runs());

  // A controller naming no response of the agent: no session key agreed.
  Open();
  EXPECT_EQ(0u, Handshake({u"second-key"}, 7));
  EXPECT_EQ(CString(u"no session key agreed"), m_strRefusal);
  EXPECT_EQ(0, Runs());

  // After the handshake, a request outside the session mode is refused.
  Open();
  ASSERT_EQ(1u, Handshake({u"second-key"}));
  EXPECT_EQ(0u, Store({u"print 1;"}, u"a", u"b", u"c", ENCRYPT_BLOWFISH));
  EXPECT_EQ(99u, Run());
  EXPECT_EQ(0, Runs());
}

TEST_F(AgentConnectionTest, FileNamesFromTheControllerAreNamesOnly) {
  Open();
  ASSERT_EQ(1u, Handshake({u"third-key"}));
  for (const char16_t* name : {u"../x", u"a/b", u"..", u".", u"a..b", u"tab\there"}) {
    EXPECT_EQ(0u, Store({u"print 1;"}, name)) << ToUtf8(CString(name));
    EXPECT_EQ(0u, Store({u"print 1;"}, u"in", name)) << ToUtf8(CString(name));
  }
  EXPECT_EQ(0u, Store({u"print 1;"}, u"same", u"same"));
  // A name without the controller's time is not taken.
  EXPECT_EQ(0u, Store({u"print 1;"}, u"-e"));
  EXPECT_NE(ToUtf8(m_strRefusal).find("carries no controller time"), std::string::npos) << ToUtf8(m_strRefusal);
  // A name that was not stored on this connection does not run.
  ASSERT_EQ(1u, Store({u"print 1;"}));
  EXPECT_EQ(0u, Run(FreshName(u"script-input.txt")));
  EXPECT_FALSE(m_errors.empty());
  EXPECT_EQ(0, Runs());
  EXPECT_FALSE(fs::exists(m_root / "x"));
}

TEST_F(AgentConnectionTest, ScriptIsKilledAtItsTimeLimit) {
  m_setup.dwScriptTimeoutMs = 1000;
  Open();
  ASSERT_EQ(1u, Handshake({u"second-key"}));
  // The child would outlive its parent were the group not killed.
  const std::string marker = (m_root / "late").string();
  ASSERT_EQ(1u, Store({u"print \"started\\n\"; $| = 1;",
                       FromUtf8("if (fork() == 0) { sleep 3; open(my $f, '>', '" + marker + "'); exit 0; }"),
                       u"sleep 30;"}));
  // A run stopped at its limit failed: Status 0.
  ASSERT_EQ(0u, Run());
  EXPECT_EQ(CString(u"started"), m_output.at(0));
  ASSERT_FALSE(m_errors.empty());
  EXPECT_EQ(CString(u"credflow-agent: the script was stopped at its time limit of 1 seconds"), m_errors.back());
  std::this_thread::sleep_for(std::chrono::seconds(3));
  EXPECT_FALSE(fs::exists(marker));
}

TEST(AgentKeyFile, ReadOnlyWhenPrivateWithTheKeysInOrder) {
  const fs::path p = fs::temp_directory_path() / ("agentkeys-" + std::to_string(::getpid()));
  std::ofstream(p) << "# comment\nalpha\r\n\nbeta gamma\n";
  CKeyTexts keys;
  CString strError;
  fs::permissions(p, fs::perms::owner_read | fs::perms::owner_write | fs::perms::others_read);
  EXPECT_FALSE(ReadKeyFile(FromUtf8(p.string()), keys, strError));
  EXPECT_NE(-1, strError.Find(u"mode 0604"));
  fs::permissions(p, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  EXPECT_FALSE(ReadKeyFile(FromUtf8(p.string()), keys, strError));
  fs::permissions(p, fs::perms::owner_read | fs::perms::owner_write);
  ASSERT_TRUE(ReadKeyFile(FromUtf8(p.string()), keys, strError));
  EXPECT_EQ((CStringArray{u"alpha", u"beta gamma"}), static_cast<const CStringArray&>(keys));
  std::ofstream(p) << "# only a comment\n";
  EXPECT_FALSE(ReadKeyFile(FromUtf8(p.string()), keys, strError));
  fs::remove(p);
  EXPECT_FALSE(ReadKeyFile(FromUtf8(p.string()), keys, strError));
}

TEST(AgentConfigFile, WordsValuesAndErrors) {
  CAgentConfig config(u"/etc/agent");
  CStringArray errors;
  ASSERT_TRUE(config.ApplyText("# comment\nPORT 7300\nallow 10.0.0.0/8\nallow 127.0.0.1, 10.1.2.3\r\n"
                               "type 0x1002\ntimeout 5\nkeyfile keys.txt\nworkdir /var/tmp/w  \n"
                               "agentlabel AbCdE\ncontrollerlabel VwXyZ\n",
                               errors));
  EXPECT_EQ(7300, config.m_nPort);
  EXPECT_EQ(CString(u"10.0.0.0/8 127.0.0.1, 10.1.2.3"), config.m_strAllow);
  EXPECT_EQ(0x1002u, config.m_dwType);
  EXPECT_EQ(5u, config.m_dwTimeoutSeconds);
  EXPECT_EQ(CString(u"/etc/agent/keys.txt"), config.m_strKeyFile);
  EXPECT_EQ(CString(u"/var/tmp/w"), config.m_strWorkDir);
  EXPECT_EQ(CString(u"AbCdE"), config.m_labels.strAgent);

  const struct {
    const char* text;
    const char* error;
  } bad[] = {
      {"port 70000\n", "line 1: port"},
      {"colour blue\n", "line 1: unknown word \"colour\""},
      {"\n\ntimeout\n", "line 3: \"timeout\" has no value"},
      {"timeout 0\n", "line 1: timeout"},
      {"salt1 short\n", "line 1: salt1 must be 31"},
      {"agentlabel MKCtl\n", "agentlabel and controllerlabel"},
      {"type 12x\n", "line 1: type"},
  };
  for (const auto& c : bad) {
    CAgentConfig other;
    CStringArray e;
    EXPECT_FALSE(other.ApplyText(c.text, e)) << c.text;
    ASSERT_FALSE(e.empty()) << c.text;
    EXPECT_EQ(0, e[0].Find(FromUtf8(c.error))) << ToUtf8(e[0]);
  }
}

// A Windows agent's request 16 carries the DOS batch that runs the script;
// request 15 runs it under the command interpreter (credflow-cmd here) and
// returns its output and errors beside the script's.
TEST_F(AgentConnectionTest, TheBatchOfAWindowsAgentRunsTheScriptAndReturnsItsOwnLines) {
  ASSERT_EQ(0, ::setenv("COMSPEC", CREDFLOW_MODULE_DIR "/credflow-cmd", 1));
  const std::string strPath = std::string(CREDFLOW_DIST_DIR "/KOR Perl/bin:") + ::getenv("PATH");
  ASSERT_EQ(0, ::setenv("PATH", strPath.c_str(), 1));
  Open();
  ASSERT_EQ(1u, Handshake({u"third-key"}));
  // The six names of a request as the controller makes them: DOS errors,
  // input, output, script errors, input, output.
  CStringArray names;
  auto fresh = [&] {
    const CString strPrefix = FreshName(CString());
    names = {strPrefix + u"DOS-errors.txt",    strPrefix + u"DOS-input.bat",    strPrefix + u"DOS-output.txt",
             strPrefix + u"script-errors.txt", strPrefix + u"script-input.txt", strPrefix + u"script-output.txt"};
  };
  auto batch = [&] {
    return CStringArray{u"ECHO OFF", u"ECHO batch ran", u"nosuchprogram",
                        u"TarvoxPerl  " + names[4] + u" 1> " + names[5] + u" 2> " + names[3]};
  };
  auto request = [&](DWORD dwOp, const CStringArray& dos) {
    CAgentMessage m;
    m.Reset(dwOp);
    m.SetEncryption(ENCRYPT_SESSION);
    for (int i = 0; i < 6; ++i) m.AddString(STRING_DOS_FILE_ERRORS + i, names[static_cast<size_t>(i)]);
    if (dwOp == OP_SEND_SCRIPT) {
      m.AddStringList(LIST_SCRIPT_INPUT, {u"print \"script ran\\n\"; print STDERR \"script warned\\n\";"});
      m.AddStringList(LIST_DOS_INPUT, dos);
    }
    EXPECT_TRUE(Exchange(m));
    m_output.clear();
    m_errors.clear();
    m.GetStringList(LIST_SCRIPT_OUTPUT, m_output);
    m.GetStringList(LIST_SCRIPT_ERRORS, m_errors);
    m.GetStringList(LIST_DOS_OUTPUT, m_dosOutput);
    m.GetStringList(LIST_DOS_ERRORS, m_dosErrors);
    m_strRefusal = m.GetString(STRING_ERROR);
    return m.GetNumber(NUMBER_STATUS);
  };
  // The batch needs a name of its own, and so do its output files.
  fresh();
  names[1] = names[4];
  EXPECT_EQ(0u, request(OP_SEND_SCRIPT, batch()));
  fresh();
  ASSERT_EQ(1u, request(OP_SEND_SCRIPT, batch())) << ToUtf8(m_strRefusal);
  names[0] = names[5];
  EXPECT_EQ(0u, request(OP_EXECUTE_SCRIPT, {}));
  fresh();
  ASSERT_EQ(1u, request(OP_SEND_SCRIPT, batch())) << ToUtf8(m_strRefusal);
  ASSERT_EQ(1u, request(OP_EXECUTE_SCRIPT, {})) << ToUtf8(m_strRefusal);
  EXPECT_EQ(CStringArray{u"script ran"}, m_output);
  EXPECT_EQ(CString(u"script warned"), m_errors.at(0));
  // The interpreter's own echo of "ECHO OFF" comes first, as on Windows.
  ASSERT_FALSE(m_dosOutput.empty());
  EXPECT_EQ(CString(u"batch ran"), m_dosOutput.back());
  ASSERT_FALSE(m_dosErrors.empty());
  EXPECT_EQ(0, m_dosErrors[0].Find(u"'nosuchprogram' is not recognized")) << ToUtf8(m_dosErrors[0]);
  // Neither the script nor its batch stays, nor runs again.
  EXPECT_EQ(0u, request(OP_EXECUTE_SCRIPT, {}));
  EXPECT_EQ(1, Runs());
  EXPECT_TRUE(SessionFolders().empty());
  ::unsetenv("COMSPEC");
}

TEST(AgentFileNames, PlainNamesOnly) {
  EXPECT_TRUE(IsPlainFileName(u"CredFlow-5F000000-0001-script-input.txt"));
  EXPECT_TRUE(IsPlainFileName(u"-e"));
  for (const char16_t* name :
       {u"", u".", u"..", u"../etc/passwd", u"/etc/passwd", u"a/b", u"x..y", u"nl\n", u"a\\b", u"c:x"})
    EXPECT_FALSE(IsPlainFileName(name)) << ToUtf8(CString(name));
  EXPECT_FALSE(IsPlainFileName(CString(std::u16string(256, u'a'))));
}

}  // namespace

namespace {

// The main log's lines, as the agent writes them.
std::string AgentLog(const LogCapture& log) { return log.Text(); }

TEST_F(AgentConnectionTest, RecordedRequestsReplayedRunNothingBoundOrNot) {
  const std::string marker = (m_root / "ran").string();
  const CStringArray script{FromUtf8("open(my $f, '>>', '" + marker + "'); print $f \"x\";")};
  struct Case {
    const char* name;
    bool bBind;
    const char* agentLine;  // what the agent logs of the replayed 16
  } cases[] = {
      {"bound", true, "does not decipher under this session's keys"},
      {"not bound: freshness alone", false, "Request 16 refused as a replay"},
  };
  for (const Case& c : cases) {
    LogCapture log;
    m_bAnnounceBinding = c.bBind;
    m_setup.bRequireBinding = c.bBind;
    Open();
    ASSERT_EQ(1u, Handshake({u"second-key"})) << c.name;
    EXPECT_EQ(c.bBind, m_connection->IsBound()) << c.name;
    ASSERT_EQ(1u, Store(script)) << c.name;
    ASSERT_EQ(1u, Run()) << c.name;
    ASSERT_EQ(1, Runs());
    fs::remove(marker);
    const std::vector<Bytes> recorded = m_sent;  // 24, 25, 16, 15

    // A later session: the genuine handshake, then the recorded 16 and 15.
    Open();
    ASSERT_EQ(1u, Handshake({u"second-key"})) << c.name;
    WriteRaw(recorded[2]);
    WriteRaw(recorded[3]);
    if (!c.bBind) {
      // Both decipher (the texts are the same on every connection) and are
      // refused: 16 as not fresh, 15 since no script was stored.
      CAgentMessage reply;
      CWideText error;
      ASSERT_TRUE(reply.Receive(*m_controller, error)) << c.name;
      EXPECT_EQ(0u, reply.GetNumber(NUMBER_STATUS));
      EXPECT_NE(ToUtf8(reply.GetString(STRING_ERROR)).find("a replayed request"), std::string::npos)
          << ToUtf8(reply.GetString(STRING_ERROR));
      ASSERT_TRUE(reply.Receive(*m_controller, error)) << c.name;
      EXPECT_EQ(0u, reply.GetNumber(NUMBER_STATUS));
    }
    EXPECT_EQ(0, Runs()) << c.name;
    EXPECT_FALSE(fs::exists(marker)) << c.name;
    EXPECT_NE(AgentLog(log).find(c.agentLine), std::string::npos) << c.name << "\n" << AgentLog(log);

    // A new connection with the recorded handshake: the agent's challenge
    // is new, so the recorded response fails, and nothing runs.
    Open();
    for (const Bytes& b : recorded) WriteRaw(b);
    EXPECT_EQ(0, RunsWhenAgentEnds()) << c.name;
    EXPECT_FALSE(fs::exists(marker)) << c.name;
  }
}

TEST_F(AgentConnectionTest, RequestTimesAreKeptAcrossRestartsAndBoundedByTheWindow) {
  m_bAnnounceBinding = false;
  m_setup.bRequireBinding = false;
  Open();
  ASSERT_EQ(1u, Handshake({u"second-key"}));
  const CString strTaken = m_strInput;
  ASSERT_EQ(1u, Store({u"print 1;"}));
  Close();
  // A new start of the agent: the times come from its working folder.
  m_setup.pShared = std::make_shared<CAgentShared>();
  Open();
  ASSERT_EQ(1u, Handshake({u"second-key"}));
  EXPECT_EQ(0u, Store({u"print 1;"}, strTaken));
  EXPECT_NE(ToUtf8(m_strRefusal).find("not later than"), std::string::npos) << ToUtf8(m_strRefusal);
  // A time 20 minutes back (later than none taken from another key).
  const std::uint64_t t = static_cast<std::uint64_t>(std::time(nullptr) - 1200);
  const CString strOld = FormatText(u"CredFlow-%08X-%04X-script-input.txt", static_cast<DWORD>(t), 0u);
  EXPECT_EQ(0u, Store({u"print 1;"}, strOld));
  EXPECT_NE(ToUtf8(m_strRefusal).find("seconds from this host's clock"), std::string::npos) << ToUtf8(m_strRefusal);
  EXPECT_EQ(1u, Store({u"print 1;"}));
}

TEST_F(AgentConnectionTest, HandshakeRefusalsAndLimitsBeforeIt) {
  {
    // A controller that does not announce binding.
    LogCapture log;
    m_bAnnounceBinding = false;
    Open();
    EXPECT_EQ(0u, Handshake({u"second-key"}));
    EXPECT_NE(ToUtf8(m_strRefusal).find("requires session binding"), std::string::npos) << ToUtf8(m_strRefusal);
    RunsWhenAgentEnds();
    EXPECT_NE(AgentLog(log).find("does not announce session binding"), std::string::npos) << AgentLog(log);
    m_bAnnounceBinding = true;
  }
  {
    // A request announcing 100 MiB before the handshake: refused from its
    // header, nothing of it read.
    LogCapture log;
    Open();
    WriteRaw(Words({104857600, 2, 0, OP_AUTH_CHALLENGE}));
    RunsWhenAgentEnds();
    EXPECT_NE(AgentLog(log).find("larger than the 16384 bytes taken before the handshake"), std::string::npos)
        << AgentLog(log);
  }
  {
    // Drip-fed bytes: the connection ends at the handshake limit.
    LogCapture log;
    m_setup.dwHandshakeTimeoutMs = 1000;
    Open();
    const auto start = std::chrono::steady_clock::now();
    std::atomic<bool> bStop{false};
    std::thread drip([&] {
      const Bytes header = Words({200, 2, 0, OP_AUTH_CHALLENGE});
      for (BYTE b : header) {
        if (bStop || m_controller->Write(&b, 1) != 1) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
      }
    });
    RunsWhenAgentEnds();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
    bStop = true;
    drip.join();
    EXPECT_NE(AgentLog(log).find("did not finish the handshake within 1 seconds"), std::string::npos)
        << AgentLog(log);
    m_setup.dwHandshakeTimeoutMs = 10000;
  }
  {
    // Handshakes per address and minute.
    LogCapture log;
    m_setup.dwFailedHandshakes = 2;
    m_setup.pShared = std::make_shared<CAgentShared>();  // no handshake counted yet
    // Handshakes that succeed do not count; two that fail do.
    for (const char16_t* key : {u"second-key", u"second-key", u"wrong-key", u"wrong-key"}) {
      Open();
      EXPECT_EQ(CString(key) == u"second-key" ? 1u : 0u, Handshake({key}));
      Close();
    }
    Open();
    EXPECT_EQ(0u, Handshake({u"second-key"}));
    EXPECT_EQ(CString(u"too many unfinished handshakes from this address within a minute"), m_strRefusal);
    RunsWhenAgentEnds();
    EXPECT_NE(AgentLog(log).find("left 2 handshakes unfinished within the last minute"), std::string::npos);
  }
}

TEST_F(AgentConnectionTest, WhatAScriptStartsEndsWithItAndItsFilesAreBounded) {
  m_setup.dwScriptTimeoutMs = 1500;
  m_setup.nMaxFileBytes = 1 << 20;
  const std::string late = (m_root / "late").string(), after = (m_root / "after").string();
  auto detached = [](const std::string& marker) {
    return FromUtf8("use POSIX (); if (fork() == 0) { POSIX::setsid(); if (fork() == 0) { sleep 3; open(my $f, '>', '" +
                    marker + "'); exit 0; } exit 0; }");
  };
  Open();
  ASSERT_EQ(1u, Handshake({u"second-key"}));
  // Left behind at the time limit, and by a script that ended by itself.
  ASSERT_EQ(1u, Store({detached(late), u"sleep 30;"}));
  EXPECT_EQ(0u, Run());
  m_strInput = FreshName(u"script-input.txt");
  ASSERT_EQ(1u, Store({detached(after), u"exit 0;"}));
  EXPECT_EQ(1u, Run());
  // A run that ends with another exit code than 0 failed: Status 0.
  m_strInput = FreshName(u"script-input.txt");
  ASSERT_EQ(1u, Store({u"exit 3;"}));
  EXPECT_EQ(0u, Run());
  EXPECT_EQ(CString(u"the script ended with exit code 3"), m_strRefusal);
  // A flood of output stops growing at the bound.
  m_strInput = FreshName(u"script-input.txt");
  ASSERT_EQ(1u, Store({u"$| = 1; for (1 .. 4) { print 'x' x 1048576; }",
                       u"print STDERR 'size ', -s 'out.txt', \"\\n\";"}));
  EXPECT_EQ(1u, Run());
  EXPECT_EQ(CString(u"size 1048576"), m_errors.at(0));
  std::this_thread::sleep_for(std::chrono::milliseconds(3500));
  EXPECT_FALSE(fs::exists(late));
  EXPECT_FALSE(fs::exists(after));
}

TEST_F(AgentConnectionTest, ASwappedWorkingFolderAndPlantedLinksAreNotFollowed) {
  Open();
  ASSERT_EQ(1u, Handshake({u"second-key"}));
  ASSERT_EQ(1u, Store({u"print 1;"}));
  Close();
  // The folder is swapped for a link to another once the agent has it open.
  fs::rename(m_root / "work", m_root / "work.real");
  fs::create_directories(m_root / "elsewhere");
  fs::permissions(m_root / "elsewhere", fs::perms::owner_all);
  fs::create_directory_symlink(m_root / "elsewhere", m_root / "work");
  std::ofstream(m_root / "victim") << "keep";
  Open();
  ASSERT_EQ(1u, Handshake({u"second-key"}));
  ASSERT_EQ(1u, Store({u"print \"ran\\n\";"}));
  EXPECT_TRUE(fs::is_empty(m_root / "elsewhere"));
  // A link planted where the output file goes: a new file is made instead.
  std::vector<fs::path> sessions;
  for (const auto& e : fs::directory_iterator(m_root / "work.real"))
    if (e.is_directory()) sessions.push_back(e.path());
  ASSERT_EQ(1u, sessions.size());
  fs::create_symlink(m_root / "victim", sessions[0] / "out.txt");
  ASSERT_EQ(1u, Run());
  EXPECT_EQ(CString(u"ran"), m_output.at(0));
  EXPECT_EQ("keep", [&] {
    std::ifstream f(m_root / "victim");
    std::string s;
    std::getline(f, s);
    return s;
  }());
  EXPECT_TRUE(fs::is_empty(m_root / "elsewhere"));
}

TEST(AgentWorkFolder, EveryComponentOfThePathIsChecked) {
  const fs::path root = fs::temp_directory_path() / ("agentwork-" + std::to_string(::getpid()));
  fs::remove_all(root);
  fs::create_directories(root / "open" / "work");
  fs::create_directories(root / "sticky" / "work");
  fs::create_directories(root / "real" / "work");
  fs::permissions(root / "open", fs::perms::all);
  fs::permissions(root / "sticky", fs::perms::all | fs::perms::sticky_bit);
  for (const char* p : {"open/work", "sticky/work", "real/work"}) fs::permissions(root / p, fs::perms::owner_all);
  fs::create_directory_symlink(root / "real", root / "link");
  struct Case {
    const char* path;
    const char* error;  // empty: opens
  } cases[] = {
      {"real/work", ""},
      {"sticky/work", ""},
      {"open/work", "may be written by others"},
      {"link/work", "is a link or not a folder"},
      {"real", "give group and others no access"},
  };
  for (const Case& c : cases) {
    CFolderHandle folder;
    CString strError;
    const BOOL bOk = folder.OpenSecure(FromUtf8((root / c.path).string()), strError);
    EXPECT_EQ(*c.error == 0, bOk != FALSE) << c.path << ": " << ToUtf8(strError);
    if (*c.error) {
      EXPECT_NE(ToUtf8(strError).find(c.error), std::string::npos) << c.path << ": " << ToUtf8(strError);
    }
  }
  fs::remove_all(root);
}

}  // namespace
