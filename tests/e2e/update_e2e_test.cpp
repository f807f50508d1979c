// Self-update end to end: the built program, copied into an install folder of its own and
// started from there, finds a newer build on a fake reporting server, rebuilds or downloads it,
// verifies it against the signed manifest, replaces itself and starts again.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>

#include <atomic>
#include <filesystem>
#include <mutex>

#include "base/crypto.h"
#include "e2e.h"
#include "platform/http_client.h"
#include "testutil/fake_server.h"
#include "testutil/patch_writer.h"
#include "testutil/release_server.h"

namespace tl::e2e {
namespace {

// Makes two programs, the present one and a next one with extra bytes at its end, and has an
// installed copy of the first replace itself with the second. The tests sign a manifest with the
// key beside the built binary, then serve its files as signed or with one of them changed: the
// patch, the full build or the manifest. Start must come before the calls, since it reads pid,
// address and token from gui.json. Progress is collected by Events on a second thread, opened
// before the update is applied.
std::string keyPath() {
  return platform::JoinPath(platform::DirName(testutil::BinaryPath()), "update-test-key.pem");
}

// A child that has ended is reaped here, so that it does not linger as a zombie that kill(0)
// still finds.
bool alive(int64_t pid) {
  // Zero and negative numbers would address process groups in waitpid and kill, not one process.
  if (pid <= 0) return false;
  int status = 0;
  // With WNOHANG the call returns the pid only for a child that has ended. It gives 0 for one
  // still running and -1 for a process that is not a child of this one, and then the kill below
  // decides.
  if (::waitpid(static_cast<pid_t>(pid), &status, WNOHANG) == static_cast<pid_t>(pid)) return false;
  return ::kill(static_cast<pid_t>(pid), 0) == 0;
}

// Collects one event stream's text on a thread of its own.
class Events {
 public:
  Events(const std::string& url) {
    auto [ctx, cancel] = Context::WithCancel(Context::Background());
    cancel_ = cancel;
    // Started in the constructor's body, when the mutex and the text it uses already exist. The
    // thread holds its own copy of the context, which the destructor cancels.
    thread_ = std::thread([this, url, ctx = ctx] {
      platform::HttpRequest req;
      req.URL = url;
      req.OnBody = [this](std::string_view piece) {
        std::lock_guard lock(mu_);
        text_ += piece;
        return true;
      };
      (void)platform::HttpClient().Do(ctx, req);
    });
  }
  ~Events() {
    // Cancel comes before join: the stream stays open as long as the server keeps it, and join
    // alone would wait for that.
    cancel_();
    thread_.join();
  }
  std::string Text() {
    // The thread may be appending at this moment; the caller gets a copy and can search it without
    // the lock.
    std::lock_guard lock(mu_);
    return text_;
  }
  // The payloads of "app_update_progress", in order.
  std::vector<json::Value> Progress() {
    std::vector<json::Value> out;
    std::string t = Text();
    for (size_t at = t.find("event: app_update_progress\ndata: "); at != std::string::npos;
         at = t.find("event: app_update_progress\ndata: ", at + 1)) {
      // 33 is the length of the marker: 26 characters for the event line, 1 for its line break and
      // 6 for "data: ". The payload runs from there to the next line break.
      size_t start = at + 33, end = t.find('\n', start);
      // The last event may have arrived only in part; it is left out now and found by a later
      // call.
      if (end == std::string::npos) break;
      if (auto v = json::Parse(t.substr(start, end - start))) out.push_back(*v);
    }
    return out;
  }

 private:
  std::mutex mu_;
  std::string text_;
  Context::CancelFunc cancel_;
  std::thread thread_;
};

class SelfUpdate : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip here leaves out the test body, but TearDown still runs, so it has to cope with
    // nothing having been started.
    if (!platform::Exists(keyPath())) GTEST_SKIP() << "the build has no update test key (scripts/test.sh makes one)";
    key = std::make_unique<testutil::Ed25519Key>(testutil::Ed25519Key::FromPEMFile(keyPath()));
    auto bytes = platform::ReadFile(testutil::BinaryPath());
    ASSERT_TRUE(bytes.has_value());
    current = *bytes;
    // Looks in the program's own bytes for the message that a build without the desktop carries.
    if (current.find("the desktop application is not available in this build") != std::string::npos) {
      GTEST_SKIP() << "this build has no desktop runner to update";
    }
    // The same program with bytes appended: it runs the same, its hash differs.
    next = current + crypto::RandomBytes(4096);
    // The program replaces its own file, so it runs from a copy and the built binary stays as it
    // was for the other tests.
    exe = install.Path("trace-loom-gui");
    ASSERT_TRUE(platform::WriteFile(exe, current, 0755).has_value());
    homes.data.Write("config.json", "{\"server_url\": \"" + fake.URL() + "\"}\n");
    // The recording browser: every opener the program may look for writes its arguments.
    for (const char* name : {"xdg-open", "chromium", "chromium-browser", "google-chrome", "google-chrome-stable",
                             "microsoft-edge", "microsoft-edge-stable"}) {
      std::string p = bin.Write(name, "#!/bin/sh\necho \"$@\" >> \"" + bin.Path("opened.txt") + "\"\n");
      ASSERT_TRUE(platform::Chmod(p, 0755).has_value());
    }
    rel.ServeReleaseNotes(200, R"({"releases":[{"version":"","tag":"V0.2.32","summary":"faster"}]})");
  }
  void TearDown() override {
    // A relaunched instance the test did not get to record still names itself in gui.json.
    if (auto cfg = GUIConfig(); cfg && (*cfg)["pid"].is_number_integer()) started.push_back((*cfg)["pid"].get<int64_t>());
    for (int64_t pid : started) {
      // The list also holds processes that have already been replaced, so a signal goes only to
      // those still alive.
      if (alive(pid)) ::kill(static_cast<pid_t>(pid), SIGTERM);
    }
  }
  // The release as version 0.2.32. An empty patch leaves out the "patches" part, so only the full
  // download is on offer. Sizes and hashes are taken from the bytes as they are at this call; a
  // test that changes bytes afterwards gets a mismatch.
  json::Value Manifest(const std::string& patch) {
    json::Value m = json::Value::object();
    m["version"] = "0.2.32";
    m["binaries"]["linux-amd64"] = {{"filename", "trace-loom-linux-amd64"},
                                    {"size", static_cast<int64_t>(next.size())},
                                    {"sha256", crypto::Sha256Hex(next)}};
    if (!patch.empty()) {
      // One step from the hash of the running build to that of the next one, so a single patch is
      // enough.
      m["patches"]["linux-amd64"] = json::Value::array({{{"from_version", "0.2.31"},
                                                          {"to_version", "0.2.32"},
                                                          {"from_sha256", crypto::Sha256Hex(current)},
                                                          {"to_sha256", crypto::Sha256Hex(next)},
                                                          {"filename", "p1.tlpatch"},
                                                          {"size", static_cast<int64_t>(patch.size())},
                                                          {"sha256", crypto::Sha256Hex(patch)}}});
    }
    return m;
  }
  std::map<std::string, std::string> Env() {
    auto env = homes.Env();
    // Fixed because the tests compare messages in English.
    env["KESTREL_METRIC_LANG"] = "en";
    // The recording scripts come first, so they are found before a real browser.
    env["PATH"] = bin.path() + ":/usr/local/bin:/usr/bin:/bin";
    return env;
  }
  // Empty while the file is absent, unreadable or not yet a whole JSON object, which lets callers
  // poll it while the program starts.
  std::optional<json::Value> GUIConfig() {
    auto text = platform::ReadFile(homes.data.Path("gui.json"));
    if (!text) return std::nullopt;
    auto v = json::Parse(*text);
    if (!v || !v->is_object()) return std::nullopt;
    return *v;
  }
  // Starts the installed copy headless on port 0 and waits for its gui.json.
  bool Start() {
    platform::StartSpec spec{exe, {"gui", "--headless", "--port", "0"}, Env(), ""};
    if (!platform::StartDetached(spec)) return false;
    if (!Eventually([&] { return GUIConfig().has_value(); })) return false;
    // Besides the pid, the address and token are kept: the port is chosen at start, so they are
    // known only from this file.
    auto cfg = *GUIConfig();
    pid = cfg["pid"].get<int64_t>();
    url = cfg["url"].get<std::string>();
    token = cfg["token"].get<std::string>();
    started.push_back(pid);
    return true;
  }
  platform::HttpResponse Call(const std::string& method, const std::string& path, const std::string& body = "") {
    platform::HttpRequest req;
    req.Method = method;
    req.URL = url + path;
    req.Headers = {{"X-Local-Token", token}, {"Content-Type", "application/json"}};
    req.Body = body;
    auto r = platform::HttpClient().Do(Context::Background(), req);
    // A failed request gives an empty response, so the caller's check of status or body fails
    // instead of the helper.
    return r ? *r : platform::HttpResponse{};
  }
  // Gives a null value when the body is not JSON. Reading a key of it yields null, so a comparison
  // such as ["ok"] == true is simply false and the call can be polled.
  json::Value CallJSON(const std::string& method, const std::string& path, const std::string& body = "") {
    auto r = Call(method, path, body);
    auto v = json::Parse(r.Body);
    return v ? *v : json::Value();
  }
  // After a relaunch: the new process's pid from gui.json, answering ping.
  int64_t WaitForRelaunch() {
    int64_t next_pid = 0;
    Eventually(
        [&] {
          auto cfg = GUIConfig();
          // The file names the old process until the new one has written its own, so the same pid
          // means to keep waiting.
          if (!cfg || (*cfg)["pid"].get<int64_t>() == pid) return false;
          next_pid = (*cfg)["pid"].get<int64_t>();
          // From here on Call reaches the new process, while pid keeps the old one for comparison.
          url = (*cfg)["url"].get<std::string>();
          token = (*cfg)["token"].get<std::string>();
          return CallJSON("GET", "/api/local/ping")["ok"] == true;
        },
        std::chrono::seconds(30));
    // Recorded so that TearDown ends this process too. The result stays 0 when no other pid
    // appeared within 30 seconds.
    if (next_pid) started.push_back(next_pid);
    return next_pid;
  }

  Homes homes;
  testutil::TempDir install, bin;
  testutil::FakeServer fake;
  // Built from fake, so it must be declared after it: members are initialised in the order of
  // their declaration.
  testutil::ReleaseServer rel{fake};
  std::unique_ptr<testutil::Ed25519Key> key;
  std::string current, next, exe, url, token;
  int64_t pid = 0;
  std::vector<int64_t> started;
};

TEST_F(SelfUpdate, DeltaUpdateReplacesTheProgramAndStartsItAgain) {
  std::string patch = testutil::MakePatch(current, next);
  rel.PublishManifest(Manifest(patch), key.get());
  rel.ServeFile("/downloads/patches/p1.tlpatch", patch);
  // The full build is served as well, so the count of 0 requests for it below shows that the patch
  // was preferred and not merely the only choice.
  rel.ServeFile("/downloads/trace-loom-linux-amd64", next);
  // An installed system: the stable desktop copy in the data home holds the running build.
  const std::string stable = homes.data.Path("bin/trace-loom-gui");
  ASSERT_TRUE(platform::MkdirAll(platform::DirName(stable)).has_value());
  ASSERT_TRUE(platform::WriteFile(stable, current, 0755).has_value());
  ASSERT_TRUE(Start());

  auto check = CallJSON("GET", "/api/local/update/check");
  ASSERT_EQ(check["ok"], true) << check.dump();
  EXPECT_EQ(check["check"]["has_update"], true);
  EXPECT_EQ(check["check"]["platform"], "linux-amd64");
  EXPECT_EQ(check["check"]["update_mode"], "delta");
  EXPECT_EQ(check["check"]["delta_hops"], 1);
  EXPECT_EQ(check["release_notes"]["tag"], "V0.2.32");

  Events events(url + "/api/local/events?token=" + token);
  // The request is made on the other thread and may not be connected yet; the pause gives it time,
  // so that the first progress events are not missed.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  auto apply = CallJSON("POST", "/api/local/update/apply", "{}");
  EXPECT_EQ(apply["started"], true);
  // The old process has to end for the new one to take over. The events are read after that, when
  // it can send no more.
  ASSERT_TRUE(Eventually([&] { return !alive(pid); }, std::chrono::seconds(60)));

  std::vector<std::string> statuses;
  for (const auto& p : events.Progress()) {
    std::string s = p["status"];
    // Repeated reports of the same status count once, so the sequence does not depend on how many
    // download reports were sent.
    if (statuses.empty() || statuses.back() != s) statuses.push_back(s);
    if (s == "downloading") {
      // Download progress stays below the fixed 90 of the verifying step, so the percentage does
      // not run backwards.
      EXPECT_LE(p["percent"].get<int>(), 88);
      EXPECT_TRUE(p["message"].get<std::string>().find("delta update v0.2.32") != std::string::npos) << p.dump();
    }
    if (s == "verifying") {
      EXPECT_EQ(p["percent"], 90);
    }
    if (s == "installing") {
      EXPECT_EQ(p["percent"], 95);
    }
    if (s == "restarting") {
      EXPECT_EQ(p["percent"], 100);
    }
  }
  EXPECT_EQ(statuses, (std::vector<std::string>{"checking", "downloading", "verifying", "installing", "restarting"}));
  EXPECT_EQ(rel.Requests("/downloads/trace-loom-linux-amd64"), 0);
  EXPECT_TRUE(*platform::ReadFile(exe) == next);

  int64_t relaunched = WaitForRelaunch();
  ASSERT_NE(relaunched, 0);
  EXPECT_NE(relaunched, pid);
  // The opener scripts write down their arguments, so this shows that a settings page was opened.
  EXPECT_TRUE(Eventually([&] {
    auto opened = platform::ReadFile(bin.Path("opened.txt"));
    return opened && opened->find("#settings") != std::string::npos;
  }));
  // The stable desktop copy follows the new build.
  EXPECT_TRUE(*platform::ReadFile(stable) == next);
}

TEST_F(SelfUpdate, ChangedPatchFallsBackToTheFullDownload) {
  std::string patch = testutil::MakePatch(current, next);
  rel.PublishManifest(Manifest(patch), key.get());
  // Flips bits of one byte in the middle: the length stays as signed and only the hash differs. It
  // must come after PublishManifest, which has to sign the hash of the unchanged patch.
  patch[patch.size() / 2] ^= 0x5a;  // changed after signing
  rel.ServeFile("/downloads/patches/p1.tlpatch", patch);
  rel.ServeFile("/downloads/trace-loom-linux-amd64", next);
  ASSERT_TRUE(Start());
  Events events(url + "/api/local/events?token=" + token);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(CallJSON("POST", "/api/local/update/apply", "{}")["started"], true);
  ASSERT_TRUE(Eventually([&] { return !alive(pid); }, std::chrono::seconds(60)));
  EXPECT_TRUE(events.Text().find("Delta update failed; switching to full download v0.2.32...") != std::string::npos);
  // Exactly one request: the fallback fetched the full build and did not repeat the download.
  EXPECT_EQ(rel.Requests("/downloads/trace-loom-linux-amd64"), 1);
  EXPECT_TRUE(*platform::ReadFile(exe) == next);
  // The result is not needed, but the call adds the new process to the list that TearDown ends.
  WaitForRelaunch();
}

TEST_F(SelfUpdate, WrongFullBuildIsRefused) {
  rel.PublishManifest(Manifest(""), key.get());
  std::string wrong = next;
  // One bit of the last byte, so the size still matches the manifest and only the hash can give it
  // away.
  wrong.back() ^= 1;
  rel.ServeFile("/downloads/trace-loom-linux-amd64", wrong);
  ASSERT_TRUE(Start());
  Events events(url + "/api/local/events?token=" + token);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(CallJSON("POST", "/api/local/update/apply", "{}")["started"], true);
  // The message shows the first 12 hex digits of each hash, the received one before the expected
  // one.
  const std::string message = "installer checksum failed (sha256 mismatch: got " +
                              crypto::Sha256Hex(wrong).substr(0, 12) + ", want " + crypto::Sha256Hex(next).substr(0, 12) + ")";
  ASSERT_TRUE(Eventually([&] { return CallJSON("GET", "/api/local/update/check")["in_progress"] == false; }));
  auto check = CallJSON("GET", "/api/local/update/check");
  EXPECT_EQ(check["progress"]["status"], "error");
  EXPECT_EQ(check["progress"]["error"], message);
  EXPECT_TRUE(events.Text().find(message) != std::string::npos);
  EXPECT_TRUE(*platform::ReadFile(exe) == current);
  // Anything left in the download folder is a failure, listed by its path: a refused build must be
  // removed.
  for (const auto& e : std::filesystem::directory_iterator(homes.data.Path("updates"))) ADD_FAILURE() << e.path();
  // The failed job must not block another one, and the program goes on running.
  EXPECT_EQ(CallJSON("POST", "/api/local/update/apply", "{}")["started"], true);
  EXPECT_TRUE(alive(pid));
}

TEST_F(SelfUpdate, ManifestChangedAfterSigningIsRefused) {
  std::string raw = Manifest("").dump(2);
  rel.PublishManifest(raw, key.get());
  // The first match is the version field, since the binaries entry before it holds no version
  // number. The new number has the same length and the JSON stays valid, so the signature is the
  // only thing that no longer fits.
  raw.replace(raw.find("0.2.32"), 6, "0.2.33");
  // Puts the changed text in place of the published one; the signature is still that of the first
  // text.
  rel.ServeFile("/downloads/manifest.json", raw);
  rel.ServeFile("/downloads/trace-loom-linux-amd64", next);
  ASSERT_TRUE(Start());
  auto r = Call("GET", "/api/local/update/check");
  EXPECT_EQ(r.Status, 502);
  EXPECT_TRUE(r.Body.find("release manifest signature does not verify") != std::string::npos) << r.Body;
  // The check fails, so the job's end shows on the event stream.
  Events events(url + "/api/local/events?token=" + token);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(CallJSON("POST", "/api/local/update/apply", "{}")["started"], true);
  ASSERT_TRUE(Eventually([&] {
    auto progress = events.Progress();
    // The list is empty until the first event arrives, and back() may not be called on it then.
    return !progress.empty() && progress.back()["status"] == "error";
  }));
  EXPECT_EQ(events.Progress().back()["error"], "release manifest signature does not verify");
  // The refusal comes before any download, so no file may have been asked for.
  EXPECT_EQ(rel.FileRequests(), 0);
  EXPECT_TRUE(*platform::ReadFile(exe) == current);
}

}  // namespace
}  // namespace tl::e2e
