#pragma once

#include <string_view>

struct sqlite3;

// The recorder's file: one SQLite database that any SQLite client can read. The recorder makes
// it, and the publisher reads samples back from it in id order to forward what the broker missed.
namespace orvane::record {

inline constexpr int kSchemaVersion = 1;

// Run once on every open; every statement leaves an existing file as it is.
//  - sample: one row a point a poll cycle, in the order taken (id). time is ISO 8601 UTC with
//    milliseconds ("2026-12-24T08:00:00.123Z"); station 0..15; value NULL where nothing was read
//    (NUMERIC, so that whole numbers stay integers and a float keeps its fraction); status as
//    poll::statusText gives it.
//  - samples: the view that readers are given.
//  - meta: schema_version and what else the file says about itself.
//  - forwarded: how far each publisher has forwarded the samples to its broker (the last id).
inline constexpr std::string_view kSchema = R"sql(
CREATE TABLE IF NOT EXISTS meta(key TEXT PRIMARY KEY, value TEXT NOT NULL);
INSERT OR IGNORE INTO meta(key, value) VALUES('schema_version', '1');
CREATE TABLE IF NOT EXISTS sample(
    id INTEGER PRIMARY KEY,
    time TEXT NOT NULL,
    station INTEGER NOT NULL,
    device TEXT NOT NULL,
    value NUMERIC,
    status TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS sample_point_time ON sample(station, device, time);
CREATE VIEW IF NOT EXISTS samples AS SELECT time, station, device, value, status FROM sample;
CREATE TABLE IF NOT EXISTS forwarded(target TEXT PRIMARY KEY, last_id INTEGER NOT NULL);
)sql";

// The file's meta table names this schema version: a file of another version, or not made by
// this program, is neither written nor read.
bool hasCurrentSchema(sqlite3 *db);

} // namespace orvane::record
