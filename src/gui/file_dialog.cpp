// The picker's checks, defaults and the reading of the dialog's answer, shared by every host;
// the dialog itself is in file_dialog_windows.cpp.
#include "gui/file_dialog.h"

#include "base/strings.h"
#include "base/winpath.h"
#include "i18n/i18n.h"

namespace tl::gui {

PathPicker pathPickerFunc = runNativePathPicker;

// The variable has no lock, so swap it while no pick is running. Passing the returned function
// back restores the earlier state.
PathPicker SetPathPicker(PathPicker picker) {
  PathPicker old = pathPickerFunc;
  // Calling an empty std::function throws, so an empty picker is turned into the native one.
  pathPickerFunc = picker ? std::move(picker) : PathPicker(runNativePathPicker);
  return old;
}

namespace {

std::string defaultTitle(std::string_view kind) {
  if (kind == "app") return i18n::Pick("选择 AI 应用位置", "Select AI Application");
  if (kind == "file") return i18n::Pick("选择配置文件", "Select Config File");
  // Reached for "dir", as pickLocalPath has already refused other kinds.
  return i18n::Pick("选择目录", "Select Directory");
}

}  // namespace

std::string pathPickerFilter(std::string_view kind) {
  // Label and pattern alternate between "|" signs, and ";" separates the patterns of one entry.
  // The first pair is the narrow choice, the last admits any file.
  if (kind == "app") return "Applications (*.exe;*.cmd;*.bat)|*.exe;*.cmd;*.bat|All Files (*.*)|*.*";
  if (kind == "file") return "JSON Files (*.json)|*.json|All Files (*.*)|*.*";
  return "All Files (*.*)|*.*";
}

Result<pickedPath> pickLocalPath(const Context& ctx, std::string_view kind, std::string_view title) {
  std::string k = str::ToLower(str::TrimSpace(kind));
  if (k != "app" && k != "file" && k != "dir") {
    // Quotes the kind as the caller wrote it, not the trimmed, lower-case form.
    return Fail(Errorf("unsupported picker kind {} (expected app|file|dir)", str::Quote(kind)));
  }
  std::string t(str::TrimSpace(title));
  if (t.empty()) t = defaultTitle(k);
  return pathPickerFunc(ctx, k, t);
}

Result<pickedPath> runNativePathPicker(const Context& ctx, const std::string& kind, const std::string& title) {
  return runWindowsPathPicker(ctx, kind, title);
}

Error pathPickerError(std::string_view cause, std::string_view stderr_text) {
  return Error(i18n::Pickf("打开系统选择器失败: {} ({})", "failed to open system picker: {} ({})", cause,
                           str::TrimSpace(stderr_text)));
}

pickedPath readPathPickerOutput(std::string_view out) {
  std::string_view line = str::TrimSpace(out);
  // "CANCEL", no output and unexpected text all end here as a cancelled choice, not an error.
  if (!line.starts_with("OK:")) return {"", true};
  std::string_view path = str::TrimSpace(line.substr(3));
  // "OK:" followed only by blanks is trimmed to "OK:", leaves an empty path and counts as
  // cancelled.
  if (path.empty()) return {"", true};
  // The answer comes from a Windows dialog: Windows rules keep a drive root's separator.
  return {winpath::Clean(path), false};
}

Result<pickedPath> runPathPickerProcess(const Context& ctx, const platform::RunSpec& spec) {
  auto run = platform::Run(spec, ctx);
  if (!run) return Fail(pathPickerError(run.error().message(), ""));
  if (run->timed_out || run->canceled) {
    // The context may hold no error when the run hit a time limit of its own, hence the fallback
    // text. This case is handled before the exit code, which says nothing about the choice after a
    // forced end.
    auto err = ctx.Err();
    return Fail(pathPickerError(err ? err->message() : "signal: killed", run->err));
  }
  if (run->exit_code != 0) return Fail(pathPickerError(fmt::format("exit status {}", run->exit_code), run->err));
  return readPathPickerOutput(run->out);
}

}  // namespace tl::gui
