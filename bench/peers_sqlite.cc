// SQLite as a peer: one table (path TEXT PRIMARY KEY, blob BLOB) at default
// durability (rollback journal, synchronous FULL). W1 goes through the
// incremental blob API in 64 KiB pieces inside one transaction; a tree is one
// row per stream, written in one transaction and read with one full scan.
// In memory the database is ":memory:", kept open between the phases.
#include "bench/contender.h"

#ifdef KEL_BENCH_HAVE_SQLITE

#include <sqlite3.h>

#include <cstring>
#include <vector>

namespace kelbench {

namespace {

// Stores benchmark streams as rows of an SQLite table, then reads, verifies and updates them.
// Fresh creates the database for a write phase, Reopen supplies it to later phases and Done ends a
// phase. On file each phase has its own connection; in memory one connection is the document and
// passes through _memory. A write phase must come before the others. Check ends in Fail, with
// SQLite's own message printed first, whenever a result code is not the one wanted.
void Check(sqlite3* db, int rc, int want, const char* what, int line) {
  if (rc == want) return;
  std::fprintf(stderr, "kel_bench: sqlite: %s: %s\n", what, db ? sqlite3_errmsg(db) : "?");
  Fail(what, __FILE__, line, rc);
}
// A macro, so that the report shows the text of the call and the line where it was made.
#define SQL_CHECK(db, call, want) Check(db, (call), (want), #call, __LINE__)

void Exec(sqlite3* db, const char* sql) {
  SQL_CHECK(db, sqlite3_exec(db, sql, nullptr, nullptr, nullptr), SQLITE_OK);
}

std::string Join(const std::string& a, const std::string& b) { return a.empty() ? b : a + "/" + b; }

// Flattens the tree depth first into pairs of path and size. Storages give no entry of their own:
// a storage a with a stream b of 100 bytes yields just ("a/b", 100), and an empty storage yields
// nothing.
void Collect(const Node& node, const std::string& path,
             std::vector<std::pair<std::string, uint32_t>>* out) {
  for (const Node& child : node.children) {
    std::string p = Join(path, child.name);
    if (child.storage) {
      Collect(child, p, out);
    } else {
      out->emplace_back(p, child.size);
    }
  }
}

class SqliteContender final : public Contender {
 public:
  SqliteContender(const std::string& dir, bool onFile)
      : _onFile(onFile), _path(dir + "/peer.sqlite") {}
  ~SqliteContender() override {
    CloseMemory();
    if (_onFile) Remove();
  }

  std::string Name() const override { return "sqlite"; }
  bool OnFile() const override { return _onFile; }
  void Clear() override {
    CloseMemory();
    if (_onFile) Remove();
  }

  void WriteBig(const Config& config) override {
    std::vector<uint8_t> chunk(config.w1Chunk);
    FillPattern(1, chunk.data(), chunk.size());
    sqlite3* db = Fresh();
    Exec(db, "BEGIN");
    sqlite3_stmt* st = nullptr;
    SQL_CHECK(db, sqlite3_prepare_v2(db, "INSERT INTO files VALUES('big', ?1)", -1, &st, nullptr),
              SQLITE_OK);
    // Incremental blob writes cannot change a blob's length, so the row is inserted at full size,
    // filled with zeros, before the chunks go in.
    SQL_CHECK(db, sqlite3_bind_zeroblob64(st, 1, config.w1Bytes), SQLITE_OK);
    SQL_CHECK(db, sqlite3_step(st), SQLITE_DONE);
    sqlite3_finalize(st);
    sqlite3_blob* blob = nullptr;
    // The blob API addresses a row by rowid, taken here from the insert just made. The 1 opens the
    // blob for writing.
    SQL_CHECK(
        db, sqlite3_blob_open(db, "main", "files", "blob", sqlite3_last_insert_rowid(db), 1, &blob),
        SQLITE_OK);
    for (uint64_t at = 0, i = 0; at < config.w1Bytes; at += config.w1Chunk, ++i) {
      // The chunk's index goes into its first 8 bytes, for ReadBig to check the order.
      std::memcpy(chunk.data(), &i, 8);
      SQL_CHECK(db,
                sqlite3_blob_write(blob, chunk.data(), static_cast<int>(config.w1Chunk),
                                   static_cast<int>(at)),
                SQLITE_OK);
    }
    // Closed before the commit, so that no write handle is still open on the connection when the
    // transaction ends.
    sqlite3_blob_close(blob);
    Exec(db, "COMMIT");
    Done(db);
  }

  uint64_t ReadBig(const Config& config) override {
    std::vector<uint8_t> chunk(config.w1Chunk);
    sqlite3* db = Reopen(SQLITE_OPEN_READONLY);
    sqlite3_stmt* st = nullptr;
    SQL_CHECK(db,
              sqlite3_prepare_v2(db, "SELECT rowid FROM files WHERE path='big'", -1, &st, nullptr),
              SQLITE_OK);
    // Exactly one step is needed, as path is the primary key. A missing row fails here, before a
    // rowid is taken from it.
    SQL_CHECK(db, sqlite3_step(st), SQLITE_ROW);
    sqlite3_int64 rowid = sqlite3_column_int64(st, 0);
    sqlite3_finalize(st);
    sqlite3_blob* blob = nullptr;
    SQL_CHECK(db, sqlite3_blob_open(db, "main", "files", "blob", rowid, 0, &blob), SQLITE_OK);
    uint64_t size = static_cast<uint64_t>(sqlite3_blob_bytes(blob));
    uint64_t total = 0;
    for (uint64_t i = 0; total < size; ++i) {
      // The last piece is only what remains, because SQLite refuses a blob read that runs past the
      // end.
      uint32_t n =
          static_cast<uint32_t>(size - total < config.w1Chunk ? size - total : config.w1Chunk);
      SQL_CHECK(db,
                sqlite3_blob_read(blob, chunk.data(), static_cast<int>(n), static_cast<int>(total)),
                SQLITE_OK);
      BENCH_CHECK(std::memcmp(chunk.data(), &i, 8) == 0);
      total += n;
    }
    sqlite3_blob_close(blob);
    Done(db);
    return total;
  }

  // Prepares the insert once and reuses it for each stream. The shared transaction means one
  // commit for the whole tree instead of one per row.
  void WriteTree(const Node& root) override {
    std::vector<std::pair<std::string, uint32_t>> streams;
    Collect(root, "", &streams);
    std::vector<uint8_t> buffer;
    sqlite3* db = Fresh();
    Exec(db, "BEGIN");
    sqlite3_stmt* st = nullptr;
    SQL_CHECK(db, sqlite3_prepare_v2(db, "INSERT INTO files VALUES(?1, ?2)", -1, &st, nullptr),
              SQLITE_OK);
    for (const auto& s : streams) {
      buffer.resize(s.second);
      StreamContent(s.first, s.second, buffer.data());
      // SQLITE_STATIC makes SQLite use the caller's memory without a copy. The path and the buffer
      // must therefore stay unchanged until the step is done, and both are bound again each time
      // round because the buffer is refilled and may move.
      sqlite3_bind_text(st, 1, s.first.data(), static_cast<int>(s.first.size()), SQLITE_STATIC);
      sqlite3_bind_blob(st, 2, buffer.data(), static_cast<int>(s.second), SQLITE_STATIC);
      SQL_CHECK(db, sqlite3_step(st), SQLITE_DONE);
      // A statement that has been stepped must be reset before new values can be bound to it.
      sqlite3_reset(st);
    }
    sqlite3_finalize(st);
    Exec(db, "COMMIT");
    Done(db);
  }

  ReadCount ReadTree(const Node& root) override {
    ReadCount count;
    std::vector<std::pair<std::string, uint32_t>> streams;
    Collect(root, "", &streams);
    // The first stream's size is the expected size for each row, so this check presumes a tree
    // whose streams are all equally long. An empty tree gives 0.
    uint32_t want = streams.empty() ? 0 : streams[0].second;
    std::vector<uint8_t> buffer;
    sqlite3* db = Reopen(SQLITE_OPEN_READONLY);
    sqlite3_stmt* st = nullptr;
    SQL_CHECK(db, sqlite3_prepare_v2(db, "SELECT path, blob FROM files", -1, &st, nullptr),
              SQLITE_OK);
    int rc;
    while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
      std::string path(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)));
      const void* data = sqlite3_column_blob(st, 1);
      uint32_t n = static_cast<uint32_t>(sqlite3_column_bytes(st, 1));
      // One spare byte keeps data() a real pointer for an empty blob. SQLite may return null for
      // such a blob, so the copy below is skipped when n is 0.
      buffer.resize(n + 1);
      if (n != 0) std::memcpy(buffer.data(), data, n);
      ++count.streams;
      count.bytes += n;
      if (!LooksRight(path, buffer.data(), n, want)) count.contentOk = false;
    }
    // The loop ends on any code other than SQLITE_ROW; this tells a finished scan from one that
    // broke off with an error.
    SQL_CHECK(db, rc, SQLITE_DONE);
    sqlite3_finalize(st);
    Done(db);
    // Paths are unique in the table, so a differing count means rows are missing or extra.
    if (count.streams != streams.size()) count.contentOk = false;
    return count;
  }

  // Changes one row in place. There is no BEGIN, so the UPDATE is a transaction of its own and
  // commits within the step.
  void Rewrite(const Node&, const std::vector<std::string>& path, uint32_t size,
               uint64_t generation) override {
    std::vector<uint8_t> data(size);
    RewriteContent(generation, size, data.data());
    std::string key = path[0];
    for (size_t i = 1; i < path.size(); ++i) key += "/" + path[i];
    sqlite3* db = Reopen(SQLITE_OPEN_READWRITE);
    sqlite3_stmt* st = nullptr;
    SQL_CHECK(db,
              sqlite3_prepare_v2(db, "UPDATE files SET blob=?1 WHERE path=?2", -1, &st, nullptr),
              SQLITE_OK);
    sqlite3_bind_blob(st, 1, data.data(), static_cast<int>(size), SQLITE_STATIC);
    sqlite3_bind_text(st, 2, key.data(), static_cast<int>(key.size()), SQLITE_STATIC);
    SQL_CHECK(db, sqlite3_step(st), SQLITE_DONE);
    // An UPDATE that matches no row still ends in SQLITE_DONE, so the change count is what shows
    // that the path exists.
    BENCH_CHECK(sqlite3_changes(db) == 1);
    sqlite3_finalize(st);
    Done(db);
  }

  bool CheckRewrite(const std::vector<std::string>& path, uint32_t size,
                    uint64_t generation) override {
    std::vector<uint8_t> want(size);
    RewriteContent(generation, size, want.data());
    std::string key = path[0];
    for (size_t i = 1; i < path.size(); ++i) key += "/" + path[i];
    sqlite3* db = Reopen(SQLITE_OPEN_READONLY);
    sqlite3_stmt* st = nullptr;
    SQL_CHECK(db, sqlite3_prepare_v2(db, "SELECT blob FROM files WHERE path=?1", -1, &st, nullptr),
              SQLITE_OK);
    sqlite3_bind_text(st, 1, key.data(), static_cast<int>(key.size()), SQLITE_STATIC);
    // The order matters: columns may be read only after a row has arrived, and the lengths must
    // agree before size bytes are compared.
    bool ok = sqlite3_step(st) == SQLITE_ROW &&
              static_cast<uint32_t>(sqlite3_column_bytes(st, 0)) == size &&
              std::memcmp(sqlite3_column_blob(st, 0), want.data(), size) == 0;
    sqlite3_finalize(st);
    Done(db);
    return ok;
  }

 private:
  // The journal goes with the database, because SQLite could take a leftover one for an
  // interrupted transaction and roll it back into a new file of the same name.
  void Remove() {
    RemoveFile(_path);
    RemoveFile(_path + "-journal");
  }
  // Closing a ":memory:" connection destroys its data, so this also discards the document.
  void CloseMemory() {
    if (_memory != nullptr) sqlite3_close(_memory);
    _memory = nullptr;
  }
  // A new, empty database with the table.
  sqlite3* Fresh() {
    sqlite3* db = nullptr;
    if (_onFile) {
      Remove();
      SQL_CHECK(
          db,
          sqlite3_open_v2(_path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr),
          SQLITE_OK);
    } else {
      CloseMemory();
      SQL_CHECK(db, sqlite3_open(":memory:", &db), SQLITE_OK);
      _memory = db;
    }
    Exec(db, "CREATE TABLE files(path TEXT PRIMARY KEY, blob BLOB)");
    return db;
  }
  // In memory the flags are ignored and the open connection is returned, null if nothing was
  // written yet. On file the callers pass no create flag, so a missing database is an error and
  // not a new empty one.
  sqlite3* Reopen(int flags) {
    if (!_onFile) return _memory;
    sqlite3* db = nullptr;
    SQL_CHECK(db, sqlite3_open_v2(_path.c_str(), &db, flags, nullptr), SQLITE_OK);
    return db;
  }
  // Closes a file database; the memory one stays open as the document.
  void Done(sqlite3* db) {
    // sqlite3_close refuses while a statement or blob handle is still open, so callers must
    // release theirs first, and the check reveals one that was forgotten.
    if (_onFile) SQL_CHECK(db, sqlite3_close(db), SQLITE_OK);
  }

  bool _onFile;
  std::string _path;
  sqlite3* _memory = nullptr;
};

}  // namespace

std::unique_ptr<Contender> MakeSqlite(const std::string& dir, bool onFile) {
  return std::unique_ptr<Contender>(new SqliteContender(dir, onFile));
}

}  // namespace kelbench

#else

namespace kelbench {
// Null tells the caller that SQLite was not built in.
std::unique_ptr<Contender> MakeSqlite(const std::string&, bool) { return nullptr; }
}  // namespace kelbench

#endif
