// The program's entry point with the consent dialog answered by the test layer. A test puts this
// executable where the hook looks for the desktop copy; the hook then starts it as
// "prompt-session --session-key KEY", exactly as it would start the real one.
//
// The dialog answers with TL_HARNESS_DIALOG_ANSWER ("later" when unset). What the dialog was
// shown, and how the run ended, are appended as JSON lines to "harness.jsonl" in the data home
// (KESTREL_METRIC_HOME), which the test reads.
//
// The file picker answers with TL_HARNESS_PICKER: "cancel" (also when unset), "error:" and a
// message, or the path chosen. Each pick is recorded as {"picker": {kind, title, answer}}.
#include <iostream>
#include <string>
#include <vector>

#include "base/json.h"
#include "cli/cli.h"
#include "gui/file_dialog.h"
#include "platform/dialogs.h"
#include "platform/env.h"
#include "platform/fs.h"

namespace {

void record(const tl::json::Value& line) {
  std::string home = tl::platform::Getenv("KESTREL_METRIC_HOME");
  if (home.empty()) return;
  (void)tl::platform::AppendFile(tl::platform::JoinPath(home, "harness.jsonl"), tl::json::Marshal(line) + "\n");
}

}  // namespace

int main(int argc, char** argv) {
  tl::platform::SetConsentDialogRunner(
      [](const tl::Context&, const tl::platform::ConsentDialogSpec& spec) -> tl::Result<std::string> {
        std::string answer = tl::platform::Getenv("TL_HARNESS_DIALOG_ANSWER");
        if (answer.empty()) answer = "later";
        tl::json::Value shown = tl::json::Value::object();
        shown["dialog"] = {{"title", spec.Title},
                           {"label", spec.Label},
                           {"prompt", spec.Prompt},
                           {"check_box", spec.CheckBoxText},
                           {"checked", spec.CheckBoxChecked},
                           {"answer", answer}};
        record(shown);
        return answer;
      });
  tl::gui::SetPathPicker([](const tl::Context&, const std::string& kind,
                            const std::string& title) -> tl::Result<tl::gui::pickedPath> {
    std::string answer = tl::platform::Getenv("TL_HARNESS_PICKER");
    tl::json::Value shown = tl::json::Value::object();
    shown["picker"] = {{"kind", kind}, {"title", title}, {"answer", answer}};
    record(shown);
    if (answer.empty() || answer == "cancel") return tl::gui::pickedPath{"", true};
    if (answer.starts_with("error:")) return tl::Fail(tl::gui::pathPickerError(answer.substr(6), ""));
    return tl::gui::pickedPath{answer, false};
  });
  std::vector<std::string> args(argv + 1, argv + argc);
  int code = tl::cli::Run(args, std::cin, std::cout, std::cerr);
  tl::json::Value done = tl::json::Value::object();
  done["args"] = args;
  done["exit"] = code;
  record(done);
  return code;
}
