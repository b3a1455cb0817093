#include "logger/rotating_file.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <fstream>
#include <regex>
#include <set>

namespace relay::logger {
namespace {

namespace fs = std::filesystem;

struct TempDir {
  TempDir() {
    char tmpl[] = "/tmp/relay-rot-XXXXXX";
    path = mkdtemp(tmpl);
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
  fs::path path;
};

std::string gunzip(const fs::path& p) {
  gzFile f = gzopen(p.c_str(), "rb");
  std::string out;
  char buf[4096];
  int n;
  while ((n = gzread(f, buf, sizeof buf)) > 0) out.append(buf, n);
  gzclose(f);
  return out;
}

std::vector<fs::path> listDir(const fs::path& d) {
  std::vector<fs::path> v;
  for (auto& e : fs::directory_iterator(d)) v.push_back(e.path().filename());
  std::sort(v.begin(), v.end());
  return v;
}

TEST(RotatingFile, RotatedNameFollowsTheLogFile) {
  auto t = std::chrono::sys_days{std::chrono::year{2026} / 12 / 15} + std::chrono::hours(3) + std::chrono::minutes(4) +
           std::chrono::seconds(5) + std::chrono::milliseconds(67);
  EXPECT_EQ(RotatingFile::rotatedName("/var/log/relay.log", t), fs::path("/var/log/relay-2026-12-15T03-04-05.067.log"));
  EXPECT_EQ(RotatingFile::rotatedName("out", t), fs::path("out-2026-12-15T03-04-05.067"));
}

TEST(RotatingFile, ABatchRotatesWhereSingleWritesWould) {
  // 100 bytes hold three 30-byte lines; a record of 101 bytes is refused either way.
  std::vector<std::string> lines;
  for (int i = 0; i < 10; ++i)
    lines.push_back(std::string(28, static_cast<char>('a' + i)) + std::to_string(i % 10) + "\n");
  lines.insert(lines.begin() + 4, std::string(100, 'x') + "\n");
  auto contents = [](const fs::path& d) {
    std::vector<std::string> out;
    for (const auto& name : listDir(d)) {
      fs::path p = d / name;
      out.push_back(p.extension() == ".gz" ? gunzip(p) : [&] {
        std::ifstream in(p);
        return std::string(std::istreambuf_iterator<char>(in), {});
      }());
    }
    return out;
  };
  TempDir one, batch;
  {
    RotatingFile f(one.path / "relay.log", 100, 0, 0);
    for (const auto& l : lines) {
      f.Write(l);
      f.WaitIdle();
    }
  }
  {
    RotatingFile f(batch.path / "relay.log", 100, 0, 0);
    f.WriteBatch(lines);
    f.WaitIdle();
  }
  auto want = contents(one.path), got = contents(batch.path);
  ASSERT_EQ(want.size(), 4u);  // three rotated files and the current one
  // Rotated names carry the time, so compare what the files hold, in name order.
  std::sort(want.begin(), want.end());
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, want);
}

TEST(RotatingFile, RotatesCompressesAndKeepsCount) {
  TempDir dir;
  fs::path log = dir.path / "relay.log";
  const std::string line(40, 'a');
  {
    RotatingFile f(log, 100, 2, 0);
    // 100 bytes hold two 41-byte lines: lines 3, 5, 7 and 9 each start a new file.
    for (int i = 0; i < 9; ++i) {
      f.Write(line + "\n");
      f.WaitIdle();
    }
    // A single record larger than the rotation size is dropped.
    f.Write(std::string(200, 'b'));
    f.WaitIdle();
  }
  auto files = listDir(dir.path);
  std::regex rotated(R"re(relay-\d{4}-\d\d-\d\dT\d\d-\d\d-\d\d\.\d{3}\.log\.gz)re");
  ASSERT_EQ(files.size(), 3u);  // the live file and two rotated ones
  EXPECT_EQ(files.back(), "relay.log");
  for (std::size_t i = 0; i + 1 < files.size(); ++i) {
    EXPECT_TRUE(std::regex_match(files[i].string(), rotated)) << files[i];
    EXPECT_EQ(gunzip(dir.path / files[i]), line + "\n" + line + "\n");
  }
  EXPECT_EQ(fs::file_size(log), 41u);
}

TEST(RotatingFile, RemovesBackupsOlderThanMaxAge) {
  TempDir dir;
  fs::path log = dir.path / "app.log";
  // A rotated file from long ago, as an earlier run left it.
  std::ofstream(dir.path / "app-2020-01-01T00-00-00.000.log.gz") << "old";
  std::ofstream(dir.path / "unrelated.txt") << "keep";
  {
    RotatingFile f(log, 10, 0, 7);
    f.Write("0123456789");
    f.Write("x\n");  // rotates
    f.WaitIdle();
  }
  auto files = listDir(dir.path);
  ASSERT_EQ(files.size(), 3u);
  EXPECT_TRUE(std::regex_match(files[0].string(), std::regex(R"re(app-.*\.log\.gz)re")));
  EXPECT_NE(files[0], "app-2020-01-01T00-00-00.000.log.gz");
  EXPECT_EQ(files[1], "app.log");
  EXPECT_EQ(files[2], "unrelated.txt");
}

}  // namespace
}  // namespace relay::logger
