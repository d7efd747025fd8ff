-- The posts' table. Names and texts are binary so they rest byte for byte;
-- the primary key on name lets REPLACE swap the old row for the new one.
CREATE DATABASE IF NOT EXISTS quillary;

CREATE TABLE IF NOT EXISTS quillary.t_posts (
  name VARBINARY(256) NOT NULL PRIMARY KEY,
  content MEDIUMBLOB NOT NULL
);
