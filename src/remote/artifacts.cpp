// Files attached to relays and links: uploads stream the caller's bytes as they are read,
// downloads hand the open reply to the caller, and neither holds a file whole. Transfers run
// with a time-out of at least 300 s so that the 15 s of JSON calls never cuts a large file.
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "base/strings.h"
#include "remote/remote.h"

namespace tl::remote {
namespace {

// The limit is tested before a piece is added, so the unread bytes can pass it by less than one
// piece.
constexpr size_t kStreamBuffer = size_t{1} << 20;  // bytes a download runs ahead of its reader

// The client of a transfer and the time-out to ask of it: the client's own when it has none or
// one of at least 300 s, else 300 s.
std::pair<std::shared_ptr<const platform::HttpClient>, std::chrono::milliseconds> transferClient(const Client& c) {
  if (!c.HTTPClient) {
    // Without a client, a new one is built for this transfer alone, with the long time-out already
    // in its options.
    platform::HttpClientOptions opts;
    opts.Timeout = kTransferTimeout;
    return {std::make_shared<const platform::HttpClient>(std::move(opts)), std::chrono::milliseconds(0)};
  }
  auto t = c.HTTPClient->Options().Timeout;
  if (t.count() == 0 || t >= kTransferTimeout) return {c.HTTPClient, std::chrono::milliseconds(0)};
  return {c.HTTPClient, kTransferTimeout};
}

std::string baseURL(const Client& c) { return std::string(str::TrimRight(str::TrimSpace(c.ServerURL), "/")); }

// A reply read on a task of its own, handed to the reader piece by piece; the task waits while
// more than kStreamBuffer bytes are unread, so memory stays bounded whatever the file's size.
class streamedReply final : public BodyReader {
 public:
  // Nothing runs until Start, which is meant to be called once; closing an object that was never
  // started finds no thread to join.
  streamedReply() = default;
  ~streamedReply() override { Close(); }

  // The callbacks and the thread hold a bare `this`, so the object has to outlive the worker; the
  // destructor ensures that by closing, which joins it. The client and the context are captured by
  // value and stay valid after the caller returns.
  void Start(std::shared_ptr<const platform::HttpClient> http, const Context& ctx, platform::HttpRequest req) {
    req.OnResponse = [this](const platform::HttpResponse& head) {
      std::lock_guard lk(mu_);
      head_ = head;
      headReady_ = true;
      cv_.notify_all();
      return true;
    };
    req.OnBody = [this](std::string_view piece) {
      std::unique_lock lk(mu_);
      // The reader's pace holds the transfer back here. closed_ is part of the condition because
      // Close joins this thread: without it, a worker waiting on a full buffer would never wake
      // and Close would hang.
      cv_.wait(lk, [&] { return closed_ || buffered_ < kStreamBuffer; });
      if (closed_) return false;
      // The piece is copied into a string of its own, since the reader takes it after this
      // callback has returned.
      pieces_.emplace_back(piece);
      buffered_ += piece.size();
      cv_.notify_all();
      return true;
    };
    worker_ = std::thread([this, http = std::move(http), ctx, req = std::move(req)] {
      auto res = http->Do(ctx, req);
      // Locked only once Do has returned: both callbacks take the same mutex, so holding it across
      // the call would deadlock.
      std::lock_guard lk(mu_);
      done_ = true;
      if (!res) {
        result_ = Fail(res.error());
      } else if (!headReady_) {
        // The transfer succeeded without OnResponse having run, so the head comes from the final
        // result; otherwise Head would report that no reply came.
        head_ = *res;
        headReady_ = true;
      }
      cv_.notify_all();
    });
  }

  // The reply's status and headers, or the transfer's failure before they came.
  Result<platform::HttpResponse> Head() {
    std::unique_lock lk(mu_);
    // done_ ends the wait when the transfer fails before any head. A failure after the head does
    // not show here but in a later Read.
    cv_.wait(lk, [&] { return headReady_ || done_; });
    if (!headReady_) return Fail(result_ ? Error("no reply") : result_.error());
    return head_;
  }

  // Blocks until there are bytes, the transfer has ended or the body is closed. It may return
  // fewer bytes than asked, since it takes from one piece at a time; zero after the last piece
  // means the end.
  Result<size_t> Read(char* buf, size_t n) override {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return !pieces_.empty() || done_ || closed_; });
    if (closed_) return Fail(Error("read on closed body"));
    // Pieces already received are handed out before the outcome is looked at, so a transfer that
    // breaks midway still delivers what came and only then its error.
    if (pieces_.empty()) {
      if (!result_) return Fail(result_.error());
      return size_t{0};
    }
    std::string& front = pieces_.front();
    // A piece of 10 bytes read with n = 4 gives 4, 4 and 2 bytes; frontOffset_ goes to 4, 8 and
    // 10, and at 10 the piece is dropped.
    size_t take = std::min(n, front.size() - frontOffset_);
    std::copy_n(front.data() + frontOffset_, take, buf);
    frontOffset_ += take;
    buffered_ -= take;
    if (frontOffset_ == front.size()) {
      pieces_.pop_front();
      frontOffset_ = 0;
    }
    // Wakes the worker, which may be waiting for room.
    cv_.notify_all();
    return take;
  }

  // Drops what is unread, wakes both sides and waits for the worker to end. A second call is
  // harmless: the thread is no longer joinable by then.
  void Close() override {
    {
      std::lock_guard lk(mu_);
      closed_ = true;
      pieces_.clear();
      buffered_ = 0;
    }
    cv_.notify_all();
    // Joined with the mutex released, because the worker needs it to finish. The id comparison
    // keeps the worker from joining itself, should Close ever run on that thread.
    if (worker_.joinable() && worker_.get_id() != std::this_thread::get_id()) worker_.join();
  }

 private:
  // Guards the fields below except worker_, which is touched only by Start and Close.
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> pieces_;
  size_t frontOffset_ = 0;
  // Unread bytes over all pieces, with the part of the front piece already read taken off.
  size_t buffered_ = 0;
  bool headReady_ = false;
  bool done_ = false;
  bool closed_ = false;
  platform::HttpResponse head_;
  // Starts as success and is overwritten only by a failure, so it says nothing about the transfer
  // until done_ is set.
  Status result_{};
  std::thread worker_;
};

// Shared by the share and the link upload, which differ only in `path`. The metadata travels in
// the query string because the request body is the file's raw bytes.
Result<UploadShareArtifactResult> uploadArtifactDetailed(const Client& c, const Context& ctx, const std::string& path,
                                                         const ArtifactUpload& up) {
  const std::string base = baseURL(c);
  if (base.empty()) return Fail(ErrRemoteServerURLNotConfigured);
  if (!up.Body) return Fail(Error("artifact body is required"));
  const std::string name(str::TrimSpace(up.FileName));
  if (name.empty()) return Fail(Error("file_name is required"));
  std::string mime(str::TrimSpace(up.MimeType));
  // The fallback type is used twice, in the query and in the Content-Type header, so the two
  // agree.
  if (mime.empty()) mime = "application/octet-stream";

  Query q;
  q["filename"].push_back(name);
  q["mime_type"].push_back(mime);
  addQueryText(q, "stage", up.Stage);
  addQueryText(q, "note", up.Note);
  addQueryInt(q, "round_number", up.RoundNumber);

  platform::HttpRequest req;
  req.Method = "POST";
  req.URL = base + path + "?" + encodeQuery(q);
  req.Headers.emplace_back("Accept", "application/json");
  req.Headers.emplace_back("Content-Type", mime);
  if (!c.APIKey.empty()) req.Headers.emplace_back("Authorization", "Bearer " + c.APIKey);
  req.BodyStream = up.Body;
  // A size that is not positive goes out as -1 instead of as a length.
  req.BodyLength = up.Size > 0 ? up.Size : -1;
  req.MaxBody = kMaxReplyBody;
  auto [http, timeout] = transferClient(c);
  req.Timeout = timeout;

  auto resp = http->Do(ctx, req);
  if (!resp) return Fail(resp.error());
  if (resp->Status < 200 || resp->Status > 299) return Fail(refusalError(c, resp->Status, resp->Body));
  auto parsed = json::Parse(resp->Body);
  if (!parsed) return Fail(parsed.error());
  // Two reply shapes are accepted: an object wrapping the artifact, and the bare artifact. The
  // check on Artifact is needed because a bare one may also decode as a wrapper with nothing in
  // it. If neither fits, the error is that of the bare form.
  if (auto wrapped = FromJSON<UploadShareArtifactResult>(*parsed); wrapped && wrapped->Artifact) return *wrapped;
  auto bare = FromJSON<ShareArtifact>(*parsed);
  if (!bare) return Fail(bare.error());
  UploadShareArtifactResult out;
  out.Artifact = std::move(*bare);
  return out;
}

// --- Content-Disposition ------------------------------------------------------------------------

bool isTSpecial(char ch) { return std::string_view("()<>@,;:\\\"/[]?=").find(ch) != std::string_view::npos; }
// Visible ASCII without the separators; blanks, control bytes and bytes from 0x7f up end a token.
bool isTokenChar(char ch) {
  auto u = static_cast<unsigned char>(ch);
  return u > 0x20 && u < 0x7f && !isTSpecial(ch);
}

// Moves `v` past the token. An empty result means no token stood there, and `v` is unchanged.
std::string_view consumeToken(std::string_view& v) {
  size_t i = 0;
  while (i < v.size() && isTokenChar(v[i])) ++i;
  std::string_view tok = v.substr(0, i);
  v.remove_prefix(i);
  return tok;
}

// A token or a quoted string; nullopt when neither.
std::optional<std::string> consumeValue(std::string_view& v) {
  if (v.empty()) return std::nullopt;
  if (v[0] != '"') {
    std::string_view tok = consumeToken(v);
    if (tok.empty()) return std::nullopt;
    return std::string(tok);
  }
  std::string out;
  for (size_t i = 1; i < v.size(); ++i) {
    char ch = v[i];
    if (ch == '"') {
      v.remove_prefix(i + 1);
      return out;
    }
    // A backslash escapes only a separator character: \" gives a quote, while in "C:\dir" the
    // backslash stays, as d is not one.
    if (ch == '\\' && i + 1 < v.size() && isTSpecial(v[i + 1])) {
      out.push_back(v[++i]);
      continue;
    }
    // A line break inside the quotes makes the value invalid.
    if (ch == '\r' || ch == '\n') return std::nullopt;
    out.push_back(ch);
  }
  return std::nullopt;  // no closing quote
}

// charset'language'percent-encoded (RFC 2231); only UTF-8 and US-ASCII are read.
std::optional<std::string> decode2231(std::string_view v) {
  auto parts = str::Split(v, "'");
  if (parts.size() != 3) return std::nullopt;
  std::string charset = str::ToLowerASCII(parts[0]);
  if (charset != "us-ascii" && charset != "utf-8") return std::nullopt;
  std::string out;
  std::string_view enc = parts[2];
  for (size_t i = 0; i < enc.size(); ++i) {
    // The bound keeps both digits inside the text: in "100%" nothing follows the sign, so it is
    // kept as it is. In "a%20b" the digits 2 and 0 give 2 * 16 + 0 = 32, a blank, and the index
    // skips them.
    int hi = i + 2 < enc.size() && enc[i] == '%' ? str::HexDigitValue(enc[i + 1]) : -1;
    int lo = hi >= 0 ? str::HexDigitValue(enc[i + 2]) : -1;
    if (lo < 0) {
      // The HTTP layer hands header values over percent-decoded already: the raw bytes (and a
      // "%" that starts no escape) are the name's own.
      out.push_back(enc[i]);
      continue;
    }
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  // Checked on the whole text, since one character can spread over several escapes.
  if (!str::ValidUTF8(out)) return std::nullopt;
  return out;
}

// An extended value (RFC 5987) unquoted, as the HTTP layer leaves it once it has decoded the
// percent escapes: everything up to the next ";", which may hold blanks and UTF-8 bytes.
std::string consumeExtValue(std::string_view& v) {
  // Without a ";" the search gives npos and substr takes all the rest. The ";" itself is left in
  // `v`, where the caller's loop expects it.
  size_t end = v.find(';');
  std::string_view raw = v.substr(0, end);
  v.remove_prefix(raw.size());
  return std::string(str::TrimSpace(raw));
}

}  // namespace

// Works in two steps: it first collects all parameters, then picks the name from them. A syntax
// error anywhere gives an empty name, even when a filename was read before it. An extended or
// split filename wins over the plain one if it can be decoded.
std::string parseDispositionFilename(std::string_view header) {
  std::string_view v = str::TrimSpace(header);
  if (v.empty()) return "";
  std::string_view type = consumeToken(v);
  if (type.empty()) return "";
  if (!v.empty() && v[0] == '/') {  // a media type: type/subtype
    v.remove_prefix(1);
    if (consumeToken(v).empty()) return "";
  }
  std::map<std::string, std::string> plain;
  std::map<std::string, std::map<std::string, std::string>> starred;  // base name -> piece key -> value
  while (true) {
    v = str::TrimLeftSpace(v);
    if (v.empty()) break;
    if (v[0] != ';') return "";
    v.remove_prefix(1);
    v = str::TrimLeftSpace(v);
    if (v.empty()) break;  // a trailing ";"
    // Keys are lowercased, so the lookups below find FILENAME= as well.
    std::string key = str::ToLowerASCII(consumeToken(v));
    if (key.empty()) return "";
    v = str::TrimLeftSpace(v);
    if (v.empty() || v[0] != '=') return "";
    v.remove_prefix(1);
    v = str::TrimLeftSpace(v);
    const bool isStarred = key.find('*') != std::string::npos;
    // A starred key with a quoted value is read by the ordinary quoted-string rule instead.
    const bool isExt = isStarred && key.ends_with("*") && !v.empty() && v[0] != '"';
    std::optional<std::string> value = isExt ? std::optional<std::string>(consumeExtValue(v)) : consumeValue(v);
    if (!value || (isExt && value->empty())) return "";
    // "filename*0*" is grouped under "filename" but keeps its full key, which tells a numbered
    // piece from a whole value and an encoded piece from a plain one.
    auto& into = isStarred ? starred[key.substr(0, key.find('*'))] : plain;
    // The same key may come twice if both values are equal; two different values void the header.
    if (auto it = into.find(key); it != into.end() && it->second != *value) return "";  // duplicate
    into[key] = *value;
  }
  std::string name;
  if (auto it = plain.find("filename"); it != plain.end()) name = it->second;
  if (auto st = starred.find("filename"); st != starred.end()) {
    const auto& pieces = st->second;
    if (auto one = pieces.find("filename*"); one != pieces.end()) {
      // If decoding fails, the plain filename found above stays in use.
      if (auto dec = decode2231(one->second)) name = *dec;
    } else {
      std::string joined;
      bool any = false;
      // Pieces are joined by number from 0 up to the first gap: *0="re" and *1="port.txt" give
      // report.txt, and a *3 without a *2 is left out.
      for (int n = 0;; ++n) {
        std::string k = fmt::format("filename*{}", n);
        if (auto p = pieces.find(k); p != pieces.end()) {
          joined += p->second;
          any = true;
          continue;
        }
        if (auto p = pieces.find(k + "*"); p != pieces.end()) {
          // The first encoded piece names the charset; later ones carry only percent-encoding.
          auto dec = decode2231(n == 0 ? p->second : "utf-8''" + p->second);
          // Leaves the numbering loop; the pieces joined so far still make the name.
          if (!dec) break;
          joined += *dec;
          any = true;
          continue;
        }
        break;
      }
      if (any) name = joined;
    }
  }
  return std::string(str::TrimSpace(name));
}

Result<UploadShareArtifactResult> Client::UploadShareArtifactDetailed(const Context& ctx, std::string_view shareID,
                                                                      const ArtifactUpload& up) const {
  // Tested here as well as in the shared upload, so that a missing server address is reported
  // ahead of a blank id.
  if (baseURL(*this).empty()) return Fail(ErrRemoteServerURLNotConfigured);
  if (str::TrimSpace(shareID).empty()) return Fail(Error("share_id is required"));
  return uploadArtifactDetailed(*this, ctx, "/api/v1/shares/" + pathSegment(shareID) + "/artifacts", up);
}

Result<ShareArtifact> Client::UploadShareArtifact(const Context& ctx, std::string_view shareID,
                                                  const ArtifactUpload& up) const {
  auto r = UploadShareArtifactDetailed(ctx, shareID, up);
  if (!r) return Fail(r.error());
  // A successful upload has its Artifact set on both paths, so the empty default is only a formal
  // fallback.
  return r->Artifact.value_or(ShareArtifact{});
}

Result<ShareArtifact> Client::UploadShareLinkArtifact(const Context& ctx, std::string_view linkID,
                                                      const ArtifactUpload& up) const {
  if (baseURL(*this).empty()) return Fail(ErrRemoteServerURLNotConfigured);
  if (str::TrimSpace(linkID).empty()) return Fail(Error("link_id is required"));
  auto r = uploadArtifactDetailed(*this, ctx, "/api/v1/shares/links/" + pathSegment(linkID) + "/artifacts", up);
  if (!r) return Fail(r.error());
  return r->Artifact.value_or(ShareArtifact{});
}

// Returns as soon as the status and headers are in; the body then flows while the caller reads it.
// The stream holds the reply, whose destructor closes it and joins the worker.
Result<ArtifactStream> Client::DownloadShareArtifact(const Context& ctx, std::string_view shareID,
                                                     std::string_view artifactID, bool inlineView) const {
  const std::string base = baseURL(*this);
  if (base.empty()) return Fail(ErrRemoteServerURLNotConfigured);
  if (str::TrimSpace(shareID).empty() || str::TrimSpace(artifactID).empty()) {
    return Fail(Error("share_id and artifact_id are required"));
  }
  platform::HttpRequest req;
  req.Method = "GET";
  req.URL = base + "/api/v1/shares/" + pathSegment(shareID) + "/artifacts/" + pathSegment(artifactID) + "/download";
  if (inlineView) req.URL += "?inline=1";
  if (!APIKey.empty()) req.Headers.emplace_back("Authorization", "Bearer " + APIKey);
  auto [http, timeout] = transferClient(*this);
  req.Timeout = timeout;

  auto reply = std::make_shared<streamedReply>();
  reply->Start(std::move(http), ctx, std::move(req));
  // Blocks until the head has come or the transfer has failed.
  auto head = reply->Head();
  if (!head) {
    reply->Close();
    return Fail(head.error());
  }
  if (head->Status < 200 || head->Status > 299) {
    std::string body;
    char buf[64 * 1024];
    // A refusal's body is read here for its message. The size asked for shrinks with the room
    // left, so the text never passes kMaxDownloadErrorBody.
    while (body.size() < kMaxDownloadErrorBody) {
      auto n = reply->Read(buf, std::min(sizeof buf, kMaxDownloadErrorBody - body.size()));
      if (!n || *n == 0) break;  // a read error is ignored: the message is what came
      body.append(buf, *n);
    }
    reply->Close();
    return Fail(refusalError(*this, head->Status, body));
  }
  ArtifactStream out;
  out.ContentType = head->Header("Content-Type");
  out.ContentDisposition = head->Header("Content-Disposition");
  int64_t length = -1;
  // A length that is missing, not a number or negative leaves ContentLength at its default.
  if (std::string cl = head->Header("Content-Length"); !cl.empty() && str::ParseInt64(cl, length) && length >= 0) {
    out.ContentLength = length;
  }
  out.FileName = parseDispositionFilename(out.ContentDisposition);
  out.Body = std::move(reply);
  return out;
}

Status Client::DeleteShareArtifact(const Context& ctx, std::string_view shareID, std::string_view artifactID) const {
  // Ids are checked first here; the server address is checked by doJSON, so a blank id is reported
  // ahead of a missing address, the reverse of the uploads.
  if (str::TrimSpace(shareID).empty() || str::TrimSpace(artifactID).empty()) {
    return Fail(Error("share_id and artifact_id are required"));
  }
  return doJSON(ctx, "DELETE", "/api/v1/shares/" + pathSegment(shareID) + "/artifacts/" + pathSegment(artifactID), {},
                nullptr, nullptr);
}

Status Client::DeleteShareLinkArtifact(const Context& ctx, std::string_view linkID,
                                       std::string_view artifactID) const {
  if (str::TrimSpace(linkID).empty() || str::TrimSpace(artifactID).empty()) {
    return Fail(Error("link_id and artifact_id are required"));
  }
  return doJSON(ctx, "DELETE", "/api/v1/shares/links/" + pathSegment(linkID) + "/artifacts/" + pathSegment(artifactID),
                {}, nullptr, nullptr);
}

}  // namespace tl::remote
