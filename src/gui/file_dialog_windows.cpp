// The picker as a hidden PowerShell script: fixed code passed with -EncodedCommand, the title
// and the filter inside it as base64 data, tied to the caller's deadline.
#include "gui/file_dialog.h"
#include "platform/dialogs.h"

namespace tl::gui {

Result<pickedPath> runWindowsPathPicker(const Context& ctx, const std::string& kind, const std::string& title) {
  platform::RunSpec spec;
  spec.program = "powershell.exe";
  spec.args = platform::PowerShellArgs(platform::BuildPathPickerScript(kind == "dir", title, pathPickerFilter(kind)));
  spec.max_output = 64 << 10;
  return runPathPickerProcess(ctx, spec);
}

}  // namespace tl::gui
