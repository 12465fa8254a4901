#include "crypto/Checksum.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "platform/Text.h"

namespace {

TEST(AdditiveChecksum, SumsBytesFromTheSeed) {
  CAdditiveChecksum sum;
  EXPECT_EQ(sum.GetChecksum(), 0xFFFFFFFFu);
  EXPECT_EQ(sum.Update("abc", 3, 0), 0x126u);
  EXPECT_EQ(sum.Update("abc", 3, 0xFFFFFFFF), 0x125u);
  EXPECT_EQ(sum.GetChecksum(), 0x125u);
  const BYTE abHigh[2] = {0xFF, 0x80};  // bytes count unsigned
  EXPECT_EQ(sum.Update(abHigh, 2, 1), 0x180u);
  EXPECT_EQ(sum.Update(nullptr, 0, 1234), 1234u);
  EXPECT_EQ(sum.GetChecksum(), 1234u);
  EXPECT_EQ(sum.Continue("a", 1), 1234u + 'a');
}

TEST(Crc32Checksum, CheckValueWithoutFinalInversion) {
  CCrc32Checksum crc(CCrc32Checksum::kPolynomialCrc32);
  EXPECT_EQ(crc.GetChecksum(), 0xFFFFFFFFu);
  EXPECT_EQ(crc.Update("123456789", 9, 0xFFFFFFFF), 0x340BC6D9u);
  EXPECT_EQ(~crc.GetChecksum(), 0xCBF43926u);
  // Folding in two pieces with Continue gives the same value.
  crc.Update("1234", 4, 0xFFFFFFFF);
  EXPECT_EQ(crc.Continue("56789", 5), 0x340BC6D9u);
  EXPECT_EQ(crc.Update("", 0, 0x12345678), 0x12345678u);
  EXPECT_EQ(crc.GetChecksum(), 0x12345678u);
}

// Counts the tables it builds.
class CCountingCache : public CCrcTableCache {
 public:
  std::atomic<int> m_nCreated{0};

 protected:
  std::unique_ptr<CCrcTableNode> CreateTable(DWORD dwPolynomial) override {
    ++m_nCreated;
    return CCrcTableCache::CreateTable(dwPolynomial);
  }
};

std::vector<DWORD> Polynomials(CCrcTableCache& cache) {
  std::vector<DWORD> out;
  for (const CCrcTableNode* p = cache.GetHead(); p; p = p->m_pNext.get()) out.push_back(p->m_dwPolynomial);
  return out;
}

TEST(CrcTableCache, BuildsOneTablePerPolynomialInOrder) {
  CCountingCache cache;
  EXPECT_EQ(cache.GetHead(), nullptr);
  CCrc32Checksum first(0xEDB88320, cache), second(0xEDB88320, cache);
  EXPECT_EQ(cache.m_nCreated, 1);
  CCrc32Checksum castagnoli(0x82F63B78, cache);
  EXPECT_EQ(cache.m_nCreated, 2);
  EXPECT_EQ(Polynomials(cache), (std::vector<DWORD>{0xEDB88320, 0x82F63B78}));
  // The CRC-32C check value, complemented, from the second table.
  EXPECT_EQ(~castagnoli.Update("123456789", 9, 0xFFFFFFFF), 0xE3069283u);
  EXPECT_EQ(first.Update("123456789", 9, 0xFFFFFFFF), 0x340BC6D9u);
}

TEST(CrcTableCache, ConcurrentConstructionBuildsEachTableOnce) {
  CCountingCache cache;
  const DWORD kPolys[] = {0xEDB88320, 0x82F63B78, 0xEB31D82E, 0xD5828281};
  std::vector<std::thread> threads;
  std::atomic<int> nWrong{0};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        CCrc32Checksum crc(kPolys[(t + i) % 4], cache);
        if (kPolys[(t + i) % 4] == 0xEDB88320 && crc.Update("123456789", 9, 0xFFFFFFFF) != 0x340BC6D9u) ++nWrong;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(nWrong, 0);
  EXPECT_EQ(cache.m_nCreated, 4);
  EXPECT_EQ(Polynomials(cache).size(), 4u);
}

TEST(CrcTableCache, ProcessCacheIsShared) {
  CCrc32Checksum a(CCrc32Checksum::kPolynomialCrc32);
  const CCrcTableNode* pHead = CCrcTableCache::Instance().GetHead();
  ASSERT_NE(pHead, nullptr);
  EXPECT_EQ(CCrcTableCache::Instance().GetTable(CCrc32Checksum::kPolynomialCrc32), pHead);
}

// Records the length of every Update the file operations make.
class CRecordingChecksum : public CAdditiveChecksum {
 public:
  std::vector<DWORD> m_adwLengths;
  DWORD Update(const void* pData, DWORD dwLength, DWORD dwSeed) override {
    m_adwLengths.push_back(dwLength);
    return CAdditiveChecksum::Update(pData, dwLength, dwSeed);
  }
};

class ChecksumFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_dir = std::filesystem::temp_directory_path() /
            ("credflow-checksum-" + std::to_string(std::random_device()()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(m_dir);
  }
  void TearDown() override { std::filesystem::remove_all(m_dir); }

  // A file of n bytes, byte i being i mod 251; returns its path and byte sum.
  CString MakeFile(const char* pszName, size_t n, DWORD* pdwSum = nullptr) {
    const auto path = m_dir / pszName;
    std::ofstream out(path, std::ios::binary);
    DWORD dwSum = 0;
    for (size_t i = 0; i < n; ++i) {
      out.put(static_cast<char>(i % 251));
      dwSum += static_cast<DWORD>(i % 251);
    }
    if (pdwSum) *pdwSum = dwSum;
    return FromUtf8(path.string());
  }

  std::filesystem::path m_dir;
};

TEST_F(ChecksumFileTest, StreamStopsAtTheMaximumLength) {
  const CString strPath = MakeFile("data.bin", 9000);
  struct Case {
    DWORD dwMax;
    UINT nBlock;
    std::vector<DWORD> reads;
  };
  const Case kCases[] = {
      {5000, 2048, {2048, 2048, 904}},
      {0xFFFFFFFF, 4096, {4096, 4096, 808}},
      {1000, 2048, {1000}},
      {4096, 2048, {2048, 2048}},
      {0, 2048, {}},
      {100, 0, {100}},  // block size 0 takes the default
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.dwMax);
    CFile file;
    ASSERT_TRUE(file.Open(strPath, CFile::modeRead | CFile::shareDenyWrite));
    CRecordingChecksum sum;
    sum.Update(nullptr, 0, 7);
    sum.m_adwLengths.clear();
    const DWORD dwResult = sum.ChecksumStream(file, c.dwMax, c.nBlock);
    EXPECT_EQ(sum.m_adwLengths, c.reads);
    DWORD dwExpected = 7, dwTotal = 0;
    for (DWORD n : c.reads) dwTotal += n;
    for (DWORD i = 0; i < dwTotal; ++i) dwExpected += i % 251;
    EXPECT_EQ(dwResult, dwExpected);
  }
}

TEST_F(ChecksumFileTest, WholeFileFromTheRunningValue) {
  DWORD dwSum = 0;
  const CString strPath = MakeFile("whole.bin", 5000, &dwSum);
  CRecordingChecksum sum;  // starts at 0xFFFFFFFF
  EXPECT_EQ(sum.ChecksumFile(strPath), 0xFFFFFFFF + dwSum);
  EXPECT_EQ(sum.m_adwLengths, (std::vector<DWORD>{2048, 2048, 904}));

  CCrc32Checksum crc(CCrc32Checksum::kPolynomialCrc32);
  std::ofstream(m_dir / "digits.txt", std::ios::binary) << "123456789";
  EXPECT_EQ(crc.ChecksumFile(FromUtf8((m_dir / "digits.txt").string())), 0x340BC6D9u);

  const CString strEmpty = MakeFile("empty.bin", 0);
  EXPECT_EQ(crc.ChecksumFile(strEmpty), 0x340BC6D9u);
}

TEST_F(ChecksumFileTest, FileErrorsThrowAndKeepTheRunningValue) {
  CAdditiveChecksum sum;
  sum.Update("x", 1, 41);
  const CString strMissing = FromUtf8((m_dir / "missing.bin").string());
  try {
    sum.ChecksumFile(strMissing);
    ADD_FAILURE() << "no exception";
  } catch (const CFileException& e) {
    EXPECT_EQ(e.m_cause, CFileException::fileNotFound);
    EXPECT_EQ(e.m_strFileName, strMissing);
  }
  EXPECT_EQ(sum.GetChecksum(), 41u + 'x');

  // A directory opens for reading but every read fails.
  try {
    sum.ChecksumFile(FromUtf8(m_dir.string()));
    ADD_FAILURE() << "no exception";
  } catch (const CFileException&) {
  }
  EXPECT_EQ(sum.GetChecksum(), 41u + 'x');

  // Someone writing the file keeps it from being read.
  const CString strBusy = MakeFile("busy.bin", 10);
  CFile writer;
  ASSERT_TRUE(writer.Open(strBusy, CFile::modeWrite | CFile::shareExclusive));
  try {
    sum.ChecksumFile(strBusy);
    ADD_FAILURE() << "no exception";
  } catch (const CFileException& e) {
    EXPECT_EQ(e.m_cause, CFileException::sharingViolation);
  }
}

}  // namespace
