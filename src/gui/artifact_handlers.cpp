// The artifact area of the local API: raw and from-path uploads to a relay or a share link,
// deletions, the download proxy and the local candidates of relayed sessions. Transfers stream
// end to end: a raw upload hands the request body on as it arrives, a from-path upload hands on
// the file it opened, and a download copies the server's body into the reply, so no artifact
// is held whole in memory.
#include <array>

#include "base/strings.h"
#include "gui/assistant_manager.h"
#include "gui/remote_errors.h"
#include "gui/server.h"
#include "platform/fs.h"
#include "relay/discovery.h"
#include "relay/mcp_prompt.h"
#include "relay/mime.h"
#include "relay/paths.h"

namespace tl::gui {

namespace {

constexpr size_t kTransferPiece = size_t{64} << 10;

// Passes at most 50 MiB of a raw upload on; the first byte past the limit stops the transfer
// with errArtifactTooLarge. The request body arrives in pieces, so `rem` counts what may still
// go through.
struct limitArtifactReader {
  int64_t rem = relay::kMaxArtifactBytes;
  bool tooLarge = false;
  bool writeFailed = false;
  // False once the transfer must stop.
  bool Feed(std::string_view piece, const platform::BodyWriter& write) {
    if (piece.empty()) return true;
    if (int64_t(piece.size()) > rem) {
      tooLarge = true;
      return false;
    }
    rem -= int64_t(piece.size());
    if (!write(piece)) {
      writeFailed = true;
      return false;
    }
    return true;
  }
};

std::string firstTrimmed(const Request& req, std::string_view name) {
  return std::string(str::TrimSpace(req.QueryValue(name)));
}

int64_t roundNumberOf(const Request& req) {
  int64_t v = 0;
  if (!str::ParseInt64(str::TrimSpace(req.QueryValue("round_number")), v)) return 0;
  return v;
}

// The request's declared length; -1 when it declares none.
int64_t declaredLength(const Request& req) {
  std::string raw = req.Header("Content-Length");
  int64_t v = -1;
  if (raw.empty() || !str::ParseInt64(str::TrimSpace(raw), v) || v < 0) return -1;
  return v;
}

bool isTooLarge(const Error& e) { return e.Is(errArtifactTooLarge) || str::Contains(e.message(), errArtifactTooLarge.message); }

// --- Download headers ---------------------------------------------------------------------------

bool hasLineBreak(std::string_view v) { return v.find_first_of("\r\n") != std::string_view::npos; }

std::string mediaTypeOf(std::string_view contentType) {
  std::string_view t = contentType;
  if (size_t semi = t.find(';'); semi != std::string_view::npos) t = t.substr(0, semi);
  return str::ToLowerASCII(str::TrimSpace(t));
}

// Types a browser would run as a document or a script in the Control Center's origin.
bool isActiveType(std::string_view media) {
  return media == "text/html" || media == "application/xhtml+xml" || media == "image/svg+xml" ||
         str::Contains(media, "xml") || str::Contains(media, "javascript") || str::Contains(media, "ecmascript") ||
         media == "text/jscript";
}

bool isInlineImage(std::string_view media) {
  return media == "image/png" || media == "image/jpeg" || media == "image/gif" || media == "image/webp";
}

std::string percentEncodeUTF8(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~') {
      out.push_back(char(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

}  // namespace

std::string cleanDownloadFileName(std::string_view upstream) {
  std::string name = str::ToValidUTF8(upstream);
  if (size_t sep = name.find_last_of("/\\"); sep != std::string::npos) name = name.substr(sep + 1);
  std::string out;
  for (unsigned char c : name) {
    if (c < 0x20 || c == 0x7F || c == '"' || c == '\\') continue;
    out.push_back(char(c));
  }
  out = std::string(str::TrimSpace(out));
  if (out.empty() || out == "." || out == "..") return "artifact";
  return out;
}

std::string downloadDisposition(bool inlineView, std::string_view fileName) {
  std::string name = cleanDownloadFileName(fileName);
  std::string out = inlineView ? "inline" : "attachment";
  bool ascii = true;
  for (unsigned char c : name) ascii = ascii && c < 0x80;
  if (ascii) return out + "; filename=\"" + name + "\"";
  std::string fallback;
  for (unsigned char c : name) fallback.push_back(c < 0x80 ? char(c) : '_');
  return out + "; filename=\"" + fallback + "\"; filename*=UTF-8''" + percentEncodeUTF8(name);
}

std::string downloadContentType(std::string_view upstream) {
  std::string t(str::TrimSpace(upstream));
  if (t.empty() || hasLineBreak(t)) return "application/octet-stream";
  std::string media = mediaTypeOf(t);
  if (media.empty() || isActiveType(media)) return "application/octet-stream";
  return t;
}

void Server::registerArtifactRoutes(Router& mux) {
  RouteOptions streamed;
  streamed.StreamBody = true;
  mux.Handle("/api/local/remote/shares/artifacts", [this](const Request& r) { return handleRemoteShareArtifacts(r); },
             streamed);
  mux.Handle("/api/local/remote/share-links/artifacts",
             [this](const Request& r) { return handleRemoteShareLinkArtifacts(r); }, streamed);
  mux.Handle("/api/local/remote/shares/artifacts/from-path",
             [this](const Request& r) { return handleRemoteShareArtifactFromPath(r); });
  mux.Handle("/api/local/remote/share-links/artifacts/from-path",
             [this](const Request& r) { return handleRemoteShareLinkArtifactFromPath(r); });
  mux.Handle("/api/local/remote/shares/artifacts/download",
             [this](const Request& r) { return handleRemoteShareArtifactDownload(r); });
  mux.Handle("/api/local/sessions/artifacts", [this](const Request& r) { return handleLocalSessionArtifacts(r); });
}

std::string Server::artifactDataHome() const {
  if (assistant && !assistant->dataHome().empty()) return assistant->dataHome();
  return homeDir;
}

// The raw body of an upload, or the reply that refuses it. Checks run in order: owner id, file
// name, declared length; then the body goes to `upload` through the 50 MiB limit.
Reply Server::rawArtifactUpload(const Request& req, std::string_view idParam, const artifactUploadFunc& upload,
                                const std::function<Reply(const remote::UploadShareArtifactResult&)>& ok) {
  std::string ownerID = firstTrimmed(req, idParam);
  if (ownerID.empty()) return writeError(400, std::string(idParam) + " is required");
  std::string fileName = firstTrimmed(req, "filename");
  if (fileName.empty()) fileName = std::string(str::TrimSpace(req.Header("X-Artifact-Filename")));
  if (fileName.empty()) return writeError(400, "filename is required");
  const int64_t declared = declaredLength(req);
  if (declared > relay::kMaxArtifactBytes) return writeError(413, "artifact exceeds 50MB limit");
  std::string mime = firstTrimmed(req, "mime_type");
  if (mime.empty()) mime = std::string(str::TrimSpace(req.Header("Content-Type")));

  limitArtifactReader limiter;
  remote::ArtifactUpload up;
  up.FileName = fileName;
  up.MimeType = mime;
  up.Size = declared;
  up.Stage = firstTrimmed(req, "stage");
  up.Note = firstTrimmed(req, "note");
  up.RoundNumber = roundNumberOf(req);
  up.Body = [&req, &limiter](const platform::BodyWriter& write) -> Status {
    Status st{};
    if (req.BodyStream) {
      st = req.BodyStream([&](std::string_view piece) { return limiter.Feed(piece, write); });
    } else {
      // A request handed over whole (tests through the route table): the same limit applies.
      std::string_view body = req.Body;
      while (!body.empty()) {
        std::string_view piece = body.substr(0, kTransferPiece);
        body.remove_prefix(piece.size());
        if (!limiter.Feed(piece, write)) break;
      }
    }
    if (limiter.tooLarge) return Fail(errArtifactTooLarge);
    if (limiter.writeFailed) return Fail(Error("send artifact: connection failed"));
    return st;
  };
  auto res = upload(ownerID, up);
  if (limiter.tooLarge || (!res && isTooLarge(res.error()))) return writeError(413, "artifact exceeds 50MB limit");
  if (!res) return writeRemoteError(res.error());
  return ok(*res);
}

Reply Server::handleArtifactUploadAndDelete(const Request& req, std::string_view idParam,
                                            const artifactUploadFunc& upload, const artifactDeleteFunc& del) {
  if (req.Method == "POST") {
    return rawArtifactUpload(req, idParam, upload, [](const remote::UploadShareArtifactResult& r) {
      json::Value out = json::Value::object();
      out["ok"] = true;
      out["artifact"] = r.Artifact ? remote::ToJSON(*r.Artifact) : json::Value(nullptr);
      return writeJSON(201, out);
    });
  }
  if (req.Method == "DELETE") {
    std::string ownerID = firstTrimmed(req, idParam), artifactID = firstTrimmed(req, "artifact_id");
    if (ownerID.empty() || artifactID.empty()) {
      return writeError(400, std::string(idParam) + " and artifact_id are required");
    }
    if (Status st = del(ownerID, artifactID); !st) return writeRemoteError(st.error());
    json::Value out = json::Value::object();
    out["ok"] = true;
    out["deleted"] = true;
    out["artifact_id"] = artifactID;
    return writeJSON(200, out);
  }
  return methodNotAllowed();
}

Reply Server::handleRemoteShareArtifacts(const Request& req) {
  auto client = remoteClient();
  if (!client) return writeRemoteError(client.error());
  const remote::Client& c = *client;
  auto detailed = [&](const std::string& id, const remote::ArtifactUpload& up) {
    return c.UploadShareArtifactDetailed(req.Ctx, id, up);
  };
  if (req.Method == "POST") {
    return rawArtifactUpload(req, "share_id", detailed, [&](const remote::UploadShareArtifactResult& r) {
      return artifactUploadReply(r, c.ServerURL);
    });
  }
  return handleArtifactUploadAndDelete(req, "share_id", detailed, [&](const std::string& id, const std::string& a) {
    return c.DeleteShareArtifact(req.Ctx, id, a);
  });
}

Reply Server::handleRemoteShareLinkArtifacts(const Request& req) {
  auto client = remoteClient();
  if (!client) return writeRemoteError(client.error());
  const remote::Client& c = *client;
  return handleArtifactUploadAndDelete(
      req, "link_id",
      [&](const std::string& id, const remote::ArtifactUpload& up) -> Result<remote::UploadShareArtifactResult> {
        auto a = c.UploadShareLinkArtifact(req.Ctx, id, up);
        if (!a) return Fail(a.error());
        remote::UploadShareArtifactResult r;
        r.Artifact = *a;
        return r;
      },
      [&](const std::string& id, const std::string& a) { return c.DeleteShareLinkArtifact(req.Ctx, id, a); });
}

Reply Server::artifactUploadReply(const remote::UploadShareArtifactResult& r, std::string_view serverURL) {
  json::Value out = json::Value::object();
  out["ok"] = true;
  out["artifact"] = r.Artifact ? remote::ToJSON(*r.Artifact) : json::Value(nullptr);
  if (!str::TrimSpace(r.MCPPrompt).empty()) out["mcp_prompt"] = relay::enrichShareMCPPrompt(r.MCPPrompt, serverURL);
  return writeJSON(201, out);
}

// --- Uploads from a local path ------------------------------------------------------------------

Reply Server::artifactFromPath(const Request& req, std::string_view idParam, bool detailed) {
  if (req.Method != "POST") return methodNotAllowed();
  auto client = remoteClient();
  if (!client) return writeRemoteError(client.error());
  std::string ownerID, path, fileName, stage, note;
  int64_t roundNumber = 0;
  if (!decodeJSONBody(req, {{idParam, &ownerID},
                            {"path", &path},
                            {"filename", &fileName},
                            {"stage", &stage},
                            {"note", &note},
                            {"round_number", &roundNumber}})) {
    return writeError(400, "invalid JSON body");
  }
  ownerID = std::string(str::TrimSpace(ownerID));
  if (ownerID.empty()) return writeError(400, std::string(idParam) + " is required");
  relay::ValidatedArtifactFile file = relay::openValidatedArtifactFile(path, artifactDataHome());
  if (!file.File) return writeError(file.Status, file.Message);

  remote::ArtifactUpload up;
  up.FileName = std::string(str::TrimSpace(fileName));
  if (up.FileName.empty()) up.FileName = platform::BaseName(file.CleanPath);
  // The type of the file that was checked and opened, not of the name that led to it.
  up.MimeType = relay::detectArtifactMimeType(file.RealPath);
  up.Size = file.Size;
  up.Stage = std::string(str::TrimSpace(stage));
  up.Note = std::string(str::TrimSpace(note));
  up.RoundNumber = roundNumber;
  platform::OpenedFile* opened = file.File.get();
  const int64_t size = file.Size;
  up.Body = [opened, size](const platform::BodyWriter& write) -> Status {
    std::string buf(kTransferPiece, '\0');
    int64_t left = size;  // never more than was declared, should the file grow meanwhile
    while (left > 0) {
      auto n = opened->Read(buf.data(), size_t(std::min<int64_t>(left, int64_t(buf.size()))));
      if (!n) return Fail(n.error());
      if (*n == 0) break;
      left -= int64_t(*n);
      if (!write(std::string_view(buf.data(), *n))) return Fail(Error("send artifact: connection failed"));
    }
    return {};
  };
  if (detailed) {
    auto res = client->UploadShareArtifactDetailed(req.Ctx, ownerID, up);
    if (!res) return writeRemoteError(res.error());
    return artifactUploadReply(*res, client->ServerURL);
  }
  auto res = client->UploadShareLinkArtifact(req.Ctx, ownerID, up);
  if (!res) return writeRemoteError(res.error());
  json::Value out = json::Value::object();
  out["ok"] = true;
  out["artifact"] = remote::ToJSON(*res);
  return writeJSON(201, out);
}

Reply Server::handleRemoteShareArtifactFromPath(const Request& req) { return artifactFromPath(req, "share_id", true); }

Reply Server::handleRemoteShareLinkArtifactFromPath(const Request& req) {
  return artifactFromPath(req, "link_id", false);
}

// --- Download -----------------------------------------------------------------------------------

Reply Server::handleRemoteShareArtifactDownload(const Request& req) {
  if (req.Method != "GET") return methodNotAllowed();
  auto client = remoteClient();
  if (!client) return writeRemoteError(client.error());
  std::string shareID = firstTrimmed(req, "share_id"), artifactID = firstTrimmed(req, "artifact_id");
  if (shareID.empty() || artifactID.empty()) return writeError(400, "share_id and artifact_id are required");
  const std::string rawInline = req.QueryValue("inline");
  const bool inlineView = rawInline == "1" || str::EqualFold(str::TrimSpace(rawInline), "true");
  auto stream = client->DownloadShareArtifact(req.Ctx, shareID, artifactID, inlineView);
  if (!stream) return writeRemoteError(stream.error());

  // The page opens this address with the local token in it: nothing downloaded may run as a
  // document of this origin. Only plain images are shown in place; everything else is a file
  // to save, in a sandbox, with types that would run script replaced.
  const std::string type = downloadContentType(stream->ContentType);
  const bool showInline = inlineView && isInlineImage(mediaTypeOf(type));
  Reply reply;
  reply.Status = 200;
  reply.SetHeader("X-Content-Type-Options", "nosniff");
  reply.SetHeader("Content-Type", type);
  reply.SetHeader("Content-Disposition", downloadDisposition(showInline, stream->FileName));
  reply.SetHeader("Content-Security-Policy", "sandbox; default-src 'none'");
  reply.SetHeader("Referrer-Policy", "no-referrer");
  reply.SetHeader("Cache-Control", "no-store");
  reply.StreamLength = stream->ContentLength >= 0 ? stream->ContentLength : -1;
  // The body is closed when the last holder lets go, whether the copy ran or not.
  struct Closer {
    std::shared_ptr<remote::BodyReader> body;
    ~Closer() {
      if (body) body->Close();
    }
  };
  auto closer = std::make_shared<Closer>();
  closer->body = stream->Body;
  reply.Stream = [closer](StreamWriter& w) {
    std::string buf(kTransferPiece, '\0');
    for (;;) {
      auto n = closer->body->Read(buf.data(), buf.size());
      if (!n || *n == 0) break;
      if (!w.Write(std::string_view(buf.data(), *n))) break;
    }
    closer->body->Close();
  };
  return reply;
}

// --- Local candidates ---------------------------------------------------------------------------

Reply Server::handleLocalSessionArtifacts(const Request& req) {
  if (req.Method != "POST") return methodNotAllowed();
  std::string sessionID, workspacePath;
  std::vector<std::string> sessionIDs, filesTouched;
  if (!decodeJSONBody(req, {{"session_id", &sessionID},
                            {"session_ids", &sessionIDs},
                            {"workspace_path", &workspacePath},
                            {"files_touched", &filesTouched}})) {
    return writeError(400, "invalid JSON body");
  }
  relay::artifactDiscoveryOptions o;
  if (std::string id(str::TrimSpace(sessionID)); !id.empty()) o.SessionIDs.push_back(id);
  o.SessionIDs.insert(o.SessionIDs.end(), sessionIDs.begin(), sessionIDs.end());
  o.HomeDir = artifactDataHome();
  o.UserHome = userHome;
  o.Config = config::LoadFrom(homeDir).config;
  o.Now = now;
  o.WorkspacePath = workspacePath;
  o.FilesTouched = filesTouched;
  auto client = remoteClient();
  if (client) o.Client = &*client;
  const Context ctx = req.Ctx;
  o.Scan = [this, ctx](const sync::ScanOptions& so) { return runScanSingleflight(ctx, so); };
  return writeJSON(200, relay::ToJSON(relay::discoverSessionLocalArtifacts(req.Ctx, o)));
}

}  // namespace tl::gui
