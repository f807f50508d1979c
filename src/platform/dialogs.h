// Native dialogs. The consent dialog asks the user about one held session: a window with a
// two-line label, a read-only prompt preview, a check box and four buttons, answering with one
// word. On Windows it is a hidden PowerShell script with Windows Forms; where no dialog can be
// drawn the call says so (ErrNoDialog) instead of pretending an answer, so the held session
// stays held for the Control Center to answer later.
//
// Every text reaches the PowerShell script as base64 of its UTF-8 bytes, decoded inside the
// script, and the script itself goes to PowerShell with -EncodedCommand: no prompt, title,
// project name or path is ever part of the code (typographic quotes included, which PowerShell
// takes as string delimiters).
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace tl::platform {

inline constexpr ErrorCode ErrNoDialog{"no native dialog is available on this system"};

// The answer words of the consent dialog.
inline constexpr std::string_view kConsentAllowProject = "allow_project";  // sync, box ticked
inline constexpr std::string_view kConsentAllowOnce = "allow_once";        // sync, box clear
inline constexpr std::string_view kConsentSkipOnce = "skip_once";
inline constexpr std::string_view kConsentDenyProject = "deny_project";
inline constexpr std::string_view kConsentLater = "later";  // also: closed, failed, unreadable

struct ConsentDialogSpec {
  std::string Title;
  std::string Label;   // two lines joined by "\n"
  std::string Prompt;  // the preview, already cut to length
  std::string CheckBoxText;
  bool CheckBoxChecked = false;
  std::string SyncText;
  std::string SkipText;
  std::string IgnoreText;
  std::string LaterText;
};

// Shows the consent dialog modally until it is answered or ctx ends. The answer is one of the
// five words; a dialog that fails to run, or prints anything else, answers "later". Where there
// is no native dialog: ErrNoDialog.
Result<std::string> ShowConsentDialog(const Context& ctx, const ConsentDialogSpec& spec);

// The test layer: while a runner is set, ShowConsentDialog hands the dialog request to it instead of the
// platform's dialog, and returns its answer as it is. SetConsentDialogRunner returns the runner it
// replaced; nullptr restores the platform's dialog.
using ConsentDialogRunner = std::function<Result<std::string>(const Context&, const ConsentDialogSpec&)>;
ConsentDialogRunner SetConsentDialogRunner(ConsentDialogRunner runner);

// --- PowerShell building blocks (used on Windows, built and tested everywhere) ------------------

// The consent dialog's script: UTF-8 output, the Windows Forms window and its five answers, the
// answer word written to standard output.
std::string BuildConsentDialogScript(const ConsentDialogSpec& spec);
// A PowerShell expression that yields the text: the base64 of its UTF-8 bytes, decoded in place.
std::string PowerShellText(std::string_view text);
// The value of -EncodedCommand: base64 of the script as UTF-16LE.
std::string EncodePowerShellCommand(std::string_view script);
// The arguments of a hidden, profile-less, single-threaded-apartment PowerShell run of the script.
std::vector<std::string> PowerShellArgs(std::string_view script);
// The file picker's script: UTF-8 output, a never-shown topmost owner form, then for `folder`
// the folder browser (description `title`, with the new-folder button), otherwise the open-file
// dialog (title `title`, `filter` in the dialog's own "label|patterns|..." syntax, one file);
// writes "OK:" and the chosen path, or "CANCEL". Title and filter reach it as PowerShellText.
std::string BuildPathPickerScript(bool folder, std::string_view title, std::string_view filter);
// Standard base64 with padding.
std::string Base64Encode(std::string_view bytes);

}  // namespace tl::platform
