// Planning an update over a large client: parse a 100,000-entry manifest and build both lists
// (download list against real files, delete list against a stored manifest equal to it), compared
// with a bare loop of stat() over the same files in the same run. The manifest is written sorted
// by path, as the publisher writes it, and again in shuffled order, which costs a sort.
// Usage: bench_planning [entries]
#include "sync/planning.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "sync/manifest.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

struct Entry {
  std::string path;
  std::string hash;
  std::uint64_t size;
};

std::string manifest_text(const std::vector<Entry>& entries) {
  std::string text = "{\"_version\":\"3.3.5a\",\"lastUpdate\":\"2024-06-01\",\"files\":{";
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const auto& e = entries[i];
    text += (i ? ",\"" : "\"") + e.path + "\":{\"hash\":\"" + e.hash +
            "\",\"size\":" + std::to_string(e.size) + "}";
  }
  return text + "}}";
}

struct Timing {
  double parse, plan;  // plan includes parse
};

Timing plan_once(const fs::path& folder, const std::string& text) {
  const auto start = Clock::now();
  auto remote = parse_manifest(text);
  const double parse = seconds_since(start);
  auto stored = parse_manifest(text);  // not timed: the stored manifest is read by its own load
  if (!remote || !stored) {
    std::fprintf(stderr, "parse failed\n");
    std::exit(1);
  }
  const auto resumed = Clock::now();
  auto downloads = plan_download_list(folder, *remote);
  const auto deletions = plan_delete_list(*stored, *remote);
  const double plan = parse + seconds_since(resumed);
  if (!downloads || !downloads->empty() || !deletions.empty()) {
    std::fprintf(stderr, "unexpected plan\n");
    std::exit(1);
  }
  return {parse, plan};
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t count = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 100000;
  const fs::path folder =
      fs::temp_directory_path() / ("bench-planning-" + std::to_string(::getpid()));

  // Every entry is a tracked archive whose local file already has the right size (sparse), so
  // planning sizes each one and lists nothing: the whole cost is reading and checking.
  std::vector<Entry> entries;
  std::vector<std::string> stat_paths;
  for (std::size_t i = 0; i < count; ++i) {
    char path[64], hash[40];
    std::snprintf(path, sizeof path, "Data/d%03zu/patch-%zu.MPQ", i % 200, i);
    std::snprintf(hash, sizeof hash, "%032zx", i * 2654435761u);
    entries.push_back({path, hash, (i * 7919) % 65536});
  }
  for (const auto& e : entries) {
    const fs::path full = folder / e.path;
    fs::create_directories(full.parent_path());
    if (FILE* f = std::fopen(full.c_str(), "wb")) std::fclose(f);
    fs::resize_file(full, e.size);
  }
  // The baseline visits the files in the order planning does.
  std::sort(entries.begin(), entries.end(),
            [](const Entry& a, const Entry& b) { return a.path < b.path; });
  for (const auto& e : entries) stat_paths.push_back((folder / e.path).string());
  const std::string sorted_text = manifest_text(entries);
  std::shuffle(entries.begin(), entries.end(), std::mt19937(1));
  const std::string shuffled_text = manifest_text(entries);

  std::vector<double> stat_times, sorted_parse, sorted_plan, shuffled_parse, shuffled_plan;
  for (int round = 0; round < 7; ++round) {
    auto start = Clock::now();
    std::uint64_t total = 0;
    for (const auto& p : stat_paths) {
      struct stat st {};
      if (::stat(p.c_str(), &st) == 0) total += static_cast<std::uint64_t>(st.st_size);
    }
    stat_times.push_back(seconds_since(start));
    if (total == 0 && count > 1) return 1;
    const Timing sorted = plan_once(folder, sorted_text);
    sorted_parse.push_back(sorted.parse);
    sorted_plan.push_back(sorted.plan);
    const Timing shuffled = plan_once(folder, shuffled_text);
    shuffled_parse.push_back(shuffled.parse);
    shuffled_plan.push_back(shuffled.plan);
  }
  fs::remove_all(folder);

  const double stat_s = median(stat_times);
  const double mb = static_cast<double>(sorted_text.size()) / 1e6;
  std::printf("entries %zu, manifest %.1f MB\n", count, mb);
  std::printf("stat loop                        %7.1f ms\n", stat_s * 1e3);
  std::printf("sorted:   parse %6.1f ms (%5.0f MB/s), parse + plan %7.1f ms, ratio %.2f\n",
              median(sorted_parse) * 1e3, mb / median(sorted_parse), median(sorted_plan) * 1e3,
              median(sorted_plan) / stat_s);
  std::printf("shuffled: parse %6.1f ms (%5.0f MB/s), parse + plan %7.1f ms, ratio %.2f\n",
              median(shuffled_parse) * 1e3, mb / median(shuffled_parse),
              median(shuffled_plan) * 1e3, median(shuffled_plan) / stat_s);
  std::printf("ratio (parse + plan) / stat loop, publisher's sorted order: %.2f (goal <= 1.5)\n",
              median(sorted_plan) / stat_s);
  return 0;
}
