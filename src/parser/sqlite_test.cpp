#include "parser/sqlite.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#ifndef _WIN32
#include <unistd.h>

#include <cerrno>
#include <csignal>
#endif

#include "base/strings.h"
#include "parser/sqlite_fixture_test.h"

namespace tl::parser {
namespace {

using testing::BuildDatabase;
using testing::CountRuns;
using testing::LoggingSQLite;
using testing::RealSQLite;
using testing::WriteScript;
using Kind = SQLiteColumn::Kind;

TEST(SQLiteQueries, ListQueryKeepsEveryRowOnOneLine) {
  std::vector<SQLiteColumn> cols = {{"id", Kind::Text, {}}, {"is_playground", Kind::Number, {}}};
  EXPECT_EQ(buildSQLiteListQuery(cols, "sessions", " WHERE id = 'x'"),
            "SELECT replace(replace(replace(ifnull(id,''), char(9), ' '), char(10), ' '), char(13), ' '), "
            "ifnull(is_playground,0) FROM sessions WHERE id = 'x'");
}

TEST(SQLiteQueries, QuoteDoublesQuotesAndRefusesControlCharacters) {
  EXPECT_EQ(sqliteQuote("o'brien"), "'o''brien'");
  EXPECT_EQ(sqliteQuote(""), "''");
  EXPECT_EQ(sqliteQuote("会话-1"), "'会话-1'");
  EXPECT_EQ(sqliteQuote(std::string("a\0b", 3)), std::nullopt);
  EXPECT_EQ(sqliteQuote("a\nb"), std::nullopt);
  EXPECT_EQ(sqliteQuote("a\x7f"), std::nullopt);
}

TEST(SQLiteQueries, LeadingInt) {
  EXPECT_EQ(sqliteLeadingInt(" 12abc "), 12);
  EXPECT_EQ(sqliteLeadingInt("-3"), 0);
  EXPECT_EQ(sqliteLeadingInt(""), 0);
  EXPECT_EQ(sqliteLeadingInt("99999999999999999999999"), INT64_MAX);
}

TEST(SQLiteJSONRows, DecodesByColumnKind) {
  std::vector<SQLiteColumn> cols = {{"id", Kind::Text, {}}, {"depth", Kind::Number, {}}};
  struct Case {
    const char* name;
    const char* output;
    bool ok;
    size_t rows;
  };
  const Case cases[] = {
      {"empty output", "  \n", true, 0},
      {"rows", R"([{"id":"a","depth":2},{"id":null,"depth":null,"other":true},{}])", true, 3},
      {"text in a number column", R"([{"id":"a","depth":1},{"id":"b","depth":"2"}])", false, 0},
      {"number in a text column", R"([{"id":7,"depth":1}])", false, 0},
      {"not an array", R"({"id":"a"})", false, 0},
      {"row not an object", R"([1])", false, 0},
      {"malformed", R"([{"id":"a")", false, 0},
  };
  for (const auto& c : cases) {
    auto rows = decodeSQLiteJSONRows(c.output, cols);
    ASSERT_EQ(rows.has_value(), c.ok) << c.name;
    if (rows) {
      EXPECT_EQ(rows->size(), c.rows) << c.name;
    }
  }
  auto rows = decodeSQLiteJSONRows(R"([{"id":"a","depth":2},{"id":null,"depth":null}])", cols);
  ASSERT_TRUE(rows.has_value());
  EXPECT_EQ((*rows)[0][0].Text, "a");
  EXPECT_EQ((*rows)[0][1].Number, 2);
  EXPECT_EQ((*rows)[1][0].Text, "");
  EXPECT_EQ((*rows)[1][1].Number, 0);
}

// The linked engine answers as the sqlite3 tool does: the same text for the same query, in
// both output modes, so every reader parses one format whichever runs the query.
class LinkedSQLiteTest : public ::testing::Test {
 protected:
  testutil::TempDir dir;
  std::string db = dir.Path("meta.db");
};

TEST_F(LinkedSQLiteTest, PrintsWhatTheToolPrints) {
  BuildDatabase(db,
                "CREATE TABLE items(id TEXT, title TEXT, depth);"
                "INSERT INTO items VALUES('a', 'tab' || char(9) || 'quote\" back\\ ' || char(1) || char(10) || 'line', 1);"
                "INSERT INTO items VALUES('b', NULL, '2');"
                "INSERT INTO items VALUES('会话', '标题 ✓', 2.5);"
                "INSERT INTO items VALUES('d', x'41420043', -7);"
                "CREATE TABLE empty(x);");
  const char* queries[] = {
      "SELECT id, title, depth FROM items ORDER BY id",
      "SELECT id AS \"odd \"\"name\", typeof(depth) FROM items",
      "SELECT json_group_array(json_object('id', id, 'depth', depth)) AS rows FROM items",
      "SELECT count(*) AS n, max(depth) FROM items",
      "SELECT * FROM empty",
      "PRAGMA table_info(items)",
      "SELECT 1 AS one; SELECT 2 AS two",
  };
  for (const char* query : queries) {
    for (bool json : {true, false}) {
      SCOPED_TRACE(std::string(query) + (json ? " (json)" : " (list)"));
      auto tool = runSQLiteQuery(RealSQLite(), db, query, json);
      auto linked = runSQLiteQuery(std::string(kLinkedSQLite), db, query, json);
      ASSERT_TRUE(tool.has_value()) << tool.error().message();
      ASSERT_TRUE(linked.has_value()) << linked.error().message();
#ifdef _WIN32
      // The Windows tool writes its lines in text mode.
      *tool = str::ReplaceAll(*tool, "\r\n", "\n");
#endif
      EXPECT_EQ(*linked, *tool);
    }
  }
}

TEST_F(LinkedSQLiteTest, ReadsOnlyAndFailsAsTheToolDoes) {
  BuildDatabase(db, "CREATE TABLE items(id TEXT);INSERT INTO items VALUES('a');");
  const std::string linked(kLinkedSQLite);
  struct Case {
    const char* name;
    std::string db;
    const char* query;
  };
  const Case cases[] = {
      {"a write", db, "INSERT INTO items VALUES('b')"},
      {"a write after a read", db, "SELECT id FROM items; DELETE FROM items"},
      {"no such table", db, "SELECT id FROM other"},
      {"a syntax error", db, "SELEKT 1"},
      {"a missing database", dir.Path("missing.db"), "SELECT 1"},
      {"not a database", dir.Write("text.db", std::string(4096, 't')), "SELECT id FROM items"},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(runSQLiteQuery(linked, c.db, c.query, true).has_value()) << c.name;
    EXPECT_FALSE(runSQLiteQuery(RealSQLite(), c.db, c.query, true).has_value()) << c.name << " (the tool)";
  }
  EXPECT_FALSE(platform::Exists(dir.Path("missing.db")));
  auto rows = runSQLiteQuery(linked, db, "SELECT id FROM items", false);
  ASSERT_TRUE(rows.has_value());
  EXPECT_EQ(*rows, "a\n");  // nothing was written
}

TEST_F(LinkedSQLiteTest, AQueryPastItsTimeoutIsInterrupted) {
  BuildDatabase(db, "CREATE TABLE items(id TEXT);");
  const auto start = std::chrono::steady_clock::now();
  auto r = runSQLiteQueryWithTimeout(std::string(kLinkedSQLite), db,
                                     "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n) "
                                     "SELECT count(*) FROM n",
                                     true, std::chrono::milliseconds(200));
  EXPECT_FALSE(r.has_value());
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
}

// The change stamp moves with every committed write, also one that keeps the files' sizes (a
// value rewritten in place, a write-ahead log restarted from its start), and only then.
TEST_F(LinkedSQLiteTest, TheChangeStampMovesWithEveryCommit) {
  EXPECT_FALSE(sqliteChangeStamp(db).has_value());  // no database yet
  EXPECT_FALSE(sqliteChangeStamp(dir.Write("short.db", "SQLite")).has_value());
  for (bool wal : {false, true}) {
    SCOPED_TRACE(wal ? "write-ahead log" : "rollback journal");
    const std::string path = dir.Path(wal ? "wal.db" : "journal.db");
    sqlite3* w = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &w), SQLITE_OK);
    auto exec = [&](const char* sql) { ASSERT_EQ(sqlite3_exec(w, sql, nullptr, nullptr, nullptr), SQLITE_OK) << sql; };
    if (wal) exec("PRAGMA journal_mode=WAL");
    exec("CREATE TABLE t(v TEXT); INSERT INTO t VALUES('aaaa')");
    std::vector<std::string> seen;
    auto stamp = [&] {
      auto s = sqliteChangeStamp(path);
      EXPECT_TRUE(s.has_value());
      return s.value_or("");
    };
    seen.push_back(stamp());
    EXPECT_EQ(stamp(), seen.back());  // reading changes nothing
    (void)runSQLiteQuery(std::string(kLinkedSQLite), path, "SELECT v FROM t", true);
    EXPECT_EQ(stamp(), seen.back());
    const char* writes[] = {"UPDATE t SET v = 'bbbb'", "UPDATE t SET v = 'cccc'",
                            wal ? "PRAGMA wal_checkpoint(RESTART)" : "SELECT 1", "UPDATE t SET v = 'dddd'",
                            "UPDATE t SET v = 'eeee'"};
    for (const char* sql : writes) {
      exec(sql);
      if (std::string_view(sql).starts_with("UPDATE")) {
        auto now = stamp();
        for (const auto& before : seen) EXPECT_NE(now, before) << sql;
        seen.push_back(now);
      }
    }
    sqlite3_close(w);
  }
}

TEST_F(LinkedSQLiteTest, TheReadersReadThroughIt) {
  BuildDatabase(db, "CREATE TABLE items(id TEXT, title TEXT, depth);"
                    "INSERT INTO items VALUES('a', 'tab' || char(9) || 'and' || char(10) || 'break', 1);"
                    "INSERT INTO items VALUES('b', 'plain', '2');"
                    "INSERT INTO items VALUES('c', NULL, '3 levels');");
  std::vector<SQLiteColumn> cols = {{"id", Kind::Text, {}}, {"title", Kind::Text, {}}, {"depth", Kind::Number, {}}};
  SQLiteTwoPass q;
  q.Columns = cols;
  q.JSONQuery = "SELECT id, title, depth FROM items ORDER BY id";
  q.ListQuery = buildSQLiteListQuery(cols, "items", " ORDER BY id");
  auto reader = sqliteReader();
  ASSERT_EQ(reader, std::string(kLinkedSQLite));
  std::vector<SQLiteRow> rows;
  // Text in the number column: the JSON pass does not decode and the list pass reads it.
  readSQLiteTwoPass(*reader, db, q, [&rows](const SQLiteRow& r) { rows.push_back(r); });
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0][1].Text, "tab and break");
  EXPECT_EQ(rows[1][2].Number, 2);
  EXPECT_EQ(rows[2][2].Number, 3);
  auto json = readSQLiteJSONOnly(*reader, db, "SELECT id, title, 1 AS depth FROM items ORDER BY id", cols);
  ASSERT_TRUE(json.has_value());
  ASSERT_EQ(json->size(), 3u);
  EXPECT_EQ((*json)[0][1].Text, "tab\tand\nbreak");
  EXPECT_EQ((*json)[2][1].Text, "");
  {
    ScopedSQLiteToolReader tool;
    EXPECT_EQ(sqliteReader(), lookupSQLiteTool());
  }
  EXPECT_EQ(sqliteReader(), std::string(kLinkedSQLite));
}

// The tool tests drive the runner with small shell scripts standing in for sqlite3.
#ifndef _WIN32

class SQLiteToolTest : public ::testing::Test {
 protected:
  testutil::TempDir dir;
  std::string db = dir.Path("meta.db");
  std::string log = dir.Path("runs.log");

  std::vector<SQLiteColumn> Columns() const {
    return {{"id", Kind::Text, {}}, {"title", Kind::Text, {}}, {"depth", Kind::Number, {}}};
  }
  SQLiteTwoPass Query(std::string_view filter = "") const {
    SQLiteTwoPass q;
    q.Columns = Columns();
    q.JSONQuery = "SELECT id, title, depth FROM items" + std::string(filter) + " ORDER BY id";
    q.ListQuery = buildSQLiteListQuery(q.Columns, "items", std::string(filter) + " ORDER BY id");
    return q;
  }
  std::vector<SQLiteRow> Read(const std::string& tool, const SQLiteTwoPass& q) {
    std::vector<SQLiteRow> rows;
    readSQLiteTwoPass(tool, db, q, [&rows](const SQLiteRow& r) { rows.push_back(r); });
    return rows;
  }
};

TEST_F(SQLiteToolTest, JSONPassReadsValuesUnchanged) {
  BuildDatabase(db, "CREATE TABLE items(id TEXT, title TEXT, depth INTEGER);"
                    "INSERT INTO items VALUES('a', 'tab' || char(9) || 'and' || char(10) || 'break', 1);"
                    "INSERT INTO items VALUES('b', NULL, NULL);");
  auto rows = Read(LoggingSQLite(dir, log), Query());
  EXPECT_EQ(CountRuns(log), 1);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0][1].Text, "tab\tand\nbreak");
  EXPECT_EQ(rows[0][2].Number, 1);
  EXPECT_EQ(rows[1][1].Text, "");
  EXPECT_EQ(rows[1][2].Number, 0);
}

TEST_F(SQLiteToolTest, TextInANumberColumnFallsBackToTheListPass) {
  // A column without a declared type keeps the text '2' as text, so -json prints it quoted.
  BuildDatabase(db, "CREATE TABLE items(id TEXT, title TEXT, depth);"
                    "INSERT INTO items VALUES('a', 'tab' || char(9) || 'and' || char(13) || char(10) || 'break', 1);"
                    "INSERT INTO items VALUES('b', 'plain', '2');"
                    "INSERT INTO items VALUES('c', NULL, '3 levels');");
  auto rows = Read(LoggingSQLite(dir, log), Query());
  EXPECT_EQ(CountRuns(log), 2);
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0][0].Text, "a");
  EXPECT_EQ(rows[0][1].Text, "tab and  break");  // one line, not split into two rows
  EXPECT_EQ(rows[0][2].Number, 1);
  EXPECT_EQ(rows[1][2].Number, 2);
  EXPECT_EQ(rows[2][1].Text, "");
  EXPECT_EQ(rows[2][2].Number, 3);

  // A reader's own conversion of number fields.
  auto q = Query();
  q.Columns[2].ListNumber = [](std::string_view f) -> int64_t { return f == "2" ? 20 : -1; };
  rows = Read(LoggingSQLite(dir, log), q);
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0][2].Number, -1);
  EXPECT_EQ(rows[1][2].Number, 20);
}

TEST_F(SQLiteToolTest, EmptyTableRunsNoSecondPass) {
  BuildDatabase(db, "CREATE TABLE items(id TEXT, title TEXT, depth);");
  EXPECT_TRUE(Read(LoggingSQLite(dir, log), Query()).empty());
  EXPECT_EQ(CountRuns(log), 1);
}

TEST_F(SQLiteToolTest, UnreadableTablesAndDatabasesGiveNoRows) {
  auto tool = LoggingSQLite(dir, log);
  // No such table: both passes run and fail.
  BuildDatabase(db, "CREATE TABLE other(x);");
  EXPECT_TRUE(Read(tool, Query()).empty());
  EXPECT_EQ(CountRuns(log), 2);
  // Not a database at all.
  dir.Write("meta.db", "this is not an sqlite file, just text that is long enough to be read");
  EXPECT_TRUE(Read(tool, Query()).empty());
  EXPECT_EQ(CountRuns(log), 4);
  // A missing file is skipped before the tool starts.
  db = dir.Path("missing.db");
  EXPECT_TRUE(Read(tool, Query()).empty());
  EXPECT_EQ(CountRuns(log), 4);
  EXPECT_FALSE(platform::Exists(db));  // read-only: nothing was created
}

TEST_F(SQLiteToolTest, OverlongListLineEndsTheReading) {
  auto out = dir.Write("out.txt", "a\tone\t1\n" + std::string(70 * 1024, 'x') + "\tlong\t2\nc\tafter\t3\n");
  // A fake tool whose JSON pass fails and whose list pass prints the prepared lines.
  auto tool = WriteScript(dir, "bin/fake", "for a; do [ \"$a\" = -json ] && exit 1; done\ncat '" + out + "'\n");
  BuildDatabase(db, "CREATE TABLE items(id);");
  auto rows = Read(tool, Query());
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0][0].Text, "a");
}

TEST_F(SQLiteToolTest, ListPassSkipsShortLinesAndKeepsTabsInTheLastField) {
  auto out = dir.Write("out.txt", "a\tone\r\nb\ttwo\t5\textra\tmore\n\nc\tthree\t7");
  auto tool = WriteScript(dir, "bin/fake", "for a; do [ \"$a\" = -json ] && exit 1; done\ncat '" + out + "'\n");
  BuildDatabase(db, "CREATE TABLE items(id);");
  auto rows = Read(tool, Query());
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0][0].Text, "b");
  EXPECT_EQ(rows[0][2].Number, 5);  // "5\textra\tmore": leading digits
  EXPECT_EQ(rows[1][0].Text, "c");
  EXPECT_EQ(rows[1][2].Number, 7);
}

TEST_F(SQLiteToolTest, RunnerPassesReadOnlyArgumentsAndAnAbsoluteDatabase) {
  auto args = dir.Path("args.txt");
  auto tool = WriteScript(dir, "bin/fake", "for a; do printf '[%s]\\n' \"$a\" >> '" + args + "'; done\n");
  dir.Write("-db.sqlite", "");
  std::string cwd = platform::DirName(db);
  char old[4096];
  ASSERT_NE(::getcwd(old, sizeof old), nullptr);
  ASSERT_EQ(::chdir(cwd.c_str()), 0);
  auto r = runSQLiteQuery(tool, "-db.sqlite", "SELECT 1", false);
  ASSERT_EQ(::chdir(old), 0);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(*platform::ReadFile(args), "[-init]\n[/dev/null]\n[-readonly]\n[-list]\n[-noheader]\n[-separator]\n[\t]\n[" +
                                           platform::JoinPath(cwd, "-db.sqlite") + "]\n[SELECT 1]\n");
}

TEST_F(SQLiteToolTest, FailuresAreErrors) {
  auto failing = WriteScript(dir, "bin/failing", "echo 'Error: no such table: items' >&2\nexit 1\n");
  auto r = runSQLiteQuery(failing, db, "SELECT 1", true);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "sqlite3 exited with status 1: Error: no such table: items");
  EXPECT_FALSE(runSQLiteQuery(dir.Path("bin/none"), db, "SELECT 1", true).has_value());
}

TEST_F(SQLiteToolTest, HangingToolIsKilledAtItsTimeout) {
  auto pidFile = dir.Path("pid");
  auto hanging = WriteScript(dir, "bin/hanging", "echo $$ > '" + pidFile + "'\nexec sleep 60\n");
  auto r = runSQLiteQueryWithTimeout(hanging, db, "SELECT 1", true, std::chrono::milliseconds(300));
  ASSERT_FALSE(r.has_value());
  auto pid = platform::ReadFile(pidFile);
  ASSERT_TRUE(pid.has_value());
  // The runner has reaped its child, so the process no longer exists.
  EXPECT_EQ(::kill(std::stoi(*pid), 0), -1);
  EXPECT_EQ(errno, ESRCH);
}

TEST(SQLiteLookup, ToolInTheCurrentFolderOnlyIsRefused) {
  testutil::TempDir dir;
  WriteScript(dir, "here/sqlite3", "exit 0\n");
  char old[4096];
  ASSERT_NE(::getcwd(old, sizeof old), nullptr);
  ASSERT_EQ(::chdir(dir.Path("here").c_str()), 0);
  std::optional<std::string> relative, empty, absolute;
  {
    testutil::ScopedEnv env;
    env.Set("PATH", ".");
    relative = lookupSQLiteTool();
    env.Set("PATH", "");
    empty = lookupSQLiteTool();
    env.Set("PATH", dir.Path("here"));
    absolute = lookupSQLiteTool();
  }
  ASSERT_EQ(::chdir(old), 0);
  EXPECT_EQ(relative, std::nullopt);
  EXPECT_EQ(empty, std::nullopt);
  EXPECT_EQ(absolute, dir.Path("here/sqlite3"));
}

#endif  // _WIN32

}  // namespace
}  // namespace tl::parser
