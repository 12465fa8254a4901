// credflow-admin reg, run as an administrator runs it.
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <iterator>

#include "tests/registry/Process.h"
#include "tests/registry/RegistryFixture.h"

namespace {

constexpr const char* kSettings = "HKLM\\SOFTWARE\\Tarvox AG\\KORCredFlow\\Controller\\Settings";

struct CResult {
  int code;
  std::string out, err;
};

class RegTool : public RegistryFixture {
 protected:
  CResult Reg(std::vector<std::string> args, const std::string& input = std::string()) {
    args.insert(args.begin(), {std::string(CREDFLOW_MODULE_DIR) + "/credflow-admin", "reg"});
    CChild child(args, {{"CREDFLOW_REGISTRY", m_file}}, input);
    CResult r;
    r.code = child.Finish(r.out, r.err, 30000);
    return r;
  }
};

TEST_F(RegTool, AddThenQueryPrintsAsRegExe) {
  CResult add = Reg({"add", kSettings, "/v", "Settings m_bValidation", "/t", "REG_DWORD", "/d", "1", "/f"});
  EXPECT_EQ(add.code, 0);
  EXPECT_EQ(add.out, "The operation completed successfully.\n");
  CResult q = Reg({"query", kSettings});
  EXPECT_EQ(q.code, 0);
  EXPECT_EQ(q.out,
            "\nHKEY_LOCAL_MACHINE\\SOFTWARE\\Tarvox AG\\KORCredFlow\\Controller\\Settings\n"
            "    Settings m_bValidation    REG_DWORD    0x1\n\n");
  EXPECT_EQ(q.err, "");
  q = Reg({"query", "hkey_local_machine\\software\\tarvox ag\\korcredflow\\controller\\settings", "/v",
           "SETTINGS M_BVALIDATION", "/reg:64"});
  EXPECT_EQ(q.out,
            "\nHKEY_LOCAL_MACHINE\\software\\tarvox ag\\korcredflow\\controller\\settings\n"
            "    Settings m_bValidation    REG_DWORD    0x1\n\n");
}

TEST_F(RegTool, ShowsEveryTypeAndRecursesWithS) {
  const std::vector<std::vector<std::string>> adds = {
      {"/v", "text", "/d", "/var/log/credflow"},
      {"/v", "exp", "/t", "REG_EXPAND_SZ", "/d", "%TEMP%\\x"},
      {"/v", "multi", "/t", "REG_MULTI_SZ", "/d", "a\\0b"},
      {"/v", "semi", "/t", "REG_MULTI_SZ", "/s", ";", "/d", "c;d"},
      {"/v", "bin", "/t", "REG_BINARY", "/d", "01abFF"},
      {"/v", "big", "/t", "REG_DWORD", "/d", "0xFFFFFFFF"},
      {"/v", "q", "/t", "REG_QWORD", "/d", "4294967296"},
      {"/ve", "/d", "dflt"},
  };
  for (auto a : adds) {
    a.insert(a.begin(), "HKLM\\SOFTWARE\\T\\Sub");
    a.insert(a.begin(), "add");
    a.push_back("/f");
    EXPECT_EQ(Reg(a).code, 0) << a[3];
  }
  EXPECT_EQ(Reg({"add", "HKLM\\SOFTWARE\\T\\Empty"}).code, 0);
  CResult q = Reg({"query", "HKLM\\SOFTWARE\\T", "/s"});
  EXPECT_EQ(q.code, 0);
  EXPECT_EQ(q.out,
            "\n"
            "HKEY_LOCAL_MACHINE\\SOFTWARE\\T\n\n"
            "HKEY_LOCAL_MACHINE\\SOFTWARE\\T\\Empty\n\n"
            "HKEY_LOCAL_MACHINE\\SOFTWARE\\T\\Sub\n"
            "    text    REG_SZ    /var/log/credflow\n"
            "    exp    REG_EXPAND_SZ    %TEMP%\\x\n"
            "    multi    REG_MULTI_SZ    a\\0b\n"
            "    semi    REG_MULTI_SZ    c\\0d\n"
            "    bin    REG_BINARY    01ABFF\n"
            "    big    REG_DWORD    0xffffffff\n"
            "    q    REG_QWORD    0x100000000\n"
            "    (Default)    REG_SZ    dflt\n\n");
  q = Reg({"query", "HKLM\\SOFTWARE\\T"});
  EXPECT_EQ(q.out, "\nHKEY_LOCAL_MACHINE\\SOFTWARE\\T\\Empty\nHKEY_LOCAL_MACHINE\\SOFTWARE\\T\\Sub\n");
  q = Reg({"query", "HKLM\\SOFTWARE", "/v", "q", "/s"});
  EXPECT_EQ(q.out,
            "\nHKEY_LOCAL_MACHINE\\SOFTWARE\\T\\Sub\n    q    REG_QWORD    0x100000000\n\n"
            "End of search: 1 match(es) found.\n");
}

struct ErrorCase {
  std::vector<std::string> args;
  std::string err;
};

TEST_F(RegTool, ErrorsAreReportedAsRegExeReportsThem) {
  ASSERT_EQ(Reg({"add", kSettings, "/v", "x", "/d", "1", "/f"}).code, 0);
  const std::string notFound = "ERROR: The system was unable to find the specified registry key or value.\n";
  const ErrorCase cases[] = {
      {{"query", "HKLM\\SOFTWARE\\Nope"}, notFound},
      {{"query", kSettings, "/v", "nope"}, notFound},
      {{"delete", "HKLM\\SOFTWARE\\Nope", "/f"}, notFound},
      {{"delete", kSettings, "/v", "nope", "/f"}, notFound},
      {{"query", "HKCU\\Software"}, "ERROR: Invalid key name.\nType \"REG QUERY /?\" for usage.\n"},
      {{"add", "HKLM\\SOFTWARE\\\\X"}, "ERROR: Invalid key name.\nType \"REG ADD /?\" for usage.\n"},
      {{"delete", "HKLM", "/f"}, "ERROR: Invalid key name.\nType \"REG DELETE /?\" for usage.\n"},
      {{"delete", "HKLM\\SOFTWARE", "/f"}, "ERROR: Access is denied.\n"},
      {{"add", "HKLM\\NEWROOT"}, "ERROR: Access is denied.\n"},
      {{"add", kSettings, "/v", "n", "/t", "REG_DWORD", "/d", "12ab", "/f"},
       "ERROR: Invalid syntax. Specify valid numeric value for '/d'.\n"},
      {{"add", kSettings, "/v", "n", "/t", "REG_DWORD", "/d", "4294967296", "/f"},
       "ERROR: Invalid syntax. Specify valid numeric value for '/d'.\n"},
      {{"add", kSettings, "/v", "n", "/t", "REG_BINARY", "/d", "0g", "/f"},
       "ERROR: Invalid syntax. Specify valid hexadecimal value for '/d'.\n"},
      {{"add", kSettings, "/v", "n", "/t", "REG_TEXT", "/f"}, "ERROR: Invalid syntax.\nType \"REG ADD /?\" for usage.\n"},
      {{"add", kSettings, "/v"}, "ERROR: Invalid syntax.\nType \"REG ADD /?\" for usage.\n"},
      {{"query"}, "ERROR: Invalid syntax.\nType \"REG QUERY /?\" for usage.\n"},
      {{"delete", kSettings, "/reg:32", "HKLM\\SOFTWARE", "/f"},
       "ERROR: Invalid syntax.\nType \"REG DELETE /?\" for usage.\n"},
      {{"frob"}, "ERROR: Invalid argument/option - 'frob'.\nType \"REG /?\" for usage.\n"},
      {{"import", "/nonexistent/file.reg"}, "ERROR: Error opening the file. There may be a disk or file system error.\n"},
  };
  std::string before = ReadFile();
  for (const ErrorCase& c : cases) {
    CResult r = Reg(c.args);
    EXPECT_EQ(r.code, 1) << c.args[0] << " " << c.args.back();
    EXPECT_EQ(r.err, c.err) << c.args[0] << " " << c.args.back();
  }
  EXPECT_EQ(ReadFile(), before);
}

TEST_F(RegTool, PromptsBeforeOverwritingOrDeleting) {
  ASSERT_EQ(Reg({"add", kSettings, "/v", "x", "/d", "old", "/f"}).code, 0);
  CResult r = Reg({"add", kSettings, "/v", "x", "/d", "new"}, "n\n");
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, "Value x exists, overwrite(Yes/No)? \nThe operation was cancelled by the user.\n");
  EXPECT_NE(ReadFile().find("\"x\"=\"old\""), std::string::npos);
  r = Reg({"add", kSettings, "/v", "x", "/d", "new"}, "yes\n");
  EXPECT_EQ(r.code, 0);
  EXPECT_NE(ReadFile().find("\"x\"=\"new\""), std::string::npos);
  r = Reg({"delete", "HKLM\\SOFTWARE\\Tarvox AG"});  // no answer at all: no
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.out.find("Permanently delete the registry key HKEY_LOCAL_MACHINE\\SOFTWARE\\Tarvox AG (Yes/No)?"),
            std::string::npos);
  r = Reg({"delete", "HKLM\\SOFTWARE\\Tarvox AG"}, "y\n");
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(Reg({"query", kSettings}).code, 1);
}

TEST_F(RegTool, ExportDeleteImportRestoresTheKey) {
  ASSERT_EQ(Reg({"add", kSettings, "/v", "Settings m_nVerbose", "/t", "REG_DWORD", "/d", "5", "/f"}).code, 0);
  ASSERT_EQ(Reg({"add", kSettings, "/v", "path", "/d", "C:\\\"quoted\"\\", "/f"}).code, 0);
  std::string before = ReadFile();
  std::string backup = (m_dir / "backup.reg").string();
  CResult r = Reg({"export", "HKLM\\SOFTWARE\\Tarvox AG", backup});
  EXPECT_EQ(r.code, 0);
  struct stat st {};
  ASSERT_EQ(stat(backup.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u) << "exports may hold security keys";
  EXPECT_EQ(Reg({"export", "HKLM\\SOFTWARE\\Tarvox AG", backup}, "n\n").code, 1);
  EXPECT_EQ(Reg({"export", "HKLM\\SOFTWARE\\Tarvox AG", backup, "/y"}).code, 0);

  ASSERT_EQ(Reg({"delete", "HKLM\\SOFTWARE\\Tarvox AG", "/f"}).code, 0);
  r = Reg({"import", backup});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, "The operation completed successfully.\n");
  EXPECT_EQ(ReadFile(), before);

  // A file with a bad line is imported not at all.
  WriteFileAt(backup, "Windows Registry Editor Version 5.00\n\n[HKLM\\SOFTWARE\\Y]\n");
  r = Reg({"import", backup});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "ERROR: The file cannot be imported: " + backup +
                       ", line 3: the key does not lie below HKEY_LOCAL_MACHINE, the only root this file keeps\n"
                       "Nothing was changed.\n");
  EXPECT_EQ(ReadFile(), before);
}

// golden/export-input.reg is a registry file with values of every type and
// non-ASCII names and texts; golden/export-windows.reg is its key
// "...\Export" as the Windows registry editor writes it, byte for byte.
TEST_F(RegTool, ExportWritesTheWindowsFormAndBothFormsImportBack) {
  const std::string golden = std::string(CREDFLOW_SOURCE_DIR) + "/tests/registry/golden/";
  auto slurp = [](const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
  };
  const std::string windows = slurp(golden + "export-windows.reg");
  ASSERT_GT(windows.size(), 2u);
  // The same lines as UTF-8 with LF line ends.
  std::u16string lines;
  for (size_t i = 2; i + 1 < windows.size(); i += 2) {
    const auto lo = static_cast<unsigned char>(windows[i]), hi = static_cast<unsigned char>(windows[i + 1]);
    const auto c = static_cast<char16_t>(lo | (hi << 8));
    if (c != u'\r') lines.push_back(c);
  }
  const std::string utf8 = WideToUtf8(lines);

  WriteFile(slurp(golden + "export-input.reg"));
  const std::string key = "HKLM\\SOFTWARE\\Tarvox AG\\Export";
  const CResult before = Reg({"query", key, "/s"});
  ASSERT_EQ(before.code, 0) << before.err;
  const std::string win = (m_dir / "win.reg").string(), lin = (m_dir / "lin.reg").string();
  ASSERT_EQ(Reg({"export", key, win}).code, 0);
  EXPECT_EQ(slurp(win), windows);
  ASSERT_EQ(Reg({"export", key, lin, "--utf8"}).code, 0);
  EXPECT_EQ(slurp(lin), utf8);

  for (const std::string& file : {win, lin}) {
    ASSERT_EQ(Reg({"delete", key, "/f"}).code, 0);
    ASSERT_EQ(Reg({"query", key}).code, 1);
    CResult r = Reg({"import", file});
    EXPECT_EQ(r.code, 0) << file << ": " << r.err;
    CResult after = Reg({"query", key, "/s"});
    EXPECT_EQ(after.out, before.out) << file;
    // What the registry file now holds exports to the same bytes.
    const std::string again = (m_dir / "again.reg").string();
    ASSERT_EQ(Reg({"export", key, again, "/y"}).code, 0);
    EXPECT_EQ(slurp(again), windows) << file;
  }
  EXPECT_NE(Reg({"query", "HKLM\\SOFTWARE\\Tarvox AG", "/v", "Outside"}).out.find("not exported"), std::string::npos);
}

TEST_F(RegTool, ACorruptRegistryFileIsNamedAndLeftAlone) {
  const std::string broken = "Windows Registry Editor Version 5.00\n\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\A]\n\"v\"=dword:1\n\"w\"=dword:123456789\n";
  WriteFile(broken);
  const std::string why = "ERROR: The registry file cannot be used: " + m_file +
                          ", line 5: a dword value needs 1 to 8 hexadecimal digits\n"
                          "Fix that line, or replace the file with a good export; the registry is not written until then.\n";
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"query", "HKLM\\SOFTWARE\\A"}, {"add", "HKLM\\SOFTWARE\\A", "/v", "x", "/d", "1", "/f"},
           {"delete", "HKLM\\SOFTWARE\\A", "/f"}, {"export", "HKLM\\SOFTWARE", (m_dir / "e.reg").string()}}) {
    CResult r = Reg(args);
    EXPECT_EQ(r.code, 1) << args[0];
    EXPECT_EQ(r.err, why) << args[0];
  }
  EXPECT_EQ(ReadFile(), broken);
}

}  // namespace

namespace {

// Whoever may write in the registry file's folder can plant links at the
// names the writer uses beside the file. An administrator's write (as root,
// as these tests run in CI) follows none of them and changes no owner of a
// file it did not make.
class RegToolPlantedFiles : public RegTool {
 protected:
  std::string Victim(const std::string& name) {
    const std::string path = (m_dir / name).string();
    std::ofstream(path) << "precious\n";
    // Owned by another account, so that a changed owner shows.
    EXPECT_EQ(::chown(path.c_str(), 4321, 4321) == 0, ::geteuid() == 0);
    return path;
  }
  static std::string Text(const std::string& path) {
    std::ifstream f(path);
    return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
  }
};

TEST_F(RegToolPlantedFiles, LinksAtTheTemporaryAndLockNamesAreNotFollowed) {
  const std::string tmpVictim = Victim("tmp-victim"), lockVictim = Victim("lock-victim");
  struct stat before {};
  ASSERT_EQ(::stat(lockVictim.c_str(), &before), 0);
  ASSERT_EQ(::symlink(tmpVictim.c_str(), (m_file + ".tmp").c_str()), 0);

  // The temporary name is the writer's own under the lock: a planted link
  // there is removed and the write goes on.
  CResult add = Reg({"add", kSettings, "/v", "A", "/d", "1", "/f"});
  EXPECT_EQ(add.code, 0) << add.err;
  EXPECT_EQ(Text(tmpVictim), "precious\n");
  struct stat st {};
  ASSERT_EQ(::lstat(m_file.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_NE(Text(m_file).find("\"A\"=\"1\""), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(m_file + ".tmp")));

  // A lock that is a link is refused; its target keeps content and owner.
  std::filesystem::remove(m_file + ".lock");
  ASSERT_EQ(::symlink(lockVictim.c_str(), (m_file + ".lock").c_str()), 0);
  add = Reg({"add", kSettings, "/v", "B", "/d", "2", "/f"});
  EXPECT_NE(add.code, 0);
  // Said as the system says it of a link it will not follow.
  EXPECT_EQ(add.err, "ERROR: The name of the file cannot be resolved by the system.\n");
  EXPECT_EQ(Text(lockVictim), "precious\n");
  ASSERT_EQ(::stat(lockVictim.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, before.st_uid);
  EXPECT_EQ(Text(m_file).find("\"B\""), std::string::npos);

  // A lock file someone else made is used as it is, and keeps its owner.
  std::filesystem::remove(m_file + ".lock");
  std::ofstream(m_file + ".lock").close();
  if (::geteuid() == 0) {
    ASSERT_EQ(::chown((m_file + ".lock").c_str(), 4321, 4321), 0);
  }
  ASSERT_EQ(::stat((m_file + ".lock").c_str(), &before), 0);
  add = Reg({"add", kSettings, "/v", "C", "/d", "3", "/f"});
  EXPECT_EQ(add.code, 0) << add.err;
  ASSERT_EQ(::stat((m_file + ".lock").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, before.st_uid);
}

// A folder that others may write is refused for reading and writing alike,
// with the reason; made private again, it serves.
TEST_F(RegToolPlantedFiles, AFolderOthersMayWriteIsRefused) {
  ASSERT_EQ(Reg({"add", kSettings, "/v", "A", "/d", "1", "/f"}).code, 0);
  for (mode_t mode : {0777, 0775, 01777}) {
    ASSERT_EQ(::chmod(m_dir.c_str(), mode), 0);
    for (const std::vector<std::string>& args : {std::vector<std::string>{"query", kSettings},
                                                 std::vector<std::string>{"add", kSettings, "/v", "B", "/f"}}) {
      CResult r = Reg(args);
      EXPECT_NE(r.code, 0) << args[0] << " " << std::oct << mode;
      EXPECT_NE(r.err.find("ERROR: The registry file cannot be used: " + m_file + ", its folder " + m_dir.string() +
                           " may be written by other users"),
                std::string::npos)
          << r.err;
    }
  }
  ASSERT_EQ(::chmod(m_dir.c_str(), 0755), 0);
  CResult q = Reg({"query", kSettings, "/v", "A"});
  EXPECT_EQ(q.code, 0) << q.err;
  EXPECT_EQ(Text(m_file).find("\"B\""), std::string::npos);
}

}  // namespace
