// No system file dialog here: the picker fails saying so, and the page offers to paste the path.
#include "gui/file_dialog.h"
#include "platform/dialogs.h"

namespace tl::gui {

Result<pickedPath> runWindowsPathPicker(const Context&, const std::string&, const std::string&) {
  return Fail(pathPickerError(platform::ErrNoDialog.message, ""));
}

}  // namespace tl::gui
