// Reading a captured server-sent event stream in tests.
#pragma once

#include <string>
#include <vector>

#include "base/json.h"
#include "base/strings.h"

namespace tl::testutil {

// The data of each event named `name` in the raw stream, in order (null where it is no JSON).
inline std::vector<json::Value> SSEData(const std::string& raw, const std::string& name) {
  std::vector<json::Value> out;
  for (const auto& block : str::SplitCopy(raw, "\n\n")) {
    std::string ev, data;
    for (const auto& line : str::SplitCopy(block, "\n")) {
      if (line.starts_with("event: ")) ev = line.substr(7);
      if (line.starts_with("data: ")) data = line.substr(6);
    }
    if (ev != name) continue;
    auto v = json::Parse(data);
    out.push_back(v ? *v : json::Value());
  }
  return out;
}

}  // namespace tl::testutil
