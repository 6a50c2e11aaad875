-- Map point of each photo, for the map view's SpatiaLite queries.
--
-- The first argument 0 keeps InitSpatialMetadata inside the transaction the
-- script runs in (1 would try to open its own, which fails there). 'WGS84'
-- is the smallest set of reference systems that still holds SRID 4326.
SELECT InitSpatialMetadata(0, 'WGS84');
SELECT AddGeometryColumn('photo', 'geom', 4326, 'POINT', 'XY');
-- Both calls above report failure as a 0 result, not as an error; reading the
-- new column fails the script when the column was not made.
SELECT geom FROM photo LIMIT 0;

INSERT INTO db_version(version_code, created_at) VALUES (2, strftime('%s','now'));
