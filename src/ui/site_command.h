#pragma once

// What the window decides and does for a whole site and for the backups within reach, kept
// apart from its widgets so that it can be tested as plain code: the search for warnings
// before anything is written, the run itself (the engine's SiteJobs and RunPages, as qor
// takes them), putting back what the last run changed, and the backups of a page or folder.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "compress.h"

namespace tarvik {

// A page that has warnings, with the first of them.
struct WarnedPage {
  std::string page;
  PageWarning first;
};

// What the search of a site's pages for warnings found.
struct SiteSearch {
  std::size_t pages = 0;
  std::uint64_t bytes = 0;
  // The pages that have each kind of warning, in the kinds' order; kinds no page has are
  // left out.
  std::vector<std::pair<WarningKind, std::size_t>> kinds;
  std::vector<WarnedPage> warned;
  // Messages of pages that could not be searched, and of paths that gave none.
  std::vector<std::string> failures;
  bool stopped = false;
};

// Searches every page below `folder`, as qor --check does, writing nothing.
SiteSearch SearchSite(const std::string& folder, unsigned threads, SiteProgress* progress,
                      std::stop_token stop);

// The question of the "QOR" box for a site whose search found `search`: how many of its
// pages each kind of warning would change.
std::string SiteQuestion(const SiteSearch& search);

// The jobs a request gives and the bytes of their pages and files as they are now, for a
// display of how far a run has come.
struct SiteTotals {
  std::size_t jobs = 0;
  std::size_t pages = 0;  // of the jobs
  std::uint64_t bytes = 0;
};
SiteTotals CountJobs(const SiteRequest& request);

// A file that a run replaced, and the backup it kept of what the file held.
struct ReplacedFile {
  std::string path;
  std::string backup;
};

// What a run over a site did.
struct SiteResult {
  SiteSummary summary;
  std::vector<WarnedPage> warned;  // as the run's rules found them
  std::vector<std::string> failures;
  std::vector<ReplacedFile> replaced;
  bool stopped = false;
};

// Runs `request` as qor does, with backups in `backup_folder` as qor keeps them.
SiteResult RunSite(const SiteRequest& request, const std::string& backup_folder, unsigned threads,
                   SiteProgress* progress, std::stop_token stop);

// What the window says of a run over a site that was stopped: "Cancelled: 12 of the 200 pages
// compressed; every other page is as it was."
std::string CancelledText(std::size_t compressed, std::size_t pages);

// Why writing the mirrored tree `output` for the site `folder` cannot be, as the window says
// it, or "" when it may be written. Inside, around or equal to the site it would write over
// or among the pages it reads.
std::string OutputFolderProblem(const std::string& folder, const std::string& output);

// What putting files back did.
struct PutBackResult {
  std::size_t restored = 0;
  std::size_t unchanged = 0;
  std::vector<std::string> failures;
};

// Puts each of `files` back from the backup a run kept of it, through the engine's restore,
// keeping a backup of what it holds now in `backup_folder`, named as `naming` names them.
PutBackResult PutBack(const std::string& backup_folder, BackupFolder::Naming naming,
                      const std::vector<ReplacedFile>& files, unsigned threads);

// What the window says once it put back `what` ("the page \"/site/a.htm\"", "the 200 pages
// of \"/site\"") with `result`.
std::string PutBackText(const std::string& what, const PutBackResult& result);

// A backup as a list shows it.
struct ListedBackup {
  BackupRecord record;
  std::string path;  // the file that holds it now, "" when it is gone
};

// The backups in `backup_folder` of the page `path`, or of the pages below it when it is a
// folder, oldest first; `warnings` gets the index's damaged lines. Throws FileError.
std::vector<ListedBackup> ListBackups(const std::string& backup_folder, const std::string& path,
                                      std::vector<std::string>& warnings);

// Puts `backup`, one of ListBackups', back to its page, keeping what the page holds now.
RestoreOutcome RestoreBackup(const std::string& backup_folder, const ListedBackup& backup);

}  // namespace tarvik
