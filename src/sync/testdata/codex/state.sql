-- A Codex state database for the database backfill. The window of the tests starts at
-- 1740800000 (2025-03-01T03:33:20Z). {{HOME}} is replaced by the test's user home.
CREATE TABLE projects (id TEXT PRIMARY KEY, name TEXT, position INTEGER);
CREATE TABLE project_roots (project_id TEXT, path TEXT, position INTEGER);
CREATE TABLE thread_spawn_edges (parent_thread_id TEXT, child_thread_id TEXT);
CREATE TABLE threads (
  id TEXT PRIMARY KEY, rollout_path TEXT, created_at INTEGER, updated_at INTEGER, cwd TEXT,
  name TEXT, title TEXT, first_user_message TEXT, tokens_used INTEGER, model TEXT,
  git_origin_url TEXT, git_branch TEXT, archived INTEGER, project_id TEXT, source TEXT,
  thread_source TEXT, attached_thread_parent_id TEXT);

INSERT INTO projects VALUES ('proj-two', 'Two Roots', 1);
INSERT INTO project_roots VALUES ('proj-two', '{{HOME}}/repos/api', 1), ('proj-two', '{{HOME}}/repos/web', 2);
INSERT INTO thread_spawn_edges VALUES ('root', 'sub');

INSERT INTO threads VALUES
  ('covered', '{{HOME}}/.codex/sessions/rollout-covered.jsonl', 1740850000, 1740900000, '{{HOME}}/repos/api',
   '', 'Covered', 'covered prompt', 10, 'gpt-5', '', '', 0, 'proj-two', 'cli', '', ''),
  ('old', '', 1700000000, 1700000000, '{{HOME}}/repos/api', '', 'Old', 'old prompt', 10, 'gpt-5', '', '', 0,
   'proj-two', 'cli', '', ''),
  ('three', '{{HOME}}/.codex/sessions/rollout-three.jsonl', 1740850000, 1740900000, '{{HOME}}/repos/api', '',
   'Three turns', 'p1', 500, ' gpt-5 ', '', '', 0, 'proj-two', 'cli', '', ''),
  ('fallback', '', 1740850000, 1740900100, '', 'Fallback name', 'Title wins',
   '<environment_context><cwd>/x</cwd></environment_context>', 0, 'gpt-5', '', '', 0, '', 'cli', '', ''),
  ('stateonly', '', 1740850000, 1740900200, '', '', 'Only title', '', 0, 'gpt-5', '', '', 0, '', 'cli', '', ''),
  ('root', '', 1740850000, 1740900300, '', '', 'Root thread', 'root prompt', 0, 'gpt-5', '', '', 0, '', 'cli', '', ''),
  ('sub', '', 1740850000, 1740900400, '', '', 'Sub thread', 'sub prompt', 0, 'gpt-5', '', '', 0, '',
   '{"subagent":{"thread_spawn":{"parent_thread_id":"root","depth":1}}}', 'subagent', ''),
  ('zero', '', 1740850000, 1740900500, '', '', 'Zero', 'zero prompt', 0, 'gpt-5', '', '', 0, '', 'cli', '', ''),
  ('nothing', '', 1740850000, 1740900600, '', '', '', '', 0, 'gpt-5', '', '', 0, '', 'cli', '', '');
