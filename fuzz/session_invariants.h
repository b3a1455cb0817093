// The session fuzz target's invariants, shared with the replay of its corpus in the ordinary
// build: the input is what a master sends on one connection, played to a real session over
// loopback TCP with in-process platform stand-ins.
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace relay::fuzzing {

// Empty when every invariant held: no frame sent breaks the framing or the 255-octet limit or
// fails to decode; every I-frame's receive number comes from a number the master sent; the run of
// send numbers restarts only at a master I-frame; no platform command for a select, a
// deactivation, an unknown point or anything but an executed activation. The input is played
// twice: to a session of the compatible profile and to one of the standard profile.
std::string checkSession(std::span<const uint8_t> input);

}  // namespace relay::fuzzing
