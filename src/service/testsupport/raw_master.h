// A minimal IEC 104 master for tests and load tools: a blocking TCP connection on loopback that
// sends raw octets and reads whole frames, every wait bounded.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace relay::service::testsupport {

using Bytes = std::vector<uint8_t>;

// "68 04 07 00 00 00" -> octets.
Bytes Hex(const std::string& text);
// Octets -> "68 04 07 00 00 00".
std::string HexOf(const Bytes& b);

// TLS of a master: `ca` verifies the station's certificate (not its name); `cert` and `key` are
// the master's own certificate, left out when empty.
struct TlsClientOptions {
  std::string ca;
  std::string cert;
  std::string key;
};

// A data unit: type, variable structure qualifier, cause, originator, common address (little-endian)
// and `objects` as given.
Bytes Asdu(uint8_t type, uint8_t vsq, uint8_t cause, uint16_t common, const Bytes& objects, uint8_t originator = 0);

// The end of initialisation a station of the standard profile sends for `common`: an I-frame
// N(S) = ns, N(R) = nr, type 70, one object, cause 4, IOA 0 and `coi` (0 local power on, 2 remote
// reset; 0x80 when the parameters changed).
Bytes EndOfInitialisation(uint16_t ns, uint16_t nr, uint16_t common, uint8_t coi);

class RawMaster {
 public:
  // Connects to 127.0.0.1:port; throws std::runtime_error on failure. `wait` bounds every read;
  // a positive `receiveBuffer` shrinks the socket's receive buffer before connecting.
  explicit RawMaster(uint16_t port, std::chrono::milliseconds wait = std::chrono::seconds(10), int receiveBuffer = 0);
  // The same from the local address `from` (another loopback address: "127.0.0.2"), so that the
  // station sees another master.
  RawMaster(uint16_t port, const std::string& from, std::chrono::milliseconds wait = std::chrono::seconds(10));
  // The same over TLS (1.2 or later), handshake done; throws std::runtime_error with OpenSSL's
  // reason when the handshake fails. Under TLS 1.3 a station refuses the master's certificate
  // after the master's side of the handshake is done: that shows as a closed connection.
  RawMaster(uint16_t port, const TlsClientOptions& tls, std::chrono::milliseconds wait = std::chrono::seconds(10));
  ~RawMaster();
  RawMaster(const RawMaster&) = delete;
  RawMaster& operator=(const RawMaster&) = delete;

  void send(const Bytes& octets);
  // The next whole frame (start octet, length octet, body); throws on time-out or end of stream.
  Bytes readFrame();
  // The next `n` frames.
  std::vector<Bytes> readFrames(std::size_t n);
  // STARTDT: sends STARTDT act, reads STARTDT con and then the end of initialisation a station of
  // the standard profile sends first, one frame for each of `commons` in their order
  // (EndOfInitialisation(ns + i, nr, commons[i], coi); none for a compatible station),
  // acknowledging none of them. Throws std::runtime_error with the octets expected and read when
  // a frame differs. Returns the N(S) the station's next I-frame carries (ns + commons.size()):
  // the master's N(R) from here on.
  uint16_t startDataTransfer(const std::vector<uint16_t>& commons, uint8_t coi = 0, uint16_t ns = 0, uint16_t nr = 0);
  // Whether the server closes the connection (or resets it) within `bound`, before sending
  // anything; a frame arriving first counts as not closed.
  bool closedWithin(std::chrono::milliseconds bound);
  void close();
  // Over TLS: the common name of the certificate the station presented ("" without TLS).
  std::string peerCommonName() const;

  // I-frame with N(S) = ns and N(R) = nr around `asdu`.
  static Bytes IFrame(uint16_t ns, uint16_t nr, const Bytes& asdu);

 private:
  bool readExact(uint8_t* p, std::size_t n);
  void connectTcp(uint16_t port, int receiveBuffer, const std::string& from = {});
  // recv/send through TLS when on: > 0 octets, 0 end of stream, < 0 error (errno EAGAIN when
  // nothing could be moved yet).
  long receive(uint8_t* p, std::size_t n);
  long transmit(const uint8_t* p, std::size_t n);
  struct Tls;
  std::unique_ptr<Tls> tls_;
  int fd_ = -1;
  std::chrono::milliseconds wait_;
};

// Parsed view of a frame the server sent.
struct Frame {
  uint8_t length = 0;
  bool isI = false, isS = false, isU = false;
  uint16_t ns = 0, nr = 0;
  uint8_t type = 0, vsq = 0;
  uint16_t cause = 0, common = 0;
  Bytes objects;  // octets after the common address
  static Frame Parse(const Bytes& f);
  uint8_t count() const { return vsq & 0x7F; }
  bool sequence() const { return (vsq & 0x80) != 0; }
};

}  // namespace relay::service::testsupport
