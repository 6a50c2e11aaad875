-- A user's faces (clean-ups and resets of a user's people), a user's
-- detection log by photo range, and a user's persons (the people page).
CREATE INDEX idx_face_user_id ON face (user_id);
CREATE INDEX idx_face_task_log_user_id_user_photo_id ON face_task_log (user_id, user_photo_id);
CREATE INDEX idx_person_user_id ON person (user_id);

INSERT INTO db_version(version_code, created_at) VALUES (5, strftime('%s','now'));
