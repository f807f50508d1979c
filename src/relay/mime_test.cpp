/*
 * Writes small files into a temporary folder and checks the MIME type detected from each name and
 * content, then asks the extension table directly for a listed and an unlisted extension.
 */
#include "relay/mime.h"

#include <gtest/gtest.h>

#include "testutil/testutil.h"

namespace tl::relay {
namespace {

TEST(DetectArtifactMimeType, TableThenContent) {
  testutil::TempDir dir;
  struct Case {
    std::string name, content, want;
  } cases[] = {
      {"REPORT.MD", "# r", "text/markdown"},
      {"notes.jsonc", "{}", "application/json"},
      {"app.js", "x", "text/javascript"},
      {"app.tsx", "x", "text/plain"},
      {"page.HTML", "x", "text/html"},
      {"logo.svg", "<svg/>", "image/svg+xml"},
      {"deck.pptx", "x", "application/vnd.openxmlformats-officedocument.presentationml.presentation"},
      {"Dockerfile", "FROM debian:12\nRUN true\n", "text/plain"},
      {"blob", std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16), "image/png"},
      {"page", "  <!DOCTYPE html><p>x", "text/html"},
      {"bin", std::string("\x01\x02\x03", 3), "application/octet-stream"},
      {"empty.zzqx", "", "application/octet-stream"},
  };
  for (const auto& c : cases) {
    std::string p = dir.Write(c.name, c.content);
    EXPECT_EQ(detectArtifactMimeType(p), c.want) << c.name;
  }
  // This name was never written to the folder, so a path that cannot be read gets the same generic
  // type as the empty file above, not a blank one.
  EXPECT_EQ(detectArtifactMimeType(dir.Path("missing")), "application/octet-stream");
  EXPECT_EQ(artifactMimeTypeOf(".dockerfile"), "text/plain");
  EXPECT_EQ(artifactMimeTypeOf(".zzqx"), "");
}

}  // namespace
}  // namespace tl::relay
