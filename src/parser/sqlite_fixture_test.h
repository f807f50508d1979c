// Test-only helpers for the database readers: databases are built from SQL text at test time
// with the real sqlite3 tool (no binary fixtures). A sqlite3 that counts, labels or refuses
// runs is the stand-in program of testutil (a script cannot be a Windows program); other
// fake tools are small POSIX scripts.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "base/json.h"
#include "parser/sqlite.h"
#include "platform/env.h"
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

// Puts the stand-in sqlite3 into dir/folder (as sqlite3.exe on Windows) with its scenario (see
// the stand-in's source); "real" is the real tool unless the scenario names another. Returns
// the copy's path, for a test to run directly or to find through the search path.
inline std::string FakeSQLite(const testutil::TempDir& dir, const std::string& folder, json::Value scenario) {
  auto image = platform::ReadFile(TL_FAKE_SQLITE3);
  EXPECT_TRUE(image.has_value()) << "the stand-in sqlite3 is not built: " << TL_FAKE_SQLITE3;
  const std::string path = dir.Path(folder + "/sqlite3" + platform::ExeSuffix());
  EXPECT_TRUE(platform::MkdirAll(platform::DirName(path)));
  EXPECT_TRUE(platform::WriteFile(path, image.value_or(""), 0755));
  if (!scenario.contains("real")) scenario["real"] = RealSQLite();
  EXPECT_TRUE(platform::WriteFile(path + ".scenario.json", json::Marshal(scenario)));
  return path;
}

// A sqlite3 in dir/bin that logs each run (one line per run) to `log` and then runs the real
// tool, so a test can count the passes a reader made.
inline std::string LoggingSQLite(const testutil::TempDir& dir, const std::string& log) {
  return FakeSQLite(dir, "bin", {{"log", log}});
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
