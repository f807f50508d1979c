// The hand-off of a held session from a hook process, and the prompt-session process's run.
#include "gui/consent.h"

#include <utility>

#include "base/strings.h"
#include "config/config.h"
#include "gui/server.h"
#include "installer/connect.h"
#include "installer/stable_binary.h"
#include "platform/env.h"
#include "platform/fs.h"
#include "platform/http_client.h"
#include "queue/queue.h"
#include "uploader/uploader.h"

namespace tl::gui {
namespace {

bool isFile(const std::string& path) {
  auto info = platform::Stat(path);
  return info && !info->is_dir;
}

struct Resolution {
  bool allow = false;
  std::string projectDecision;
};

// The dialog's answer as a resolution; nullopt for "later" and anything unknown.
std::optional<Resolution> resolutionFor(std::string_view answer) {
  if (answer == platform::kConsentAllowProject) return Resolution{true, std::string(policy::RuleAllow)};
  if (answer == platform::kConsentAllowOnce) return Resolution{true, ""};
  if (answer == platform::kConsentSkipOnce) return Resolution{false, ""};
  if (answer == platform::kConsentDenyProject) return Resolution{false, std::string(policy::RuleDeny)};
  return std::nullopt;
}

}  // namespace

SpawnPromptSessionFunc& spawnPromptSessionFunc() {
  static SpawnPromptSessionFunc fn;
  return fn;
}

ConsentDialogFunc& consentDialogFunc() {
  static ConsentDialogFunc fn;
  return fn;
}

std::chrono::milliseconds& notifyConsentTimeout() {
  static std::chrono::milliseconds timeout = kNotifyConsentTimeout;
  return timeout;
}

Status NotifyHookConsent(const std::string& home, const std::string& sessionKey, const std::string& title,
                         const std::string& projectPath) {
  std::string key(str::TrimSpace(sessionKey));
  if (key.empty()) return {};
  if (tryNotifyRunningGUI(home, key, title, projectPath)) return {};
  const SpawnPromptSessionFunc& spawn = spawnPromptSessionFunc();
  if (spawn) return spawn(home, key);
  return defaultSpawnPromptSession(home, key);
}

bool tryNotifyRunningGUI(const std::string& home, const std::string& sessionKey, const std::string& title,
                         const std::string& projectPath) {
  // Only a loopback address is used: the token and the prompt title never leave the machine,
  // whatever gui.json says.
  auto inst = FindLocalInstance(home);
  if (!inst) return false;

  json::Value body = json::Value::object();
  body["session_key"] = std::string(str::TrimSpace(sessionKey));
  body["title"] = title;
  body["project_path"] = projectPath;

  platform::HttpRequest req;
  req.Method = "POST";
  req.URL = inst->URL + "/api/local/notify/consent";
  req.Headers = {{"Content-Type", "application/json"}, {std::string(kTokenHeader), inst->Token}};
  req.Body = json::Marshal(body);
  req.MaxBody = 4096;
  // A redirect could carry the token elsewhere; the Control Center never sends one.
  req.FollowRedirects = false;

  platform::HttpClientOptions opts;
  opts.Timeout = notifyConsentTimeout();
  platform::HttpClient client(opts);
  auto resp = client.Do(Context::Background(), req);
  return resp && resp->Status >= 200 && resp->Status <= 299;
}

platform::StartSpec promptSessionStart(const std::string& cliExe, const std::string& home,
                                       const std::string& sessionKey) {
  const std::string suffix = platform::ExeSuffix();
  std::string cli = str::TrimSpace(cliExe).empty() ? std::string() : platform::CleanPath(str::TrimSpace(cliExe));
  if (cli.empty()) cli = "trace-loom" + suffix;

  platform::StartSpec spec;
  spec.program = cli;
  for (const std::string& candidate :
       {platform::JoinPath(platform::DirName(cli), "trace-loom-gui" + suffix), installer::StableGUIBinaryPath("", home)}) {
    if (isFile(candidate)) {
      spec.program = candidate;
      break;
    }
  }
  spec.args = {"prompt-session", "--session-key", sessionKey};
  std::string dataHome(str::TrimSpace(home));
  if (!dataHome.empty()) spec.env["KESTREL_METRIC_HOME"] = dataHome;
  return spec;
}

Status defaultSpawnPromptSession(const std::string& home, const std::string& sessionKey,
                                 const platform::DetachedStarter& start) {
  auto cli = installer::resolveCLIBinaryPath();
  platform::StartSpec spec = promptSessionStart(cli ? *cli : std::string(), home, sessionKey);
  // Detached, without standard streams: the hook's agent must never wait on this process.
  return start ? start(spec) : platform::StartDetached(spec);
}

Status RunPromptSession(const Context& ctx, const std::string& home, const std::string& sessionKey) {
  std::string key(str::TrimSpace(sessionKey));
  if (key.empty()) return Fail(policy::ErrSessionKeyRequired);

  auto held = policy::GetPendingSession(home, key);
  if (!held) return Fail(held.error());
  // An unreadable policy only changes the dialog's check box default.
  policy::Policy pol = policy::LoadFrom(home).policy;

  const ConsentDialogFunc& dialog = consentDialogFunc();
  auto answer = dialog ? dialog(ctx, held->session, pol) : runNativeConsentDialog(ctx, held->session, pol);
  if (!answer) return Fail(answer.error());
  auto resolution = resolutionFor(*answer);
  if (!resolution) return {};  // "later": the session stays held

  auto q = queue::New(home);
  if (!q) return Fail(q.error());
  auto resolved =
      policy::ResolvePendingSession(home, key, resolution->allow, resolution->projectDecision, &*q, tl::Now());
  if (resolved.error) return Fail(*resolved.error);

  if (resolution->allow && resolved.enqueued > 0) {
    auto loaded = config::LoadFrom(home);
    if (!loaded.error && !str::TrimSpace(loaded.config.ServerURL).empty()) {
      auto [flushCtx, cancel] = Context::WithTimeout(ctx, kConsentFlushTimeout);
      // A failed or busy flush leaves the events queued for the next one.
      (void)uploader::FlushQueue(flushCtx, *q, uploader::NewClient(loaded.config));
      cancel();
    }
  }
  return {};
}

}  // namespace tl::gui
