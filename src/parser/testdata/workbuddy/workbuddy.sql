-- The tables of WorkBuddy's workbuddy.db that the metadata reader queries, with columns it
-- does not read beside them. @ROOT@ is replaced by the test's folder.
CREATE TABLE spaces(
  id TEXT PRIMARY KEY,
  name TEXT,
  primary_folder_path TEXT,
  create_folder_path TEXT,
  icon TEXT,
  created_at INTEGER
);
INSERT INTO spaces VALUES('sp-app', '  App Space ', '@ROOT@/repos/app', '', 'rocket', 1735984800);
INSERT INTO spaces VALUES('sp-docs', 'Docs', NULL, '@ROOT@/repos/docs/', NULL, 1735984801);
INSERT INTO spaces VALUES('sp-bare', 'Bare', '', '', NULL, 1735984802);
INSERT INTO spaces VALUES(NULL, 'Nowhere', '  ', NULL, NULL, 1735984803);
INSERT INTO spaces VALUES('sp-blank', '   ', '@ROOT@/repos/blank', NULL, NULL, 1735984804);

CREATE TABLE sessions(
  id TEXT PRIMARY KEY,
  cwd TEXT,
  title TEXT,
  custom_title TEXT,
  model TEXT,
  is_playground INTEGER,
  space_id TEXT,
  updated_at INTEGER
);
INSERT INTO sessions VALUES('s-app', '@ROOT@/repos/app', 'Old title', '  Weekly
report  ', ' glm-4.6 ', 0, 'sp-docs', 1);
INSERT INTO sessions VALUES('s-play', '', 'Draft   an email', '', 'deepseek-v3', 1, NULL, 2);
INSERT INTO sessions VALUES('s-play2', NULL, NULL, NULL, NULL, 2, NULL, 3);
INSERT INTO sessions VALUES('s-notitle', '', '', NULL, '', 1, '', 4);
INSERT INTO sessions VALUES('s-docs', '@ROOT@/repos/docs/sub/', 'Docs work', NULL, 'glm-4.6', NULL, 'sp-bare', 5);
INSERT INTO sessions VALUES('  ', '@ROOT@/repos/app', 'no id', NULL, NULL, 0, NULL, 6);
