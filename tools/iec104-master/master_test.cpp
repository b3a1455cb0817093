#include "master.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "fixtures/log_capture.h"
#include "fixtures/server_process.h"
#include "fixtures/test_pki.h"
#include "json/json.h"
#include "service/server.h"
#include "service/tls.h"
#include "service/testsupport/fakes.h"
#include "service/testsupport/raw_master.h"
#include "service/testsupport/service_document.h"

namespace relay::master104 {
namespace {

using namespace std::chrono_literals;
using service::testsupport::FakeAPI;
using service::testsupport::FakeApp;
using service::testsupport::FakeMQ;
using service::testsupport::Hex;

// ---------------------------------------------------------------------------------------------
// A station that follows a script: connections on a loopback port, frames read and written by
// hand, every read bounded.

class Peer {
 public:
  explicit Peer(int fd) : fd_(fd) {}
  void send(const Bytes& f) {
    if (::send(fd_, f.data(), f.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(f.size())) {
      throw std::runtime_error("station: send failed");
    }
  }
  void send(const std::string& hex) { send(Hex(hex)); }
  // The master's next frame as hex; throws on time-out or close.
  std::string read() {
    Bytes f(2);
    readExact(f.data(), 2);
    f.resize(2 + f[1]);
    readExact(f.data() + 2, f[1]);
    return hexOf(f);
  }
  // Reads the master's next frame and requires it to be `hex`.
  void expect(const std::string& hex) {
    std::string got = read();
    if (got != hex) throw std::runtime_error("station: expected " + hex + ", got " + got);
  }
  // Answers TESTFR act until the master closes (or stays silent for the read bound).
  void answerTestFramesUntilClosed() {
    while (true) {
      std::string f;
      try {
        f = read();
      } catch (const std::exception&) {
        return;
      }
      if (f == "68 04 43 00 00 00") send("68 04 83 00 00 00");
    }
  }
  // Requires the master to close the connection (or reset it) before it sends another frame.
  void expectClosed() {
    std::string f;
    try {
      f = read();
    } catch (const std::exception& e) {
      if (std::string(e.what()) == "station: the master closed") return;
      throw;
    }
    throw std::runtime_error("station: expected the master to close, got " + f);
  }
  // Ends the station's side of the connection (the descriptor closes with the script).
  void close() { ::shutdown(fd_, SHUT_RDWR); }
  // Nothing from the master is waiting to be read.
  bool quiet() {
    pollfd p{fd_, POLLIN, 0};
    return ::poll(&p, 1, 0) == 0;
  }
  // The master's port of this connection.
  uint16_t masterPort() const {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    ::getpeername(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    return ntohs(a.sin_port);
  }
  // Waits (bounded) until the master closes; frames it sends meanwhile are dropped.
  void drainUntilClosed() {
    uint8_t buf[256];
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < deadline) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 100) == 1 && ::recv(fd_, buf, sizeof buf, 0) <= 0) return;
    }
  }

 private:
  void readExact(uint8_t* p, std::size_t n) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (n > 0) {
      pollfd pf{fd_, POLLIN, 0};
      if (std::chrono::steady_clock::now() > deadline || ::poll(&pf, 1, 100) < 0) {
        throw std::runtime_error("station: no frame from the master");
      }
      if (!(pf.revents & (POLLIN | POLLHUP))) continue;
      const ssize_t r = ::recv(fd_, p, n, 0);
      if (r <= 0) throw std::runtime_error("station: the master closed");
      p += r;
      n -= static_cast<std::size_t>(r);
    }
  }
  int fd_;
};

// Plays the script on the master's connections, which the script accepts one by one in the
// order the master made them (each wait bounded); the connections close when the script ends.
class ScriptedGroupStation {
 public:
  using Accept = std::function<Peer()>;
  using Script = std::function<void(const Accept&)>;
  explicit ScriptedGroupStation(Script script) {
    listen_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listen_, 4) != 0 ||
        ::getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      throw std::runtime_error("station: cannot listen");
    }
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this, script = std::move(script)] {
      std::vector<int> fds;
      const Accept accept = [this, &fds] {
        pollfd p{listen_, POLLIN, 0};
        if (::poll(&p, 1, 10'000) != 1) throw std::runtime_error("station: no master connected");
        const int fd = ::accept(listen_, nullptr, nullptr);
        if (fd < 0) throw std::runtime_error("station: accept failed");
        fds.push_back(fd);
        int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        return Peer(fd);
      };
      try {
        script(accept);
      } catch (const std::exception& e) {
        error_ = e.what();
      }
      for (int fd : fds) ::close(fd);
    });
  }
  ~ScriptedGroupStation() { join(); }
  uint16_t port() const { return port_; }
  // Waits for the script to end; what went wrong on the station's side, or empty.
  std::string join() {
    if (thread_.joinable()) thread_.join();
    if (listen_ >= 0) ::close(listen_);
    listen_ = -1;
    return error_;
  }

 private:
  int listen_ = -1;
  uint16_t port_ = 0;
  std::thread thread_;
  std::string error_;
};

// One connection.
class ScriptedStation : public ScriptedGroupStation {
 public:
  explicit ScriptedStation(std::function<void(Peer&)> script)
      : ScriptedGroupStation([script = std::move(script)](const Accept& accept) {
          Peer p = accept();
          script(p);
        }) {}
};

// The station's I-frame numbered (ns, nr) around an ASDU given in hex.
Bytes stationI(uint16_t ns, uint16_t nr, const std::string& asduHex) { return encodeI(ns, nr, Hex(asduHex)); }

void startDt(Peer& p) {
  p.expect("68 04 07 00 00 00");
  p.send("68 04 0B 00 00 00");
}

const std::string kGiCon = "64 01 07 00 01 00 00 00 00 14";
const std::string kGiTerm = "64 01 0A 00 01 00 00 00 00 14";
const std::string kSinglePointOn = "01 01 14 00 01 00 01 62 00 01";

Options optionsFor(uint16_t port, std::vector<std::string> steps, std::vector<std::string> flags = {}) {
  flags.insert(flags.end(), steps.begin(), steps.end());
  flags.insert(flags.begin(), {"--port", std::to_string(port)});
  auto o = ParseCommandLine(flags);
  if (!o) throw std::runtime_error(o.error());
  return *o;
}

TEST(MasterAgainstScriptedStation, AcknowledgesEveryWFramesAnswersTestFramesAndAtTheEndOfAStep) {
  ScriptedStation station([](Peer& p) {
    startDt(p);
    p.expect("68 0E 00 00 00 00 64 01 06 00 01 00 00 00 00 14");
    p.send(stationI(0, 1, kGiCon));
    p.send(stationI(1, 1, kSinglePointOn));
    p.send("68 04 43 00 00 00");  // TESTFR act in the middle of the answer
    p.send(stationI(2, 1, "01 01 14 00 01 00 02 62 00 00"));
    p.send(stationI(3, 1, "01 01 14 00 01 00 03 62 00 80"));
    p.send(stationI(4, 1, kGiTerm));
    p.expect("68 04 01 00 04 00");  // after two I-frames: N(R) 2
    p.expect("68 04 83 00 00 00");
    p.expect("68 04 01 00 08 00");  // N(R) 4
    p.expect("68 04 01 00 0A 00");  // the termination, acknowledged at the end of the step
    p.drainUntilClosed();
  });
  std::ostringstream out;
  Master m(optionsFor(station.port(), {"gi"}, {"--k", "2", "--w", "2"}), out);
  auto failure = m.Run();
  EXPECT_FALSE(failure) << failure->text();
  EXPECT_EQ(station.join(), "");
  ASSERT_EQ(m.points().size(), 3u);
  EXPECT_EQ(m.points()[2].ioa, 25091u);
  EXPECT_EQ(m.points()[2].quality, 0x80);
  EXPECT_EQ(out.str(),
            " address  type       value                    quality\n"
            "   25089  M_SP_NA_1  1                        good\n"
            "   25090  M_SP_NA_1  0                        good\n"
            "   25091  M_SP_NA_1  0                        IV\n");
}

TEST(MasterAgainstScriptedStation, SendsNoMoreThanKUnacknowledgedFrames) {
  // The select is confirmed without acknowledging it (N(R) 0): with k = 1 the execute leaves only
  // after the station's S-frame.
  ScriptedStation station([](Peer& p) {
    startDt(p);
    p.expect("68 0E 00 00 00 00 2E 01 06 00 01 00 01 60 00 81");
    p.send(stationI(0, 0, "2E 01 07 00 01 00 01 60 00 81"));
    p.expect("68 04 01 00 02 00");  // w = 1: the confirmation acknowledged at once
    p.send("68 04 01 00 02 00");
    p.expect("68 0E 02 00 02 00 2E 01 06 00 01 00 01 60 00 01");
    p.send(stationI(1, 2, "2E 01 07 00 01 00 01 60 00 01"));
    p.drainUntilClosed();
  });
  std::ostringstream out;
  Master m(optionsFor(station.port(), {"command", "24577", "off"}, {"--k", "1", "--w", "1"}), out);
  auto failure = m.Run();
  EXPECT_FALSE(failure) << failure->text();
  EXPECT_EQ(station.join(), "");
  ASSERT_EQ(m.confirmations().size(), 2u);
  EXPECT_EQ(m.confirmations()[0].step, "select");
  EXPECT_EQ(m.confirmations()[1].step, "execute");

  // A station that never acknowledges holds the execute back until the time-out.
  ScriptedStation silent([](Peer& p) {
    startDt(p);
    p.read();
    p.send(stationI(0, 0, "2E 01 07 00 01 00 01 60 00 81"));
    p.drainUntilClosed();
  });
  Master held(optionsFor(silent.port(), {"command", "24577", "off"}, {"--k", "1", "--w", "1", "--timeout", "0.3"}),
              out);
  failure = held.Run();
  silent.join();
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->step, "command (execute)");
  EXPECT_EQ(failure->reason, "1 I-frames unacknowledged for 0.3s");
  EXPECT_EQ(held.confirmations().size(), 1u);
}

TEST(MasterAgainstScriptedStation, WatchPrintsSpontaneousPointsAcknowledgesThemAndTestsTheLink) {
  ScriptedStation station([](Peer& p) {
    startDt(p);
    p.send(stationI(0, 0, "01 01 03 00 01 00 01 62 00 01"));  // spontaneous: single point on
    p.send(stationI(1, 0, "09 01 03 00 01 00 06 62 00 D2 04 00"));
    p.expect("68 04 01 00 04 00");  // acknowledged once the station falls silent
    p.expect("68 04 43 00 00 00");  // then kept alive
    p.send("68 04 83 00 00 00");
    p.answerTestFramesUntilClosed();
  });
  std::ostringstream out;
  Master m(optionsFor(station.port(), {"watch", "2"}, {"--timeout", "0.3", "--json"}), out);
  auto failure = m.Run();
  EXPECT_FALSE(failure) << failure->text();
  EXPECT_EQ(station.join(), "");
  EXPECT_EQ(
      out.str(),
      R"({"step":"watch","ca":1,"ioa":25089,"type":"M_SP_NA_1","typeId":1,"value":1,"quality":0})"
      "\n"
      R"({"step":"watch","ca":1,"ioa":25094,"type":"M_ME_NA_1","typeId":9,"value":1234,"quality":0,"raw":0.03765869140625})"
      "\n");
}

struct FaultCase {
  const char* name;
  std::vector<std::string> steps;
  std::function<void(Peer&)> answer;  // after STARTDT, reacts to the master's first I-frame
  std::string step;                   // the step the failure names
  std::string reason;                 // part of the failure's reason
  std::string frame;                  // the frame the failure quotes
};

// Runs the case's steps (with `flags` and a 0.3 s time-out) against a station playing `script`,
// and checks the failure the run ends with.
void expectFault(const FaultCase& c, const std::function<void(Peer&)>& script, std::vector<std::string> flags = {}) {
  ScriptedStation station([&script](Peer& p) {
    script(p);
    p.drainUntilClosed();
  });
  std::ostringstream out;
  flags.insert(flags.begin(), {"--timeout", "0.3"});
  Master m(optionsFor(station.port(), c.steps, flags), out);
  auto failure = m.Run();
  station.join();
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->step, c.step);
  EXPECT_NE(failure->reason.find(c.reason), std::string::npos) << failure->reason;
  EXPECT_EQ(hexOf(failure->frame), c.frame);
  EXPECT_NE(failure->text().find("[" + c.frame + "]"), std::string::npos) << failure->text();
}

TEST(MasterAgainstScriptedStation, DetectsEveryProtocolFault) {
  const std::string gi = "68 0E 00 00 00 00 64 01 06 00 01 00 00 00 00 14";
  const FaultCase cases[] = {
      {"wrong N(S)",
       {"gi"},
       [](Peer& p) {
         p.send(stationI(0, 1, kGiCon));
         p.send(stationI(5, 1, kSinglePointOn));
       },
       "gi",
       "sequence error: N(S) 5 where 1 was expected",
       hexOf(stationI(5, 1, kSinglePointOn))},
      {"N(R) beyond what was sent",
       {"gi"},
       [](Peer& p) { p.send(stationI(0, 2, kGiCon)); },
       "gi",
       "N(R) 2 acknowledges I-frames never sent",
       hexOf(stationI(0, 2, kGiCon))},
      {"S-frame N(R) beyond what was sent",
       {"testfr"},
       [](Peer& p) { p.send("68 04 01 00 02 00"); },
       "testfr",
       "N(R) 1 acknowledges I-frames never sent",
       "68 04 01 00 02 00"},
      {"negative confirmation",
       {"execute", "24577", "on"},
       [](Peer& p) { p.send(stationI(0, 1, "2E 01 47 00 01 00 01 60 00 02")); },
       "execute",
       "negative confirmation",
       hexOf(stationI(0, 1, "2E 01 47 00 01 00 01 60 00 02"))},
      {"unknown common address",
       {"gi"},
       [](Peer& p) { p.send(stationI(0, 1, "64 01 2E 00 01 00 00 00 00 14")); },
       "gi",
       "unknown common address",
       hexOf(stationI(0, 1, "64 01 2E 00 01 00 00 00 00 14"))},
      {"unknown cause on a data frame",
       {"ci"},
       [](Peer& p) {
         p.send(stationI(0, 1, "65 01 07 00 01 00 00 00 00 41"));
         p.send(stationI(1, 1, "0F 81 2D 00 01 00 04 62 00 00 00 C0 3F 00"));
       },
       "ci",
       "unknown cause of transmission",
       hexOf(stationI(1, 1, "0F 81 2D 00 01 00 04 62 00 00 00 C0 3F 00"))},
      {"closed mid-GI",
       {"gi"},
       [](Peer& p) {
         p.send(stationI(0, 1, kGiCon));
         p.send(stationI(1, 1, kSinglePointOn));
         throw std::runtime_error("");  // the station closes at once
       },
       "gi",
       "connection closed by the station",
       gi},
      {"closed within a frame",
       {"gi"},
       [](Peer& p) {
         p.send("68 0E 00 00 02 00 64");
         throw std::runtime_error("");
       },
       "gi",
       "connection closed by the station within a frame",
       "68 0E 00 00 02 00 64"},
      {"no answer", {"gi"}, [](Peer&) {}, "gi", "no activation confirmation within 0.3s", gi},
      {"no termination",
       {"gi"},
       [](Peer& p) { p.send(stationI(0, 1, kGiCon)); },
       "gi",
       "no activation termination within 0.3s",
       gi},
      {"termination without confirmation",
       {"gi"},
       [](Peer& p) { p.send(stationI(0, 1, kGiTerm)); },
       "gi",
       "activation termination before the activation confirmation",
       hexOf(stationI(0, 1, kGiTerm))},
      {"undecodable type",
       {"gi"},
       [](Peer& p) { p.send(stationI(0, 1, "07 01 14 00 01 00 01 62 00 10 00 00 00 00")); },
       "gi",
       "undecodable frame: APDU报文",
       hexOf(stationI(0, 1, "07 01 14 00 01 00 01 62 00 10 00 00 00 00"))},
      {"no start octet",
       {"gi"},
       [](Peer& p) { p.send("00 04 01 00 00 00"); },
       "gi",
       "without start octet 68",
       "00 04 01 00 00 00"},
      {"cancel confirmed as activation",
       {"cancel", "24578", "off"},
       [](Peer& p) { p.send(stationI(0, 1, "2E 01 07 00 01 00 02 60 00 81")); },
       "cancel",
       "unexpected answer with cause 7",
       hexOf(stationI(0, 1, "2E 01 07 00 01 00 02 60 00 81"))},
      {"confirmation of another point",
       {"select", "24577", "on"},
       [](Peer& p) { p.send(stationI(0, 1, "2E 01 07 00 01 00 05 60 00 82")); },
       "select",
       "confirmation for address 24581 instead of 24577",
       hexOf(stationI(0, 1, "2E 01 07 00 01 00 05 60 00 82"))},
      {"no TESTFR con", {"testfr"}, [](Peer&) {}, "testfr", "no TESTFR con within 0.3s", "68 04 43 00 00 00"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    expectFault(c, [&c](Peer& p) {
      startDt(p);
      p.read();
      c.answer(p);
    });
  }
}

TEST(MasterAgainstScriptedStation, StrictDetectsWhatAStandardMasterRejects) {
  // `answer` is the whole station side here, STARTDT included.
  const FaultCase cases[] = {
      {"I-frame before STARTDT con",
       {"gi"},
       [](Peer& p) {
         p.expect("68 04 07 00 00 00");
         p.send(stationI(0, 0, kSinglePointOn));
         p.send("68 04 0B 00 00 00");
       },
       "startdt",
       "I-frame before STARTDT con",
       hexOf(stationI(0, 0, kSinglePointOn))},
      {"counter qualifier not echoed",
       {"ci"},
       [](Peer& p) {
         startDt(p);
         p.read();
         p.send(stationI(0, 1, "65 01 07 00 01 00 00 00 00 41"));
       },
       "ci",
       "qualifier 0x05 echoed as 0x41",
       hexOf(stationI(0, 1, "65 01 07 00 01 00 00 00 00 41"))},
      {"interrogation qualifier not echoed in the termination",
       {"gi"},
       [](Peer& p) {
         startDt(p);
         p.read();
         p.send(stationI(0, 1, kGiCon));
         p.send(stationI(1, 1, "64 01 0A 00 01 00 00 00 00 15"));
       },
       "gi",
       "qualifier 0x14 echoed as 0x15",
       hexOf(stationI(1, 1, "64 01 0A 00 01 00 00 00 00 15"))},
      {"no STOPDT con",
       {"testfr"},
       [](Peer& p) {
         startDt(p);
         p.expect("68 04 43 00 00 00");
         p.send("68 04 83 00 00 00");
       },
       "stopdt",
       "no STOPDT con within 0.3s",
       "68 04 13 00 00 00"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    expectFault(c, c.answer, {"--strict"});
  }
}

TEST(MasterAgainstScriptedStation, ANegativeConfirmationIsPrintedBeforeTheRunStops) {
  ScriptedStation station([](Peer& p) {
    startDt(p);
    p.read();
    p.send(stationI(0, 1, "2E 01 47 00 01 00 01 60 00 02"));
    p.drainUntilClosed();
  });
  std::ostringstream out, err;
  const int status = RunMain({"--port", std::to_string(station.port()), "--json", "execute", "24577", "on"}, out, err);
  station.join();
  EXPECT_EQ(status, 1);
  EXPECT_EQ(out.str(), R"({"step":"execute","ca":1,"ioa":24577,"type":"C_DC_NA_1","cause":7,"negative":true})"
                       "\n");
  EXPECT_EQ(err.str(),
            "iec104-master: step execute: negative confirmation (cause 7) [68 0E 00 00 02 00 2E 01 47 00 01 00 01 60 "
            "00 02]\n");
}

TEST(MasterAgainstScriptedStation, ARefusedConnectionAndAMissingStartConfirmationFail) {
  const int port = fixtures::FreeLoopbackPort();
  std::ostringstream out;
  Master refused(optionsFor(static_cast<uint16_t>(port), {"gi"}), out);
  auto failure = refused.Run();
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->step, "connect");

  ScriptedStation silent([](Peer& p) {
    p.read();
    p.drainUntilClosed();
  });
  Master m(optionsFor(silent.port(), {"gi"}, {"--timeout", "0.3"}), out);
  failure = m.Run();
  silent.join();
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->text(), "step startdt: no STARTDT con within 0.3s [68 04 07 00 00 00]");
}

// ---------------------------------------------------------------------------------------------
// A redundancy group (--standby): two connections to a scripted station, one started.

// Spontaneous single points with their CP56Time2a (2026-12-15 22:47, seconds and milliseconds
// as named), and a cyclic short float with its time tag.
const std::string kEventOnAt6124 = "1E 01 03 00 01 00 01 62 00 01 EC 17 2F 16 0F 0C 1A";             // 06.124
const std::string kEventOffAt6456 = "1E 01 03 00 01 00 02 62 00 00 38 19 2F 16 0F 0C 1A";            // 06.456
const std::string kEventOnAt7001 = "1E 01 03 00 01 00 03 62 00 01 59 1B 2F 16 0F 0C 1A";             // 07.001
const std::string kCyclicAt7152 = "24 01 01 00 01 00 04 62 00 00 00 C0 3F 00 F0 1B 2F 16 0F 0C 1A";  // 1.5 at 07.152

const std::string kStartDtAct = "68 04 07 00 00 00";
const std::string kStartDtCon = "68 04 0B 00 00 00";
const std::string kStopDtAct = "68 04 13 00 00 00";
const std::string kStopDtCon = "68 04 23 00 00 00";
const std::string kTestFrAct = "68 04 43 00 00 00";
const std::string kTestFrCon = "68 04 83 00 00 00";

TEST(MasterWithStandby, SwitchStopsTheStartedConnectionBeforeStartingTheStandby) {
  uint16_t portA = 0, portB = 0;
  ScriptedGroupStation station([&](const ScriptedGroupStation::Accept& accept) {
    Peer a = accept();
    Peer b = accept();
    portA = a.masterPort();
    portB = b.masterPort();
    startDt(a);
    // The station tests the standby; a stopped connection answers like a started one.
    b.send(kTestFrAct);
    b.expect(kTestFrCon);
    a.expect("68 0E 00 00 00 00 64 01 06 00 01 00 00 00 00 14");
    a.send(stationI(0, 1, kGiCon));
    a.send(stationI(1, 1, kSinglePointOn));
    a.send(stationI(2, 1, kEventOnAt6124));
    a.send(stationI(3, 1, kGiTerm));
    a.expect("68 04 01 00 08 00");
    a.expect(kStopDtAct);
    if (!b.quiet()) throw std::runtime_error("station: the standby heard from the master before STOPDT act on A");
    // What the station still had to send: allowed, and acknowledged before STOPDT con.
    a.send(stationI(4, 1, kEventOffAt6456));
    a.expect("68 04 01 00 0A 00");
    if (!b.quiet()) throw std::runtime_error("station: the standby heard from the master before STOPDT con on A");
    a.send(kStopDtCon);
    b.expect(kStartDtAct);
    b.send(kStartDtCon);
    // B numbers from 0: a numbering of its own.
    b.send(stationI(0, 0, kEventOnAt7001));
    b.send(stationI(1, 0, kCyclicAt7152));
    b.expect(kTestFrAct);
    // A, stopped now, is the standby: it still answers the station's test.
    a.send(kTestFrAct);
    a.expect(kTestFrCon);
    b.send(kTestFrCon);
    b.expect("68 04 01 00 04 00");
    b.expect(kStopDtAct);  // --strict ends the run on the started connection
    b.send(kStopDtCon);
    b.drainUntilClosed();
    a.drainUntilClosed();
  });
  std::ostringstream out;
  Master m(optionsFor(station.port(), {"gi", "switch", "testfr"}, {"--standby", "--strict"}), out);
  auto failure = m.Run();
  EXPECT_FALSE(failure) << failure->text();
  EXPECT_EQ(station.join(), "");
  const std::string addr = fmt::format("127.0.0.1:{}", station.port());
  EXPECT_EQ(out.str(), fmt::format("connect: [A] connected to {} from local port {}\n"
                                   "connect: [B] connected to {} from local port {}\n"
                                   "startdt: [A] STARTDT con, data transfer started\n"
                                   "link  address  type       value                    quality\n"
                                   "[A]     25089  M_SP_NA_1  1                        good\n"
                                   "[A]     25089  M_SP_TB_1  1                        good  spontaneous  "
                                   "2026-12-15 22:47:06.124\n"
                                   "[A]     25090  M_SP_TB_1  0                        good  spontaneous  "
                                   "2026-12-15 22:47:06.456\n"
                                   "switch: [A] STOPDT con, data transfer stopped\n"
                                   "switch: [B] STARTDT con, data transfer started\n"
                                   "[B]     25091  M_SP_TB_1  1                        good  spontaneous  "
                                   "2026-12-15 22:47:07.001\n"
                                   "[B]     25092  M_ME_TF_1  1.5                      good  cyclic  "
                                   "2026-12-15 22:47:07.152\n"
                                   "stopdt: [B] STOPDT con, data transfer stopped\n",
                                   addr, portA, addr, portB));
}

TEST(MasterWithStandby, CutClosesTheStartedConnectionStartsTheStandbyAndReconnects) {
  uint16_t portA = 0, portB = 0, portA2 = 0;
  ScriptedGroupStation station([&](const ScriptedGroupStation::Accept& accept) {
    Peer a = accept();
    Peer b = accept();
    portA = a.masterPort();
    portB = b.masterPort();
    startDt(a);
    a.expect(kTestFrAct);
    a.send(stationI(0, 0, kEventOnAt6124));
    a.send(kTestFrCon);
    a.expect("68 04 01 00 02 00");
    a.send(stationI(1, 0, kEventOffAt6456));  // never acknowledged: the master cuts A
    a.expectClosed();                         // no STOPDT act first
    b.expect(kStartDtAct);
    b.send(kStartDtCon);
    // What A did not acknowledge comes again on B, with the time tag it had.
    b.send(stationI(0, 0, kEventOffAt6456));
    Peer a2 = accept();  // A back, as the standby
    portA2 = a2.masterPort();
    b.expect(kTestFrAct);
    if (!a2.quiet()) throw std::runtime_error("station: the new standby heard from the master");
    b.send(kTestFrCon);
    b.expect("68 04 01 00 02 00");
    b.drainUntilClosed();
    a2.drainUntilClosed();
  });
  std::ostringstream out;
  Master m(optionsFor(station.port(), {"testfr", "cut", "testfr"}, {"--standby", "--json"}), out);
  auto failure = m.Run();
  EXPECT_FALSE(failure) << failure->text();
  EXPECT_EQ(station.join(), "");
  ASSERT_NE(portA2, portA);

  std::vector<std::string> events;
  for (const auto& e : m.linkEvents()) events.push_back(e.step + " " + e.link + " " + e.event);
  const std::string addr = fmt::format("127.0.0.1:{}", station.port());
  EXPECT_EQ(events, (std::vector<std::string>{
                        fmt::format("connect A connected to {} from local port {}", addr, portA),
                        fmt::format("connect B connected to {} from local port {}", addr, portB),
                        "startdt A STARTDT con, data transfer started",
                        "cut A closed without STOPDT",
                        "cut B STARTDT con, data transfer started",
                        fmt::format("cut A connected to {} from local port {}", addr, portA2),
                    }));
  std::istringstream lines(out.str());
  std::vector<std::string> got;
  for (std::string l; std::getline(lines, l);) {
    if (l.find("\"ioa\"") != std::string::npos) got.push_back(l);
  }
  EXPECT_EQ(
      got,
      (std::vector<std::string>{
          R"({"step":"testfr","ca":1,"ioa":25089,"type":"M_SP_TB_1","typeId":30,"value":1,"quality":0,"time":"2026-12-15 22:47:06.124","link":"A"})",
          R"({"step":"testfr","ca":1,"ioa":25090,"type":"M_SP_TB_1","typeId":30,"value":0,"quality":0,"time":"2026-12-15 22:47:06.456","link":"B"})",
      }));
  EXPECT_NE(out.str().find(R"({"step":"cut","link":"A","event":"closed without STOPDT"})"), std::string::npos)
      << out.str();
}

TEST(MasterWithStandby, TheStandbyIsTestedWhenQuietAndItsDataAcknowledged) {
  // Without --strict an I-frame on the stopped connection is printed and acknowledged (w = 1);
  // the standby is tested after --timeout without traffic, and a standby that stops answering
  // ends the run.
  ScriptedGroupStation station([](const ScriptedGroupStation::Accept& accept) {
    Peer a = accept();
    Peer b = accept();
    startDt(a);
    b.send(stationI(0, 0, kEventOnAt6124));
    b.expect("68 04 01 00 02 00");
    b.expect(kTestFrAct);
    b.send(kTestFrCon);
    b.expect(kTestFrAct);
    if (!a.quiet()) throw std::runtime_error("station: the master sent on A while sleeping");
    b.drainUntilClosed();
  });
  std::ostringstream out;
  Master m(optionsFor(station.port(), {"sleep", "10"}, {"--standby", "--timeout", "0.3", "--w", "1"}), out);
  auto failure = m.Run();
  EXPECT_EQ(station.join(), "");
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->text(), "step sleep: [B] no TESTFR con within 0.3s [68 04 43 00 00 00]");
  ASSERT_EQ(m.points().size(), 1u);
  EXPECT_EQ(m.points()[0].link, "B");
  EXPECT_NE(out.str().find("[B]     25089  M_SP_TB_1  1                        good  spontaneous  "
                           "2026-12-15 22:47:06.124\n"),
            std::string::npos)
      << out.str();
}

// Each connection of the group is held to the rules on its own, and a failure names the
// connection.
TEST(MasterWithStandby, StrictChecksEachConnectionOfTheGroup) {
  struct GroupFault {
    const char* name;
    std::vector<std::string> steps;
    std::function<void(Peer& a, Peer& b)> answer;  // after STARTDT on A
    std::string step;
    std::string reason;
    std::string frame;
  };
  // A and B stopped and started again by a switch.
  const auto switched = [](Peer& a, Peer& b) {
    a.expect(kStopDtAct);
    a.send(kStopDtCon);
    b.expect(kStartDtAct);
    b.send(kStartDtCon);
  };
  const GroupFault cases[] = {
      {"I-frame on the standby before any STARTDT",
       {"testfr"},
       [](Peer& a, Peer& b) {
         a.expect(kTestFrAct);
         b.send(stationI(0, 0, kEventOnAt6124));
       },
       "testfr",
       "[B] I-frame before STARTDT con",
       hexOf(stationI(0, 0, kEventOnAt6124))},
      {"I-frame on the stopped connection after a switch",
       {"switch", "testfr"},
       [&switched](Peer& a, Peer& b) {
         switched(a, b);
         b.expect(kTestFrAct);
         a.send(stationI(0, 0, kEventOnAt6124));
       },
       "testfr",
       "[A] I-frame after STOPDT con",
       hexOf(stationI(0, 0, kEventOnAt6124))},
      {"a numbering of its own on each connection",
       {"testfr", "switch", "testfr"},
       [&switched](Peer& a, Peer& b) {
         a.expect(kTestFrAct);
         a.send(stationI(0, 0, kEventOnAt6124));
         a.send(kTestFrCon);
         a.expect("68 04 01 00 02 00");
         switched(a, b);
         b.expect(kTestFrAct);
         b.send(stationI(1, 0, kEventOffAt6456));  // as if A's count went on
       },
       "testfr",
       "[B] sequence error: N(S) 1 where 0 was expected",
       hexOf(stationI(1, 0, kEventOffAt6456))},
      {"no STOPDT con",
       {"switch"},
       [](Peer& a, Peer&) { a.expect(kStopDtAct); },
       "switch",
       "[A] no STOPDT con within 1s",
       kStopDtAct},
      {"no STARTDT con on the standby",
       {"switch"},
       [](Peer& a, Peer& b) {
         a.expect(kStopDtAct);
         a.send(kStopDtCon);
         b.expect(kStartDtAct);
       },
       "switch",
       "[B] no STARTDT con within 1s",
       kStartDtAct},
      {"the standby closed by the station",
       {"testfr"},
       [](Peer& a, Peer& b) {
         a.expect(kTestFrAct);
         b.close();
       },
       "testfr",
       "[B] connection closed by the station",
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedGroupStation station([&c](const ScriptedGroupStation::Accept& accept) {
      Peer a = accept();
      Peer b = accept();
      startDt(a);
      c.answer(a, b);
      a.drainUntilClosed();
      b.drainUntilClosed();
    });
    std::ostringstream out;
    // Long enough that the standby's own tests stay out of the scripts.
    Master m(optionsFor(station.port(), c.steps, {"--standby", "--strict", "--timeout", "1"}), out);
    auto failure = m.Run();
    EXPECT_EQ(station.join(), "");
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->step, c.step);
    EXPECT_NE(failure->reason.find(c.reason), std::string::npos) << failure->reason;
    EXPECT_EQ(hexOf(failure->frame), c.frame);
  }
}

// ---------------------------------------------------------------------------------------------
// Against the gateway's own IEC 104 server, in this process.

using Config = service::testsupport::ServiceDocument;

class MasterAgainstServer : public ::testing::Test {
 protected:
  void start(const std::string& doc, service::ServerOptions opts = {}) {
    server = service::NewDriverIEC104Server(std::move(opts));
    Error err = server->Start(Context::Background(), *app, doc);
    ASSERT_FALSE(err) << err.text();
    ASSERT_NE(server->ListenPort(), 0);
  }
  void publish(const std::string& table, const std::string& record, const json::Value& fields) {
    json::Value msg{{"tableId", table}, {"tableDataId", record}, {"time", 1000}, {"fields", fields}};
    EXPECT_GT(mq->deliver("data/p1/" + table + "/" + record, msg.dump()), 0);
  }
  // Runs the steps; fails the test on a protocol error.
  std::unique_ptr<Master> run(std::vector<std::string> steps, std::vector<std::string> flags = {}) {
    auto m = std::make_unique<Master>(optionsFor(server->ListenPort(), std::move(steps), std::move(flags)), out);
    auto failure = m->Run();
    EXPECT_FALSE(failure) << failure->text();
    return m;
  }
  static std::map<uint32_t, double> valuesOf(const std::vector<Point>& points, const std::string& type) {
    std::map<uint32_t, double> v;
    for (const auto& p : points) {
      if (p.type == type) v[p.ioa] = p.value;
    }
    return v;
  }

  fixtures::LogCapture logs;  // first: outlives the server and its threads
  std::shared_ptr<FakeAPI> api = std::make_shared<FakeAPI>();
  std::shared_ptr<FakeMQ> mq = std::make_shared<FakeMQ>();
  std::unique_ptr<FakeApp> app = std::make_unique<FakeApp>(api, mq, "p1");
  std::shared_ptr<service::DriverIEC104Server> server;
  std::ostringstream out;
};

TEST_F(MasterAgainstServer, GeneralInterrogationPrintsEveryConfiguredPoint) {
  start(Config()
            .tag(1, 1, 0, "t1", "r1", "on")
            .tag(1, 1, 1, "t1", "r1", "off")
            .tag(1, 1, 2, "t1", "r3", "door")  // only the platform's latest-data query has it
            .tag(1, 9, 5, "t1", "r2", "temp")
            .tag(2, 1, 0, "t9", "r9", "other")  // another common address
            .text());
  publish("t1", "r1", {{"on", 1}, {"off", false}});
  publish("t1", "r2", {{"temp", "1234.7"}});
  api->setValue("t1", "r3", "door", 1);
  api->setValue("t9", "r9", "other", 1);

  auto m = run({"gi"});
  EXPECT_EQ(valuesOf(m->points(), "M_SP_NA_1"), (std::map<uint32_t, double>{{25089, 1}, {25090, 0}, {25091, 1}}));
  EXPECT_EQ(valuesOf(m->points(), "M_ME_NA_1"), (std::map<uint32_t, double>{{25094, 1234}}));
  EXPECT_EQ(m->points().size(), 4u);
  for (const auto& p : m->points()) {
    EXPECT_EQ(p.ca, 1);
    EXPECT_EQ(p.quality, 0);
    EXPECT_EQ(p.step, "gi");
  }
  EXPECT_NE(out.str().find("   25094  M_ME_NA_1  1234 (raw 0.03765869140625) good\n"), std::string::npos) << out.str();
}

TEST_F(MasterAgainstServer, InterrogationOfAnUnknownCommonAddressIsRefusedWithCause46) {
  start(Config().tag(1, 1, 0, "t1", "r1", "on").text());
  Master m(optionsFor(server->ListenPort(), {"gi"}, {"--ca", "2"}), out);
  auto failure = m.Run();
  ASSERT_TRUE(failure);
  // The mirror of the request with P/N set and cause 46.
  EXPECT_NE(failure->text().find("negative confirmation (unknown common address) [68 0E 00 00 02 00 64 01 6E 00 02 00"),
            std::string::npos)
      << failure->text();
  EXPECT_TRUE(m.points().empty());
}

TEST_F(MasterAgainstServer, InterrogationsSpanningManyFramesKeepTheSequenceInStep) {
  // 130 single points take three frames; with w = 2 the master acknowledges while they arrive,
  // and the later steps run on the numbering the first left behind.
  Config cfg;
  for (int i = 0; i < 130; ++i) {
    cfg.tag(1, 1, i, "t1", "r1", "p" + std::to_string(i));
    api->setValue("t1", "r1", "p" + std::to_string(i), i % 2);
  }
  cfg.tag(1, 15, 3, "t2", "r1", "kwh").tag(1, 15, 4, "t2", "r1", "kvarh");
  start(cfg.text());
  publish("t2", "r1", {{"kwh", 1.5}, {"kvarh", 2.0}});

  auto m = run({"gi", "ci", "gi", "testfr", "clock", "gi"}, {"--w", "2", "--k", "2"});
  std::map<uint32_t, int> seen;
  for (const auto& p : m->points()) {
    if (p.type == "M_SP_NA_1") {
      ++seen[p.ioa];
      EXPECT_EQ(p.value, (p.ioa - 25089) % 2) << p.ioa;
    }
  }
  ASSERT_EQ(seen.size(), 130u);
  for (const auto& [ioa, n] : seen) EXPECT_EQ(n, 3) << ioa;
  EXPECT_EQ(valuesOf(m->points(), "M_IT_NA_1"), (std::map<uint32_t, double>{{25092, 1.5}, {25093, 2.0}}));
  ASSERT_EQ(m->confirmations().size(), 1u);
  EXPECT_EQ(m->confirmations()[0].type, "C_CS_NA_1");
  EXPECT_EQ(m->confirmations()[0].cause, 7);
}

TEST_F(MasterAgainstServer, CommandsAreConfirmedAndExecutesReachThePlatform) {
  start(Config().command(1, 0, "t1", "r1", "breaker").text());
  auto m = run({"command", "24577", "on", "execute", "24577", "off", "select", "24577", "off", "cancel", "24577", "off",
                "clock", "sleep", "0.2", "testfr"});
  const auto& c = m->confirmations();
  ASSERT_EQ(c.size(), 6u);
  const std::vector<std::pair<std::string, uint8_t>> want = {{"select", 7}, {"execute", 7}, {"execute", 7},
                                                             {"select", 7}, {"cancel", 9},  {"clock", 7}};
  for (std::size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(c[i].step, want[i].first);
    EXPECT_EQ(c[i].cause, want[i].second);
    EXPECT_FALSE(c[i].negative);
    EXPECT_EQ(c[i].ca, 1);
  }
  EXPECT_EQ(c[0].dco, 0x82);
  EXPECT_EQ(c[1].dco, 0x02);
  EXPECT_EQ(c[2].dco, 0x01);
  EXPECT_EQ(c[4].dco, 0x81);
  EXPECT_EQ(c[0].ioa, 24577u);

  // Only the two executes reach the platform, on then off.
  auto sent = api->commands();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(json::Value::parse(std::get<2>(sent[0]))["params"]["controlType"], 2);
  EXPECT_EQ(json::Value::parse(std::get<2>(sent[1]))["params"]["controlType"], 1);
  EXPECT_EQ(json::Value::parse(std::get<2>(sent[0]))["name"], "breaker");

  EXPECT_NE(out.str().find("select: C_DC_NA_1 IOA 24577 select on confirmed by common address 1, cause 7\n"),
            std::string::npos)
      << out.str();
  EXPECT_NE(out.str().find("cancel: C_DC_NA_1 IOA 24577 select off cancel confirmed by common address 1, cause 9\n"),
            std::string::npos)
      << out.str();
}

// Every command type from the master reaches the platform: in the standard profile with --strict
// (each execute terminated), plain and time-tagged, directly and after a select.
TEST_F(MasterAgainstServer, EveryCommandTypeReachesThePlatform) {
  service::ServerOptions opts;
  opts.link.profile = service::Profile::Standard;
  start(Config()
            .command(1, 0, "t1", "r1", "pump", 45)
            .command(1, 1, "t1", "r1", "breaker", 46)
            .command(1, 2, "t1", "r1", "tap", 47)
            .command(1, 3, "t1", "r1", "limit", 48)
            .commandOption(1, "scale", 100)
            .command(1, 4, "t1", "r1", "power", 49)
            .command(1, 5, "t1", "r1", "voltage", 50)
            .command(1, 6, "t1", "r1", "mode", 51)
            .text(),
        opts);
  const std::vector<std::string> steps = {"single",
                                          "24577",
                                          "on",
                                          "execute",
                                          "24578",
                                          "off",
                                          "step",
                                          "24579",
                                          "higher",
                                          "setpoint-normalised",
                                          "24580",
                                          "32767",
                                          "setpoint-scaled",
                                          "24581",
                                          "-300",
                                          "setpoint-float",
                                          "24582",
                                          "230.5",
                                          "bitstring",
                                          "24583",
                                          "0x0F"};
  const std::vector<std::pair<std::string, std::string>> want = {
      {"pump", R"({"controlType":1})"},
      {"breaker", R"({"controlType":1})"},
      {"tap", R"({"controlType":2})"},
      {"limit", R"({"controlType":0,"value":100.0})"},
      {"power", R"({"controlType":0,"value":-300})"},
      {"voltage", R"({"controlType":0,"value":230.5})"},
      {"mode", R"({"controlType":0,"value":15})"},
  };
  for (const auto& flags : std::vector<std::vector<std::string>>{{"--strict"}, {"--strict", "--time", "--select"}}) {
    SCOPED_TRACE(flags.size());
    const std::size_t before = api->commands().size();
    auto m = run(steps, flags);
    auto sent = api->commands();
    ASSERT_EQ(sent.size(), before + want.size());
    for (std::size_t i = 0; i < want.size(); ++i) {
      SCOPED_TRACE(want[i].first);
      const json::Value cmd = json::Value::parse(std::get<2>(sent[before + i]));
      EXPECT_EQ(cmd["name"], want[i].first);
      EXPECT_EQ(cmd["params"], json::Value::parse(want[i].second));
      EXPECT_EQ(cmd["authorizers"], json::Value::parse(R"(["127.0.0.1"])"));
    }
    std::size_t terminations = 0;
    for (const auto& c : m->confirmations()) terminations += c.cause == 10 ? 1 : 0;
    EXPECT_EQ(terminations, want.size());
    if (flags.size() > 1) {
      EXPECT_EQ(m->confirmations()[0].type, "C_SC_TA_1");
    }
  }
}

TEST_F(MasterAgainstServer, WatchKeepsAnIdleSessionAliveWithTestFrames) {
  start(Config().text());
  // The master's keep-alive follows its time-out: with 0.2 s it tests the link several times.
  auto m = run({"watch", "1.5"}, {"--timeout", "0.25"});
  EXPECT_GE(logs.Count("U帧为测试激活帧"), 2u);
  EXPECT_TRUE(m->points().empty());
}

TEST_F(MasterAgainstServer, StrictPassesTheStandardProfileAndRejectsTheCompatibleOne) {
  const std::string doc = Config().tag(1, 1, 0, "t1", "r1", "on").tag(1, 15, 3, "t1", "r1", "kwh").text();
  // The standard profile with its end of initialisation (the default), which comes first after
  // STARTDT, and with the key off.
  for (const auto& [profile, initialisation] : {std::pair{service::Profile::Standard, true},
                                                {service::Profile::Standard, false},
                                                {service::Profile::Compatible, false}}) {
    service::ServerOptions opts;
    opts.link.profile = profile;
    opts.link.reporting.endOfInitialisation = initialisation;
    server = service::NewDriverIEC104Server(opts);
    ASSERT_FALSE(server->Start(Context::Background(), *app, doc));
    publish("t1", "r1", {{"on", 1}, {"kwh", 7}});
    Master gi(optionsFor(server->ListenPort(), {"gi", "testfr"}, {"--strict", "--timeout", "2"}), out);
    auto giFailure = gi.Run();
    Master ci(optionsFor(server->ListenPort(), {"ci"}, {"--strict", "--timeout", "2"}), out);
    auto ciFailure = ci.Run();
    if (profile == service::Profile::Standard) {
      EXPECT_FALSE(giFailure) << giFailure->text();
      EXPECT_FALSE(ciFailure) << ciFailure->text();
      EXPECT_EQ(gi.points().size(), 1u);
      EXPECT_EQ(ci.points().size(), 1u);
    } else {
      ASSERT_TRUE(giFailure);
      EXPECT_EQ(giFailure->text(), "step stopdt: no STOPDT con within 2s [68 04 13 00 00 00]");
      ASSERT_TRUE(ciFailure);
      EXPECT_NE(ciFailure->text().find("step ci: qualifier 0x05 echoed as 0x41"), std::string::npos)
          << ciFailure->text();
    }
  }
}

// The gateway's standard profile serves each connection on its own: a group's switch and cut
// still run through, each interrogation answered on the connection started at the time.
TEST_F(MasterAgainstServer, StandbySwitchAndCutRunAgainstTheStandardProfile) {
  service::ServerOptions opts;
  opts.link.profile = service::Profile::Standard;
  start(Config().tag(1, 1, 0, "t1", "r1", "on").text(), opts);
  publish("t1", "r1", {{"on", 1}});
  auto m = run({"gi", "switch", "gi", "cut", "gi", "switch", "gi"}, {"--standby", "--strict", "--timeout", "2"});
  std::vector<std::string> links;
  for (const auto& p : m->points()) links.push_back(p.link);
  EXPECT_EQ(links, (std::vector<std::string>{"A", "B", "A", "B"}));
  std::vector<std::string> events;
  for (const auto& e : m->linkEvents()) {
    if (e.event.find("connected") == std::string::npos) events.push_back(e.step + " " + e.link + " " + e.event);
  }
  EXPECT_EQ(events, (std::vector<std::string>{
                        "startdt A STARTDT con, data transfer started",
                        "switch A STOPDT con, data transfer stopped",
                        "switch B STARTDT con, data transfer started",
                        "cut B closed without STOPDT",
                        "cut A STARTDT con, data transfer started",
                        "switch A STOPDT con, data transfer stopped",
                        "switch B STARTDT con, data transfer started",
                        "stopdt B STOPDT con, data transfer stopped",
                    }));
}

TEST_F(MasterAgainstServer, TheBinaryPrintsJsonLinesAndExitsZero) {
  start(Config().tag(1, 1, 0, "t1", "r1", "on").tag(1, 9, 1, "t1", "r1", "temp").text());
  publish("t1", "r1", {{"on", 1}, {"temp", 300}});
  fixtures::TempDir dir("master-test");
  const std::string log = dir.path() + "/out.log";
  const int status =
      fixtures::RunCommand({MASTER_BINARY, "--port", std::to_string(server->ListenPort()), "--json", "gi"}, log);
  EXPECT_EQ(status, 0) << fixtures::ReadFile(log);
  std::istringstream lines(fixtures::ReadFile(log));
  std::vector<std::string> got;
  for (std::string l; std::getline(lines, l);) got.push_back(l);
  std::sort(got.begin(), got.end());
  EXPECT_EQ(
      got,
      (std::vector<std::string>{
          R"({"step":"gi","ca":1,"ioa":25089,"type":"M_SP_NA_1","typeId":1,"value":1,"quality":0})",
          R"({"step":"gi","ca":1,"ioa":25090,"type":"M_ME_NA_1","typeId":9,"value":300,"quality":0,"raw":0.0091552734375})",
      }));

  // A station that answers the interrogation and closes: status 1 and the reason on stderr.
  ScriptedStation station([](Peer& p) {
    startDt(p);
    p.read();
    p.send(stationI(0, 1, kGiCon));
  });
  const int failed = fixtures::RunCommand({MASTER_BINARY, "--port", std::to_string(station.port()), "gi"}, log);
  station.join();
  EXPECT_EQ(failed, 1);
  EXPECT_NE(fixtures::ReadFile(log).find("iec104-master: step gi: connection closed by the station"), std::string::npos)
      << fixtures::ReadFile(log);

  EXPECT_EQ(fixtures::RunCommand({MASTER_BINARY, "--port", "x", "gi"}, log), 2);
  EXPECT_NE(fixtures::ReadFile(log).find("usage: iec104-master"), std::string::npos);
}

// ---------------------------------------------------------------------------------------------
// Over TLS, against the gateway's server requiring client certificates of its CA.

class MasterOverTls : public MasterAgainstServer {
 protected:
  void startTls(const std::string& doc, service::Profile profile = service::Profile::Compatible) {
    auto ctx = service::NewTlsContext({pki.station.cert, pki.station.key, pki.ca.cert, true});
    ASSERT_TRUE(ctx) << ctx.error().text();
    service::ServerOptions opts;
    opts.link.profile = profile;
    opts.tls = *ctx;
    start(doc, opts);
  }
  std::vector<std::string> tlsFlags(const fixtures::CertificateFiles& master, const std::string& ca = "") {
    return {"--tls-ca", ca.empty() ? pki.ca.cert : ca, "--tls-cert", master.cert, "--tls-key", master.key};
  }
  fixtures::TestPki pki;
};

TEST_F(MasterOverTls, CompletesAnInterrogationAndACommand) {
  startTls(Config().tag(1, 1, 0, "t1", "r1", "on").command(1, 0, "t1", "r1", "breaker").text());
  publish("t1", "r1", {{"on", 1}});
  auto flags = tlsFlags(pki.master);
  flags.insert(flags.end(), {"--host", "localhost"});  // checked against the certificate's DNS name
  auto m = run({"gi", "command", "24577", "on"}, flags);
  EXPECT_EQ(valuesOf(m->points(), "M_SP_NA_1"), (std::map<uint32_t, double>{{25089, 1}}));
  ASSERT_EQ(m->confirmations().size(), 2u);
  EXPECT_EQ(m->confirmations()[0].dco, 0x82);
  EXPECT_EQ(m->confirmations()[1].dco, 0x02);
  for (const auto& c : m->confirmations()) EXPECT_FALSE(c.negative);
  ASSERT_EQ(api->commands().size(), 1u) << "the execute reached the platform";
  EXPECT_EQ(json::Value::parse(std::get<2>(api->commands()[0]))["name"], "breaker");
}

TEST_F(MasterOverTls, TheStandbySpeaksTlsAndIsCheckedLikeTheFirst) {
  startTls(Config().tag(1, 1, 0, "t1", "r1", "on").text(), service::Profile::Standard);
  publish("t1", "r1", {{"on", 1}});
  auto flags = tlsFlags(pki.master);
  flags.insert(flags.end(), {"--standby", "--host", "localhost"});
  auto m = run({"switch", "gi", "cut", "gi"}, flags);
  std::vector<std::string> links;
  for (const auto& p : m->points()) links.push_back(p.link);
  EXPECT_EQ(links, (std::vector<std::string>{"B", "A"}));

  // The standby's address must be named by the station's certificate as well.
  flags.insert(flags.end(), {"--standby-host", "127.0.0.2"});
  Master wrongName(optionsFor(server->ListenPort(), {"gi"}, flags), out);
  auto failure = wrongName.Run();
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->text(), "step tls: [B] TLS handshake failed: IP address mismatch");
}

// Whichever side's certificate is wrong, the run fails and says why.
TEST_F(MasterOverTls, FailsWithTheReasonWhenEitherCertificateIsWrong) {
  startTls(Config().tag(1, 1, 0, "t1", "r1", "on").text());
  struct Case {
    const char* name;
    std::vector<std::string> flags;
    const char* says;
  };
  const std::vector<Case> cases = {
      {"master without a certificate", {"--tls-ca", pki.ca.cert}, "certificate required"},
      {"master of another authority", tlsFlags(pki.foreignMaster), "unknown ca"},
      {"expired master", tlsFlags(pki.expiredMaster), "certificate expired"},
      {"station of an unknown authority", tlsFlags(pki.master, pki.otherCa.cert),
       "step tls: TLS handshake failed: self-signed certificate in certificate chain"},
      {"address the station's certificate does not name",
       [&] {
         auto f = tlsFlags(pki.master);
         f.insert(f.end(), {"--host", "127.0.0.2"});
         return f;
       }(),
       "step tls: TLS handshake failed: IP address mismatch"},
      {"plain master", {}, "step startdt: connection"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Master m(optionsFor(server->ListenPort(), {"gi"}, c.flags), out);
    auto failure = m.Run();
    ASSERT_TRUE(failure);
    EXPECT_NE(failure->text().find(c.says), std::string::npos) << failure->text();
    EXPECT_TRUE(m.points().empty());
  }
  EXPECT_EQ(server->SessionCount(), 0u);
}

}  // namespace
}  // namespace relay::master104
