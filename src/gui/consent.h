// The consent hand-off from hook processes. A hook that holds a session for consent shows
// nothing itself: NotifyHookConsent asks the running Control Center (through gui.json and its
// local API), and when none answers it starts a prompt-session process of this program, which
// runs RunPromptSession: the native consent dialog for that one held session, the answer applied
// to the policy and the held events, and an upload of what was allowed.
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "platform/dialogs.h"
#include "platform/process.h"
#include "policy/pending.h"
#include "policy/policy.h"

namespace tl::gui {

// How long a hook waits for the running Control Center, and how long the upload after a granted
// consent may take.
inline constexpr std::chrono::milliseconds kNotifyConsentTimeout{80};
inline constexpr std::chrono::seconds kConsentFlushTimeout{20};

// (data home, session key, title, project path). A blank key does nothing. Returns the error of
// the prompt-session start when no running Control Center took the request.
Status NotifyHookConsent(const std::string& home, const std::string& sessionKey, const std::string& title,
                         const std::string& projectPath);

// Shows the consent dialog for one held session and applies the answer: "allow_once" and
// "allow_project" allow it (the latter with an "allow" rule for its project), "skip_once" and
// "deny_project" deny it (the latter with a "deny" rule); "later" changes nothing. After an
// allow that queued events, the queue is uploaded under a 20-second deadline derived from ctx.
// Errors: "session_key is required", the held session's read error, the dialog's error (also
// platform::ErrNoDialog where there is no dialog: the session then stays held), the queue's and
// the resolution's.
Status RunPromptSession(const Context& ctx, const std::string& home, const std::string& sessionKey);

// --- Swappable steps (tests replace them; an empty function means the default) ---------------

using SpawnPromptSessionFunc = std::function<Status(const std::string& home, const std::string& sessionKey)>;
using ConsentDialogFunc =
    std::function<Result<std::string>(const Context&, const policy::PendingSession&, const policy::Policy&)>;
// The slots themselves; set them before the work starts, not while it runs.
SpawnPromptSessionFunc& spawnPromptSessionFunc();
ConsentDialogFunc& consentDialogFunc();
// How long tryNotifyRunningGUI waits (kNotifyConsentTimeout unless a test gives a slow machine
// more time).
std::chrono::milliseconds& notifyConsentTimeout();

// --- Internals of the hand-off, exposed for tests ------------------------------------------------

// Posts the request to the Control Center that gui.json names (a loopback address only), with
// notifyConsentTimeout() as its time-out; true when it answered 2xx.
bool tryNotifyRunningGUI(const std::string& home, const std::string& sessionKey, const std::string& title,
                         const std::string& projectPath);
// Starts "prompt-session --session-key KEY" detached, through `start` (null: the platform's).
Status defaultSpawnPromptSession(const std::string& home, const std::string& sessionKey,
                                 const platform::DetachedStarter& start = nullptr);
// The start defaultSpawnPromptSession makes when `cliExe` is the console executable: the desktop
// copy beside it, else the stable desktop copy of the data home, else cliExe itself.
platform::StartSpec promptSessionStart(const std::string& cliExe, const std::string& home,
                                       const std::string& sessionKey);

// The default dialog: the window's texts from the held session and the policy, shown by the
// platform; any answer but the four known words is "later".
Result<std::string> runNativeConsentDialog(const Context& ctx, const policy::PendingSession& session,
                                           const policy::Policy& p);
platform::ConsentDialogSpec consentDialogSpec(const policy::PendingSession& session, const policy::Policy& p);
// The session has a project folder or key that is not a temporary one.
bool isBoundDialogProject(const policy::PendingSession& session);
// The first non-blank of latest_prompt, first_prompt and title, else the "no preview" text.
std::string resolveDialogPrompt(const policy::PendingSession& session);
// "name (path)", the name alone, or the temporary-session text.
std::string formatDialogProject(const policy::PendingSession& session);

}  // namespace tl::gui
