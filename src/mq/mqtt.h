// The MQTT 3.1.1 transport (Paho MQTT C++).
//
// Topic parts joined with "/" are the topic or filter; publish and subscribe at QoS 0. Clean
// session, automatic reconnection (the library's back-off, at most ten minutes), keep-alive
// 60 s, connect time-out 20 s. After a reconnection the broker holds no subscriptions: a
// registered Callback's Connect subscribes again.
//
// Received messages are copied off Paho's receiving thread and handled on WorkerPool::Shared():
// one topic's messages in the order received, different topics in parallel. Each filter has one
// handler: consuming a filter again replaces its handler. A message goes to the handler of
// every filter (by MQTT's rules) it matches.
#pragma once

#include <tuple>

#include "mq/mq.h"

namespace relay::mq {

// Connects and waits for the outcome; the first connection is not retried.
Result<Opened> NewMQTTClient(const MQTTConfig& c);

}  // namespace relay::mq
