-- The posts' table. Names and texts are binary so they rest byte for byte;
-- the primary key on name lets REPLACE swap the old row for the new one.
CREATE DATABASE IF NOT EXISTS quillary;

CREATE TABLE IF NOT EXISTS quillary.t_posts (
  name VARBINARY(256) NOT NULL PRIMARY KEY,
  content MEDIUMBLOB NOT NULL
);

-- The texts that writes replaced, newest version last. Versions come from one
-- counter, so a name's numbers only grow, even once all of its versions have
-- left the history. The service keeps them in the writing transaction and
-- removes them by count and age; dropping the table turns the history off.
CREATE TABLE IF NOT EXISTS quillary.t_post_versions (
  name VARBINARY(256) NOT NULL,
  version BIGINT UNSIGNED NOT NULL AUTO_INCREMENT,
  content MEDIUMBLOB NOT NULL,
  etag VARBINARY(34) NOT NULL,
  bytes INT UNSIGNED NOT NULL,
  replaced_at DATETIME NOT NULL,
  PRIMARY KEY (name, version),
  UNIQUE KEY by_version (version),
  KEY by_age (replaced_at)
);

-- The editing session that last wrote each post, the version it wrote and
-- when: a session's saves that follow one another within five minutes keep
-- one version between them, not one each. Dropping the table keeps a version
-- for every write again.
CREATE TABLE IF NOT EXISTS quillary.t_post_sessions (
  name VARBINARY(256) NOT NULL PRIMARY KEY,
  session VARBINARY(64) NOT NULL,
  etag VARBINARY(34) NOT NULL,
  written_at DATETIME NOT NULL
);

-- The edit keys of claimed names: a name with a row here is claimed, and only
-- a change that presents one of its keys may change it. Only the SHA-256 of
-- each key is kept. Dropping the table (and restarting) turns claims off;
-- deleting a name's rows releases its claim.
CREATE TABLE IF NOT EXISTS quillary.t_edit_keys (
  name VARBINARY(256) NOT NULL,
  key_hash BINARY(32) NOT NULL,
  created_at DATETIME(3) NOT NULL,
  PRIMARY KEY (name, key_hash)
);
