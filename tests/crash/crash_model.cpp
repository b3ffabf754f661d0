/*
 * Runs a command under strace, replays its file calls on an in-memory model of some folder trees,
 * and from that builds disk states a crash could leave. Record scans the trees, runs the command
 * and feeds the traced calls to LiveModel, which turns them into ops. CompareWithDisk then tells
 * whether the model ended where the disk did, and has to be called before the trees change again.
 * ForEachCrashState replays chosen subsets of the ops from the first scan and hands each state not
 * seen before to a check. An InodeId is the same index in the initial and the final list.
 */
#include "crash_model.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <unordered_map>
#include <unordered_set>

namespace crash {

namespace {

namespace fs = std::filesystem;

// Every call that can change a file system, or the descriptors that later calls name.
constexpr const char* kTraced =
    "open,openat,openat2,creat,close,close_range,dup,dup2,dup3,fcntl,lseek,"
    "write,pwrite64,writev,pwritev,pwritev2,copy_file_range,sendfile,splice,"
    "ftruncate,truncate,fallocate,fsync,fdatasync,syncfs,sync,sync_file_range,"
    "mkdir,mkdirat,mknod,mknodat,unlink,unlinkat,rmdir,rename,renameat,renameat2,"
    "link,linkat,symlink,symlinkat,chmod,fchmod,fchmodat,chown,fchown,fchownat,lchown,"
    "setxattr,lsetxattr,fsetxattr,removexattr,lremovexattr,fremovexattr,"
    "utimensat,utime,utimes,futimesat,chdir,fchdir";

constexpr long kAtFdCwd = -100;
// Written out as numbers because -X raw has strace print flags as numbers. kOTmpfile is the flag's
// own bit alone: the O_TMPFILE of the headers also carries O_DIRECTORY. kOAccess masks the access
// mode, which is 0 for read only.
constexpr long kOTmpfile = 0x400000, kOCreat = 0x40, kOTrunc = 0x200, kOAppend = 0x400,
               kOAccess = 3;
constexpr long kAtSymlinkFollow = 0x400, kAtEmptyPath = 0x1000;
constexpr unsigned kRenameNoreplace = 1, kRenameExchange = 2;

// Keeps the labels of ops readable: up to 96 bytes are quoted, 97 become <97 bytes>. The cast
// matters where char is signed, since bytes above 127, as in UTF-8, would otherwise be negative
// and shown as question marks.
std::string Shown(const std::string& bytes) {
  if (bytes.size() > 96) return "<" + std::to_string(bytes.size()) + " bytes>";
  std::string shown = "\"";
  for (char c : bytes) {
    if (c == '\n') {
      shown += "\\n";
    } else if (static_cast<unsigned char>(c) < 32) {
      shown += '?';
    } else {
      shown += c;
    }
  }
  return shown + "\"";
}

// One argument as strace prints it with -xx -X raw: a number, a string or a structure.
struct Arg {
  std::string raw;
  std::optional<std::string> text;  // the bytes of a string argument

  long Number() const { return std::strtol(raw.c_str(), nullptr, 0); }
};

// The position must stand on the opening quote and ends just past the closing one. With -xx each
// byte comes as four characters, so \x61\x2f gives a/; the short escapes are read as well.
std::string DecodeString(std::string_view raw, std::size_t& at) {
  std::string bytes;
  ++at;  // the opening quote
  while (at < raw.size() && raw[at] != '"') {
    if (raw[at] == '\\' && at + 3 < raw.size() && raw[at + 1] == 'x') {
      bytes += static_cast<char>(std::stoi(std::string(raw.substr(at + 2, 2)), nullptr, 16));
      at += 4;
    } else if (raw[at] == '\\' && at + 1 < raw.size()) {
      const char c = raw[at + 1];
      bytes += c == 'n' ? '\n' : c == 't' ? '\t' : c == '0' ? '\0' : c;
      at += 2;
    } else {
      bytes += raw[at++];
    }
  }
  ++at;
  // strace puts dots after a string it shortened. Replaying part of a write would make a false
  // model, so the throw reaches Record, which lists the line as a problem and goes on.
  if (raw.substr(at).starts_with("...")) throw std::runtime_error("a string was cut short");
  return bytes;
}

// The arguments at the top level of `raw`; the strings of a structure (writev's vector) are
// joined into its text.
std::vector<Arg> SplitArgs(std::string_view raw) {
  std::vector<Arg> args;
  Arg current;
  // Counts the open brackets and braces, so that a comma splits arguments only at depth 0. For
  // [{iov_base="ab", iov_len=2}, {iov_base="c", iov_len=1}], 2 the result is two arguments: the
  // first with the text abc, the second with the raw 2. Strings are taken whole before this, so a
  // bracket or comma within one is not counted.
  int depth = 0;
  for (std::size_t at = 0; at < raw.size();) {
    const char c = raw[at];
    if (c == '"') {
      const std::size_t from = at;
      std::string bytes = DecodeString(raw, at);
      current.raw += raw.substr(from, at - from);
      current.text = current.text.value_or("") + bytes;
      continue;
    }
    if (c == '[' || c == '{') ++depth;
    if (c == ']' || c == '}') --depth;
    if (c == ',' && depth == 0) {
      args.push_back(std::move(current));
      current = Arg();
      at += raw.substr(at + 1).starts_with(" ") ? 2 : 1;
      continue;
    }
    current.raw += c;
    ++at;
  }
  if (!current.raw.empty() || !args.empty()) args.push_back(std::move(current));
  return args;
}

// What open(2) makes and dup(2) shares: descriptors duplicated from one another point to the same
// Description, so a write through one moves the offset of the other.
struct Description {
  InodeId inode = -1;  // -1: outside the model
  bool append = false;
  std::uint64_t offset = 0;
};

// The model as the run goes, with descriptors and parents, giving each call its resolved op.
class LiveModel {
 public:
  // Needs a scanned recording: the model starts as a copy of its initial inodes, and parents are
  // filled in by walking down from the roots. A root gets a parent only when it lies within
  // another root's tree.
  explicit LiveModel(Recording& recording) : r_(recording), inodes_(recording.initial) {
    for (std::size_t i = 0; i < r_.roots.size(); ++i) {
      Walk(r_.root_inodes[i], [&](InodeId dir, InodeId child) { parent_[child] = dir; });
    }
  }

  void SetCwd(const std::string& path) {
    const Resolved at = Resolve(kAtFdCwd, path, true);
    cwd_ = at.target;
  }

  // Follows one completed call; `start` and `end` are its lines in the record.
  void Call(const std::string& name, const std::vector<Arg>& args, long result, std::size_t start,
            std::size_t end) {
    start_ = start;
    end_ = end;
    call_ = name + "(";
    for (std::size_t i = 0; i < args.size(); ++i) {
      call_ += (i ? ", " : "") + (args[i].text ? Shown(*args[i].text) : args[i].raw);
    }
    call_ += ")";
    if (result < 0) return;  // failed calls change nothing
    const auto arg = [&](std::size_t i) -> const Arg& {
      static const Arg none;
      return i < args.size() ? args[i] : none;
    };
    const auto text = [&](std::size_t i) { return arg(i).text.value_or(""); };
    const auto num = [&](std::size_t i) { return arg(i).Number(); };

    if (name == "open" || name == "creat") {
      Open(kAtFdCwd, text(0), name == "creat" ? kOCreat | kOTrunc | 1 : num(1), result);
    } else if (name == "openat") {
      Open(num(0), text(1), num(2), result);
    } else if (name == "close") {
      fds_.erase(static_cast<int>(num(0)));
    } else if (name == "close_range") {
      for (long fd = num(0); fd <= std::min(num(1), 1L << 20); ++fd)
        fds_.erase(static_cast<int>(fd));
    } else if (name == "dup" || name == "dup2" || name == "dup3") {
      Dup(num(0), result);
    } else if (name == "fcntl") {
      if (num(1) == F_DUPFD || num(1) == F_DUPFD_CLOEXEC) Dup(num(0), result);
    } else if (name == "lseek") {
      if (auto d = Fd(num(0))) d->offset = static_cast<std::uint64_t>(result);
    } else if (name == "write" || name == "writev") {
      // The result is the count of bytes taken, so a write of 10 bytes that returned 4 puts just
      // the first 4 in the model. No offset is passed, which leaves the place to the descriptor.
      Write(num(0), text(1).substr(0, static_cast<std::size_t>(result)), std::nullopt);
    } else if (name == "pwrite64" || name == "pwritev" || name == "pwritev2") {
      Write(num(0), text(1).substr(0, static_cast<std::size_t>(result)),
            static_cast<std::uint64_t>(num(3)));
    } else if (name == "copy_file_range" || name == "sendfile") {
      Copy(name, args, result);
    } else if (name == "ftruncate") {
      if (auto d = Fd(num(0)); d && d->inode >= 0) Truncate(d->inode, num(1));
    } else if (name == "truncate") {
      if (const Resolved at = Resolve(kAtFdCwd, text(0), true); at.target >= 0) {
        Truncate(at.target, num(1));
      }
    } else if (name == "fallocate") {
      auto d = Fd(num(0));
      // Mode 0 grows a file and does not shrink one: offset 100 and length 50 make a file of 120
      // bytes 150 long and leave one of 200 alone. Mode 1 passes without an op, and any other mode
      // is a problem.
      if (d && d->inode >= 0 && num(1) == 0) {
        const auto size = static_cast<std::uint64_t>(num(2) + num(3));
        if (size > inodes_[d->inode].data.size()) Truncate(d->inode, static_cast<long>(size));
      } else if (d && d->inode >= 0 && num(1) != 1) {
        Problem("fallocate of a mode the model does not know");
      }
    } else if (name == "fsync" || name == "fdatasync") {
      if (auto d = Fd(num(0)); d && d->inode >= 0) {
        Op op = NewOp(name == "fsync" ? Op::kFsync : Op::kFdatasync);
        op.inode = d->inode;
        Push(std::move(op));
      }
    } else if (name == "syncfs") {
      if (auto d = Fd(num(0)); d && d->inode >= 0) {
        Op op = NewOp(Op::kSyncFs);
        op.device = inodes_[d->inode].device;
        Push(std::move(op));
      }
    } else if (name == "sync") {
      Push(NewOp(Op::kSyncAll));
    } else if (name == "sync_file_range") {
      // Only advice: it flushes nothing that a crash could not lose.
    } else if (name == "mkdir" || name == "mkdirat") {
      const bool at = name == "mkdirat";
      Make(at ? num(0) : kAtFdCwd, text(at ? 1 : 0), Inode::kFolder, "");
    } else if (name == "symlink" || name == "symlinkat") {
      const bool at = name == "symlinkat";
      Make(at ? num(1) : kAtFdCwd, text(at ? 2 : 1), Inode::kLink, text(0));
    } else if (name == "unlink" || name == "rmdir") {
      Remove(kAtFdCwd, text(0));
    } else if (name == "unlinkat") {
      Remove(num(0), text(1));
    } else if (name == "rename") {
      Rename(kAtFdCwd, text(0), kAtFdCwd, text(1), 0);
    } else if (name == "renameat" || name == "renameat2") {
      Rename(num(0), text(1), num(2), text(3),
             name == "renameat2" ? static_cast<unsigned>(num(4)) : 0);
    } else if (name == "link") {
      Link(kAtFdCwd, text(0), kAtFdCwd, text(1), 0);
    } else if (name == "linkat") {
      Link(num(0), text(1), num(2), text(3), num(4));
    } else if (name == "fchmod" || name == "fchown" || name == "fsetxattr" ||
               name == "fremovexattr") {
      if (auto d = Fd(num(0)); d && d->inode >= 0) Meta(d->inode);
    } else if (name == "chmod" || name == "chown" || name == "setxattr" || name == "removexattr" ||
               name == "utime" || name == "utimes") {
      if (const Resolved at = Resolve(kAtFdCwd, text(0), true); at.target >= 0) Meta(at.target);
    } else if (name == "lchown" || name == "lsetxattr" || name == "lremovexattr") {
      if (const Resolved at = Resolve(kAtFdCwd, text(0), false); at.target >= 0) Meta(at.target);
    } else if (name == "fchmodat" || name == "fchownat" || name == "utimensat" ||
               name == "futimesat") {
      const bool empty = !arg(1).text || text(1).empty();
      if (empty) {
        if (auto d = Fd(num(0)); d && d->inode >= 0) Meta(d->inode);
      } else if (const Resolved at = Resolve(num(0), text(1), true); at.target >= 0) {
        Meta(at.target);
      }
    } else if (name == "chdir") {
      cwd_ = Resolve(kAtFdCwd, text(0), true).target;
    } else if (name == "fchdir") {
      if (auto d = Fd(num(0))) cwd_ = d->inode;
    } else {
      // openat2, splice and mknod are traced yet have no branch above, so a run that succeeds in
      // using one is reported here and not silently modelled wrong.
      Problem("a call the model does not know");
    }
  }

  const std::vector<Inode>& inodes() const { return inodes_; }

 private:
  struct Resolved {
    // Three answers are told apart: outside means that the path is not the model's concern; inside
    // with target -1 means that the name is free in the parent; inside with a target means that it
    // exists. For a root, or a path ending in . or .., the name stays empty.
    bool outside = true;
    InodeId parent = -1, target = -1;
    std::string name;
  };

  void Problem(const std::string& what) {
    r_.problems.push_back(what + ": " + call_ + " (line " + std::to_string(end_ + 1) + ")");
  }

  Op NewOp(Op::Kind kind) {
    Op op;
    op.kind = kind;
    op.start = start_;
    op.end = end_;
    op.call = call_;
    return op;
  }
  void Push(Op op) { r_.ops.push_back(std::move(op)); }

  InodeId NewInode(Inode::Type type, int device) {
    Inode inode;
    inode.type = type;
    inode.device = device;
    // The inode goes to both lists so that its id is the same index in each. In the initial one no
    // folder names it, so a crash state lacks the file until an op that names it is applied.
    inodes_.push_back(inode);
    r_.initial.push_back(std::move(inode));
    return static_cast<InodeId>(inodes_.size() - 1);
  }

  std::shared_ptr<Description> Fd(long fd) {
    const auto it = fds_.find(static_cast<int>(fd));
    if (it == fds_.end()) {
      // Opened outside the model (a standard stream) or before the record began.
      return nullptr;
    }
    return it->second;
  }

  void Dup(long from, long to) {
    if (auto d = Fd(from)) {
      fds_[static_cast<int>(to)] = d;
    } else {
      // dup2 closes what the new number stood for, so a source outside the model must still clear
      // it, or later writes would land in the old file.
      fds_.erase(static_cast<int>(to));
    }
  }

  template <typename F>
  void Walk(InodeId dir, const F& visit) {
    for (const auto& [name, child] : inodes_[dir].entries) {
      visit(dir, child);
      if (inodes_[child].type == Inode::kFolder) Walk(child, visit);
    }
  }

  // The file behind /proc/self/fd/N and its kin, when `path` is one.
  std::optional<InodeId> ProcFd(const std::string& path) {
    for (std::string prefix : {"/proc/self/fd/", "/proc/thread-self/fd/", "/dev/fd/"}) {
      if (!path.starts_with(prefix)) continue;
      const auto d = Fd(std::strtol(path.c_str() + prefix.size(), nullptr, 10));
      // Gives -1 and not nullopt: the path does name a descriptor, though its file is outside, and
      // nullopt would have Link look it up as an ordinary path.
      return d ? d->inode : -1;
    }
    if (path.starts_with("/proc/")) {
      const std::size_t fd_at = path.find("/fd/");
      if (fd_at != std::string::npos) {
        const auto d = Fd(std::strtol(path.c_str() + fd_at + 4, nullptr, 10));
        return d ? d->inode : -1;
      }
    }
    return std::nullopt;
  }

  Resolved Resolve(long dirfd, const std::string& path, bool follow, int depth = 0) {
    Resolved result;
    // Links that point at each other end here, as outside, after 40 levels.
    if (depth > 40) return result;
    InodeId at = -1;
    std::string rest = path;
    if (path.starts_with('/')) {
      std::size_t best = 0;
      // The longest root that holds the path wins: with roots /a and /a/b, the path /a/b/c starts
      // at the second with /c left over. The added slash keeps /ab out of /a.
      for (std::size_t i = 0; i < r_.roots.size(); ++i) {
        const std::string& root = r_.roots[i].path;
        if ((path == root || path.starts_with(root + "/")) && root.size() >= best) {
          best = root.size();
          at = r_.root_inodes[i];
        }
      }
      if (at < 0) return result;
      rest = path.substr(best);
    } else if (dirfd == kAtFdCwd) {
      at = cwd_;
    } else if (auto d = Fd(dirfd)) {
      at = d->inode;
    }
    if (at < 0) return result;
    std::vector<std::string> parts;
    for (std::size_t from = 0; from <= rest.size();) {
      const std::size_t slash = std::min(rest.find('/', from), rest.size());
      if (slash > from) parts.push_back(rest.substr(from, slash - from));
      from = slash + 1;
    }
    if (parts.empty()) {
      result.outside = false;
      result.target = at;
      result.parent = parent_.count(at) ? parent_[at] : -1;
      return result;
    }
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
      if (parts[i] == ".") continue;
      if (parts[i] == "..") {
        if (!parent_.count(at)) return result;  // above a root: outside
        at = parent_[at];
        continue;
      }
      const auto it = inodes_[at].entries.find(parts[i]);
      if (it == inodes_[at].entries.end()) {
        // Call resolves the paths of calls that succeeded, so a missing name here means that the
        // model and the disk have parted.
        Problem("a path through a name the model does not have");
        return result;
      }
      at = it->second;
      if (inodes_[at].type == Inode::kLink) {
        // A relative link starts from the folder that holds it, not from the cwd.
        const InodeId from = parent_.count(at) ? parent_[at] : -1;
        Resolved link = ResolveFrom(from, inodes_[at].data, true, depth + 1);
        if (link.outside || link.target < 0) return link;
        at = link.target;
      }
      if (inodes_[at].type != Inode::kFolder) return result;
    }
    const std::string& last = parts.back();
    if (last == "." || last == "..") {
      const InodeId target = last == "." ? at : parent_.count(at) ? parent_[at] : -1;
      if (target < 0) return result;
      result.outside = false;
      result.target = target;
      return result;
    }
    result.outside = false;
    result.parent = at;
    result.name = last;
    const auto it = inodes_[at].entries.find(last);
    if (it != inodes_[at].entries.end()) {
      result.target = it->second;
      if (follow && inodes_[result.target].type == Inode::kLink) {
        // The answer for the link's target replaces this one, parent and name included, so an open
        // with O_CREAT through a link to a missing file makes the file where the link points.
        return ResolveFrom(at, inodes_[result.target].data, true, depth + 1);
      }
    }
    return result;
  }

  Resolved ResolveFrom(InodeId dir, const std::string& path, bool follow, int depth) {
    // Lends cwd_ to the given folder for the length of one lookup, since Resolve starts relative
    // paths there; an absolute path ignores it.
    const InodeId saved = cwd_;
    cwd_ = dir;
    Resolved result = Resolve(kAtFdCwd, path, follow, depth);
    cwd_ = saved;
    return result;
  }

  void Open(long dirfd, const std::string& path, long flags, long fd) {
    auto description = std::make_shared<Description>();
    description->append = (flags & kOAppend) != 0;
    // Put in the table before the path is resolved, so that a file outside the model also takes
    // its number, with inode -1. Otherwise a later write to that number would hit whatever file
    // held it before.
    fds_[static_cast<int>(fd)] = description;
    if ((flags & kOTmpfile) == kOTmpfile) {
      const Resolved at = Resolve(dirfd, path, true);
      if (at.outside) return;
      if (at.target < 0 || inodes_[at.target].type != Inode::kFolder) {
        return Problem("an unnamed file in a folder the model does not have");
      }
      // An unnamed file makes no op here: nothing can show it until Link gives it a name, while
      // its writes are recorded all the same.
      description->inode = NewInode(Inode::kFile, inodes_[at.target].device);
      return;
    }
    const Resolved at = Resolve(dirfd, path, true);
    if (at.outside) return;
    if (at.target < 0) {
      if ((flags & kOCreat) == 0 || at.parent < 0) return Problem("an open of a missing name");
      const InodeId inode = NewInode(Inode::kFile, inodes_[at.parent].device);
      Op op = NewOp(Op::kAdd);
      op.dir = at.parent;
      op.name = at.name;
      op.inode = inode;
      inodes_[at.parent].entries[at.name] = inode;
      Push(std::move(op));
      description->inode = inode;
      return;
    }
    description->inode = at.target;
    // Emptying a file that exists is an op of its own, which a crash may keep while losing the
    // writes that follow; that is how a file can end up empty.
    if ((flags & kOTrunc) != 0 && (flags & kOAccess) != 0 &&
        inodes_[at.target].type == Inode::kFile) {
      Truncate(at.target, 0);
    }
  }

  void Write(long fd, const std::string& bytes, std::optional<std::uint64_t> at) {
    auto d = Fd(fd);
    if (!d || d->inode < 0) return;
    std::string& data = inodes_[d->inode].data;
    // An explicit offset comes first, then the end of the file for O_APPEND, then the descriptor's
    // own place. The op holds the resulting offset, so the replay needs no descriptors.
    const std::uint64_t offset = at ? *at : d->append ? data.size() : d->offset;
    Op op = NewOp(Op::kWrite);
    op.inode = d->inode;
    op.offset = offset;
    op.bytes = bytes;
    // Must come before replace, which throws when the offset is past the end. Writing 2 bytes at 8
    // in a file of 5 makes 10 bytes, with zeros from 5 to 7.
    if (data.size() < offset + bytes.size()) data.resize(offset + bytes.size());
    data.replace(offset, bytes.size(), bytes);
    if (!at) d->offset = offset + bytes.size();
    Push(std::move(op));
  }

  void Copy(const std::string& name, const std::vector<Arg>& args, long copied) {
    // copy_file_range(in, [offset] or NULL, out, [offset] or NULL, length, flags) and
    // sendfile(out, in, [offset] or NULL, count).
    const bool range = name == "copy_file_range";
    auto in = Fd(args[range ? 0 : 1].Number());
    auto out = Fd(args[range ? 2 : 0].Number());
    if (!out || out->inode < 0) return;
    if (!in || in->inode < 0) return Problem("a copy from outside the model");
    // An offset argument is a number in brackets, such as [4096]; NULL has none and means the
    // descriptor's own offset, which then moves.
    const auto offset_of = [](const Arg& arg) -> std::optional<std::uint64_t> {
      if (!arg.raw.starts_with("[")) return std::nullopt;
      return std::strtoull(arg.raw.c_str() + 1, nullptr, 0);
    };
    const std::optional<std::uint64_t> in_at = offset_of(args[range ? 1 : 2]);
    const std::optional<std::uint64_t> out_at = range ? offset_of(args[3]) : std::nullopt;
    // strace shows the offsets as they are after the call.
    const std::uint64_t from = in_at ? *in_at - static_cast<std::uint64_t>(copied) : in->offset;
    // The bytes are not in the trace and come from the model as it stands, which makes the copy an
    // ordinary write op with its data in it.
    const std::string bytes =
        inodes_[in->inode].data.substr(from, static_cast<std::size_t>(copied));
    if (!in_at) in->offset += static_cast<std::uint64_t>(copied);
    Write(args[range ? 2 : 0].Number(), bytes,
          out_at ? std::optional(*out_at - static_cast<std::uint64_t>(copied)) : std::nullopt);
  }

  void Truncate(InodeId inode, long size) {
    Op op = NewOp(Op::kTruncate);
    op.inode = inode;
    op.offset = static_cast<std::uint64_t>(size);
    inodes_[inode].data.resize(static_cast<std::size_t>(size));
    Push(std::move(op));
  }

  void Meta(InodeId inode) {
    // Notes that metadata changed, not what changed: Apply passes over kMeta, so it alters no
    // crash state.
    Op op = NewOp(Op::kMeta);
    op.inode = inode;
    Push(std::move(op));
  }

  void Make(long dirfd, const std::string& path, Inode::Type type, const std::string& data) {
    const Resolved at = Resolve(dirfd, path, false);
    if (at.outside) return;
    if (at.parent < 0 || at.target >= 0) return Problem("a name made where the model has one");
    const InodeId inode = NewInode(type, inodes_[at.parent].device);
    inodes_[inode].data = data;
    // A link's text is set in the initial inode too, since no op carries it: a replay that applies
    // the name shows the link whole.
    r_.initial[inode].data = data;
    Op op = NewOp(Op::kAdd);
    op.dir = at.parent;
    op.name = at.name;
    op.inode = inode;
    inodes_[at.parent].entries[at.name] = inode;
    parent_[inode] = at.parent;
    Push(std::move(op));
  }

  void Remove(long dirfd, const std::string& path) {
    const Resolved at = Resolve(dirfd, path, false);
    if (at.outside) return;
    if (at.target < 0) return Problem("a removal of a name the model does not have");
    Op op = NewOp(Op::kRemove);
    op.dir = at.parent;
    op.name = at.name;
    op.inode = at.target;
    // Just the name goes; the inode keeps its id and bytes, so descriptors still open on it go on
    // working.
    inodes_[at.parent].entries.erase(at.name);
    Push(std::move(op));
  }

  void Rename(long from_fd, const std::string& from, long to_fd, const std::string& to,
              unsigned flags) {
    const Resolved source = Resolve(from_fd, from, false);
    const Resolved target = Resolve(to_fd, to, false);
    if (source.outside || target.outside) {
      if (source.outside != target.outside) Problem("a rename into or out of the model");
      return;
    }
    if (source.target < 0) return Problem("a rename of a name the model does not have");
    Op op = NewOp(Op::kRename);
    op.dir = source.parent;
    op.name = source.name;
    op.dir2 = target.parent;
    op.name2 = target.name;
    op.flags = flags;
    op.inode = source.target;
    auto& from_entries = inodes_[source.parent].entries;
    auto& to_entries = inodes_[target.parent].entries;
    // After the swap the source's name leads to the inode that was the target, whose parent
    // becomes the source's folder; the moved inode gets its new parent below in either case. No
    // check for kRenameNoreplace is needed here, because the call succeeded.
    if ((flags & kRenameExchange) != 0) {
      std::swap(from_entries[source.name], to_entries[target.name]);
      parent_[from_entries[source.name]] = source.parent;
    } else if (source.parent != target.parent || source.name != target.name) {
      to_entries[target.name] = source.target;
      from_entries.erase(source.name);
    }
    parent_[source.target] = target.parent;
    Push(std::move(op));
  }

  void Link(long from_fd, const std::string& from, long to_fd, const std::string& to, long flags) {
    InodeId inode = -1;
    // A file opened without a name gets one by linking its /proc/self/fd entry or with
    // AT_EMPTY_PATH, so both forms are looked at before ordinary paths.
    if (const std::optional<InodeId> proc = ProcFd(from)) {
      inode = *proc;
    } else if ((flags & kAtEmptyPath) != 0 && from.empty()) {
      if (auto d = Fd(from_fd)) inode = d->inode;
    } else {
      const Resolved source = Resolve(from_fd, from, (flags & kAtSymlinkFollow) != 0);
      if (!source.outside && source.target < 0) return Problem("a link to a missing name");
      inode = source.target;
    }
    const Resolved target = Resolve(to_fd, to, false);
    if (target.outside) return;
    if (inode < 0) return Problem("a link from outside the model");
    if (target.parent < 0 || target.target >= 0) return Problem("a link over a name");
    Op op = NewOp(Op::kAdd);
    op.dir = target.parent;
    op.name = target.name;
    op.inode = inode;
    inodes_[target.parent].entries[target.name] = inode;
    Push(std::move(op));
  }

  Recording& r_;
  std::vector<Inode> inodes_;
  std::unordered_map<InodeId, InodeId> parent_;
  std::unordered_map<int, std::shared_ptr<Description>> fds_;
  InodeId cwd_ = -1;
  std::size_t start_ = 0, end_ = 0;
  std::string call_;
};

// The inodes of the trees below `roots` as they are on disk.
void Scan(Recording& recording, const std::vector<std::string>& roots) {
  // Device and inode number together identify a file, so two hard links found in the trees get one
  // InodeId and share their bytes.
  std::map<std::pair<dev_t, ino_t>, InodeId> known;
  std::vector<dev_t> devices;
  const auto device_of = [&](dev_t dev) {
    const auto it = std::find(devices.begin(), devices.end(), dev);
    if (it != devices.end()) return static_cast<int>(it - devices.begin());
    devices.push_back(dev);
    return static_cast<int>(devices.size() - 1);
  };
  std::function<InodeId(const fs::path&)> scan = [&](const fs::path& path) -> InodeId {
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) throw std::runtime_error("cannot scan " + path.string());
    if (const auto it = known.find({st.st_dev, st.st_ino}); it != known.end()) return it->second;
    Inode inode;
    inode.device = device_of(st.st_dev);
    if (S_ISDIR(st.st_mode)) {
      inode.type = Inode::kFolder;
    } else if (S_ISLNK(st.st_mode)) {
      inode.type = Inode::kLink;
      inode.data = fs::read_symlink(path).string();
    } else {
      std::ifstream in(path, std::ios::binary);
      inode.data.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    const InodeId id = static_cast<InodeId>(recording.initial.size());
    recording.initial.push_back(inode);
    known[{st.st_dev, st.st_ino}] = id;
    if (S_ISDIR(st.st_mode)) {
      for (const auto& entry : fs::directory_iterator(path)) {
        // The child is scanned before the initial list is indexed: the recursion appends to that
        // vector and may move it, so no reference to this folder's inode may be held across it.
        const InodeId child = scan(entry.path());
        recording.initial[id].entries[entry.path().filename().string()] = child;
      }
    }
    return id;
  };
  for (const std::string& root : roots) {
    // Resolve compares paths as text, so a root has to be stored with its links already resolved.
    recording.roots.push_back({fs::canonical(root).string()});
    recording.root_inodes.push_back(scan(recording.roots.back().path));
  }
}

// What a state shows below each root: every path with its kind and bytes.
using Visible = std::map<std::string, std::pair<Inode::Type, std::string>>;

void Show(const std::vector<Inode>& inodes, InodeId dir, const std::string& prefix,
          Visible& visible, int depth = 0) {
  // Bounds the descent, should a partial replay leave folders in a ring.
  if (depth > 64) return;
  for (const auto& [name, child] : inodes[dir].entries) {
    const Inode& inode = inodes[child];
    visible[prefix + name] = {inode.type, inode.type == Inode::kFolder ? "" : inode.data};
    if (inode.type == Inode::kFolder) Show(inodes, child, prefix + name + "/", visible, depth + 1);
  }
}

Visible VisibleOf(const std::vector<Inode>& inodes, const std::vector<InodeId>& roots) {
  Visible visible;
  for (std::size_t i = 0; i < roots.size(); ++i) {
    // The root's number leads each name, as in 0/a.html, which keeps equal names in two roots
    // apart and matches the layout that VisibleOnDisk and Materialize use.
    Show(inodes, roots[i], std::to_string(i) + "/", visible);
  }
  return visible;
}

Visible VisibleOnDisk(const std::vector<Root>& roots) {
  Visible visible;
  for (std::size_t i = 0; i < roots.size(); ++i) {
    for (const auto& entry : fs::recursive_directory_iterator(roots[i].path)) {
      const std::string name =
          std::to_string(i) + "/" + fs::relative(entry.path(), roots[i].path).string();
      // Asked first, because is_directory follows links and would take a link to a folder for the
      // folder.
      if (entry.is_symlink()) {
        visible[name] = {Inode::kLink, fs::read_symlink(entry.path()).string()};
      } else if (entry.is_directory()) {
        visible[name] = {Inode::kFolder, ""};
      } else {
        std::ifstream in(entry.path(), std::ios::binary);
        visible[name] = {Inode::kFile, std::string(std::istreambuf_iterator<char>(in),
                                                   std::istreambuf_iterator<char>())};
      }
    }
  }
  return visible;
}

// How a replay takes each op.
enum Take : unsigned char { kLost, kApplied, kTorn, kZeros };

void Apply(std::vector<Inode>& inodes, const Op& op, Take take) {
  switch (op.kind) {
    case Op::kWrite: {
      std::string bytes = op.bytes;
      // A torn write keeps its first half, rounded down: 5 bytes become 2. A zeroed one keeps its
      // length, as when the file's size reached disk but its data did not.
      if (take == kTorn) bytes.resize(bytes.size() / 2);
      if (take == kZeros) bytes.assign(bytes.size(), '\0');
      std::string& data = inodes[op.inode].data;
      if (data.size() < op.offset + bytes.size()) data.resize(op.offset + bytes.size());
      data.replace(op.offset, bytes.size(), bytes);
      return;
    }
    case Op::kTruncate:
      inodes[op.inode].data.resize(op.offset);
      return;
    case Op::kAdd:
      // emplace leaves a name that is there already: when the removal before this op was lost, the
      // old entry stands.
      inodes[op.dir].entries.emplace(op.name, op.inode);
      return;
    case Op::kRemove:
      inodes[op.dir].entries.erase(op.name);
      return;
    case Op::kRename: {
      auto& from = inodes[op.dir].entries;
      auto& to = inodes[op.dir2].entries;
      const auto source = from.find(op.name);
      if (source == from.end()) return;  // its name never reached disk
      if ((op.flags & kRenameExchange) != 0) {
        const auto target = to.find(op.name2);
        if (target != to.end()) std::swap(source->second, target->second);
        return;
      }
      // In the run the target was absent, but in a replay its removal may have been lost; the
      // rename then does nothing.
      if ((op.flags & kRenameNoreplace) != 0 && to.count(op.name2) != 0) return;
      if (op.dir == op.dir2 && op.name == op.name2) return;
      const InodeId inode = source->second;
      from.erase(source);
      to[op.name2] = inode;
      return;
    }
    default:
      return;
  }
}

// Clears the folder of the state before, then writes this one. The map is sorted, so 0/a comes
// before 0/a/b and a folder exists before what lies in it. The roots are made even when empty, so
// that the check finds them.
void Materialize(const Visible& visible, const std::string& folder,
                 std::vector<std::string>& roots) {
  std::error_code ignored;
  fs::remove_all(folder, ignored);
  fs::create_directories(folder);
  for (std::string& root : roots) fs::create_directories(root);
  for (const auto& [name, what] : visible) {
    const std::string path = folder + "/" + name;
    if (what.first == Inode::kFolder) {
      fs::create_directories(path);
    } else if (what.first == Inode::kLink) {
      fs::create_symlink(what.second, path);
    } else {
      std::ofstream(path, std::ios::binary) << what.second;
    }
  }
}

}  // namespace

// The scan has to come before the run, as it gives the state that each replay starts from. The
// status gets the exit code, or -1 when strace did not exit by itself. Calls that the model could
// not follow end up in the problems, and the recording is still returned.
Recording Record(const std::vector<std::string>& argv, const std::string& cwd,
                 const std::vector<std::string>& env, const std::vector<std::string>& roots,
                 rlim_t open_files, int& status, const std::string& trace_file) {
  Recording recording;
  Scan(recording, roots);

  // -f follows threads and children, -xx gives strings in hex so that no quote or newline in them
  // upsets the parsing, and the large -s keeps long writes whole. -qq and signal=none hold back
  // lines that are no calls.
  std::vector<std::string> command = {
      STRACE_PATH, "-f",         "-qq", "-X",          "raw", "-xx",
      "-s",        "1000000000", "-e",  "signal=none", "-e",  std::string("trace=") + kTraced,
      "-o",        trace_file,   "--"};
  command.insert(command.end(), argv.begin(), argv.end());
  const pid_t child = ::fork();
  if (child == 0) {
    if (::chdir(cwd.c_str()) != 0) ::_exit(126);
    for (const std::string& variable : env) ::putenv(const_cast<char*>(variable.c_str()));
    // Set before the exec, which hands the limit down to strace and the command it runs.
    rlimit limit{open_files, open_files};
    ::setrlimit(RLIMIT_NOFILE, &limit);
    const int null = ::open("/dev/null", O_RDWR);
    ::dup2(null, 0);
    ::dup2(null, 1);
    std::vector<char*> args;
    for (std::string& arg : command) args.push_back(arg.data());
    args.push_back(nullptr);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  int raw = 0;
  ::waitpid(child, &raw, 0);
  status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;

  LiveModel model(recording);
  model.SetCwd(fs::canonical(cwd).string());
  std::ifstream trace(trace_file);
  std::unordered_map<std::string, std::pair<std::string, std::size_t>> unfinished;  // by pid
  std::size_t number = 0;
  for (std::string line; std::getline(trace, line); ++number) {
    const std::size_t space = line.find(' ');
    if (space == std::string::npos) continue;
    const std::string pid = line.substr(0, space);
    std::string call = line.substr(line.find_first_not_of(' ', space));
    std::size_t start = number;
    constexpr std::string_view kUnfinished = " <unfinished ...>";
    if (call.ends_with(kUnfinished)) {
      std::string begun = call.substr(0, call.size() - kUnfinished.size());
      if (!begun.starts_with("close(")) {
        unfinished[pid] = {std::move(begun), number};
        continue;
      }
      // A descriptor is free again as soon as close(2) begins, so another thread may be
      // given its number before strace prints the end of the close: the close counts where
      // it began, and its end is skipped.
      call = begun + ") = 0";
      unfinished[pid] = {"", number};
    } else if (call.starts_with("<... ")) {
      const std::size_t resumed = call.find(" resumed>");
      const auto it = unfinished.find(pid);
      if (resumed == std::string::npos || it == unfinished.end()) continue;
      if (it->second.first.empty()) {
        unfinished.erase(it);
        continue;
      }
      // Joins the halves of a call: "fsync(3" and "<... fsync resumed>) = 0" make "fsync(3) = 0",
      // as the 9 characters of " resumed>" are dropped. The start stays that of the first half,
      // because a flush covers just the ops that ended before it began.
      call = it->second.first + call.substr(resumed + 9);
      start = it->second.second;
      unfinished.erase(it);
    }
    const std::size_t open = call.find('(');
    std::size_t close = std::string::npos;
    // Searched from the end for a closing parenthesis followed by an equals sign, as an error text
    // such as (No such file or directory) may end the line with another one.
    for (std::size_t at = call.size(); at-- > 0;) {
      if (call[at] != ')') continue;
      const std::size_t equals = call.find_first_not_of(' ', at + 1);
      if (equals != std::string::npos && call[equals] == '=') {
        close = at;
        break;
      }
    }
    if (open == std::string::npos || close == std::string::npos) continue;  // exits, signals
    const std::string name = call.substr(0, open);
    const std::string result = call.substr(call.find('=', close) + 2);
    if (result.starts_with("?")) continue;  // ended by the process's end
    try {
      model.Call(name, SplitArgs(std::string_view(call).substr(open + 1, close - open - 1)),
                 std::strtol(result.c_str(), nullptr, 0), start, number);
    } catch (const std::exception& error) {
      recording.problems.push_back(std::string(error.what()) + ": line " +
                                   std::to_string(number + 1));
    }
  }
  recording.final = model.inodes();
  return recording;
}

// An empty list means that the model ended where the disk did. Kinds, link texts and bytes are
// compared; modes, owners and times are not.
std::vector<std::string> CompareWithDisk(const Recording& recording) {
  const Visible model = VisibleOf(recording.final, recording.root_inodes);
  const Visible disk = VisibleOnDisk(recording.roots);
  std::vector<std::string> differences;
  for (const auto& [name, what] : disk) {
    const auto it = model.find(name);
    if (it == model.end()) {
      differences.push_back(name + " is on disk, not in the model");
    } else if (it->second != what) {
      differences.push_back(name + " differs between the disk and the model");
    }
  }
  for (const auto& [name, what] : model) {
    if (disk.count(name) == 0) differences.push_back(name + " is in the model, not on disk");
  }
  return differences;
}

// Each crash point is an op k: the ops up to it have been issued, those covered by a flush are on
// disk, and the rest are pending and may be kept or lost. Chosen variants are tried at each point,
// not every subset. The roots handed to the check hold one state until the next is written over
// it, and a false from the check ends the search.
StateCount ForEachCrashState(
    const Recording& recording, const std::string& scratch,
    const std::function<bool(const CrashState&, const std::vector<std::string>&)>& check) {
  const std::vector<Op>& ops = recording.ops;
  const std::vector<Inode>& initial = recording.initial;
  const auto device_of = [&](const Op& op) {
    return initial[op.IsName() ? op.dir : op.inode].device;
  };
  const auto covers = [&](const Op& flush, const Op& op) {
    if (op.end >= flush.start) return false;  // not done when the flush began
    switch (flush.kind) {
      // A file's fsync covers its data and metadata but not its name; the name needs an fsync of
      // its folder, and a rename is covered by a flush of either of its two folders.
      case Op::kFsync:
        if (op.IsData() || op.kind == Op::kMeta) return op.inode == flush.inode;
        return op.IsName() && (op.dir == flush.inode || op.dir2 == flush.inode);
      case Op::kFdatasync:
        return op.IsData() && op.inode == flush.inode;
      case Op::kSyncFs:
        return device_of(op) == flush.device ||
               (op.kind == Op::kRename && initial[op.dir2].device == flush.device);
      case Op::kSyncAll:
        return true;
      default:
        return false;
    }
  };
  // The first flush that covers each op.
  std::vector<std::size_t> covered_by(ops.size(), ops.size());
  // The count of ops stands for never covered; as flushes are taken in order and an entry is set
  // once, the earliest wins.
  for (std::size_t f = 0; f < ops.size(); ++f) {
    if (!ops[f].IsFlush()) continue;
    for (std::size_t j = 0; j < f; ++j) {
      if (!ops[j].IsFlush() && covered_by[j] == ops.size() && covers(ops[f], ops[j])) {
        covered_by[j] = f;
      }
    }
  }
  // Each folder by its path in the model after the run, or by its number once gone.
  std::map<InodeId, std::string> folder_names;
  std::function<void(InodeId, const std::string&, int)> name_folders =
      [&](InodeId at, const std::string& path, int depth) {
        folder_names.emplace(at, path);
        if (depth > 64) return;
        for (const auto& [name, child] : recording.final[at].entries) {
          if (recording.final[child].type == Inode::kFolder) {
            name_folders(child, path + "/" + name, depth + 1);
          }
        }
      };
  for (std::size_t i = 0; i < recording.root_inodes.size(); ++i) {
    name_folders(recording.root_inodes[i], recording.roots[i].path, 0);
  }
  const auto folder_name = [&](InodeId dir) {
    const auto it = folder_names.find(dir);
    return it != folder_names.end() ? it->second : "folder #" + std::to_string(dir);
  };

  StateCount count;
  std::unordered_set<std::size_t> seen;
  const std::string folder = scratch + "/state";
  std::vector<std::string> roots;
  for (std::size_t i = 0; i < recording.roots.size(); ++i) {
    roots.push_back(folder + "/" + std::to_string(i));
  }
  for (std::size_t k = 0; k < ops.size(); ++k) {
    // The last op is a crash point even when it is a flush, so that the state after the whole run
    // is checked too.
    if (ops[k].IsFlush() && k + 1 < ops.size()) continue;  // a flush changes no state itself
    ++count.crash_points;
    const bool after_run = k + 1 == ops.size();
    std::vector<std::size_t> pending;
    for (std::size_t j = 0; j <= k; ++j) {
      // With a write as op 2 first covered by a flush at 5, the write is pending for k from 2 to 4
      // and certain from 5 on.
      if (!ops[j].IsFlush() && covered_by[j] > k) pending.push_back(j);
    }
    std::vector<std::pair<std::string, std::vector<Take>>> variants;
    const auto variant = [&](std::string label, const auto& take_of) {
      // Ops that a flush covers are applied in each variant; take_of is asked about the pending
      // ones alone.
      std::vector<Take> takes(k + 1, kApplied);
      for (std::size_t j : pending) takes[j] = take_of(j);
      variants.emplace_back(std::move(label), std::move(takes));
    };
    variant("all of it on disk", [](std::size_t) { return kApplied; });
    variant("only what flushes cover", [](std::size_t) { return kLost; });
    variant("every name, no unflushed data",
            [&](std::size_t j) { return ops[j].IsData() ? kLost : kApplied; });
    variant("all data, no unflushed name",
            [&](std::size_t j) { return ops[j].IsName() ? kLost : kApplied; });
    std::map<InodeId, std::vector<std::size_t>> by_folder, by_file;
    for (std::size_t j : pending) {
      if (ops[j].IsName()) {
        by_folder[ops[j].dir].push_back(j);
        if (ops[j].dir2 >= 0 && ops[j].dir2 != ops[j].dir) by_folder[ops[j].dir2].push_back(j);
      }
      if (ops[j].IsData()) by_file[ops[j].inode].push_back(j);
    }
    for (const auto& [dir, names] : by_folder) {
      // Names of one folder are lost as a tail, in the order they were made: with 3, 5 and 8
      // pending, the variants lose all three, then 5 and 8, then 8 alone, while names that do not
      // touch the folder are kept.
      for (std::size_t cut : names) {
        variant("the names of " + folder_name(dir) + " from " + ops[cut].call + " on lost",
                [&](std::size_t j) {
                  const bool in_folder =
                      ops[j].IsName() && (ops[j].dir == dir || ops[j].dir2 == dir);
                  return in_folder && j >= cut ? kLost : kApplied;
                });
      }
    }
    for (const auto& [file, writes] : by_file) {
      const std::string of = " of the file that " + ops[writes.front()].call + " wrote";
      const auto one = [&](std::size_t lost) {
        return [&, lost](std::size_t j) { return j == lost ? kLost : kApplied; };
      };
      variant("the unflushed data" + of + " lost", [&](std::size_t j) {
        return ops[j].IsData() && ops[j].inode == file ? kLost : kApplied;
      });
      variant("the unflushed data" + of + " zeros", [&](std::size_t j) {
        return ops[j].kind == Op::kWrite && ops[j].inode == file ? kZeros : kApplied;
      });
      // Half of a single byte is nothing, which would be a lost write and not a torn one.
      if (ops[writes.back()].kind == Op::kWrite && ops[writes.back()].bytes.size() > 1) {
        variant("the last write" + of + " torn",
                [&](std::size_t j) { return j == writes.back() ? kTorn : kApplied; });
      }
      // With a single op this would repeat the variant that loses all of the file's unflushed
      // data.
      if (writes.size() > 1) {
        for (std::size_t lost : writes) variant(ops[lost].call + " lost", one(lost));
      }
    }

    for (auto& [label, takes] : variants) {
      ++count.variants;
      std::vector<Inode> inodes = initial;
      for (std::size_t j = 0; j <= k; ++j) {
        if (takes[j] != kLost) Apply(inodes, ops[j], takes[j]);
      }
      const Visible visible = VisibleOf(inodes, recording.root_inodes);
      std::string key;
      for (const auto& [name, what] : visible) {
        // The size before the bytes keeps two different trees from running together into the same
        // key.
        key += name + '\0' + std::to_string(what.first) + '\0' +
               std::to_string(what.second.size()) + '\0' + what.second;
      }
      // The same tree is checked once for a crash during the run and once for one after it, as the
      // check is told which it was.
      key += after_run ? "after" : "during";
      if (!seen.insert(std::hash<std::string>{}(key)).second) continue;
      ++count.unique;
      Materialize(visible, folder, roots);
      const CrashState state{"crash after call #" + std::to_string(k + 1) + " of " +
                                 std::to_string(ops.size()) + ", " + ops[k].call + ": " + label,
                             after_run};
      if (!check(state, roots)) return count;
    }
  }
  return count;
}

}  // namespace crash
