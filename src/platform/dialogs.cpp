#include <mutex>
#include <utility>

#include <fmt/format.h>

#include "base/strings.h"
#include "platform/dialogs.h"
#include "platform/dialogs_internal.h"

namespace tl::platform {
namespace {

std::mutex& runnerMu() {
  static std::mutex mu;
  return mu;
}
ConsentDialogRunner& runnerSlot() {
  static ConsentDialogRunner runner;
  return runner;
}

// UTF-16LE bytes of a UTF-8 text; invalid bytes become U+FFFD.
std::string utf16LE(std::string_view s) {
  std::string out;
  out.reserve(s.size() * 2);
  auto unit = [&](uint32_t u) {
    out.push_back(static_cast<char>(u & 0xFF));
    out.push_back(static_cast<char>((u >> 8) & 0xFF));
  };
  for (size_t i = 0; i < s.size();) {
    str::Rune r = str::DecodeRune(s, i);
    i += r.size;
    uint32_t cp = r.cp;
    if (cp >= 0x10000) {
      cp -= 0x10000;
      unit(0xD800 + (cp >> 10));
      unit(0xDC00 + (cp & 0x3FF));
    } else {
      unit(cp);
    }
  }
  return out;
}

}  // namespace

Result<std::string> ShowConsentDialog(const Context& ctx, const ConsentDialogSpec& spec) {
  ConsentDialogRunner runner;
  {
    std::lock_guard lock(runnerMu());
    runner = runnerSlot();
  }
  if (runner) return runner(ctx, spec);
  return showNativeConsentDialog(ctx, spec);
}

ConsentDialogRunner SetConsentDialogRunner(ConsentDialogRunner runner) {
  std::lock_guard lock(runnerMu());
  return std::exchange(runnerSlot(), std::move(runner));
}

std::string Base64Encode(std::string_view bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    uint32_t n = (uint32_t(uint8_t(bytes[i])) << 16) | (uint32_t(uint8_t(bytes[i + 1])) << 8) | uint8_t(bytes[i + 2]);
    out += {kAlphabet[(n >> 18) & 63], kAlphabet[(n >> 12) & 63], kAlphabet[(n >> 6) & 63], kAlphabet[n & 63]};
  }
  if (size_t rest = bytes.size() - i; rest > 0) {
    uint32_t n = uint32_t(uint8_t(bytes[i])) << 16;
    if (rest == 2) n |= uint32_t(uint8_t(bytes[i + 1])) << 8;
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += rest == 2 ? kAlphabet[(n >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

std::string PowerShellText(std::string_view text) {
  // The base64 alphabet holds no quote, backtick, dollar or blank: inert in a single-quoted
  // literal whatever the text was.
  return "([System.Text.Encoding]::UTF8.GetString([System.Convert]::FromBase64String('" +
         Base64Encode(str::ToValidUTF8(text)) + "')))";
}

std::string EncodePowerShellCommand(std::string_view script) { return Base64Encode(utf16LE(script)); }

std::vector<std::string> PowerShellArgs(std::string_view script) {
  return {"-NoProfile", "-STA", "-ExecutionPolicy", "Bypass", "-WindowStyle", "Hidden", "-EncodedCommand",
          EncodePowerShellCommand(script)};
}

std::string BuildConsentDialogScript(const ConsentDialogSpec& spec) {
  // Sizes are the window's outer size and client-area positions, in pixels; the window sits at
  // the bottom right of the primary screen's working area, 16 pixels from its edges.
  return fmt::format(
      R"ps($ErrorActionPreference = 'Stop'
[Console]::OutputEncoding = [System.Text.Encoding]::UTF8
Add-Type -AssemblyName System.Windows.Forms
Add-Type -AssemblyName System.Drawing
[System.Windows.Forms.Application]::EnableVisualStyles()
$form = New-Object System.Windows.Forms.Form
$form.Text = {title}
$form.Size = New-Object System.Drawing.Size(380, 255)
$form.StartPosition = [System.Windows.Forms.FormStartPosition]::Manual
$area = [System.Windows.Forms.Screen]::PrimaryScreen.WorkingArea
$x = [Math]::Max($area.Left, $area.Right - 380 - 16)
$y = [Math]::Max($area.Top, $area.Bottom - 255 - 16)
$form.Location = New-Object System.Drawing.Point($x, $y)
$form.TopMost = $true
$form.FormBorderStyle = [System.Windows.Forms.FormBorderStyle]::FixedDialog
$form.MaximizeBox = $false
$label = New-Object System.Windows.Forms.Label
$label.Location = New-Object System.Drawing.Point(12, 10)
$label.Size = New-Object System.Drawing.Size(344, 34)
$label.Text = {label} -replace "`r?`n", "`r`n"
$form.Controls.Add($label)
$preview = New-Object System.Windows.Forms.TextBox
$preview.Location = New-Object System.Drawing.Point(12, 48)
$preview.Size = New-Object System.Drawing.Size(344, 82)
$preview.Multiline = $true
$preview.ReadOnly = $true
$preview.ScrollBars = [System.Windows.Forms.ScrollBars]::Vertical
$preview.Text = {prompt} -replace "`r?`n", "`r`n"
$form.Controls.Add($preview)
$check = New-Object System.Windows.Forms.CheckBox
$check.Location = New-Object System.Drawing.Point(12, 138)
$check.Size = New-Object System.Drawing.Size(344, 22)
$check.Text = {checkText}
$check.Checked = {checked}
$form.Controls.Add($check)
$script:result = 'later'
function New-AnswerButton([string]$text, [int]$x, [int]$width) {{
  $b = New-Object System.Windows.Forms.Button
  $b.Location = New-Object System.Drawing.Point($x, 168)
  $b.Size = New-Object System.Drawing.Size($width, 30)
  $b.Text = $text
  $form.Controls.Add($b)
  return $b
}}
$sync = New-AnswerButton {syncText} 12 82
$sync.Add_Click({{ if ($check.Checked) {{ $script:result = 'allow_project' }} else {{ $script:result = 'allow_once' }}; $form.Close() }})
$skip = New-AnswerButton {skipText} 100 82
$skip.Add_Click({{ $script:result = 'skip_once'; $form.Close() }})
$ignore = New-AnswerButton {ignoreText} 188 82
$ignore.Add_Click({{ $script:result = 'deny_project'; $form.Close() }})
$later = New-AnswerButton {laterText} 276 80
$later.Add_Click({{ $script:result = 'later'; $form.Close() }})
$form.AcceptButton = $sync
$form.Add_Shown({{ $form.Activate() }})
[void]$form.ShowDialog()
[Console]::Out.Write($script:result)
)ps",
      fmt::arg("title", PowerShellText(spec.Title)), fmt::arg("label", PowerShellText(spec.Label)),
      fmt::arg("prompt", PowerShellText(spec.Prompt)), fmt::arg("checkText", PowerShellText(spec.CheckBoxText)),
      fmt::arg("checked", spec.CheckBoxChecked ? "$true" : "$false"), fmt::arg("syncText", PowerShellText(spec.SyncText)),
      fmt::arg("skipText", PowerShellText(spec.SkipText)), fmt::arg("ignoreText", PowerShellText(spec.IgnoreText)),
      fmt::arg("laterText", PowerShellText(spec.LaterText)));
}

std::string BuildPathPickerScript(bool folder, std::string_view title, std::string_view filter) {
  std::string dialog =
      folder ? fmt::format(R"ps($dlg = New-Object System.Windows.Forms.FolderBrowserDialog
$dlg.Description = {title}
$dlg.ShowNewFolderButton = $true
$chosen = {{ $dlg.SelectedPath }}
)ps",
                           fmt::arg("title", PowerShellText(title)))
             : fmt::format(R"ps($dlg = New-Object System.Windows.Forms.OpenFileDialog
$dlg.Title = {title}
$dlg.Filter = {filter}
$dlg.Multiselect = $false
$chosen = {{ $dlg.FileName }}
)ps",
                           fmt::arg("title", PowerShellText(title)), fmt::arg("filter", PowerShellText(filter)));
  return R"ps($ErrorActionPreference = 'Stop'
[Console]::OutputEncoding = [System.Text.Encoding]::UTF8
Add-Type -AssemblyName System.Windows.Forms
$owner = New-Object System.Windows.Forms.Form
$owner.TopMost = $true
$owner.ShowInTaskbar = $false
)ps" + dialog +
         R"ps($answer = $dlg.ShowDialog($owner)
$owner.Dispose()
$path = & $chosen
if ($answer -eq [System.Windows.Forms.DialogResult]::OK -and -not [string]::IsNullOrEmpty($path)) {
  [Console]::Out.WriteLine('OK:' + $path)
} else {
  [Console]::Out.WriteLine('CANCEL')
}
)ps";
}

}  // namespace tl::platform
