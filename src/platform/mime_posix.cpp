/*
 * Looks up MIME types in a table built from a mime.types file on the first call and kept for the
 * life of the process. Later calls, from whichever thread, share that table without a lock, since
 * it is not changed once built.
 */
#include <map>
#include <mutex>

#include "base/strings.h"
#include "platform/fs.h"
#include "platform/mime.h"

namespace tl::platform {

namespace {

// Read once: the file changes only when packages are installed.
const std::map<std::string, std::string, std::less<>>& systemTable() {
  static const auto* table = [] {
    auto* t = new std::map<std::string, std::string, std::less<>>();
    for (const char* path : {"/etc/mime.types", "/usr/share/mime/mime.types"}) {
      auto text = ReadRegularFile(path, int64_t{4} << 20);
      if (!text) continue;
      for (std::string_view line : str::Split(*text, "\n")) {
        line = str::TrimSpace(line);
        if (line.empty() || line.front() == '#') continue;
        auto fields = str::Fields(line);
        if (fields.size() < 2) continue;
        for (size_t i = 1; i < fields.size(); ++i) {
          std::string ext = "." + str::ToLowerASCII(fields[i]);
          t->emplace(ext, std::string(fields[0]));  // the first line naming an extension wins
        }
      }
      // The first readable file supplies the whole table; the second path is a fallback, not
      // merged in.
      break;
    }
    return t;
  }();
  return *table;
}

}  // namespace

std::string SystemMimeTypeByExtension(std::string_view ext) {
  const auto& t = systemTable();
  auto it = t.find(ext);
  return it == t.end() ? std::string() : it->second;
}

}  // namespace tl::platform
