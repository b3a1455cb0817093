/*
 * Checks how response errors are built, worded and unwrapped. The predefined errors are compared
 * with a table, and the constructor families are called with format arguments, with and without a
 * cause. Resp turns a general error back into its ResponseError so that the fields can be compared
 * one at a time. The last test feeds HTTP reply bodies to ParseBody, both ones that decode and
 * ones that do not.
 */
#include "errors/errors.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace relay::errors {
namespace {

// Returns a reference into the error, so the error must outlive it; tests therefore keep a
// constructed error in a named variable before reading several fields. On a failed cast the
// expectation is recorded and the static empty value is returned, which lets the caller go on
// without a null dereference.
const ResponseError& Resp(const relay::Error& e) {
  const ResponseError* r = AsResponseError(e);
  EXPECT_NE(r, nullptr);
  static const ResponseError none;
  return r ? *r : none;
}

TEST(ResponseErrorText, CauseTextWhenPresentElseMessage) {
  ResponseError e;
  e.Message = "m";
  EXPECT_EQ(e.text(), "m");
  // Message is still "m" here, so the next check shows that a set ERR takes precedence over it.
  e.ERR = errs::New("cause");
  EXPECT_EQ(e.text(), "cause");
}

TEST(PredefinedErrors, Table) {
  struct Row {
    const char* name;
    const relay::Error& err;
    int64_t status;
    int64_t code;
    std::string message;
    // True when Data must be an empty JSON object, false when it must be null.
    bool emptyMap;
    bool stack;
  };
  // Code repeats the status in each row except ErrNotFound, which pairs status 400 with its own
  // code 100030002 and is also the one row that expects a stack.
  const std::vector<Row> rows = {
      {"ErrBadRequest", ErrBadRequest, 400, 400, "请求发生错误", true, false},
      {"ErrInvalidParent", ErrInvalidParent, 400, 400, "无效的父级节点", true, false},
      {"ErrNotAllowDeleteWithChild", ErrNotAllowDeleteWithChild, 400, 400, "含有子级，不能删除", true, false},
      {"ErrNotAllowDelete", ErrNotAllowDelete, 400, 400, "资源不允许删除", true, false},
      {"ErrInvalidUserName", ErrInvalidUserName, 400, 400, "无效的用户名", true, false},
      {"ErrInvalidPassword", ErrInvalidPassword, 400, 400, "无效的密码", true, false},
      {"ErrInvalidUser", ErrInvalidUser, 400, 400, "无效的用户", true, false},
      {"ErrUserDisable", ErrUserDisable, 400, 400, "用户被禁用，请联系管理员", true, false},
      {"ErrNoPerm", ErrNoPerm, 401, 401, "无访问权限", false, false},
      {"ErrInvalidToken", ErrInvalidToken, 401, 401, "令牌失效", false, false},
      {"ErrNotToken", ErrNotToken, 401, 401, "未找到令牌", false, false},
      {"ErrNotFound", ErrNotFound, 400, 100030002, "资源不存在", false, true},
      {"ErrMethodNotAllow", ErrMethodNotAllow, 405, 405, "方法不被允许", false, false},
      {"ErrTooManyRequests", ErrTooManyRequests, 429, 429, "请求过于频繁", false, false},
      {"ErrInternalServer", ErrInternalServer, 500, 500, "服务器发生错误", false, false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    const ResponseError& e = Resp(r.err);
    EXPECT_EQ(e.StatusCode, r.status);
    EXPECT_EQ(e.Code, r.code);
    EXPECT_EQ(e.Message, r.message);
    EXPECT_EQ(e.Field, "");
    if (r.emptyMap) {
      EXPECT_EQ(e.Data, json::Value::object());
    } else {
      EXPECT_TRUE(e.Data.is_null());
    }
    // Fatal, because the next check reads the text of ERR.
    ASSERT_TRUE(e.ERR);
    EXPECT_EQ(e.ERR.text(), r.message);
    EXPECT_EQ(r.err.text(), r.message);
    // Only the not-found error carries the call stack of its creation.
    EXPECT_EQ(errs::As<StackError>(e.ERR) != nullptr, r.stack);
    // Ties the longer verbose form to the stack: a row without one must print nothing beyond its
    // message.
    EXPECT_EQ(r.err.verbose().size() > r.message.size(), r.stack);
  }
  EXPECT_TRUE(errs::Is(ErrNotFound, ErrNotFound));
  // Both have status 401, code 401 and null data, so equal numbers alone do not make two errors
  // match.
  EXPECT_FALSE(errs::Is(ErrNoPerm, ErrInvalidToken));
}

TEST(ResponseConstructors, NewFamilyFormatsMessageAndCause) {
  relay::Error e = NewResponse(500, 12, json::Value{{"k", 1}}, "读取 %s 失败: %d", "x", 3);
  EXPECT_EQ(e.text(), "读取 x 失败: 3");
  const ResponseError& r = Resp(e);
  EXPECT_EQ(r.StatusCode, 500);
  EXPECT_EQ(r.Code, 12);
  EXPECT_EQ(r.Message, "读取 x 失败: 3");
  // Without %w in the format ERR is still filled, with the same formatted text as Message.
  EXPECT_EQ(r.ERR.text(), r.Message);
  // The extra parentheses keep the preprocessor from splitting the braced list at its comma.
  EXPECT_EQ(r.Data, (json::Value{{"k", 1}}));
  EXPECT_EQ(r.Field, "");

  relay::Error cause = errs::New("disk");
  // %w prints the cause's text and also keeps the cause in the chain, which the Is check below
  // depends on.
  relay::Error wrapped = NewResponseWithField(401, "name", 3, nullptr, "读取失败: %w", cause);
  EXPECT_EQ(wrapped.text(), "读取失败: disk");
  EXPECT_EQ(Resp(wrapped).Field, "name");
  EXPECT_TRUE(errs::Is(wrapped, cause));

  const relay::Error fErr = New400ErrResponseWithField("field1", 9, nullptr, "bad %s", "v");
  const ResponseError& f = Resp(fErr);
  EXPECT_EQ(f.StatusCode, 400);
  EXPECT_EQ(f.Field, "field1");
  EXPECT_EQ(f.Message, "bad v");

  const relay::Error nErr = New400ErrResponse(9, json::Value("d"), "bad");
  const ResponseError& n = Resp(nErr);
  EXPECT_EQ(n.StatusCode, 400);
  EXPECT_EQ(n.Field, "");
  EXPECT_EQ(n.Data, json::Value("d"));

  // This short form takes no data argument and fills in an empty object, whereas Wrap400Response
  // leaves Data null.
  const relay::Error mErr = New400Response(8, "缺少 %s", "id");
  const ResponseError& m = Resp(mErr);
  EXPECT_EQ(m.StatusCode, 400);
  EXPECT_EQ(m.Code, 8);
  EXPECT_EQ(m.Message, "缺少 id");
  EXPECT_EQ(m.Data, json::Value::object());
}

TEST(ResponseConstructors, WrapWithoutCauseIsTheFormattedMessage) {
  // An empty cause leaves ERR empty, unlike the New family, so text() has to come from Message.
  relay::Error e = WrapResponseWithField(relay::Error(), 400, "", 7, nullptr, "响应不成功, %s", "x");
  EXPECT_EQ(e.text(), "响应不成功, x");
  const ResponseError& r = Resp(e);
  EXPECT_EQ(r.Code, 7);
  EXPECT_EQ(r.StatusCode, 400);
  EXPECT_FALSE(r.ERR);
}

TEST(ResponseConstructors, WrapKeepsCauseWithCallStack) {
  relay::Error cause = errs::New("dial tcp: refused");
  // The formatted text goes to Message only, while text() stays that of the cause. The stack is
  // found through the chain and shows up in verbose().
  relay::Error e = Wrap400ResponseWithField(cause, "addr", 5, json::Value::object(), "连接 %s 失败", "core");
  EXPECT_EQ(e.text(), "dial tcp: refused");
  const ResponseError& r = Resp(e);
  EXPECT_EQ(r.Message, "连接 core 失败");
  EXPECT_EQ(r.StatusCode, 400);
  EXPECT_EQ(r.Field, "addr");
  EXPECT_TRUE(errs::Is(e, cause));
  EXPECT_NE(errs::As<StackError>(e), nullptr);
  EXPECT_GT(e.verbose().size(), e.text().size());

  const relay::Error wErr = Wrap400Response(cause, 6, "失败 %d", 1);
  const ResponseError& w = Resp(wErr);
  EXPECT_EQ(w.StatusCode, 400);
  EXPECT_EQ(w.Code, 6);
  EXPECT_EQ(w.Field, "");
  EXPECT_TRUE(w.Data.is_null());
  EXPECT_EQ(w.Message, "失败 1");
}

TEST(ClientConstructors, NewMsgAndNewErrorMsg) {
  relay::Error m = NewMsg("客户端是空 %s", "core");
  EXPECT_EQ(m.text(), "客户端是空 core");
  // No status or code is passed in, so both keep the value 0.
  EXPECT_EQ(Resp(m).Code, 0);
  EXPECT_EQ(Resp(m).StatusCode, 0);
  EXPECT_FALSE(Resp(m).ERR);

  relay::Error e = NewErrorMsg(errs::New("a"), "b");
  EXPECT_EQ(e.text(), "a");
  EXPECT_EQ(Resp(e).Message, "b");
  // The message is a format used without arguments.
  const relay::Error pct = NewErrorMsg(errs::New("a"), "100%% %s");
  EXPECT_EQ(Resp(pct).Message, "100% %!s(MISSING)");
  EXPECT_EQ(NewErrorMsg(relay::Error(), "only").text(), "only");
}

TEST(ClientConstructors, ParseBody) {
  relay::Error bad = ParseBody(502, "<html>bad gateway</html>");
  EXPECT_EQ(Resp(bad).Message, "<html>bad gateway</html>");
  EXPECT_EQ(Resp(bad).StatusCode, 502);
  EXPECT_EQ(bad.text(), "<html>bad gateway</html>");

  relay::Error ok = ParseBody(400, R"({"code":5,"message":"m"})");
  EXPECT_EQ(Resp(ok).Code, 5);
  EXPECT_EQ(Resp(ok).Message, "m");
  EXPECT_EQ(Resp(ok).StatusCode, 400);
  EXPECT_EQ(ok.text(), "m");

  // Keys match whatever their case, and the unknown "extra" is ignored. The status passed in wins
  // over the body's own: 409 stays although the body says 200.
  const relay::Error fullErr =
      ParseBody(409, R"({"CODE":6,"Message":"x","statusCode":200,"FIELD":"f","data":{"n":1},"extra":true})");
  const ResponseError& full = Resp(fullErr);
  EXPECT_EQ(full.Code, 6);
  EXPECT_EQ(full.Message, "x");
  EXPECT_EQ(full.StatusCode, 409);
  EXPECT_EQ(full.Field, "f");
  // The body holds the integer 1, yet numbers inside data are decoded as floating point.
  EXPECT_TRUE(full.Data["n"].is_number_float());

  // A body of the wrong shape does not decode: the whole body becomes the message.
  const relay::Error shapeErr = ParseBody(500, R"({"code":"five"})");
  const ResponseError& shape = Resp(shapeErr);
  EXPECT_EQ(shape.Message, R"({"code":"five"})");
  EXPECT_EQ(shape.StatusCode, 500);
}

}  // namespace
}  // namespace relay::errors
