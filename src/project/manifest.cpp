// Project names from build manifests, the fallback for folders without a remote. Each reader
// takes the whole file; a file that does not decode contributes nothing.
#include <re2/re2.h>

#include <pugixml.hpp>

#include "base/json.h"
#include "base/strings.h"
#include "platform/env.h"
#include "platform/fs.h"
#include "project/detect_internal.h"

namespace tl::project::internal {

namespace {

// Compiled on first use, so that nothing runs at start-up on the hook path.
const RE2& majorVersionRE() {
  static const RE2 re("^v[0-9]+$");
  return re;
}

const RE2& gradleRootNameRE() {
  static const RE2 re(R"re(rootProject\.name\s*=\s*["']([^"']+)["'])re");
  return re;
}

constexpr std::string_view kQuotes = "\"'";

// Splits at line feeds, as the manifests' readers take them.
template <typename F>
void forEachLine(std::string_view text, F&& f) {
  for (;;) {
    size_t nl = text.find('\n');
    if (!f(str::TrimSpace(text.substr(0, nl)))) return;
    if (nl == std::string_view::npos) return;
    text.remove_prefix(nl + 1);
  }
}

// The element's own character data, as an XML decoder collects it for a text field.
std::string ownText(const pugi::xml_node& node) {
  std::string out;
  for (auto child : node.children()) {
    if (child.type() == pugi::node_pcdata || child.type() == pugi::node_cdata) out += child.value();
  }
  return out;
}

std::string_view localName(std::string_view qualified) {
  size_t colon = qualified.find(':');
  return colon == std::string_view::npos ? qualified : qualified.substr(colon + 1);
}

bool isStopFolder(std::string_view dir) {
  return dir.empty() || dir == "." || dir == "\\" || dir == "/" ||
         (dir.size() == 3 && dir[1] == ':' && (dir[2] == '\\' || dir[2] == '/'));
}

}  // namespace

std::string parsePackageJSONName(std::string_view text) {
  auto parsed = json::Parse(text);
  if (!parsed || !parsed->is_object()) return {};
  auto it = parsed->find("name");
  if (it == parsed->end() || !it->is_string()) return {};
  auto name = std::string(str::TrimSpace(it->get_ref<const std::string&>()));
  if (name.starts_with('@')) {
    // "@scope/pkg" is known by its unscoped part.
    if (size_t slash = name.find('/'); slash != std::string::npos) {
      auto rest = str::TrimSpace(std::string_view(name).substr(slash + 1));
      if (!rest.empty()) return std::string(rest);
    }
  }
  return name;
}

std::string parseGoModName(std::string_view text) {
  std::string modulePath;
  bool found = false;
  forEachLine(text, [&](std::string_view line) {
    if (line.starts_with("//")) return true;
    if (line.size() > 6 && line.starts_with("module") && (line[6] == ' ' || line[6] == '\t')) {
      auto rest = str::TrimSpace(line.substr(7));
      if (size_t c = rest.find("//"); c != std::string_view::npos) rest = str::TrimSpace(rest.substr(0, c));
      modulePath = std::string(str::Trim(rest, kQuotes));
      found = true;
      return false;
    }
    return true;
  });
  if (!found || modulePath.empty()) return {};
  auto parts = str::Split(modulePath, "/");
  auto last = str::TrimSpace(parts.back());
  if (parts.size() >= 2 && RE2::FullMatch(re2::StringPiece(last.data(), last.size()), majorVersionRE())) {
    return std::string(str::TrimSpace(parts[parts.size() - 2]));
  }
  return std::string(last);
}

std::string parseTomlSectionName(std::string_view text, std::initializer_list<std::string_view> tables) {
  std::string table;
  std::string name;
  forEachLine(text, [&](std::string_view line) {
    if (line.empty() || line.starts_with('#')) return true;
    if (line.starts_with('[') && line.ends_with(']')) {
      table = std::string(str::TrimSpace(line.substr(1, line.size() - 2)));
      return true;
    }
    bool wanted = false;
    for (auto t : tables) wanted = wanted || table == t;
    if (!wanted) return true;
    size_t eq = line.find('=');
    if (eq == std::string_view::npos || str::TrimSpace(line.substr(0, eq)) != "name") return true;
    auto value = str::TrimSpace(line.substr(eq + 1));
    if (size_t c = value.find(" #"); c != std::string_view::npos) value = str::TrimSpace(value.substr(0, c));
    value = str::Trim(value, kQuotes);
    if (value.empty()) return true;
    name = std::string(value);
    return false;
  });
  return name;
}

std::string parsePomXMLName(std::string_view text) {
  pugi::xml_document doc;
  // Plain parse: pugixml expands no external entities and fetches nothing.
  if (!doc.load_buffer(text.data(), text.size(), pugi::parse_default, pugi::encoding_utf8)) return {};
  auto root = doc.document_element();
  if (!root) return {};
  auto childText = [&](std::string_view want) -> std::string {
    for (auto child : root.children()) {
      if (child.type() == pugi::node_element && localName(child.name()) == want) {
        return std::string(str::TrimSpace(ownText(child)));
      }
    }
    return {};
  };
  for (auto want : {"name", "artifactId"}) {
    auto v = childText(want);
    if (!v.empty() && !str::Contains(v, "${")) return v;  // an unresolved property is no name
  }
  return {};
}

std::string parseSettingsGradleName(std::string_view text) {
  re2::StringPiece group;
  if (!RE2::PartialMatch(re2::StringPiece(text.data(), text.size()), gradleRootNameRE(), &group)) return {};
  return std::string(str::TrimSpace(std::string_view(group.data(), group.size())));
}

std::string readManifestNameInDir(const std::string& dir) {
  auto read = [&](std::string_view file) -> std::optional<std::string> {
    // A path too long to open is not built: in a folder of a megabyte's path each try would copy
    // and clean it whole, and fail.
    if (dir.size() + file.size() >= platform::kMaxOpenPathLength) return std::nullopt;
    auto text = platform::ReadRegularFile(platform::JoinPath(dir, file));
    if (!text) return std::nullopt;
    return std::move(*text);
  };
  static constexpr std::pair<std::string_view, int> kFiles[] = {
      {"package.json", 0}, {"go.mod", 1},       {"pyproject.toml", 2},      {"Cargo.toml", 3},
      {"pom.xml", 4},      {"settings.gradle.kts", 5}, {"settings.gradle", 5},
  };
  for (const auto& [file, kind] : kFiles) {
    auto text = read(file);
    if (!text) continue;
    std::string name;
    switch (kind) {
      case 0: name = parsePackageJSONName(*text); break;
      case 1: name = parseGoModName(*text); break;
      case 2: name = parseTomlSectionName(*text, {"project", "tool.poetry"}); break;
      case 3: name = parseTomlSectionName(*text, {"package"}); break;
      case 4: name = parsePomXMLName(*text); break;
      default: name = parseSettingsGradleName(*text); break;
    }
    if (!name.empty()) return name;
  }
  return {};
}

std::string detectManifestProjectName(const std::string& folder, std::string_view home) {
  std::string homeDir(str::TrimSpace(home));
  if (homeDir.empty()) {
    if (auto h = platform::UserHomeDir()) homeDir = std::string(str::TrimSpace(*h));
  }
  if (!homeDir.empty()) homeDir = platform::CleanPath(homeDir);

  std::string dir = folder;
  // The folder and at most three parents; the home folder and anything above it never count.
  // The folder is a cleaned one: its parent is cut in place, not copied and cleaned again.
  for (int i = 0; i < 4; ++i) {
    if (isStopFolder(dir) || dir == homeDir) break;
    if (auto name = readManifestNameInDir(dir); !name.empty()) return name;
    if (!platform::ParentDirInPlace(dir)) break;
  }
  return {};
}

}  // namespace tl::project::internal
