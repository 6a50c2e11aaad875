-- Album kinds (ordinary, baby, share-link) with their display setting and
-- the baby's birthday. Albums made before this script become ordinary ones.
ALTER TABLE user_album ADD COLUMN category INTEGER DEFAULT 0;
ALTER TABLE user_album ADD COLUMN display_type INTEGER DEFAULT 0;
ALTER TABLE user_album ADD COLUMN birthday TEXT DEFAULT '';

INSERT INTO db_version(version_code, created_at) VALUES (4, strftime('%s','now'));
