// The two contracts between the application frame and the IEC 104 service object.
//
// `App` is implemented by the frame and handed to the service; `DataRelay` is implemented by the
// service and called by the data relay link, each call in a task of its own (calls may overlap).
// These interfaces are the only place where frame and service meet.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace relay::mq {
class MQ;
}
namespace relay::apiclient {
// The platform calls the service makes (latest-data query, command); defined with the API client.
class API;
}  // namespace relay::apiclient

namespace relay::data_relay {

class DataRelay;

// What the running instance offers the service. The getters may be called from any task after
// start-up and always return the same objects.
class App {
 public:
  virtual ~App() = default;
  virtual std::shared_ptr<apiclient::API> GetAPIClient() const = 0;
  virtual std::shared_ptr<mq::MQ> GetMQ() const = 0;
  virtual std::string GetProjectId() const = 0;
  // Runs the instance until a stop signal and ends the process; never returns.
  [[noreturn]] virtual void Start(std::shared_ptr<DataRelay> service) = 0;
};

// HTTP-proxy request headers: name -> values.
using Header = std::map<std::string, std::vector<std::string>>;

// The service object as the data relay link sees it. The context carries the handler's deadline,
// a cancellation that fires when the handler ends, and the handler's log module.
class DataRelay {
 public:
  virtual ~DataRelay() = default;
  // Answers one HTTP-proxy request: the answer body, or an error.
  virtual Result<std::string> HttpProxy(const Context& ctx, App& app, const std::string& type, const Header& header,
                                        const std::string& body) = 0;
  // (Re)starts the service with a configuration document (empty when the request had none).
  // May throw: the link reports an escaping exception as a failed request.
  virtual Error Start(const Context& ctx, App& app, const std::string& data) = 0;
};

// Implemented by a service object that holds client sessions: on the first stop signal the frame
// calls CloseSessions (each session logs its end and closes its connection) before the orderly
// stop. Must return promptly.
class SessionCloser {
 public:
  virtual ~SessionCloser() = default;
  virtual void CloseSessions() = 0;
};

}  // namespace relay::data_relay
