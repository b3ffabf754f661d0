#include "compression_run.h"

#include <cstdint>
#include <exception>
#include <optional>

#include "file_io.h"
#include "line_compressor.h"

namespace tarvik {

namespace {

// A bar's position x / divisor for a growing x, worked out only when it changes, so that
// a page of millions of lines costs a few hundred divisions and window calls. A divisor
// of 0 never moves the bar.
class BarSteps {
 public:
  explicit BarSteps(std::uint64_t divisor) : divisor_(divisor) {}

  // Whether the position for x differs from the last one given; position() then has it.
  bool Advance(std::uint64_t x) {
    if (divisor_ == 0 || x < next_) return false;
    position_ = x / divisor_;
    next_ = (position_ + 1) * divisor_;
    return true;
  }
  std::int64_t position() const { return static_cast<std::int64_t>(position_); }

 private:
  std::uint64_t divisor_;
  std::uint64_t next_ = 0;
  std::uint64_t position_ = 0;
};

bool OpensWithUtf16Mark(std::string_view bytes) {
  return bytes.starts_with("\xFF\xFE") || bytes.starts_with("\xFE\xFF");
}

}  // namespace

std::string BackupBaseName(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  return std::string(name.substr(0, name.find('.')));
}

CompressionRun::CompressionRun(RunWindow& window, LineBuffer& memo1, RunOptions options)
    : window_(window), memo1_(memo1), options_(std::move(options)) {}

void CompressionRun::Image1Click(const std::string& html_name, const std::string& output_filename) {
  if (html_name.empty() || output_filename.empty() || !IsRegularFile(html_name)) return;
  Button1Click(html_name, output_filename);
}

void CompressionRun::Button1Click(const std::string& html_name,
                                  const std::string& output_filename) {
  memo1_.Clear();
  // The backup is copied from the page's file while the page is read, checked and
  // compressed; a page that is refused drops it unseen.
  std::optional<PendingBackup> backup;
  if (!options_.dry_run && !options_.read_standard_input) {
    backup.emplace(options_.backup_folder, BackupBaseName(html_name), html_name);
  }
  if (options_.read_standard_input) {
    memo1_.LoadDescriptor(0, "standard input");
  } else {
    memo1_.LoadFile(html_name);
  }
  if (memo1_.Count() == 0) {
    window_.ShowMessage(std::string(kNothingToCompress));
    return;
  }
  last_output_file_ =
      options_.write_standard_output ? output_filename : AbsolutePath(output_filename);

  std::string_view refusal;
  if (OpensWithUtf16Mark(memo1_.Bytes())) {
    refusal = kUtf16;
  } else if (memo1_.Contains(kRavelcodeMark)) {
    refusal = kRavelcoded;
  } else if (memo1_.Contains(kMarker)) {
    refusal = kAlreadyCompressed;
  }
  if (!refusal.empty()) {
    last_output_file_.clear();
    memo1_.Clear();
    window_.ShowMessage(std::string(refusal));
    return;
  }

  try {
    Compress(last_output_file_, backup.has_value() ? &*backup : nullptr);
  } catch (...) {
    ReturnWindowToUse();
    throw;
  }
}

void CompressionRun::Compress(const std::string& output_path, PendingBackup* backup) {
  window_.SetBusyPointer(true);
  if (backup != nullptr) backup->Keep(memo1_.Bytes());

  const std::uint64_t original_size = memo1_.Bytes().size();
  window_.ShowSheet(Sheet::TabSheet2);
  window_.SetWindowEnabled(false);

  BarSteps total(original_size / 100);
  BarSteps lines(memo1_.Count() / 100);
  const std::string_view text =
      CompressLines(memo1_, [&](std::size_t i, std::string_view text_so_far) {
        if (!text_so_far.empty() && total.Advance(text_so_far.size())) {
          window_.SetProgress(Bar::ProgressBar1, total.position());
        }
        if (lines.Advance(i)) window_.SetProgress(Bar::ProgressBar2, lines.position());
      });
  for (int position = 1; position <= 100; ++position) {
    window_.SetProgress(Bar::ProgressBar3, position);
  }

  // The page's mark stays in front of the marker, so the page reads as it did.
  const std::string_view mark = memo1_.Mark();
  if (!options_.dry_run && options_.write_standard_output) {
    WriteDescriptor(1, mark, "standard output");
    WriteDescriptor(1, text, "standard output");
  } else if (!options_.dry_run) {
    // The output is written and flushed beside its target while the disk takes the backup,
    // but it replaces the target only once the backup is safe on disk. A failing backup is
    // the first thing to tell.
    std::optional<Replacement> output;
    std::exception_ptr output_error;
    try {
      output.emplace(PrepareReplacement(output_path, {mark, text}));
    } catch (const FileError&) {
      output_error = std::current_exception();
    }
    if (backup != nullptr) backup->Finish();
    if (output_error) std::rethrow_exception(output_error);
    output->Commit();
  }

  const std::uint64_t compressed_size = mark.size() + text.size();
  window_.ClearChart();
  window_.AddBar(std::string(kPercentCompressed), BarColour::Red,
                 (static_cast<double>(original_size) - static_cast<double>(compressed_size)) /
                     static_cast<double>(original_size) * 100.0);
  window_.AddBar(std::string(kOriginalSize), BarColour::Blue, static_cast<double>(original_size));
  window_.AddBar(std::string(kCompressedSize), BarColour::Yellow,
                 static_cast<double>(compressed_size));

  window_.ShowSheet(Sheet::TabSheet3);
  window_.ProcessPendingEvents();
  ReturnWindowToUse();
}

void CompressionRun::ReturnWindowToUse() {
  window_.SetBusyPointer(false);
  memo1_.Clear();
  window_.SetProgress(Bar::ProgressBar1, 0);
  window_.SetProgress(Bar::ProgressBar2, 0);
  window_.SetProgress(Bar::ProgressBar3, 0);
  window_.SetWindowEnabled(true);
}

}  // namespace tarvik
