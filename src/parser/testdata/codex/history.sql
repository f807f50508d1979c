-- A Codex thread history database: turns and their items.
CREATE TABLE thread_turns (thread_id TEXT, turn_id TEXT, rollout_ordinal INTEGER, status TEXT,
  started_at INTEGER, completed_at INTEGER, duration_ms INTEGER);
CREATE TABLE thread_items (thread_id TEXT, turn_id TEXT, rollout_ordinal INTEGER, item_type TEXT, item_json TEXT);

INSERT INTO thread_turns VALUES
  ('h''quote', 'turn-b', 2, NULL, 1735984900, NULL, -5),
  ('h''quote', 'turn-a', 1, ' interrupted ', 1735984800, 1735984860, 60000),
  ('h''quote', 'turn-old', 0, 'completed', 1600000000, 1600000100, 100),
  ('h-zero', 'turn-z', 1, '', 0, 0, 0),
  ('h-zero', 'turn-s', 2, 'failed', 1735984000, 0, 0),
  ('h-other', 'turn-x', 1, '', 1735984800, 1735984801, 1),
  ('h''quote', '', 3, '', 1735984900, 1735984901, 1);

INSERT INTO thread_items VALUES
  ('h''quote', 'turn-a', 1, 'userMessage', '{"content":[{"type":"input_text","text":"<environment_context>\n<cwd>/repo</cwd>\n</environment_context>"}]}'),
  ('h''quote', 'turn-a', 2, 'userMessage', '{"content":[{"type":"input_text","text":"  fix the login  "}]}'),
  ('h''quote', 'turn-a', 3, 'userMessage', '{"text":"a later message"}'),
  ('h''quote', 'turn-a', 4, 'agentMessage', '{"text":"Looking at it.","phase":"COMMENTARY"}'),
  ('h''quote', 'turn-a', 5, 'commandExecution', '{"command":"ls"}'),
  ('h''quote', 'turn-a', 6, 'mcpToolCall', '{"server":"fs","tool":"write","arguments":{"file_path":"/repo/login.go"}}'),
  ('h''quote', 'turn-a', 7, 'mcpToolCall', 'not json'),
  ('h''quote', 'turn-a', 8, 'fileChange', '{"changes":[{"path":"/repo/a.go","diff":"..."},{"file_path":"/repo/b.go"},{"path":"/repo/a.go"}]}'),
  ('h''quote', 'turn-a', 9, 'webSearch', '{"query":"x"}'),
  ('h''quote', 'turn-a', 10, 'dynamicToolCall', '{"tool":"y"}'),
  ('h''quote', 'turn-a', 11, 'agentMessage', '{"message":"Fixed the login."}'),
  ('h''quote', 'turn-a', 12, 'reasoning', '{"text":"not selected"}'),
  ('h''quote', 'turn-b', 1, 'agentMessage', '{"content":[{"type":"output_text","text":"first note"}],"phase":"commentary"}'),
  ('h''quote', 'turn-b', 2, 'agentMessage', '{"text":"second note","phase":"Commentary"}'),
  ('h''quote', 'turn-b', 3, 'mcpToolCall', '{"name":"lookup"}'),
  ('h''quote', 'turn-b', 4, 'mcpToolCall', json_object('server', 'fs', 'tool', 'write', 'arguments',
     json_object('file_path', '/repo/big.go', 'content', printf('%.9000c', 'x')))),
  ('h''quote', 'turn-old', 1, 'commandExecution', ''),
  ('h''quote', 'turn-missing', 1, 'commandExecution', '');
