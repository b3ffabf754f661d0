#include "compression_run.h"

#include <stdexcept>
#include <utility>

#include "file_io.h"

namespace tarvik {

CompressionRun::CompressionRun(LineBuffer& memo1, RunOptions options)
    : memo1_(memo1),
      options_(std::move(options)),
      pool_(options_.threads != 0 ? options_.threads : CoreCount()),
      backups_(options_.backup_folder) {}

void CompressionRun::PutInPlace(PageRun& page, const RunOutcome& outcome) {
  if (outcome.status != RunStatus::kCompressed) return;
  last_output_file_ = outcome.output_path;
  page.Flush();
  if (const std::string folder = page.Commit(); !folder.empty()) FlushFolder(folder);
}

RunOutcome CompressionRun::Run(const std::string& html_name, const std::string& output_filename,
                               const RunControl& control) {
  pending_.reset();
  PageRun page(&backups_, pool_);
  RunOutcome outcome;
  try {
    outcome = page.Prepare(FilePage{html_name}, FileOutput{output_filename, options_.keep_replaced},
                           memo1_, rules_, control);
    PutInPlace(page, outcome);
  } catch (...) {
    RememberAfterFailure(page.loaded(), output_filename);
    memo1_.Clear();
    page.AbandonAfterFailure();
    throw;
  }
  if (outcome.status == RunStatus::kRefused) last_output_file_.clear();
  return outcome;
}

void CompressionRun::RememberAfterFailure(bool loaded, const std::string& output) {
  if (loaded) last_output_file_ = output.empty() ? output : AbsolutePath(output);
}

std::optional<RunOutcome> CompressionRun::Read(const std::string& html_name,
                                               const std::string& output_filename,
                                               const RunControl& control) {
  pending_.reset();
  Pending pending{PageRun(&backups_, pool_), html_name, output_filename};
  std::optional<RunOutcome> ended;
  try {
    ended = pending.page.Read(FilePage{html_name}, memo1_, rules_, control);
  } catch (...) {
    RememberAfterFailure(pending.page.loaded(), output_filename);
    throw;
  }
  if (!ended) {
    pending_.emplace(std::move(pending));
  } else if (ended->status == RunStatus::kRefused) {
    last_output_file_.clear();
  }
  return ended;
}

const std::vector<PageWarning>& CompressionRun::warnings() const {
  static const std::vector<PageWarning> none;
  return pending_ ? pending_->page.warnings() : none;
}

RunOutcome CompressionRun::Finish(Rules rules, const RunControl& control) {
  if (!pending_) throw std::logic_error("CompressionRun::Finish without a page read");
  Pending pending = std::move(*pending_);
  pending_.reset();
  PageRules page_rules = rules_;
  page_rules.rules = rules;
  RunOutcome outcome;
  try {
    outcome = pending.page.Compress(FilePage{pending.html_name},
                                    FileOutput{pending.output_filename, options_.keep_replaced},
                                    memo1_, page_rules, control);
    PutInPlace(pending.page, outcome);
  } catch (...) {
    RememberAfterFailure(true, pending.output_filename);
    memo1_.Clear();
    pending.page.AbandonAfterFailure();
    throw;
  }
  return outcome;
}

void CompressionRun::Drop() {
  pending_.reset();
  memo1_.Clear();
}

}  // namespace tarvik
