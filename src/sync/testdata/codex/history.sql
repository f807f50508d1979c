-- A Codex history database for the database backfill (see state.sql for the window).
CREATE TABLE thread_turns (thread_id TEXT, turn_id TEXT, rollout_ordinal INTEGER, status TEXT,
  started_at INTEGER, completed_at INTEGER, duration_ms INTEGER);
CREATE TABLE thread_items (thread_id TEXT, turn_id TEXT, rollout_ordinal INTEGER, item_type TEXT, item_json TEXT);

INSERT INTO thread_turns VALUES
  ('covered', 'c1', 1, 'completed', 1740850000, 1740850010, 10),
  ('old', 'o1', 1, 'completed', 1740850000, 1740850010, 10),
  ('three', 't1', 1, 'completed', 1740850000, 1740850010, 1000),
  ('three', 't2', 2, 'completed', 1740850100, 1740850110, 2000),
  ('three', 't3', 3, 'interrupted', 1740850200, 1740850210, 3000),
  ('fallback', 'f1', 1, 'completed', 1740850000, 1740850010, 10),
  ('zero', 'z1', 1, 'completed', 1600000000, 1600000010, 10),
  ('zero', 'z2', 2, 'completed', 1740850000, 0, 20);

INSERT INTO thread_items VALUES
  ('covered', 'c1', 1, 'userMessage', '{"text":"covered turn"}'),
  ('old', 'o1', 1, 'userMessage', '{"text":"old turn"}'),
  ('three', 't1', 1, 'userMessage', '{"content":[{"type":"input_text","text":"first prompt"}]}'),
  ('three', 't2', 1, 'commandExecution', '{"command":"ls"}'),
  ('three', 't3', 1, 'agentMessage', '{"text":"third answer"}'),
  ('fallback', 'f1', 1, 'agentMessage', '{"text":"answer without prompt"}'),
  ('zero', 'z1', 1, 'userMessage', '{"text":"before the window"}'),
  ('zero', 'z2', 1, 'userMessage', '{"text":"completed at zero"}'),
  ('zero', 'z2', 2, 'mcpToolCall', json_object('server', 'fs', 'tool', 'write', 'arguments',
     json_object('file_path', '/repo/big.go', 'content', printf('%.9000c', 'x')))),
  ('zero', 'z2', 3, 'fileChange', '{"changes":[{"path":"/repo/a.go","diff":"..."}]}'),
  ('zero', 'z2', 4, 'agentMessage', '{"text":"done"}');
