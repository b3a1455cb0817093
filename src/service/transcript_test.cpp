// One master's exchanges with the station, frame by frame, in both profiles, held against a
// transcript kept beside the test: every octet the station sends (requests, refusals, commands,
// clock, spontaneous data, windows) stays what masters have seen. A change that means to alter
// what a master sees rewrites the transcript (RELAY_WRITE_TRANSCRIPTS=<folder>) and shows in its
// diff.
#include "service/server.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "fixtures/log_capture.h"
#include "json/json.h"
#include "service/testsupport/fakes.h"
#include "service/testsupport/raw_master.h"
#include "service/testsupport/service_document.h"

namespace relay::service {
namespace {

using namespace std::chrono_literals;
using testsupport::Bytes;
using testsupport::Frame;
using testsupport::Hex;
using testsupport::HexOf;
using testsupport::RawMaster;

// Frames that arrive within this of the last one belong to the same answer.
constexpr auto kQuiet = 250ms;

// Shared by the reading and the writing side of check, so both agree on the file name: "standard"
// gives transcript_standard.txt.
std::filesystem::path transcriptPath(const std::string& name) {
  return std::filesystem::path(RELAY_SERVICE_TESTDATA) / ("transcript_" + name + ".txt");
}

using testsupport::Asdu;

// A master that numbers its I-frames, acknowledges every I-frame the station sent once an answer
// is over, and writes down both directions.
class Recorder {
 public:
  explicit Recorder(uint16_t port) : master_(port, kQuiet) {}

  void step(const std::string& name) { out_ << "# " << name << "\n"; }
  // Each send blocks until the answer is over, which is what keeps requests and answers in a fixed
  // order in the transcript.
  void sendRaw(const Bytes& frame) {
    out_ << "> " << HexOf(frame) << "\n";
    master_.send(frame);
    readAnswer();
  }
  // The frame carries the current N(S); ns_ moves on only afterwards. Sequence numbers have 15
  // bits, so 32767 is followed by 0.
  void sendI(const Bytes& a) {
    sendRaw(RawMaster::IFrame(ns_, ack_ ? nr_ : heldNr_, a));
    ns_ = static_cast<uint16_t>((ns_ + 1) % 32768);
  }
  // Reads until the station stays quiet; then acknowledges what it sent, as a master at w would.
  void readAnswer() {
    // Set by I-frames alone: an answer made only of S- or U-frames advances no receive number and
    // needs no acknowledgement.
    bool any = false;
    while (true) {
      Bytes f;
      try {
        f = master_.readFrame();
      } catch (const std::runtime_error& e) {
        // A timeout is the normal end of an answer and leaves no trace. Any other read error
        // becomes an "x" line, so it shows up as a difference from the kept transcript.
        if (std::string(e.what()).find("timed out") == std::string::npos) out_ << "x " << e.what() << "\n";
        break;
      }
      out_ << "< " << HexOf(f) << "\n";
      if (Frame::Parse(f).isI) {
        nr_ = static_cast<uint16_t>((nr_ + 1) % 32768);
        any = true;
      }
    }
    if (any && ack_) {
      // N(R) sits in the last two octets, shifted left by one because the lowest bit is unused.
      // With nr_ = 200 the shift gives 400 = 0x190, so the octets are 0x90 and 200 >> 7 = 0x01.
      const Bytes s{0x68, 0x04, 0x01, 0x00, static_cast<uint8_t>((nr_ << 1) & 0xFF), static_cast<uint8_t>(nr_ >> 7)};
      out_ << "> " << HexOf(s) << "\n";
      master_.send(s);
      try {
        Bytes f = master_.readFrame();
        out_ << "< " << HexOf(f) << "\n";
      } catch (const std::runtime_error&) {
      }
    }
  }
  // Off: no S-frames, and the I-frames carry the N(R) of the moment acknowledging stopped.
  void acknowledge(bool on) {
    ack_ = on;
    // From here nr_ keeps counting in readAnswer while heldNr_ stands still, which lets
    // acknowledgeAll confirm the whole backlog with one frame.
    heldNr_ = nr_;
  }
  // An S-frame acknowledging everything received, and what it releases.
  void acknowledgeAll() {
    const Bytes s{0x68, 0x04, 0x01, 0x00, static_cast<uint8_t>((nr_ << 1) & 0xFF), static_cast<uint8_t>(nr_ >> 7)};
    // Moved up with the S-frame, so that I-frames sent later with acknowledging still off do not
    // fall back to an older N(R).
    heldNr_ = nr_;
    sendRaw(s);
  }
  std::string text() const { return out_.str(); }

 private:
  RawMaster master_;
  std::ostringstream out_;
  uint16_t ns_ = 0, nr_ = 0, heldNr_ = 0;
  bool ack_ = true;
};

class TranscriptTest : public ::testing::TestWithParam<const char*> {
 protected:
  // Returns void because ASSERT_FALSE leaves the function it stands in with a plain return.
  void start(const std::string& doc, ServerOptions opts) {
    server = NewDriverIEC104Server(opts);
    Error err = server->Start(Context::Background(), *app, doc);
    ASSERT_FALSE(err) << err.text();
  }
  // The topic is built from the same "p1" the fixture gives FakeApp; table t1 and record r1 give
  // data/p1/t1/r1.
  void publish(const std::string& table, const std::string& record, const json::Value& fields, int64_t time) {
    json::Value msg{{"tableId", table}, {"tableDataId", record}, {"time", time}, {"fields", fields}};
    EXPECT_GT(mq->deliver("data/p1/" + table + "/" + record, msg.dump()), 0);
  }
  // Compares with the kept transcript, or writes it where RELAY_WRITE_TRANSCRIPTS says.
  void check(const std::string& name, const std::string& got) {
    // With the variable set nothing is compared. Only the file name is taken from transcriptPath,
    // so the output lands in the named folder and not in the test data.
    if (const char* dir = std::getenv("RELAY_WRITE_TRANSCRIPTS")) {
      std::ofstream(std::filesystem::path(dir) / transcriptPath(name).filename()) << got;
      return;
    }
    std::ifstream in(transcriptPath(name));
    ASSERT_TRUE(in) << "no transcript " << transcriptPath(name);
    std::stringstream want;
    want << in.rdbuf();
    std::istringstream a(want.str()), b(got);
    std::string wantLine, gotLine;
    for (int line = 1;; ++line) {
      const bool moreWant = static_cast<bool>(std::getline(a, wantLine));
      const bool moreGot = static_cast<bool>(std::getline(b, gotLine));
      if (!moreWant && !moreGot) break;
      ASSERT_EQ(moreGot ? gotLine : "<end>", moreWant ? wantLine : "<end>") << name << " line " << line;
    }
  }

  fixtures::LogCapture logs;
  std::shared_ptr<testsupport::FakeAPI> api = std::make_shared<testsupport::FakeAPI>();
  std::shared_ptr<testsupport::FakeMQ> mq = std::make_shared<testsupport::FakeMQ>();
  // Built from api and mq, so it must be declared after them; server comes last and is therefore
  // released first, while the app it was started with still exists.
  std::unique_ptr<testsupport::FakeApp> app = std::make_unique<testsupport::FakeApp>(api, mq, "p1");
  std::shared_ptr<DriverIEC104Server> server;
};

// All steps share one connection, and the sequence numbers run on through them. Adding or removing
// an exchange therefore changes the control octets of the frames after it, not just its own lines.
TEST_P(TranscriptTest, EveryExchangeKeepsItsOctets) {
  const std::string profile = GetParam();
  ServerOptions opts;
  opts.link.profile = profile == "standard" ? Profile::Standard : Profile::Compatible;
  opts.link.t2 = 100ms;  // an unanswered I-frame is acknowledged within the quiet time
  opts.commandTimeout = 2s;
  const std::string doc = testsupport::ServiceDocument()
                              .tag(1, 1, 0, "t1", "r1", "a", 1)
                              .tag(1, 1, 1, "t1", "r2", "b")
                              .tag(1, 9, 5, "t1", "r1", "n")
                              .scale(2000)
                              .tag(1, 15, 3, "t1", "r1", "c")
                              .tag(1, 15, 4, "t1", "r1", "d")
                              .tag(1, 15, 7, "t1", "r2", "e")
                              .tag(1, 13, 9, "t1", "r1", "f")
                              .tag(2, 1, 0, "t2", "r1", "a")
                              .command(1, 0, "t1", "r1", "close")
                              .command(1, 1, "t1", "r1", "open")
                              .text();
  start(doc, opts);
  // Values are in place before the master connects, so the first interrogation already has
  // something to report. Record r2 gets no message; its values are set on the fake API instead.
  publish("t1", "r1", {{"a", 1}, {"n", 1234}, {"c", 1.5}, {"d", 2.0}, {"f", -12.5}}, 1000);
  api->setValue("t1", "r2", "b", 0);
  api->setValue("t1", "r2", "e", 7);

  Recorder r(server->ListenPort());
  // Seven-octet time, low octet first: 0x2710 = 10000 ms is second 10, then minute 30 and hour 8,
  // followed by day, month and two-digit year.
  const Bytes time{0x10, 0x27, 0x1E, 0x08, 0x0F, 0x06, 0x18};
  r.step("STARTDT and TESTFR");
  r.sendRaw(Hex("68 04 07 00 00 00"));
  r.sendRaw(Hex("68 04 43 00 00 00"));
  r.step("general interrogation, station and group 1, and of an unknown common address");
  r.sendI(Asdu(0x64, 0x01, 6, 1, {0, 0, 0, 20}));
  r.sendI(Asdu(0x64, 0x01, 6, 1, {0, 0, 0, 21}));
  r.sendI(Asdu(0x64, 0x01, 6, 9, {0, 0, 0, 20}));
  r.sendI(Asdu(0x64, 0x01, 6, 2, {0, 0, 0, 20}, 5));
  r.step("general interrogation with a qualifier out of range and with a deactivation");
  r.sendI(Asdu(0x64, 0x01, 6, 1, {0, 0, 0, 50}));
  r.sendI(Asdu(0x64, 0x01, 8, 1, {0, 0, 0, 20}));
  r.step("counter interrogation, general, group 1, with freeze");
  r.sendI(Asdu(0x65, 0x01, 6, 1, {0, 0, 0, 0x05}));
  r.sendI(Asdu(0x65, 0x01, 6, 1, {0, 0, 0, 0x01}));
  // 0x45 is the general request 5 with 1 in the top two bits, which asks for a freeze without
  // reset.
  r.sendI(Asdu(0x65, 0x01, 6, 1, {0, 0, 0, 0x45}));
  r.step("clock synchronisation, valid and invalid");
  Bytes sync{0, 0, 0};
  sync.insert(sync.end(), time.begin(), time.end());
  r.sendI(Asdu(0x67, 0x01, 6, 1, sync));
  // Three address octets precede the time, whose third octet is the minute: 3 + 2 = 5.
  sync[5] = 0x3C;  // minute 60
  r.sendI(Asdu(0x67, 0x01, 6, 1, sync));
  r.sendI(Asdu(0x67, 0x01, 6, 1, {0, 0, 0, 0x10, 0x27}));
  r.step("double commands: select, execute, cancel; unknown point and address; qualifier; cut short");
  // The top bit of the last octet means select: 0x82 selects state 2 (on), 0x02 executes it.
  // Further down, 0x05 is state 1 with qualifier 1.
  r.sendI(Asdu(0x2E, 0x01, 6, 1, {0x01, 0x60, 0x00, 0x82}));
  r.sendI(Asdu(0x2E, 0x01, 6, 1, {0x01, 0x60, 0x00, 0x02}));
  r.sendI(Asdu(0x2E, 0x01, 8, 1, {0x01, 0x60, 0x00, 0x82}));
  r.sendI(Asdu(0x2E, 0x01, 6, 1, {0x06, 0x60, 0x00, 0x01}));
  r.sendI(Asdu(0x2E, 0x01, 6, 9, {0x01, 0x60, 0x00, 0x01}));
  r.sendI(Asdu(0x2E, 0x01, 6, 1, {0x01, 0x60, 0x00, 0x05}));
  r.sendI(Asdu(0x2E, 0x01, 6, 1, {0x01, 0x60}));
  r.sendI(Asdu(0x2E, 0x01, 3, 1, {0x01, 0x60, 0x00, 0x01}));
  // Set for the one command that follows and cleared right after it, so the refusal stays confined
  // to that exchange.
  api->failCommand(errs::New("refused"));
  r.sendI(Asdu(0x2E, 0x01, 6, 1, {0x02, 0x60, 0x00, 0x01}));
  api->failCommand({});
  r.step("types the station does not serve, a monitored value, a test command");
  r.sendI(Asdu(0x2D, 0x01, 6, 1, {0x01, 0x60, 0x00, 0x01}));
  r.sendI(Asdu(0x01, 0x01, 3, 1, {0x01, 0x62, 0x00, 0x01}));
  r.sendI(Asdu(0x68, 0x01, 6, 1, {0, 0, 0, 0xAA, 0x55}));
  r.sendI(Asdu(0x2D, 0x00, 7, 1, {}));
  r.step("spontaneous changes");
  publish("t1", "r1", {{"a", 0}, {"n", -500}}, 1'700'000'000'123);
  // No request goes out here, so the frames the publish causes have to be collected explicitly
  // before the next one.
  r.readAnswer();
  publish("t1", "r1", {{"c", 4.0}, {"f", 3.25}}, 1'700'000'001'000);
  r.readAnswer();
  r.step("STOPDT, then TESTFR");
  r.sendRaw(Hex("68 04 13 00 00 00"));
  r.sendRaw(Hex("68 04 43 00 00 00"));
  r.step("STARTDT again; interrogations while the master acknowledges nothing fill the window (k = 12)");
  r.sendRaw(Hex("68 04 07 00 00 00"));
  // Switched off only after STARTDT, so the held N(R) covers everything received so far and the
  // window starts out empty.
  r.acknowledge(false);
  for (int i = 0; i < 3; ++i) r.sendI(Asdu(0x64, 0x01, 6, 1, {0, 0, 0, 20}));
  r.step("the acknowledgement releases the rest");
  r.acknowledgeAll();
  check(profile, r.text());
}

// The parameter picks the profile, the transcript and the test name, so a new value needs its own
// transcript and may hold only characters GoogleTest accepts in names.
INSTANTIATE_TEST_SUITE_P(Profiles, TranscriptTest, ::testing::Values("compatible", "standard"),
                         [](const auto& info) { return std::string(info.param); });

}  // namespace
}  // namespace relay::service
