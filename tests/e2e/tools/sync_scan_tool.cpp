// Test-only: the local session scan, preview and sync from a command line, printing JSON, so
// the end-to-end tests can drive them as the Control Center will. Built with the tests; never
// installed or shipped.
//
//   tl_sync_scan_tool scan|preview|sync --home DIR --user-home DIR [--days N] [--now RFC3339]
//                     [--key KEY]... [--term TERM]... [--no-terms] [--all]
#include <cstdio>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/time.h"
#include "config/config.h"
#include "sync/scan.h"

namespace {

// Turns one command line into one call of the sync library, with the result as a line of JSON on
// stdout and errors on stderr, so a caller can parse stdout alone. The options are read first,
// then the config is loaded from the given home, and the mode picks the call. The exit code is 0
// for success, 1 for an error from the library and 2 for wrong usage.
int Usage() {
  std::fputs("usage: tl_sync_scan_tool scan|preview|sync --home DIR --user-home DIR [--days N] [--now T] "
             "[--key K]... [--term T]... [--no-terms] [--all]\n",
             stderr);
  return 2;
}

int Print(const tl::json::Value& v) {
  std::fputs((tl::json::Marshal(v) + "\n").c_str(), stdout);
  return 0;
}

int Report(const tl::Error& e) {
  std::fputs(("error: " + e.message() + "\n").c_str(), stderr);
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return Usage();
  const std::string mode = argv[1];
  tl::sync::ScanOptions opts;
  std::vector<std::string> keys;
  std::vector<std::string> terms;
  bool termsGiven = false, all = false;
  for (int i = 2; i < argc; ++i) {
    const std::string a = argv[i];
    // Takes the argument after the flag and moves i onto it, so the loop does not read the value
    // as a flag. At the end of the line it gives an empty string.
    auto next = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
    if (a == "--home") {
      opts.HomeDir = next();
    } else if (a == "--user-home") {
      opts.UserHome = next();
    } else if (a == "--days") {
      opts.Days = std::stoi(next());
    } else if (a == "--now") {
      auto t = tl::ParseRFC3339(next());
      if (!t) return Usage();
      opts.Now = [now = *t] { return now; };
    } else if (a == "--key") {
      keys.push_back(next());
    } else if (a == "--term") {
      terms.push_back(next());
      termsGiven = true;
    } else if (a == "--no-terms") {
      termsGiven = true;
    } else if (a == "--all") {
      all = true;
    } else {
      return Usage();
    }
  }
  // Done after the loop because --home may stand anywhere on the line.
  opts.Config = tl::config::LoadFrom(opts.HomeDir).config;
  tl::sync::CustomTermList custom;
  // With --no-terms alone this assigns an empty list, which differs from giving neither flag,
  // where custom keeps its default.
  if (termsGiven) custom = terms;

  if (mode == "scan") {
    auto r = tl::sync::ScanLocalSessions(opts);
    return r ? Print(ToJSON(*r)) : Report(r.error());
  }
  if (mode == "preview") {
    // Previews one session: further keys are ignored.
    auto r = tl::sync::PreviewLocalSession(keys.empty() ? "" : keys.front(), custom, opts);
    return r ? Print(ToJSON(*r)) : Report(r.error());
  }
  if (mode == "sync") {
    std::pair<tl::sync::Summary, std::optional<tl::Error>> r;
    if (all) {
      tl::sync::SyncAllOptions o;
      // Copies the shared options into the base part of o; the fields that o adds are set next.
      static_cast<tl::sync::ScanOptions&>(o) = opts;
      o.CustomTerms = custom;
      r = tl::sync::SyncAllLocalSessions(o);
    } else {
      tl::sync::SelectiveSyncOptions o;
      static_cast<tl::sync::ScanOptions&>(o) = opts;
      o.SessionKeys = keys;
      o.CustomTerms = custom;
      r = tl::sync::SyncSelectedSessions(o);
    }
    // Printed even when the sync ended with an error, so the summary is still there to read while
    // the exit code is 1.
    Print(ToJSON(r.first));
    return r.second ? Report(*r.second) : 0;
  }
  return Usage();
}
