// Test-only helpers for the database readers: databases are built from SQL text at test time
// with the real sqlite3 tool (no binary fixtures), and fake tools are small scripts.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "platform/fs.h"
#include "platform/process.h"
#include "testutil/testutil.h"

namespace tl::parser::testing {

// The real tool, looked up before any test changes the search path.
inline std::string RealSQLite() {
  static const std::string path = platform::LookPath("sqlite3").value_or("");
  return path;
}

// Builds the database at `path` from SQL text; fails the test when the tool fails.
inline void BuildDatabase(const std::string& path, const std::string& sql) {
  ASSERT_FALSE(RealSQLite().empty()) << "sqlite3 is not on PATH (scripts/deps.sh installs it)";
  ASSERT_TRUE(platform::MkdirAll(platform::DirName(path)));
  platform::RunSpec spec;
  spec.program = RealSQLite();
  spec.args = {path};
  spec.stdin_data = sql;
  spec.timeout = std::chrono::seconds(30);
  auto r = platform::Run(spec);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  ASSERT_EQ(r->exit_code, 0) << r->err;
}

// Writes an executable shell script named `name` into dir and returns its path.
inline std::string WriteScript(const testutil::TempDir& dir, const std::string& name, const std::string& body) {
  auto path = dir.Write(name, "#!/bin/sh\n" + body);
  EXPECT_TRUE(platform::Chmod(path, 0755));
  return path;
}

// A sqlite3 that logs each run's arguments (one line per run) to `log` and then runs the
// real tool, so a test can count the passes a reader made.
inline std::string LoggingSQLite(const testutil::TempDir& dir, const std::string& log) {
  return WriteScript(dir, "bin/sqlite3", "echo run >> '" + log + "'\nexec '" + RealSQLite() + "' \"$@\"\n");
}

// The number of lines in the log (0 when it does not exist).
inline int CountRuns(const std::string& log) {
  auto text = platform::ReadFile(log);
  if (!text) return 0;
  int n = 0;
  for (char c : *text) n += c == '\n';
  return n;
}

}  // namespace tl::parser::testing
