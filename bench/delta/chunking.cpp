// The content-defined chunker's speed on one file held in memory: the cut points alone (what a
// launcher computes over its old copy before it knows which chunks it holds) and the whole index
// with each chunk's SHA-256 (what the publisher computes). Bytes reach the chunker through its
// read callback, copied from memory as a read from the page cache would copy them.
//
// Usage: bench_chunking FILE [ROUNDS]
// Prints, per measure, the best of ROUNDS (2 by default):
//   boundaries BYTES CHUNKS CPU_SECONDS WALL_SECONDS
//   index BYTES CHUNKS CPU_SECONDS WALL_SECONDS
// The program runs one thread, so its CPU time is the time of one core.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "sync/chunk_index.hpp"

namespace {

double cpu_seconds() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

double wall_seconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

struct Timing {
  std::uint64_t chunks = 0;
  double cpu = 0;
  double wall = 0;
};

// The best (least CPU) of `rounds` runs of `walk` over `data`; `walk` gives the chunk count.
Timing best_of(int rounds, const std::vector<char>& data,
               const std::function<std::uint64_t(
                   const std::function<Outcome<std::size_t>(std::span<char>)>&)>& walk) {
  Timing best{.chunks = 0, .cpu = 1e300, .wall = 0};
  for (int round = 0; round < rounds; ++round) {
    std::size_t at = 0;
    const auto read = [&](std::span<char> buffer) -> Outcome<std::size_t> {
      const std::size_t n = std::min(buffer.size(), data.size() - at);
      std::memcpy(buffer.data(), data.data() + at, n);
      at += n;
      return n;
    };
    const double cpu = cpu_seconds();
    const double wall = wall_seconds();
    const std::uint64_t chunks = walk(read);
    const Timing t{.chunks = chunks, .cpu = cpu_seconds() - cpu, .wall = wall_seconds() - wall};
    if (t.cpu < best.cpu) best = t;
  }
  return best;
}

[[noreturn]] void stop(const std::string& text) {
  std::fprintf(stderr, "bench_chunking: %s\n", text.c_str());
  std::exit(1);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || argc > 3) stop("usage: bench_chunking FILE [ROUNDS]");
  const int rounds = argc == 3 ? std::max(1, std::atoi(argv[2])) : 2;
  std::ifstream in(argv[1], std::ios::binary | std::ios::ate);
  if (!in) stop(std::string("cannot open ") + argv[1]);
  std::vector<char> data(static_cast<std::size_t>(in.tellg()));
  in.seekg(0);
  if (!in.read(data.data(), static_cast<std::streamsize>(data.size()))) {
    stop(std::string("cannot read ") + argv[1]);
  }

  const Timing boundaries = best_of(rounds, data, [](const auto& read) {
    std::uint64_t count = 0;
    auto walked = chunks::for_each_chunk(read, [&](std::uint64_t, std::string_view) {
      ++count;
      return Outcome<void>{};
    });
    if (!walked) stop(walked.error());
    return count;
  });
  const Timing index = best_of(rounds, data, [](const auto& read) {
    auto made = chunks::index_stream(read);
    if (!made) stop(made.error());
    return static_cast<std::uint64_t>(made->chunks.size());
  });
  for (const auto& [name, t] : {std::pair{"boundaries", boundaries}, std::pair{"index", index}}) {
    std::printf("%s %zu %llu %.6f %.6f\n", name, data.size(),
                static_cast<unsigned long long>(t.chunks), t.cpu, t.wall);
  }
  return 0;
}
