-- A Codex state database as the desktop app and the CLI leave it. {{HOME}} is replaced by the
-- test's user home before the database is built.
CREATE TABLE projects (id TEXT PRIMARY KEY, name TEXT, position INTEGER);
CREATE TABLE project_roots (project_id TEXT, path TEXT, position INTEGER);
CREATE TABLE thread_spawn_edges (parent_thread_id TEXT, child_thread_id TEXT);
CREATE TABLE threads (
  id TEXT PRIMARY KEY, rollout_path TEXT, created_at INTEGER, updated_at INTEGER, cwd TEXT,
  name TEXT, title TEXT, first_user_message TEXT, tokens_used INTEGER, model TEXT,
  git_origin_url TEXT, git_branch TEXT, archived INTEGER, project_id TEXT, source TEXT,
  thread_source TEXT, attached_thread_parent_id TEXT);

INSERT INTO projects VALUES ('proj-db', 'DB Only', 2), ('proj-app', 'App', 1), ('  ', 'Blank id', 3), ('proj-noname', NULL, 4);
INSERT INTO project_roots VALUES
  ('proj-app', '{{HOME}}/repos/app-extra/', 2),
  ('proj-app', '{{HOME}}/repos/app', 1),
  ('proj-app', '{{HOME}}/repos/app', 3),
  ('proj-db', '  ', 1),
  ('proj-db', '{{HOME}}/repos/dbproj', 2);

INSERT INTO thread_spawn_edges VALUES
  ('t-root', 't-child'),
  ('t-other', 't-child'),
  ('t-free', 't-free-child'),
  ('  ', 't-orphan');

INSERT INTO threads VALUES
  ('t-root', '{{HOME}}/.codex/sessions/2025/01/04/rollout-t-root.jsonl', 1735984800, 1735988400,
   '{{HOME}}/repos/app/', '', '  Root   thread  title ', 'fix the build', 1234, 'gpt-5-codex',
   'git@github.com:acme/app.git', 'main', 0, 'proj-app', 'cli', 'user', NULL),
  ('t-child', NULL, NULL, NULL, NULL, 'Child   name', NULL, NULL, NULL, NULL, NULL, NULL, 1, NULL,
   NULL, NULL, NULL),
  ('t-grand', '', 0, 0, '', '', '', '', 0, '', '', '', 0, '',
   '{"subagent":{"thread_spawn":{"parent_thread_id":"t-child","depth":2}}}', 'subagent', ''),
  ('t-attached', '', 0, 0, '{{HOME}}/elsewhere', '', '', '', 0, '', '', '', 0, '', 'exec', '', ' t-root '),
  ('t-self', '', 0, 0, '', '', '', '', 0, '', '', '', 0, '', '', '', 't-self'),
  ('t-free-child', '', 0, 0, '{{HOME}}/repos/app', '', 'Scratch work', '', 0, '', '', '', 0, '', '', '', ''),
  ('t-loop-a', '', 0, 0, '', '', '', '', 0, '', '', '', 0, '', '', '', 't-loop-b'),
  ('t-loop-b', '', 0, 0, '', '', '', '', 0, '', '', '', 0, '', '', '', 't-loop-a'),
  ('   ', '', 0, 0, '', '', '', '', 0, '', '', '', 0, '', '', '', '');
