#include "Store/GatheredLog.h"

#include <sqlite3.h>

#include <cstdlib>
#include <cstring>

namespace Velk::Sql {

namespace {

// A log frame's header: page number, then the database size in pages after
// a commit (zero in every other frame), then salts and checksums.
constexpr int frameHeaderBytes = 24;
// The most SQLite's unix layer writes in one call (it masks larger sizes to
// 17 bits): some thirty frames of 4 KB.
constexpr int gatherBytes = 0x1ffff;

// One open file: SQLite's own file object lies right behind it. A log is
// linked with its connection's database file, whose shared-memory calls
// come before and while SQLite publishes frames.
struct LayeredFile {
    sqlite3_file base;
    sqlite3_file *real;
    LayeredFile *partner;
    bool isLog;
    bool commitFrameOpen; // a commit frame's header is gathered, its page still to come
    char *pending;        // gatherBytes, taken on the first write
    int pendingSize;
    sqlite3_int64 pendingAt;
};

sqlite3_vfs *below()
{
    static sqlite3_vfs *vfs = sqlite3_vfs_find(nullptr);
    return vfs;
}

LayeredFile *layered(sqlite3_file *file)
{
    return reinterpret_cast<LayeredFile *>(file);
}

const sqlite3_io_methods *realMethods(LayeredFile *f)
{
    return f->real->pMethods;
}

// Writes what the log holds back. The gathered bytes are dropped on an
// error too: SQLite then fails the commit, which wrote them.
int flush(LayeredFile *f)
{
    if (!f || f->pendingSize == 0)
        return SQLITE_OK;
    const int size = f->pendingSize;
    f->pendingSize = 0;
    return realMethods(f)->xWrite(f->real, f->pending, size, f->pendingAt);
}

int settle(sqlite3_file *file)
{
    LayeredFile *f = layered(file);
    return f->isLog ? flush(f) : SQLITE_OK;
}

bool isCommitFrameHeader(const void *data, int amount)
{
    if (amount != frameHeaderBytes)
        return false;
    const auto *bytes = static_cast<const unsigned char *>(data);
    return (bytes[4] | bytes[5] | bytes[6] | bytes[7]) != 0;
}

int gatheredWrite(LayeredFile *f, const void *data, int amount, sqlite3_int64 offset)
{
    if (f->pendingSize > 0 &&
        (offset != f->pendingAt + f->pendingSize || amount > gatherBytes - f->pendingSize)) {
        if (const int rc = flush(f); rc != SQLITE_OK)
            return rc;
    }
    if (!f->pending && amount <= gatherBytes)
        f->pending = static_cast<char *>(std::malloc(gatherBytes));
    if (!f->pending || amount > gatherBytes) {
        f->commitFrameOpen = false;
        return realMethods(f)->xWrite(f->real, data, amount, offset);
    }
    if (f->pendingSize == 0)
        f->pendingAt = offset;
    std::memcpy(f->pending + f->pendingSize, data, size_t(amount));
    f->pendingSize += amount;
    if (f->commitFrameOpen) {
        // The commit frame is whole: SQLite publishes it next, without
        // another call on the log, so it goes to the file now.
        f->commitFrameOpen = false;
        return flush(f);
    }
    f->commitFrameOpen = isCommitFrameHeader(data, amount);
    return SQLITE_OK;
}

int layeredClose(sqlite3_file *file)
{
    LayeredFile *f = layered(file);
    int rc = settle(file);
    const int closed = realMethods(f)->xClose(f->real);
    if (rc == SQLITE_OK)
        rc = closed;
    if (f->partner)
        f->partner->partner = nullptr;
    f->partner = nullptr;
    std::free(f->pending);
    f->pending = nullptr;
    return rc;
}

int layeredRead(sqlite3_file *file, void *data, int amount, sqlite3_int64 offset)
{
    if (const int rc = settle(file); rc != SQLITE_OK)
        return rc;
    return realMethods(layered(file))->xRead(layered(file)->real, data, amount, offset);
}

int layeredWrite(sqlite3_file *file, const void *data, int amount, sqlite3_int64 offset)
{
    LayeredFile *f = layered(file);
    if (f->isLog)
        return gatheredWrite(f, data, amount, offset);
    return realMethods(f)->xWrite(f->real, data, amount, offset);
}

int layeredTruncate(sqlite3_file *file, sqlite3_int64 size)
{
    if (const int rc = settle(file); rc != SQLITE_OK)
        return rc;
    return realMethods(layered(file))->xTruncate(layered(file)->real, size);
}

int layeredSync(sqlite3_file *file, int flags)
{
    if (const int rc = settle(file); rc != SQLITE_OK)
        return rc;
    return realMethods(layered(file))->xSync(layered(file)->real, flags);
}

int layeredFileSize(sqlite3_file *file, sqlite3_int64 *size)
{
    if (const int rc = settle(file); rc != SQLITE_OK)
        return rc;
    return realMethods(layered(file))->xFileSize(layered(file)->real, size);
}

int layeredLock(sqlite3_file *file, int lock)
{
    return realMethods(layered(file))->xLock(layered(file)->real, lock);
}

int layeredUnlock(sqlite3_file *file, int lock)
{
    return realMethods(layered(file))->xUnlock(layered(file)->real, lock);
}

int layeredCheckReservedLock(sqlite3_file *file, int *reserved)
{
    return realMethods(layered(file))->xCheckReservedLock(layered(file)->real, reserved);
}

int layeredFileControl(sqlite3_file *file, int op, void *argument)
{
    if (const int rc = settle(file); rc != SQLITE_OK)
        return rc;
    return realMethods(layered(file))->xFileControl(layered(file)->real, op, argument);
}

int layeredSectorSize(sqlite3_file *file)
{
    return realMethods(layered(file))->xSectorSize(layered(file)->real);
}

int layeredDeviceCharacteristics(sqlite3_file *file)
{
    return realMethods(layered(file))->xDeviceCharacteristics(layered(file)->real);
}

// The shared-memory calls come on the database file. The log is written
// back before each, as none of its frames may be published unwritten.
int layeredShmMap(sqlite3_file *file, int page, int pageSize, int extend, void volatile **mapped)
{
    if (const int rc = flush(layered(file)->partner); rc != SQLITE_OK)
        return rc;
    return realMethods(layered(file))->xShmMap(layered(file)->real, page, pageSize, extend, mapped);
}

int layeredShmLock(sqlite3_file *file, int offset, int count, int flags)
{
    if (const int rc = flush(layered(file)->partner); rc != SQLITE_OK)
        return rc;
    return realMethods(layered(file))->xShmLock(layered(file)->real, offset, count, flags);
}

void layeredShmBarrier(sqlite3_file *file)
{
    // No error can be told here: the commit frame wrote everything before.
    flush(layered(file)->partner);
    realMethods(layered(file))->xShmBarrier(layered(file)->real);
}

int layeredShmUnmap(sqlite3_file *file, int deleteFlag)
{
    if (const int rc = flush(layered(file)->partner); rc != SQLITE_OK)
        return rc;
    return realMethods(layered(file))->xShmUnmap(layered(file)->real, deleteFlag);
}

int layeredFetch(sqlite3_file *file, sqlite3_int64 offset, int amount, void **data)
{
    return realMethods(layered(file))->xFetch(layered(file)->real, offset, amount, data);
}

int layeredUnfetch(sqlite3_file *file, sqlite3_int64 offset, void *data)
{
    return realMethods(layered(file))->xUnfetch(layered(file)->real, offset, data);
}

const sqlite3_io_methods layeredMethods = {
    3,
    layeredClose,
    layeredRead,
    layeredWrite,
    layeredTruncate,
    layeredSync,
    layeredFileSize,
    layeredLock,
    layeredUnlock,
    layeredCheckReservedLock,
    layeredFileControl,
    layeredSectorSize,
    layeredDeviceCharacteristics,
    layeredShmMap,
    layeredShmLock,
    layeredShmBarrier,
    layeredShmUnmap,
    layeredFetch,
    layeredUnfetch,
};

int layeredOpen(sqlite3_vfs *, sqlite3_filename name, sqlite3_file *file, int flags, int *outFlags)
{
    auto *f = layered(file);
    std::memset(f, 0, sizeof *f);
    f->real = reinterpret_cast<sqlite3_file *>(f + 1);
    const int rc = below()->xOpen(below(), name, f->real, flags, outFlags);
    // A file that failed to open but has methods is closed through them.
    f->base.pMethods = f->real->pMethods ? &layeredMethods : nullptr;
    if (rc != SQLITE_OK || !f->real->pMethods)
        return rc;
    if (flags & SQLITE_OPEN_WAL) {
        f->isLog = true;
        sqlite3_file *database = sqlite3_database_file_object(name);
        if (database && database->pMethods == &layeredMethods) {
            f->partner = layered(database);
            f->partner->partner = f;
        }
    }
    return rc;
}

int layeredDelete(sqlite3_vfs *, const char *name, int syncDirectory)
{
    return below()->xDelete(below(), name, syncDirectory);
}

int layeredAccess(sqlite3_vfs *, const char *name, int flags, int *result)
{
    return below()->xAccess(below(), name, flags, result);
}

int layeredFullPathname(sqlite3_vfs *, const char *name, int size, char *out)
{
    return below()->xFullPathname(below(), name, size, out);
}

int layeredRandomness(sqlite3_vfs *, int size, char *out)
{
    return below()->xRandomness(below(), size, out);
}

int layeredSleep(sqlite3_vfs *, int microseconds)
{
    return below()->xSleep(below(), microseconds);
}

int layeredCurrentTime(sqlite3_vfs *, double *now)
{
    return below()->xCurrentTime(below(), now);
}

int layeredGetLastError(sqlite3_vfs *, int size, char *message)
{
    return below()->xGetLastError(below(), size, message);
}

int layeredCurrentTimeInt64(sqlite3_vfs *, sqlite3_int64 *now)
{
    return below()->xCurrentTimeInt64(below(), now);
}

} // namespace

const char *gatheredLogVfs()
{
    static const char *const name = [] {
        static sqlite3_vfs vfs{};
        sqlite3_vfs *real = below();
        vfs.iVersion = 2;
        vfs.szOsFile = int(sizeof(LayeredFile)) + real->szOsFile;
        vfs.mxPathname = real->mxPathname;
        vfs.zName = "velk-gathered-log";
        vfs.xOpen = layeredOpen;
        vfs.xDelete = layeredDelete;
        vfs.xAccess = layeredAccess;
        vfs.xFullPathname = layeredFullPathname;
        // Absent when extensions cannot load; they never read the vfs.
        vfs.xDlOpen = real->xDlOpen;
        vfs.xDlError = real->xDlError;
        vfs.xDlSym = real->xDlSym;
        vfs.xDlClose = real->xDlClose;
        vfs.xRandomness = layeredRandomness;
        vfs.xSleep = layeredSleep;
        vfs.xCurrentTime = layeredCurrentTime;
        vfs.xGetLastError = layeredGetLastError;
        vfs.xCurrentTimeInt64 = layeredCurrentTimeInt64;
        sqlite3_vfs_register(&vfs, 0);
        return vfs.zName;
    }();
    return name;
}

} // namespace Velk::Sql
