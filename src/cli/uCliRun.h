// One run of the batch program: load, rename groups, dedupe and check on the
// desktop's logic, drop, sort, filter, then write the report and the export.
#pragma once

#include <atomic>

#include "cli/uCliOptions.h"

// exitPartlyWritten: some outputs were written, then a later step failed
// (another output, the history); the run is then not in the history.
enum : int { exitDone = 0, exitRuntimeError = 1, exitUsage = 2, exitDead = 3, exitPartlyWritten = 4 };

// Needs the HTTP and worker modules initialised. AInterrupt (may be null) is
// watched while the checks run; once set, the run stops and nothing is written.
int RunBatch(const TCliOptions& AOptions, const std::atomic<bool>* AInterrupt);
