/*
 * Drives the deep link endpoints through the local API and checks what each link leads to: a
 * raised window, a refusal, an immediate sign-in, or a link held until the user answers. Fake
 * servers play the reporting side, so a test can tell from their request logs whether a code was
 * sent anywhere. The saved config decides which server is in force, so tests that depend on it
 * write it before posting a link. The event stream shows what the page is told, and a movable
 * clock lets a held link expire without waiting.
 */
#include "gui/auth_test_support.h"

namespace tl::gui {
namespace {

using testing::ApprovedAccount;
using testing::AuthTest;
using testing::BodyJSON;
using testing::kApprovedKey;
using testutil::FakeServer;
using ::testing::HasSubstr;
using ::testing::Not;

// The JSON writer escapes characters such as \x01, so an odd link gets past the body decoder and
// is judged by the link parser itself.
std::string Link(const std::string& url) { return json::Marshal(json::Value{{"url", url}}); }

class DeepLinkTest : public AuthTest {
 protected:
  // The script accepts the one given code, so a test has to call this again for each new code
  // before posting its link.
  static void ServeCode(FakeServer& server, const std::string& code) {
    FakeServer::CLILoginScript s;
    s.Config = ApprovedAccount();
    s.ExchangeCode = code;
    server.ServeCLILogin(s);
  }
  Reply PostLink(const std::string& url) { return Call("POST", "/api/local/deeplink", Link(url)); }
};

TEST_F(DeepLinkTest, OpenLinksRaiseTheWindowOnTheirTab) {
  struct Case {
    std::string link;
    std::string tab;
  };
  // The second link covers several rules at once: outer blanks are trimmed, the scheme is
  // lower-cased, and of the two tab values the first wins, " agents " trimmed to "agents". The
  // last link has no "//", so its host stays empty and "open" becomes the path; it still opens,
  // because only a code or the auth callback makes a sign-in.
  std::vector<Case> cases = {
      {"traceloom://open?tab=settings", "settings"},
      {"  TRACELOOM://open?tab=%20agents%20&tab=second  ", "agents"},
      {"traceloom://open", ""},
      {"traceloom://anything/else?x=1#frag", ""},
      {"TraceLoom:open?tab=sessions", "sessions"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.link);
    Reply r = PostLink(c.link);
    ASSERT_EQ(r.Status, 200) << r.Body;
    EXPECT_EQ(BodyJSON(r), (json::Value{{"action", "open"}, {"ok", true}, {"tab", c.tab}}));
    EXPECT_TRUE(stream_->WaitFor("event: open_window\ndata: {\"tab\":\"" + c.tab + "\"}\n"));
  }
}

TEST_F(DeepLinkTest, RefusedLinks) {
  struct Case {
    std::string link;
    std::string error;
  };
  const std::string invalid = "invalid traceloom deep link";
  // The invalid links fail at different points: wrong scheme, bad escape in the host, port that is
  // not a number, control character, colon in first place, no scheme. The callback links do parse;
  // a missing or blank code trims to nothing, but host "auth" and path "/callback..." still mark a
  // sign-in, which then asks for the code. The file: address is turned down before anything is
  // held.
  std::vector<Case> cases = {
      {"https://example.com/open?tab=settings", invalid},
      {"traceloomx://open", invalid},
      {"traceloom://op%zzen?tab=settings", invalid},
      {"traceloom://open:port?tab=settings", invalid},
      {"traceloom://open\x01", invalid},
      {"://open", invalid},
      {"", invalid},
      {"traceloom://auth/callback", "Please enter the web authorization code."},
      {"traceloom://AUTH/Callback/x?exchange_code=%20", "Please enter the web authorization code."},
      {"traceloom://auth/callback?exchange_code=TL-1&server_url=file:///etc", 
       "Invalid server URL. Please start with http:// or https:// (e.g. http://192.168.1.10:8787)."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.link);
    Reply r = PostLink(c.link);
    EXPECT_EQ(r.Status, 400);
    EXPECT_EQ(BodyJSON(r), (json::Value{{"error", c.error}}));
  }
  EXPECT_EQ(Call("GET", "/api/local/deeplink").Status, 405);
  EXPECT_EQ(Call("POST", "/api/local/deeplink", "{").Status, 400);
  EXPECT_TRUE(remote_.Requests().empty());
}

TEST_F(DeepLinkTest, SignInLinksForTheServerInForceSignInAtOnce) {
  SaveConfig(remote_.URL(), "");
  // Differs from the configured address in letter case and a trailing slash. If the comparison
  // took it for another server, the reply would be "confirm" instead of "auth".
  const std::string upper = "HTTP://127.0.0.1:" + std::to_string(remote_.Port()) + "/";
  struct Case {
    const char* name;
    std::string link;
  };
  std::vector<Case> cases = {
      {"no server named", "traceloom://auth/callback?exchange_code=TL-1"},
      {"any host with a code", "traceloom://whatever?exchange_code=TL-2"},
      {"the server in force, other spelling", "traceloom://auth/callback?exchange_code=TL-3&server_url=" + upper},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Takes exactly four characters, "TL-3" out of "TL-3&server_url=...", so codes in this table
    // must keep that length.
    const std::string code = c.link.substr(c.link.find("TL-"), 4);
    ServeCode(remote_, code);
    Reply r = PostLink(c.link);
    ASSERT_EQ(r.Status, 200) << r.Body;
    json::Value v = BodyJSON(r);
    EXPECT_EQ(v["action"], "auth");
    EXPECT_EQ(v["ok"], true);
    EXPECT_EQ(v["connected"], true);
    EXPECT_EQ(v["org"], "acme");
    EXPECT_EQ(FileConfig().APIKey, kApprovedKey);
    // One server, one spelling: scheme and host are kept in lower case.
    EXPECT_EQ(FileConfig().ServerURL, remote_.URL());
    EXPECT_THAT(r.Body, Not(HasSubstr(kApprovedKey)));
    // Removes the key just stored; otherwise the next case could pass its key check on a leftover.
    SaveConfig(remote_.URL(), "");
  }

  // The same link clicked again right after: the sign-in that just happened, whatever the
  // letter case the link wrote the server in.
  ServeCode(remote_, "TL-4");
  ASSERT_EQ(PostLink("traceloom://auth/callback?exchange_code=TL-4&server_url=" + upper).Status, 200);
  Reply again = PostLink("traceloom://auth/callback?exchange_code=TL-4&server_url=" + remote_.URL() + "/");
  ASSERT_EQ(again.Status, 200) << again.Body;
  EXPECT_EQ(BodyJSON(again)["already_authenticated"], true);
}

TEST_F(DeepLinkTest, LinksNamingAnotherServerWaitForConfirmation) {
  SaveConfig(remote_.URL(), "k-current", "current-org");
  FakeServer other;
  ServeCode(other, "TL-OTHER");
  // The added slash shows that the address is normalized before it is held: the reply, the event
  // and the pending answer give it without one.
  const std::string link = "traceloom://auth/callback?exchange_code=TL-OTHER&server_url=" + other.URL() + "/";

  Reply held = PostLink(link);
  ASSERT_EQ(held.Status, 200) << held.Body;
  EXPECT_EQ(BodyJSON(held), (json::Value{{"action", "confirm"}, {"ok", true}, {"server_url", other.URL()}}));
  // The handler raises the window before it broadcasts this event, while the test waits in the
  // opposite order, so it checks that both arrive and not which comes first.
  EXPECT_TRUE(stream_->WaitFor("event: deeplink_confirm\ndata: {\"server_url\":\"" + other.URL() + "\"}\n"));
  EXPECT_TRUE(stream_->WaitFor("event: open_window\ndata: {\"tab\":\"settings\"}\n"));
  EXPECT_TRUE(other.Requests().empty());
  EXPECT_EQ(FileConfig().APIKey, "k-current");

  Reply pending = Call("GET", "/api/local/deeplink/confirm");
  EXPECT_EQ(BodyJSON(pending), (json::Value{{"pending", true}, {"server_url", other.URL()}}));
  // The page learns only the server's address; the code stays in the program until the user
  // accepts.
  EXPECT_THAT(pending.Body, Not(HasSubstr("TL-OTHER")));

  Reply accepted = Call("POST", "/api/local/deeplink/confirm", R"({"accept":true})");
  ASSERT_EQ(accepted.Status, 200) << accepted.Body;
  json::Value v = BodyJSON(accepted);
  EXPECT_EQ(v["action"], "auth");
  EXPECT_EQ(v["server_url"], other.URL());
  EXPECT_EQ(FileConfig().ServerURL, other.URL());
  EXPECT_EQ(FileConfig().APIKey, kApprovedKey);
  EXPECT_EQ(other.RequestsTo("POST", "/api/auth/cli/exchange").size(), 1u);

  // Answered once: nothing is held any more.
  EXPECT_EQ(BodyJSON(Call("GET", "/api/local/deeplink/confirm")), (json::Value{{"pending", false}, {"server_url", ""}}));
  // The first POST took the held link out under the lock before redeeming it, so a second accept
  // has nothing to send.
  Reply none = Call("POST", "/api/local/deeplink/confirm", R"({"accept":true})");
  EXPECT_EQ(none.Status, 404);
  EXPECT_EQ(BodyJSON(none)["error"], "no sign-in link awaiting confirmation");
}

TEST_F(DeepLinkTest, HeldLinksAreDeclinedExpireAndYieldToASignIn) {
  FakeServer other;
  ServeCode(other, "TL-OTHER");
  const std::string link = "traceloom://auth/callback?exchange_code=TL-OTHER&server_url=" + other.URL();

  // Held even while no server is configured; a decline drops it.
  SaveConfig("", "");
  ASSERT_EQ(BodyJSON(PostLink(link))["action"], "confirm");
  Reply declined = Call("POST", "/api/local/deeplink/confirm", R"({"accept":false})");
  EXPECT_EQ(declined.Status, 200);
  EXPECT_EQ(BodyJSON(declined), (json::Value{{"ok", true}}));
  EXPECT_EQ(Call("POST", "/api/local/deeplink/confirm", R"({"accept":true})").Status, 404);

  // Ten minutes later it is gone.
  ASSERT_EQ(BodyJSON(PostLink(link))["action"], "confirm");
  // Exactly the lifetime is enough, since a link counts as expired once the clock reaches its
  // expiry time, not only after it. The GET that follows is what discards it.
  clock_.Advance(std::chrono::minutes(10));
  EXPECT_EQ(BodyJSON(Call("GET", "/api/local/deeplink/confirm"))["pending"], false);

  // A completed sign-in drops it.
  ASSERT_EQ(BodyJSON(PostLink(link))["action"], "confirm");
  // The exchange request below carries only a code, so a server must be in force for it.
  SaveConfig(remote_.URL(), "");
  ServeCode(remote_, "TL-HERE");
  ASSERT_EQ(Call("POST", "/api/local/auth/exchange", R"({"exchange_code":"TL-HERE"})").Status, 200);
  // The clock has not moved since this link was held, so its absence comes from the sign-in and
  // not from expiry.
  EXPECT_EQ(BodyJSON(Call("GET", "/api/local/deeplink/confirm"))["pending"], false);
  // Covers the declined, the expired and the displaced link together: none of them sent its code.
  EXPECT_TRUE(other.Requests().empty());
  EXPECT_EQ(Call("DELETE", "/api/local/deeplink/confirm").Status, 405);
}

}  // namespace
}  // namespace tl::gui
