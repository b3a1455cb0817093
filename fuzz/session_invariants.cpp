#include "session_invariants.h"

#include <functional>
#include <future>
#include <memory>
#include <set>
#include <vector>

#include <sys/socket.h>

#include <asio/buffer.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/local/stream_protocol.hpp>
#include <asio/read.hpp>
#include <asio/thread_pool.hpp>
#include <asio/write.hpp>

#include "base/format.h"
#include "entity/config.h"
#include "entity/point_tables.h"
#include "iec104/apdu.h"
#include "json/json.h"
#include "models/data_intake.h"
#include "models/live_cache.h"
#include "service/client.h"
#include "service/testsupport/fakes.h"
#include "service/testsupport/service_document.h"

namespace relay::fuzzing {
namespace {

constexpr int kSeqModulo = 32768;

// Point tables and live values shared by every run: monitored points of each kind on common
// address 1, some cached and some only known to the platform, and two command points.
struct Station {
  std::shared_ptr<entity::RTUCacheData> tables = entity::NewRTUCacheData();
  std::shared_ptr<models::ProjectCacheData> cache = models::NewProjectCacheData();
  std::set<int64_t> commandPoints{0, 1};
  std::shared_ptr<asio::thread_pool> pool = std::make_shared<asio::thread_pool>(1);  // one thread: runs in order

  Station() {
    service::testsupport::ServiceDocument doc;
    for (int i = 0; i < 3; ++i) {
      doc.tag(1, 1, i, "t1", "r1", "s" + std::to_string(i));
      doc.tag(1, 9, i, "t1", "r1", "n" + std::to_string(i));
      doc.tag(1, 15, i, "t1", "r2", "e" + std::to_string(i));
    }
    doc.tag(1, 1, 70, "t1", "r3", "platform");
    doc.tag(2, 9, 0, "t1", "r3", "other");
    for (int64_t p : commandPoints) doc.command(1, static_cast<int>(p), "t1", "r1", "c" + std::to_string(p));
    auto cfg = entity::DecodeReceiveConfig(doc.text());
    if (cfg) entity::FillTables(*tables, *cfg);
    json::Value msg{{"tableId", "t1"},
                    {"tableDataId", "r1"},
                    {"time", 1000},
                    {"fields", {{"s0", 1}, {"s1", 0}, {"n0", 12}, {"n1", -40000}, {"n2", 0.5}}}};
    models::recDataHandle(*cache, 4, {"data", "p1", "t1", "r1"}, msg.dump());
    json::Value e{{"tableId", "t1"}, {"tableDataId", "r2"}, {"time", 1000}, {"fields", {{"e0", 7}, {"e1", 1e12}}}};
    models::recDataHandle(*cache, 4, {"data", "p1", "t1", "r2"}, e.dump());
  }
};

Station& station() {
  static Station s;
  return s;
}

// What the master's octets can make the session do, read frame by frame the way the session
// reads them; frames after one that ends the session are counted too (an over-estimate).
struct MasterModel {
  std::set<int> sentNumbers;  // N(S) of every master I-frame
  int iFrames = 0;
  int executedCommands = 0;  // activations to execute a configured command point
};

MasterModel model(std::span<const uint8_t> in) {
  MasterModel m;
  std::size_t at = 0;
  while (at + 2 <= in.size()) {
    const std::size_t len = in[at + 1];
    if (at + 2 + len > in.size()) break;
    const auto body = in.subspan(at + 2, len);
    at += 2 + len;
    iec104::APDU apdu;
    if (apdu.parseAPDU(body)) {
      // The session may answer a frame it cannot decode (a negative mirror) and go on: its
      // numbers still count.
      if (len >= 4 && (body[0] & 1) == 0) {
        ++m.iFrames;
        m.sentNumbers.insert((body[1] << 7) | (body[0] >> 1));
      }
      continue;
    }
    const auto* i = std::get_if<iec104::IFrame>(&apdu.CtrFrame);
    if (!i) continue;
    ++m.iFrames;
    m.sentNumbers.insert(i->Send);
    // The cause counts on its six bits: the test and P/N bits do not change what is asked.
    if (apdu.ASDU.TypeID == +iec104::TypeId::C_DC_NA_1 && (apdu.ASDU.Cause & 0x3F) == +iec104::Cot::Activation &&
        !apdu.Signals.empty() && apdu.Signals.back().CommandType == 0 &&
        station().commandPoints.count(apdu.Signals.back().PointNo) && apdu.ASDU.PublicAddress == 1) {
      ++m.executedCommands;
    }
  }
  return m;
}

// `cut`: the stream ended with a reset, which may drop octets the session had sent.
std::string checkOutput(const std::vector<uint8_t>& out, bool cut, const MasterModel& m, std::size_t platformCommands) {
  std::size_t at = 0;
  int prevSend = -1, restarts = 0;
  while (at < out.size()) {
    if (cut && (out.size() - at < 2 || at + 2 + out[at + 1] > out.size())) break;
    if (out.size() - at < 6) return Format("a partial frame of %d octets at the end", out.size() - at);
    if (out[at] != 0x68) return Format("frame at %d starts with %X", at, out[at]);
    const std::size_t len = out[at + 1];
    if (len < 4 || len > 253) return Format("frame at %d has length %d", at, len);
    if (at + 2 + len > out.size()) return Format("frame at %d is cut short", at);
    std::span<const uint8_t> body(out.data() + at + 2, len);
    iec104::APDU apdu;
    if (Error err = apdu.parseAPDU(body, iec104::Sender::Station)) {
      // A negative confirmation mirrors the master's ASDU, whatever its type: only its control
      // field and its cause must be the station's.
      const bool negativeMirror = len >= 10 && (body[0] & 1) == 0 && (body[6] & 0x40) != 0;
      if (!negativeMirror) return Format("frame at %d does not decode: %s", at, err.text());
      apdu.CtrFrame = iec104::IFrame{static_cast<int16_t>((body[1] << 7) | (body[0] >> 1)),
                                     static_cast<int16_t>((body[3] << 7) | (body[2] >> 1))};
    }
    if (const auto* i = std::get_if<iec104::IFrame>(&apdu.CtrFrame)) {
      const int ns = i->Send, nr = i->Recv;
      const bool fromMaster =
          nr == 0 || m.sentNumbers.count(nr) || m.sentNumbers.count((nr + kSeqModulo - 1) % kSeqModulo);
      if (!fromMaster) return Format("I-frame at %d has N(R)=%d, not from any number the master sent", at, nr);
      if (ns != (prevSend + 1) % kSeqModulo) ++restarts;
      prevSend = ns;
    }
    at += 2 + len;
  }
  if (restarts > m.iFrames) {
    return Format("send numbers restart %d times for %d master I-frames", restarts, m.iFrames);
  }
  if (platformCommands > static_cast<std::size_t>(m.executedCommands)) {
    return Format("%d platform commands for %d executed activations", platformCommands, m.executedCommands);
  }
  return {};
}

// One run of `input` against a session of `profile`.
std::string checkSessionOf(std::span<const uint8_t> input, service::Profile profile) {
  Station& st = station();
  asio::io_context io;
  // A connected pair of local stream sockets stands in for the master's TCP connection: the
  // session reads and writes it the same way and the octets are the same, without the loopback
  // TCP stack's work on every frame.
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return "socketpair failed";
  asio::local::stream_protocol::socket master(io);
  master.assign(asio::local::stream_protocol(), fds[0]);
  asio::ip::tcp::socket conn(io);
  conn.assign(asio::ip::tcp::v4(), fds[1]);
  const asio::ip::tcp::endpoint peer(asio::ip::make_address_v4("192.0.2.7"), 2404);

  auto api = std::make_shared<service::testsupport::FakeAPI>();
  api->setValue("t1", "r3", "platform", 1);
  auto work = asio::make_work_guard(io);
  bool sessionEnded = false, masterDone = false;
  auto finish = [&] {
    if (sessionEnded && masterDone) work.reset();
  };

  service::SessionSettings settings;
  settings.contextTimeout = std::chrono::seconds(10);
  settings.platformPool = st.pool;
  settings.peer = peer;
  settings.link.profile = profile;
  settings.onEnd = [&](service::Client*) {
    sessionEnded = true;
    finish();
  };
  auto session = service::NewClient(std::move(conn), st.tables, st.cache, "p1", api, std::move(settings));
  session->Run();

  std::vector<uint8_t> sent(input.begin(), input.end());
  asio::async_write(master, asio::buffer(sent), [&](const asio::error_code&, std::size_t) {
    asio::error_code ignored;
    master.shutdown(asio::socket_base::shutdown_send, ignored);
  });
  std::vector<uint8_t> out;
  std::vector<uint8_t> chunk(4096);
  bool cut = false;
  std::function<void(const asio::error_code&, std::size_t)> onRead = [&](const asio::error_code& ec, std::size_t n) {
    out.insert(out.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(n));
    if (ec) {
      cut = ec != asio::error::eof;
      masterDone = true;
      finish();
      return;
    }
    master.async_read_some(asio::buffer(chunk), onRead);
  };
  master.async_read_some(asio::buffer(chunk), onRead);
  io.run();
  // The platform pool outlives this run, and a call it ran may still hold what it captured of
  // the session (a timer, the executor) after its completion has run here: those must go before
  // the io_context does. The pool's one thread runs in order, so once a marker has run every
  // earlier call has returned and let go of its captures.
  std::promise<void> marker;
  std::future<void> drained = marker.get_future();
  asio::post(*st.pool, [marker = std::move(marker)]() mutable { marker.set_value(); });
  drained.wait();

  return checkOutput(out, cut, model(input), api->commands().size());
}

}  // namespace

std::string checkSession(std::span<const uint8_t> input) {
  for (auto profile : {service::Profile::Compatible, service::Profile::Standard}) {
    std::string broken = checkSessionOf(input, profile);
    if (!broken.empty()) return Format("%s profile: %s", service::ProfileName(profile), broken);
  }
  return {};
}

}  // namespace relay::fuzzing
