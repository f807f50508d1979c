// Reading the agents' SQLite databases. The reader is SQLite linked into the program: each query
// opens the database read-only, runs, and hands back the text the `sqlite3` tool would print
// for it (its "-json" output, or its tab-separated list output), so the parsing is the same for
// both; a machine without the tool (every Windows machine) reads the databases too, and no
// process starts on the hook's path. A path to a `sqlite3` program may still be given as the
// reader: it is run read-only, once per query, exactly as the engine answers. Every database
// reader of the parsers goes through the runner here; the readers that must survive a column
// holding text where a number belongs share the two-pass reading (JSON first, then
// tab-separated lines).
//
// Database sources are optional everywhere: no reader, no database file, a failing or hanging
// query all give no rows, and nothing here reports to a user. Inside src/parser only.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace tl::parser {

inline constexpr std::chrono::milliseconds kSQLiteDefaultTimeout{5000};

// The reader "path" that names the linked engine rather than a program.
inline constexpr std::string_view kLinkedSQLite = "<linked sqlite>";

// Runs the query once against the database. With kLinkedSQLite as the tool: in this process,
// the database opened read-only (never created), the output the tool would print, a query
// still running at its time-out interrupted; errors: the database could not be opened, the
// query failed or ran out of time. With a program: the tool runs read-only, no user start-up file,
// JSON output ("-json") or tab-separated lines without a header, no shell, no console window,
// empty standard input. The database path is made absolute first so that it can never be read
// as an option. A time-out of zero or less means the default; a tool that outlives it is
// killed (with its children). Errors: the tool could not start, exited non-zero or timed out.
Result<std::string> runSQLiteQueryWithTimeout(const std::string& toolPath, const std::string& dbPath,
                                              const std::string& query, bool jsonMode,
                                              std::chrono::milliseconds timeout);
// The same with the default time-out of 5 s.
Result<std::string> runSQLiteQuery(const std::string& toolPath, const std::string& dbPath,
                                   const std::string& query, bool jsonMode);

// The `sqlite3` executable on the search path, looked up once per load; none when it is not
// there, when the lookup fails, or when only the current folder holds one (a folder the user
// happens to stand in must not supply a program we run).
std::optional<std::string> lookupSQLiteTool();

// The reader the parsers use: the linked engine. While a test has switched to the tool (to
// count its runs, to stand in an old tool that lacks a function, or to take it away), the tool
// on the search path as lookupSQLiteTool finds it.
std::optional<std::string> sqliteReader();
// The test switch of sqliteReader, for the scope of one object. Not for use outside tests.
class ScopedSQLiteToolReader {
 public:
  ScopedSQLiteToolReader();
  ~ScopedSQLiteToolReader();
  ScopedSQLiteToolReader(const ScopedSQLiteToolReader&) = delete;
  ScopedSQLiteToolReader& operator=(const ScopedSQLiteToolReader&) = delete;

 private:
  bool previous_;
};

// A column of a reader's query, in query order. The JSON pass reads a text column as a string
// and a number column as a number (NULL or absent: "" / 0; any other kind fails the whole
// decode). The list pass hands a text field on unchanged and converts a number field with
// ListNumber.
struct SQLiteColumn {
  enum class Kind { Text, Number };
  std::string Name;
  Kind Type = Kind::Text;
  // The list pass's conversion of a number field (as printed, untrimmed); empty: the
  // field's leading decimal digits after trimming (none, or a leading sign, gives 0).
  std::function<int64_t(std::string_view)> ListNumber;
};

// One row, one field per column in the reader's order: Text for text columns, Number for
// number columns (the other member stays empty / 0).
struct SQLiteField {
  std::string Text;
  int64_t Number = 0;
};
using SQLiteRow = std::vector<SQLiteField>;

// The value of the trimmed text's leading decimal digits; none (or a leading sign) gives 0.
int64_t sqliteLeadingInt(std::string_view field);

// The list pass's query: "SELECT " + the column expressions joined by ", " + " FROM " + table +
// filter. A text column reads as
// "replace(replace(replace(ifnull(c,''), char(9), ' '), char(10), ' '), char(13), ' ')" so that
// NULL gives "" and every row stays on one line; a number column as "ifnull(c,0)".
std::string buildSQLiteListQuery(const std::vector<SQLiteColumn>& columns, std::string_view table,
                                 std::string_view filter);

// A text value as an SQLite string literal (quotes doubled, wrapped in single quotes); none
// when the value holds NUL or another control character, so that an identifier from a payload
// or a file never reaches a query in a form we did not mean.
std::optional<std::string> sqliteQuote(std::string_view value);

// The rows of a JSON-mode output (an array of row objects) for the given columns; none when it
// does not decode or a value has the wrong kind. Trimmed-empty output gives no rows.
std::optional<std::vector<SQLiteRow>> decodeSQLiteJSONRows(std::string_view output,
                                                          const std::vector<SQLiteColumn>& columns);

// A text that differs whenever a committed write has changed the database since it was taken:
// the database file's size, time and header counters, and the write-ahead log's size, time and
// the header of its shared index (which every commit in that mode rewrites). A reader that keeps
// what a query returned may use it again while the text is unchanged; taken before the query,
// so that a write racing the query shows as a change next time. None when the database file
// cannot be read, which means: read afresh.
std::optional<std::string> sqliteChangeStamp(const std::string& dbPath);

// One table read by the two-pass pattern.
struct SQLiteTwoPass {
  std::string JSONQuery;
  std::string ListQuery;  // same columns, same order (buildSQLiteListQuery, mostly)
  std::vector<SQLiteColumn> Columns;
  std::chrono::milliseconds Timeout = kSQLiteDefaultTimeout;
};
using SQLiteRowFunc = std::function<void(const SQLiteRow& row)>;

// Lines of list output longer than this end the reading; the rows before them stay merged.
inline constexpr size_t kSQLiteMaxListLine = 64 << 10;

// The two-pass reading: the JSON query first; empty output means no rows (no second pass);
// output that decodes is merged row by row in output order. When the run fails or its output
// does not decode, the list query runs and each line of at least Columns.size() tab-separated
// fields is merged (the last field keeps any further tabs). A failed list run merges nothing.
// A database file that does not exist is skipped before the tool starts.
void readSQLiteTwoPass(const std::string& toolPath, const std::string& dbPath, const SQLiteTwoPass& q,
                       const SQLiteRowFunc& merge);

// The JSON-only reading: the rows of one JSON-mode run, or none when the database file is
// missing, the run fails or its output does not decode. Empty output gives an empty list.
std::optional<std::vector<SQLiteRow>> readSQLiteJSONOnly(const std::string& toolPath, const std::string& dbPath,
                                                         const std::string& query,
                                                         const std::vector<SQLiteColumn>& columns,
                                                         std::chrono::milliseconds timeout = kSQLiteDefaultTimeout);

}  // namespace tl::parser
