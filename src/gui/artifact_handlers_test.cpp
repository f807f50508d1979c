/*
 * Drives the local artifact routes through the server's router and compares both ends of each
 * exchange: the reply the page gets and the requests a fake remote server recorded. The fixture
 * saves a configuration that points at that fake, so a refusal can be checked as a reply with no
 * matching upload. Raw uploads are generated piece by piece instead of being held in memory, and
 * streamed downloads are drained into a string before they are compared. Recorded requests pile up
 * within a test, so cases that count them either clear the record first or use an owner path not
 * used before.
 */
#include "gui/auth_test_support.h"

#include <filesystem>
#include <system_error>

#include "base/crypto.h"
#include "base/strings.h"
#include "relay/candidate.h"
#include "relay/mime.h"
#include "testutil/fake_reporting.h"

namespace tl::gui {
namespace {

using testing::AuthTest;
using testing::BodyJSON;
using testing::MakeRequest;
using testutil::FakeServer;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr const char* kKey = "tlk-artifact-secret-key-77";
// Taken from the relay's own constant, so the boundary cases (exactly kLimit passes, kLimit + 1 is
// refused) follow it if it changes. The error texts below spell out 50MB and would have to be
// edited by hand.
constexpr int64_t kLimit = relay::kMaxArtifactBytes;

// Collects what a streaming reply writes.
class CollectingWriter : public StreamWriter {
 public:
  // Returning true tells the producer to go on, so a reply is collected to its end.
  bool Write(std::string_view data) override {
    body.append(data);
    return true;
  }
  bool Alive() override { return true; }
  std::string body;
};

// A streamed reply yields its bytes only when its Stream callback is run, while a plain one
// already has them in Body. Handling both lets a test compare content without knowing which kind
// came back.
std::string Drain(const Reply& r) {
  if (!r.Stream) return r.Body;
  CollectingWriter w;
  r.Stream(w);
  return w.body;
}

class ArtifactRoutesTest : public AuthTest {
 protected:
  // The address and key must be saved before the first request, because the routes answer 400 when
  // no server is configured. The fake is prepared for one share, one link and one artifact, whose
  // ids the tests repeat literally.
  void SetUp() override {
    SaveConfig(remote_.URL(), kKey);
    testutil::ServeArtifacts(remote_, "sh-1", "ln-1", "art-1");
  }
  // A raw upload whose body of `size` pattern bytes arrives in pieces, as the HTTP layer hands
  // it on; `declared` becomes the Content-Length header when not negative.
  Reply RawUpload(const std::string& target, int64_t size, int64_t declared = -1, platform::HttpHeaders headers = {}) {
    Request r = MakeRequest("POST", target, "", std::move(headers));
    // Turns %20 in the query values into a real blank, so that "filename=%20" reaches the handler
    // as a name of one space.
    for (auto& [k, v] : r.Query) v = str::ReplaceAll(v, "%20", " ");
    // With the default of -1 no length header is added, so the handler can learn the size only by
    // counting what arrives.
    if (declared >= 0) r.Headers.emplace_back("Content-Length", std::to_string(declared));
    r.HasBody = true;
    // The count is shared between the stream callback and the fixture, so a test can still read it
    // after the request and its callback are gone.
    auto pulled = std::make_shared<int64_t>(0);
    pulled_ = pulled;
    r.BodyStream = [size, pulled](const std::function<bool(std::string_view)>& piece) -> Status {
      std::string buf(size_t{256} << 10, '\0');
      // Once the handler refuses a piece it is offered no more, but the loop runs on and counts to
      // the end, as if the rest of the body were read and dropped. A count of 0 therefore means
      // that the stream was never started, not that it was cut off early.
      bool taking = true;
      for (int64_t sent = 0; sent < size;) {
        size_t n = size_t(std::min<int64_t>(int64_t(buf.size()), size - sent));
        // The byte depends on its offset in the whole body, not on its place in the piece, so the
        // pattern runs on across piece borders.
        for (size_t i = 0; i < n; ++i) buf[i] = testutil::PatternByte(sent + int64_t(i));
        if (taking) taking = piece(std::string_view(buf.data(), n));
        sent += int64_t(n);
        *pulled = sent;
      }
      return {};
    };
    Reply reply = S().mux().Serve(r);
    // Checked for each raw upload, whether it succeeds or fails: the configured key must not show
    // up in what the page receives.
    EXPECT_THAT(reply.Body, Not(HasSubstr(kKey)));
    return reply;
  }
  // The default owner is the share route; uploads through a link are recorded under another path
  // and need it passed in.
  std::vector<testutil::RecordedRequest> Uploads(const std::string& owner = "/api/v1/shares/sh-1/artifacts") {
    return remote_.RequestsTo("POST", owner);
  }
  // Replaced by each RawUpload, so it tells about the latest one only.
  std::shared_ptr<int64_t> pulled_;
};

TEST_F(ArtifactRoutesTest, RawUploadStreamsUpToTheLimit) {
  // Exactly the limit is still accepted, and the recorded body size shows that it was forwarded
  // whole.
  Reply ok = RawUpload("/api/local/remote/shares/artifacts?share_id=sh-1&filename=a.bin&stage=dev&round_number=2", kLimit);
  ASSERT_EQ(ok.Status, 201) << ok.Body;
  json::Value body = BodyJSON(ok);
  EXPECT_EQ(body.value("ok", false), true);
  EXPECT_EQ(body["artifact"].value("file_size", int64_t{0}), kLimit);
  EXPECT_THAT(body.value("mcp_prompt", ""), HasSubstr("[TraceLoom MCP Configuration]"));
  EXPECT_TRUE(body.value("mcp_prompt", "").ends_with("\n\nuse it"));
  ASSERT_EQ(Uploads().size(), 1u);
  EXPECT_EQ(Uploads()[0].BodySize, kLimit);
  EXPECT_THAT(Uploads()[0].Query, HasSubstr("round_number=2"));
  EXPECT_THAT(Uploads()[0].Query, HasSubstr("stage=dev"));

  // One byte too many and no declared length: the excess shows only while the body is streaming,
  // so part of it may already have gone to the server.
  Reply over = RawUpload("/api/local/remote/shares/artifacts?share_id=sh-1&filename=a.bin", kLimit + 1);
  EXPECT_EQ(over.Status, 413);
  EXPECT_EQ(BodyJSON(over).value("error", ""), "artifact exceeds 50MB limit");
  remote_.ClearRequests();

  // A declared length over the limit is refused before anything is read or sent; the file
  // name is checked first.
  Reply declared = RawUpload("/api/local/remote/shares/artifacts?share_id=sh-1&filename=a.bin", 10, kLimit + 1);
  EXPECT_EQ(declared.Status, 413);
  // Zero bytes pulled shows that the declared length alone decided, before the body stream was
  // touched.
  EXPECT_EQ(*pulled_, 0);
  // This request has two faults, no name and too large a declared length. Getting 400 and not 413
  // fixes the order of the checks.
  Reply unnamed = RawUpload("/api/local/remote/shares/artifacts?share_id=sh-1", 10, kLimit + 1);
  EXPECT_EQ(unnamed.Status, 400);
  EXPECT_EQ(BodyJSON(unnamed).value("error", ""), "filename is required");
  // Neither reached the server. (The cut-off upload above can still land in the fake's record
  // after the clear, with the many bytes it sent before the limit: not one of these.)
  for (const auto& u : Uploads()) EXPECT_GT(u.BodySize, 1024) << u.Query;
}

TEST_F(ArtifactRoutesTest, RawParametersAndRefusals) {
  // The header names the file only when the query has no non-blank name.
  ASSERT_EQ(RawUpload("/api/local/remote/share-links/artifacts?link_id=ln-1&filename=%20", 3, 3,
                      {{"X-Artifact-Filename", "from-header.txt"}, {"Content-Type", "text/plain"}})
                .Status,
            201);
  auto links = Uploads("/api/v1/shares/links/ln-1/artifacts");
  ASSERT_EQ(links.size(), 1u);
  EXPECT_THAT(links[0].Query, HasSubstr("filename=from-header.txt"));
  EXPECT_EQ(links[0].Header("Content-Type"), "text/plain");
  // A length declared by the page is passed on as such; the next upload declares none and must go
  // out chunked.
  EXPECT_EQ(links[0].Header("Content-Length"), "3");
  ASSERT_EQ(RawUpload("/api/local/remote/shares/artifacts?share_id=sh-1&filename=q.txt&mime_type=text/csv", 3, -1,
                      {{"X-Artifact-Filename", "header.txt"}})
                .Status,
            201);
  // Here both places give a name, and the query's q.txt wins over header.txt.
  EXPECT_THAT(Uploads().back().Query, HasSubstr("filename=q.txt"));
  EXPECT_EQ(Uploads().back().Header("Content-Type"), "text/csv");
  EXPECT_EQ(Uploads().back().Header("Transfer-Encoding"), "chunked");

  // The ids are checked per route, and DELETE names both ids in one message whichever is missing.
  // The last two cases carry no ids at all, yet answer 405, so the method is judged before the
  // parameters.
  struct Case {
    std::string method, target;
    int status;
    std::string error;
  } cases[] = {
      {"POST", "/api/local/remote/share-links/artifacts?filename=a", 400, "link_id is required"},
      {"POST", "/api/local/remote/shares/artifacts?filename=a", 400, "share_id is required"},
      {"DELETE", "/api/local/remote/share-links/artifacts?link_id=ln-1", 400, "link_id and artifact_id are required"},
      {"DELETE", "/api/local/remote/shares/artifacts?artifact_id=art-1", 400, "share_id and artifact_id are required"},
      {"PUT", "/api/local/remote/shares/artifacts", 405, "method not allowed"},
      {"GET", "/api/local/remote/share-links/artifacts", 405, "method not allowed"},
  };
  for (const auto& c : cases) {
    Reply r = Call(c.method, c.target);
    EXPECT_EQ(r.Status, c.status) << c.method << " " << c.target;
    EXPECT_EQ(BodyJSON(r).value("error", ""), c.error) << c.method << " " << c.target;
  }
  Reply del = Call("DELETE", "/api/local/remote/share-links/artifacts?link_id=ln-1&artifact_id=art-1");
  EXPECT_EQ(del.Status, 200);
  // Compares the whole object, so an extra field in the reply fails the test too.
  EXPECT_EQ(BodyJSON(del), (json::Value{{"ok", true}, {"deleted", true}, {"artifact_id", "art-1"}}));
  EXPECT_EQ(Call("DELETE", "/api/local/remote/shares/artifacts?share_id=sh-1&artifact_id=art-1").Status, 200);
  // Without a server every method answers the configuration error.
  SaveConfig("", "");
  // The same PUT answered 405 while a server was configured. Now it is 400, which shows that the
  // configuration is checked before the method.
  EXPECT_EQ(Call("PUT", "/api/local/remote/shares/artifacts").Status, 400);
}

// Covers uploads where the page names a file on disk: first everything that must be refused, then
// one upload to a share and one to a link. The refusals depend on what the path really leads to,
// not just on how it is spelled.
TEST_F(ArtifactRoutesTest, FromPathChecksTheRealFile) {
  auto& user = fx_->homes.user();
  std::string doc = user.Write("work/docs/report.md", "# Report\n");
  std::string dockerfile = user.Write("work/Dockerfile", "FROM debian:12\n");
  user.Write("work/empty.txt", "");
  ASSERT_TRUE(platform::MkdirAll(user.Path("work/folder")));
  std::string key = user.Write(".ssh/id_rsa", "PRIVATE");
  // The link has a harmless name but leads to a private key, so only a check of the resolved file
  // can refuse it. Some systems do not allow creating links, hence the remembered result.
  const bool linked = testutil::MakeSymlinkWherePossible(key, user.Path("work/notes.md"));
  user.Write("work/.env", "TOKEN=1");
  std::string big = user.Path("work/big.bin");
  ASSERT_TRUE(platform::WriteFile(big, ""));
  // Sets the size directly, so that the test need not write more than the limit's worth of bytes.
  ASSERT_TRUE(testutil::SetFileSize(big, kLimit + 1));
  // The data home of this test has a name of its own (KESTREL_METRIC_HOME names it).
  std::string cfg = platform::JoinPath(Home(), "config.json");
  // Neither the name nor the content of this file is suspicious; it must be refused for lying
  // inside the data home.
  std::string inHome = fx_->homes.data().Write("exports/summary.md", "s");
  // A hard link to config.json is that file under another name, outside the data home.
  std::error_code ec;
  // The overload with an error code does not throw, so a file system without hard links only drops
  // the matching case.
  std::filesystem::create_hard_link(cfg, user.Path("work/settings.json"), ec);
  const bool hardLinked = !ec;

  // Building the body through the JSON library escapes the backslashes that paths have on Windows.
  auto body = [](const std::string& path) { return json::Value{{"share_id", "sh-1"}, {"path", path}}.dump(); };
  struct Case {
    std::string body;
    int status;
    std::string error;
  } cases[] = {
      {"{\"share_id\":\"sh-1\",\"path\":\"work/docs/report.md\"}", 400, "path must be an absolute path"},
      {body(user.Path("work/folder")), 400, "path must refer to a regular file"},
      {body(user.Path("work/empty.txt")), 400, "artifact file is empty"},
      {body(user.Path("work/missing.md")), 404, "artifact file does not exist"},
      {body(big), 413, "artifact exceeds 50MB limit"},
      {body(user.Path("work/notes.md")), 400, "path is a sensitive or restricted file"},
      {body(user.Path("work/.env")), 400, "path is a sensitive or restricted file"},
      {body(cfg), 400, "path is a sensitive or restricted file"},
      {body(inHome), 400, "path is a sensitive or restricted file"},
      {body(user.Path("work/settings.json")), 400, "path is a sensitive or restricted file"},
      {"{\"share_id\":\" \",\"path\":\"/x\"}", 400, "share_id is required"},
      {"{\"share_id\":\"sh-1\"}", 400, "path is required"},
      {"{\"share_id\":1}", 400, "invalid JSON body"},
  };
  for (const auto& c : cases) {
    // Without the link the file would not exist and the answer would differ from the expected one,
    // so the case is skipped.
    if (c.body == body(user.Path("work/notes.md")) && !linked) continue;
    if (c.body == body(user.Path("work/settings.json")) && !hardLinked) continue;
    Reply r = Call("POST", "/api/local/remote/shares/artifacts/from-path", c.body);
    EXPECT_EQ(r.Status, c.status) << c.body;
    EXPECT_EQ(BodyJSON(r).value("error", ""), c.error) << c.body;
  }
  // None of the refusals above may have sent anything, which also makes the count of one upload
  // further down exact.
  EXPECT_TRUE(Uploads().empty());
  EXPECT_EQ(Call("GET", "/api/local/remote/shares/artifacts/from-path").Status, 405);

  // The blanks around the path and the note must be trimmed: the file is still found, and the note
  // is forwarded as "n".
  Reply ok = Call("POST", "/api/local/remote/shares/artifacts/from-path",
                  json::Value{{"share_id", "sh-1"}, {"path", " " + doc + " "}, {"note", " n "}, {"round_number", 3}}.dump());
  ASSERT_EQ(ok.Status, 201) << ok.Body;
  EXPECT_THAT(BodyJSON(ok).value("mcp_prompt", ""), HasSubstr(remote_.URL() + "/mcp"));
  ASSERT_EQ(Uploads().size(), 1u);
  EXPECT_EQ(Uploads()[0].Body, "# Report\n");
  EXPECT_EQ(Uploads()[0].Header("Content-Type"), relay::detectArtifactMimeType(doc));
  // The line before ties the header to the helper, this one to a literal, so a change in the
  // helper itself is noticed too.
  EXPECT_EQ(Uploads()[0].Header("Content-Type"), "text/markdown");
  EXPECT_THAT(Uploads()[0].Query, HasSubstr("filename=report.md"));
  EXPECT_THAT(Uploads()[0].Query, HasSubstr("note=n"));
  // A file name in the body replaces the one on disk: Dockerfile is sent as Build.txt.
  Reply link = Call("POST", "/api/local/remote/share-links/artifacts/from-path",
                    json::Value{{"link_id", "ln-1"}, {"path", dockerfile}, {"filename", "Build.txt"}}.dump());
  ASSERT_EQ(link.Status, 201) << link.Body;
  // The prompt belongs to share uploads; a link upload must not carry the field at all.
  EXPECT_FALSE(BodyJSON(link).contains("mcp_prompt"));
  auto sent = Uploads("/api/v1/shares/links/ln-1/artifacts");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].Header("Content-Type"), "text/plain");  // typed by its content
  EXPECT_THAT(sent[0].Query, HasSubstr("filename=Build.txt"));
  // The body names a share_id, which does not stand in for the link_id this route needs.
  EXPECT_EQ(Call("POST", "/api/local/remote/share-links/artifacts/from-path", body(doc)).Status, 400);
}

// Calls the header helpers directly, without a server. They turn a name or type from upstream into
// header values, so the cases centre on path parts, quotes, line breaks and types that a browser
// would run.
TEST(DownloadHeaders, NamesAndTypes) {
  struct Case {
    std::string in, name;
  } names[] = {
      {"report.pdf", "report.pdf"},
      {"../../etc/pass\"wd", "passwd"},
      {"C:\\Users\\x\\evil.html", "evil.html"},
      {"a\r\nSet-Cookie: x=1.txt", "aSet-Cookie: x=1.txt"},
      {"dir/", "artifact"},
      {" .. ", "artifact"},
      {"", "artifact"},
  };
  // The part after the last slash or backslash is kept, then quotes and line breaks are dropped:
  // ../../etc/pass"wd becomes passwd. If nothing usable remains, as with "dir/" or " .. ", the
  // name is artifact.
  for (const auto& c : names) EXPECT_EQ(cleanDownloadFileName(c.in), c.name) << c.in;
  // The plain name gets one underscore per UTF-8 byte, so two characters of three bytes each give
  // six. The real name travels percent-encoded in the second parameter, which the pure ASCII name
  // below does not need.
  EXPECT_EQ(downloadDisposition(false, "报告.md"),
            "attachment; filename=\"______.md\"; filename*=UTF-8''%E6%8A%A5%E5%91%8A.md");
  EXPECT_EQ(downloadDisposition(true, "a b.png"), "inline; filename=\"a b.png\"");
  struct Type {
    std::string in, out;
  } types[] = {
      {"", "application/octet-stream"},
      {"text/html; charset=utf-8", "application/octet-stream"},
      {"application/xhtml+xml", "application/octet-stream"},
      {"IMAGE/SVG+XML", "application/octet-stream"},
      {"text/xml", "application/octet-stream"},
      {"application/atom+xml", "application/octet-stream"},
      {"application/javascript", "application/octet-stream"},
      {"text/plain\r\nX-Evil: 1", "application/octet-stream"},
      {" image/png ", "image/png"},
      {"text/plain; charset=utf-8", "text/plain; charset=utf-8"},
  };
  // Types are judged without regard to case or parameters, and HTML, XML and script types fall
  // back to a plain byte stream, as does a value with a line break. Harmless types are only
  // trimmed and keep their charset.
  for (const auto& c : types) EXPECT_EQ(downloadContentType(c.in), c.out) << c.in;
}

// Each row pairs what the page asks and what upstream answers with the headers the page must get.
// Inline display needs both a request for it and a type that passes: HTML and SVG become
// attachments even with inline=1.
TEST_F(ArtifactRoutesTest, DownloadIsNeverAnActiveDocument) {
  struct Case {
    std::string query;
    std::string upstreamType, upstreamDisposition;
    std::string type, disposition;
    // Tells whether the request must be passed on upstream as inline=1. "TRUE" and " true " count
    // as asking, "yes" does not.
    bool askedInline;
  } cases[] = {
      {"inline=1", "text/html", "inline; filename=\"page.html\"", "application/octet-stream",
       "attachment; filename=\"page.html\"", true},
      {"inline=1", "image/png", "inline; filename=\"shot.png\"", "image/png", "inline; filename=\"shot.png\"", true},
      {"", "image/png", "attachment; filename=\"shot.png\"", "image/png", "attachment; filename=\"shot.png\"", false},
      {"inline=1", "image/svg+xml", "inline; filename=\"logo.svg\"", "application/octet-stream",
       "attachment; filename=\"logo.svg\"", true},
      {"inline=TRUE", "image/webp", "", "image/webp", "inline; filename=\"artifact\"", true},
      {"inline=yes", "image/gif", "", "image/gif", "attachment; filename=\"artifact\"", false},
      {"inline=%20true%20", "text/plain", "attachment; filename=\"dir/sub/re port.txt\"", "text/plain",
       "attachment; filename=\"re port.txt\"", true},
      {"", "", "", "application/octet-stream", "attachment; filename=\"artifact\"", false},
  };
  for (const auto& c : cases) {
    // Cleared in each round, so that the count of exactly one download request below holds for
    // this case alone.
    remote_.ClearRequests();
    testutil::ServeArtifactDownload(remote_, "sh-1", "art-1",
                                    testutil::DownloadReply("bytes-of-it", c.upstreamDisposition, c.upstreamType));
    Request req = MakeRequest("GET", "/api/local/remote/shares/artifacts/download?share_id=sh-1&artifact_id=art-1&" + c.query);
    for (auto& [k, v] : req.Query) v = str::ReplaceAll(v, "%20", " ");
    Reply r = S().mux().Serve(req);
    ASSERT_EQ(r.Status, 200) << c.query << " " << c.upstreamType;
    EXPECT_EQ(r.Header("Content-Type"), c.type) << c.upstreamType;
    EXPECT_EQ(r.Header("Content-Disposition"), c.disposition) << c.upstreamType;
    EXPECT_EQ(r.Header("X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(r.Header("Content-Security-Policy"), "sandbox; default-src 'none'");
    EXPECT_EQ(r.Header("Referrer-Policy"), "no-referrer");
    // The content "bytes-of-it" is 11 bytes long, and the length must be known before the stream
    // is run.
    EXPECT_EQ(r.StreamLength, 11);
    EXPECT_EQ(Drain(r), "bytes-of-it");
    auto sent = remote_.RequestsTo("GET", "/api/v1/shares/sh-1/artifacts/art-1/download");
    ASSERT_EQ(sent.size(), 1u);
    // The whole query is compared, so neither the page's own spelling nor its share_id and
    // artifact_id may leak into the upstream request.
    EXPECT_EQ(sent[0].Query, c.askedInline ? "inline=1" : "") << c.query;
  }
  // An upstream refusal must come through with its own status and message instead of as a
  // download.
  remote_.Script("GET", "/api/v1/shares/sh-1/artifacts/gone/download",
                 {FakeServer::Refusal(404, FakeServer::ErrorShape::ErrorMember, "artifact not found")});
  Reply missing = Call("GET", "/api/local/remote/shares/artifacts/download?share_id=sh-1&artifact_id=gone");
  EXPECT_EQ(missing.Status, 404);
  EXPECT_EQ(BodyJSON(missing).value("error", ""), "artifact not found");
  EXPECT_EQ(Call("GET", "/api/local/remote/shares/artifacts/download?share_id=sh-1").Status, 400);
  EXPECT_EQ(Call("POST", "/api/local/remote/shares/artifacts/download").Status, 405);
}

// Unlike the tests above, this one goes through a real HTTP client, so it covers the framing that
// a direct call to the router skips.
TEST_F(ArtifactRoutesTest, DownloadThroughTheSocketKeepsItsLength) {
  testutil::Reply big;
  // 3 << 20 is 3145728 bytes, generated by the fake from the same pattern that PatternByte gives.
  big.GeneratedSize = 3 << 20;
  big.ContentType = "application/zip";
  testutil::ServeArtifactDownload(remote_, "sh-1", "art-1", big);
  auto c = fx_->Client();
  auto res = c->Get("/api/local/remote/shares/artifacts/download?share_id=sh-1&artifact_id=art-1", fx_->TokenHeader());
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->get_header_value("Content-Length"), std::to_string(3 << 20));
  ASSERT_EQ(res->body.size(), size_t{3} << 20);
  EXPECT_EQ(res->body[100], testutil::PatternByte(100));
  EXPECT_EQ(res->get_header_value("Content-Type"), "application/zip");
}

TEST_F(ArtifactRoutesTest, CandidatesOfTheFixtureHome) {
  // No session named is not an error: the reply is an empty workspace and an empty list. A body
  // that is not an object, as in the next check, is.
  EXPECT_EQ(BodyJSON(Call("POST", "/api/local/sessions/artifacts", "{}")),
            (json::Value{{"workspace_path", ""}, {"items", json::Value::array()}}));
  EXPECT_EQ(Call("POST", "/api/local/sessions/artifacts", "[1]").Status, 400);
  EXPECT_EQ(Call("GET", "/api/local/sessions/artifacts").Status, 405);

  auto& user = fx_->homes.user();
  // This file lies in a folder named after the session id and is not among the touched files, so
  // it can be listed only through that folder.
  user.Write(".gemini/antigravity/brain/abc/plan.md", "plan");
  user.Write("ws/docs/spec.md", "spec");
  user.Write("ws/.env", "TOKEN=1");
  user.Write("outside.md", "outside");
  std::string key = user.Write(".ssh/id_rsa", "PRIVATE");
  // The result is ignored on purpose, since notes.md must be absent from the list whether the link
  // exists or not.
  testutil::MakeSymlinkWherePossible(key, user.Path("ws/notes.md"));
  S().SetScanFunc([&](const sync::ScanOptions& so) -> Result<sync::ScanResult> {
    EXPECT_EQ(so.Days, 3650);
    sync::ScanResult r;
    sync::LocalSessionItem s;
    s.SessionID = "abc";
    s.WorkspacePath = user.Path("ws");
    // Only docs/spec.md may survive. "../outside.md" leads to a file that does exist, so it has to
    // be dropped for lying outside the workspace, not for being missing.
    s.FilesTouched = {"docs/spec.md", ".env", "notes.md", "../../outside.md", "../outside.md"};
    r.Sessions.push_back(s);
    return r;
  });
  // The same session is named twice, once with blanks around it, and must still be listed once.
  json::Value got = BodyJSON(Call("POST", "/api/local/sessions/artifacts", R"({"session_id":" abc ","session_ids":["abc"]})"));
  EXPECT_EQ(got.value("workspace_path", ""), user.Path("ws"));
  std::vector<std::string> rels;
  for (const auto& item : got["items"]) rels.push_back(item.value("rel_path", ""));
  // The order counts too: files from the session's own folder come before files it modified.
  EXPECT_EQ(rels, (std::vector<std::string>{"plan.md", "docs/spec.md"}));
  EXPECT_EQ(got["items"][0].value("source", ""), "session_artifact");
  EXPECT_EQ(got["items"][1].value("source_label", ""), "Modified File");
  // Pins the number of fields per item, so adding or removing one fails here.
  EXPECT_EQ(got["items"][1].size(), 9u);
}

}  // namespace
}  // namespace tl::gui
