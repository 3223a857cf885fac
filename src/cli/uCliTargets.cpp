/*
 * Checks a batch run's output names before anything is written. It gathers every output the
 * options name (export, report, dedupe report, diff, history) and rejects several cases: a
 * symbolic link to a missing file, two outputs reaching one file, and an output landing on an
 * input, an update file or a file SQLite keeps beside the history. It then proves each output's
 * folder writable by creating and removing a temporary file. Two names are one file when stat
 * gives the same device and inode, or, for names not yet made, when their resolved folder plus
 * leaf match. "-" is standard output throughout, and both checks throw on the first problem, so
 * they belong before any output is opened.
 */
#include "cli/uCliTargets.h"

#include <strings.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "support/KivTypes.h"

namespace {

// The folder part of a name: "a/b" gives "a", "b" gives "." (the current folder), and "/b" gives
// "/" rather than an empty string that stat would reject.
std::string DirOf(const std::string& APath) {
  const size_t s = APath.rfind('/');
  if (s == std::string::npos) return ".";
  return s == 0 ? "/" : APath.substr(0, s);
}

// The part after the last slash, or the whole name when it has none.
std::string LeafOf(const std::string& APath) {
  const size_t s = APath.rfind('/');
  return s == std::string::npos ? APath : APath.substr(s + 1);
}

// The file a name reaches: device and inode, or the resolved folder plus the leaf.
struct TIdentity {
  // True only when stat reached a file; Dev and Ino are meaningful only then, and Path only when
  // it is false.
  bool Exists = false;
  dev_t Dev = 0;
  ino_t Ino = 0;
  std::string Path;
};

// "-" is compared through fstat on standard output, so it matches a named file only when output is
// redirected to that file. For a missing file the folder is resolved, so "out/../x" and "x" both
// become "<current folder>/x". When the folder is missing too, its unresolved text is used.
TIdentity IdentityOf(const std::string& AName) {
  TIdentity id;
  struct stat st;
  const bool found = AName == "-" ? ::fstat(STDOUT_FILENO, &st) == 0 : ::stat(AName.c_str(), &st) == 0;
  if (found) {
    id.Exists = true;
    id.Dev = st.st_dev;
    id.Ino = st.st_ino;
    return id;
  }
  char resolved[PATH_MAX];
  const std::string dir = DirOf(AName);
  id.Path = (::realpath(dir.c_str(), resolved) ? std::string(resolved) : dir) + "/" + LeafOf(AName);
  return id;
}

struct TOutput {
  const char* Option;
  std::string Target;
};

// The order here is the order in which clashes are reported. --output goes through ExportTarget so
// the name compared is the file that will really be written.
std::vector<TOutput> OutputsOf(const TCliOptions& AOptions) {
  std::vector<TOutput> outputs;
  if (!AOptions.Output.empty())
    outputs.push_back({"--output", AOptions.Output == "-" ? "-" : ExportTarget(AOptions.Output)});
  if (!AOptions.Report.empty()) outputs.push_back({"--report", AOptions.Report});
  if (!AOptions.DedupeReport.empty()) outputs.push_back({"--dedupe-report", AOptions.DedupeReport});
  if (!AOptions.Diff.empty()) outputs.push_back({"--diff", AOptions.Diff});
  // Not written through a temporary file, but no output may replace it either.
  if (!AOptions.History.empty()) outputs.push_back({"--history", AOptions.History});
  return outputs;
}

// A runtime Exception, not a TUsageError, so a folder problem is reported as a failed run rather
// than as bad usage.
[[noreturn]] void CannotWrite(const std::string& AName, const std::string& AWhy) {
  throw Exception(FromUtf8("cannot write '" + AName + "': " + AWhy));
}

}  // namespace

// True for an existing object that is neither a regular file nor a folder (a pipe or a device):
// such a name is written as given and never gets ExportFileName's treatment.
bool IsDirectTarget(const std::string& AName) {
  struct stat st;
  return AName != "-" && ::stat(AName.c_str(), &st) == 0 && !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode);
}

std::string ExportTarget(const std::string& AName) { return IsDirectTarget(AName) ? AName : ExportFileName(AName); }

// An existing name and a missing one never match.
bool SameTarget(const std::string& A, const std::string& B) {
  const TIdentity a = IdentityOf(A), b = IdentityOf(B);
  if (a.Exists != b.Exists) return false;
  return a.Exists ? a.Dev == b.Dev && a.Ino == b.Ino : a.Path == b.Path;
}

namespace {

bool IsRemoteName(const std::string& AName) {
  auto starts = [&](const char* APrefix) {
    const size_t n = std::strlen(APrefix);
    return AName.size() >= n && strncasecmp(AName.c_str(), APrefix, n) == 0;
  };
  return starts("http://") || starts("https://");
}

}  // namespace

void CheckOutputNames(const TCliOptions& AOptions) {
  const std::vector<TOutput> outputs = OutputsOf(AOptions);
  for (const TOutput& o : outputs) {
    struct stat st;
    // lstat sees the link itself and stat follows it; a link that lstat finds but stat cannot
    // follow points nowhere.
    if (o.Target != "-" && ::lstat(o.Target.c_str(), &st) == 0 && S_ISLNK(st.st_mode) &&
        ::stat(o.Target.c_str(), &st) != 0)
      throw TUsageError(std::string(o.Option) + " '" + o.Target + "' is a symbolic link to a missing file");
  }
  // Every pair is compared once; the message names the earlier output first.
  for (size_t i = 0; i < outputs.size(); ++i)
    for (size_t j = i + 1; j < outputs.size(); ++j)
      if (SameTarget(outputs[i].Target, outputs[j].Target))
        throw TUsageError(std::string(outputs[i].Option) + " and " + outputs[j].Option + " name the same file");
  // Names no output may take: the inputs (read before anything is written,
  // but a report over one loses it) and the files SQLite keeps beside the
  // history (it deletes or rewrites them at will).
  std::vector<TOutput> taken;
  // "-" inputs are standard input and take no file name.
  for (const std::string& file : AOptions.Files)
    if (file != "-" && !IsRemoteName(file)) taken.push_back({"an input", file});
  for (const std::string& file : AOptions.Updates)
    if (file != "-") taken.push_back({"an --update file", file});
  // With --history "h.db" the names "h.db-wal", "h.db-shm" and "h.db-journal" are reserved.
  if (!AOptions.History.empty())
    for (const char* side : {"-wal", "-shm", "-journal"})
      taken.push_back({"a file of --history", AOptions.History + side});
  for (const TOutput& o : outputs) {
    if (o.Target == "-") continue;
    for (const TOutput& t : taken)
      if (SameTarget(o.Target, t.Target))
        throw TUsageError(std::string(o.Option) + " '" + o.Target + "' names " + t.Option + "; nothing written");
  }
}

// Outputs written directly (pipes, devices) and standard output need no folder probe.
void CheckOutputFolders(const TCliOptions& AOptions) {
  for (const TOutput& o : OutputsOf(AOptions)) {
    if (o.Target == "-" || IsDirectTarget(o.Target)) continue;
    struct stat st;
    std::string target = o.Target;
    char resolved[PATH_MAX];
    if (::stat(target.c_str(), &st) == 0) {
      if (S_ISDIR(st.st_mode)) CannotWrite(o.Target, "it is a folder");
      // An existing name is resolved so that, for a symbolic link, the folder probed is the one
      // holding the real file.
      if (::realpath(target.c_str(), resolved)) target = resolved;
    }
    const std::string dir = DirOf(target);
    if (::stat(dir.c_str(), &st) != 0) CannotWrite(o.Target, "folder '" + dir + "': " + std::strerror(errno));
    if (!S_ISDIR(st.st_mode)) CannotWrite(o.Target, "'" + dir + "' is not a folder");
    // Only making a file there tells (a read-only mount, permissions, quotas).
    std::string probe = dir + "/.tanvork-cli-probe-XXXXXX";
    // mkstemp fills in the XXXXXX and creates the file atomically, so the probe never collides
    // with an existing file.
    const int fd = ::mkstemp(probe.data());
    if (fd < 0) CannotWrite(o.Target, std::strerror(errno));
    ::close(fd);
    ::unlink(probe.c_str());
  }
}
