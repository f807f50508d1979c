#include "base/json.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstring>

#include "base/strings.h"

namespace tl::json {

namespace {

constexpr char kHex[] = "0123456789abcdef";

// Go's strconv.FormatFloat(f, fmt, -1, 64) from the shortest round-trip digits: the digits
// and decimal exponent come from to_chars' scientific form, then are laid out as Go does.
void AppendFloat(std::string& out, double f) {
  if (std::isnan(f) || std::isinf(f)) {
    // encoding/json refuses these; a record is better written with null than not at all.
    out.append("null");
    return;
  }
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<size_t>(res.ptr - buf));
  bool neg = false;
  if (!sci.empty() && sci[0] == '-') {
    neg = true;
    sci.remove_prefix(1);
  }
  size_t epos = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, epos)) {
    if (c != '.') digits.push_back(c);
  }
  int exp10 = 0;
  std::from_chars(sci.data() + epos + 1 + (sci[epos + 1] == '+' ? 1 : 0), sci.data() + sci.size(), exp10);
  // Zero has the single digit "0"; drop trailing zeros of the significand otherwise.
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
  int nd = static_cast<int>(digits.size());
  int dp = exp10 + 1;  // position of the decimal point relative to the digits

  if (neg) out.push_back('-');
  double abs = std::fabs(f);
  bool eform = abs != 0 && (abs < 1e-6 || abs >= 1e21);
  if (!eform) {
    if (f == 0) {
      out.push_back('0');
      return;
    }
    if (dp > 0) {
      int m = std::min(nd, dp);
      out.append(digits, 0, static_cast<size_t>(m));
      for (; m < dp; ++m) out.push_back('0');
    } else {
      out.push_back('0');
    }
    int prec = std::max(nd - dp, 0);
    if (prec > 0) {
      out.push_back('.');
      for (int i = 1; i <= prec; ++i) {
        int j = dp + i - 1;
        out.push_back(j >= 0 && j < nd ? digits[static_cast<size_t>(j)] : '0');
      }
    }
    return;
  }
  out.push_back(digits[0]);
  if (nd > 1) {
    out.push_back('.');
    out.append(digits, 1);
  }
  out.push_back('e');
  int e = dp - 1;
  out.push_back(e < 0 ? '-' : '+');
  if (e < 0) e = -e;
  // Go writes at least two exponent digits; encoding/json then trims "e-07" to "e-7", so
  // only positive exponents keep the padding.
  if (e < 10 && out.back() == '+') out.push_back('0');
  out.append(std::to_string(e));
}

void AppendBase64(std::string& out, const std::vector<uint8_t>& data) {
  static constexpr char kAlpha[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  out.push_back('"');
  size_t i = 0;
  for (; i + 2 < data.size(); i += 3) {
    uint32_t v = (uint32_t{data[i]} << 16) | (uint32_t{data[i + 1]} << 8) | data[i + 2];
    out.push_back(kAlpha[(v >> 18) & 63]);
    out.push_back(kAlpha[(v >> 12) & 63]);
    out.push_back(kAlpha[(v >> 6) & 63]);
    out.push_back(kAlpha[v & 63]);
  }
  if (i < data.size()) {
    uint32_t v = uint32_t{data[i]} << 16;
    if (i + 1 < data.size()) v |= uint32_t{data[i + 1]} << 8;
    out.push_back(kAlpha[(v >> 18) & 63]);
    out.push_back(kAlpha[(v >> 12) & 63]);
    out.push_back(i + 1 < data.size() ? kAlpha[(v >> 6) & 63] : '=');
    out.push_back('=');
  }
  out.push_back('"');
}

void Newline(std::string& out, bool indent, int depth) {
  if (!indent) return;
  out.push_back('\n');
  out.append(static_cast<size_t>(depth) * 2, ' ');
}

void Write(std::string& out, const Value& v, bool indent, int depth) {
  switch (v.type()) {
    case Value::value_t::null:
    case Value::value_t::discarded:
      out.append("null");
      return;
    case Value::value_t::boolean:
      out.append(v.get_ref<const Value::boolean_t&>() ? "true" : "false");
      return;
    case Value::value_t::number_integer:
      out.append(std::to_string(v.get_ref<const Value::number_integer_t&>()));
      return;
    case Value::value_t::number_unsigned:
      out.append(std::to_string(v.get_ref<const Value::number_unsigned_t&>()));
      return;
    case Value::value_t::number_float:
      AppendFloat(out, v.get_ref<const Value::number_float_t&>());
      return;
    case Value::value_t::string:
      AppendQuoted(out, v.get_ref<const Value::string_t&>());
      return;
    case Value::value_t::binary:
      // Go writes []byte as base64 text.
      AppendBase64(out, v.get_binary());
      return;
    case Value::value_t::array: {
      const auto& arr = v.get_ref<const Value::array_t&>();
      if (arr.empty()) {
        out.append("[]");
        return;
      }
      out.push_back('[');
      bool first = true;
      for (const auto& e : arr) {
        if (!first) out.push_back(',');
        first = false;
        Newline(out, indent, depth + 1);
        Write(out, e, indent, depth + 1);
      }
      Newline(out, indent, depth);
      out.push_back(']');
      return;
    }
    case Value::value_t::object: {
      const auto& obj = v.get_ref<const Value::object_t&>();
      if (obj.empty()) {
        out.append("{}");
        return;
      }
      out.push_back('{');
      bool first = true;
      for (const auto& [key, val] : obj) {
        if (!first) out.push_back(',');
        first = false;
        Newline(out, indent, depth + 1);
        AppendQuoted(out, key);
        out.push_back(':');
        if (indent) out.push_back(' ');
        Write(out, val, indent, depth + 1);
      }
      Newline(out, indent, depth);
      out.push_back('}');
      return;
    }
  }
  out.append("null");
}

}  // namespace

namespace {

// The bytes a quoted text copies as they are: printable ASCII other than the quote, the
// backslash and the HTML-sensitive three. A table lookup keeps the common run a tight loop, and
// a large answer is mostly such runs.
constexpr std::array<bool, 256> kPlainByte = [] {
  std::array<bool, 256> t{};
  for (int b = 0x20; b < 0x80; ++b) t[b] = b != '"' && b != '\\' && b != '<' && b != '>' && b != '&';
  return t;
}();

}  // namespace

void AppendQuoted(std::string& out, std::string_view s) {
  out.push_back('"');
  size_t start = 0;
  auto flush = [&](size_t i) { out.append(s.data() + start, i - start); };
  for (size_t i = 0; i < s.size();) {
    while (i < s.size() && kPlainByte[static_cast<unsigned char>(s[i])]) ++i;
    if (i == s.size()) break;
    auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      flush(i);
      switch (b) {
        case '"': out.append("\\\""); break;
        case '\\': out.append("\\\\"); break;
        case '\b': out.append("\\b"); break;
        case '\f': out.append("\\f"); break;
        case '\n': out.append("\\n"); break;
        case '\r': out.append("\\r"); break;
        case '\t': out.append("\\t"); break;
        default:
          out.append("\\u00");
          out.push_back(kHex[b >> 4]);
          out.push_back(kHex[b & 0xF]);
      }
      ++i;
      start = i;
      continue;
    }
    str::Rune r = str::DecodeRune(s, i);
    if (r.size == 1) {
      flush(i);
      out.append("\\ufffd");
      i += 1;
      start = i;
      continue;
    }
    if (r.cp == 0x2028 || r.cp == 0x2029) {
      flush(i);
      out.append(r.cp == 0x2028 ? "\\u2028" : "\\u2029");
      i += r.size;
      start = i;
      continue;
    }
    i += r.size;
  }
  flush(s.size());
  out.push_back('"');
}

std::string Marshal(const Value& v) {
  std::string out;
  Write(out, v, false, 0);
  return out;
}

std::string MarshalIndent(const Value& v) {
  std::string out;
  Write(out, v, true, 0);
  return out;
}

namespace {

// Go's decoder refuses nesting deeper than 10000; so do we, which also keeps the recursive
// writer and nlohmann's recursive copies within the stack.
constexpr int kMaxDepth = 10000;

bool TooDeep(std::string_view text) {
  int depth = 0;
  bool inString = false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (inString) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        inString = false;
      }
    } else if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      if (++depth > kMaxDepth) return true;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return false;
}

}  // namespace

Result<Value> Parse(std::string_view text) {
  if (TooDeep(text)) return Fail(Errorf("invalid json: exceeded max depth"));
  // Go's decoder takes invalid UTF-8 inside strings as U+FFFD; nlohmann rejects it, so mend
  // the text first (outside strings such bytes are a syntax error either way).
  std::string mended;
  if (!str::ValidUTF8(text)) {
    mended = str::ToValidUTF8(text);
    text = mended;
  }
  try {
    return Value::parse(text.begin(), text.end());
  } catch (const Value::exception& e) {
    // nlohmann's text is "[json.exception.parse_error.101] parse error at line 1, ...".
    std::string_view msg = e.what();
    if (msg.starts_with("[json.exception.")) {
      auto close = msg.find("] ");
      if (close != std::string_view::npos) msg.remove_prefix(close + 2);
    }
    // The parser quotes the text it stopped at ("...; last read: '<token>'"), which may be a
    // secret of the file being read (an API key, a token); errors never carry it.
    if (size_t cut = msg.find("; last read:"); cut != std::string_view::npos) msg = msg.substr(0, cut);
    return Fail(Errorf("invalid json: {}", msg));
  } catch (const std::exception& e) {
    return Fail(Errorf("invalid json: {}", e.what()));
  }
}

const Value* Find(const Value& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(std::string(key));
  if (it == obj.end() || it->is_null()) return nullptr;
  return &*it;
}

std::string GetString(const Value& obj, std::string_view key) {
  const Value* v = Find(obj, key);
  if (v == nullptr || !v->is_string()) return {};
  return v->get_ref<const Value::string_t&>();
}

int64_t GetInt64(const Value& obj, std::string_view key) {
  const Value* v = Find(obj, key);
  if (v == nullptr) return 0;
  if (v->is_number_integer() && !v->is_number_unsigned()) return v->get<int64_t>();
  if (v->is_number_unsigned()) {
    auto u = v->get<uint64_t>();
    return u <= static_cast<uint64_t>(INT64_MAX) ? static_cast<int64_t>(u) : 0;
  }
  return 0;
}

bool GetBool(const Value& obj, std::string_view key) {
  const Value* v = Find(obj, key);
  return v != nullptr && v->is_boolean() && v->get<bool>();
}

}  // namespace tl::json
