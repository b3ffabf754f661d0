/*
 * Turns the paths of a request into page and copy jobs, made one at a time as they are asked for,
 * and adds up their outcomes for a closing line. Next drives it: it goes on with the folder walk
 * in hand or takes the next path, and sends what it finds through Entry or Page. Both claim an
 * output name before they issue a job that writes below the output folder. What cannot become a
 * job is recorded through Skip, with its place among the jobs, rather than thrown. SiteSummary
 * then counts outcomes and skips separately from the jobs' own state.
 */
#include "site_jobs.h"

#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "file_io.h"
#include "value_format.h"

namespace tarvik {

namespace {

// Expects `path` to begin with `folder`, which is cut off by length alone: "site/a/x.htm" below
// "site" gives "a/x.htm". Slashes left in front go too, so the result can be joined to another
// folder.
std::string Relative(const std::string& path, const std::string& folder) {
  std::string rest = path.substr(folder.size());
  while (rest.starts_with('/')) rest.erase(0, 1);
  return rest;
}

// `name` below `folder`, as the user would write it.
std::string Below(std::string folder, const std::string& name) {
  while (folder.size() > 1 && folder.ends_with('/')) folder.pop_back();
  // Only the root still ends in a slash here, and a second one must not be added to it.
  return folder.ends_with('/') ? folder + name : folder + "/" + name;
}

}  // namespace

// Tries the paths in the order given and returns the first clash, with the path as it was typed.
std::optional<FoundClash> FindMirrorClash(const std::string& shown,
                                          const std::vector<std::string>& paths) {
  const std::string tree = RealPath(shown);
  if (tree.empty()) return std::nullopt;
  for (const std::string& path : paths) {
    struct stat st;
    // Standard input has no place in the tree to compare, and a path that fails here is passed
    // over in silence, since Next runs the same stat and records the error.
    if (path == "-" || ::stat(path.c_str(), &st) != 0) continue;
    MirrorSource source{RealPath(path), S_ISDIR(st.st_mode), ""};
    if (source.path.empty() || (!source.folder && !S_ISREG(st.st_mode))) continue;
    // The page's output, once the links on the way to it are followed, as writing it would.
    if (!source.folder) source.output = RealPath(shown + "/" + NameOf(path));
    if (const MirrorClash clash = ClashOfMirror(tree, source); clash != MirrorClash::kNone) {
      return FoundClash{clash, path};
    }
  }
  return std::nullopt;
}

void RaiseOpenFileLimit() {
  if (rlimit limit{}; ::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = std::min<rlim_t>(limit.rlim_max, 1 << 16);
    ::setrlimit(RLIMIT_NOFILE, &limit);
  }
}

// `folders_` is sized from the member because `request` has been moved from by then, so `request_`
// has to be declared before it. An empty slot means that the path has not been walked as a folder.
SiteJobs::SiteJobs(SiteRequest request)
    : request_(std::move(request)), folders_(request_.paths.size()) {}

// Each turn of the loop either takes one entry of the open walk or starts one path, and goes round
// again when that gave no job. Once the paths are used up it returns nullopt, on later calls as
// well.
std::optional<SiteJob> SiteJobs::Next() {
  for (;;) {
    if (walker_) {
      std::optional<SiteEntry> entry;
      try {
        entry = walker_->Next();
      } catch (const FileError& error) {
        Skip(FileAndReason(error), Severity::kError);
        // A walk that fails ends here, and the next path follows. The jobs it gave already stand,
        // and the message about a folder without pages is not added to the error.
        walker_.reset();
        continue;
      }
      if (entry) {
        // Set before Entry has its say, so a page skipped because its output is taken still counts
        // as found.
        found_in_folder_ = true;
        if (std::optional<SiteJob> job = Entry(*entry)) return job;
        continue;
      }
      walker_.reset();
      if (!found_in_folder_) Skip(folder_ + ": no .htm or .html page below it", Severity::kRefused);
    }
    if (next_path_ == request_.paths.size()) return std::nullopt;
    // The index moves on at once, so from here until the next path is taken the current one is
    // `next_path_ - 1`, which Claim relies on.
    const std::string& path = request_.paths[next_path_++];
    if (path == "-") {
      PageSink sink = StandardOutput{};
      if (request_.output_dir) {
        // Standard input takes part in the claims like a page, so a second "-" is skipped instead
        // of writing over the first one's result.
        if (!Claim("stdin.html", path)) continue;
        sink = MirroredOutput{*request_.output_dir + "/stdin.html", *request_.output_dir};
      } else if (request_.output && *request_.output != "-") {
        sink = FileOutput{*request_.output};
      }
      // Replaced after the claim, so a dry run or a check still reports two inputs that share an
      // output.
      if (request_.dry_run || request_.check) sink = NoOutput{};
      ++issued_;
      named_.push_back(true);
      return PageJob{StandardInput{}, std::move(sink), Rules()};
    }
    struct stat st;
    // This stat follows links, so a link to a folder is walked as a folder.
    if (::stat(path.c_str(), &st) != 0) {
      Skip(path + ": " + std::strerror(errno), Severity::kError);
    } else if (S_ISDIR(st.st_mode)) {
      if (request_.output) {
        Skip(path + ": --output takes a page, not a folder", Severity::kError);
        continue;
      }
      // Drops one closing slash but leaves "/" whole: "site/" becomes "site".
      folder_ = path.size() > 1 && path.ends_with('/') ? path.substr(0, path.size() - 1) : path;
      folders_[next_path_ - 1] = folder_;
      found_in_folder_ = false;
      walked_folder_ = true;
      try {
        // If the constructor throws, the optional stays empty and the loop moves on to the next
        // path.
        walker_.emplace(folder_, request_.walk, copies() ? Walk::kEverything : Walk::kPages);
      } catch (const FileError& error) {
        Skip(FileAndReason(error), Severity::kError);
      }
    } else if (!S_ISREG(st.st_mode)) {
      Skip(path + ": Not a regular file", Severity::kError);
    } else if (std::optional<SiteJob> job = Page(path, false)) {
      return job;
    }
  }
}

// Answers for the oldest page job not yet asked about: true if it was named in the request, false
// if a walk found it. Call it once for each PageJob, in the order issued, and not for a CopyJob,
// which adds no entry; the queue must not be empty.
bool SiteJobs::TakeNamed() {
  const bool named = named_.front();
  named_.pop_front();
  return named;
}

bool SiteJobs::copies() const {
  return request_.output_dir && !request_.pages_only && !request_.dry_run && !request_.check;
}

// The copy at the end dereferences `output_dir`, so files and links may reach it only from a walk
// of everything, which Next starts only when copies() holds.
std::optional<SiteJob> SiteJobs::Entry(const SiteEntry& entry) {
  switch (entry.kind) {
    case EntryKind::kPage:
      return Page(entry.path, true);
    case EntryKind::kFile:
    case EntryKind::kLink:
      break;
    case EntryKind::kOther:
      Skip(entry.path + ": not copied: no regular file, link or folder", Severity::kWarning);
      return std::nullopt;
  }
  std::string name = Relative(entry.path, folder_);
  if (!Claim(name, entry.path)) return std::nullopt;
  ++issued_;
  return CopyJob{entry.path, {*request_.output_dir + "/" + std::move(name), *request_.output_dir}};
}

std::optional<SiteJob> SiteJobs::Page(const std::string& page, bool in_folder) {
  // Without an output the page is its own target. The assignments that follow go from weakest to
  // strongest: an output folder overrides `output`, and a dry run or a check overrides both.
  PageSink sink = FileOutput{request_.output.value_or(page)};
  if (request_.output == "-") sink = StandardOutput{};
  if (request_.output_dir) {
    // A page from a walk keeps its path below the folder, while one named directly keeps just its
    // file name, so "a/x.htm" and "b/x.htm" both claim "x.htm" and the second is skipped.
    std::string name = in_folder ? Relative(page, folder_) : NameOf(page);
    if (!Claim(name, page)) return std::nullopt;
    sink = MirroredOutput{*request_.output_dir + "/" + std::move(name), *request_.output_dir,
                          !request_.pages_only};
  }
  if (request_.dry_run || request_.check) sink = NoOutput{};
  ++issued_;
  named_.push_back(!in_folder);
  return PageJob{FilePage{page}, std::move(sink), Rules()};
}

// Whether the page `shown`, of the current path, may have the output `name` below the
// output folder. A second page with the same output would replace the first one's result,
// so it is not run. The outputs all lie in the one folder and their names there hold no "."
// or "..", so the names alone tell them apart; the first page's path is put together again
// from its path rather than kept for every page of a site.
bool SiteJobs::Claim(const std::string& name, const std::string& shown) {
  // The claim holds the index of the path it came from; an existing claim is left untouched.
  const auto [claimed, fresh] = claims_.try_emplace(name, next_path_ - 1);
  if (fresh) return true;
  const std::string& folder = folders_[claimed->second];
  // With folder "site" and name "a/x.htm" this gives "site/a/x.htm"; a path that was no folder is
  // itself the first page.
  const std::string first = folder.empty() ? request_.paths[claimed->second] : Below(folder, name);
  Skip(shown + ": its output " + Below(*request_.output_dir, name) + " is already that of " + first,
       Severity::kError);
  return false;
}

PageRules SiteJobs::Rules() const {
  // The usual rules are asked for; a check and a strict run are about what they change.
  const bool usual = request_.plain || request_.strict || request_.check;
  // Quiet runs tell no warning, so they skip looking for them, unless the answer decides
  // what happens to the page.
  return {usual ? tarvik::Rules::kDefault : tarvik::Rules::kCareful,
          request_.strict && !request_.check, !request_.quiet || request_.check || request_.json,
          request_.check};
}

void SiteJobs::Skip(std::string message, Severity severity) {
  // `issued_` is the number of jobs handed out so far, so a message stored with 3 belongs between
  // the third job and the fourth.
  skipped_.push_back({issued_, std::move(message), severity});
}

std::string PercentText(double percent) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f", percent);
  return text;
}

// Copies and pages share `current` and `failed`, but `pages` leaves out copies and pages that are
// up to date. `warned` overlaps the other counts, as a page with warnings is also counted by its
// result.
void SiteSummary::Add(const SiteJob& job, const RunOutcome& outcome) {
  ++jobs;
  if (std::holds_alternative<CopyJob>(job)) {
    if (outcome.status == RunStatus::kCopied) {
      ++copied;
    } else if (outcome.status == RunStatus::kUpToDate) {
      ++current;
    } else {
      ++failed;
    }
    return;
  }
  if (outcome.status == RunStatus::kUpToDate) {
    ++current;
    return;
  }
  ++pages;
  if (!outcome.warnings.empty()) ++warned;
  if (outcome.AlreadyCompressed()) {
    ++already;
    return;
  }
  switch (outcome.status) {
    case RunStatus::kCompressed:
      ++compressed;
      // Sizes are added for compressed pages alone, so the percentage saved is not diluted by
      // pages that were refused or failed.
      original += outcome.original_size;
      result += outcome.compressed_size;
      break;
    case RunStatus::kCancelled:
      // A page whose run was stopped before it began has no message.
      if (outcome.message.empty()) {
        ++cancelled;
        break;
      }
      [[fallthrough]];
    case RunStatus::kEmpty:
    case RunStatus::kRefused:
      // The message, not the status, tells a page held back for its warnings from one refused, and
      // this includes a cancelled page that has a message.
      ++(outcome.message == kChangesWhatItShows ? held_back : refused);
      break;
    case RunStatus::kFailed:
      ++failed;
      break;
    case RunStatus::kChecked:
    case RunStatus::kCopied:
    case RunStatus::kUpToDate:
      break;
  }
}

void SiteSummary::Add(const SiteJobs::Skipped& skipped) {
  // Warnings and refusals leave the counts alone, and a skip never adds to `jobs` or `pages`.
  if (skipped.severity == SiteJobs::Severity::kError) ++failed;
}

// Refused, held back and cancelled pages count in `pages` but not in `already`, so the two being
// equal rules them out, and the short forms can return without the list of counts below.
std::string SiteSummary::Line(bool check) const {
  const auto count = [](std::size_t n) { return FormatValue(static_cast<double>(n), 0); };
  std::string line = count(pages) + (pages == 1 ? " page" : " pages");
  if (check) {
    line += " checked, " + count(warned) + " with warnings";
  } else if (already == pages && copied == 0 && failed == 0 && current == 0) {
    return line + (pages == 1 ? ", compressed already" : ", all compressed already");
  } else if (pages == already && copied == 0 && failed == 0) {
    // A mirrored tree run again where nothing changed.
    line = count(current + already) + " up to date";
    // Pages compressed already are part of the total: 7 current and 2 already compressed read as 9
    // up to date, 2 of them compressed already.
    return already > 0 ? line + ", " + count(already) + " of them compressed already" : line;
  } else {
    line += ": " + count(compressed) + " compressed, " +
            FormatValue(static_cast<double>(original), 0) + " -> " +
            FormatValue(static_cast<double>(result), 0) + " bytes (" +
            PercentText(PercentSaved(original, result)) + "% saved)";
  }
  if (already > 0) line += ", " + count(already) + " already compressed";
  if (held_back > 0) line += ", " + count(held_back) + " not compressed for their warnings";
  if (refused > 0) line += ", " + count(refused) + " refused";
  if (cancelled > 0) line += ", " + count(cancelled) + " cancelled";
  if (copied > 0) line += ", " + count(copied) + (copied == 1 ? " file copied" : " files copied");
  if (current > 0) line += ", " + count(current) + " up to date";
  if (failed > 0) line += ", " + count(failed) + " failed";
  return line;
}

}  // namespace tarvik
