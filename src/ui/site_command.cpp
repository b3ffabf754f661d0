/*
 * Runs site-wide jobs and turns their results into data and sentences for display. SearchSite and
 * RunSite both go through RunRequest, which feeds jobs to RunPages and passes each outcome to a
 * callback that adds it to the result. SiteQuestion, CancelledText and PutBackText only build text
 * from such results. The replaced files that RunSite lists are what PutBack takes. PutBack and
 * RestoreBackup pick records out of a BackupIndex and hand pointers to them to RestorePages, so
 * folder and index stay in scope until that call returns.
 */
#include "site_command.h"

#include <sys/stat.h>

#include <algorithm>
#include <map>

namespace tarvik {

namespace {

// The singular is used for exactly 1, so 0 gives the plural: 1 gives "1 page", 1200 gives "1,200
// pages". Callers may put punctuation into the words, as SiteQuestion does with "pages: ".
std::string Count(std::size_t count, const char* one, const char* many) {
  return FormatValue(static_cast<double>(count), 0) + " " + (count == 1 ? one : many);
}

// What a kind of warning changes on the pages that have it, in the words of the box.
std::string KindOnPages(WarningKind kind) {
  // SiteQuestion merges kinds by comparing these texts, so the four preformatted kinds share a
  // line only while they return the same string.
  switch (kind) {
    case WarningKind::kPre:
    case WarningKind::kXmp:
    case WarningKind::kListing:
    case WarningKind::kPlaintext:
      return "preformatted blocks would show as one line";
    case WarningKind::kTextarea:
      return "text boxes (<textarea>) would lose the line breaks of their text";
    case WarningKind::kScript:
      return "scripts would stop working once their lines are joined";
    case WarningKind::kTab:
      return "tabs between two characters would run them together";
    case WarningKind::kServerSideInclude:
      return "server-side includes (<!--#include ...-->) would be removed";
    default:
      // Kinds the box has no words of its own for.
      return "other parts would change how they show";
  }
}

// Every job of a run over the site, told of in order, with the paths that gave none.
template <typename Done>
void RunRequest(const SiteRequest& request, BackupFolder& backups, unsigned threads,
                SiteProgress* progress, std::stop_token stop, std::vector<std::string>& failures,
                Done&& done) {
  // Paths skipped with mere warning severity are dropped here; the rest go into the same list that
  // `done` may add to.
  SiteJobs jobs(request);
  const auto skipped = [&](const SiteJobs::Skipped& skip) {
    if (skip.severity != SiteJobs::Severity::kWarning) failures.push_back(skip.message);
  };
  std::size_t told = 0;
  RunPages([&] { return jobs.Next(); }, backups, threads,
           [&](const SiteJob& job, const RunOutcome& outcome) {
             // `told` is the index of the job being reported, 0 for the first. Taking the skipped
             // paths that came before it ahead of calling `done` keeps the failures in the order
             // of the site: a path skipped between jobs 4 and 5 is listed before a failure of job
             // 5.
             jobs.TakeSkippedBefore(told++, skipped);
             done(job, outcome);
           },
           progress, stop);
  // The largest size_t stands for "before any job", which collects the paths skipped after the
  // last job told of, or all of them when no job was.
  jobs.TakeSkippedBefore(static_cast<std::size_t>(-1), skipped);
}

// Gives the source for a copy and the path for a page read from a file. A page from another kind
// of source has no path and gives "".
std::string PageOf(const SiteJob& job) {
  const auto* page = std::get_if<PageJob>(&job);
  if (page == nullptr) return std::get<CopyJob>(job).source;
  const auto* file = std::get_if<FilePage>(&page->source);
  return file != nullptr ? file->path : "";
}

}  // namespace

SiteSearch SearchSite(const std::string& folder, unsigned threads, SiteProgress* progress,
                      std::stop_token stop) {
  SiteRequest request;
  request.paths = {folder};
  request.check = true;
  SiteSearch search;
  std::map<WarningKind, std::size_t> kinds;
  // RunPages takes a backup folder whatever the request; with `check` set, this one is there only
  // to fill that place.
  BackupFolder unused(DefaultBackupFolder(), BackupFolder::Naming::kRunFolder);
  RunRequest(request, unused, threads, progress, stop, search.failures,
             [&](const SiteJob& job, const RunOutcome& outcome) {
               // A page the stop left unsearched is one of the site's all the same.
               ++search.pages;
               if (outcome.status == RunStatus::kCancelled) {
                 search.stopped = true;
                 return;
               }
               // Bytes are added before the failure test, so a failed page adds the size its
               // outcome reports, while a cancelled one has returned already and adds none.
               search.bytes += outcome.original_size;
               if (outcome.status == RunStatus::kFailed) {
                 search.failures.push_back(outcome.message);
                 return;
               }
               if (outcome.warnings.empty()) return;
               search.warned.push_back({PageOf(job), outcome.warnings.front()});
               // A page counts once for each kind, however many of it it has.
               std::vector<WarningKind> seen;
               // A page with three tab warnings and one script warning adds 1 to each of the two
               // kinds, not 3 and 1. The map sorts by kind, which gives `kinds` its order.
               for (const PageWarning& warning : outcome.warnings) {
                 if (std::find(seen.begin(), seen.end(), warning.kind) != seen.end()) continue;
                 seen.push_back(warning.kind);
                 ++kinds[warning.kind];
               }
             });
  // A stop may come without any outcome being marked cancelled, so the token itself is asked too.
  search.stopped = search.stopped || stop.stop_requested();
  search.kinds.assign(kinds.begin(), kinds.end());
  return search;
}

std::string SiteQuestion(const SiteSearch& search) {
  std::string text = "Joining the lines of " +
                     FormatValue(static_cast<double>(search.warned.size()), 0) + " of the " +
                     Count(search.pages, "page", "pages") + " in this folder would change what " +
                     (search.warned.size() == 1 ? "it shows" : "they show") + ":\n\n";
  // Kinds that read alike, as the preformatted ones, are one line with the pages of both.
  std::vector<std::pair<std::string, std::size_t>> lines;
  for (const auto& [kind, pages] : search.kinds) {
    const std::string words = KindOnPages(kind);
    // Searching a vector, not a map keyed by the text, keeps the lines in the order in which their
    // first kind came.
    auto line = std::find_if(lines.begin(), lines.end(),
                             [&](const auto& known) { return known.first == words; });
    if (line == lines.end()) {
      lines.emplace_back(words, pages);
    } else {
      line->second += pages;
    }
  }
  for (const auto& [words, pages] : lines) {
    text += "\u2022 " + Count(pages, "page: ", "pages: ") + words + "\n";
  }
  return text + "\nCompress them anyway, keep these parts as they are, or cancel?";
}

// Walks a job list of its own to the end without running anything, so a later run of the same
// request starts from its first job.
SiteTotals CountJobs(const SiteRequest& request) {
  SiteTotals totals;
  SiteJobs jobs(request);
  while (const std::optional<SiteJob> job = jobs.Next()) {
    ++totals.jobs;
    if (std::holds_alternative<PageJob>(*job)) ++totals.pages;
    struct stat st;
    // lstat does not follow links, so a symbolic link counts as a job but adds no bytes. The same
    // holds for a page without a path, since lstat fails on "".
    if (::lstat(PageOf(*job).c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
      totals.bytes += static_cast<std::uint64_t>(st.st_size);
    }
  }
  return totals;
}

SiteResult RunSite(const SiteRequest& request, const std::string& backup_folder, unsigned threads,
                   SiteProgress* progress, std::stop_token stop) {
  SiteResult result;
  BackupFolder backups(backup_folder, BackupFolder::Naming::kRunFolder);
  RunRequest(request, backups, threads, progress, stop, result.failures,
             [&](const SiteJob& job, const RunOutcome& outcome) {
               result.summary.Add(job, outcome);
               // A cancelled outcome that carries a message does not mark the run as stopped;
               // unlike SearchSite, the stop token is not asked here.
               if (outcome.status == RunStatus::kCancelled && outcome.message.empty()) {
                 result.stopped = true;
               }
               if (outcome.status == RunStatus::kFailed) result.failures.push_back(outcome.message);
               if (!outcome.warnings.empty()) {
                 result.warned.push_back({PageOf(job), outcome.warnings.front()});
               }
               // The order of the tests matters: std::get throws for a CopyJob, so it is reached
               // only for a compressed outcome with a backup. Output that goes anywhere but to a
               // FileOutput is not listed as replaced.
               if (outcome.status == RunStatus::kCompressed && !outcome.backup_path.empty() &&
                   std::holds_alternative<FileOutput>(std::get<PageJob>(job).sink)) {
                 result.replaced.push_back({outcome.output_path, outcome.backup_path});
               }
             });
  return result;
}

std::string CancelledText(std::size_t compressed, std::size_t pages) {
  return "Cancelled: " + FormatValue(static_cast<double>(compressed), 0) + " of the " +
         Count(pages, "page", "pages") + " compressed; every other page is as it was.";
}

std::string OutputFolderProblem(const std::string& folder, const std::string& output) {
  const std::optional<FoundClash> found = FindMirrorClash(output, {folder});
  if (!found) return "";
  const std::string named = "The output folder \"" + output + "\" ";
  switch (found->clash) {
    case MirrorClash::kNone:
    // Both values leave the switch and end in "", the answer that means there is no objection.
    case MirrorClash::kOutputIsSource:
      break;
    case MirrorClash::kTreeIsSource:
      return named + "is the folder \"" + folder + "\" itself.\nTo compress its pages in place, " +
             "give the folder as its own output.";
    case MirrorClash::kTreeInSource:
      return named + "lies inside the folder \"" + folder +
             "\": its results would be read as pages.\nChoose a folder outside it.";
    case MirrorClash::kSourceInTree:
      return named + "holds the folder \"" + folder +
             "\": its results would land among its pages.\nChoose a folder outside it.";
  }
  return "";
}

PutBackResult PutBack(const std::string& backup_folder, BackupFolder::Naming naming,
                      const std::vector<ReplacedFile>& files, unsigned threads) {
  PutBackResult result;
  BackupFolder folder(backup_folder, naming);
  std::vector<std::string> warnings;
  const BackupIndex index(folder, warnings);
  std::vector<PageToRestore> pages;
  for (const ReplacedFile& file : files) {
    const std::string page = PagePath(file.path);
    const std::vector<const BackupRecord*> records = index.Of(page);
    // The backup the run kept; its newest when the index names it otherwise.
    const BackupRecord* chosen = records.empty() ? nullptr : records.back();
    for (const BackupRecord* record : records) {
      // Compares plain text: with the folder at "/b" and the record's file "x/a.htm", only the
      // backup "/b/x/a.htm" matches. The same file spelled another way does not, and the newest
      // record stays chosen.
      if (folder.path() + "/" + record->file == file.backup) chosen = record;
    }
    // A file without a record becomes a failure of its own and the others are still restored.
    if (chosen == nullptr) {
      result.failures.push_back(file.path + ": no backup in \"" + folder.path() + "\"");
      continue;
    }
    pages.push_back({page, chosen});
  }
  RestorePages(folder, index, pages, threads, [&](const RestoreOutcome& outcome) {
    switch (outcome.status) {
      case RestoreStatus::kRestored:
        ++result.restored;
        break;
      case RestoreStatus::kUnchanged:
        ++result.unchanged;
        break;
      case RestoreStatus::kFailed:
        result.failures.push_back(outcome.message);
        break;
    }
  });
  return result;
}

std::string PutBackText(const std::string& what, const PutBackResult& result) {
  std::string text;
  if (result.failures.empty()) {
    // Files found unchanged count as put back, here and in the number below, because they hold
    // what they held before.
    const bool one = result.restored + result.unchanged == 1;
    text = "Put back " + what + " as " + (one ? "it was" : "they were") +
           " before the compression, from " + (one ? "its backup." : "their backups.");
  } else {
    // With 195 restored, 3 unchanged and 2 failures, this reads "Put back 198 of the 200 pages of
    // "/site"; 2 files could not be put back:", followed by the first failure's message alone.
    text = "Put back " + FormatValue(static_cast<double>(result.restored + result.unchanged), 0) +
           " of " + what + "; " + Count(result.failures.size(), "file", "files") +
           " could not be put back:\n" + result.failures.front();
  }
  if (result.unchanged > 0) {
    text += '\n';
    text += Count(result.unchanged, "file was", "files were") + " as before already.";
  }
  return text + "\nWhat was there is kept as a backup in turn.";
}

std::vector<ListedBackup> ListBackups(const std::string& backup_folder, const std::string& path,
                                      std::vector<std::string>& warnings) {
  const BackupFolder folder(backup_folder);
  const BackupIndex index(folder, warnings);
  std::vector<std::string> pages;
  struct stat st;
  // When nothing exists at `path`, stat fails and the path is looked up as a single page, so the
  // backups of a deleted page can still be listed.
  if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    pages = index.PagesBelow(PagePath(path));
  } else {
    pages = {PagePath(path)};
  }
  std::vector<const BackupRecord*> records;
  for (const std::string& page : pages) {
    const std::vector<const BackupRecord*> of = index.Of(page);
    records.insert(records.end(), of.begin(), of.end());
  }
  const std::vector<LocatedBackup> located = LocateBackups(folder, index, records, CoreCount());
  std::vector<ListedBackup> listed;
  // `located` is matched to `records` by position, so neither may be reordered before this loop.
  // The records are copied because the index they come from ends with this function.
  for (std::size_t i = 0; i < records.size(); ++i) listed.push_back({*records[i], located[i].path});
  // A stable sort leaves backups of equal time in the order in which the index gave them.
  std::stable_sort(listed.begin(), listed.end(), [](const ListedBackup& a, const ListedBackup& b) {
    return a.record.time < b.record.time;
  });
  return listed;
}

RestoreOutcome RestoreBackup(const std::string& backup_folder, const ListedBackup& backup) {
  BackupFolder folder(backup_folder);
  std::vector<std::string> warnings;
  const BackupIndex index(folder, warnings);
  const BackupRecord* chosen = nullptr;
  // The listed backup is a copy from an earlier index, while RestorePages needs a pointer into
  // this one, so the equal record is looked up afresh. If several are equal, the last is taken.
  for (const BackupRecord* record : index.Of(backup.record.page)) {
    if (*record == backup.record) chosen = record;
  }
  RestoreOutcome told;
  if (chosen == nullptr) {
    told.page = backup.record.page;
    told.message =
        backup.record.page + ": its backup is no longer listed in \"" + folder.path() + "\"";
    return told;
  }
  // With a single page, the callback's outcome is the whole answer, so it replaces `told`
  // outright.
  RestorePages(folder, index, {{backup.record.page, chosen}}, 1,
               [&](const RestoreOutcome& outcome) { told = outcome; });
  return told;
}

}  // namespace tarvik
