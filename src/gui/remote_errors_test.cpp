#include "gui/remote_errors.h"

#include <gtest/gtest.h>

#include "gui/test_support.h"
#include "i18n/i18n.h"
#include "remote/remote.h"
#include "uploader/uploader.h"

namespace tl::gui {
namespace {

TEST(WriteRemoteError, Mapping) {
  auto restore = i18n::WithLang("en");
  struct Case {
    std::string name;
    RemoteFailure failure;
    int status;
    std::string message;
  };
  for (const Case& c : std::vector<Case>{
           {"not configured", {true, false, 0, "server_url is not configured"}, 400,
            "Server URL is not configured. Please sign in or configure Server URL in Settings first."},
           {"404 passes", {false, true, 404, "unknown api route"}, 404, "unknown api route"},
           {"599 passes", {false, true, 599, "x"}, 599, "x"},
           {"302 becomes 502", {false, true, 302, "moved"}, 502, "moved"},
           {"200 becomes 502", {false, true, 200, "odd"}, 502, "odd"},
           {"transport error", {false, false, 0, "Get \"u\": connection refused"}, 502, "Get \"u\": connection refused"},
       }) {
    Reply r = writeRemoteError(c.failure);
    EXPECT_EQ(r.Status, c.status) << c.name;
    EXPECT_EQ(json::GetString(testing::BodyJSON(r), "error"), c.message) << c.name;
  }
  auto zh = i18n::WithLang("zh-CN");
  EXPECT_EQ(json::GetString(testing::BodyJSON(writeRemoteError({true, false, 0, ""})), "error"),
            "尚未配置服务端地址，请先在“账号与连接设置”中登录或配置 Server URL");
  zh();
  restore();
}

TEST(WriteRemoteError, FromClientErrors) {
  auto restore = i18n::WithLang("en");
  struct Case {
    std::string name;
    Error err;
    int status;
    std::string message;
  };
  for (const Case& c : std::vector<Case>{
           {"client not configured", Wrap(Error(remote::ErrRemoteServerURLNotConfigured), "list sessions"), 400,
            "Server URL is not configured. Please sign in or configure Server URL in Settings first."},
           // Same text, other identity: the uploader's error is not the client's.
           {"uploader's error", Error(uploader::ErrServerURLNotConfigured), 502, "server_url is not configured"},
           {"wrapped API error", Wrap(remote::APIError{404, "no such session"}.ToError(), "get session"), 404,
            "no such session"},
           {"API error outside 4xx/5xx", remote::APIError{302, "moved"}.ToError(), 502, "moved"},
           {"plain error", Error("Get \"x\": connection refused"), 502, "Get \"x\": connection refused"},
       }) {
    Reply r = writeRemoteError(c.err);
    EXPECT_EQ(r.Status, c.status) << c.name;
    EXPECT_EQ(json::GetString(testing::BodyJSON(r), "error"), c.message) << c.name;
  }
  restore();
}

}  // namespace
}  // namespace tl::gui
