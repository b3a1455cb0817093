// The RabbitMQ transport (AMQP 0-9-1 over rabbitmq-c).
//
// One connection per transport, owned by one thread: every operation is handed to that thread
// and waited for, so all of them may be called from any thread. Topic parts joined with "."
// are the routing key on a topic exchange. The exchange and the queue come from the call
// context's text values "exchange" and "queue" (std::string) or, where the context names none,
// from the settings' Exchange and Queue.
//
// Each Consume runs on a channel of its own: its handler calls run one at a time, in delivery
// order, on WorkerPool::Shared(). Publish waits for the broker's confirmation, so a message the
// broker did not take (an exchange that does not exist, a closed channel) is reported as an
// error. Nothing reconnects: after a connection loss subscriptions end and operations fail.
#pragma once

#include <tuple>

#include "mq/mq.h"

namespace relay::mq {

// Connects with the configured credentials as fields (any character works in a password) and
// a 10 second heartbeat. Failure: "创建AMQP客户端错误: %+v".
Result<Opened> NewRabbitClient(const RabbitMQConfig& c);

}  // namespace relay::mq
