// The master's command line: connection options and the steps to run, in order, on the started
// connection (one, or one of two with --standby).
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include <tl/expected.hpp>

namespace relay::master104 {

struct Step {
  enum class Kind {
    GI,
    CI,
    Clock,
    Select,
    Execute,
    Cancel,
    Command,
    TestFR,
    Watch,
    Sleep,
    // Redundancy group (--standby): STOPDT on the started connection, then STARTDT on the standby.
    Switch,
    // Redundancy group (--standby): the started connection closed without STOPDT, then STARTDT on
    // the standby; the closed one is connected again as the new standby.
    Cut,
    // Commands of the other types: executed directly, or selected first with --select.
    Single,          // single command (45): on | off
    RegulatingStep,  // regulating step (47): lower | higher
    SetNormalised,   // set-point, normalised (48): NVA -32768..32767
    SetScaled,       // set-point, scaled (49): -32768..32767
    SetFloat,        // set-point, short float (50)
    Bitstring,       // bitstring of 32 bits (51): 0..4294967295, always direct
  };
  Kind kind = Kind::GI;
  uint32_t ioa = 0;                       // every command step: 0..16777215
  bool on = false;                        // the commanded state: on = close (DCO state 2), SCS 1
  double value = 0;                       // step: 1 lower, 2 higher; set-points and bitstrings: the value
  std::chrono::milliseconds duration{0};  // watch, sleep
  // The step's word on the command line: "gi", "select" ...
  std::string name() const;
};

struct Options {
  std::string host = "127.0.0.1";
  uint16_t port = 2404;
  uint16_t ca = 1;                            // common address of every ASDU sent
  std::chrono::milliseconds timeout{10'000};  // bound of every awaited answer
  bool json = false;
  int k = 12;  // I-frames sent before the station must have acknowledged them
  int w = 8;   // I-frames received before the master acknowledges them
  // Checks the station as a standard master would: qualifiers echoed in confirmations and
  // terminations, an executed command terminated (ACT TERM) after its positive confirmation, no
  // more than k frames unacknowledged, no I-frame before STARTDT con, STOPDT con at the end of
  // the run.
  bool strict = false;
  // TLS, on when tlsCa is set: the station's certificate must be issued by tlsCa and name the
  // host; tlsCert and tlsKey (both or neither) are the master's own certificate.
  std::string tlsCa;
  std::string tlsCert;
  std::string tlsKey;
  // Commands are sent in their time-tagged forms (58 to 64), tagged with the current UTC time.
  bool time = false;
  // The command steps of single commands, regulating steps and set-points select before they
  // execute.
  bool select = false;
  // A second connection in the same redundancy group: connected at the start, kept stopped and
  // supervised with TESTFR until a switch or cut step starts it. standbyHost empty means --host,
  // standbyPort 0 means --port.
  bool standby = false;
  std::string standbyHost;
  uint16_t standbyPort = 0;
  std::vector<Step> steps;
};

// Parses the arguments after the program name. The error is one line saying what is wrong.
tl::expected<Options, std::string> ParseCommandLine(const std::vector<std::string>& args);

// The usage text, several lines ending in a newline.
std::string Usage();

}  // namespace relay::master104
