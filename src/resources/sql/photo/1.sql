-- Library tables of photo.db.
--
-- Tables whose ids other stores keep (the search index, the vector tables,
-- clients) are AUTOINCREMENT, so an id freed by a delete is never handed out
-- again. Defaults are the records' zero values; columns of a unique key are
-- NOT NULL, because NULLs would slip past the key.

-- One row per media file, shared by every user whose library holds it.
CREATE TABLE photo (
    id                     INTEGER PRIMARY KEY,
    file_path              TEXT    NOT NULL,
    file_dir               TEXT    DEFAULT '',
    date_time              TEXT    DEFAULT '',
    file_type              TEXT    DEFAULT '',
    category               TEXT    DEFAULT '',
    model                  TEXT    DEFAULT '',
    fumber                 TEXT    DEFAULT '',
    exposure_time          TEXT    DEFAULT '',
    ISO_speed_ratings      TEXT    DEFAULT '',
    focal_length           TEXT    DEFAULT '',
    file_size              INTEGER DEFAULT 0,
    original_size          INTEGER DEFAULT 0,
    file_name              TEXT    DEFAULT '',
    width                  INTEGER DEFAULT 0,
    height                 INTEGER DEFAULT 0,
    make                   TEXT    DEFAULT '',
    exposure_program       TEXT    DEFAULT '',
    metering_mode          TEXT    DEFAULT '',
    flash                  TEXT    DEFAULT '',
    geo                    TEXT    DEFAULT '',
    uuid                   TEXT    DEFAULT '',
    media_duration         INTEGER DEFAULT 0,
    latitude               TEXT    DEFAULT '',
    longitude              TEXT    DEFAULT '',
    country_code           TEXT    DEFAULT '',
    city                   TEXT    DEFAULT '',
    file_hash              TEXT    DEFAULT '',
    original_hash          TEXT    DEFAULT '',
    live_photo_video_index INTEGER DEFAULT 0,
    content_identifier     TEXT    DEFAULT '',
    angle                  INTEGER DEFAULT 0,
    has_thumbnail          INTEGER DEFAULT 0,
    motion_type            INTEGER DEFAULT 0,
    mod_time               INTEGER DEFAULT 0,
    created_at             INTEGER DEFAULT 0,
    updated_at             INTEGER DEFAULT 0,
    gps_standard           INTEGER DEFAULT 0
);
-- Saving a new file relies on this key: a second insert of a path fails and
-- the existing row is read instead.
CREATE UNIQUE INDEX uk_photo_file_path ON photo (file_path);

-- A user's entry for one photo.
CREATE TABLE user_photo (
    id            INTEGER PRIMARY KEY AUTOINCREMENT,
    photo_id      INTEGER DEFAULT 0,
    user_id       INTEGER DEFAULT 0,
    description   TEXT    DEFAULT '',
    is_collect    INTEGER DEFAULT 0,
    date_time     TEXT    DEFAULT '',
    year          INTEGER DEFAULT 0,
    month         INTEGER DEFAULT 0,
    day           INTEGER DEFAULT 0,
    source        TEXT    DEFAULT '',
    live_video_id INTEGER DEFAULT 0,
    is_live       INTEGER DEFAULT 0,
    created_at    INTEGER DEFAULT 0,
    updated_at    INTEGER DEFAULT 0
);

CREATE TABLE user (
    id         INTEGER PRIMARY KEY,
    nas_uid    INTEGER DEFAULT 0,
    created_at INTEGER DEFAULT 0,
    updated_at INTEGER DEFAULT 0
);

CREATE TABLE user_config (
    id         INTEGER PRIMARY KEY,
    user_id    INTEGER DEFAULT 0,
    k          TEXT    DEFAULT '',
    v          TEXT    DEFAULT '',
    created_at INTEGER DEFAULT 0,
    updated_at INTEGER DEFAULT 0
);

CREATE TABLE user_folder (
    id          INTEGER PRIMARY KEY,
    user_id     INTEGER DEFAULT 0,
    folder_path TEXT    DEFAULT '',
    is_default  INTEGER DEFAULT 0,
    status      INTEGER DEFAULT 0,
    deleted     INTEGER DEFAULT 0,
    created_at  INTEGER DEFAULT 0,
    updated_at  INTEGER DEFAULT 0
);

CREATE TABLE folder_cover (
    id            INTEGER PRIMARY KEY,
    folder_path   TEXT    DEFAULT '',
    user_photo_id INTEGER DEFAULT 0
);

CREATE TABLE user_album (
    id                         INTEGER PRIMARY KEY AUTOINCREMENT,
    name                       TEXT    NOT NULL DEFAULT '',
    name_pinyin                TEXT    DEFAULT '',
    user_id                    INTEGER NOT NULL DEFAULT 0,
    poster_album_user_photo_id INTEGER DEFAULT 0,
    shared                     INTEGER DEFAULT 0,
    source                     TEXT    DEFAULT '',
    mod_time                   INTEGER DEFAULT 0,
    share_mod_time             INTEGER DEFAULT 0,
    created_at                 INTEGER DEFAULT 0,
    updated_at                 INTEGER DEFAULT 0
);
-- A taken name is reported to the user as a duplicate album name.
CREATE UNIQUE INDEX uk_user_album_user_id_name ON user_album (user_id, name);

CREATE TABLE album_user_photo (
    id            INTEGER PRIMARY KEY AUTOINCREMENT,
    album_id      INTEGER DEFAULT 0,
    user_photo_id INTEGER DEFAULT 0,
    source        TEXT    DEFAULT '',
    created_at    INTEGER DEFAULT 0,
    updated_at    INTEGER DEFAULT 0
);

CREATE TABLE album_condition (
    id                  INTEGER PRIMARY KEY,
    album_id            INTEGER NOT NULL DEFAULT 0,
    add_user_id         INTEGER DEFAULT 0,
    related_folder_path TEXT    NOT NULL DEFAULT '',
    related_tag_id      INTEGER NOT NULL DEFAULT 0,
    related_person_id   INTEGER NOT NULL DEFAULT 0,
    created_at          INTEGER DEFAULT 0
);
-- Conditions are added with ON CONFLICT DO NOTHING: a repeat is skipped.
CREATE UNIQUE INDEX uk_album_condition_related
    ON album_condition (album_id, related_folder_path, related_tag_id, related_person_id);

CREATE TABLE user_album_grant (
    id         INTEGER PRIMARY KEY,
    album_id   INTEGER DEFAULT 0,
    type       TEXT    DEFAULT '',
    permission TEXT    DEFAULT '',
    target_id  INTEGER DEFAULT 0,
    created_at INTEGER DEFAULT 0,
    updated_at INTEGER DEFAULT 0
);

CREATE TABLE share_link (
    id          INTEGER PRIMARY KEY AUTOINCREMENT,
    name        TEXT    NOT NULL,
    share_id    TEXT    NOT NULL,
    owner       INTEGER NOT NULL,
    album_id    INTEGER DEFAULT 0,
    valid_to    INTEGER DEFAULT 0,
    create_time INTEGER DEFAULT 0
);

CREATE TABLE user_tag (
    id         INTEGER PRIMARY KEY,
    user_id    INTEGER NOT NULL DEFAULT 0,
    name       TEXT    NOT NULL DEFAULT '',
    use_time   INTEGER DEFAULT 0,
    created_at INTEGER DEFAULT 0,
    updated_at INTEGER DEFAULT 0
);
CREATE UNIQUE INDEX uk_user_tag_user_id_name ON user_tag (user_id, name);

CREATE TABLE user_photo_tag (
    id            INTEGER PRIMARY KEY AUTOINCREMENT,
    user_photo_id INTEGER NOT NULL DEFAULT 0,
    tag_id        INTEGER NOT NULL DEFAULT 0,
    created_at    INTEGER DEFAULT 0,
    updated_at    INTEGER DEFAULT 0
);
CREATE UNIQUE INDEX uk_user_photo_tag_user_photo_id_tag_id ON user_photo_tag (user_photo_id, tag_id);

-- Smart categories found by recognition; a repeat of a category on the same
-- user photo is skipped on insert (ON CONFLICT DO NOTHING).
CREATE TABLE user_photo_category (
    id                 INTEGER PRIMARY KEY,
    user_id            INTEGER DEFAULT 0,
    user_photo_id      INTEGER NOT NULL DEFAULT 0,
    category_name      TEXT    NOT NULL DEFAULT '',
    main_category_name TEXT    DEFAULT '',
    distance           REAL    DEFAULT 0,
    created_at         INTEGER DEFAULT 0,
    updated_at         INTEGER DEFAULT 0
);
CREATE UNIQUE INDEX uk_user_photo_category_user_photo_id_category_name
    ON user_photo_category (user_photo_id, category_name);

CREATE TABLE face (
    id            INTEGER PRIMARY KEY AUTOINCREMENT,
    user_photo_id INTEGER NOT NULL,
    user_id       INTEGER NOT NULL,
    bbox          TEXT    DEFAULT '',
    relative_bbox TEXT    DEFAULT '',
    person_id     INTEGER NOT NULL DEFAULT 0,
    source        INTEGER DEFAULT 0
);

CREATE TABLE person (
    id             INTEGER PRIMARY KEY,
    user_id        INTEGER      NOT NULL,
    name           VARCHAR(255) DEFAULT '',
    -- A date, kept as text: a DATE column would turn a bare year into a number.
    birthday       TEXT         DEFAULT '',
    poster_face_id INTEGER      DEFAULT 0,
    status         INTEGER      NOT NULL DEFAULT 0
);

CREATE TABLE face_task_log (
    id            INTEGER PRIMARY KEY AUTOINCREMENT,
    user_photo_id INTEGER DEFAULT 0,
    user_id       INTEGER DEFAULT 0
);

CREATE TABLE recycle_bin (
    id            INTEGER PRIMARY KEY,
    user_id       INTEGER DEFAULT 0,
    user_photo_id INTEGER DEFAULT 0,
    photo_id      INTEGER DEFAULT 0,
    live_video_id INTEGER DEFAULT 0,
    recover_info  TEXT    DEFAULT '',
    delete_at     INTEGER DEFAULT 0
);

CREATE TABLE repeat_photo (
    id            INTEGER PRIMARY KEY,
    user_id       INTEGER DEFAULT 0,
    user_photo_id INTEGER DEFAULT 0,
    group_id      INTEGER DEFAULT 0,
    keeped        INTEGER DEFAULT 0
);

CREATE TABLE file_task (
    id         INTEGER PRIMARY KEY AUTOINCREMENT,
    user_id    INTEGER NOT NULL,
    file_count INTEGER DEFAULT 0,
    done_count INTEGER DEFAULT 0,
    err_msg    TEXT    DEFAULT '',
    action     TEXT    DEFAULT '',
    target_dir TEXT    DEFAULT '',
    time_used  INTEGER DEFAULT 0,
    status     INTEGER DEFAULT 0,
    created_at INTEGER DEFAULT 0,
    updated_at INTEGER DEFAULT 0
);

CREATE TABLE err_item_log (
    id         INTEGER PRIMARY KEY AUTOINCREMENT,
    task_id    INTEGER NOT NULL,
    file_path  TEXT    DEFAULT '',
    err_code   INTEGER DEFAULT 0,
    err_msg    TEXT    DEFAULT '',
    created_at INTEGER DEFAULT 0
);

-- backup_path belongs here from the start: start-up adds it to a device
-- table that lacks it, so a later ALTER would meet a duplicate column.
CREATE TABLE device (
    id               INTEGER PRIMARY KEY,
    user_id          INTEGER DEFAULT 0,
    device_id        TEXT    DEFAULT '',
    device_name      TEXT    DEFAULT '',
    device_uniq_name TEXT    DEFAULT '',
    created_at       INTEGER DEFAULT 0,
    updated_at       INTEGER DEFAULT 0,
    backup_path      TEXT    DEFAULT ''
);

CREATE TABLE address_task (
    id         INTEGER PRIMARY KEY,
    photo_id   INTEGER DEFAULT 0,
    latitude   TEXT    DEFAULT '',
    longitude  TEXT    DEFAULT '',
    created_at INTEGER DEFAULT 0,
    updated_at INTEGER DEFAULT 0
);

CREATE TABLE sys_config (
    id      INTEGER PRIMARY KEY AUTOINCREMENT,
    "key"   TEXT DEFAULT '',
    "value" TEXT DEFAULT ''
);

CREATE TABLE db_version (
    id           INTEGER PRIMARY KEY,
    version_code INTEGER DEFAULT 0,
    created_at   INTEGER DEFAULT 0
);

CREATE TABLE data_version (
    id           INTEGER PRIMARY KEY,
    version_code INTEGER DEFAULT 0,
    created_at   INTEGER DEFAULT 0
);

INSERT INTO db_version(version_code, created_at) VALUES (1, strftime('%s','now'));
