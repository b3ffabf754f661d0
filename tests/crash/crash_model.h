#pragma once

// What a crash can leave on disk of a program's run: the run's file-system calls as strace
// records them, replayed on a model of the file systems it wrote in, and every state that a
// crash at some point of the run may leave, rebuilt in a folder of its own.
//
// The model, "ordered names, loose data" (after ALICE's, stricter where unsure):
// - A completed fsync of a file covers the data, size and mode of that file as written
//   before the call began; fdatasync covers its data and size. A completed fsync of a folder
//   covers the names made, renamed and removed in it before the call began; syncfs covers
//   everything on its file system, sync everything. Nothing else flushes: no fsync of a file
//   puts its name on disk, and sync_file_range is no flush.
// - What no completed flush covers may be lost at a crash. The names of one folder reach
//   disk in the order they were made (a journal), a rename between two folders as one step;
//   the names of different folders, and the data of different files, reach disk in any order,
//   and a file's name may get there before its data (a rename of a file whose data was not
//   flushed). A file's own writes reach disk in any subset, and one may be torn.
// - The states checked after each call of the run: all of it on disk; only what flushes
//   cover; all names and none of the unflushed data; all data and none of the unflushed
//   names; for each folder, its unflushed names cut at each of them, all else on disk; for
//   each file, its unflushed writes lost, its last one torn in half, its writes as zeros of
//   their size, or each one of them lost, all else on disk.

#include <sys/resource.h>

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace crash {

using InodeId = int;

struct Inode {
  enum Type { kFile, kFolder, kLink } type = kFile;
  int device = 0;
  std::string data;  // a file's bytes, a link's target
  std::map<std::string, InodeId> entries;
};

// One call of the run that changes what a crash leaves, with the model's names resolved.
struct Op {
  enum Kind {
    kWrite,      // bytes at offset into inode
    kTruncate,   // inode to offset bytes
    kMeta,       // mode, owner, times or attributes of inode
    kAdd,        // name in dir for inode (new file, folder, link or hard link)
    kRemove,     // name from dir
    kRename,     // name in dir to name2 in dir2 (flags of renameat2)
    kFsync,      // inode
    kFdatasync,  // inode
    kSyncFs,     // device
    kSyncAll,
  };
  Kind kind;
  std::size_t start = 0, end = 0;  // where the call begins and ends in the record
  InodeId inode = -1;
  std::uint64_t offset = 0;
  std::string bytes;
  InodeId dir = -1, dir2 = -1;
  std::string name, name2;
  unsigned flags = 0;
  int device = -1;
  std::string call;  // the call as recorded, shortened, to name it in reports

  bool IsName() const { return kind == kAdd || kind == kRemove || kind == kRename; }
  bool IsData() const { return kind == kWrite || kind == kTruncate; }
  bool IsFlush() const { return kind >= kFsync; }
};

// A file system the run may write in, known by a folder of it; the rest of the machine is
// outside the model.
struct Root {
  std::string path;  // real, absolute
};

struct Recording {
  std::vector<Root> roots;
  std::vector<Inode> initial;  // every inode the run met, as it was before the run
  std::vector<InodeId> root_inodes;
  std::vector<Op> ops;
  std::vector<std::string> problems;  // calls the model could not follow
  std::vector<Inode> final;           // the model after the run, to hold against the disk
};

// Runs `argv` (program first) under strace in `cwd`, with `env` added and at most
// `open_files` descriptors, and models the calls it makes in `roots`. `status` gets its exit
// status.
Recording Record(const std::vector<std::string>& argv, const std::string& cwd,
                 const std::vector<std::string>& env, const std::vector<std::string>& roots,
                 rlim_t open_files, int& status, const std::string& trace_file);

// Where the model after the run differs from the disk; empty when the record missed nothing.
std::vector<std::string> CompareWithDisk(const Recording& recording);

struct CrashState {
  std::string label;  // where the crash was and what of it reached disk
  bool after_run;     // the crash came after the run had ended
};

struct StateCount {
  std::size_t crash_points = 0, variants = 0, unique = 0;
};

// Builds every crash state of the model in `scratch`/state (roots as 0, 1, ...), each
// distinct one once, and calls `check` with the folder of each root. Stops at the first
// state whose check returns false.
StateCount ForEachCrashState(
    const Recording& recording, const std::string& scratch,
    const std::function<bool(const CrashState&, const std::vector<std::string>&)>& check);

}  // namespace crash
