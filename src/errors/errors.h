// The platform's error record `ResponseError`, its constructors and the predefined errors.
//
// Every constructor returns a relay::Error whose value is a ResponseError; read its fields with
// `AsResponseError(err)` (or errs::As<ResponseError>). The record is immutable once built, so it
// may be shared between threads. The predefined errors are created once, before main, and
// compare equal (errs::Is) only to themselves.
//
// "Formatting" below is relay::Format with the system's printf-style verbs.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/format.h"
#include "json/json.h"

namespace relay::errors {

class ResponseError : public ErrorValue {
 public:
  int64_t Code = 0;        // the platform's error code
  std::string Message;     // already formatted
  int64_t StatusCode = 0;  // HTTP-style status: 400, 401, 405, 429, 500
  relay::Error ERR;        // the underlying cause; may be absent
  std::string Field;       // the input field the error is about; empty when none
  json::Value Data;        // extra data for the caller; null when absent

  // The cause's text when there is a cause, else Message.
  std::string text() const override { return ERR ? ERR.text() : Message; }
  relay::Error cause() const override { return ERR; }
  // The cause's verbose form (with any recorded call stack), else Message.
  std::string verbose() const override { return ERR ? ERR.verbose() : Message; }

  // Decoded from JSON by member name, matching "code", "message", "statusCode", "field" and
  // "data" in any letter case; the cause is never part of the JSON form.
  RELAY_JSON(Code, Message, StatusCode, Field, Data)
};

// The ResponseError inside `err` (err itself or one of its causes), or null.
inline const ResponseError* AsResponseError(const relay::Error& err) { return errs::As<ResponseError>(err); }

namespace detail {
relay::Error make(int64_t status, std::string field, int64_t code, json::Value data, std::string message,
                  relay::Error err);
relay::Error predefined(int64_t status, int64_t code, std::string_view message, bool emptyMapData, bool withStack);
}  // namespace detail

// Status, code, data and the formatted message; the cause is a new error of the same text
// (keeping a "%w" argument as its own cause).
template <class... Args>
relay::Error NewResponseWithField(int64_t status, std::string field, int64_t code, json::Value data,
                                  std::string_view format, const Args&... args) {
  relay::Error err = errs::Errorf(format, args...);
  std::string message = err.text();
  return detail::make(status, std::move(field), code, std::move(data), std::move(message), std::move(err));
}

template <class... Args>
relay::Error NewResponse(int64_t status, int64_t code, json::Value data, std::string_view format, const Args&... args) {
  return NewResponseWithField(status, std::string(), code, std::move(data), format, args...);
}

template <class... Args>
relay::Error New400ErrResponseWithField(std::string field, int64_t code, json::Value data, std::string_view format,
                                        const Args&... args) {
  return NewResponseWithField(400, std::move(field), code, std::move(data), format, args...);
}

template <class... Args>
relay::Error New400ErrResponse(int64_t code, json::Value data, std::string_view format, const Args&... args) {
  return New400ErrResponseWithField(std::string(), code, std::move(data), format, args...);
}

// Data is an empty key/value map.
template <class... Args>
relay::Error New400Response(int64_t code, std::string_view format, const Args&... args) {
  return New400ErrResponse(code, json::Value::object(), format, args...);
}

// Message is the formatted text; the cause is `err` with the call stack of this call recorded
// beside it. Without a cause the error's text is Message.
template <class... Args>
relay::Error WrapResponseWithField(relay::Error err, int64_t status, std::string field, int64_t code, json::Value data,
                                   std::string_view format, const Args&... args) {
  return detail::make(status, std::move(field), code, std::move(data), Format(format, args...),
                      errs::WithStack(std::move(err)));
}

template <class... Args>
relay::Error Wrap400ResponseWithField(relay::Error err, std::string field, int64_t code, json::Value data,
                                      std::string_view format, const Args&... args) {
  return WrapResponseWithField(std::move(err), 400, std::move(field), code, std::move(data), format, args...);
}

// No field and no data.
template <class... Args>
relay::Error Wrap400Response(relay::Error err, int64_t code, std::string_view format, const Args&... args) {
  return Wrap400ResponseWithField(std::move(err), std::string(), code, json::Value(), format, args...);
}

// Only Message is set; code and status stay 0.
template <class... Args>
relay::Error NewMsg(std::string_view format, const Args&... args) {
  return detail::make(0, std::string(), 0, json::Value(), Format(format, args...), relay::Error());
}

// Cause `err` and Message = `message` formatted without arguments; the error's text is
// therefore the cause's.
relay::Error NewErrorMsg(relay::Error err, std::string_view message);

// The body decoded as JSON into a new ResponseError, or, when it does not decode, one whose
// Message is the whole body. StatusCode is `status` in both cases.
relay::Error ParseBody(int64_t status, std::string_view body);

// clang-format off
inline const relay::Error ErrBadRequest              = detail::predefined(400, 400, "请求发生错误", true, false);
inline const relay::Error ErrInvalidParent           = detail::predefined(400, 400, "无效的父级节点", true, false);
inline const relay::Error ErrNotAllowDeleteWithChild = detail::predefined(400, 400, "含有子级，不能删除", true, false);
inline const relay::Error ErrNotAllowDelete          = detail::predefined(400, 400, "资源不允许删除", true, false);
inline const relay::Error ErrInvalidUserName         = detail::predefined(400, 400, "无效的用户名", true, false);
inline const relay::Error ErrInvalidPassword         = detail::predefined(400, 400, "无效的密码", true, false);
inline const relay::Error ErrInvalidUser             = detail::predefined(400, 400, "无效的用户", true, false);
inline const relay::Error ErrUserDisable             = detail::predefined(400, 400, "用户被禁用，请联系管理员", true, false);
inline const relay::Error ErrNoPerm                  = detail::predefined(401, 401, "无访问权限", false, false);
inline const relay::Error ErrInvalidToken            = detail::predefined(401, 401, "令牌失效", false, false);
inline const relay::Error ErrNotToken                = detail::predefined(401, 401, "未找到令牌", false, false);
inline const relay::Error ErrNotFound                = detail::predefined(400, 100030002, "资源不存在", false, true);
inline const relay::Error ErrMethodNotAllow          = detail::predefined(405, 405, "方法不被允许", false, false);
inline const relay::Error ErrTooManyRequests         = detail::predefined(429, 429, "请求过于频繁", false, false);
inline const relay::Error ErrInternalServer          = detail::predefined(500, 500, "服务器发生错误", false, false);
// clang-format on

}  // namespace relay::errors
