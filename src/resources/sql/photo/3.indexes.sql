-- Indexes of the library listings.

-- Folder views, folder scans and renames; the GLOB and case-sensitive LIKE
-- prefix tests on file_dir use it too.
CREATE INDEX idx_photo_file_dir ON photo (file_dir);
-- A new file is matched against known files by its identity hashes.
CREATE INDEX idx_photo_file_hash ON photo (file_hash);
CREATE INDEX idx_photo_original_hash ON photo (original_hash);
-- Live-photo pairing looks the partner up by its content identifier.
CREATE INDEX idx_photo_content_identifier ON photo (content_identifier);

-- Timeline pages: a user's photos by date.
CREATE INDEX idx_user_photo_user_id_date_time ON user_photo (user_id, date_time);
-- Day counts of the timeline, read from the index alone.
CREATE INDEX idx_user_photo_user_id_year_month_day ON user_photo (user_id, year, month, day);
-- Recently added photos.
CREATE INDEX idx_user_photo_user_id_created_at ON user_photo (user_id, created_at);
CREATE INDEX idx_user_photo_photo_id ON user_photo (photo_id);
CREATE INDEX idx_user_photo_live_video_id ON user_photo (live_video_id);

CREATE INDEX idx_album_user_photo_album_id_user_photo_id ON album_user_photo (album_id, user_photo_id);
CREATE INDEX idx_album_user_photo_user_photo_id ON album_user_photo (user_photo_id);

-- Links by user photo are served by the unique key (user_photo_id, tag_id).
CREATE INDEX idx_user_photo_tag_tag_id ON user_photo_tag (tag_id);

-- A user's photos of one smart category, closest first.
CREATE INDEX idx_user_photo_category_user_id_category_name_distance
    ON user_photo_category (user_id, category_name, distance);

CREATE INDEX idx_face_user_photo_id ON face (user_photo_id);
CREATE INDEX idx_face_person_id ON face (person_id);

CREATE INDEX idx_face_task_log_user_photo_id ON face_task_log (user_photo_id);

-- A user's bin, newest deletion first; the other three answer whether a
-- photo (as still or as paired video) or a user photo lies in the bin.
CREATE INDEX idx_recycle_bin_user_id_delete_at ON recycle_bin (user_id, delete_at);
CREATE INDEX idx_recycle_bin_user_photo_id ON recycle_bin (user_photo_id);
CREATE INDEX idx_recycle_bin_photo_id ON recycle_bin (photo_id);
CREATE INDEX idx_recycle_bin_live_video_id ON recycle_bin (live_video_id);

CREATE INDEX idx_repeat_photo_user_id_group_id ON repeat_photo (user_id, group_id);
CREATE INDEX idx_repeat_photo_user_photo_id ON repeat_photo (user_photo_id);

CREATE INDEX idx_user_album_grant_album_id ON user_album_grant (album_id);

-- Every visit of a share link starts with this lookup.
CREATE INDEX idx_share_link_share_id ON share_link (share_id);

CREATE INDEX idx_folder_cover_folder_path ON folder_cover (folder_path);

CREATE INDEX idx_err_item_log_task_id ON err_item_log (task_id);

INSERT INTO db_version(version_code, created_at) VALUES (3, strftime('%s','now'));
