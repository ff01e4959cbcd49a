// Downloads many files at once over libcurl's multi interface: several transfers in flight, a
// large file split into byte ranges fetched in parallel into its temporary file, one shared rate
// budget, a clean stop on request, transient failures tried again, and further sources (mirrors)
// that take over from one that fails. Everything runs on the calling thread: run() blocks it, and
// every callback and every write reaches the caller there.
//
// Rules for failures of one transfer (a range, or a whole small file):
// - Transient (connection reset or cut, a time-out or stall, 5xx, 408, 429): tried again after a
//   pause of first_retry_pause, then twice that, four times that, ... up to `retries` times for
//   that range. A time-out or a 5xx moves the try to another source when one is left; after a
//   cut connection the least busy source takes it (the same one when it is alone).
// - The source cannot serve it (cannot connect, name unknown, TLS refused, 404, 410, 416, a body
//   longer than the file, or bytes that the caller finds wrong): the next source is tried at
//   once, without pause or count. A source that cannot be connected to is left for the whole run.
// - A range answered by 200, or by a 206 for another range than asked: none of its bytes are
//   written; the file is then fetched whole in one transfer without a range.
// - Anything else (another 4xx, a write that fails) fails the run at once.
// When a transfer fails for good, no new one starts, the running ones stop, and what they had
// written is recorded as done; run() then gives that transfer's failure.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/deployment.hpp"
#include "core/outcome.hpp"
#include "net/range_record.hpp"
#include "net/rate_budget.hpp"

namespace net {

// Where one file's bytes go: its temporary file and the record of its completed ranges beside
// it. Called on run()'s thread only.
class TransferTarget {
 public:
  virtual ~TransferTarget() = default;
  // Writes `bytes` at `offset` of the temporary file (created on first need). The failure text is
  // handed back unchanged by run().
  virtual Outcome<void> write_at(std::uint64_t offset, std::string_view bytes) = 0;
  // Makes every byte written so far durable; called before a range is recorded as done.
  virtual Outcome<void> sync() = 0;
  // The record of completed ranges (see range_record.hpp), none when there is none.
  virtual std::optional<std::string> load_record() = 0;
  // Replaces the record durably (write aside, flush, rename), so a kill leaves the old one or the
  // new one, never a mix.
  virtual Outcome<void> save_record(std::string_view text) = 0;
  virtual void remove_record() = 0;
};

struct TransferJob {
  std::string path;        // relative to every source's base URL, already encoded as a URL path
  std::uint64_t size = 0;  // exactly this many bytes are expected
  // What the bytes must be (the digest text, no line breaks), so a record of an older version of
  // the file is never reused; may be empty.
  std::string identity{};
  TransferTarget* target = nullptr;
};

struct TransferSettings {
  std::size_t transfers = 8;               // transfers in flight at once
  std::uint64_t range_size = 16ull << 20;  // a larger file is fetched in ranges of this size
  bool reuse_connections = true;
  int retries = 3;  // further tries of a transient failure, per range
  std::chrono::milliseconds first_retry_pause{1000};
};

// What the caller learns while run() works (on run()'s thread).
struct TransferEvents {
  // Bytes that a record proves are already in a job's temporary file, once per job before its
  // first transfer.
  std::function<void(std::size_t job, std::uint64_t bytes)> kept{};
  // New bytes of a job have been written.
  std::function<void(std::size_t job, std::uint64_t bytes)> received{};
  // Bytes counted before (kept or received) are to be fetched again: the job starts over.
  std::function<void(std::size_t job, std::uint64_t bytes)> dropped{};
  // Every byte of the job is in its temporary file, synced. The caller checks them (digest) and
  // answers true to accept, false when they are wrong: the job is then fetched anew from a source
  // that did not serve it. Without this callback every finished job is accepted.
  std::function<bool(std::size_t job)> finished{};
};

struct TransferFailure {
  enum class Stage {
    request,      // no answer, or a refused status (texts as the HTTP client's)
    body,         // the body broke off, stalled or did not match the file
    target,       // the target refused; `text` is its own
    wrong_bytes,  // every source served bytes the caller refused
    stopped,      // the stop flag was raised; nothing failed
  };
  Stage stage;
  std::size_t job = 0;  // the failing job (meaningless when stopped)
  std::string text{};
  long status = 0;  // the refused status at the request stage, else 0
  // When the answer was of another size than the file: the size it gave (announced, or the
  // bytes that would have been written).
  std::optional<std::uint64_t> received_size{};
};

class TransferEngine {
 public:
  // `sources`: base URLs (https, ending with '/'), the server first and its mirrors after.
  // Limits and the extra trusted CA come from `deployment`.
  TransferEngine(const Deployment& deployment, std::vector<std::string> sources,
                 TransferSettings settings = {});
  ~TransferEngine();
  TransferEngine(const TransferEngine&) = delete;
  TransferEngine& operator=(const TransferEngine&) = delete;

  // Fetches every job. `budget` is shared with whoever changes the cap; once `stop` answers true
  // (it is asked on run()'s thread, at least every tenth of a second) the run ends cleanly (the
  // temporary files and records stay for the next run), giving Stage::stopped.
  std::expected<void, TransferFailure> run(std::span<const TransferJob> jobs, RateBudget& budget,
                                           const std::function<bool()>& stop,
                                           const TransferEvents& events = {});

  // Bytes that came over the network in the last run (for the benchmark and tests).
  std::uint64_t bytes_fetched() const { return fetched_; }

 private:
  struct Impl;
  Deployment deployment_;
  std::vector<std::string> sources_;
  TransferSettings settings_;
  std::string ca_bundle_;
  std::string setup_error_;
  std::uint64_t fetched_ = 0;
};

}  // namespace net
