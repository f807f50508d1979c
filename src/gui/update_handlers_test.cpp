#include <gtest/gtest.h>

#include <condition_variable>

#include "config/config.h"
#include "gui/test_support.h"
#include "gui/update_manager.h"
#include "i18n/i18n.h"
#include "testutil/release_server.h"

namespace tl::gui {
namespace {

using testing::BodyJSON;
using testing::Eventually;
using testing::MakeRequest;
using testing::ServerFixture;
using testing::StreamReader;

// A job body that reports what the test tells it to and waits until released.
class ScriptedJob {
 public:
  // The returned function captures this, so the ScriptedJob must outlive every job started with
  // it. A run stops at two gates: go, before anything is reported, and released, before the
  // outcome is returned. Neither flag is ever reset, so a second run after Release() passes
  // straight through and returns the same outcome.
  std::function<updater::updateOutcome(const Context&, const updater::DesktopUpdateOptions&)> Fn() {
    return [this](const Context&, const updater::DesktopUpdateOptions& o) {
      {
        std::lock_guard lock(mu);
        ++runs;
        options = o;
      }
      cv.notify_all();
      {
        std::unique_lock lock(mu);
        // The predicate form keeps a Go() or Release() that comes before the job reaches this wait
        // from being lost.
        cv.wait(lock, [this] { return go; });
      }
      // Reported with mu free, so a slow progress callback cannot block Runs() or Release() in the
      // test.
      if (o.OnProgress) o.OnProgress(updater::UpdateProgress{"downloading", 40, 400, 1000, "Downloading v0.2.32 (40%)...", "0.2.32", "", false});
      std::unique_lock lock(mu);
      cv.wait(lock, [this] { return released; });
      return outcome;
    };
  }
  // Opens the first gate only: the job reports its 40 percent and then stays in progress while the
  // test looks at it.
  void Go() {
    {
      std::lock_guard lock(mu);
      go = true;
    }
    cv.notify_all();
  }
  // Opens both gates, so a test that does not care about the middle state needs no Go(). The
  // outcome is stored under the same lock as the flag, so the job cannot wake and return an unset
  // one.
  void Release(updater::updateOutcome o) {
    {
      std::lock_guard lock(mu);
      outcome = std::move(o);
      released = true;
      go = true;
    }
    cv.notify_all();
  }
  int Runs() {
    std::lock_guard lock(mu);
    return runs;
  }
  std::mutex mu;
  std::condition_variable cv;
  bool released = false;
  bool go = false;
  int runs = 0;
  updater::updateOutcome outcome;
  updater::DesktopUpdateOptions options;
};

// Member order matters here: rel refers to fake, and fx comes last because its callbacks write to
// the members above it. Being last it is also destroyed first, while those members still exist.
class UpdateRoutes : public ::testing::Test {
 protected:
  void SetUp() override {
    config::Config cfg;
    // Spaces and a trailing slash are added on purpose; OneJobAtATime and OpenDownload expect the
    // bare fake.URL() back.
    cfg.ServerURL = " " + fake.URL() + "/ ";
    ASSERT_TRUE(config::Save(fx.homes.data_home(), cfg).has_value());
    // The key list is shared by the whole process, so TearDown has to put the saved one back for
    // other tests.
    updater::UpdatePublicKeys() = {key.PublicRaw()};
    json::Value m = json::Value::object();
    m["version"] = "0.2.32";
    // The build of the host this runs on (linux-amd64, or windows-amd64 in the Windows build).
    m["binaries"][host.key] = {{"filename", host.defaultFilename}, {"size", 10}, {"sha256", std::string(64, 'a')}};
    rel.PublishManifest(m, &key);
  }
  void TearDown() override { updater::UpdatePublicKeys() = saved; }
  // Goes to the check handler whatever the path is; the path only fills in the request.
  json::Value Get(const std::string& path) { return BodyJSON(fx.server->handleUpdateCheck(MakeRequest("GET", path))); }
  // The path's ending picks the handler: "apply" starts a job, anything else goes to
  // open-download.
  Reply Post(const std::string& path, const std::string& body) {
    auto req = MakeRequest("POST", path, body);
    return path.ends_with("apply") ? fx.server->handleUpdateApply(req) : fx.server->handleUpdateOpenDownload(req);
  }
  void Notes(const std::string& body, int status = 200) { rel.ServeReleaseNotes(status, body); }

  const updater::desktopPlatform host = updater::DesktopPlatformFor("", "").value();
  // English is forced because the tests compare exact message texts such as "Preparing update...".
  std::function<void()> restoreLang = i18n::WithLang("en");
  // Filled during construction, before SetUp replaces the list, so it holds the original keys.
  std::vector<std::string> saved = updater::UpdatePublicKeys();
  testutil::Ed25519Key key;
  testutil::FakeServer fake;
  testutil::ReleaseServer rel{fake};
  std::vector<std::string> opened;
  std::atomic<int> quits{0};
  std::chrono::steady_clock::time_point quitAt;
  // Starts true, so the expectation that it is false passes only if OnQuit ran and found gui.json
  // gone.
  std::atomic<bool> namedAtQuit{true};
  ServerFixture fx{[this] {
    ServerOptions o;
    o.Language = "en";
    o.OpenBrowser = [this](const std::string& url) -> Status {
      opened.push_back(url);
      return {};
    };
    o.OnQuit = [this] {
      // The time and the file check are stored before the atomic counter goes up; a test that has
      // seen quits == 1 can therefore read both.
      quitAt = std::chrono::steady_clock::now();
      namedAtQuit = platform::Exists(platform::JoinPath(fx.homes.data_home(), "gui.json"));
      ++quits;
    };
    return o;
  }()};
  ~UpdateRoutes() override { restoreLang(); }
};

// The second entry has no version and matches through its tag "V0.2.32", so the prefix's case does
// not matter. The third matches too, but the first match in list order wins, hence "first".
TEST_F(UpdateRoutes, CheckBeforeAnyJobWithTheMatchingNote) {
  Notes(R"({"releases":[{"version":"0.2.30","tag":"v0.2.30"},)"
        R"({"version":"","tag":"V0.2.32","summary":"first","highlights":[{"type":"fix","text":"a"}]},)"
        R"({"version":"0.2.32","summary":"second"}]})");
  auto v = Get("/api/local/update/check");
  EXPECT_EQ(v["ok"], true);
  EXPECT_EQ(v["in_progress"], false);
  EXPECT_EQ(v["progress"]["status"], "idle");
  EXPECT_EQ(v["check"]["has_update"], true);
  EXPECT_EQ(v["check"]["platform"], host.key);
  EXPECT_EQ(v["release_notes"]["summary"], "first");
  EXPECT_EQ(v["release_notes"]["highlights"][0]["text"], "a");
  // A date the server did not send appears as an empty string instead of being left out.
  EXPECT_EQ(v["release_notes"].dump().find("\"date\":\"\"") != std::string::npos, true);
}

// With 0.2.31 published there is no update, so the note for 0.2.31 is wanted although 0.2.32 comes
// first in the list. Its version is written "v0.2.31 ", which must match despite the prefix and
// the trailing space.
TEST_F(UpdateRoutes, NoteIsForTheCurrentVersionWithoutAnUpdate) {
  json::Value m = json::Value::object();
  m["version"] = "0.2.31";
  rel.PublishManifest(m, &key);
  Notes(R"({"releases":[{"version":"0.2.32","summary":"new"},{"version":"v0.2.31 ","summary":"current"}]})");
  auto v = Get("/api/local/update/check");
  EXPECT_EQ(v["check"]["has_update"], false);
  EXPECT_EQ(v["release_notes"]["summary"], "current");
  // Highlights that were not sent become JSON null, which a client can tell from an empty list.
  EXPECT_TRUE(v["release_notes"]["highlights"].is_null());
}

// Notes are an extra: neither an error status nor a 200 with an unreadable body may fail the check
// itself.
TEST_F(UpdateRoutes, NotesUnavailableLeaveNoMember) {
  for (auto [status, body] : {std::pair{404, std::string(R"({"error":"no"})")}, std::pair{200, std::string("not json")}}) {
    Notes(body, status);
    auto v = Get("/api/local/update/check");
    EXPECT_EQ(v["ok"], true);
    EXPECT_FALSE(v.contains("release_notes"));
  }
}

TEST_F(UpdateRoutes, FailedCheckIs502AndTamperedManifestNamesTheSignature) {
  // A well-formed signature by the trusted key, but over other bytes, so it is the verification
  // that fails and not the decoding.
  rel.PublishSignature(key.SignBase64("something else"));
  auto r = fx.server->handleUpdateCheck(MakeRequest("GET", "/api/local/update/check"));
  EXPECT_EQ(r.Status, 502);
  EXPECT_EQ(BodyJSON(r)["error"], "release manifest signature does not verify");
  EXPECT_EQ(fx.server->handleUpdateCheck(MakeRequest("POST", "/api/local/update/check")).Status, 405);
}

// Saves an empty configuration over the one from SetUp. A built-in default server would fill the
// gap, hence the skip. The last expectation shows that the refusal comes before any manifest
// request.
TEST_F(UpdateRoutes, NoServerSetIsSaidAsSuch) {
  if (!config::DefaultServerURL().empty()) GTEST_SKIP() << "built with a default server";
  ASSERT_TRUE(config::Save(fx.homes.data_home(), config::Config{}).has_value());
  auto r = fx.server->handleUpdateCheck(MakeRequest("GET", "/api/local/update/check"));
  EXPECT_EQ(r.Status, 409);
  EXPECT_EQ(BodyJSON(r)["error"], "No server URL is set; set one to check for updates.");
  EXPECT_TRUE(fake.RequestsTo("GET", "/downloads/manifest.json").empty());
}

TEST_F(UpdateRoutes, OneJobAtATime) {
  ScriptedJob job;
  fx.server->updater->apply = job.Fn();
  StreamReader stream(fx.server->URL() + "/api/local/events?token=" + fx.server->Token());
  // The job must not start before the stream is registered, or its event could go out with nobody
  // listening.
  ASSERT_TRUE(Eventually([&] { return fx.server->sseClientCount() == 1; }));

  // The job is still held at its first gate, so the check that follows cannot race with the 40
  // percent report.
  auto first = BodyJSON(Post("/api/local/update/apply", R"({"force":true})"));
  EXPECT_EQ(first["started"], true);
  EXPECT_EQ(first["in_progress"], true);
  // Until the job reports, a check shows the preparing record.
  auto v = Get("/api/local/update/check");
  EXPECT_EQ(v["in_progress"], true);
  EXPECT_EQ(v["progress"]["status"], "checking");
  EXPECT_EQ(v["progress"]["message"], "Preparing update...");
  job.Go();
  // Once the event has arrived, the stored record must say "downloading" as well; the second
  // apply's reply is checked against it.
  ASSERT_TRUE(stream.WaitFor("event: app_update_progress"));
  auto second = BodyJSON(Post("/api/local/update/apply", ""));
  EXPECT_EQ(second["started"], false);
  EXPECT_EQ(second["in_progress"], true);
  EXPECT_EQ(second["progress"]["status"], "downloading");
  EXPECT_EQ(second["progress"]["percent"], 40);
  EXPECT_EQ(job.Runs(), 1);
  EXPECT_TRUE(job.options.Force);
  EXPECT_EQ(job.options.ServerURL, fake.URL());
  EXPECT_EQ(job.options.HomeDir, fx.homes.data_home());
  EXPECT_EQ(job.options.BinaryPath, "");
  EXPECT_EQ(job.options.GOOS, "");

  updater::updateOutcome done;
  done.result.Check.Platform = "linux-amd64";
  done.result.Check.DownloadURL = "https://cdn.example/new";
  // Set together with RelaunchScheduled to show that ManualRequired outweighs it.
  done.result.ManualRequired = true;
  done.result.RelaunchScheduled = true;
  job.Release(done);
  ASSERT_TRUE(Eventually([&] { return !fx.server->updater->snapshot().inProgress; }));
  // The job's check becomes the last check; a manual installation never quits.
  EXPECT_EQ(fx.server->updater->snapshot().lastCheck->DownloadURL, "https://cdn.example/new");
  // Longer than the default quitDelay of 450 ms, so a quit scheduled by mistake would have
  // happened by now.
  std::this_thread::sleep_for(std::chrono::milliseconds(600));
  EXPECT_EQ(quits, 0);
}

TEST_F(UpdateRoutes, FailingJobBroadcastsErrorAndAllowsANewJob) {
  ScriptedJob job;
  fx.server->updater->apply = job.Fn();
  StreamReader stream(fx.server->URL() + "/api/local/events?token=" + fx.server->Token());
  ASSERT_TRUE(Eventually([&] { return fx.server->sseClientCount() == 1; }));
  Post("/api/local/update/apply", "");
  updater::updateOutcome failed;
  failed.error = Error("installer checksum failed (sha256 mismatch: got aaaaaaaaaaaa, want bbbbbbbbbbbb)");
  // The error record's remote_version is expected to come from the outcome's check, as this job's
  // failure carries no progress record of its own.
  failed.result.Check.RemoteVersion = "0.2.32";
  // No Go() is needed: the job sends its 40 percent report and then fails at once.
  job.Release(failed);
  ASSERT_TRUE(stream.WaitFor("\"status\":\"error\""));
  EXPECT_TRUE(stream.Data().find("\"error\":\"installer checksum failed (sha256 mismatch: got aaaaaaaaaaaa, want "
                                 "bbbbbbbbbbbb)\"") != std::string::npos);
  ASSERT_TRUE(Eventually([&] { return !fx.server->updater->snapshot().inProgress; }));
  auto v = Get("/api/local/update/check");
  EXPECT_EQ(v["in_progress"], false);
  EXPECT_EQ(v["progress"]["status"], "error");
  EXPECT_EQ(v["progress"]["remote_version"], "0.2.32");
  // The same ScriptedJob runs again with both gates open, so this second job ends by itself.
  EXPECT_EQ(BodyJSON(Post("/api/local/update/apply", ""))["started"], true);
  EXPECT_TRUE(Eventually([&] { return job.Runs() == 2; }));
  EXPECT_EQ(quits, 0);
}

// The error reaches the manager twice, as a progress report and as the outcome's error, but
// clients must see one event.
TEST_F(UpdateRoutes, AFailedApplyAnnouncesItsErrorOnce) {
  // As the updater fails: its own "error" report, then the outcome with the error.
  fx.server->updater->apply = [](const Context&, const updater::DesktopUpdateOptions& o) {
    o.OnProgress(updater::UpdateProgress{"error", 0, 0, 0, "tampered patch", "0.2.32", "tampered patch", false});
    updater::updateOutcome out;
    out.error = Error("tampered patch");
    out.result.Check.RemoteVersion = "0.2.32";
    return out;
  };
  StreamReader stream(fx.server->URL() + "/api/local/events?token=" + fx.server->Token());
  ASSERT_TRUE(Eventually([&] { return fx.server->sseClientCount() == 1; }));
  EXPECT_EQ(BodyJSON(Post("/api/local/update/apply", ""))["started"], true);
  ASSERT_TRUE(stream.WaitFor("\"status\":\"error\""));
  ASSERT_TRUE(Eventually([&] { return !fx.server->updater->snapshot().inProgress; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(500));  // room for a second event to show
  const std::string data = stream.Data();
  size_t events = 0;
  // Searching on from at + 1 finds each later event line exactly once.
  for (size_t at = data.find("event: app_update_progress"); at != std::string::npos;
       at = data.find("event: app_update_progress", at + 1)) {
    ++events;
  }
  EXPECT_EQ(events, 1u) << data;
  EXPECT_NE(data.find("\"error\":\"tampered patch\""), std::string::npos);
  EXPECT_EQ(Get("/api/local/update/check")["progress"]["status"], "error");
}

TEST_F(UpdateRoutes, QuitOnlyAfterAScheduledRelaunch) {
  // Only a relaunch that is scheduled and not manual may quit. "restarting" has to stay last: its
  // quit finds gui.json gone, while the cases before it expect the file to exist.
  struct Case {
    std::string status;
    bool relaunch, manual, quits;
  } cases[] = {{"done", false, false, false}, {"manual_required", true, true, false}, {"restarting", true, false, true}};
  const std::string named = platform::JoinPath(fx.homes.data_home(), "gui.json");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    // The cases share one fixture, so the counter starts again for each.
    quits = 0;
    fx.server->updater->apply = [&](const Context&, const updater::DesktopUpdateOptions& o) {
      o.OnProgress(updater::UpdateProgress{c.status, 100, 0, 0, "", "", "", c.manual});
      updater::updateOutcome out;
      out.result.RelaunchScheduled = c.relaunch;
      out.result.ManualRequired = c.manual;
      return out;
    };
    auto started = std::chrono::steady_clock::now();
    Post("/api/local/update/apply", "");
    if (c.quits) {
      ASSERT_TRUE(Eventually([&] { return quits == 1; }));
      // The clock was started before the request, so the span covers the whole 450 ms delay; 440
      // leaves 10 ms of slack.
      EXPECT_GE(quitAt - started, std::chrono::milliseconds(440));
      // Already before the quit no new start may take this instance for the running one.
      EXPECT_FALSE(namedAtQuit);
    } else {
      ASSERT_TRUE(Eventually([&] { return !fx.server->updater->snapshot().inProgress; }));
      std::this_thread::sleep_for(std::chrono::milliseconds(600));
      EXPECT_EQ(quits, 0);
      EXPECT_TRUE(platform::Exists(named));
    }
    // The final report stays readable after the job has ended.
    EXPECT_EQ(fx.server->updater->snapshot().progress.Status, c.status);
  }
}

TEST_F(UpdateRoutes, OpenDownload) {
  // No body, no check: the server address.
  auto r = Post("/api/local/update/open-download", "");
  EXPECT_EQ(r.Status, 200);
  EXPECT_EQ(BodyJSON(r)["url"], fake.URL());
  // After a check: its download URL.
  Get("/api/local/update/check");
  EXPECT_EQ(BodyJSON(Post("/api/local/update/open-download", "{}"))["url"], fake.URL() + "/downloads/" + host.defaultFilename);
  // Given URLs: http(s) only, in any case of the scheme.
  EXPECT_EQ(Post("/api/local/update/open-download", R"({"url":" HTTPS://example.com/dl "})").Status, 200);
  auto file = Post("/api/local/update/open-download", R"({"url":"file:///etc/passwd"})");
  EXPECT_EQ(file.Status, 400);
  EXPECT_EQ(BodyJSON(file)["error"], "unsupported url scheme \"file\"");
  // Three entries for four requests: the refused file URL never reached the opener.
  EXPECT_EQ(opened, (std::vector<std::string>{fake.URL(), fake.URL() + "/downloads/" + host.defaultFilename,
                                              "HTTPS://example.com/dl"}));
}

}  // namespace
}  // namespace tl::gui
