#include "uploader/uploader.h"

#include <string>

#include "base/json.h"
#include "base/strings.h"

namespace tl::uploader {
namespace {

// Blanks around and every trailing "/" (also "/ /"-like leftovers) removed.
std::string NormalizeServerURL(std::string_view url) {
  std::string_view s = url;
  for (;;) {
    std::string_view next = str::TrimRight(str::TrimSpace(s), "/");
    if (next.size() == s.size()) break;
    s = next;
  }
  return std::string(s);
}

std::shared_ptr<const platform::HttpClient> DefaultHTTPClient() {
  platform::HttpClientOptions opts;
  opts.Timeout = kRequestTimeout;
  return std::make_shared<const platform::HttpClient>(std::move(opts));
}

}  // namespace

Client NewClient(const config::Config& cfg) {
  Client c;
  c.ServerURL = NormalizeServerURL(cfg.ServerURL);
  c.APIKey = std::string(str::TrimSpace(cfg.APIKey));
  c.HTTPClient = DefaultHTTPClient();
  c.BatchSize = kDefaultBatchSize;
  return c;
}

Status Client::UploadBatch(const Context& ctx, const std::vector<model::Event>& events) const {
  if (events.empty()) return {};
  const std::string base = NormalizeServerURL(ServerURL);
  if (base.empty()) return Fail(ErrServerURLNotConfigured);

  model::BatchRequest batch;
  batch.Events = events;
  platform::HttpRequest req;
  req.Method = "POST";
  req.URL = base + kBatchPath;
  req.Headers.emplace_back("Content-Type", "application/json");
  if (!APIKey.empty()) req.Headers.emplace_back("Authorization", "Bearer " + APIKey);
  req.Body = json::Marshal(model::ToJSON(batch));
  req.MaxBody = kMaxErrorBody;

  auto http = HTTPClient ? HTTPClient : DefaultHTTPClient();
  auto resp = http->Do(ctx, req);
  if (!resp) return Fail(resp.error());
  if (resp->Status >= 200 && resp->Status <= 299) return {};

  std::string text(str::TrimSpace(resp->Body));
  // A server that echoes the credentials back must not get them into our messages.
  if (!APIKey.empty()) text = str::ReplaceAll(text, APIKey, "[REDACTED]");
  return Fail(Errorf("upload failed: status {}: {}", resp->Status, text));
}

namespace {

// One upload under the flush lock; `drained` tells that it ended on an empty listing.
FlushResult FlushUnderLock(const Context& ctx, const queue::Queue& q, const Client& client, bool& drained) {
  drained = false;
  FlushResult r;
  auto lock = q.TryLock();
  if (!lock) {
    r.Err = lock.error();
    return r;
  }
  if (!lock->Acquired()) {
    r.Busy = true;
    return r;
  }
  // What a hook stopped before its rename left in a slot joins the queue before it is read,
  // and the slots the hooks used are made again (here, off any hook's wait); those used while
  // an upload runs are made again at its end.
  q.TendSlots();
  const size_t batch_size = static_cast<size_t>(client.BatchSize > 0 ? client.BatchSize : kDefaultBatchSize);
  // Under steady load the re-listing always meets the deadline somewhere; cut in the middle of
  // a request it would abandon a batch the server may have accepted, and send it again next
  // time. So a batch after the first starts only while the time left covers the request's own
  // time-out, and a started request runs to its end (that time-out bounds it): the deadline
  // ends the flush between batches.
  std::chrono::milliseconds request_time = client.HTTPClient ? client.HTTPClient->Options().Timeout
                                                              : std::chrono::milliseconds(0);
  if (request_time <= std::chrono::milliseconds(0)) request_time = kRequestTimeout;
  bool started = false;
  if (NormalizeServerURL(client.ServerURL).empty()) {
    // Nothing can be sent: the report needs only how many files wait, so none is read (the
    // hook's detached flush lands here on every call of a user without a server, whatever the
    // queue has grown to), and none is touched.
    auto waiting = q.Count();
    if (!waiting) {
      r.Err = waiting.error();
      return r;
    }
    if (*waiting > 0) {
      r.Err = Error(ErrServerURLNotConfigured);
      r.Remaining = *waiting;
    }
    return r;
  }

  struct TendAtEnd {
    const queue::Queue& q;
    ~TendAtEnd() { q.TendSlots(); }
  } tend_at_end{q};
  // Events queued while a pass runs belong to this flush too: a hook whose own flush found
  // the lock busy relies on it. So list again after each pass until nothing is left.
  for (bool first_pass = true;; first_pass = false) {
    auto items = q.List();
    if (!items) {
      r.Err = items.error();
      r.Remaining = 0;
      return r;
    }
    const size_t listed = items->size();
    if (listed == 0) {
      r.Remaining = 0;
      drained = true;
      return r;
    }
    if (!first_pass && ctx.Done()) {
      // Out of time between passes: what came in late waits for the next flush.
      r.Remaining = static_cast<int>(listed);
      return r;
    }
    size_t sent_here = 0;
    while (sent_here < listed) {
      if (ctx.Done() || (started && ctx.Remaining() < request_time)) {
        r.Remaining = static_cast<int>(listed - sent_here);
        return r;
      }
      started = true;
      const size_t n = std::min(batch_size, listed - sent_here);
      std::vector<model::Event> events;
      std::vector<std::string> paths;
      events.reserve(n);
      paths.reserve(n);
      for (size_t i = sent_here; i < sent_here + n; ++i) {
        events.push_back(std::move((*items)[i].Event));
        paths.push_back((*items)[i].Path);
      }
      if (auto st = client.UploadBatch(Context::Background(), events); !st) {
        r.Err = st.error();
        r.Remaining = static_cast<int>(listed - sent_here);
        return r;
      }
      if (auto st = q.Remove(paths); !st) {
        // Accepted but still on disk: counted as remaining and sent again by a later flush.
        r.Err = st.error();
        r.Remaining = static_cast<int>(listed - sent_here);
        return r;
      }
      sent_here += n;
      r.Sent += static_cast<int>(n);
    }
  }
}

}  // namespace

FlushResult FlushQueue(const Context& ctx, const queue::Queue& q, const Client& client) {
  FlushResult total;
  for (bool first = true;; first = false) {
    bool drained = false;
    FlushResult r = FlushUnderLock(ctx, q, client, drained);
    if (r.Busy) return first ? r : total;  // what is queued now is the other upload's
    total.Sent += r.Sent;
    total.Remaining = r.Remaining;
    total.Err = std::move(r.Err);
    // An event named between the last listing and the lock's release (its own flush found the
    // lock busy and left at once), or one the closing tend moved out of a slot, is this
    // flush's too: the queue is looked at once more after the lock was let go.
    if (!drained || total.Err || ctx.Done()) return total;
    // Again only after a look that sent something: a name no listing can read (counted, never
    // listed) must not keep the upload turning.
    if (!first && r.Sent == 0) return total;
    auto waiting = q.Count();
    if (!waiting || *waiting == 0) return total;
  }
}

}  // namespace tl::uploader
