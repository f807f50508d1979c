#include "parser/fields.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <iterator>
#include <limits>

#include "base/strings.h"
#include "parser/lines.h"
#include "platform/thread_kept.h"

namespace tl::parser {

namespace dom = simdjson::dom;

namespace {

// The UTF-16 code unit of the escape "\uXXXX" at s[i] (s[i] is the backslash), or -1.
int EscapedUnit(std::string_view s, size_t i) {
  if (i + 6 > s.size() || s[i] != '\\' || s[i + 1] != 'u') return -1;
  int v = 0;
  for (size_t k = i + 2; k < i + 6; ++k) {
    int h = str::HexDigitValue(s[k]);
    if (h < 0) return -1;
    v = v * 16 + h;
  }
  return v;
}

bool IsHigh(int u) { return u >= 0xD800 && u <= 0xDBFF; }
bool IsLow(int u) { return u >= 0xDC00 && u <= 0xDFFF; }

// Rewrites the two things lenient JSON decoders read as U+FFFD: invalid UTF-8 bytes, and
// "\u" escapes of a surrogate that has no partner. A backslash can only occur inside strings
// in valid JSON, so escapes are found without tracking string boundaries.
std::string RepairJSONText(std::string_view text) {
  std::string valid = str::ToValidUTF8(text);
  std::string out;
  out.reserve(valid.size());
  std::string_view s = valid;
  for (size_t i = 0; i < s.size();) {
    if (s[i] != '\\' || i + 1 >= s.size()) {
      out.push_back(s[i++]);
      continue;
    }
    int unit = EscapedUnit(s, i);
    if (unit < 0) {  // any other escape: copy it whole so "\\u" is not misread
      out.append(s.substr(i, 2));
      i += 2;
      continue;
    }
    if (IsHigh(unit) && IsLow(EscapedUnit(s, i + 6))) {
      out.append(s.substr(i, 12));
      i += 12;
    } else if (IsHigh(unit) || IsLow(unit)) {
      out.append("\\ufffd");
      i += 6;
    } else {
      out.append(s.substr(i, 6));
      i += 6;
    }
  }
  return out;
}

}  // namespace

// The line reader's padding is what the decoder reads past a text it decodes in place.
static_assert(kLinePadding >= simdjson::SIMDJSON_PADDING);

Result<JSONValue> JSONDoc::Parse(std::string_view text, bool padded) {
  dom::element root;
  auto err = parser_.parse(text.data(), text.size(), !padded).get(root);
  if (err == simdjson::UTF8_ERROR || err == simdjson::STRING_ERROR) {
    repaired_ = RepairJSONText(text);
    err = parser_.parse(repaired_.data(), repaired_.size(), true).get(root);
  }
  if (err) return Fail(Error(std::string(simdjson::error_message(err))));
  return root;
}

namespace {

// Two per thread: a file's lines, and one text decoded while a line's values are in use. A
// decoder holds about fourteen bytes per byte of the longest text it decoded: one grown past a
// MiB of text is not kept for the thread's next use.
constexpr int kThreadDocs = 2;
constexpr size_t kKeptDocCapacity = size_t{1} << 20;

struct threadDocs {
  std::optional<JSONDoc> docs[kThreadDocs];
  bool busy[kThreadDocs] = {};
};

}  // namespace

ThreadJSONDoc::ThreadJSONDoc() {
  threadDocs& kept = platform::ThreadKept<threadDocs>();
  for (int i = 0; i < kThreadDocs; ++i) {
    if (kept.busy[i]) continue;
    kept.busy[i] = true;
    if (!kept.docs[i]) kept.docs[i].emplace();
    doc_ = &*kept.docs[i];
    slot_ = i;
    return;
  }
  doc_ = &own_.emplace();
}

ThreadJSONDoc::~ThreadJSONDoc() {
  if (slot_ < 0) return;
  threadDocs& kept = platform::ThreadKept<threadDocs>();
  if (doc_->Capacity() > kKeptDocCapacity) kept.docs[slot_].reset();
  kept.busy[slot_] = false;
}

MaybeObject JSONDoc::ParseObject(std::string_view text, bool padded) {
  auto v = Parse(text, padded);
  if (!v) return std::nullopt;
  return AsObject(*v);
}

MaybeObject AsObject(const MaybeValue& v) {
  if (!v) return std::nullopt;
  dom::object obj;
  if (v->get_object().get(obj)) return std::nullopt;
  return obj;
}

MaybeValue Get(const MaybeObject& obj, std::string_view key) {
  if (!obj) return std::nullopt;
  dom::element e;
  if (obj->at_key(key).get(e)) return std::nullopt;
  return e;
}

std::optional<std::string_view> AsString(const MaybeValue& v) {
  if (!v) return std::nullopt;
  std::string_view s;
  if (v->get_string().get(s)) return std::nullopt;
  return s;
}

std::optional<bool> AsBool(const MaybeValue& v) {
  if (!v) return std::nullopt;
  bool b = false;
  if (v->get_bool().get(b)) return std::nullopt;
  return b;
}

std::string FirstStr(const MaybeObject& obj, Keys keys) { return std::string(FirstStrView(obj, keys)); }

std::string_view FirstStrView(const MaybeObject& obj, Keys keys) {
  if (!obj) return {};
  for (auto key : keys) {
    auto s = AsString(Get(obj, key));
    if (!s) continue;
    auto t = str::TrimSpace(*s);
    if (!t.empty()) return t;
  }
  return {};
}

std::vector<std::string> FirstSliceStr(const MaybeObject& obj, Keys keys) {
  if (!obj) return {};
  for (auto key : keys) {
    auto v = Get(obj, key);
    if (!v) continue;
    dom::array arr;
    if (v->get_array().get(arr)) continue;
    std::vector<std::string> out;
    for (dom::element e : arr) {
      std::string_view s;
      if (e.get_string().get(s)) continue;
      auto t = str::TrimSpace(s);
      if (!t.empty()) out.emplace_back(t);
    }
    if (!out.empty()) return out;
  }
  return {};
}

MaybeObject MapVal(const MaybeObject& obj, Keys keys) {
  if (!obj) return std::nullopt;
  for (auto key : keys) {
    if (auto o = AsObject(Get(obj, key))) return o;
  }
  return std::nullopt;
}

std::optional<int64_t> Int64Val(const MaybeValue& v) {
  if (!v) return std::nullopt;
  switch (v->type()) {
    case dom::element_type::INT64: {
      int64_t i = 0;
      if (v->get_int64().get(i)) return std::nullopt;
      return i;
    }
    case dom::element_type::UINT64:  // only values above the signed range land here
      return std::numeric_limits<int64_t>::max();
    case dom::element_type::DOUBLE: {
      double d = 0;
      if (v->get_double().get(d) || std::isnan(d)) return std::nullopt;
      // Out-of-range conversions are undefined behaviour in C++: clamp first.
      if (d >= 9223372036854775807.0) return std::numeric_limits<int64_t>::max();
      if (d <= -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
      return static_cast<int64_t>(std::trunc(d));
    }
    default:
      return std::nullopt;
  }
}

std::optional<int64_t> Int64Val(NumberText n) {
  int64_t out = 0;
  if (!str::ParseInt64(n.Digits, out)) return std::nullopt;
  return out;
}

int64_t firstInt64(const MaybeObject& obj, Keys keys) {
  if (!obj) return 0;
  for (auto key : keys) {
    if (auto i = Int64Val(Get(obj, key))) return *i;
  }
  return 0;
}

std::string_view StripBOM(std::string_view s) {
  if (s.starts_with("\xEF\xBB\xBF")) s.remove_prefix(3);
  return s;
}

model::TokenUsage ExtractUsage(const MaybeObject& usage) {
  model::TokenUsage t;
  if (!usage) return t;
  // Each part's names in the order they are preferred. The pick is firstInt64's (the first
  // member of the best-placed name that holds a number), made in one pass over the members
  // rather than a look-up per name: every assistant record of a transcript has a usage.
  struct name {
    std::string_view key;
    uint8_t part;
    uint8_t rank;
  };
  static constexpr name kNames[] = {
      {"input_tokens", 0, 0},          {"inputTokens", 0, 1},
      {"prompt_tokens", 0, 2},         {"promptTokens", 0, 3},
      {"output_tokens", 1, 0},         {"outputTokens", 1, 1},
      {"completion_tokens", 1, 2},     {"completionTokens", 1, 3},
      {"cache_read_tokens", 2, 0},     {"cache_read_input_tokens", 2, 1},
      {"cached_input_tokens", 2, 2},   {"cacheReadTokens", 2, 3},
      {"cacheReadInputTokens", 2, 4},  {"cache_creation_tokens", 3, 0},
      {"cache_creation_input_tokens", 3, 1}, {"cache_write_input_tokens", 3, 2},
      {"cacheCreationTokens", 3, 3},   {"cacheCreationInputTokens", 3, 4},
      {"reasoning_tokens", 4, 0},      {"reasoning_output_tokens", 4, 1},
      {"reasoningTokens", 4, 2},       {"reasoningOutputTokens", 4, 3},
      {"total_tokens", 5, 0},          {"totalTokens", 5, 1},
  };
  static_assert(std::size(kNames) <= 32);
  // The names by length, so that a member's key is compared with the few names of its length
  // only: a usage object's keys are mostly none of them or one of the longest.
  struct lengthBucket {
    uint8_t names[4] = {};
    uint8_t count = 0;
  };
  static constexpr size_t kLongest = 32;
  static constexpr auto kByLength = [] {
    std::array<lengthBucket, kLongest> b{};
    for (size_t n = 0; n < std::size(kNames); ++n) {
      auto& bucket = b[kNames[n].key.size()];
      bucket.names[bucket.count++] = uint8_t(n);
    }
    return b;
  }();
  int64_t* const parts[] = {&t.InputTokens,         &t.OutputTokens,    &t.CacheReadTokens,
                            &t.CacheCreationTokens, &t.ReasoningTokens, &t.TotalTokens};
  uint8_t best[std::size(parts)];
  std::fill(std::begin(best), std::end(best), uint8_t(0xff));
  uint32_t seen = 0;  // names met: a later member of a name is not the one a look-up finds
  for (const auto member : *usage) {
    const std::string_view key = member.key;
    if (key.size() >= kLongest) continue;
    const lengthBucket& bucket = kByLength[key.size()];
    for (size_t b = 0; b < bucket.count; ++b) {
      const size_t n = bucket.names[b];
      if (kNames[n].key != key) continue;
      if ((seen & (1u << n)) == 0) {
        seen |= 1u << n;
        const name& nm = kNames[n];
        if (nm.rank < best[nm.part]) {
          if (auto i = Int64Val(MaybeValue(member.value))) {
            *parts[nm.part] = *i;
            best[nm.part] = nm.rank;
          }
        }
      }
      break;
    }
  }
  return t;
}

bool HasAnyToken(const model::TokenUsage& t) {
  return t.InputTokens > 0 || t.OutputTokens > 0 || t.CacheReadTokens > 0 || t.CacheCreationTokens > 0 ||
         t.ReasoningTokens > 0 || t.TotalTokens > 0;
}

bool TokensEqual(const model::TokenUsage& a, const model::TokenUsage& b) {
  return a.InputTokens == b.InputTokens && a.OutputTokens == b.OutputTokens &&
         a.CacheReadTokens == b.CacheReadTokens && a.CacheCreationTokens == b.CacheCreationTokens &&
         a.ReasoningTokens == b.ReasoningTokens && a.TotalTokens == b.TotalTokens;
}

void AddUnique(std::vector<std::string>& list, std::string_view text) {
  auto t = str::TrimSpace(text);
  if (t.empty()) return;
  for (const auto& have : list) {
    if (have == t) return;
  }
  list.emplace_back(t);
}

namespace {

void FilesFromObject(const JSONObject& obj, std::vector<std::string>& files) {
  // The names in the order their paths are taken: single paths, then lists. The first member of
  // each name is the one a look-up finds; all are found in one pass over the members (every
  // tool call of a transcript has an input).
  static constexpr std::string_view kNames[] = {"file_path",    "filePath",      "path", "TargetFile", "target_file",
                                                "AbsolutePath", "notebook_path", "file", "paths",      "files",
                                                "TargetFiles"};
  constexpr size_t kSingle = 8;
  dom::element found[std::size(kNames)];
  uint32_t seen = 0;
  for (const auto member : obj) {
    const std::string_view key = member.key;
    for (size_t n = 0; n < std::size(kNames); ++n) {
      if (kNames[n] != key) continue;
      if ((seen & (1u << n)) == 0) {
        seen |= 1u << n;
        found[n] = member.value;
      }
      break;
    }
  }
  for (size_t n = 0; n < std::size(kNames); ++n) {
    if ((seen & (1u << n)) == 0) continue;
    if (n < kSingle) {
      std::string_view s;
      if (!found[n].get_string().get(s)) AddUnique(files, s);
      continue;
    }
    dom::array arr;
    if (found[n].get_array().get(arr)) continue;
    for (dom::element e : arr) {
      std::string_view s;
      if (!e.get_string().get(s)) AddUnique(files, s);
    }
  }
}

// Whether a JSON text could hold a member of those names: each name holds "file", "File",
// "path" or "Path", and a name written with escapes holds a backslash. A text without any of them
// (most commands' arguments) is not decoded.
bool MayNameFile(std::string_view text) {
  if (text.find('\\') != std::string_view::npos) return true;
  for (std::string_view piece : {"file", "File", "path", "Path"}) {
    if (text.find(piece) != std::string_view::npos) return true;
  }
  return false;
}

}  // namespace

void ExtractFilesFromValue(const MaybeValue& value, std::vector<std::string>& files) {
  if (auto obj = AsObject(value)) {
    FilesFromObject(*obj, files);
    return;
  }
  auto s = AsString(value);
  if (!s || !str::TrimSpace(*s).starts_with('{') || !MayNameFile(*s)) return;
  // Some agents pass tool arguments as JSON text; decode it once, with a document of its own
  // so that the caller's values stay valid.
  ThreadJSONDoc doc;
  if (auto inner = doc->ParseObject(*s)) FilesFromObject(*inner, files);
}

std::string ExtractAnthropicContentText(const MaybeValue& content) {
  if (!content) return {};
  if (auto s = AsString(content)) return std::string(str::TrimSpace(*s));
  dom::array arr;
  if (content->get_array().get(arr)) return {};
  std::string out;
  for (dom::element e : arr) {
    auto block = AsObject(e);
    if (!block || FirstStrView(block, {"type"}) != "text") continue;
    auto text = FirstStrView(block, {"text"});
    if (text.empty()) continue;
    if (!out.empty()) out.push_back('\n');
    out += text;
  }
  // Each piece is trimmed already: the joined text is too.
  return out;
}

AssistantContent ExtractAnthropicAssistantContent(const MaybeValue& content) {
  AssistantContent out;
  AddAnthropicAssistantContent(content, out.Text, out.Tools, out.Files);
  return out;
}

void AddAnthropicAssistantContent(const MaybeValue& content, std::string& text, std::vector<std::string>& tools,
                                  std::vector<std::string>& files) {
  if (!content) return;
  if (auto s = AsString(content)) {
    if (auto t = str::TrimSpace(*s); !t.empty()) text.assign(t);
    return;
  }
  dom::array arr;
  if (content->get_array().get(arr)) return;
  bool anyText = false;
  for (dom::element e : arr) {
    auto block = AsObject(e);
    if (!block) continue;
    const std::string_view type = FirstStrView(block, {"type"});
    if (type == "text") {
      auto piece = FirstStrView(block, {"text"});
      if (piece.empty()) continue;
      if (anyText) {
        text.push_back('\n');
        text += piece;
      } else {
        text.assign(piece);
        anyText = true;
      }
    } else if (type == "tool_use") {
      AddUnique(tools, FirstStrView(block, {"name"}));
      if (auto input = Get(block, "input")) ExtractFilesFromValue(input, files);
    }
  }
}

}  // namespace tl::parser
