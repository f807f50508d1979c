// Rebuilding past turns from Codex's history database, for threads that have no rollout file.
// The database can hold every item of every turn the user ever ran, so both statements limit
// the rows to the window in SQL, and the large item bodies (tool arguments, file diffs) are cut
// down inside the database before they reach us.
#include <fmt/format.h>

#include "base/strings.h"
#include "parser/codex_meta.h"
#include "parser/codex_records.h"
#include "parser/fields.h"
#include "parser/sqlite.h"
#include "platform/fs.h"

namespace tl::parser {

namespace {

using Kind = SQLiteColumn::Kind;

// The limit is handed to each query separately, and a batch can run up to three: turns, items and
// the fallback for items.
constexpr std::chrono::milliseconds kHistoryTimeout{15000};
// Thread ids per batch, which bounds the length of the IN list. 250 ids make batches of 100, 100
// and 50; blank or refused ids still use up their place.
constexpr size_t kBatchSize = 100;

// Spliced as it stands into the IN list of both item queries. A type added here also needs a
// branch in ItemsQuery, ItemsFallbackQuery and FoldItem if its body matters; otherwise its body
// comes back empty and only its type name is recorded as a tool.
constexpr std::string_view kItemTypes =
    "'userMessage','agentMessage','commandExecution','fileChange','mcpToolCall','webSearch',"
    "'collabAgentToolCall','dynamicToolCall','imageGeneration','imageView'";

// The turn being rebuilt, with what its agent messages said until the batch is done.
struct codexTurnAgg {
  std::string threadID;
  CodexSQLiteTurn turn;
  // The last message not marked as commentary; it becomes the response whenever there is one.
  std::string finalAnswer;
  // Used as the response only when finalAnswer stays empty.
  std::string lastCommentary;
};

// `ids` goes into the SQL unescaped, so it must already be a non-empty, comma-separated list of
// quoted ids. The window looks at the completion time first: a turn started before `since` but
// completed after it is included. A turn with neither time counts as 0.
std::string TurnsQuery(const std::string& ids, int64_t since) {
  return fmt::format(
      "SELECT thread_id, turn_id, ifnull(rollout_ordinal,0) AS rollout_ordinal, "
      "ifnull(status,'') AS status, ifnull(started_at,0) AS started_at, "
      "ifnull(completed_at,0) AS completed_at, ifnull(duration_ms,0) AS duration_ms "
      "FROM thread_turns WHERE thread_id IN ({}) AND COALESCE(completed_at, started_at, 0) >= {} "
      "ORDER BY thread_id, rollout_ordinal ASC",
      ids, since);
}

// The window test must match the one in TurnsQuery, or items would be fetched for turns that
// LoadBatch does not hold. The order matters as well: FoldItem keeps the first prompt and the last
// answer it meets.
std::string ItemsFilter(const std::string& ids, int64_t since) {
  return fmt::format(
      " FROM thread_items WHERE thread_id IN ({}) AND item_type IN ({}) AND EXISTS ("
      "SELECT 1 FROM thread_turns tt WHERE tt.thread_id = thread_items.thread_id "
      "AND tt.turn_id = thread_items.turn_id AND COALESCE(tt.completed_at, tt.started_at, 0) >= {}) "
      "ORDER BY thread_id, rollout_ordinal ASC",
      ids, kItemTypes, since);
}

// Arguments of up to 8192 characters come whole. Longer ones shrink to the listed path keys, since
// FoldItem only takes file paths from them: a call carrying 20000 characters of text next to a
// `file_path` keeps just the path. Bodies that are not valid JSON become '' for tool calls and
// file changes, while messages pass through untouched.
std::string ItemsQuery(const std::string& ids, int64_t since) {
  return "SELECT thread_id, turn_id, item_type, CASE "
         "WHEN item_type IN ('userMessage','agentMessage') THEN item_json "
         "WHEN item_type = 'mcpToolCall' THEN CASE WHEN json_valid(item_json) THEN json_object("
         "'server', json_extract(item_json, '$.server'), "
         "'tool', json_extract(item_json, '$.tool'), "
         "'name', json_extract(item_json, '$.name'), "
         "'arguments', CASE "
         "WHEN json_type(item_json, '$.arguments') IN ('object', 'array') AND "
         "length(json(json_extract(item_json, '$.arguments'))) <= 8192 THEN json(json_extract(item_json, '$.arguments')) "
         "WHEN json_type(item_json, '$.arguments') = 'text' AND "
         "length(json_extract(item_json, '$.arguments')) <= 8192 THEN json_extract(item_json, '$.arguments') "
         "ELSE json_object("
         "'file_path', json_extract(item_json, '$.arguments.file_path'), "
         "'filePath', json_extract(item_json, '$.arguments.filePath'), "
         "'path', json_extract(item_json, '$.arguments.path'), "
         "'TargetFile', json_extract(item_json, '$.arguments.TargetFile'), "
         "'target_file', json_extract(item_json, '$.arguments.target_file'), "
         "'AbsolutePath', json_extract(item_json, '$.arguments.AbsolutePath'), "
         "'notebook_path', json_extract(item_json, '$.arguments.notebook_path'), "
         "'file', json_extract(item_json, '$.arguments.file')) END) ELSE '' END "
         "WHEN item_type = 'fileChange' THEN CASE "
         "WHEN json_valid(item_json) AND json_type(item_json, '$.changes') = 'array' THEN ("
         "SELECT json_object('changes', coalesce(json_group_array(json_object("
         "'path', json_extract(value, '$.path'), "
         "'file_path', json_extract(value, '$.file_path'))), json('[]'))) "
         "FROM json_each(item_json, '$.changes')) ELSE '' END "
         "ELSE '' END AS item_json" +
         ItemsFilter(ids, since);
}

// For a tool whose JSON functions are missing or older: the bodies come whole.
std::string ItemsFallbackQuery(const std::string& ids, int64_t since) {
  // Returns the same four columns as ItemsQuery, so the same itemCols decode either result.
  return "SELECT thread_id, turn_id, item_type, CASE WHEN item_type IN "
         "('userMessage','agentMessage','fileChange','mcpToolCall') THEN item_json ELSE '' END AS item_json" +
         ItemsFilter(ids, since);
}

// Prefers the completion time, then the start time, each only if positive and in range. With
// completedAt 0 and startedAt 1700000000 the result is the start; with neither usable it is the
// zero Time.
Time TurnTime(int64_t completedAt, int64_t startedAt) {
  // A time our clock cannot hold is no time (its conversion would overflow).
  if (completedAt > 0 && UnixSecondsFit(completedAt)) return FromUnix(completedAt);
  if (startedAt > 0 && UnixSecondsFit(startedAt)) return FromUnix(startedAt);
  return Time{};
}

// Adds one item to its turn. Items must arrive in rollout order, because the first usable user
// message is kept while later agent messages replace earlier ones.
void FoldItem(codexTurnAgg& agg, std::string_view type, std::string_view body, JSONDoc& doc) {
  auto& turn = agg.turn;
  if (type == "webSearch") return AddUnique(turn.ToolsUsed, "web_search");
  if (type == "commandExecution") return AddUnique(turn.ToolsUsed, "shell");
  const bool readsBody = type == "mcpToolCall" || type == "fileChange" || type == "userMessage" || type == "agentMessage";
  // The queries send no body for these types, so the type name itself is recorded as the tool.
  if (!readsBody) return AddUnique(turn.ToolsUsed, type);

  auto item = str::TrimSpace(body).empty() ? MaybeObject() : doc.ParseObject(body);
  // An empty or unparsable body adds nothing, not even the tool name.
  if (!item) return;
  if (type == "mcpToolCall") {
    auto server = FirstStr(item, {"server"});
    auto tool = FirstStr(item, {"tool", "name"});
    // Server "docs" with tool "search" gives "docs:search"; if one is missing, the other stands
    // alone without a colon.
    AddUnique(turn.ToolsUsed, !server.empty() && !tool.empty() ? server + ":" + tool : server + tool);
    if (auto args = Get(item, "arguments")) ExtractFilesFromValue(args, turn.FilesTouched);
  } else if (type == "fileChange") {
    AddUnique(turn.ToolsUsed, "fileChange");
    simdjson::dom::array changes;
    // The simdjson `get` returns an error code, so the negation means that `changes` really is an
    // array.
    if (auto v = Get(item, "changes"); v && !v->get_array().get(changes)) {
      for (JSONValue change : changes) AddUnique(turn.FilesTouched, FirstStr(AsObject(change), {"path", "file_path"}));
    }
  } else if (type == "userMessage") {
    std::string text = ExtractCodexMessageText(Get(item, "content"));
    if (text.empty()) text = FirstStr(item, {"text", "message"});
    // Injected text is passed over without filling the prompt, so a later message from the user
    // can still become it.
    if (!text.empty() && turn.Prompt.empty() && !IsCodexInjectedBoilerplate(text)) turn.Prompt = std::move(text);
  } else {
    std::string text = FirstStr(item, {"text", "message"});
    if (text.empty()) text = ExtractCodexMessageText(Get(item, "content"));
    if (text.empty()) return;
    // A message with no phase counts as an answer, not as commentary.
    if (str::ToLower(FirstStr(item, {"phase"})) == "commentary") {
      agg.lastCommentary = std::move(text);
    } else {
      agg.finalAnswer = std::move(text);
    }
  }
}

// Turns are read first and items are then folded into them by key. If the items cannot be read,
// the turns are still returned, with their times and status but without prompt, response or tools.
void LoadBatch(const std::string& tool, const std::string& db, const std::string& ids, int64_t since,
               CodexMap<std::vector<CodexSQLiteTurn>>& out) {
  const std::vector<SQLiteColumn> turnCols = {
      {"thread_id", Kind::Text, {}},      {"turn_id", Kind::Text, {}},      {"rollout_ordinal", Kind::Number, {}},
      {"status", Kind::Text, {}},         {"started_at", Kind::Number, {}}, {"completed_at", Kind::Number, {}},
      {"duration_ms", Kind::Number, {}},
  };
  auto turnRows = readSQLiteJSONOnly(tool, db, TurnsQuery(ids, since), turnCols, kHistoryTimeout);
  if (!turnRows || turnRows->empty()) return;

  std::vector<codexTurnAgg> turns;
  CodexMap<size_t> byKey;  // thread id + NUL + turn id -> index in turns
  for (const auto& row : *turnRows) {
    if (row[0].Text.empty() || row[1].Text.empty()) continue;
    codexTurnAgg agg;
    agg.threadID = row[0].Text;
    agg.turn.TurnID = row[1].Text;
    agg.turn.Ordinal = row[2].Number;
    agg.turn.Status = std::string(str::TrimSpace(row[3].Text));
    if (agg.turn.Status.empty()) agg.turn.Status = "completed";
    agg.turn.Timestamp = TurnTime(row[5].Number, row[4].Number);
    agg.turn.DurationMs = row[6].Number < 0 ? 0 : row[6].Number;
    // Must come before the push_back: turns.size() is then the index this turn will get, and agg
    // has not been moved from yet.
    byKey.emplace(agg.threadID + '\0' + agg.turn.TurnID, turns.size());
    turns.push_back(std::move(agg));
  }

  const std::vector<SQLiteColumn> itemCols = {
      {"thread_id", Kind::Text, {}}, {"turn_id", Kind::Text, {}}, {"item_type", Kind::Text, {}}, {"item_json", Kind::Text, {}}};
  auto itemOut = runSQLiteQueryWithTimeout(tool, db, ItemsQuery(ids, since), true, kHistoryTimeout);
  if (!itemOut) itemOut = runSQLiteQueryWithTimeout(tool, db, ItemsFallbackQuery(ids, since), true, kHistoryTimeout);
  std::optional<std::vector<SQLiteRow>> items;
  if (itemOut) items = decodeSQLiteJSONRows(*itemOut, itemCols);
  if (items) {
    JSONDoc doc;
    for (const auto& row : *items) {
      auto it = byKey.find(row[0].Text + '\0' + row[1].Text);
      // Items whose turn was not loaded, or was skipped for a blank id, are dropped.
      if (it == byKey.end()) continue;
      auto type = str::TrimSpace(row[2].Text);
      if (type.empty()) continue;
      FoldItem(turns[it->second], type, row[3].Text, doc);
    }
  }

  for (auto& agg : turns) {
    agg.turn.Response = !agg.finalAnswer.empty() ? std::move(agg.finalAnswer) : std::move(agg.lastCommentary);
    // Rows came ordered by ordinal within a thread, so appending keeps each batch's turns in that
    // order.
    out[agg.threadID].push_back(std::move(agg.turn));
  }
}

}  // namespace

// Returns turns grouped by thread id. A thread without turns in the window has no entry, and a
// missing database or reader gives an empty map. A batch that fails does not stop the following
// ones.
CodexMap<std::vector<CodexSQLiteTurn>> LoadCodexHistoryTurns(std::string_view historyDBPath,
                                                             const std::vector<std::string>& threadIDs,
                                                             int64_t sinceUnix) {
  CodexMap<std::vector<CodexSQLiteTurn>> out;
  const std::string db(str::TrimSpace(historyDBPath));
  if (db.empty() || threadIDs.empty() || !platform::Stat(db)) return out;
  auto tool = sqliteReader();
  if (!tool) return out;
  for (size_t start = 0; start < threadIDs.size(); start += kBatchSize) {
    std::string ids;
    for (size_t i = start; i < threadIDs.size() && i < start + kBatchSize; ++i) {
      auto id = str::TrimSpace(threadIDs[i]);
      if (id.empty()) continue;
      // sqliteQuote doubles quotes and refuses control characters, which no real id holds.
      auto quoted = sqliteQuote(id);
      // A refused id is left out by itself; the rest of the batch still loads.
      if (!quoted) continue;
      if (!ids.empty()) ids += ',';
      ids += *quoted;
    }
    // An empty list would leave nothing to ask for, but later batches may still hold usable ids.
    if (ids.empty()) continue;
    LoadBatch(*tool, db, ids, sinceUnix, out);
  }
  return out;
}

}  // namespace tl::parser
