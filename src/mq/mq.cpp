#include "mq/mq.h"

#include <algorithm>
#include <cctype>

#include "mq/kafka.h"
#include "mq/mqtt.h"
#include "mq/rabbit.h"

namespace relay::mq {

Result<Opened> NewMQ(const Config& c) {
  std::string type = c.Type;
  std::transform(type.begin(), type.end(), type.begin(), [](unsigned char ch) { return std::toupper(ch); });
  if (type == "MQTT") return NewMQTTClient(c.MQTT);
  if (type == "RABBIT") return NewRabbitClient(c.Rabbit);
  if (type == "KAFKA") return NewKafkaClient(c.Kafka);
  return Fail(errs::New("未知mq类型"));
}

}  // namespace relay::mq
