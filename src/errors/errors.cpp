/*
 * Builds ResponseError records and hands them out as relay::Error values, either from given parts
 * through one helper or from a received body.
 */
#include "errors/errors.h"

#include <memory>

namespace relay::errors {

namespace detail {

relay::Error make(int64_t status, std::string field, int64_t code, json::Value data, std::string message,
                  relay::Error err) {
  auto e = std::make_shared<ResponseError>();
  e->Code = code;
  e->Message = std::move(message);
  e->StatusCode = status;
  e->ERR = std::move(err);
  e->Field = std::move(field);
  e->Data = std::move(data);
  return relay::Error(std::move(e));
}

relay::Error predefined(int64_t status, int64_t code, std::string_view message, bool emptyMapData, bool withStack) {
  // The cause carries the same text as Message, so text(), which prefers the cause, reads the
  // same.
  relay::Error cause = errs::New(std::string(message));
  if (withStack) cause = errs::WithStack(std::move(cause));
  return make(status, std::string(), code, emptyMapData ? json::Value::object() : json::Value(), std::string(message),
              std::move(cause));
}

}  // namespace detail

relay::Error NewErrorMsg(relay::Error err, std::string_view message) {
  return detail::make(0, std::string(), 0, json::Value(), Format(message), std::move(err));
}

relay::Error ParseBody(int64_t status, std::string_view body) {
  auto e = std::make_shared<ResponseError>();
  // A true result is a decoding error; the raw body then serves as the message.
  if (json::Unmarshal(body, *e)) e->Message = std::string(body);
  // Set after decoding, so a "statusCode" in the body cannot override the caller's status.
  e->StatusCode = status;
  return relay::Error(std::move(e));
}

}  // namespace relay::errors
