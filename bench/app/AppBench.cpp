// Figures of the collection logic on large files: duplicate removal against
// the floor of reading the compared fields, the list refresh and filter, and
// a batch check against a local server that answers after 100 ms.
// Prints figures; asserts nothing.
//   app_bench [--file sources.json] [--check-count 2000] [--workers 60] [--only dedupe|list|mixed|groups|check]
#include <httplib.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <algorithm>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>

#include "app/sources/uBookSourceBean.h"
#include "app/sources/uGroupIndex.h"
#include "app/dedupe/uDuplicateSets.h"
#include "app/dedupe/uMergePreview.h"
#include "app/session/uMainLogic.h"
#include "app/sources/uRemoveRepeat.h"
#include "http/KivHttpClient.h"
#include "json/KivJson.h"
#include "support/KivHash.h"
#include "support/KivStream.h"
#include "workers/KivWorker.h"

namespace {

using Clock = std::chrono::steady_clock;

// Elapsed seconds since t0 on the steady clock, so wall-clock changes during a run do not skew the
// figures.
double Seconds(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// Returns the process's peak resident set in kB, read from the VmHWM line of /proc/self/status;
// atol skips the blanks after the key and stops at " kB". It gives 0 when the line or the file is
// missing.
long PeakRssKb() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::atol(line.c_str() + 6);
  return 0;
}

// True when stat succeeds for the path, whatever kind of entry it names; a failing stat for any
// reason reads as absent.
bool Exists(const std::string& n) {
  struct stat st;
  return stat(n.c_str(), &st) == 0;
}


// Collects the objects of A as pointers, in A's order, for the scan functions that take a vector;
// DedupeFigures keeps the array alive for as long as it uses them.
std::vector<const JSONObject*> View(JSONArray& A) {
  std::vector<const JSONObject*> v;
  v.reserve(size_t(A.Count()));
  for (int i = 0; i < A.Count(); ++i) v.push_back(A.GetJsonObject(i));
  return v;
}

// Times the duplicate scan three ways: against a plain read of every member, against a load and
// export of the file, and inside full runs of TMainLogic. It ends with the one-pass scan beside a
// pairwise scan on a prefix.
void DedupeFigures(const String& AFile) {
  JSONArray list;
  auto t0 = Clock::now();
  list.LoadFromFile(AFile, teUnknown);
  std::printf("loaded %d sources in %.3f s\n", list.Count(), Seconds(t0));
  std::vector<const JSONObject*> sources = View(list);

  // The floor: every member of every source read once as text.
  double floor = 1e9;
  // Sums the text lengths so the reading loop has a result; the test on it at the end of the
  // function keeps that work from being dropped.
  size_t sink = 0;
  // Each figure is the best of three runs, so a single disturbed run does not raise it.
  for (int run = 0; run < 3; ++run) {
    t0 = Clock::now();
    for (const JSONObject* s : sources)
      for (int k = 0; k < s->Count(); ++k) sink += s->GetItems(k)->AsString().size();
    floor = std::min(floor, Seconds(t0));
  }
  double scan = 1e9;
  size_t removed = 0;
  for (int run = 0; run < 3; ++run) {
    t0 = Clock::now();
    // Only the last run's removed count is kept; every run scans the same input, so the count
    // repeats.
    TRepeatScanResult r = ScanRepeats(sources, true, nullptr);
    scan = std::min(scan, Seconds(t0));
    removed = r.Removed.size();
  }
  // Beside what loading and exporting the same collection costs.
  double load = 1e9, save = 1e9;
  for (int run = 0; run < 3; ++run) {
    // A fresh array each run, so every load starts from empty.
    JSONArray again;
    t0 = Clock::now();
    again.LoadFromFile(AFile, teUnknown);
    load = std::min(load, Seconds(t0));
    t0 = Clock::now();
    // The export goes to the same file on each run and overwrites it.
    again.SaveToFile(FromUtf8(TANVORK_BENCH_DATA "/dedupe-export.json"), 4, teUTF8, false);
    save = std::min(save, Seconds(t0));
  }
  // Ratios trace as scan / floor and scan / (load + save); for example a scan of 0.6 s, a floor of
  // 0.2 s and load + save of 3.0 s print ratio 3.00 and 20%.
  std::printf("dedupe of %zu sources: %.3f s, %zu removed; floor (every member read) %.3f s, ratio %.2f; "
              "load + export %.3f s, dedupe is %.0f%% of it\n",
              sources.size(), scan, removed, floor, scan / floor, load + save, 100 * scan / (load + save));

  // As tanvork-cli runs it: load, the duplicate removal run, export, against
  // load and export alone (the goal: at most 25 % more).
  const auto loadRunExport = [&](bool ARun, bool AReal) {
    // A new TMainLogic on each of the three runs, so no state from an earlier run is carried over.
    // With ARun false only load and export are timed; with it true the run removes duplicates, and
    // AReal sets RealDedupe.
    double best = 1e9;
    for (int run = 0; run < 3; ++run) {
      TMainLogic logic;
      t0 = Clock::now();
      logic.AddSrcFile(AFile);
      if (ARun) {
        TRunOptions options;
        options.RemoveRepeat = true;
        options.RealDedupe = AReal;
        options.CheckSources = false;
        logic.ExecuteRun(options);
      }
      logic.ExportTo(FromUtf8(TANVORK_BENCH_DATA "/dedupe-export.json"));
      best = std::min(best, Seconds(t0));
    }
    return best;
  };
  // plain is the baseline; real runs with RealDedupe on; strict runs with it off, which the output
  // labels as names and groups compared. For example, plain 2.0 s and real 2.4 s print +20 %.
  const double plain = loadRunExport(false, false), real = loadRunExport(true, true),
               strict = loadRunExport(true, false);
  std::printf("load + export %.3f s; with duplicate removal %.3f s (+%.0f %%), names and groups compared %.3f s "
              "(+%.0f %%) (goal: at most +25 %%)\n",
              plain, real, 100 * (real - plain) / plain, strict, 100 * (strict - plain) / plain);

  // The pairwise scan on the first 2 000 (quadratic: 10 000 take minutes), to show the gap.
  const size_t n = std::min<size_t>(2000, sources.size());
  // At most 2 000 sources; with fewer, the whole collection is used.
  std::vector<const JSONObject*> first(sources.begin(), sources.begin() + long(n));
  t0 = Clock::now();
  // gone marks sources already removed. For each i still kept, j walks down from the end and marks
  // every later repeat of i. Removed sources are skipped as i. Example: if 0, 5 and 9 repeat each
  // other, i = 0 marks 9 and then 5, and i = 5 is skipped.
  std::vector<char> gone(n, 0);
  size_t pairRemoved = 0;
  for (size_t i = 0; i < n; ++i) {
    if (gone[i]) continue;
    // j is unsigned but starts at n - 1 and stops once it reaches i, so it never wraps; with n = 0
    // the outer loop does not run.
    for (size_t j = n - 1; j > i; --j)
      if (!gone[j] && IsRepeat(first[i], first[j], true)) gone[j] = 1, ++pairRemoved;
  }
  const double pairwise = Seconds(t0);
  t0 = Clock::now();
  // The one-pass scan on the same prefix; its removed count is printed beside the pairwise count,
  // so the two results can be compared.
  TRepeatScanResult r10 = ScanRepeats(first, true, nullptr);
  const double hashed = Seconds(t0);
  std::printf("first %zu: pairwise %.3f s (%zu removed), one pass %.4f s (%zu removed), %.0fx\n", n, pairwise,
              pairRemoved, hashed, r10.Removed.size(), pairwise / hashed);
  // The only read of sink.
  if (sink == 42) std::printf(" ");
}

// A window that holds the filter text, so the refresh and the filter are timed as the desktop runs them.
class TFilterBox : public IMainWindow {
 public:
  // Set by ListFigures just before each timed FilterChanged.
  String Filter;
  String GetGroupFilterText() override { return Filter; }
};

// Times a full list refresh, a filter on "v" and clearing that filter, each the best of three. The
// row count is read after the loop, when the last step has cleared the filter.
void ListFigures(const String& AFile) {
  TFilterBox win;
  TMainLogic logic(win);
  logic.AddSrcFile(AFile);
  double refresh = 1e9, filter = 1e9, clear = 1e9;
  for (int run = 0; run < 3; ++run) {
    auto t0 = Clock::now();
    logic.NotifyListChange(lcSourcesChanged);
    refresh = std::min(refresh, Seconds(t0));
    // The text is set outside the timed span, so only FilterChanged is measured.
    win.Filter = u"v";
    t0 = Clock::now();
    logic.FilterChanged();
    filter = std::min(filter, Seconds(t0));
    win.Filter = u"";
    t0 = Clock::now();
    logic.FilterChanged();
    clear = std::min(clear, Seconds(t0));
  }
  std::printf("%d sources: NotifyListChange(lcSourcesChanged) %.1f ms, filter 'v' %.1f ms (%d rows), filter cleared %.1f ms (goal < 100 ms)\n",
              logic.Sources().Data().Count(), refresh * 1000, filter * 1000, logic.RowCount(), clear * 1000);
}

// The group index as it was (a node-based std::unordered_map sorted for the
// list), kept here only to print its figure beside the flat table's.
class TMapGroupIndex {
 public:
  // try_emplace adds a zeroed entry only for an unseen name. The first sighting gets the next
  // Added number (1, 2, …), which keeps the order of first sight. Every call adds one to Count.
  void Count(const String& AName) {
    auto [it, fresh] = FEntries.try_emplace(AName);
    if (fresh) it->second.Added = ++FAdded;
    ++it->second.Count;
  }
  // Lists the non-empty names ordered by bucket, HashOf(name) % kListBuckets, ascending; inside a
  // bucket, later-added names come first. Example: a (Added 1) and b (Added 2) in the same bucket
  // list as b, a.
  std::vector<String> Names() const {
    struct TKey {
      uint32_t Bucket;
      uint64_t Added;
      const String* Name;
    };
    // The keys point at the map's own key strings, which stay put because Names is const and
    // changes nothing.
    std::vector<TKey> keys;
    keys.reserve(FEntries.size());
    for (const auto& [name, entry] : FEntries)
      if (!name.empty()) keys.push_back({HashOf(name) % TGroupIndex::kListBuckets, entry.Added, &name});
    std::sort(keys.begin(), keys.end(), [](const TKey& A, const TKey& B) {
      return A.Bucket != B.Bucket ? A.Bucket < B.Bucket : A.Added > B.Added;
    });
    std::vector<String> names;
    names.reserve(keys.size());
    for (const TKey& k : keys) names.push_back(*k.Name);
    return names;
  }

 private:
  // Count is the number of sightings; Added is the order of first sight used in the sort.
  struct TEntry {
    intptr_t Count = 0;
    uint64_t Added = 0;
  };
  std::unordered_map<String, TEntry> FEntries;
  uint64_t FAdded = 0;
};

// Loading and refreshing with every source in groups of its own (two
// distinct names a source): the group index must grow linearly with the
// names. Then the index alone, the flat table beside the old map, on the
// same names.
void GroupFigures() {
  // For each size, three collections: without groups, one group per source, and two per source
  // joined by a comma. With two groups, source 3 gets "g6,g7", so every name is distinct and there
  // are 2 × count names.
  for (const int count : {10000, 100000, 400000}) {
    for (const int groups : {0, 1, 2}) {
      std::string text = "[";
      for (int i = 0; i < count; ++i) {
        text += (i ? ",{" : "{") + std::string("\"bookSourceName\":\"s") + std::to_string(i) +
                "\",\"bookSourceUrl\":\"http://h" + std::to_string(i) + "/\"";
        if (groups == 1) text += ",\"bookSourceGroup\":\"g" + std::to_string(i) + "\"";
        if (groups == 2)
          text += ",\"bookSourceGroup\":\"g" + std::to_string(2 * i) + ",g" + std::to_string(2 * i + 1) + "\"";
        text += "}";
      }
      text += "]";
      // A new logic per collection; the JSON is fed from memory under the name "-", so no disk
      // read is timed.
      TMainLogic logic;
      TMemoryStream in;
      in.Data() = text;
      const auto t0 = Clock::now();
      logic.AddSrcStream(in, u"-");
      const double load = Seconds(t0);
      const auto t1 = Clock::now();
      // The group list is timed apart from the load.
      const size_t names = logic.GroupNames().size();
      std::printf("%d sources %s: load and refresh %.3f s, group list of %zu names %.3f s\n", count,
                  groups == 0   ? "without groups"
                  : groups == 1 ? "each in a group of its own"
                                : "each in two groups of its own",
                  load, names, Seconds(t1));
    }
    // The same 2 × count distinct names as the two-groups case, for the index timed alone.
    std::vector<String> names;
    names.reserve(size_t(count) * 2);
    for (int i = 0; i < 2 * count; ++i) names.push_back(u"g" + IntToStr(i));
    double flat = 1e9, map = 1e9;
    size_t listed = 0;
    for (int run = 0; run < 3; ++run) {
      auto t0 = Clock::now();
      // A fresh index each run; the span covers counting and listing.
      TGroupIndex index;
      for (const String& name : names) index.Count(name);
      listed = index.Names().size();
      flat = std::min(flat, Seconds(t0));
      t0 = Clock::now();
      TMapGroupIndex old;
      for (const String& name : names) old.Count(name);
      // The cross-check on the list lengths falls inside the old map's timed span.
      if (old.Names().size() != listed) std::printf("  the two indexes list different numbers of names\n");
      map = std::min(map, Seconds(t0));
    }
    std::printf("  group index alone, %d distinct names counted and listed: flat table %.3f s, old map %.3f s\n",
                2 * count, flat, map);
  }
}

// Duplicate sets by rules, address and site with each keep policy, and the
// merge preview, against loading and exporting the same collection (goal:
// each under 25 % of load + export).
void DuplicateSetFigures(const String& AFile) {
  // Loads once, times one export, and uses load + export as the base that every set search and the
  // merge preview are measured against.
  TMainLogic logic;
  auto t0 = Clock::now();
  logic.AddSrcFile(AFile);
  const double load = Seconds(t0);
  const std::string exported = std::string(TANVORK_BENCH_DATA) + "/duplicate-sets-export.json";
  t0 = Clock::now();
  logic.ExportTo(FromUtf8(exported));
  const double save = Seconds(t0);
  // The export file is removed after timing.
  std::remove(exported.c_str());
  const double base = load + save;
  // The pointers come from logic, which lives to the end of the function.
  const std::vector<const JSONObject*> sources = SourcesOf(logic.Sources());
  std::printf("%zu sources with address variants: load %.3f s + export %.3f s = %.3f s\n", sources.size(), load, save,
              base);
  // 3 modes × 5 keep policies give 15 figures, each the best of three; the sets and surplus
  // printed come from the last run.
  for (TDuplicateMode mode : {TDuplicateMode::Rules, TDuplicateMode::Address, TDuplicateMode::Site}) {
    for (TKeepPolicy keep :
         {TKeepPolicy::First, TKeepPolicy::Last, TKeepPolicy::Newest, TKeepPolicy::Richest, TKeepPolicy::Fastest}) {
      TDuplicateOptions options;
      options.Mode = mode;
      options.Keep = keep;
      double best = 1e9;
      TDuplicateScan scan;
      for (int run = 0; run < 3; ++run) {
        t0 = Clock::now();
        scan = FindDuplicateSets(sources, options);
        best = std::min(best, Seconds(t0));
      }
      std::printf("  sets by %-7s keep %-7s %.3f s (%5.1f %% of load + export): %zu sets, %d to remove\n",
                  DuplicateModeName(mode), KeepPolicyName(keep), best, 100 * best / base, scan.Sets.size(),
                  scan.Surplus());
    }
  }

  // A 50 000-source file: a quarter the same as the collection's, a quarter
  // with a changed rule, half new addresses.
  JSONArray incoming;
  // Source i copies source 2i, wrapping modulo the collection size. i % 4 == 1 changes the rule,
  // and even i get a new address. So i = 0 and 2 are new addresses, 1 is a changed rule and 3 an
  // unchanged copy. An empty collection skips the loop and so the modulo by zero.
  for (int i = 0; i < 50000 && !sources.empty(); ++i) {
    JSONObject* copy = incoming.AddChildObject();
    // Reparsing the text gives an independent object that the changes below can edit.
    copy->Parse(sources[size_t(i * 2) % sources.size()]->ToString(), false);
    if (i % 4 == 1) copy->SetString(u"ruleBookName", u"changed " + IntToStr(i));
    if (i % 2 == 0) copy->SetString(u"bookSourceUrl", u"http://new-" + IntToStr(i) + u".example/");
  }
  const std::vector<const JSONObject*> file = FileSources(incoming);
  double best = 1e9;
  TMergePreview preview;
  for (int run = 0; run < 3; ++run) {
    t0 = Clock::now();
    preview = ClassifyMerge(sources, file);
    best = std::min(best, Seconds(t0));
  }
  std::printf("  merge preview of %zu against %zu: %.3f s (%5.1f %% of load + export): %d new, %d identical, "
              "%d changed\n",
              file.size(), sources.size(), best, 100 * best / base, preview.Count(TMergeKind::New),
              preview.Count(TMergeKind::Identical), preview.Count(TMergeKind::Changed));
}

// A local server answers every GET after 100 ms; its 256-thread pool lets up to 256 requests wait
// at once.
void CheckFigures(int ACount, int AWorkers) {
  httplib::Server server;
  server.new_task_queue = [] { return new httplib::ThreadPool(256); };
  server.Get("/.*", [](const httplib::Request&, httplib::Response& res) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    res.set_content("ok", "text/plain");
  });
  // Binds a free loopback port and returns it.
  const int port = server.bind_to_any_port("127.0.0.1");
  // Serves on its own thread; the loop below waits until it runs before any source points at it.
  std::thread serve([&] { server.listen_after_bind(); });
  while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(5));

  TMainLogic logic;
  {
    // Sources are written straight into the data with no file load; each address is /s<i> on the
    // local port, which the "/.*" route matches.
    JSONArray& data = logic.Sources().Data();
    for (int i = 0; i < ACount; ++i) {
      JSONObject* o = data.AddChildObject();
      o->SetString(u"bookSourceName", u"s" + IntToStr(i));
      o->SetString(u"bookSourceUrl", FromUtf8("http://127.0.0.1:" + std::to_string(port) + "/s" + std::to_string(i)));
    }
  }
  TRunOptions options;
  options.RemoveRepeat = false;
  options.CheckSources = true;
  options.WorkerCount = IntToStr(AWorkers);
  const long rssBefore = PeakRssKb();
  // The listener may be called from several threads, so the sum is atomic and the thread list is
  // locked.
  std::atomic<int64_t> elapsedSum{0};
  std::mutex threadsLock;
  std::vector<std::thread::id> threads;
  std::vector<double> firstSeen;
  auto t0 = Clock::now();
  // On a thread's first outcome, its start is estimated as now minus that probe's time.
  // firstSeen.back() is therefore the estimate for the last thread to appear.
  logic.CheckListeners().Add([&](const TCheckOutcome& AOutcome) {
    elapsedSum.fetch_add(AOutcome.ElapsedMs);
    std::lock_guard<std::mutex> g(threadsLock);
    if (std::find(threads.begin(), threads.end(), std::this_thread::get_id()) == threads.end()) {
      threads.push_back(std::this_thread::get_id());
      firstSeen.push_back(Seconds(t0) - AOutcome.ElapsedMs / 1000.0);
    }
  });
  // wall is taken right after ExecuteRun returns.
  logic.ExecuteRun(options);
  const double wall = Seconds(t0);
  std::printf("mean time of one probe %.1f ms; %zu check threads, the last started after %.0f ms\n",
              double(elapsedSum.load()) / ACount, threads.size(), firstSeen.empty() ? 0.0 : firstSeen.back() * 1000);
  int dead = 0;
  // Counts sources whose whole group field equals that text; a source with it among other groups
  // is not counted.
  for (int i = 0; i < ACount; ++i)
    dead += TBookSourceItem(logic.Sources().Data().GetJsonObject(i)).bookSourceGroup() == u"失效";
  // ideal = count × 0.1 s / (workers − 1); for example 2000 sources and 60 workers give 200 / 59 ≈
  // 3.39 s.
  const double ideal = ACount * 0.1 / (AWorkers - 1);
  std::printf("check of %d sources, %d workers, 100 ms answers: %.3f s; ideal %.3f s; ratio %.3f (goal <= 1.05); "
              "%d dead; peak RSS %ld MB (before the run %ld MB)\n",
              ACount, AWorkers, wall, ideal, wall / ideal, dead, PeakRssKb() / 1024, rssBefore / 1024);
  // Stops the server before joining, or the listening thread would not return.
  server.stop();
  serve.join();
}

}  // namespace

// Flags need a following value; unknown ones are ignored, and atoi turns a non-number into 0.
int main(int argc, char** argv) {
  std::string file, only;
  int checkCount = 2000, workers = 60;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--file" && i + 1 < argc) file = argv[++i];
    else if (a == "--check-count" && i + 1 < argc) checkCount = std::atoi(argv[++i]);
    else if (a == "--workers" && i + 1 < argc) workers = std::atoi(argv[++i]);
    else if (a == "--only" && i + 1 < argc) only = argv[++i];
  }
  // --only dedupe|list|mixed|groups|check runs one part.
  const auto part = [&](const char* AName) { return only.empty() || only == AName; };
  // The HTTP client and worker setup run before any logic is built; KivWorkerFinal closes them at
  // the end.
  InitHttpClient();
  KivWorkerInit();
  JsonCaseSensitive = false;
  // Without --file, the dedupe and list parts use a generated 100 000-source file. It is produced
  // once by the Python tool and reused on later runs.
  if (file.empty() && (part("dedupe") || part("list"))) {
    const std::string gen = std::string(TANVORK_SHARED_DIR) + "/tools/gen_sources.py";
    file = std::string(TANVORK_BENCH_DATA) + "/sources-100000-s2.json";
    if (!Exists(file)) {
      if (!Exists(gen)) {
        std::printf("skipped the file figures: %s is absent and no --file was given\n", gen.c_str());
      } else {
        std::system(("mkdir -p '" TANVORK_BENCH_DATA "' && python3 '" + gen +
                     "' --count 100000 --dup-ratio 0.3 --seed 2 -o '" + file + "'").c_str());
      }
    }
  }
  // With no file given or generated, the dedupe and list figures are skipped.
  if (Exists(file)) {
    if (part("dedupe")) DedupeFigures(FromUtf8(file));
    if (part("list")) ListFigures(FromUtf8(file));
  }
  const std::string variants = std::string(TANVORK_BENCH_DATA) + "/sources-100000-variants.json";
  const std::string gen = std::string(TANVORK_SHARED_DIR) + "/tools/gen_sources.py";
  // The mixed-format file is generated only when the mixed part is selected and the file is
  // absent.
  if (part("mixed") && !Exists(variants) && Exists(gen))
    std::system(("mkdir -p '" TANVORK_BENCH_DATA "' && python3 '" + gen +
                 "' --count 100000 --format mixed --dup-ratio 0.2 --address-variants 0.1 --seed 21 -o '" + variants +
                 "'").c_str());
  if (part("mixed") && Exists(variants)) {
    std::printf("-- mixed formats (format 2, 3 and both) --\n");
    DedupeFigures(FromUtf8(variants));
    DuplicateSetFigures(FromUtf8(variants));
  }
  if (part("groups")) GroupFigures();
  if (part("check")) CheckFigures(checkCount, workers);
  KivWorkerFinal();
  return 0;
}
