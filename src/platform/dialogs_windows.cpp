// The consent dialog as a hidden PowerShell script with Windows Forms. The run is tied to the
// caller's context; any failure, and any output but one of the four answers, is "later", so a
// broken PowerShell can never be taken for consent.
#include "base/strings.h"
#include "platform/dialogs_internal.h"
#include "platform/process.h"

namespace tl::platform {

Result<std::string> showNativeConsentDialog(const Context& ctx, const ConsentDialogSpec& spec) {
  RunSpec run;
  run.program = "powershell.exe";
  run.args = PowerShellArgs(BuildConsentDialogScript(spec));
  run.max_output = 4096;
  auto result = Run(run, ctx);
  if (!result || result->exit_code != 0) return std::string(kConsentLater);
  std::string_view answer = str::TrimSpace(result->out);
  for (std::string_view word : {kConsentSkipOnce, kConsentAllowOnce, kConsentDenyProject, kConsentAllowProject}) {
    if (answer == word) return std::string(word);
  }
  return std::string(kConsentLater);
}

}  // namespace tl::platform
