#pragma once

// Points of the file layer where a test steers what the system would decide. The programs
// never touch them.

namespace tarvik::seams {

// Makes StagedFile take a hidden name at once, as it does where unnamed files are missing
// (NFS).
void TakeHiddenNamesOnly(bool only);

}  // namespace tarvik::seams
