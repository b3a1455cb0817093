// The frame capture's files: bounded in size and number, switched on and off, and read back by
// tshark with the addresses of both IP versions.
#include "fixtures/shell.h"
#include "service/capture.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "fixtures/log_capture.h"
#include "fixtures/server_process.h"

namespace relay::service {
namespace {

namespace fs = std::filesystem;
using asio::ip::make_address;
using Endpoint = asio::ip::tcp::endpoint;

using fixtures::Shell;
// `command -v` prints a path only when the program is found, so empty output means it is missing.
bool haveTshark() { return !Shell("command -v tshark 2>/dev/null").empty(); }

// A final newline adds no empty line, so the number of entries equals the number of packets tshark
// printed.
std::vector<std::string> lines(const std::string& s) {
  std::vector<std::string> out;
  std::istringstream in(s);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

// Lists everything in the folder, not just names that look like captures, so a stray file would
// fail the counts. Sorted names put the files in the order they were written.
std::vector<fs::path> captureFiles(const std::string& dir) {
  std::vector<fs::path> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path());
  std::sort(out.begin(), out.end());
  return out;
}

// Frame `n`: odd ones an S-frame (6 octets), even ones an interrogation confirmation (16).
std::vector<uint8_t> frame(int n) {
  // `n` fills the 15-bit receive number, seven bits in the first octet and the rest in the next:
  // 399 gives 0x1E and 0x03.
  if (n % 2) return {0x68, 0x04, 0x01, 0x00, static_cast<uint8_t>((n & 0x7F) << 1), static_cast<uint8_t>(n >> 7)};
  return {0x68,
          0x0E,
          static_cast<uint8_t>((n & 0x7F) << 1),
          static_cast<uint8_t>(n >> 7),
          0x00,
          0x00,
          0x64,
          0x01,
          0x07,
          0x00,
          0x01,
          0x00,
          0x00,
          0x00,
          0x00,
          0x14};
}

// Blocks take 104 octets for a 6-octet frame and 116 for a 16-octet one, after a 92-octet header.
// A file is therefore full after 37 packets, and the 400 frames need eleven files, the last with
// 30.
TEST(FrameCapture, FilesAreBoundedInSizeAndNumberAndTheOldestGo) {
  fixtures::LogCapture logs;
  fixtures::TempDir dir("relay-capture-rotate");
  CaptureSettings s;
  s.folder = dir.path() + "/c";
  s.fileSize = 4096;
  s.files = 3;
  FrameCapture capture(s);
  ASSERT_TRUE(capture.on());
  // The folder lies one level below the temporary one, so Set has to make it, and that is when the
  // mode is set.
  EXPECT_EQ(fs::status(s.folder).permissions() & fs::perms::all, fs::perms::owner_all);

  CaptureFlow flow(Endpoint(make_address("10.0.0.1"), 2404), Endpoint(make_address("10.0.0.2"), 50123));
  constexpr int kFrames = 400;  // about 40 KiB of packets: ten files' worth
  // All 400 packets together stay far below the queue's limit, so none is dropped however slow the
  // disk is.
  for (int i = 0; i < kFrames; ++i) capture.Record(flow, i % 3 == 0, frame(i));
  // An Error converts to true when set, so false means success. The call returns with the last
  // file closed, which makes the sizes below final.
  ASSERT_FALSE(capture.Set(false));

  const auto files = captureFiles(s.folder);
  ASSERT_EQ(files.size(), 3u);
  for (const auto& f : files) {
    EXPECT_EQ(f.extension(), ".pcapng");
    // The last block may start at 4095 octets at most and takes up to 116, so a file passes the
    // limit by no more than 115.
    EXPECT_LE(fs::file_size(f), s.fileSize + 200) << f;  // a file ends with the packet that filled it
    EXPECT_EQ(fs::status(f).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  }
  if (!haveTshark()) GTEST_SKIP() << "tshark not installed";
  // What is kept is the newest: the kept files hold the last frames in order, the last file
  // ending with the last frame, each packet dissecting as the S- or I-frame it carries.
  std::vector<std::string> all;
  for (const auto& f : files) {
    auto got = lines(Shell("tshark -r '" + f.string() +
                           "' -d tcp.port==2404,iec60870_104 -T fields -E separator=/t -e _ws.malformed"
                           " -e _ws.expert.severity -e iec60870_104.type 2>/dev/null"));
    // Checked per file: each must open by itself, with its own header blocks.
    EXPECT_FALSE(got.empty()) << f;
    all.insert(all.end(), got.begin(), got.end());
  }
  // Fewer lines than frames proves that old files really went.
  ASSERT_LT(all.size(), static_cast<std::size_t>(kFrames));
  for (std::size_t i = 0; i < all.size(); ++i) {
    const int n = kFrames - static_cast<int>(all.size()) + static_cast<int>(i);
    // The two empty fields before the type mean that tshark found nothing malformed and raised no
    // expert note.
    EXPECT_EQ(all[i], n % 2 ? "\t\t0x00000001" : "\t\t0x00000000") << "packet " << i << " (frame " << n << ")";
  }
}

// Walks through off, on, off, on, off with a frame recorded in each of the first four states; only
// the two recorded while on may reach a file.
TEST(FrameCapture, SwitchedOffNothingIsWrittenAndSwitchedOnANewFileBegins) {
  fixtures::LogCapture logs;
  fixtures::TempDir dir("relay-capture-switch");
  CaptureSettings s;
  s.folder = dir.path();
  s.on = false;
  FrameCapture capture(s);
  EXPECT_FALSE(capture.on());
  CaptureFlow flow(Endpoint(make_address("127.0.0.1"), 2404), Endpoint(make_address("127.0.0.1"), 40000));
  capture.Record(flow, true, frame(1));
  // Returns at once here, as nothing was queued; without it a packet wrongly accepted might not
  // yet be on disk when the folder is read.
  capture.Flush();
  EXPECT_TRUE(captureFiles(dir.path()).empty());

  auto toggled = capture.Toggle();
  ASSERT_TRUE(toggled && *toggled);
  capture.Record(flow, true, frame(1));
  // Toggling off closes the first file, so the next packet written has to open another.
  toggled = capture.Toggle();
  ASSERT_TRUE(toggled && !*toggled);
  capture.Record(flow, true, frame(3));  // off again: not written
  ASSERT_FALSE(capture.Set(true));
  capture.Record(flow, false, frame(2));
  ASSERT_FALSE(capture.Set(false));
  // Both files may be begun within the same second; the running number in the name still keeps
  // them apart.
  EXPECT_EQ(captureFiles(dir.path()).size(), 2u);
  // One line for the Toggle and one for Set(true). A capture that starts switched off logs neither
  // message.
  EXPECT_EQ(logs.Count("帧捕获已开启: 目录=" + dir.path()), 2u);
  EXPECT_EQ(logs.Count("帧捕获已关闭: 目录=" + dir.path()), 2u);

  // Without a folder no writer thread is started, and Set returns its error before it touches the
  // state.
  FrameCapture none(CaptureSettings{});
  EXPECT_FALSE(none.configured());
  Error err = none.Set(true);
  ASSERT_TRUE(err);
  // The message must name the configuration key, so that an operator knows what to set.
  EXPECT_NE(err.text().find("log.capture"), std::string::npos) << err.text();
  EXPECT_FALSE(none.on());
}

// Only the values are judged: the folder named here is neither looked up nor made.
TEST(FrameCapture, SettingsOutsideTheirRangesNameTheirKey) {
  auto ok = CaptureSettingsOf("/var/log/iec104-relay/capture", 2, 5);
  ASSERT_TRUE(ok) << ok.error().text();
  EXPECT_EQ(ok->folder, "/var/log/iec104-relay/capture");
  // 2 megabytes are 2 << 20 = 2097152 octets.
  EXPECT_EQ(ok->fileSize, std::size_t{2} << 20);
  EXPECT_EQ(ok->files, 5u);
  EXPECT_TRUE(CaptureSettingsOf("", 16, 10));  // no folder: no capture, not an error
  struct Case {
    int64_t size, files;
    const char* text;
  } bad[] = {
      {0, 10, "log.captureSize: 0 is outside 1..4096"},
      {4097, 10, "log.captureSize: 4097"},
      {-1, 10, "log.captureSize: -1"},
      {16, 0, "log.captureFiles: 0 is outside 1..100000"},
      {16, 100001, "log.captureFiles: 100001"},
  };
  // The values lie just outside each end of the ranges, plus a negative size. Each expected text
  // holds the key and the refused value, and is searched for as part of the message.
  for (const auto& c : bad) {
    auto got = CaptureSettingsOf("/tmp/c", c.size, c.files);
    ASSERT_FALSE(got) << c.text;
    EXPECT_NE(got.error().text().find(c.text), std::string::npos) << got.error().text();
  }
}

// tshark recomputes the checksums and follows the sequence numbers, so this test checks the
// synthesised headers against an independent reader.
TEST(FrameCapture, EachFlowKeepsItsAddressesAndItsSequenceNumbers) {
  if (!haveTshark()) GTEST_SKIP() << "tshark not installed";
  fixtures::LogCapture logs;
  fixtures::TempDir dir("relay-capture-flows");
  CaptureSettings s;
  s.folder = dir.path();
  FrameCapture capture(s);
  struct Case {
    Endpoint station, master;
    const char* src;  // as tshark shows the station's address
    const char* dst;
  } cases[] = {
      {{make_address("192.0.2.10"), 2404}, {make_address("198.51.100.7"), 51000}, "192.0.2.10", "198.51.100.7"},
      {{make_address("2001:db8::1"), 2404}, {make_address("2001:db8::2"), 51001}, "2001:db8::1", "2001:db8::2"},
      // A dual-stack listener reports IPv4 masters as mapped addresses: written as IPv4.
      {{make_address("::ffff:10.1.1.1"), 2404}, {make_address("::ffff:10.1.1.2"), 51002}, "10.1.1.1", "10.1.1.2"},
  };
  std::vector<std::unique_ptr<CaptureFlow>> flows;
  // Each connection has a flow of its own: sharing one would mix the sequence numbers of different
  // connections.
  for (const auto& c : cases) flows.push_back(std::make_unique<CaptureFlow>(c.station, c.master));
  // Interleaved: master frame, station frame, per flow.
  for (int round = 0; round < 3; ++round) {
    // Packets of all flows alternate in one file, so numbers kept per capture instead of per flow
    // would show up as jumps.
    for (auto& f : flows) {
      capture.Record(*f, true, frame(2 * round));
      capture.Record(*f, false, frame(2 * round + 1));
    }
  }
  ASSERT_FALSE(capture.Set(false));
  const auto files = captureFiles(dir.path());
  // The default file size is far above these few packets, so nothing rotates and the order of
  // lines is the order of recording.
  ASSERT_EQ(files.size(), 1u);
  const auto got = lines(Shell(
      "tshark -r '" + files[0].string() +
      "' -o tcp.check_checksum:TRUE -o ip.check_checksum:TRUE -d tcp.port==2404,iec60870_104 -T fields -E separator=/t"
      " -e _ws.malformed -e _ws.expert.severity -e ip.src -e ipv6.src -e tcp.srcport"
      " -e tcp.seq -e tcp.ack -e tcp.checksum.status -e ip.checksum.status 2>/dev/null"));
  // 3 rounds of 3 flows with 2 packets each.
  ASSERT_EQ(got.size(), 18u);
  for (std::size_t i = 0; i < got.size(); ++i) {
    std::vector<std::string> f;
    std::istringstream in(got[i]);
    for (std::string x; std::getline(in, x, '\t');) f.push_back(x);
    // getline yields no field after a trailing tab, and an IPv6 packet leaves the last column
    // empty; without this f[8] could lie past the end.
    f.resize(9);
    const auto& c = cases[(i / 2) % 3];
    const bool fromMaster = i % 2 == 0;
    EXPECT_EQ(f[0] + f[1], "") << got[i];
    // One of the two source columns is empty, depending on the IP version, so joining them gives
    // the address for either.
    EXPECT_EQ(f[2] + f[3], fromMaster ? c.dst : c.src) << got[i];
    EXPECT_EQ(f[4], fromMaster ? std::to_string(c.master.port()) : "2404") << got[i];
    // Relative numbers: each direction starts at 1 and grows by what it sent (16 and 6 octets).
    const int round = static_cast<int>(i / 6);
    EXPECT_EQ(f[5], std::to_string(1 + round * (fromMaster ? 16 : 6))) << got[i];
    // The station answers after the master's frame of the same round, so its acknowledgement
    // counts one more: in round 1 it is 1 + 16 + 16 = 33, while the master acknowledges 1 + 6 = 7.
    EXPECT_EQ(f[6], std::to_string(1 + round * (fromMaster ? 6 : 16) + (fromMaster ? 0 : 16))) << got[i];
    EXPECT_EQ(f[7], "1") << "TCP checksum: " << got[i];  // 1: good
    // IPv6 has no header checksum, so the column is checked only where an IPv4 source is present.
    if (!f[2].empty()) {
      EXPECT_EQ(f[8], "1") << "IPv4 checksum: " << got[i];
    }
  }
}

}  // namespace
}  // namespace relay::service
