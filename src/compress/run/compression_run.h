#pragma once

#include <optional>
#include <string>
#include <vector>

#include "backup.h"
#include "line_buffer.h"
#include "page_analysis.h"
#include "page_run.h"
#include "worker_pool.h"

namespace tarvik {

struct RunOptions {
  // Where backups are kept; made with its parents when missing.
  std::string backup_folder;
  // Keep what the output replaces (see FileOutput), as the window does.
  bool keep_replaced = false;
  // The threads a page is worked on with at most; 0 for as many as the machine runs.
  unsigned threads = 0;
};

// The window's run of one page, from the file it names to the output it names, and what it
// leaves for the preview. It shows nothing itself: its steps report progress through a
// RunControl and end with a RunOutcome, refusals included, for the window to show.
class CompressionRun {
 public:
  CompressionRun(LineBuffer& memo1, RunOptions options);

  // Read and Finish at once, by the rules last set (SetCareful), for a run that asks nobody
  // about the page's warnings. Throws FileError; the page is then as it was.
  RunOutcome Run(const std::string& html_name, const std::string& output_filename,
                 const RunControl& control = {});

  // The run in two steps, each of which may run on a thread of its own, one after the
  // other, so that a window stays responsive and asks about the page's warnings before
  // anything is written.
  // Read loads and checks the page. It returns the outcome of a page that ends there
  // (empty, refused, stopped through `control`), or nothing when Finish may go on, with
  // warnings() holding what the default rules would change. Throws FileError.
  std::optional<RunOutcome> Read(const std::string& html_name, const std::string& output_filename,
                                 const RunControl& control);
  const std::vector<PageWarning>& warnings() const;
  // Compresses the page that Read took by `rules`, keeps its backup and puts the result in
  // place; see RunControl for how a stop ends it. Throws FileError; the page is then as it
  // was.
  RunOutcome Finish(Rules rules, const RunControl& control);
  // Lets go of the page that Read took, when its run is not to go on.
  void Drop();

  // The absolute output path of the last page that was accepted, "" after a refusal for a
  // marker, left alone by an empty page. The preview opens it.
  const std::string& LastOutputFile() const { return last_output_file_; }

  const RunOptions& options() const { return options_; }

  // Compresses every later page by the careful rules, or by the default ones.
  void SetCareful(bool careful) { rules_.rules = careful ? Rules::kCareful : Rules::kDefault; }

 private:
  // The page between Read and Finish.
  struct Pending {
    PageRun page;
    std::string html_name;
    std::string output_filename;
  };
  // What a run whose page was loaded leaves for the preview when it fails.
  void RememberAfterFailure(bool loaded, const std::string& output);
  // Flushes and puts in place the result of a page that `outcome` says was compressed.
  void PutInPlace(PageRun& page, const RunOutcome& outcome);

  PageRules rules_;
  LineBuffer& memo1_;
  RunOptions options_;
  WorkerPool pool_;
  BackupFolder backups_;
  std::string last_output_file_;
  std::optional<Pending> pending_;
};

}  // namespace tarvik
