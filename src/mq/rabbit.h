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
// error.
//
// A lost connection is logged once ("rabbitmq连接断开: ...") and reported to the callbacks
// (Lost); operations fail at once while it is away. The owning thread connects again after 1 s,
// then doubling the pause up to 60 s, makes every subscription again on the new connection
// (same queue, exchange, binding key and handler, deliveries still in order), logs the return
// once ("rabbitmq已重新连接: 中断=..., 尝试次数=N") and reports it (Connect). Messages published
// while no consumer was bound are the broker's to keep or drop (an auto-delete queue goes with
// its last consumer).
#pragma once

#include <tuple>

#include "mq/mq.h"

namespace relay::mq {

// Connects with the configured credentials as fields (any character works in a password) and
// a 10 second heartbeat. Failure: "创建AMQP客户端错误: %+v"; a broker that cannot be reached
// or that drops the connection during the handshake makes it an UnreachableError.
Result<Opened> NewRabbitClient(const RabbitMQConfig& c);

}  // namespace relay::mq
