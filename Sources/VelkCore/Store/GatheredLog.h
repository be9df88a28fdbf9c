#pragma once
// A file layer over SQLite's own that writes a commit's log frames to the
// write-ahead log thirty at a time instead of in two system calls per page:
// each commit wrote some hundred frames of 4 KB, and on a virtual machine the
// calls, not the bytes, were a fifth of an insert's time.
//
// Only the log is gathered; every other file is SQLite's own. The gathered
// bytes reach the file before SQLite can publish the frames to another
// connection: when the commit frame is complete (its error then fails the
// commit), on any write that does not follow on, and on every read, sync,
// size, truncate, file control and close of the log.

namespace Velk::Sql {

// The layer's name for sqlite3_open_v2, registered on first use.
const char *gatheredLogVfs();

} // namespace Velk::Sql
