#pragma once

#include <string>
#include <string_view>

#include "line_buffer.h"
#include "run_window.h"

namespace tarvik {

class PendingBackup;

inline constexpr std::string_view kNothingToCompress = "No HTML code to compress.";
inline constexpr std::string_view kRavelcoded = "Unable to compress a Ravelcoded file.";
inline constexpr std::string_view kAlreadyCompressed = "This file is already compressed.";
inline constexpr std::string_view kUtf16 = "Unable to compress a UTF-16 file.";

// Found anywhere in a page, it marks a page that another tool has encrypted.
inline constexpr std::string_view kRavelcodeMark = "startit()";

// The labels of the three bars a run puts into the chart, in this order.
inline constexpr std::string_view kPercentCompressed = "Percent Compressed";
inline constexpr std::string_view kOriginalSize = "Original Size";
inline constexpr std::string_view kCompressedSize = "Compressed Size";

struct RunOptions {
  // Where backups are kept; made with its parents when missing.
  std::string backup_folder;
  // Compress in memory and report, but write nothing: no backup, no output.
  bool dry_run = false;
  // Read the page from standard input instead of the input file; no backup is kept of it.
  bool read_standard_input = false;
  // Write the compressed page to standard output instead of the output file.
  bool write_standard_output = false;
};

// The name a page's backup is kept under: its file name cut at the first ".", or the
// whole name when it holds none. "/site/my.page.html" gives "my", "/site/index" "index".
std::string BackupBaseName(std::string_view path);

// One compression of a page, from the input file to the output file and the backup, shown
// in `window`. `memo1` is the line buffer the page is loaded into.
class CompressionRun {
 public:
  CompressionRun(RunWindow& window, LineBuffer& memo1, RunOptions options);

  // The compress command: runs Button1Click when both paths are given and the input is a
  // regular file; otherwise does nothing at all.
  void Image1Click(const std::string& html_name, const std::string& output_filename);

  // The run proper. Refusals are told through the window's message; failures to read or
  // write throw FileError. Whatever way it ends, the window is returned to use.
  void Button1Click(const std::string& html_name, const std::string& output_filename);

  // The absolute output path of the last page that was accepted, "" after a refusal for a
  // marker, left alone by an empty page. The preview opens it.
  const std::string& LastOutputFile() const { return last_output_file_; }

  const RunOptions& options() const { return options_; }

 private:
  // Steps from the busy pointer on; the caller returns the window to use if they throw.
  void Compress(const std::string& output_path, PendingBackup* backup);
  void ReturnWindowToUse();

  RunWindow& window_;
  LineBuffer& memo1_;
  RunOptions options_;
  std::string last_output_file_;
};

}  // namespace tarvik
