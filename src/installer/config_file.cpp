// Reading and rewriting an agent's JSON configuration. The file is held as a generic object
// whose members keep their order and whose numbers keep the exact text they were read from, so
// a rewrite changes only what the program writes. A rewrite never edits the file in place: the
// old bytes go to the ".bak" copy first (no backup, no change), then the new text is written to
// a temporary file in the same folder and renamed over the original.
#include <algorithm>
#include <filesystem>
#include <system_error>

#include <nlohmann/json.hpp>

#include "base/strings.h"
#include "installer/internal.h"
#include "platform/fs.h"
#include "platform/opened_file.h"

namespace tl::installer {

bool isRawNumber(const JSON& v) {
  return v.is_binary() && v.get_binary().has_subtype() && v.get_binary().subtype() == kRawNumberSubtype;
}

std::string rawNumberText(const JSON& v) {
  const auto& b = v.get_binary();
  return std::string(b.begin(), b.end());
}

namespace {

// Matches the nesting limit of our JSON reader (base/json.cpp).
constexpr int kMaxDepth = 10000;

// Builds the object from nlohmann's SAX events. Integers come back as integers (their text is
// the canonical one); every other number is kept as its text.
class ConfigBuilder : public nlohmann::json_sax<JSON> {
 public:
  JSON root;
  std::string error;

  bool null() override { return Put(JSON(nullptr)); }
  bool boolean(bool v) override { return Put(JSON(v)); }
  bool number_integer(number_integer_t v) override { return Put(JSON(v)); }
  bool number_unsigned(number_unsigned_t v) override { return Put(JSON(v)); }
  bool number_float(number_float_t, const string_t& text) override {
    return Put(JSON::binary(std::vector<std::uint8_t>(text.begin(), text.end()), kRawNumberSubtype));
  }
  bool string(string_t& v) override { return Put(JSON(v)); }
  bool binary(binary_t& v) override { return Put(JSON::binary(v)); }
  bool start_object(std::size_t) override { return Open(JSON::object()); }
  bool key(string_t& k) override {
    key_ = k;
    return true;
  }
  bool end_object() override { return Close(); }
  bool start_array(std::size_t) override { return Open(JSON::array()); }
  bool end_array() override { return Close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) override {
    std::string_view msg = ex.what();
    if (msg.starts_with("[json.exception.")) {
      if (auto close = msg.find("] "); close != std::string_view::npos) msg.remove_prefix(close + 2);
    }
    error = std::string(msg);
    return false;
  }

 private:
  JSON* Insert(JSON v) {
    if (stack_.empty()) {
      root = std::move(v);
      return &root;
    }
    JSON* top = stack_.back();
    if (top->is_array()) {
      top->push_back(std::move(v));
      return &top->back();
    }
    // A repeated key keeps its first place and takes the last value.
    JSON& slot = (*top)[key_];
    slot = std::move(v);
    return &slot;
  }
  bool Put(JSON v) {
    Insert(std::move(v));
    return true;
  }
  bool Open(JSON container) {
    if (static_cast<int>(stack_.size()) >= kMaxDepth) {
      error = "exceeded max depth";
      return false;
    }
    stack_.push_back(Insert(std::move(container)));
    return true;
  }
  bool Close() {
    stack_.pop_back();
    return true;
  }

  std::vector<JSON*> stack_;
  std::string key_;
};

void Newline(std::string& out, int depth) {
  out.push_back('\n');
  out.append(static_cast<size_t>(depth) * 2, ' ');
}

void Encode(std::string& out, const JSON& v, int depth) {
  if (isRawNumber(v)) {
    out.append(rawNumberText(v));
    return;
  }
  if (v.is_object()) {
    if (v.empty()) {
      out.append("{}");
      return;
    }
    out.push_back('{');
    // Members in sorted key order (byte order), as the agents' own tools write them back.
    std::vector<std::pair<const std::string*, const JSON*>> members;
    members.reserve(v.size());
    for (auto it = v.begin(); it != v.end(); ++it) members.emplace_back(&it.key(), &*it);
    std::sort(members.begin(), members.end(), [](const auto& a, const auto& b) { return *a.first < *b.first; });
    bool first = true;
    for (const auto& [key, value] : members) {
      if (!first) out.push_back(',');
      first = false;
      Newline(out, depth + 1);
      json::AppendQuoted(out, *key);
      out.append(": ");
      Encode(out, *value, depth + 1);
    }
    Newline(out, depth);
    out.push_back('}');
    return;
  }
  if (v.is_array()) {
    if (v.empty()) {
      out.append("[]");
      return;
    }
    out.push_back('[');
    bool first = true;
    for (const auto& e : v) {
      if (!first) out.push_back(',');
      first = false;
      Newline(out, depth + 1);
      Encode(out, e, depth + 1);
    }
    Newline(out, depth);
    out.push_back(']');
    return;
  }
  out.append(json::Marshal(v));
}

const char* KindName(const JSON& v) {
  if (v.is_array()) return "array";
  if (v.is_string()) return "string";
  if (v.is_boolean()) return "bool";
  return "number";
}

}  // namespace

Result<JSON> decodeConfigText(std::string_view text) {
  std::string mended;
  // Invalid UTF-8 inside strings reads as U+FFFD rather than failing the file.
  if (!str::ValidUTF8(text)) {
    mended = str::ToValidUTF8(text);
    text = mended;
  }
  if (str::TrimSpace(text).empty()) return JSON::object();
  ConfigBuilder b;
  bool ok = false;
  try {
    ok = JSON::sax_parse(text, &b, JSON::input_format_t::json, /*strict=*/false);
  } catch (const std::exception& e) {
    b.error = e.what();
  }
  if (!ok) return Fail(Error(b.error.empty() ? "invalid JSON" : b.error));
  if (b.root.is_null()) return JSON::object();
  if (!b.root.is_object()) {
    return Fail(Errorf("cannot read a top-level {} as a JSON object", KindName(b.root)));
  }
  return std::move(b.root);
}

std::string encodeConfigText(const JSON& obj) {
  std::string out;
  Encode(out, obj, 0);
  return out;
}

configRead readConfigObject(const std::string& path) {
  configRead out;
  auto data = platform::ReadFile(path);
  if (!data) {
    if (data.error().Is(platform::ErrNotExist)) return out;
    out.err = Wrap(data.error(), "read {}", path);
    return out;
  }
  out.bytes = std::move(*data);
  out.existed = true;
  std::string_view text = out.bytes;
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  text = str::TrimSpace(text);
  if (text.empty()) return out;
  auto obj = decodeConfigText(text);
  if (!obj) {
    out.err = Wrap(obj.error(), "parse {}", path);
    return out;
  }
  out.object = std::move(*obj);
  return out;
}

int fileModeOr(const std::string& path, int fallback) {
  std::error_code ec;
  auto st = std::filesystem::status(path, ec);
  if (ec || !std::filesystem::exists(st)) return fallback;
  return static_cast<int>(st.permissions() & std::filesystem::perms::mask) & 0777;
}

Status mkdirAllMode(const std::string& path, int mode) {
  // The folders that are missing, deepest first: only those get the mode.
  std::vector<std::string> missing;
  for (std::string p = platform::CleanPath(path); !platform::Exists(p);) {
    missing.push_back(p);
    std::string parent = platform::DirName(p);
    if (parent == p) break;
    p = parent;
  }
  if (auto st = platform::MkdirAll(path); !st) return st;
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (auto st = platform::Chmod(*it, mode); !st) return st;
  }
  return {};
}

Status replaceFile(const std::string& path, std::string_view data, int mode) {
  // A link (a settings file kept with the user's dotfiles) stays a link: the file it points at
  // is the one replaced. The platform's own test, since the C++ library of the Windows build
  // sees no links at all.
  std::string target = path;
  if (platform::IsSymlink(path)) {
    if (auto real = platform::RealPath(path)) target = *real;
  }
  return platform::WriteFileAtomic(target, data, {.mode = mode, .make_folder = false});
}

Result<std::string> writeConfigObject(const std::string& path, const JSON& obj, const std::string& previous,
                                      bool existed) {
  std::string dir = platform::DirName(path);
  if (auto st = mkdirAllMode(dir, 0755); !st) return Fail(Wrap(st.error(), "create dir {}", dir));
  int mode = existed ? fileModeOr(path, 0644) : 0644;
  std::string backup;
  if (existed) {
    backup = path + ".bak";
    if (auto st = platform::WriteFile(backup, previous, mode); !st) {
      return Fail(Wrap(st.error(), "write backup {}", backup));
    }
  }
  if (auto st = replaceFile(path, encodeConfigText(obj) + "\n", mode); !st) {
    return Fail(Wrap(st.error(), "write {}", path));
  }
  return backup;
}

std::vector<std::string> missingBinaryPaths(const std::vector<std::string>& tokens) {
  std::vector<std::string> out;
  for (const auto& t : tokens) {
    if (t.empty()) continue;
    if (!str::Contains(t, "/") && !str::Contains(t, "\\")) continue;
    if (!platform::Exists(t)) out.push_back(t);
  }
  return out;
}

}  // namespace tl::installer
