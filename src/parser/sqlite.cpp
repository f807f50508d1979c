// The query runner (the linked engine, or the sqlite3 tool) and the two readings built on it. A
// database may be missing, locked, damaged or huge, and a tool may be missing, old or slow, so
// every failure here means "no rows" and never more.
#include "parser/sqlite.h"

#include <fmt/format.h>
#include <sqlite3.h>

#include <atomic>
#include <cmath>
#include <cstring>

#include "base/strings.h"
#include "parser/fields.h"
#include "platform/fs.h"
#include "platform/process.h"

namespace tl::parser {

namespace {

// The start-up file the tool reads is the null device, so no user ~/.sqliterc can change the
// output mode or run statements of its own.
#ifdef _WIN32
constexpr std::string_view kNullDevice = "NUL";
#else
constexpr std::string_view kNullDevice = "/dev/null";
#endif

std::string ToolError(const platform::RunResult& r) {
  auto err = str::TrimSpace(r.err);
  if (err.empty()) return fmt::format("sqlite3 exited with status {}", r.exit_code);
  return fmt::format("sqlite3 exited with status {}: {}", r.exit_code, err);
}

// A field of the JSON output for one column; false when the value has the wrong kind.
bool DecodeField(const MaybeValue& v, const SQLiteColumn& col, SQLiteField& out) {
  if (!v || v->is_null()) return true;  // NULL or absent: the zero value
  if (col.Type == SQLiteColumn::Kind::Text) {
    auto s = AsString(v);
    if (!s) return false;
    out.Text = std::string(*s);
    return true;
  }
  if (!v->is_number()) return false;
  auto n = Int64Val(v);
  if (!n) return false;
  out.Number = *n;
  return true;
}

// Reads list-mode output line by line; each line of enough fields is merged as a row.
void MergeListOutput(std::string_view out, const std::vector<SQLiteColumn>& columns, const SQLiteRowFunc& merge) {
  const size_t n = columns.size();
  if (n == 0) return;
  size_t pos = 0;
  while (pos < out.size()) {
    size_t nl = out.find('\n', pos);
    size_t end = nl == std::string_view::npos ? out.size() : nl;
    std::string_view line = out.substr(pos, end - pos);
    pos = nl == std::string_view::npos ? out.size() : nl + 1;
    // An over-long line means output we cannot hold in step; stop rather than misread it.
    if (line.size() > kSQLiteMaxListLine) return;
    if (line.ends_with('\r')) line.remove_suffix(1);

    SQLiteRow row(n);
    size_t field = 0;
    size_t start = 0;
    for (; field + 1 < n; ++field) {
      size_t tab = line.find('\t', start);
      if (tab == std::string_view::npos) break;
      row[field].Text = std::string(line.substr(start, tab - start));
      start = tab + 1;
    }
    if (field + 1 < n) continue;  // fewer fields than columns
    row[n - 1].Text = std::string(line.substr(start));  // the last field keeps further tabs
    for (size_t i = 0; i < n; ++i) {
      if (columns[i].Type != SQLiteColumn::Kind::Number) continue;
      row[i].Number = columns[i].ListNumber ? columns[i].ListNumber(row[i].Text) : sqliteLeadingInt(row[i].Text);
      row[i].Text.clear();
    }
    merge(row);
  }
}


// ---- The linked engine. Its output is the text `sqlite3 -readonly -json` or
// `sqlite3 -readonly -list -noheader -separator '\t'` prints for the same query, byte for
// byte: every value as sqlite3_column_text gives it (a real in JSON with all its digits), NULL
// as null (JSON) or nothing (list), text and blobs as JSON strings with the tool's escapes,
// rows one per line.

std::atomic<bool> g_toolReader{false};

// A JSON string the way the tool writes one: quotes, backslashes and control characters
// escaped, every other byte as it is (invalid UTF-8 then fails the decode, as the tool's
// output does).
void AppendJSONString(std::string& out, const char* z, size_t n) {
  out += '"';
  for (size_t i = 0; i < n; ++i) {
    auto c = static_cast<unsigned char>(z[i]);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c <= 0x1f) {
          out += fmt::format("\\u{:04x}", c);
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
}

struct Connection {
  sqlite3* db = nullptr;
  ~Connection() { sqlite3_close_v2(db); }
};

struct Statement {
  sqlite3_stmt* stmt = nullptr;
  ~Statement() { sqlite3_finalize(stmt); }
};

struct Deadline {
  std::chrono::steady_clock::time_point at;
};

// Asked every few thousand steps of the query: a non-zero answer interrupts it.
int PastDeadline(void* arg) {
  return std::chrono::steady_clock::now() >= static_cast<Deadline*>(arg)->at ? 1 : 0;
}

const char* ColumnText(sqlite3_stmt* st, int i) {
  const unsigned char* z = sqlite3_column_text(st, i);
  return z ? reinterpret_cast<const char*>(z) : "";
}

void AppendRow(std::string& out, sqlite3_stmt* st, bool jsonMode, bool first) {
  const int n = sqlite3_column_count(st);
  if (!jsonMode) {
    for (int i = 0; i < n; ++i) {
      if (i > 0) out += '\t';
      if (sqlite3_column_type(st, i) != SQLITE_NULL) out += ColumnText(st, i);
    }
    out += '\n';
    return;
  }
  out += first ? "[{" : ",\n{";
  for (int i = 0; i < n; ++i) {
    if (i > 0) out += ',';
    const char* name = sqlite3_column_name(st, i);
    AppendJSONString(out, name ? name : "", name ? std::strlen(name) : 0);
    out += ':';
    switch (sqlite3_column_type(st, i)) {
      case SQLITE_NULL: out += "null"; break;
      case SQLITE_TEXT: {
        const char* z = ColumnText(st, i);
        AppendJSONString(out, z, std::strlen(z));
        break;
      }
      case SQLITE_FLOAT: {
        // All of a double's digits, and infinities as numbers JSON can hold, as the tool has it.
        const double r = sqlite3_column_double(st, i);
        if (std::isinf(r)) {
          out += r > 0 ? "1e999" : "-1e999";
        } else {
          char z[50];
          sqlite3_snprintf(sizeof z, z, "%!.20g", r);
          out += z;
        }
        break;
      }
      case SQLITE_BLOB: {
        const void* b = sqlite3_column_blob(st, i);
        AppendJSONString(out, static_cast<const char*>(b), b ? size_t(sqlite3_column_bytes(st, i)) : 0);
        break;
      }
      default: out += ColumnText(st, i);
    }
  }
  out += '}';
}

Result<std::string> RunLinked(const std::string& db, const std::string& query, bool jsonMode,
                              std::chrono::milliseconds timeout) {
  // Set once, before the engine's first use: no connection takes a bulk block of page-cache
  // memory up front (the hook reads a few pages and pays for every page it touches).
  static const bool configured = [] { return sqlite3_config(SQLITE_CONFIG_PAGECACHE, nullptr, 0, 0) == SQLITE_OK; }();
  (void)configured;
  Connection c;
  // Read-only and never created; no URI forms, so a path is only ever a path.
  int rc = sqlite3_open_v2(db.c_str(), &c.db, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    return Fail(Errorf("sqlite3: open {}: {}", db, c.db ? sqlite3_errmsg(c.db) : sqlite3_errstr(rc)));
  }
  Deadline deadline{std::chrono::steady_clock::now() + timeout};
  sqlite3_progress_handler(c.db, 1000, PastDeadline, &deadline);
  auto fail = [&](const char* what) -> Result<std::string> {
    if (sqlite3_errcode(c.db) == SQLITE_INTERRUPT) return Fail(Errorf("sqlite3 interrupted after {} ms", timeout.count()));
    return Fail(Errorf("sqlite3: {}: {}", what, sqlite3_errmsg(c.db)));
  };

  std::string out;
  const char* rest = query.c_str();
  while (rest && *rest) {
    Statement st;
    const char* tail = nullptr;
    if (sqlite3_prepare_v2(c.db, rest, -1, &st.stmt, &tail) != SQLITE_OK) return fail("prepare");
    rest = tail;
    if (!st.stmt) continue;  // blanks or a comment between statements
    bool first = true;
    while ((rc = sqlite3_step(st.stmt)) == SQLITE_ROW) {
      AppendRow(out, st.stmt, jsonMode, first);
      first = false;
    }
    if (rc != SQLITE_DONE) return fail("step");
    if (jsonMode && !first) out += "]\n";
  }
  return out;
}

}  // namespace

Result<std::string> runSQLiteQueryWithTimeout(const std::string& toolPath, const std::string& dbPath,
                                              const std::string& query, bool jsonMode,
                                              std::chrono::milliseconds timeout) {
  if (timeout <= std::chrono::milliseconds::zero()) timeout = kSQLiteDefaultTimeout;
  // An absolute path starts with a separator or a drive, so it is never taken for an option.
  std::string db = dbPath;
  if (!platform::IsAbsPath(db)) {
    auto abs = platform::AbsPath(db);
    if (!abs) return Fail(Wrap(abs.error(), "sqlite3 database {}", dbPath));
    db = *abs;
  }
  if (toolPath == kLinkedSQLite) return RunLinked(db, query, jsonMode, timeout);

  platform::RunSpec spec;
  spec.program = toolPath;
  spec.args = {"-init", std::string(kNullDevice), "-readonly"};
  if (jsonMode) {
    spec.args.push_back("-json");
  } else {
    spec.args.insert(spec.args.end(), {"-list", "-noheader", "-separator", "\t"});
  }
  spec.args.push_back(db);
  spec.args.push_back(query);
  spec.timeout = timeout;  // the platform layer starts it windowless and kills the tree on expiry

  auto r = platform::Run(spec);
  if (!r) return Fail(Wrap(r.error(), "run sqlite3"));
  if (r->timed_out) return Fail(Errorf("sqlite3 killed after {} ms", timeout.count()));
  if (r->exit_code != 0) return Fail(Error(ToolError(*r)));
  return std::move(r->out);
}

Result<std::string> runSQLiteQuery(const std::string& toolPath, const std::string& dbPath,
                                   const std::string& query, bool jsonMode) {
  return runSQLiteQueryWithTimeout(toolPath, dbPath, query, jsonMode, kSQLiteDefaultTimeout);
}

namespace {

// A file's size and modification time for the stamp; "-" when it is not there.
void AppendFileStamp(std::string& out, const std::string& path) {
  auto info = platform::Stat(path);
  if (!info) {
    out += "-;";
    return;
  }
  out += fmt::format("{}@{};", info->size, info->mod_time.time_since_epoch().count());
}

void AppendHex(std::string& out, std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  for (unsigned char c : bytes) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
}

}  // namespace

std::optional<std::string> sqliteChangeStamp(const std::string& dbPath) {
  // The header's first 100 bytes hold the file change counter (24) and the version-valid-for
  // number (92), which every commit outside the write-ahead mode moves.
  auto header = platform::ReadRegularFileRange(dbPath, 0, 100);
  if (!header || header->size() < 100) return std::nullopt;
  std::string out;
  out.reserve(200);
  AppendFileStamp(out, dbPath);
  AppendHex(out, std::string_view(*header).substr(24, 8));
  AppendHex(out, std::string_view(*header).substr(92, 8));
  out += ';';
  // In the write-ahead mode a commit appends to (or, after a checkpoint, overwrites) the log and
  // rewrites the index header (change count, last frame, checksums, salts) in the shared file.
  AppendFileStamp(out, dbPath + "-wal");
  if (auto shm = platform::ReadRegularFileRange(dbPath + "-shm", 0, 48)) AppendHex(out, *shm);
  return out;
}

std::optional<std::string> lookupSQLiteTool() {
  auto found = platform::LookPath("sqlite3");
  // LookPath already refuses a match found through a relative search-path entry; a relative
  // answer is refused here too, whatever produced it.
  if (!found || !platform::IsAbsPath(*found)) return std::nullopt;
  return *found;
}

std::optional<std::string> sqliteReader() {
  if (g_toolReader.load()) return lookupSQLiteTool();
  return std::string(kLinkedSQLite);
}

ScopedSQLiteToolReader::ScopedSQLiteToolReader() : previous_(g_toolReader.exchange(true)) {}
ScopedSQLiteToolReader::~ScopedSQLiteToolReader() { g_toolReader.store(previous_); }

int64_t sqliteLeadingInt(std::string_view field) {
  auto s = str::TrimSpace(field);
  int64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') break;
    int d = c - '0';
    if (v > (INT64_MAX - d) / 10) return INT64_MAX;
    v = v * 10 + d;
  }
  return v;
}

std::string buildSQLiteListQuery(const std::vector<SQLiteColumn>& columns, std::string_view table,
                                 std::string_view filter) {
  std::string q = "SELECT ";
  for (size_t i = 0; i < columns.size(); ++i) {
    if (i > 0) q += ", ";
    const auto& c = columns[i].Name;
    if (columns[i].Type == SQLiteColumn::Kind::Number) {
      q += fmt::format("ifnull({},0)", c);
    } else {
      q += fmt::format("replace(replace(replace(ifnull({},''), char(9), ' '), char(10), ' '), char(13), ' ')", c);
    }
  }
  q += " FROM ";
  q += table;
  q += filter;
  return q;
}

std::optional<std::string> sqliteQuote(std::string_view value) {
  std::string out = "'";
  for (char c : value) {
    auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) return std::nullopt;
    if (c == '\'') out += '\'';
    out += c;
  }
  out += '\'';
  return out;
}

std::optional<std::vector<SQLiteRow>> decodeSQLiteJSONRows(std::string_view output,
                                                          const std::vector<SQLiteColumn>& columns) {
  std::vector<SQLiteRow> rows;
  auto text = str::TrimSpace(output);
  if (text.empty()) return rows;
  JSONDoc doc;
  auto root = doc.Parse(text);
  if (!root) return std::nullopt;
  if (root->is_null()) return rows;
  simdjson::dom::array arr;
  if (root->get_array().get(arr)) return std::nullopt;
  for (auto el : arr) {
    SQLiteRow row(columns.size());
    if (!el.is_null()) {
      auto obj = AsObject(el);
      if (!obj) return std::nullopt;
      for (size_t i = 0; i < columns.size(); ++i) {
        if (!DecodeField(Get(obj, columns[i].Name), columns[i], row[i])) return std::nullopt;
      }
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

void readSQLiteTwoPass(const std::string& toolPath, const std::string& dbPath, const SQLiteTwoPass& q,
                       const SQLiteRowFunc& merge) {
  if (toolPath.empty() || !platform::Stat(dbPath)) return;
  if (auto out = runSQLiteQueryWithTimeout(toolPath, dbPath, q.JSONQuery, true, q.Timeout)) {
    // No output at all: the table has no matching rows, and the list query would find none.
    if (str::TrimSpace(*out).empty()) return;
    if (auto rows = decodeSQLiteJSONRows(*out, q.Columns)) {
      for (const auto& row : *rows) merge(row);
      return;
    }
  }
  // The JSON pass failed or a value had the wrong kind (text stored in a number column): the
  // list pass reads every value as text and converts the numbers itself.
  auto out = runSQLiteQueryWithTimeout(toolPath, dbPath, q.ListQuery, false, q.Timeout);
  if (!out) return;
  MergeListOutput(*out, q.Columns, merge);
}

std::optional<std::vector<SQLiteRow>> readSQLiteJSONOnly(const std::string& toolPath, const std::string& dbPath,
                                                         const std::string& query,
                                                         const std::vector<SQLiteColumn>& columns,
                                                         std::chrono::milliseconds timeout) {
  if (toolPath.empty() || !platform::Stat(dbPath)) return std::nullopt;
  auto out = runSQLiteQueryWithTimeout(toolPath, dbPath, query, true, timeout);
  if (!out) return std::nullopt;
  return decodeSQLiteJSONRows(*out, columns);
}

}  // namespace tl::parser
