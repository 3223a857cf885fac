/*
 * Carries out one command-line run over a TSourceSession and maps what it throws to an exit
 * status. TBatch::Run calls its stages in a fixed order: output folders, history, loading,
 * updates, group renames, conversion, duplicate sets, the check run with its own duplicate
 * removal, dropping the dead, sorting, filtering and outputs. The stages share the session's
 * collection, the counts TBatch keeps for the summary, and the check outcomes, whose positions
 * DropDead uses before sorting or filtering can move sources. Most stages end by testing the
 * interrupt flag, and outputs are staged as pending files that are committed together at the end,
 * with the run recorded only after them.
 */
#include "cli/uCliRun.h"

#include <unistd.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <unordered_set>

#include "app/check/uCheckReport.h"
#include "app/dedupe/uDuplicateSets.h"
#include "app/dedupe/uMergePreview.h"
#include "app/session/uSourceSession.h"
#include "app/sources/uPendingOutput.h"
#include "app/sources/uRemoteSource.h"
#include "app/history/uRunHistory.h"
#include "cli/uCliInput.h"
#include "cli/uCliTargets.h"
#include "cli/uConsoleWindow.h"
#include "json/KivJson.h"
#include "support/KivStr.h"
#include "support/KivStream.h"
#include "workers/KivWorker.h"

namespace {

// Some outputs landed before a later step failed: not "nothing written".
class TPartlyWritten : public Exception {
 public:
  using Exception::Exception;
};

// Thrown by CheckInterrupt and when the check run reports a stop; Run maps it to the runtime-error
// status like any other Exception.
class TInterrupted : public Exception {
 public:
  TInterrupted() : Exception(u"interrupted, nothing written") {}
};

class TBatch {
 public:
  // The console is told whether standard error is a terminal, and it is passed as both arguments
  // of the session.
  TBatch(const TCliOptions& AOptions, const std::atomic<bool>* AInterrupt)
      : FOptions(AOptions),
        FInterrupt(AInterrupt),
        FWindow(AOptions.Quiet, ::isatty(STDERR_FILENO) == 1),
        FSession(std::make_unique<TSourceSession>(FWindow, FWindow)) {
    // Nothing is taken back here: removed sources are freed at once.
    FSession->Sources().SetUndoLimit(0);
    // The run is recorded once every output is ready, not at the check's end.
    FSession->SetRecordAtCheckEnd(false);
  }
  ~TBatch() {
    // The session's jobs end before the console they talk to goes.
    FSession.reset();
  }

  int Run();

 private:
  void OpenHistory();
  void LoadFiles();
  void ApplyUpdates();
  void RemoveDuplicateSets();
  void RenameGroups();
  void Convert();
  void RunStages();
  void DropDead();
  void Sort();
  void Filter();
  void WriteOutputs();
  void Summary();
  std::string SummaryOfSets() const;
  void CheckInterrupt() {
    if (FInterrupt && FInterrupt->load()) throw TInterrupted();
  }

  // Held by reference, so the options must outlive the batch, as they do in RunBatch.
  const TCliOptions& FOptions;
  // May be null, and then no stage can be interrupted.
  const std::atomic<bool>* FInterrupt;
  TConsoleWindow FWindow;
  std::unique_ptr<TSourceSession> FSession;
  // Start time for the summary's elapsed milliseconds.
  int64_t FStart = GetTimestamp();
  // FLoaded counts sources once all inputs are merged; FRemoved adds up what the duplicate sets
  // and the duplicate removal took out.
  int FLoaded = 0, FRemoved = 0;
  size_t FSetCount = 0;
  // The duplicate-set report, built before the removal and written with the other outputs.
  Bytes FDedupeReport;
  TMergeCounts FUpdated;
  TConvertCounts FConverted;
  // One outcome per checked source, copied after the run; empty without --check.
  std::vector<TCheckOutcome> FOutcomes;
};

// Opened before any work: a file that is no history fails the run at once.
void TBatch::OpenHistory() {
  if (FOptions.History.empty()) return;
  FSession->SetHistoryFile(FromUtf8(FOptions.History));
}

void TBatch::LoadFiles() {
  // Remote inputs follow --insecure and --allow-private, and the same interrupt flag can cancel a
  // fetch.
  TRemoteOptions remote;
  remote.AcceptAnyCertificate = FOptions.Insecure;
  remote.AllowPrivate = FOptions.AllowPrivate;
  remote.Cancel = FInterrupt;
  FSession->SetRemoteOptions(remote);
  for (const std::string& file : FOptions.Files) {
    try {
      if (file == "-") {
        // Standard input is read whole into memory and loaded under the name "-".
        TMemoryStream input;
        input.Data() = ReadStandardInput();
        FSession->AddSrcStream(input, u"-");
      } else {
        FSession->AddSrcFile(FromUtf8(file));
      }
    } catch (const Exception& E) {
      // Checked first, so an interrupted fetch is reported as an interruption and not as the
      // fetch's own failure.
      CheckInterrupt();
      // An address's own message names it already.
      if (IsRemoteAddress(FromUtf8(file))) throw;
      // Local files and standard input get their name as a prefix, as in "a.json: " followed by
      // the loader's message.
      throw Exception(FromUtf8((file == "-" ? "standard input" : file) + ": ") + E.Message());
    }
    CheckInterrupt();
  }
  // Counted after every input is merged, before updates or any removal.
  FLoaded = FSession->Sources().Count();
}

void TBatch::ApplyUpdates() {
  TKeepFields keep;
  std::string unknown;
  // The parser has already accepted the list, so unknown is not looked at here.
  if (!FOptions.KeepFields.empty()) ParseKeepFields(FOptions.KeepFields, keep, unknown);
  for (const std::string& file : FOptions.Updates) {
    try {
      std::unique_ptr<JSONArray> loaded;
      if (file == "-") {
        TMemoryStream input;
        input.Data() = ReadStandardInput();
        loaded = TSourceCollection::LoadStream(input, u"-");
      } else {
        loaded = TSourceCollection::LoadFile(FromUtf8(file));
      }
      // Each update file is compared with the collection as it stands, so a later file sees the
      // additions and rewrites of the earlier ones.
      const TMergePreview preview = ClassifyMerge(SourcesOf(FSession->Sources()), FileSources(*loaded));
      const TMergeCounts counts =
          ApplyMerge(FSession->Sources(), *loaded, preview, TMergeAction::AddNewUpdateChanged, keep);
      // The counts add up over all update files for the summary.
      FUpdated.Added += counts.Added;
      FUpdated.Updated += counts.Updated;
      FUpdated.Unchanged += counts.Unchanged;
    } catch (const Exception& E) {
      throw Exception(FromUtf8((file == "-" ? "standard input" : file) + ": ") + E.Message());
    }
    CheckInterrupt();
  }
}

// The duplicate sets the options ask for, in place of the run's own removal.
void TBatch::RemoveDuplicateSets() {
  // Runs only when a dedupe flag and at least one duplicate-set option were given; plain --dedupe
  // is left to RunStages.
  if (FOptions.Dedupe == TDedupe::None || !FOptions.DedupeSets) return;
  TDuplicateOptions options;
  // Both names were validated by the parser, so the results are not checked again.
  ParseDuplicateMode(FOptions.DedupeMode, options.Mode);
  ParseKeepPolicy(FOptions.Keep, options.Keep);
  // False means --dedupe-strict, which also compares names and groups.
  options.RealDedupe = FOptions.Dedupe == TDedupe::Real;
  const std::vector<TDuplicateSet> sets = FindDuplicateSets(SourcesOf(FSession->Sources()), options).Sets;
  // The sets name sources that the removal destroys: the report is made first.
  FSetCount = sets.size();
  if (!FOptions.DedupeReport.empty()) FDedupeReport = DuplicateReportJson(sets);
  FSession->NoteDedupe(options.RealDedupe);
  // FRemoved starts here, and RunStages adds to it.
  FRemoved = ::RemoveDuplicateSets(FSession->Sources(), sets);
  CheckInterrupt();
}

void TBatch::RenameGroups() {
  // Applied in command-line order, so "a=b" followed by "b=c" ends with c; both names are trimmed
  // first.
  for (const TGroupRename& r : FOptions.Renames)
    FSession->ReplaceGroups({Trim(FromUtf8(r.Old)), Trim(FromUtf8(r.New)), true});
}

void TBatch::Convert() {
  if (!FOptions.ConvertFormat3) return;
  // Every source is offered for conversion, and the session decides which are converted, left or
  // refused.
  FConverted = FSession->ConvertSources([](const JSONObject*) { return true; });
  CheckInterrupt();
}

void TBatch::RunStages() {
  // The run's own duplicate removal applies only when a dedupe flag comes without any
  // duplicate-set option, so the two removals never both run.
  const bool repeats = FOptions.Dedupe != TDedupe::None && !FOptions.DedupeSets;
  FSession->SetCheckTimeout(FOptions.TimeoutMs);
  FSession->SetCheckPolicy(FOptions.Retries, 500, FOptions.PerHost);
  FSession->SetWriteRespondTime(FOptions.WriteRespondTime);
  if (!FOptions.Check) {
    // Plain duplicate removal needs no run on the pool.
    if (repeats) FRemoved += FSession->RemoveRepeats(FOptions.Dedupe == TDedupe::Real);
    CheckInterrupt();
    return;
  }
  TRunOptions run;
  // The worker count goes in as text and also sets ProbeCount, so --workers governs both.
  run.WorkerCount = FromUtf8(std::to_string(FOptions.Workers));
  run.RemoveRepeat = repeats;
  run.RealDedupe = FOptions.Dedupe == TDedupe::Real;
  run.CheckSources = true;
  run.ProbeCount = FOptions.Workers;
  // Failures are probed a second time unless --no-confirm was given.
  run.ConfirmDead = !FOptions.NoConfirm;
  run.Probes = FOptions.Probes;
  // The report names every source; the log keeps to the counts.
  run.ListFailures = false;
  const int before = FSession->Sources().Count();
  // A true result from ExecuteRun means the run stopped early, and it is reported as an
  // interruption.
  if (FWindow.ExecuteRun(*FSession, run, FInterrupt)) throw TInterrupted();
  CheckInterrupt();
  // The check run may remove repeats too, measured by how much the collection shrank.
  FRemoved += before - FSession->Sources().Count();
  FOutcomes = FSession->CheckOutcomes();
}

void TBatch::DropDead() {
  if (!FOptions.DropDead) return;
  // Positions become source pointers under the collection's lock before any removal, because
  // removing shifts the positions of the rest; positions past the end are skipped. This needs the
  // collection to keep the order it had at the check, which is why DropDead runs before Sort and
  // Filter.
  std::unordered_set<const JSONObject*> dead;
  {
    std::lock_guard<std::mutex> lock(FSession->Sources().Lock());
    JSONArray& data = FSession->Sources().Data();
    for (const TCheckOutcome& o : FOutcomes)
      if (o.Verdict == cvDead && o.Position < data.Count()) dead.insert(data.GetJsonObject(o.Position));
  }
  // Removal then goes by identity.
  FSession->RemoveSources([&](const JSONObject* ASource) { return dead.count(ASource) > 0; });
}

void TBatch::Sort() {
  if (FOptions.Sort == TSortKey::Name) FSession->SortSources(sskName);
  if (FOptions.Sort == TSortKey::Group) FSession->SortSources(sskGroup);
}

void TBatch::Filter() {
  if (!FOptions.HasFilter) return;
  // The list's filter picks what stays; everything else leaves the collection.
  const std::vector<JSONObject*> shown = FSession->Sources().Filter(FromUtf8(FOptions.Filter));
  // Sources are matched by pointer, so exactly the shown objects stay.
  const std::unordered_set<const JSONObject*> keep(shown.begin(), shown.end());
  FSession->RemoveSources([&](const JSONObject* ASource) { return keep.count(ASource) == 0; });
}

void TBatch::WriteOutputs() {
  // Each output is first written to a pending location and committed only after all of them are
  // prepared and checked.
  std::optional<TPendingOutput> report, output, dedupeReport, diff;
  if (!FOptions.DedupeReport.empty()) {
    // The second argument is the extension given to the pending output; only the export passes
    // ".json".
    dedupeReport.emplace(FOptions.DedupeReport, "");
    dedupeReport->WriteBytes(FDedupeReport);
  }
  if (!FOptions.Report.empty()) {
    report.emplace(FOptions.Report, "");
    // Previous verdicts appear in the report only when a history is open.
    const std::vector<String> previous = FSession->PreviousOfOutcomes(FOutcomes);
    report->WriteBytes(
        CheckReport(FOutcomes, FromUtf8(FOptions.Report), FSession->HasHistory() ? &previous : nullptr));
  }
  if (!FOptions.Diff.empty()) {
    diff.emplace(FOptions.Diff, "");
    diff->WriteBytes(RunChangesJson(FSession->LastChanges()));
  }
  if (!FOptions.Output.empty()) {
    // The export name goes through ExportTarget unless it is standard output.
    output.emplace(FOptions.Output == "-" ? "-" : ExportTarget(FOptions.Output), ".json");
    FSession->ExportTo(FromUtf8(output->TempPath()));
  }
  // A stop at this point still leaves every output uncommitted.
  CheckInterrupt();
  // A file made or linked since the start must not let one output replace the other.
  if (output && report && SameTarget(output->Target(), report->Target()))
    throw Exception(u"--output and --report now name the same file; nothing written");
  // Every pair of outputs is compared the same way, all before the first commit, so a clash writes
  // nothing.
  if (dedupeReport && ((output && SameTarget(output->Target(), dedupeReport->Target())) ||
                       (report && SameTarget(report->Target(), dedupeReport->Target()))))
    throw Exception(u"--dedupe-report now names the same file as another output; nothing written");
  if (diff && ((output && SameTarget(output->Target(), diff->Target())) ||
               (report && SameTarget(report->Target(), diff->Target())) ||
               (dedupeReport && SameTarget(dedupeReport->Target(), diff->Target()))))
    throw Exception(u"--diff now names the same file as another output; nothing written");
  // Outputs first, the run's record last: a run in the history is one whose
  // outputs all landed. A failure (or a kill) in between leaves the run out
  // of the history, so the next diff names its changes again: nothing is lost.
  int committed = 0;
  // The first failing commit is rethrown as it is, because nothing has landed yet (runtime error);
  // a failure after that becomes TPartlyWritten and its own exit status.
  const auto commit = [&](std::optional<TPendingOutput>& AOutput) {
    if (!AOutput) return;
    try {
      AOutput->Commit();
    } catch (const Exception& E) {
      if (committed == 0) throw;
      throw TPartlyWritten(E.Message() + u" (outputs written before it stay; the run is not recorded)");
    }
    ++committed;
  };
  // Commit order: export, check report, duplicate report, diff.
  commit(output);
  commit(report);
  commit(dedupeReport);
  commit(diff);
  try {
    // Recorded only after every commit has succeeded.
    FSession->RecordRun();
  } catch (const Exception& E) {
    if (committed == 0) throw;
    throw TPartlyWritten(E.Message() + u" (the outputs are written; the run is not recorded)");
  }
}

// The counts of the duplicate sets, the updates and the conversion, when they were asked for.
std::string TBatch::SummaryOfSets() const {
  std::string text;
  // Each part appears only when its stage was asked for and starts with ", " so it can follow the
  // main line.
  if (FOptions.Dedupe != TDedupe::None && FOptions.DedupeSets)
    text += ", duplicate sets: " + std::to_string(FSetCount) + " (" + FOptions.DedupeMode + ", keep " +
            FOptions.Keep + ")";
  if (!FOptions.Updates.empty())
    text += ", update added: " + std::to_string(FUpdated.Added) + ", updated: " + std::to_string(FUpdated.Updated) +
            ", unchanged: " + std::to_string(FUpdated.Unchanged);
  if (FOptions.ConvertFormat3)
    text += ", converted: " + std::to_string(FConverted.Converted) + ", left: " + std::to_string(FConverted.Left) +
            ", refused: " + std::to_string(FConverted.Refused);
  return text;
}

void TBatch::Summary() {
  // One slot per verdict, indexed by the verdict value, so the verdicts must stay within 0..3.
  int counts[4] = {};
  for (const TCheckOutcome& o : FOutcomes) ++counts[o.Verdict];
  // Printed only after a run without errors, through the console that was built with --quiet.
  FWindow.Say("sources loaded: " + std::to_string(FLoaded) + ", duplicates removed: " + std::to_string(FRemoved) +
              ", checked: " + std::to_string(FOutcomes.size()) + ", alive: " + std::to_string(counts[cvAlive]) +
              ", dead: " + std::to_string(counts[cvDead]) + ", blocked: " + std::to_string(counts[cvBlocked]) +
              ", unverifiable: " + std::to_string(counts[cvUnverifiable]) +
              ", elapsed: " + std::to_string(GetTimestamp() - FStart) + " ms" + SummaryOfSets() +
              (FSession->HasHistory() ? ", since the last run: " + ToUtf8(RunChangesCounts(FSession->LastChanges()))
                                      : std::string()));
}

// Whatever a stage throws ends the run with the matching status and no summary.
int TBatch::Run() {
  try {
    CheckOutputFolders(FOptions);
    OpenHistory();
    LoadFiles();
    ApplyUpdates();
    RenameGroups();
    Convert();
    RemoveDuplicateSets();
    RunStages();
    DropDead();
    Sort();
    Filter();
    WriteOutputs();
  } catch (const TPartlyWritten& E) {
    FWindow.ShowError(E.Message());
    return exitPartlyWritten;
  } catch (const Exception& E) {
    FWindow.ShowError(E.Message());
    return exitRuntimeError;
  } catch (const std::exception& E) {
    FWindow.ShowError(FromUtf8(E.what()));
    return exitRuntimeError;
  }
  Summary();
  const bool anyDead =
      std::any_of(FOutcomes.begin(), FOutcomes.end(), [](const TCheckOutcome& o) { return o.Verdict == cvDead; });
  // Dead sources change the status only with --fail-on-dead; blocked and unverifiable ones never
  // do.
  return FOptions.FailOnDead && anyDead ? exitDead : exitDone;
}

}  // namespace

// The batch lives only for this call, and its destructor ends the session's jobs before the
// console goes.
int RunBatch(const TCliOptions& AOptions, const std::atomic<bool>* AInterrupt) {
  TBatch batch(AOptions, AInterrupt);
  return batch.Run();
}
