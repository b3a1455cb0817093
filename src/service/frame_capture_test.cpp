// The station's frames as a capture, read back by Wireshark's IEC 104 dissector: every frame
// must dissect as the type it claims, without malformed-packet or expert warnings.
#include "service/compatible_link.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include "service/client.h"
#include "service/test_support.h"

namespace relay::service {
namespace {

using namespace relay::iec104;  // the protocol's limits, codes and decoder

// Returns the command's whole standard output. A pipe that cannot be opened gives an empty string
// and the exit status is dropped, so callers judge success by the output alone.
std::string run(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return out;
  std::array<char, 4096> buf;
  std::size_t n;
  while ((n = std::fread(buf.data(), 1, buf.size(), p)) > 0) out.append(buf.data(), n);
  ::pclose(p);
  return out;
}

// `command -v` prints something for a tool the shell finds and nothing otherwise, so the length of
// the output is the answer.
bool have(const char* tool) { return run(std::string("command -v ") + tool + " 2>/dev/null").size() > 0; }

// std::getline yields no part after a trailing separator: "a\nb\n" gives two lines, as wanted, but
// "1\t\t\t" gives three fields, not four.
std::vector<std::string> split(const std::string& s, char sep) {
  std::vector<std::string> parts;
  std::string cur;
  std::istringstream in(s);
  while (std::getline(in, cur, sep)) parts.push_back(cur);
  return parts;
}

// `frames`, `typeIds` and the lines of tshark's output are matched by position, so a new frame
// must go through `build`, which keeps the first two in step.
TEST(FrameCapture, WiresharkDissectsEveryBuiltFrame) {
  if (!have("tshark") || !have("text2pcap")) GTEST_SKIP() << "tshark or text2pcap not installed";
  testing::LogCapture log;

  asio::io_context io;
  testing::CompatibleBench bench(io.get_executor());
  CompatibleLink& client = bench.link;
  std::vector<Frame> frames;
  std::vector<std::string> typeIds;  // what the dissector must report per frame ("" for S and U)
  // Runs one send to its end and takes the frame it queued. restart() is needed because run()
  // leaves the context stopped once it is out of work. The type is stored even when no frame was
  // queued, so the size check below catches the miss instead of comparing shifted pairs.
  auto build = [&](std::function<asio::awaitable<void>(CompatibleLink&)> op, std::string typeId) {
    asio::co_spawn(io, op(client), asio::detached);
    io.restart();
    io.run();
    if (auto f = bench.takeQueued()) frames.push_back(std::move(*f));
    typeIds.push_back(std::move(typeId));
  };

  std::vector<models::DeviceFloatValueItem> points, values, totals;
  // The three lists are filled up to the protocol's limits, so that the longest object lists are
  // dissected too.
  for (int i = 0; i < static_cast<int>(kMaxSinglePoints); ++i) points.push_back({i, static_cast<double>(i % 2)});
  for (int i = 0; i < static_cast<int>(kMaxNormalizedValues); ++i) values.push_back({i, i * 1000.5});
  for (int i = 0; i < static_cast<int>(kMaxIntegratedTotals); ++i) totals.push_back({i, i * 1.25});
  const std::vector<uint8_t> time = testing::hex("10 27 1E 08 0F 06 18");

  client.setCounters(0, 0);
  build([](CompatibleLink& c) { return c.sendUFrame(startDtCon); }, "");
  build([](CompatibleLink& c) { return c.sendUFrame(testFrCon); }, "");
  build([](CompatibleLink& c) { return c.sendTotalCallConfirm(1); }, "100");
  build([&](CompatibleLink& c) { return c.sendSinglePointYX(1, points); }, "1");
  build([&](CompatibleLink& c) { return c.sendtNormalizeYC(1, values); }, "9");
  build([](CompatibleLink& c) { return c.sendTotalCallEnd(1); }, "100");
  build([](CompatibleLink& c) { return c.sendElectricityTotalCallConfirm(1); }, "101");
  build([&](CompatibleLink& c) { return c.sendElectricityCumu(1, totals); }, "15");
  build([](CompatibleLink& c) { return c.sendElectricityTotalCallEnd(1); }, "101");
  build([&](CompatibleLink& c) { return c.sendTimeSyncConfirm(1, time); }, "103");
  build([](CompatibleLink& c) { return c.sendControlConfirmResp(1, {3, 1, 2}); }, "46");
  build([](CompatibleLink& c) { return c.sendControlCancelResp(1, {3, 1, 1}); }, "46");
  build([](CompatibleLink& c) { return c.sendSFrame(); }, "");
  // Moves the counters to the end of the 15-bit sequence range, whose largest number is 32767; the
  // frames after it carry 65535, the largest two-octet common address.
  client.setCounters(32767, 32766);
  build([](CompatibleLink& c) { return c.sendTotalCallConfirm(65535); }, "100");
  build([](CompatibleLink& c) { return c.sendTotalCallEnd(65535); }, "100");
  // Control: the dissector marks an ASDU without objects (what an interrogation of an address
  // without points sends) as malformed, which shows the marks are being read at all.
  build([](CompatibleLink& c) { return c.sendSinglePointYX(1, {}); }, "1");
  const std::size_t control = frames.size() - 1;
  ASSERT_EQ(frames.size(), typeIds.size());

  char tmpl[] = "/tmp/relay-capture-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::filesystem::path dir = tmpl;
  {
    std::ofstream dump(dir / "frames.txt");
    // text2pcap starts a new packet at an offset of zero, so the "0000" before each frame keeps
    // the frames apart.
    for (const auto& f : frames) dump << "0000 " << Format("% X", f) << "\n";
  }
  const std::string pcap = (dir / "frames.pcap").string();
  // Wraps the frames in TCP between ports 2404 and 50000; tshark is told below to decode port 2404
  // as IEC 104. The output is not looked at: a failed conversion shows as a wrong line count.
  run("text2pcap -q -T 2404,50000 " + (dir / "frames.txt").string() + " " + pcap + " 2>&1");
  const std::string out =
      run("tshark -r " + pcap +
          " -d tcp.port==2404,iec60870_104 -T fields -E separator=/t -e frame.number -e _ws.malformed"
          " -e _ws.expert.severity -e iec60870_asdu.typeid 2>/dev/null");
  // Removed before the checks, since a failing ASSERT returns from the test at once.
  std::filesystem::remove_all(dir);

  std::vector<std::string> lines = split(out, '\n');
  ASSERT_EQ(lines.size(), frames.size()) << out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    auto fields = split(lines[i], '\t');
    // An S- or U-frame has no type and split drops that empty last field; without the padding
    // fields[3] would be out of range.
    fields.resize(4);
    if (i == control) {
      EXPECT_NE(fields[1], "") << "empty ASDU not marked";
      continue;
    }
    EXPECT_EQ(fields[1], "") << "frame " << i + 1 << " malformed: " << Format("% X", frames[i]);
    EXPECT_EQ(fields[2], "") << "frame " << i + 1 << " expert mark: " << Format("% X", frames[i]);
    EXPECT_EQ(fields[3], typeIds[i]) << "frame " << i + 1;
  }
}

}  // namespace
}  // namespace relay::service
