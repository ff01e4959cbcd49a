// The list download against the curl command, on the same files from the same server, in the
// same run: wall time, CPU time and peak memory of each, and how often progress is emitted. The
// engine runs twice, judging files by size alone and checking each file's SHA-256 digest as a
// signed manifest asks; the digest check is set against curl followed by `sha256sum -c`. Last,
// the repair's check of the whole downloaded client is set against `sha256sum -c` of it.
//
// Usage: bench_download SERVER_URL CA_FILE LIST WORK_DIR [ROUNDS]
//   LIST holds one "size sha256 path" line per client file (path relative to /repo/client/).
// Each round runs curl and the engine (in turn first), each in a child process, into fresh
// folders below WORK_DIR; the figures are the medians over the rounds.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "crypto/sha256.hpp"
#include "shell/progress_events.hpp"
#include "sync/list_download.hpp"
#include "sync/procedures.hpp"

namespace fs = std::filesystem;

namespace {

struct Measure {
  double wall = 0;  // seconds
  double cpu = 0;   // user + system seconds
  long peak_rss_kib = 0;
  std::string report;  // what the child wrote to its pipe
  bool ok = false;
};

double seconds(const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; }

Measure in_child(const std::function<int(int report_fd)>& body) {
  int ends[2];
  if (::pipe(ends) != 0) std::abort();
  const auto start = std::chrono::steady_clock::now();
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(ends[0]);
    ::_exit(body(ends[1]));
  }
  ::close(ends[1]);
  Measure m;
  char buffer[512];
  for (ssize_t n; (n = ::read(ends[0], buffer, sizeof buffer)) > 0;) m.report.append(buffer, n);
  ::close(ends[0]);
  int status = 0;
  rusage usage{};
  ::wait4(pid, &status, 0, &usage);
  m.wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  m.cpu = seconds(usage.ru_utime) + seconds(usage.ru_stime);
  m.peak_rss_kib = usage.ru_maxrss;
  m.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return m;
}

struct DiscardingApp : AppHandle {
  Outcome<void> emit(std::string_view, std::string) override { return {}; }
};

// Sends events as the shell would (JSON text included) and notes when each one left.
struct TimedSink : ProgressSink {
  DiscardingApp app;
  AppProgressSink inner{app};
  std::vector<std::pair<MonotonicTime, std::uint64_t>> events;  // time, position
  Outcome<void> emit(const InstallProgress& p) override {
    events.emplace_back(monotonic_now(), p.current);
    return inner.emit(p);
  }
};

// Events sent while a file was still streaming (every event of a position but its last): the
// highest rate over one file among the files that streamed for a second or more, and the most
// such events in any one second of the whole run.
std::pair<double, int> streaming_event_rate(const TimedSink& sink, MonotonicTime start) {
  const auto& e = sink.events;
  std::vector<MonotonicTime> mid;
  double rate = 0;
  MonotonicTime file_start = start;
  std::size_t file_mid = 0;
  for (std::size_t i = 0; i < e.size(); ++i) {
    const bool last_of_file = i + 1 == e.size() || e[i + 1].second != e[i].second;
    if (!last_of_file) {
      mid.push_back(e[i].first);
      ++file_mid;
      continue;
    }
    const double streamed = std::chrono::duration<double>(e[i].first - file_start).count();
    if (streamed >= 1.0) rate = std::max(rate, static_cast<double>(file_mid) / streamed);
    file_start = e[i].first;
    file_mid = 0;
  }
  int peak = 0;
  for (std::size_t i = 0, j = 0; i < mid.size(); ++i) {
    while (mid[i] - mid[j] >= std::chrono::seconds(1)) ++j;
    peak = std::max(peak, static_cast<int>(i - j + 1));
  }
  return {rate, peak};
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5) {
    std::fprintf(stderr, "usage: %s SERVER_URL CA_FILE LIST WORK_DIR [ROUNDS]\n", argv[0]);
    return 2;
  }
  const std::string server_url = argv[1], ca_file = argv[2];
  const fs::path list_file = argv[3], work = argv[4];
  const int rounds = argc > 5 ? std::atoi(argv[5]) : 3;

  std::vector<DownloadItem> items, hashed_items;
  std::uint64_t total = 0;
  std::string checksums;  // sha256sum's own format
  {
    std::ifstream in(list_file);
    std::uint64_t size = 0;
    std::string digest, path;
    while (in >> size >> digest && std::getline(in >> std::ws, path)) {
      auto normalised = normalise_manifest_path(path);
      const auto parsed = crypto::parse_sha256_hex(digest);
      if (!normalised || !parsed) {
        std::fprintf(stderr, "bad list line: %s\n", path.c_str());
        return 1;
      }
      total += size;
      items.push_back({*normalised, size});
      hashed_items.push_back({*normalised, size, *parsed});
      checksums += digest + "  " + path + "\n";
    }
  }
  const double gib = static_cast<double>(total) / (1024.0 * 1024 * 1024);
  std::printf("client: %zu files, %.2f GiB\n", items.size(), gib);

  Deployment deployment;
  deployment.server_url = server_url;
  deployment.extra_ca_file = ca_file;

  fs::create_directories(work);
  // curl trusts what the engine trusts: the system store plus the test CA.
  const fs::path curl_trust = work / "trust.pem";
  {
    std::ofstream trust(curl_trust, std::ios::binary);
    trust << std::ifstream("/etc/ssl/certs/ca-certificates.crt", std::ios::binary).rdbuf() << "\n"
          << std::ifstream(ca_file, std::ios::binary).rdbuf();
  }
  const fs::path checksum_file = work / "checksums";
  std::ofstream(checksum_file) << checksums;
  const fs::path curl_config = work / "curl.config";
  {
    std::ofstream config(curl_config);
    for (const auto& item : items) {
      config << "url = \"" << server_url << "/repo/client/" << item.path.text() << "\"\n"
             << "output = \"" << (work / "curl" / item.path.text()).string() << "\"\n";
    }
  }

  std::vector<double> engine_wall, engine_cpu, curl_wall, curl_cpu, rates;
  std::vector<double> hashing_wall, hashing_cpu, curl_sum_wall, curl_sum_cpu;
  long engine_rss = 0, curl_rss = 0;
  int peak_events = 0;
  const auto run_engine = [&](const std::vector<DownloadItem>& list) {
    fs::remove_all(work / "engine");
    fs::create_directories(work / "engine");  // the launcher folder exists: it holds the launcher
    ::sync();
    return in_child([&](int report) {
      TimedSink sink;
      const auto start = monotonic_now();
      const auto done = download_list(deployment, work / "engine", list, sink);
      if (!done) {
        std::fprintf(stderr, "engine: %s\n", done.error().c_str());
        return 1;
      }
      const auto [rate, peak] = streaming_event_rate(sink, start);
      const std::string text = std::to_string(rate) + " " + std::to_string(peak);
      return ::write(report, text.data(), text.size()) > 0 ? 0 : 1;
    });
  };
  for (int round = 1; round <= rounds; ++round) {
    // curl alone, and the same files then checked by sha256sum (its figures include curl's).
    Measure sum;
    const auto run_curl = [&] {
      fs::remove_all(work / "curl");
      ::sync();
      const Measure m = in_child([&](int) {
        execlp("curl", "curl", "-sS", "--fail", "--create-dirs", "--cacert", curl_trust.c_str(),
               "--config", curl_config.c_str(), static_cast<char*>(nullptr));
        return 127;
      });
      sum = in_child([&](int) {
        if (::chdir((work / "curl").c_str()) != 0) return 127;
        execlp("sha256sum", "sha256sum", "--quiet", "-c", checksum_file.c_str(),
               static_cast<char*>(nullptr));
        return 127;
      });
      sum.wall += m.wall;
      sum.cpu += m.cpu;
      fs::remove_all(work / "curl");
      return m;
    };
    // Alternate which one goes first, so that neither always meets the other's write-back.
    Measure curl, engine, hashing;
    if (round % 2) {
      curl = run_curl();
      engine = run_engine(items);
      hashing = run_engine(hashed_items);
    } else {
      hashing = run_engine(hashed_items);
      engine = run_engine(items);
      curl = run_curl();
    }
    if (!curl.ok || !sum.ok || !engine.ok || !hashing.ok) {
      std::fprintf(stderr, "round %d failed (curl %s, sha256sum %s, engine %s, with digests %s)\n",
                   round, curl.ok ? "ok" : "failed", sum.ok ? "ok" : "failed",
                   engine.ok ? "ok" : "failed", hashing.ok ? "ok" : "failed");
      return 1;
    }
    for (const auto& item : items) {
      std::error_code ec;
      if (fs::file_size(work / "engine" / item.path.text(), ec) != item.size) {
        std::fprintf(stderr, "engine copy of %s has the wrong size\n", item.path.text().c_str());
        return 1;
      }
    }
    double rate = 0;
    int peak = 0;
    std::sscanf(engine.report.c_str(), "%lf %d", &rate, &peak);
    std::printf(
        "round %d: curl %.2f s (%.0f MiB/s, CPU %.2f s) | engine %.2f s (%.0f MiB/s, CPU %.2f s, "
        "%.1f events/s)\n",
        round, curl.wall, gib * 1024 / curl.wall, curl.cpu, engine.wall, gib * 1024 / engine.wall,
        engine.cpu, rate);
    std::printf(
        "         curl+sha256sum %.2f s (%.0f MiB/s, CPU %.2f s) | engine with digests %.2f s "
        "(%.0f MiB/s, CPU %.2f s)\n",
        sum.wall, gib * 1024 / sum.wall, sum.cpu, hashing.wall, gib * 1024 / hashing.wall,
        hashing.cpu);
    std::fflush(stdout);
    hashing_wall.push_back(hashing.wall);
    hashing_cpu.push_back(hashing.cpu);
    curl_sum_wall.push_back(sum.wall);
    curl_sum_cpu.push_back(sum.cpu);
    engine_wall.push_back(engine.wall);
    engine_cpu.push_back(engine.cpu);
    curl_wall.push_back(curl.wall);
    curl_cpu.push_back(curl.cpu);
    rates.push_back(rate);
    engine_rss = std::max(engine_rss, engine.peak_rss_kib);
    curl_rss = std::max(curl_rss, curl.peak_rss_kib);
    peak_events = std::max(peak_events, peak);
  }
  // The repair's check of a whole client against sha256sum over the same files: both read the
  // files the engine has just written (the system's cache holds what fits), in turn first.
  std::vector<double> check_wall, check_cpu, sha_wall, sha_cpu;
  {
    const Measure fetched = run_engine(hashed_items);
    if (!fetched.ok) {
      std::fprintf(stderr, "download for the check failed\n");
      return 1;
    }
    const auto run_check = [&] {
      return in_child([&](int) {
        TimedSink sink;
        const auto damaged = find_damaged_files(work / "engine", hashed_items, sink);
        if (!damaged) {
          std::fprintf(stderr, "check: %s\n", damaged.error().c_str());
          return 1;
        }
        return damaged->empty() ? 0 : 1;
      });
    };
    const auto run_sha256sum = [&] {
      return in_child([&](int) {
        if (::chdir((work / "engine").c_str()) != 0) return 127;
        execlp("sha256sum", "sha256sum", "--quiet", "-c", checksum_file.c_str(),
               static_cast<char*>(nullptr));
        return 127;
      });
    };
    for (int round = 1; round <= rounds; ++round) {
      Measure check, sha;
      if (round % 2) {
        check = run_check();
        sha = run_sha256sum();
      } else {
        sha = run_sha256sum();
        check = run_check();
      }
      if (!check.ok || !sha.ok) {
        std::fprintf(stderr, "check round %d failed (check %s, sha256sum %s)\n", round,
                     check.ok ? "ok" : "failed", sha.ok ? "ok" : "failed");
        return 1;
      }
      std::printf("check round %d: repair check %.2f s (%.0f MiB/s, CPU %.2f s) | sha256sum "
                  "%.2f s (%.0f MiB/s, CPU %.2f s)\n",
                  round, check.wall, gib * 1024 / check.wall, check.cpu, sha.wall,
                  gib * 1024 / sha.wall, sha.cpu);
      std::fflush(stdout);
      check_wall.push_back(check.wall);
      check_cpu.push_back(check.cpu);
      sha_wall.push_back(sha.wall);
      sha_cpu.push_back(sha.cpu);
    }
  }
  fs::remove_all(work / "engine");

  const double throughput_ratio = median(curl_wall) / median(engine_wall);
  const double cpu_ratio = (median(engine_cpu) / gib) / (median(curl_cpu) / gib);
  std::printf("throughput ratio engine/curl (goal >= 0.97): %.3f\n", throughput_ratio);
  std::printf("CPU time per GiB: engine %.3f s, curl %.3f s, ratio (goal <= 1.05): %.3f\n",
              median(engine_cpu) / gib, median(curl_cpu) / gib, cpu_ratio);
  std::printf(
      "with digests: throughput %.0f MiB/s, CPU %.3f s per GiB; against curl: throughput %.3f, "
      "CPU %.3f; against curl+sha256sum: throughput %.3f, CPU %.3f (curl+sha256sum %.0f MiB/s, "
      "%.3f s per GiB); digest cost over the engine alone: CPU +%.3f s per GiB\n",
      gib * 1024 / median(hashing_wall), median(hashing_cpu) / gib,
      median(curl_wall) / median(hashing_wall), median(hashing_cpu) / median(curl_cpu),
      median(curl_sum_wall) / median(hashing_wall), median(hashing_cpu) / median(curl_sum_cpu),
      gib * 1024 / median(curl_sum_wall), median(curl_sum_cpu) / gib,
      (median(hashing_cpu) - median(engine_cpu)) / gib);
  std::printf(
      "with digests against curl alone, throughput (goal >= 0.95): %.3f\n",
      median(curl_wall) / median(hashing_wall));
  std::printf(
      "repair check of the whole client: %.0f MiB/s; time ratio check/sha256sum (goal well under "
      "1): %.3f; CPU ratio %.3f\n",
      gib * 1024 / median(check_wall), median(check_wall) / median(sha_wall),
      median(check_cpu) / median(sha_cpu));
  std::printf("peak RSS: engine %.1f MiB (curl %.1f MiB)\n", engine_rss / 1024.0,
              curl_rss / 1024.0);
  std::printf(
      "events per second while a file streams (goal <= 5): %.2f, at most %d in any second\n",
      median(rates), peak_events);
  return 0;
}
