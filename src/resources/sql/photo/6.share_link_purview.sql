-- Share links are open to every user until an administrator says otherwise:
-- without this row the purview check fails for non-administrators until
-- someone first opens the settings list.
INSERT INTO sys_config ("key", "value")
SELECT 'shareLinkPurview', 'all'
WHERE NOT EXISTS (SELECT 1 FROM sys_config WHERE "key" = 'shareLinkPurview');

INSERT INTO db_version(version_code, created_at) VALUES (6, strftime('%s','now'));
