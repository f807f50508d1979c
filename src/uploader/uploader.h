// The batch uploader: the only code that sends events to the reporting server. One flush
// holds the flush lock, sends the queue in batches in queue order and deletes each batch's
// files once the server has accepted it; a failed batch ends the flush and leaves it and
// everything after it queued for the next one.
#pragma once

#include <memory>
#include <optional>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "config/config.h"
#include "model/event.h"
#include "platform/http_client.h"
#include "queue/queue.h"

namespace tl::uploader {

inline constexpr ErrorCode ErrServerURLNotConfigured{"server_url is not configured"};

inline constexpr const char* kBatchPath = "/api/v1/events/batch";
inline constexpr int kDefaultBatchSize = 50;
inline constexpr std::chrono::seconds kRequestTimeout{10};
// Bytes of a refusing server's reply kept for the error message.
inline constexpr size_t kMaxErrorBody = 4096;

struct Client {
  std::string ServerURL;  // trimmed of blanks and of every trailing "/"
  std::string APIKey;     // trimmed; empty: no Authorization header
  std::shared_ptr<const platform::HttpClient> HTTPClient;  // null: a new one with a 10 s time-out
  int BatchSize = kDefaultBatchSize;                        // not positive: 50

  // POSTs the events as one batch. An empty list sends nothing.
  Status UploadBatch(const Context& ctx, const std::vector<model::Event>& events) const;
};

Client NewClient(const config::Config& cfg);

struct FlushResult {
  int Sent = 0;       // events the server accepted during this flush
  int Remaining = 0;  // queued events this flush did not remove
  bool Busy = false;  // another upload held the flush lock: nothing was done
  std::optional<Error> Err;
};

// Uploads the queue under the flush lock. After a pass it lists the queue again and goes on
// while events keep arriving, so nothing queued by a flush that found the lock busy is left
// behind; it stops when the queue is empty, a batch fails or the context ends. Ended on an
// empty queue, it looks once more after letting the lock go and flushes again what came in
// meanwhile (unless another upload took the lock: then that one has it).
FlushResult FlushQueue(const Context& ctx, const queue::Queue& q, const Client& client);

}  // namespace tl::uploader
