// The system's own Open / Browse for Folder dialog, opened for the page (which cannot hand the
// program a real path from the disk). On Windows a hidden PowerShell script with Windows Forms;
// it answers one line, "OK:" and the path or "CANCEL". Elsewhere there is no such dialog and the
// picker says so, so the page offers to paste the path.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "platform/process.h"

namespace tl::gui {

struct pickedPath {
  std::string path;  // cleaned; empty when cancelled
  bool cancelled = false;
};

// (context, kind "app" | "file" | "dir", title) → the choice.
using PathPicker = std::function<Result<pickedPath>(const Context&, const std::string&, const std::string&)>;

// The dialog function pickLocalPath calls; runNativePathPicker unless replaced.
extern PathPicker pathPickerFunc;
// Replaces pathPickerFunc (nullptr restores the native one) and returns the one it replaced.
PathPicker SetPathPicker(PathPicker picker);

// Checks the kind (trimmed, any case) and fills a blank title with the kind's default in the
// language in force, then asks pathPickerFunc.
Result<pickedPath> pickLocalPath(const Context& ctx, std::string_view kind, std::string_view title);
Result<pickedPath> runNativePathPicker(const Context& ctx, const std::string& kind, const std::string& title);
// The PowerShell dialog; where there is none, the "failed to open system picker" error.
Result<pickedPath> runWindowsPathPicker(const Context& ctx, const std::string& kind, const std::string& title);

// The open-file filter of a kind ("All Files (*.*)|*.*" for any but "app" and "file").
std::string pathPickerFilter(std::string_view kind);
// Runs a picker process tied to ctx and reads its answer: a failed start, a non-zero exit or a
// run ended by ctx is the "failed to open system picker" error with PowerShell's error output.
Result<pickedPath> runPathPickerProcess(const Context& ctx, const platform::RunSpec& spec);
// "OK:" and a non-blank path: that path cleaned; anything else: cancelled.
pickedPath readPathPickerOutput(std::string_view out);
// "failed to open system picker: <cause> (<stderr>)" in the language in force.
Error pathPickerError(std::string_view cause, std::string_view stderr_text);

}  // namespace tl::gui
