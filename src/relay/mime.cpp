#include "relay/mime.h"

#include <array>
#include <utility>

#include "base/strings.h"
#include "platform/fs.h"
#include "platform/mime.h"

namespace tl::relay {

namespace {

struct MimeRow {
  std::string_view type;
  std::string_view exts;  // blank-separated
};

constexpr std::array<MimeRow, 22> kArtifactMimeTypes = {{
    {"text/markdown", ".md .markdown .mdx"},
    {"text/plain",
     ".txt .log .rst .tex .sql .sh .zsh .bash .ps1 .bat .go .py .rs .java .kt .swift .c .cpp .cc .h .hpp .cs "
     ".php .rb .scala .ts .tsx .jsx .vue .svelte .proto .graphql .gql .diff .patch .toml .ini .conf .env .dockerfile"},
    {"text/csv", ".csv"},
    {"text/tab-separated-values", ".tsv"},
    {"application/json", ".json .jsonc"},
    {"application/yaml", ".yaml .yml"},
    {"application/xml", ".xml"},
    {"text/html", ".html .htm"},
    {"text/css", ".css .scss .less"},
    {"text/javascript", ".js .mjs .cjs"},
    {"image/svg+xml", ".svg"},
    {"image/png", ".png"},
    {"image/jpeg", ".jpg .jpeg"},
    {"image/webp", ".webp"},
    {"image/gif", ".gif"},
    {"application/pdf", ".pdf"},
    {"application/zip", ".zip"},
    {"application/gzip", ".gz"},
    {"application/x-tar", ".tar"},
    {"application/vnd.openxmlformats-officedocument.wordprocessingml.document", ".docx"},
    {"application/vnd.openxmlformats-officedocument.spreadsheetml.sheet", ".xlsx"},
    {"application/vnd.openxmlformats-officedocument.presentationml.presentation", ".pptx"},
}};

std::string dropParams(std::string_view t) {
  if (size_t semi = t.find(';'); semi != std::string_view::npos) t = t.substr(0, semi);
  return std::string(str::TrimSpace(t));
}

// --- Content sniffing -------------------------------------------------------------------------

bool isWS(unsigned char c) { return c == '\t' || c == '\n' || c == '\x0c' || c == '\r' || c == ' '; }

// A pattern with a mask, matched at the start of the data after optional leading whitespace.
struct MaskedSig {
  std::string_view mask, pattern;
  bool skipWS;
  std::string_view type;
};

bool matchMasked(std::string_view data, const MaskedSig& s) {
  size_t i = 0;
  if (s.skipWS) {
    while (i < data.size() && isWS(static_cast<unsigned char>(data[i]))) ++i;
  }
  if (data.size() - i < s.pattern.size()) return false;
  for (size_t k = 0; k < s.pattern.size(); ++k) {
    if ((static_cast<unsigned char>(data[i + k]) & static_cast<unsigned char>(s.mask[k])) !=
        static_cast<unsigned char>(s.pattern[k])) {
      return false;
    }
  }
  return true;
}

// An HTML tag name, case-insensitive, followed by a space or ">" (the "tag-terminating byte").
bool matchHTMLTag(std::string_view data, std::string_view tag) {
  size_t i = 0;
  while (i < data.size() && isWS(static_cast<unsigned char>(data[i]))) ++i;
  if (data.size() - i < tag.size() + 1) return false;
  for (size_t k = 0; k < tag.size(); ++k) {
    char c = data[i + k];
    char want = tag[k];
    if (want >= 'A' && want <= 'Z') {
      if ((c & 0xDF) != want) return false;
    } else if (c != want) {
      return false;
    }
  }
  char term = data[i + tag.size()];
  return term == ' ' || term == '>';
}

bool isMP4(std::string_view d) {
  if (d.size() < 12) return false;
  uint32_t boxSize = (uint32_t(static_cast<unsigned char>(d[0])) << 24) |
                     (uint32_t(static_cast<unsigned char>(d[1])) << 16) |
                     (uint32_t(static_cast<unsigned char>(d[2])) << 8) | uint32_t(static_cast<unsigned char>(d[3]));
  if (boxSize % 4 != 0 || d.size() < boxSize) return false;
  if (d.substr(4, 4) != "ftyp") return false;
  for (size_t st = 8; st + 3 <= boxSize && st + 3 <= d.size(); st += 4) {
    if (st == 12) continue;  // the minor version
    if (d.substr(st, 3) == "mp4") return true;
  }
  return false;
}

bool isBinaryByte(unsigned char b) {
  return b <= 0x08 || b == 0x0B || (b >= 0x0E && b <= 0x1A) || (b >= 0x1C && b <= 0x1F);
}

}  // namespace

std::string_view artifactMimeTypeOf(std::string_view ext) {
  if (ext.empty()) return {};
  for (const auto& row : kArtifactMimeTypes) {
    for (std::string_view e : str::Split(row.exts, " ")) {
      if (e == ext) return row.type;
    }
  }
  return {};
}

std::string sniffContentType(std::string_view data) {
  if (data.size() > 512) data = data.substr(0, 512);
  // Scriptable types first: an HTML document, XML, PDF.
  static constexpr std::array kHTMLTags = {"<!DOCTYPE HTML", "<HTML", "<HEAD", "<SCRIPT", "<IFRAME", "<H1", "<DIV",
                                           "<FONT",          "<TABLE", "<A",  "<STYLE",  "<TITLE",  "<B",  "<BODY",
                                           "<BR",            "<P",     "<!--"};
  for (std::string_view tag : kHTMLTags) {
    if (tag == "<!--") {
      size_t i = 0;
      while (i < data.size() && isWS(static_cast<unsigned char>(data[i]))) ++i;
      if (data.substr(i).starts_with("<!--")) return "text/html";
      continue;
    }
    if (matchHTMLTag(data, tag)) return "text/html";
  }
  using namespace std::string_view_literals;
  static const MaskedSig kSigs[] = {
      {"\xFF\xFF\xFF\xFF\xFF"sv, "<?xml"sv, true, "text/xml"},
      {"\xFF\xFF\xFF\xFF\xFF"sv, "%PDF-"sv, false, "application/pdf"},
      {"\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF"sv, "%!PS-Adobe-"sv, false, "application/postscript"},
      // Byte order marks.
      {"\xFF\xFF\x00\x00"sv, "\xFE\xFF\x00\x00"sv, false, "text/plain"},
      {"\xFF\xFF\x00\x00"sv, "\xFF\xFE\x00\x00"sv, false, "text/plain"},
      {"\xFF\xFF\xFF\x00"sv, "\xEF\xBB\xBF\x00"sv, false, "text/plain"},
      // Images.
      {"\xFF\xFF\xFF\xFF"sv, "\x00\x00\x01\x00"sv, false, "image/x-icon"},
      {"\xFF\xFF\xFF\xFF"sv, "\x00\x00\x02\x00"sv, false, "image/x-icon"},
      {"\xFF\xFF"sv, "BM"sv, false, "image/bmp"},
      {"\xFF\xFF\xFF\xFF\xFF\xFF"sv, "GIF87a"sv, false, "image/gif"},
      {"\xFF\xFF\xFF\xFF\xFF\xFF"sv, "GIF89a"sv, false, "image/gif"},
      {"\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF\xFF\xFF"sv, "RIFF\x00\x00\x00\x00WEBPVP"sv, false,
       "image/webp"},
      {"\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF"sv, "\x89PNG\x0D\x0A\x1A\x0A"sv, false, "image/png"},
      {"\xFF\xFF\xFF"sv, "\xFF\xD8\xFF"sv, false, "image/jpeg"},
      // Audio and video.
      {"\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, "FORM\x00\x00\x00\x00" "AIFF"sv, false, "audio/aiff"},
      {"\xFF\xFF\xFF"sv, "ID3"sv, false, "audio/mpeg"},
      {"\xFF\xFF\xFF\xFF\xFF"sv, "OggS\x00"sv, false, "application/ogg"},
      {"\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF"sv, "MThd\x00\x00\x00\x06"sv, false, "audio/midi"},
      {"\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, "RIFF\x00\x00\x00\x00" "AVI "sv, false, "video/avi"},
      {"\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, "RIFF\x00\x00\x00\x00WAVE"sv, false, "audio/wave"},
      {"\xFF\xFF\xFF\xFF"sv, "\x1A\x45\xDF\xA3"sv, false, "video/webm"},
      // Fonts.
      {"\xFF\xFF\xFF\xFF"sv, "\x00\x01\x00\x00"sv, false, "font/ttf"},
      {"\xFF\xFF\xFF\xFF"sv, "OTTO"sv, false, "font/otf"},
      {"\xFF\xFF\xFF\xFF"sv, "ttcf"sv, false, "font/collection"},
      {"\xFF\xFF\xFF\xFF"sv, "wOFF"sv, false, "font/woff"},
      {"\xFF\xFF\xFF\xFF"sv, "wOF2"sv, false, "font/woff2"},
      // Archives.
      {"\xFF\xFF\xFF"sv, "\x1F\x8B\x08"sv, false, "application/x-gzip"},
      {"\xFF\xFF\xFF\xFF"sv, "PK\x03\x04"sv, false, "application/zip"},
      {"\xFF\xFF\xFF\xFF\xFF\xFF\xFF"sv, "Rar!\x1A\x07\x00"sv, false, "application/x-rar-compressed"},
      {"\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF"sv, "Rar!\x1A\x07\x01\x00"sv, false, "application/x-rar-compressed"},
      {"\xFF\xFF\xFF\xFF"sv, "\x00\x61\x73\x6D"sv, false, "application/wasm"},
  };
  for (const auto& s : kSigs) {
    if (matchMasked(data, s)) {
      if (s.type == "text/plain") return "text/plain";
      return std::string(s.type);
    }
  }
  if (isMP4(data)) return "video/mp4";
  for (char c : data) {
    if (isBinaryByte(static_cast<unsigned char>(c))) return "application/octet-stream";
  }
  return "text/plain";
}

std::string detectArtifactMimeType(std::string_view path) {
  size_t sep = path.find_last_of("/\\");
  std::string_view base = sep == std::string_view::npos ? path : path.substr(sep + 1);
  std::string ext;
  if (size_t dot = base.rfind('.'); dot != std::string_view::npos) ext = str::ToLower(base.substr(dot));
  if (std::string_view t = artifactMimeTypeOf(ext); !t.empty()) return std::string(t);
  if (!ext.empty()) {
    if (std::string sys = dropParams(platform::SystemMimeTypeByExtension(ext)); !sys.empty()) return sys;
  }
  // Only a regular file is read: a FIFO or a device named like an artifact is never waited on.
  auto head = platform::ReadRegularFile(std::string(path), 512);
  if (head && !head->empty()) return dropParams(sniffContentType(*head));
  return "application/octet-stream";
}

}  // namespace tl::relay
