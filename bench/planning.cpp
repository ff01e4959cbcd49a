// Planning an update over a large client: parse a 100,000-entry manifest and build both lists
// against real files, compared with a bare loop of stat() over the same files in the same run.
// Usage: bench_planning [entries]
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "sync/manifest.hpp"
#include "sync/planning.hpp"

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

}  // namespace

int main(int argc, char** argv) {
  const std::size_t entries = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 100000;
  const fs::path folder = fs::temp_directory_path() / ("bench-planning-" + std::to_string(::getpid()));
  fs::create_directories(folder);

  // Every entry is a tracked archive whose local file already has the right size, so planning
  // sizes each one and lists nothing: the whole cost is reading and checking.
  std::string text = "{\"_version\":\"3.3.5a\",\"lastUpdate\":\"2024-06-01\",\"files\":{";
  std::vector<std::string> stat_paths;
  stat_paths.reserve(entries);
  for (std::size_t i = 0; i < entries; ++i) {
    const std::string dir = "Data/d" + std::to_string(i % 200);
    const std::string rel = dir + "/patch-" + std::to_string(i) + ".MPQ";
    const std::uint64_t size = (i * 7919) % 65536;
    if (i < 200) fs::create_directories(folder / dir);
    const fs::path full = folder / rel;
    if (FILE* f = std::fopen(full.c_str(), "wb")) std::fclose(f);
    fs::resize_file(full, size);
    stat_paths.push_back(full.string());
    char hash[40];
    std::snprintf(hash, sizeof hash, "%032zx", i * 2654435761u);
    text += (i ? ",\"" : "\"") + rel + "\":{\"hash\":\"" + hash + "\",\"size\":" + std::to_string(size) + "}";
  }
  text += "}}";

  std::vector<double> stat_times, plan_times, parse_times;
  std::size_t listed = 0;
  for (int round = 0; round < 7; ++round) {
    auto start = Clock::now();
    std::uint64_t total = 0;
    for (const auto& p : stat_paths) {
      struct stat st {};
      if (::stat(p.c_str(), &st) == 0) total += static_cast<std::uint64_t>(st.st_size);
    }
    stat_times.push_back(seconds_since(start));
    if (total == 0 && entries > 1) return 1;

    start = Clock::now();
    auto manifest = parse_manifest(text);
    parse_times.push_back(seconds_since(start));
    if (!manifest) {
      std::fprintf(stderr, "parse failed: %s\n", manifest.error().c_str());
      return 1;
    }
    auto downloads = plan_download_list(folder, *manifest);
    const auto deletions = plan_delete_list(*manifest, *manifest);
    plan_times.push_back(seconds_since(start));
    if (!downloads) return 1;
    listed = downloads->size() + deletions.size();
  }
  fs::remove_all(folder);

  const double stat_s = median(stat_times), plan_s = median(plan_times), parse_s = median(parse_times);
  std::printf("entries %zu, manifest %.1f MB, listed %zu\n", entries, text.size() / 1e6, listed);
  std::printf("stat loop        %8.1f ms\n", stat_s * 1e3);
  std::printf("parse + plan     %8.1f ms (parse %.1f ms, plan %.1f ms)\n", plan_s * 1e3, parse_s * 1e3,
              (plan_s - parse_s) * 1e3);
  std::printf("parse throughput %8.1f MB/s\n", text.size() / 1e6 / parse_s);
  std::printf("ratio (parse + plan) / stat loop: %.2f (goal <= 1.5)\n", plan_s / stat_s);
  return 0;
}
