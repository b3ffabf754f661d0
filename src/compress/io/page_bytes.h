#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tarvik {

// Told of a page's bytes while they are read from a pipe, so that work on them can begin
// before the last of them is in.
class ReadObserver {
 public:
  virtual ~ReadObserver() = default;
  // The bytes so far: they stay where they are and only grow.
  virtual void Grown(std::string_view bytes) = 0;
  // The read failed and the bytes are about to go: nothing may read them after this.
  virtual void Failed() = 0;
};

// A page's bytes where the run reads them, never copied: a regular file is mapped read-only
// (or, while the SIGBUS handler watches as many mappings as it can, read into memory), other
// input (a pipe) is read into one reservation of address space that never moves, so it is
// never copied while it grows. Behind the bytes lies at least one page of zeros, so
// vector loads may run a little past the end.
class PageBytes {
 public:
  PageBytes() = default;
  PageBytes(PageBytes&& other) noexcept;
  PageBytes& operator=(PageBytes&& other) noexcept;
  ~PageBytes();

  // Reads `fd` to its end, mapping it when it is a regular file. `name` is what a FileError
  // calls it. `observer`, when given, is told of what a pipe has given so far as it reads.
  static PageBytes ReadDescriptor(int fd, std::string_view name, ReadObserver* observer = nullptr);
  // A copy of `bytes`, for pages that are in memory already.
  static PageBytes Copy(std::string_view bytes);

  std::string_view bytes() const { return {data_, size_}; }

  // Whether the file shrank while it was read: the bytes past its new end then read as zeros
  // instead of ending the program, and the page must not be used. Throws FileError naming
  // the file when it did.
  void CheckWhole() const;

 private:
  void Release();
  // The regular file `fd` of `size` bytes, from `offset` on.
  static PageBytes Map(int fd, std::string_view name, std::size_t size, std::size_t offset);
  // Reads the first `size` bytes of `fd` into the memory reserved for them.
  void ReadWhole(int fd, std::size_t size);

  char* data_ = nullptr;
  char* base_ = nullptr;  // the start of what was mapped or reserved
  std::size_t size_ = 0;
  std::size_t reserved_ = 0;  // bytes of address space from data_
  int watch_ = -1;            // the slot of a mapped file in the SIGBUS handler's list
  bool cut_short_ = false;    // a file read rather than mapped ended early
  std::string name_;
};

}  // namespace tarvik
