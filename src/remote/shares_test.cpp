/*
 * Checks relays, share links and their artifacts against a fake server: the scope and id checks
 * that stop a call before it is sent, the query, headers and body of those that are, and the reply
 * shapes the client accepts. Artifact transfers are followed in both directions, including their
 * time-outs, file names, memory use and early closing. Tests script server_ first, call the
 * client, then read the recorded requests, which are cleared wherever a later check expects that
 * nothing was sent.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#ifndef _WIN32
#include <sys/resource.h>
#endif

#include <atomic>

#include "i18n/i18n.h"
#include "remote/remote.h"
#include "testutil/fake_reporting.h"
#include "testutil/fake_server.h"

namespace tl::remote {
namespace {

using testutil::FakeServer;
using ::testing::HasSubstr;

// Records the time-out each request asked for, then sends it on.
class RecordingHTTP : public platform::HttpClient {
 public:
  explicit RecordingHTTP(platform::HttpClientOptions o) : platform::HttpClient(std::move(o)) {}
  // Overrides the base call and hands the request on unchanged, so the transfer is real and only
  // observed. The time-out is noted before sending, so a failing request leaves an entry too.
  Result<platform::HttpResponse> Do(const Context& ctx, const platform::HttpRequest& req) const override {
    timeouts.push_back(req.Timeout);
    return platform::HttpClient::Do(ctx, req);
  }
  // Mutable because Do is const and the client holds its HTTP client as a pointer to const.
  // Entries stand in call order.
  mutable std::vector<std::chrono::milliseconds> timeouts;
};

platform::HttpClientOptions Direct(std::chrono::milliseconds timeout) {
  platform::HttpClientOptions o;
  o.Timeout = timeout;
  o.Proxy = platform::ProxyConfig{};
  return o;
}

// The returned function owns its copy of the bytes and does not use them up, so one upload can be
// sent twice, as the upload test below does.
ArtifactBody BytesBody(std::string bytes) {
  return [bytes = std::move(bytes)](const platform::BodyWriter& write) -> Status {
    // A false from the writer means that no more data is taken; it has to become an error, or a
    // cut-off body would pass for a complete one.
    if (!write(bytes)) return Fail(Error("write failed"));
    return {};
  };
}

class SharesTest : public ::testing::Test {
 protected:
  // The time-out is a parameter because it also feeds into the one used for transfers. The HTTP
  // client is replaced after NewClient so that the value given here applies.
  Client Make(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    config::Config cfg;
    cfg.ServerURL = server_.URL();
    cfg.APIKey = "k-1";
    Client c = NewClient(cfg);
    c.HTTPClient = std::make_shared<const platform::HttpClient>(Direct(timeout));
    return c;
  }
  FakeServer server_;
};

TEST_F(SharesTest, CreationNeedsASessionOrAWholeProject) {
  testutil::ServeShares(server_, {testutil::SampleShare("sh-1", "")}, false);
  testutil::ServeShareLinks(server_, {testutil::SampleLink("l-1", "")});
  Client c = Make();
  CreateShareRequest req;
  // The scope is compared with its case, so the capital P makes this request one without a session
  // or project, despite the valid key.
  req.ShareScope = "Project";
  req.ProjectKey = "github.com/acme/app";
  EXPECT_EQ(c.CreateShare(Context::Background(), req).error().message(),
            "session_id, session_ids, or project_key is required");
  req.ShareScope = "project";
  // Now the scope is right and the project key blank: both halves are needed.
  req.ProjectKey = "  ";
  EXPECT_FALSE(c.CreateShare(Context::Background(), req));
  CreateShareLinkRequest link;
  link.SessionID = " ";
  EXPECT_FALSE(c.CreateShareLink(Context::Background(), link));
  // All three refusals came from the client itself, before any request.
  EXPECT_TRUE(server_.Requests().empty());

  // Outer blanks pass the scope check, which trims a copy; the body asserted below still carries
  // them.
  req.ShareScope = " project ";
  req.ProjectKey = "github.com/acme/app";
  auto made = c.CreateShare(Context::Background(), req);
  ASSERT_TRUE(made) << made.error().message();
  EXPECT_EQ(made->ID, "sh-1");
  // Sent as given, untrimmed, and without the empty members.
  EXPECT_EQ(json::Parse(server_.RequestsTo("POST", "/api/v1/shares").back().Body).value(),
            (json::Value{{"share_scope", " project "}, {"project_key", "github.com/acme/app"}}));
  // SessionID is still a single blank here, so the request passes on the strength of this list
  // alone.
  link.SessionIDs = {"s-1"};
  auto l = c.CreateShareLink(Context::Background(), link);
  ASSERT_TRUE(l) << l.error().message();
  EXPECT_EQ(l->ID, "l-1");
}

TEST_F(SharesTest, BareAndWrappedCreationRepliesAgree) {
  json::Value share = testutil::SampleShare("sh-2", "s-1");
  CreateShareRequest req;
  req.SessionID = "s-1";
  Client c = Make();
  // Three shapes of one record: bare, wrapped under "share", and bare with a null "share" beside
  // its own members. All must decode to the same relay.
  std::vector<json::Value> replies = {share, json::Value{{"share", share}},
                                      // A null wrapper falls back to reading the reply itself.
                                      [&] {
                                        json::Value v = share;
                                        v["share"] = nullptr;
                                        return v;
                                      }()};
  for (const auto& body : replies) {
    // Scripted anew in each round, so each call gets the shape under test.
    server_.Script("POST", "/api/v1/shares", {FakeServer::JSONReply(201, body)});
    auto got = c.CreateShare(Context::Background(), req);
    ASSERT_TRUE(got) << body.dump() << ": " << got.error().message();
    // Both sides go through the same decoding and encoding, so members that the record does not
    // keep cannot make them differ.
    EXPECT_EQ(ToJSON(*got), ToJSON(FromJSON<SessionShare>(share).value())) << body.dump();
  }
}

TEST_F(SharesTest, QueriesOfListsAndDetails) {
  // The blank in the id is deliberate: it shows below that the id is escaped in the path.
  testutil::ServeShares(server_, {testutil::SampleShare("sh 1", "s-1")}, true);
  Client c = Make();
  auto list = c.ListShares(Context::Background(), {});
  ASSERT_TRUE(list) << list.error().message();
  EXPECT_EQ(list->Shares.size(), 1u);
  // A default query leaves the bare path, without flags set to false or a limit of 0.
  EXPECT_EQ(server_.Requests().back().Target, "/api/v1/shares");
  ShareListQuery q;
  q.Box = "received";
  q.UnacknowledgedOnly = true;
  q.Limit = 1;
  ASSERT_TRUE(c.ListShares(Context::Background(), q));
  // The keys come out in alphabetical order although the client adds the flag before the limit.
  EXPECT_EQ(server_.Requests().back().Query, "box=received&limit=1&unacknowledged_only=true");

  ASSERT_TRUE(c.GetShareDetail(Context::Background(), "sh 1", 0, std::nullopt, std::nullopt));
  EXPECT_EQ(server_.Requests().back().Target, "/api/v1/shares/sh%201");
  // false is sent as include_events=false, while the unset options of the call before left no
  // trace in the target.
  ASSERT_TRUE(c.GetShareDetail(Context::Background(), "sh 1", 20, false, true));
  EXPECT_EQ(server_.Requests().back().Query, "include_events=false&limit=20&record_view=true");

  auto ack = c.AckShare(Context::Background(), "sh 1", "noted", "", "acknowledged");
  ASSERT_TRUE(ack);
  // The empty linked session is left out of the body, not sent as an empty string.
  EXPECT_EQ(json::Parse(server_.Requests().back().Body).value(),
            (json::Value{{"memory_note", "noted"}, {"status", "acknowledged"}}));
  ASSERT_TRUE(c.ListColleagues(Context::Background(), ""));
  EXPECT_EQ(server_.Requests().back().Query, "");

  // Cleared so that the last check of this test can show that none of the refused calls reached
  // the server.
  server_.ClearRequests();
  EXPECT_EQ(c.GetShareDetail(Context::Background(), " ", 0, {}, {}).error().message(), "share_id is required");
  EXPECT_EQ(c.RevokeShare(Context::Background(), "").error().message(), "share_id is required");
  EXPECT_EQ(c.AckShare(Context::Background(), "", "", "", "").error().message(), "share_id is required");
  EXPECT_EQ(c.RevokeShareLink(Context::Background(), "").error().message(), "link_id is required");
  // Artifact calls need two ids and give one message for either: here the artifact id is blank, in
  // the next call the link id.
  EXPECT_EQ(c.DeleteShareArtifact(Context::Background(), "a", " ").error().message(),
            "share_id and artifact_id are required");
  EXPECT_EQ(c.DeleteShareLinkArtifact(Context::Background(), "", "x").error().message(),
            "link_id and artifact_id are required");
  EXPECT_TRUE(server_.Requests().empty());
}

TEST_F(SharesTest, LinkListsUnderEitherNameAndOnOldServers) {
  Client c = Make();
  testutil::ServeShareLinks(server_, {testutil::SampleLink("l-1", "s"), testutil::SampleLink("l-2", "s")}, true);
  auto got = c.ListShareLinks(Context::Background(), " s ", true);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->Links.size(), 2u);
  EXPECT_EQ(got->Total, 2);
  EXPECT_EQ(server_.Requests().back().Query, "include_revoked=true&session_id=s");
  // An empty object is a valid answer: no links and a total of 0, both still written when the
  // result is encoded.
  server_.Script("GET", "/api/v1/shares/links", {FakeServer::JSONReply(200, json::Value::object())});
  got = c.ListShareLinks(Context::Background(), "", false);
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->Links.empty());
  EXPECT_EQ(ToJSON(*got), (json::Value{{"total", 0}, {"links", json::Value::array()}}));

  i18n::SetPreference("en");
  // A second server plays the old one, so the replies scripted on server_ stay out of the way.
  FakeServer old;
  old.ActAsOldServer();
  config::Config cfg;
  cfg.ServerURL = old.URL();
  Client oc = NewClient(cfg);
  oc.HTTPClient = std::make_shared<const platform::HttpClient>(Direct(std::chrono::seconds(10)));
  got = oc.ListShareLinks(Context::Background(), "s", false);
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->Links.empty());
  CreateShareLinkRequest req;
  req.SessionID = "s";
  auto made = oc.CreateShareLink(Context::Background(), req);
  ASSERT_FALSE(made);
  // The server answered 404 for the unknown route; the client turns that into 501 with a hint,
  // since a plain 404 would read as if the session were missing.
  EXPECT_EQ(AsAPIError(made.error())->StatusCode, 501);
  EXPECT_THAT(made.error().message(), HasSubstr("public share link"));
  // Other methods pass the 404 on.
  EXPECT_EQ(AsAPIError(oc.ListShares(Context::Background(), {}).error())->StatusCode, 404);
  // The language preference is not part of the fixture, so it is put back for the tests that
  // follow.
  i18n::SetPreference("");
}

TEST_F(SharesTest, UploadQueryHeadersAndLength) {
  testutil::ServeArtifacts(server_, "sh-1", "l-1", "a-1");
  Client c = Make();
  ArtifactUpload up;
  up.Body = BytesBody("hello");
  up.FileName = " notes.txt ";
  // A MIME type of blanks counts as none: application/octet-stream takes its place in the query
  // and in the Content-Type header alike.
  up.MimeType = "  ";
  // Matches the five bytes of "hello". A known size is announced as Content-Length, so it has to
  // agree with what the body writes.
  up.Size = 5;
  up.Stage = "review";
  up.RoundNumber = 2;
  auto got = c.UploadShareArtifactDetailed(Context::Background(), "sh-1", up);
  ASSERT_TRUE(got) << got.error().message();
  ASSERT_TRUE(got->Artifact);
  EXPECT_EQ(got->Artifact->FileSize, 5);
  EXPECT_EQ(got->MCPPrompt, "use it");
  auto req = server_.RequestsTo("POST", "/api/v1/shares/sh-1/artifacts").back();
  EXPECT_EQ(req.Query, "filename=notes.txt&mime_type=application%2Foctet-stream&round_number=2&stage=review");
  EXPECT_EQ(req.Header("Content-Type"), "application/octet-stream");
  EXPECT_EQ(req.Header("Content-Length"), "5");
  EXPECT_EQ(req.Header("Authorization"), "Bearer k-1");
  EXPECT_EQ(req.Body, "hello");

  // Of unknown size: chunked, and a bare reply reads as the artifact.
  testutil::ServeArtifacts(server_, "sh-1", "l-1", "a-2", true);
  // Zero stands for an unknown size, not an empty file: the same five bytes are sent, now chunked
  // and without a Content-Length.
  up.Size = 0;
  up.MimeType = "text/plain";
  auto art = c.UploadShareLinkArtifact(Context::Background(), "l-1", up);
  ASSERT_TRUE(art) << art.error().message();
  EXPECT_EQ(art->ID, "a-2");
  req = server_.RequestsTo("POST", "/api/v1/shares/links/l-1/artifacts").back();
  EXPECT_EQ(req.Header("Transfer-Encoding"), "chunked");
  EXPECT_FALSE(req.HasHeader("Content-Length"));
  EXPECT_EQ(req.BodySize, 5);

  server_.ClearRequests();
  // Each of the next four calls has a single flaw (no body, blank name, blank relay id, empty link
  // id), so each message can be tied to its check.
  ArtifactUpload none;
  none.FileName = "x";
  EXPECT_EQ(c.UploadShareArtifact(Context::Background(), "sh-1", none).error().message(), "artifact body is required");
  none.Body = BytesBody("x");
  none.FileName = " ";
  EXPECT_EQ(c.UploadShareArtifact(Context::Background(), "sh-1", none).error().message(), "file_name is required");
  none.FileName = "x";
  EXPECT_EQ(c.UploadShareArtifact(Context::Background(), " ", none).error().message(), "share_id is required");
  EXPECT_EQ(c.UploadShareLinkArtifact(Context::Background(), "", none).error().message(), "link_id is required");
  EXPECT_TRUE(server_.Requests().empty());

  server_.Script("POST", "/api/v1/shares/sh-1/artifacts",
                 {FakeServer::Refusal(413, FakeServer::ErrorShape::ErrorMember, "too large")});
  // `none` has a body and a name by now, so the request does go out and the error is the server's:
  // status in brackets, then its text.
  auto refused = c.UploadShareArtifact(Context::Background(), "sh-1", none);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "remote API error (413): too large");
}

TEST_F(SharesTest, TransfersRunWithAtLeastFiveMinutes) {
  testutil::ServeArtifacts(server_, "sh-1", "l-1", "a-1");
  testutil::ServeArtifactDownload(server_, "sh-1", "a-1", testutil::DownloadReply("x", "", "text/plain"));
  // Transfers get at least 300 seconds. A client limit of 15 s is raised to 300 s for the request.
  // A client without a limit keeps none, since 300 s would shorten it. At 600 s the client already
  // allows more, so the request asks for 0, which leaves the client's own limit in force.
  struct Case {
    std::chrono::milliseconds clientTimeout;
    std::chrono::milliseconds asked;
  } cases[] = {
      {std::chrono::seconds(15), std::chrono::seconds(300)},
      {std::chrono::milliseconds(0), std::chrono::milliseconds(0)},  // none stays none
      {std::chrono::seconds(600), std::chrono::milliseconds(0)},     // the client's own
  };
  for (const auto& tc : cases) {
    Client c = Make();
    // Kept under its own type as well, because c.HTTPClient is a pointer to the base class and
    // does not show the recorded time-outs.
    auto http = std::make_shared<RecordingHTTP>(Direct(tc.clientTimeout));
    c.HTTPClient = http;
    ArtifactUpload up;
    up.Body = BytesBody("x");
    up.FileName = "x";
    ASSERT_TRUE(c.UploadShareArtifact(Context::Background(), "sh-1", up));
    auto dl = c.DownloadShareArtifact(Context::Background(), "sh-1", "a-1", false);
    ASSERT_TRUE(dl);
    // The body is still open when the download call returns; the transfer ends with this Close.
    dl->Body->Close();
    // One request per transfer: index 0 is the upload, index 1 the download.
    ASSERT_EQ(http->timeouts.size(), 2u);
    EXPECT_EQ(http->timeouts[0], tc.asked);
    EXPECT_EQ(http->timeouts[1], tc.asked);
  }
}

TEST_F(SharesTest, DownloadHeadersNamesAndErrors) {
  Client c = Make();
  // The encoded filename* wins over the plain filename wherever it stands, unless its bytes are
  // not valid UTF-8. Numbered parts are joined in order, "part" and "two.txt" giving parttwo.txt.
  // A missing or unreadable value gives an empty name, not an error.
  struct Case {
    std::string disposition;
    std::string name;
  } cases[] = {
      {"", ""},
      {R"(attachment; filename="my report.pdf")", "my report.pdf"},
      {"attachment; filename=plain.txt", "plain.txt"},
      {"attachment; filename*=UTF-8''%E6%8A%A5%E5%91%8A.md", "报告.md"},
      {R"(attachment; filename="fallback.txt"; filename*=utf-8''real%20name.txt)", "real name.txt"},
      {"attachment; filename*0=\"part\"; filename*1=\"two.txt\"", "parttwo.txt"},
      {"attachment; filename=", ""},  // unreadable: no name
      {R"(attachment; filename="  padded.txt  ")", "padded.txt"},
      // As the HTTP layer hands the value over, its escapes already decoded.
      {"attachment; filename*=UTF-8''\xE6\x96\x87\xE4\xBB\xB6.txt", "\xE6\x96\x87\xE4\xBB\xB6.txt"},
      {R"(attachment; filename="fallback.txt"; filename*=utf-8''real name.txt; size=3)", "real name.txt"},
      {"attachment; filename=\"fb.txt\"; filename*=UTF-8''\xFF.txt", "fb.txt"},  // not UTF-8: the plain name
  };
  for (const auto& tc : cases) {
    EXPECT_EQ(parseDispositionFilename(tc.disposition), tc.name) << tc.disposition;
  }

  testutil::ServeArtifactDownload(server_, "sh-1", "a-1",
                                  testutil::DownloadReply("bytes!", R"(attachment; filename="my report.pdf")",
                                                          "application/pdf"));
  // Outer blanks of the relay id are trimmed; the reply is scripted for sh-1 without them.
  auto dl = c.DownloadShareArtifact(Context::Background(), " sh-1 ", "a-1", true);
  ASSERT_TRUE(dl) << dl.error().message();
  EXPECT_EQ(dl->FileName, "my report.pdf");
  dl->Body->Close();
  // The encoded name through the real HTTP client, which decodes header values on its own.
  for (const auto& [disposition, name] : std::vector<std::pair<std::string, std::string>>{
           {"attachment; filename*=UTF-8''%E6%96%87%E4%BB%B6.txt", "\xE6\x96\x87\xE4\xBB\xB6.txt"},
           {"attachment; filename=\"artifact\"; filename*=UTF-8''my%20%E6%96%87.txt", "my \xE6\x96\x87.txt"}}) {
    // The second name mixes an escaped blank with escaped Chinese characters, so both kinds have
    // to survive the header's way through the HTTP client.
    testutil::ServeArtifactDownload(server_, "sh-2", "a-2", testutil::DownloadReply("x", disposition, "text/plain"));
    auto named = c.DownloadShareArtifact(Context::Background(), "sh-2", "a-2", false);
    ASSERT_TRUE(named) << named.error().message();
    EXPECT_EQ(named->FileName, name) << disposition;
    named->Body->Close();
  }
  // Downloaded a second time because the first body was closed unread, and a closed body gives no
  // more data.
  dl = c.DownloadShareArtifact(Context::Background(), " sh-1 ", "a-1", true);
  ASSERT_TRUE(dl) << dl.error().message();
  EXPECT_EQ(dl->ContentType, "application/pdf");
  EXPECT_EQ(dl->ContentLength, 6);
  std::string got;
  // Smaller than the six bytes of the file, so the loop needs at least two reads and shows that no
  // part is lost between them.
  char buf[4];
  for (;;) {
    auto n = dl->Body->Read(buf, sizeof buf);
    ASSERT_TRUE(n);
    // A read of zero bytes is the end of the body; errors come as a failed result and are caught
    // by the line above.
    if (*n == 0) break;
    got.append(buf, *n);
  }
  dl->Body->Close();
  EXPECT_EQ(got, "bytes!");
  auto req = server_.Requests().back();
  EXPECT_EQ(req.Query, "inline=1");
  EXPECT_EQ(req.Header("Authorization"), "Bearer k-1");
  // The body is a file, so the request must not ask for JSON as its only answer; a missing Accept
  // header or another value will do.
  EXPECT_FALSE(req.HasHeader("Accept") && req.Header("Accept") == "application/json");

  testutil::ServeArtifactDownload(server_, "sh-1", "a-1",
                                  FakeServer::Refusal(403, FakeServer::ErrorShape::ErrorMember, "not yours"));
  auto refused = c.DownloadShareArtifact(Context::Background(), "sh-1", "a-1", false);
  ASSERT_FALSE(refused);
  // A refusal is read as an API error with the server's message, not handed out as a download
  // whose content is the error text.
  EXPECT_EQ(AsAPIError(refused.error())->Message, "not yours");
  EXPECT_EQ(c.DownloadShareArtifact(Context::Background(), "sh-1", " ", false).error().message(),
            "share_id and artifact_id are required");
}

// Peak resident memory; Windows has no getrusage, and the test below is skipped there.
long PeakRSSKiB() {
#ifdef _WIN32
  return 0;
#else
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  // A high-water mark that never falls. The difference of two readings shows how far the peak rose
  // in between, not what is in use now.
  return ru.ru_maxrss;
#endif
}

TEST_F(SharesTest, LargeArtifactsStreamBothWaysWithBoundedMemory) {
#ifdef _WIN32
  GTEST_SKIP() << "peak memory is read through getrusage, which Windows lacks";
#endif
#ifdef __SANITIZE_ADDRESS__
  GTEST_SKIP() << "the sanitizer's allocator holds freed memory, so peak memory says nothing here";
#endif
  // 64 shifted by 20 bits is 67,108,864 bytes, or 64 MiB: twice the growth allowed at the end, so
  // holding the file even once would show.
  constexpr int64_t kSize = int64_t{64} << 20;
  testutil::ServeArtifacts(server_, "sh-1", "l-1", "a-1");
  testutil::Reply big;
  big.GeneratedSize = kSize;
  big.ContentType = "application/octet-stream";
  // Chunked replies state no length, which is why the download below reports a ContentLength of
  // -1.
  big.Chunked = true;
  testutil::ServeArtifactDownload(server_, "sh-1", "a-1", big);
  Client c = Make(std::chrono::seconds(15));
  // Taken once the server and client exist, so that their set-up does not count as memory used by
  // the transfers.
  const long before = PeakRSSKiB();

  ArtifactUpload up;
  up.FileName = "big.bin";
  up.Size = kSize;
  // Produces the file as it is sent: 1024 blocks of 64 KiB from a single reused buffer. Building
  // it whole beforehand would raise the very peak being measured.
  up.Body = [](const platform::BodyWriter& write) -> Status {
    std::string block(64 * 1024, '\0');
    for (int64_t off = 0; off < kSize; off += static_cast<int64_t>(block.size())) {
      // Each byte follows from its offset in the whole file, so a lost or repeated block would
      // shift the pattern.
      for (size_t i = 0; i < block.size(); ++i) block[i] = testutil::PatternByte(off + static_cast<int64_t>(i));
      if (!write(block)) return Fail(Error("write failed"));
    }
    return {};
  };
  auto art = c.UploadShareArtifact(Context::Background(), "sh-1", up);
  ASSERT_TRUE(art) << art.error().message();
  EXPECT_EQ(art->FileSize, kSize);

  auto dl = c.DownloadShareArtifact(Context::Background(), "sh-1", "a-1", false);
  ASSERT_TRUE(dl) << dl.error().message();
  EXPECT_EQ(dl->ContentLength, -1);
  int64_t total = 0;
  bool intact = true;
  std::vector<char> buf(256 * 1024);
  for (;;) {
    auto n = dl->Body->Read(buf.data(), buf.size());
    ASSERT_TRUE(n) << n.error().message();
    if (*n == 0) break;
    // Samples each piece instead of comparing all its bytes; a full buffer of 262,144 bytes gets
    // 64 checks. The step of 4099 is no multiple of 4096, so the samples move across page
    // boundaries.
    for (size_t i = 0; i < *n; i += 4099) intact = intact && buf[i] == testutil::PatternByte(total + i);
    // Added after the check, because until then total is the file offset of the buffer's first
    // byte.
    total += static_cast<int64_t>(*n);
  }
  dl->Body->Close();
  EXPECT_EQ(total, kSize);
  EXPECT_TRUE(intact);
  // Neither direction held the file: the peak grew by far less than its 64 MiB.
  EXPECT_LT(PeakRSSKiB() - before, 32 * 1024);
}

TEST_F(SharesTest, ClosingADownloadEarlyEndsTheTransfer) {
  testutil::Reply big;
  // 256 MiB, while at most 1024 bytes are read below, so nearly all of the transfer is outstanding
  // when the body is closed.
  big.GeneratedSize = int64_t{256} << 20;
  testutil::ServeArtifactDownload(server_, "sh-1", "a-1", big);
  // The client is a temporary and gone after this statement; the body has to keep alive whatever
  // it still needs.
  auto dl = Make().DownloadShareArtifact(Context::Background(), "sh-1", "a-1", false);
  ASSERT_TRUE(dl);
  char buf[1024];
  ASSERT_TRUE(dl->Body->Read(buf, sizeof buf));
  dl->Body->Close();  // returns without reading the rest
  // Closing twice is allowed, so an owner can close without knowing whether it was done before.
  dl->Body->Close();
  // Reading after Close is an error, not a count of zero, so an abandoned download cannot be taken
  // for one that reached its end.
  EXPECT_FALSE(dl->Body->Read(buf, sizeof buf));
}

}  // namespace
}  // namespace tl::remote
