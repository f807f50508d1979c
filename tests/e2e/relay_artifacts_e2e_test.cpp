// A raw artifact upload through the built desktop process: 50 MiB sent chunked reaches the
// reporting server whole, one byte more is refused, and the process never holds the upload in
// memory (its peak resident size barely moves).
#ifdef __linux__
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <future>

#include "base/strings.h"
#include "e2e.h"
#include "platform/http_client.h"
#include "testutil/fake_reporting.h"
#include "testutil/fake_server.h"

namespace tl::e2e {
namespace {

constexpr int64_t kLimit = 52428800;

// A size line of a process's /proc status in KiB ("VmHWM", "VmRSS"); -1 when unreadable.
int64_t StatusKiB(int64_t pid, const std::string& key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with(key + ":")) {
      int64_t v = -1;
      auto fields = str::Fields(std::string_view(line).substr(key.size() + 1));
      if (!fields.empty() && str::ParseInt64(fields[0], v)) return v;
    }
  }
  return -1;
}
int64_t PeakResidentKiB(int64_t pid) { return StatusKiB(pid, "VmHWM"); }

// Starts a new peak at the present resident size ("5" to clear_refs, Linux 4.0 and later), so
// what an earlier step of the process used (its first-run copy of the executable) does not hide
// the transfer's own peak. False when the kernel does not offer it.
bool ResetPeak(int64_t pid) {
  std::ofstream out("/proc/" + std::to_string(pid) + "/clear_refs");
  out << "5";
  out.flush();
  return bool(out);
}

class RelayArtifactsE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    testutil::ServeArtifacts(fake_, "sh-1", "ln-1", "art-1");
    homes_.data.Write("config.json",
                      json::MarshalIndent(json::Value{{"server_url", fake_.URL()}, {"api_key", "tlk-e2e-key"}}) + "\n");
    platform::RunSpec spec;
    spec.program = testutil::BinaryPath();
    spec.args = {"--headless"};
    spec.env = homes_.Env();
    spec.env["PATH"] = "/usr/bin:/bin";
    spec.timeout = std::chrono::seconds(300);
    auto [ctx, cancel] = Context::WithCancel(Context::Background());
    cancel_ = cancel;
    run_ = std::async(std::launch::async, [spec, ctx = ctx] {
      auto r = platform::Run(spec, ctx);
      return r ? *r : platform::RunResult{};
    });
    ASSERT_TRUE(Eventually(
        [&] {
          auto text = platform::ReadFile(homes_.data.Path("gui.json"));
          if (!text) return false;
          auto p = json::Parse(*text);
          if (!p || !p->is_object() || !p->contains("url")) return false;
          gui_ = *p;
          return true;
        },
        std::chrono::seconds(120)));
  }
  void TearDown() override {
    if (gui_.is_object()) ::kill(static_cast<pid_t>(gui_["pid"].get<int64_t>()), SIGTERM);
    if (run_.valid() && run_.wait_for(std::chrono::seconds(15)) != std::future_status::ready) cancel_();
    if (run_.valid()) run_.wait();
  }

  // POSTs `size` pattern bytes made while sending, chunked unless `declared` is not negative.
  platform::HttpResponse Upload(const std::string& query, int64_t size, int64_t declared = -1) {
    platform::HttpClient client;
    platform::HttpRequest req;
    req.Method = "POST";
    req.URL = gui_["url"].get<std::string>() + "/api/local/remote/shares/artifacts" + query;
    req.Headers = {{"X-Local-Token", gui_["token"].get<std::string>()}, {"Content-Type", "application/octet-stream"}};
    req.BodyLength = declared;
    req.BodyStream = [size](const platform::BodyWriter& write) -> Status {
      std::string buf(size_t{1} << 20, '\0');
      for (int64_t sent = 0; sent < size;) {
        size_t n = size_t(std::min<int64_t>(int64_t(buf.size()), size - sent));
        for (size_t i = 0; i < n; ++i) buf[i] = testutil::PatternByte(sent + int64_t(i));
        if (!write(std::string_view(buf.data(), n))) return {};  // the server has answered already
        sent += int64_t(n);
      }
      return {};
    };
    req.Timeout = std::chrono::seconds(120);
    auto r = client.Do(Context::Background(), req);
    EXPECT_TRUE(r) << (r ? "" : r.error().message());
    return r ? *r : platform::HttpResponse{};
  }
  int64_t Pid() const { return gui_["pid"].get<int64_t>(); }

  Homes homes_;
  testutil::FakeServer fake_;
  json::Value gui_;
  Context::CancelFunc cancel_;
  std::future<platform::RunResult> run_;
};

TEST_F(RelayArtifactsE2E, FiftyMebibytesStreamThroughWithoutBeingHeld) {
  // A small upload first, so the memory measured next is that of the transfer alone.
  ASSERT_EQ(Upload("?share_id=sh-1&filename=warm.bin", 4096).Status, 201);
  // The first start copies the executable into the data home, which takes far more memory for
  // a while; the peak is reset once the process has settled (a few quiet samples in a row).
  int quiet = 0;
  (void)Eventually(
      [&] {
        int64_t rss = StatusKiB(Pid(), "VmRSS");
        quiet = rss > 0 && rss < 96 * 1024 ? quiet + 1 : 0;
        return quiet >= 50;  // 2.5 s
      },
      std::chrono::seconds(60));
  ASSERT_TRUE(ResetPeak(Pid()));
  const int64_t before = PeakResidentKiB(Pid());
  ASSERT_GT(before, 0);

  auto ok = Upload("?share_id=sh-1&filename=big.bin", kLimit);
  ASSERT_EQ(ok.Status, 201) << ok.Body;
  auto uploads = fake_.RequestsTo("POST", "/api/v1/shares/sh-1/artifacts");
  ASSERT_EQ(uploads.size(), 2u);
  EXPECT_EQ(uploads[1].BodySize, kLimit);
  const int64_t after = PeakResidentKiB(Pid());
  // The sanitizer build keeps freed memory in quarantine; there the figure says nothing.
#if !defined(__SANITIZE_ADDRESS__)
  EXPECT_LT(after - before, 32 * 1024) << "VmHWM " << before << " KiB -> " << after << " KiB";
#endif
  std::cout << "desktop VmHWM during a 50 MiB upload: " << before << " KiB -> " << after << " KiB\n";

  auto over = Upload("?share_id=sh-1&filename=over.bin", kLimit + 1);
  EXPECT_EQ(over.Status, 413);
  EXPECT_EQ(over.Body, "{\"error\":\"artifact exceeds 50MB limit\"}\n");

  // A declared length over the limit: refused before anything goes upstream, and a missing
  // file name is reported first.
  fake_.ClearRequests();
  auto declared = Upload("?share_id=sh-1&filename=big.bin", kLimit + 1, kLimit + 1);
  EXPECT_EQ(declared.Status, 413);
  auto unnamed = Upload("?share_id=sh-1", kLimit + 1, kLimit + 1);
  EXPECT_EQ(unnamed.Status, 400);
  EXPECT_EQ(unnamed.Body, "{\"error\":\"filename is required\"}\n");
  // Neither reached the server. The upload cut off above (its own file name) may still land in
  // the fake's record after the clear.
  for (const auto& r : fake_.Requests()) EXPECT_NE(r.Query.find("filename=over.bin"), std::string::npos) << r.Query;
  // The connection and the process are still well.
  EXPECT_EQ(Upload("?share_id=sh-1&filename=after.bin", 10).Status, 201);
}

}  // namespace
}  // namespace tl::e2e
#endif
