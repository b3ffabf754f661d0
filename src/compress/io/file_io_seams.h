#pragma once

// Points of the file layer where a test steers what the system would decide. The programs
// never touch them.

namespace tarvik::seams {

// Makes StagedFile take a hidden name at once, as it does where unnamed files are missing
// (NFS).
void TakeHiddenNamesOnly(bool only);

// Calls `hook` in a thread taking a hidden name, after the name is listed for the signal
// handler and before the file gets it; nullptr for none.
void BeforeNaming(void (*hook)());

// Calls `hook` in a thread that finds the process stopping, before it waits for the end.
void WhenStopped(void (*hook)());

// Makes FlushNewNames fail, as a disk that fails the last flush of a batch does.
void FailNewNames(bool fail);

// What the handler of SIGINT, SIGTERM and SIGHUP does before the signal ends the process.
void StopAndRemoveTemporaries();

}  // namespace tarvik::seams
