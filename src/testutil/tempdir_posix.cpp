#include <stdlib.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/env.h"
#include "platform/fs.h"
#include "testutil/testutil.h"

namespace tl::testutil {

TempDir::TempDir() {
  std::string base = platform::Getenv("TMPDIR");
  if (base.empty()) base = "/tmp";
  std::string tmpl = platform::JoinPath(base, "tl-test-XXXXXX");
  if (::mkdtemp(tmpl.data()) == nullptr) {
    // Without a folder of its own a test would write somewhere it must not; stop here.
    std::fprintf(stderr, "testutil: mkdtemp %s: %s\n", tmpl.c_str(), std::strerror(errno));
    std::abort();
  }
  // The resolved form, so that paths the code under test derives (AbsPath, the working folder
  // of a child) compare equal to the ones the test builds.
  char* real = ::realpath(tmpl.c_str(), nullptr);
  path_ = real != nullptr ? std::string(real) : tmpl;
  std::free(real);
}

}  // namespace tl::testutil
