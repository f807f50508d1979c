// The web interface compiled into the program (cmake/EmbedWebGen.cmake writes the table).
#pragma once

#include <span>
#include <string_view>

namespace tl::web {

struct File {
  std::string_view path;  // relative to the web folder, "/" separated: "index.html"
  std::string_view mime;  // by extension: "text/html; charset=utf-8", ...
  std::string_view data;
};

// Every file, sorted by path.
std::span<const File> Files();

}  // namespace tl::web
