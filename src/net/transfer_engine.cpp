#include "net/transfer_engine.hpp"

#include "platform/curl_loader.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <charconv>
#include <deque>
#include <exception>
#include <list>
#include <mutex>

#include "net/curl_setup.hpp"
#include "net/failure_texts.hpp"
#include "net/thread_rules.hpp"

namespace net {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// How often the loop looks at the stop flag, the budget and the time limits at the latest.
constexpr auto kTick = 100ms;
constexpr long kPieceSize = 256 * 1024;

template <typename Number>
bool parse(std::string_view text, Number& out) {
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), out);
  return error == std::errc() && end == text.data() + text.size() && !text.empty();
}

// What a failed transfer means for what happens next (see the rules in the header).
enum class Next {
  retry_same,    // transient: again at the same source after a pause
  retry_other,   // transient: again at another source if one is left, after a pause
  other_source,  // this source cannot serve the file: the next one at once
  source_down,   // this source cannot be reached at all: left for the whole run
  whole_file,    // the range was answered with other bytes: fetch the file whole
  fail,          // the run fails
};

struct Verdict {
  Next next;
  TransferFailure failure;
};

// One piece of work: a range of one job, or the whole job without a Range header.
struct Unit {
  std::size_t job = 0;
  ByteRange range{};
  bool whole = false;
  int tries = 0;
  std::optional<std::size_t> avoid{};  // a source that just failed it transiently
  Clock::time_point not_before{};
};

struct JobState {
  RangeSet done;              // bytes written (synced or not); the record holds the synced ones
  std::uint64_t counted = 0;  // bytes reported through kept/received and not dropped since
  std::size_t pending = 0, active = 0;
  std::vector<bool> refused;  // per source: cannot serve this job
  std::vector<bool> served;   // per source: served bytes of this job since it last started
  bool no_ranges = false;     // a source ignored or mangled a range: fetched whole
  // Bytes from several sources were wrong, and which one sent them is unknown: the file comes
  // from this one source alone until one proves right or wrong.
  std::optional<std::size_t> only;
  bool complete = false;
  bool dirty = false;  // done holds ranges the record does not
};

}  // namespace

struct TransferEngine::Impl {
  TransferEngine& engine;
  std::span<const TransferJob> jobs;
  RateBudget& budget;
  const std::function<bool()>& stop;
  const TransferEvents& events;

  struct Active {
    Impl* impl = nullptr;
    CURL* easy = nullptr;
    Unit unit;
    std::size_t source = 0;
    std::string url;
    std::string range_header;
    std::uint64_t written = 0;
    long status = 0;
    bool location = false;
    std::optional<ByteRange> content_range;
    std::optional<std::uint64_t> content_total;
    std::optional<std::uint64_t> content_length;
    bool head_done = false;
    bool paused = false;
    Clock::time_point started, last_data;
    std::optional<Verdict> verdict;  // set by a callback that stopped the transfer
    std::exception_ptr exception;
    char error_buffer[CURL_ERROR_SIZE] = {};
  };

  CURLM* multi = nullptr;
  std::vector<JobState> states;
  std::deque<Unit> queue;
  std::list<Active> active;
  std::vector<bool> down;         // per source
  std::vector<std::size_t> load;  // per source: transfers in flight

  Impl(TransferEngine& engine, std::span<const TransferJob> jobs, RateBudget& budget,
       const std::function<bool()>& stop, const TransferEvents& events)
      : engine(engine), jobs(jobs), budget(budget), stop(stop), events(events) {}

  ~Impl() {
    for (auto& a : active) release(a);
    if (multi) curl_multi_cleanup(multi);
  }

  const TransferSettings& settings() const { return engine.settings_; }
  std::size_t source_count() const { return engine.sources_.size(); }

  void release(Active& a) {
    if (!a.easy) return;
    curl_multi_remove_handle(multi, a.easy);
    curl_easy_cleanup(a.easy);
    a.easy = nullptr;
    --load[a.source];
    --states[a.unit.job].active;
  }

  // --- planning ------------------------------------------------------------------------------

  // Queues what `job` still lacks, as one whole transfer when nothing is there yet and the file
  // is small (or ranges are not to be trusted), else as ranges of at most range_size.
  void plan(std::size_t job) {
    auto& state = states[job];
    const auto size = jobs[job].size;
    const auto gaps = state.done.missing(size);
    if (state.done.bytes() == 0 && (size <= settings().range_size || state.no_ranges)) {
      push({.job = job, .range = {0, size}, .whole = true});
      return;
    }
    const std::uint64_t step = std::max<std::uint64_t>(1, settings().range_size);
    for (const auto& gap : gaps) {
      for (std::uint64_t at = gap.first; at < gap.end; at += std::min(step, gap.end - at)) {
        push({.job = job, .range = {at, std::min(gap.end, at + std::min(step, gap.end - at))}});
      }
    }
  }

  void push(Unit unit) {
    ++states[unit.job].pending;
    queue.push_back(unit);
  }

  // The source for a transfer of `unit`: among those left for its job, the least busy, the
  // earlier on a tie; another than `avoid` when there is one.
  std::optional<std::size_t> pick_source(const Unit& unit) const {
    const auto& state = states[unit.job];
    const auto usable = [&](std::size_t s) { return !down[s] && !state.refused[s]; };
    if (state.only && usable(*state.only)) return state.only;
    std::optional<std::size_t> best, fallback;
    for (std::size_t s = 0; s < source_count(); ++s) {
      if (!usable(s)) continue;
      if (unit.avoid == s) {
        fallback = s;
        continue;
      }
      if (!best || load[s] < load[*best]) best = s;
    }
    return best ? best : fallback;
  }

  // --- transfers -----------------------------------------------------------------------------

  std::optional<TransferFailure> start(Unit unit) {
    const auto source = pick_source(unit);
    if (!source) {
      return TransferFailure{TransferFailure::Stage::request, unit.job, "aucune source disponible"};
    }
    auto& a = active.emplace_back();
    a.impl = this;
    a.unit = unit;
    a.source = *source;
    a.url = engine.sources_[*source] + jobs[unit.job].path;
    a.started = a.last_data = Clock::now();
    a.easy = curl_easy_init();
    if (!a.easy) {
      active.pop_back();
      return TransferFailure{TransferFailure::Stage::request, unit.job,
                             "initialisation du client HTTP impossible"};
    }
    ++load[a.source];
    ++states[unit.job].active;
    CURL* e = a.easy;
    curl_easy_setopt(e, CURLOPT_URL, a.url.c_str());
    curl_easy_setopt(e, CURLOPT_PRIVATE, &a);
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(e, CURLOPT_MAXREDIRS, 10L);
    // Client files come over HTTPS only, redirects included.
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    curl_easy_setopt(e, CURLOPT_BUFFERSIZE, kPieceSize);
    // One TCP connection per transfer: over HTTP/2 libcurl would multiplex every transfer onto
    // one connection, whose window halves at each loss, which is what the transfers are there
    // to avoid on a long, lossy path (the deploy guide's nginx speaks HTTP/2).
    curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS,
                     static_cast<long>(engine.deployment_.limits.head.count()));
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, a.error_buffer);
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &Impl::header_line);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, &a);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Impl::body_piece);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, &a);
    if (!settings().reuse_connections) curl_easy_setopt(e, CURLOPT_FORBID_REUSE, 1L);
    if (!engine.ca_bundle_.empty()) {
      curl_blob blob{engine.ca_bundle_.data(), engine.ca_bundle_.size(), CURL_BLOB_NOCOPY};
      curl_easy_setopt(e, CURLOPT_CAINFO_BLOB, &blob);
    }
    if (!unit.whole) {
      a.range_header = std::to_string(unit.range.first) + "-" + std::to_string(unit.range.end - 1);
      curl_easy_setopt(e, CURLOPT_RANGE, a.range_header.c_str());
    }
    if (curl_multi_add_handle(multi, e) != CURLM_OK) {
      release(a);
      active.pop_back();
      return TransferFailure{TransferFailure::Stage::request, unit.job,
                             "initialisation du client HTTP impossible"};
    }
    return std::nullopt;
  }

  static Verdict verdict(Next next, TransferFailure::Stage stage, const Active& a, std::string text,
                         long status = 0) {
    return {next, TransferFailure{stage, a.unit.job, std::move(text), status}};
  }

  static Verdict sized(Verdict v, std::uint64_t received) {
    v.failure.received_size = received;
    return v;
  }

  // The head is complete: is this the answer that was asked for?
  std::optional<Verdict> judge_head(Active& a) {
    using Stage = TransferFailure::Stage;
    const auto size = jobs[a.unit.job].size;
    const long s = a.status;
    if (s >= 400) {
      const auto text = http_status_text(s, {});
      if (s == 404 || s == 410 || s == 416)
        return verdict(Next::other_source, Stage::request, a, text, s);
      if (s >= 500) return verdict(Next::retry_other, Stage::request, a, text, s);
      if (s == 408 || s == 429) return verdict(Next::retry_same, Stage::request, a, text, s);
      return verdict(Next::fail, Stage::request, a, text, s);
    }
    const std::string other_file =
        "le serveur " + engine.sources_[a.source] + " sert un autre fichier (taille différente)";
    if (a.content_total && *a.content_total != size) {
      return sized(verdict(Next::other_source, Stage::body, a, other_file), *a.content_total);
    }
    if (a.unit.whole) {
      if (s == 200 && (!a.content_length || *a.content_length == size)) return std::nullopt;
      if (s == 200) {
        return sized(verdict(Next::other_source, Stage::body, a, other_file), *a.content_length);
      }
      // Another success (204, 206 to no range, ...) is no file.
      return verdict(Next::fail, Stage::request, a,
                     http_status_text(s, {}) + ", sans le fichier demandé", s);
    }
    if (s == 206 && a.content_range && *a.content_range == a.unit.range) return std::nullopt;
    return verdict(Next::whole_file, Stage::body, a,
                   "le serveur a répondu à une demande de plage par d'autres données");
  }

  static size_t header_line(char* buffer, size_t size, size_t count, void* user) {
    auto& a = *static_cast<Active*>(user);
    const size_t n = size * count;
    try {
      const std::string_view line = trim_head_text(std::string_view(buffer, n));
      if (a.head_done) return n;  // trailers
      if (line.starts_with("HTTP/")) {
        a.status = 0;
        a.location = false;
        a.content_range.reset();
        a.content_total.reset();
        a.content_length.reset();
        const auto sp = line.find(' ');
        if (sp != std::string_view::npos) {
          const auto rest = line.substr(sp + 1);
          parse(rest.substr(0, rest.find(' ')), a.status);
        }
        return n;
      }
      if (line.empty()) {
        if (a.status >= 100 && a.status < 200) return n;
        if (a.status >= 300 && a.status < 400 && a.location) return n;  // followed by libcurl
        a.head_done = true;
        a.last_data = Clock::now();
        if (auto refused = a.impl->judge_head(a)) {
          a.verdict = std::move(refused);
          return 0;
        }
        return n;
      }
      const auto colon = line.find(':');
      if (colon == std::string_view::npos) return n;
      const auto value = trim_head_text(line.substr(colon + 1));
      if (starts_with_nocase(line, "location:")) {
        a.location = !value.empty();
      } else if (starts_with_nocase(line, "content-length:")) {
        std::uint64_t length = 0;
        if (parse(value, length)) a.content_length = length;
      } else if (starts_with_nocase(line, "content-range:") &&
                 starts_with_nocase(value, "bytes ")) {
        // "bytes <first>-<last>/<total>"; the total may be "*".
        const auto range_text = trim_head_text(value.substr(6));
        const auto dash = range_text.find('-'), slash = range_text.find('/');
        std::uint64_t first = 0, last = 0, total = 0;
        if (dash != std::string_view::npos && slash != std::string_view::npos && dash < slash &&
            parse(range_text.substr(0, dash), first) &&
            parse(range_text.substr(dash + 1, slash - dash - 1), last) && last >= first) {
          a.content_range = ByteRange{first, last + 1};
        }
        if (slash != std::string_view::npos && parse(range_text.substr(slash + 1), total)) {
          a.content_total = total;
        }
      }
      return n;
    } catch (...) {
      a.exception = std::current_exception();
      return 0;
    }
  }

  static size_t body_piece(char* buffer, size_t size, size_t count, void* user) {
    auto& a = *static_cast<Active*>(user);
    const size_t n = size * count;
    if (!a.head_done) return n;  // the body of a redirect being followed
    try {
      return a.impl->receive(a, std::string_view(buffer, n));
    } catch (...) {
      a.exception = std::current_exception();
      return CURL_WRITEFUNC_ERROR;
    }
  }

  size_t receive(Active& a, std::string_view piece) {
    using Stage = TransferFailure::Stage;
    const auto room = a.unit.range.size() - a.written;
    // Bytes past what was asked are never written: they belong to another file.
    if (piece.size() > room) {
      a.verdict = sized(
          verdict(Next::other_source, Stage::body, a,
                  "le serveur " + engine.sources_[a.source] +
                      " sert un autre fichier (taille différente)"),
          a.unit.range.first + a.written + piece.size());
      return CURL_WRITEFUNC_ERROR;
    }
    auto& job = jobs[a.unit.job];
    if (auto written = job.target->write_at(a.unit.range.first + a.written, piece); !written) {
      a.verdict = verdict(Next::fail, Stage::target, a, std::move(written.error()));
      return CURL_WRITEFUNC_ERROR;
    }
    const auto now = Clock::now();
    a.written += piece.size();
    a.last_data = now;
    auto& state = states[a.unit.job];
    state.counted += piece.size();
    state.served[a.source] = true;
    engine.fetched_ += piece.size();
    budget.spend(piece.size(), now);
    if (events.received) events.received(a.unit.job, piece.size());
    return piece.size();
  }

  // What libcurl's own failure means.
  Verdict judge_result(const Active& a, CURLcode code) const {
    using Stage = TransferFailure::Stage;
    const auto stage = a.head_done ? Stage::body : Stage::request;
    std::string text =
        transfer_failure_text(code, curl_easy_strerror(code), trim_head_text(a.error_buffer), a.url);
    switch (code) {
      case CURLE_COULDNT_RESOLVE_HOST:
      case CURLE_COULDNT_CONNECT:
      case CURLE_SSL_CONNECT_ERROR:
      case CURLE_PEER_FAILED_VERIFICATION:
        return verdict(a.head_done ? Next::retry_same : Next::source_down, stage, a,
                       std::move(text));
      case CURLE_OPERATION_TIMEDOUT:
        return verdict(Next::retry_other, stage, a, std::move(text));
      case CURLE_SEND_ERROR:
      case CURLE_RECV_ERROR:
      case CURLE_PARTIAL_FILE:
      case CURLE_GOT_NOTHING:
      case CURLE_HTTP2:
      case CURLE_HTTP2_STREAM:
        return verdict(Next::retry_same, stage, a, std::move(text));
      default:
        return verdict(Next::fail, stage, a, std::move(text));
    }
  }

  // Bytes that `a` wrote stay: they are what was asked for, at their place.
  void keep_written(const Active& a) {
    if (a.written == 0) return;
    auto& state = states[a.unit.job];
    state.done.add({a.unit.range.first, a.unit.range.first + a.written});
    state.dirty = true;
  }

  // Syncs the job's file and records what it holds.
  std::optional<TransferFailure> save(std::size_t job) {
    auto& state = states[job];
    if (!state.dirty) return std::nullopt;
    state.dirty = false;
    auto* target = jobs[job].target;
    if (auto synced = target->sync(); !synced) {
      return TransferFailure{TransferFailure::Stage::target, job, std::move(synced.error())};
    }
    const auto text = encode_range_record(jobs[job].size, jobs[job].identity, state.done);
    if (auto saved = target->save_record(text); !saved) {
      return TransferFailure{TransferFailure::Stage::target, job, std::move(saved.error())};
    }
    return std::nullopt;
  }

  // The job starts over from nothing (its bytes were wrong, or ranges cannot be trusted). Its
  // transfers are released here and leave the list at the loop's next sweep. A whole-file try
  // that failed passes `carry` so that its count and pause hold for the next one.
  void restart(std::size_t job, const Unit* carry = nullptr) {
    auto& state = states[job];
    for (auto& a : active) {
      if (a.unit.job == job) release(a);
    }
    std::erase_if(queue, [&](const Unit& u) { return u.job == job; });
    state.pending = 0;
    if (state.counted && events.dropped) events.dropped(job, state.counted);
    state.counted = 0;
    state.done.clear();
    state.dirty = false;
    std::fill(state.served.begin(), state.served.end(), false);
    jobs[job].target->remove_record();
    const auto first = queue.size();
    plan(job);
    if (carry && first < queue.size()) {
      queue[first].tries = carry->tries;
      queue[first].avoid = carry->avoid;
      queue[first].not_before = carry->not_before;
    }
  }

  // A transfer ended, well or not: what follows. A failure of the run comes back.
  std::optional<TransferFailure> ended(Active& a, std::optional<Verdict> failed) {
    const std::size_t job = a.unit.job;
    Unit rest = a.unit;
    rest.range.first += a.written;
    rest.whole = false;
    keep_written(a);
    const std::size_t source = a.source;
    release(a);
    auto& state = states[job];
    if (!failed) {
      if (state.done.missing(jobs[job].size).empty()) return std::nullopt;  // finish() follows
      return save(job);
    }
    auto& v = *failed;
    switch (v.next) {
      case Next::fail:
        return std::move(v.failure);
      case Next::whole_file:
        if (a.unit.whole || state.no_ranges) return std::move(v.failure);
        state.no_ranges = true;
        restart(job);
        return std::nullopt;
      case Next::source_down:
        down[source] = true;
        [[fallthrough]];
      case Next::other_source:
        state.refused[source] = true;
        rest.avoid.reset();
        break;
      case Next::retry_same:
      case Next::retry_other: {
        if (++rest.tries > settings().retries) return std::move(v.failure);
        rest.avoid = v.next == Next::retry_other ? std::optional(source) : std::nullopt;
        const auto pause = settings().first_retry_pause * (1LL << (rest.tries - 1));
        rest.not_before = Clock::now() + pause;
        break;
      }
    }
    if (!pick_source(rest)) return std::move(v.failure);
    if (state.no_ranges) {
      // A source that mangles ranges gets no range request: the file starts over whole.
      restart(job, &rest);
      return std::nullopt;
    }
    if (rest.range.first == rest.range.end && !a.unit.whole) return std::nullopt;
    if (a.written == 0 && a.unit.whole) rest.whole = true;
    push(rest);
    return std::nullopt;
  }

  // Every byte of `job` is written: synced and handed to the caller's check.
  std::optional<TransferFailure> finish(std::size_t job) {
    auto& state = states[job];
    auto* target = jobs[job].target;
    if (auto synced = target->sync(); !synced) {
      return TransferFailure{TransferFailure::Stage::target, job, std::move(synced.error())};
    }
    if (!events.finished || events.finished(job)) {
      state.complete = true;
      target->remove_record();
      return std::nullopt;
    }
    // Wrong bytes. From one source: that source is left for this file. From several (or from a
    // record of an earlier run): the file comes again from the first source left alone, so that
    // the next wrong answer names its sender.
    std::size_t serving = 0;
    for (std::size_t s = 0; s < source_count(); ++s) serving += state.served[s] ? 1 : 0;
    state.only.reset();
    for (std::size_t s = 0; s < source_count(); ++s) {
      if (serving == 1 && state.served[s]) state.refused[s] = true;
    }
    for (std::size_t s = 0; s < source_count() && serving != 1 && !state.only; ++s) {
      if (!down[s] && !state.refused[s]) state.only = s;
    }
    bool any = false;
    for (std::size_t s = 0; s < source_count(); ++s) any = any || (!down[s] && !state.refused[s]);
    if (!any) {
      // Refused bytes are never recorded as done.
      state.done.clear();
      state.dirty = false;
      target->remove_record();
      return TransferFailure{TransferFailure::Stage::wrong_bytes, job,
                             "aucune source n'a fourni le bon fichier"};
    }
    restart(job);
    return std::nullopt;
  }

  // Stops every transfer, keeping and recording what they wrote.
  std::optional<TransferFailure> stop_all() {
    for (auto& a : active) {
      keep_written(a);
      release(a);
    }
    active.clear();
    std::optional<TransferFailure> first;
    for (std::size_t j = 0; j < jobs.size(); ++j) {
      if (states[j].complete) continue;
      if (auto failed = save(j); failed && !first) first = std::move(failed);
    }
    return first;
  }

  std::expected<void, TransferFailure> fail(TransferFailure failure) {
    // The failure that ends the run is the one reported; a record that cannot be saved as well
    // only costs bytes in the next run.
    (void)stop_all();
    return std::unexpected(std::move(failure));
  }

  std::expected<void, TransferFailure> run() {
    multi = curl_multi_init();
    if (!multi) {
      return std::unexpected(TransferFailure{TransferFailure::Stage::request, 0,
                                             "initialisation du client HTTP impossible"});
    }
    down.assign(source_count(), false);
    load.assign(source_count(), 0);
    states.resize(jobs.size());
    for (std::size_t j = 0; j < jobs.size(); ++j) {
      auto& state = states[j];
      state.refused.assign(source_count(), false);
      state.served.assign(source_count(), false);
      if (jobs[j].size > 0) {
        if (const auto text = jobs[j].target->load_record()) {
          if (auto done = decode_range_record(*text, jobs[j].size, jobs[j].identity)) {
            state.done = std::move(*done);
          }
        }
      }
      state.counted = state.done.bytes();
      if (state.counted && events.kept) events.kept(j, state.counted);
      if (state.done.missing(jobs[j].size).empty() && jobs[j].size > 0) continue;
      plan(j);
    }

    for (;;) {
      if (stop && stop()) {
        if (auto failed = stop_all()) return std::unexpected(std::move(*failed));
        return std::unexpected(
            TransferFailure{TransferFailure::Stage::stopped, 0, "Téléchargement mis en pause"});
      }
      auto now = Clock::now();

      // Jobs whose bytes are all there.
      for (std::size_t j = 0; j < jobs.size(); ++j) {
        auto& state = states[j];
        if (state.complete || state.pending || state.active) continue;
        if (!state.done.missing(jobs[j].size).empty()) {
          plan(j);  // nothing left in flight for what is missing: asked for again
          continue;
        }
        if (auto failed = finish(j)) return fail(std::move(*failed));
      }

      active.remove_if([](const Active& x) { return x.easy == nullptr; });

      // New transfers, in list order, as far as the slots and the retry pauses allow.
      Clock::time_point next_ready = now + kTick;
      for (auto it = queue.begin(); it != queue.end() && active.size() < settings().transfers;) {
        if (it->not_before > now) {
          next_ready = std::min(next_ready, it->not_before);
          ++it;
          continue;
        }
        const Unit unit = *it;
        it = queue.erase(it);
        --states[unit.job].pending;
        if (auto failed = start(unit)) return fail(std::move(*failed));
      }
      if (active.empty() && queue.empty()) {
        bool all = true;
        for (const auto& s : states) all = all && s.complete;
        if (all) return {};
        continue;  // the finished check above settles the rest
      }

      // The shared budget: everyone waits while it is spent.
      const bool allowed = budget.allows(now);
      for (auto& a : active) {
        if (!allowed && !a.paused) {
          curl_easy_pause(a.easy, CURLPAUSE_RECV);
          a.paused = true;
        } else if (allowed && a.paused) {
          a.paused = false;
          a.last_data = now;  // waiting for the budget is no stall
          curl_easy_pause(a.easy, CURLPAUSE_CONT);
        }
      }

      int running = 0;
      if (const CURLMcode mc = curl_multi_perform(multi, &running); mc != CURLM_OK) {
        return fail({TransferFailure::Stage::request, active.empty() ? 0 : active.front().unit.job,
                     curl_multi_strerror(mc)});
      }
      int left = 0;
      while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
        if (msg->msg != CURLMSG_DONE) continue;
        Active* a = nullptr;
        curl_easy_getinfo(msg->easy_handle, CURLINFO_PRIVATE, &a);
        const CURLcode code = msg->data.result;
        if (a->exception) {
          const auto exception = a->exception;
          (void)stop_all();
          std::rethrow_exception(exception);
        }
        std::optional<Verdict> failed = std::move(a->verdict);
        if (!failed && code != CURLE_OK) failed = judge_result(*a, code);
        if (!failed && !a->head_done) {
          failed = verdict(Next::retry_same, TransferFailure::Stage::request, *a,
                           transfer_failure_text(CURLE_GOT_NOTHING, "", "", a->url));
        }
        if (!failed && a->written < a->unit.range.size()) {
          failed = verdict(Next::retry_same, TransferFailure::Stage::body, *a,
                           transfer_failure_text(CURLE_PARTIAL_FILE, "", "", a->url));
        }
        auto outcome = ended(*a, std::move(failed));
        active.remove_if([](const Active& x) { return x.easy == nullptr; });
        if (outcome) return fail(std::move(*outcome));
      }

      // The client's own time limits: a head that does not come, a body that stalls.
      now = Clock::now();
      const auto& limits = engine.deployment_.limits;
      std::vector<Active*> running_now;
      for (auto& a : active) running_now.push_back(&a);
      for (Active* p : running_now) {
        Active& a = *p;
        if (!a.easy || a.paused) continue;
        std::optional<Verdict> late;
        if (!a.head_done && now - a.started >= limits.head) {
          late = verdict(Next::retry_other, TransferFailure::Stage::request, a,
                         time_limit_text(TimeLimit::head, limits.head));
        } else if (a.head_done && now - a.last_data >= limits.read) {
          late = verdict(Next::retry_other, TransferFailure::Stage::body, a,
                         time_limit_text(TimeLimit::read, limits.read));
        }
        if (late) {
          if (auto outcome = ended(a, std::move(late))) return fail(std::move(*outcome));
        }
      }
      active.remove_if([](const Active& x) { return x.easy == nullptr; });

      auto wait = std::chrono::ceil<std::chrono::milliseconds>(next_ready - Clock::now());
      if (!allowed) wait = std::min(wait, budget.wait(Clock::now()));
      wait = std::clamp(wait, std::chrono::milliseconds(0),
                        std::chrono::duration_cast<std::chrono::milliseconds>(kTick));
      curl_multi_poll(multi, nullptr, 0, static_cast<int>(wait.count()), nullptr);
    }
  }
};

TransferEngine::TransferEngine(const Deployment& deployment, std::vector<std::string> sources,
                               TransferSettings settings)
    : deployment_(deployment), sources_(std::move(sources)), settings_(settings) {
  curl_global_start();
  if (settings_.transfers == 0) settings_.transfers = 1;
  if (deployment.extra_ca_file.empty()) return;
  if (CURL* probe = curl_easy_init()) {
    auto bundle = trusted_ca_bundle(probe, deployment.extra_ca_file);
    curl_easy_cleanup(probe);
    if (bundle) {
      ca_bundle_ = std::move(*bundle);
    } else {
      setup_error_ = bundle.error();
    }
  }
}

TransferEngine::~TransferEngine() = default;

std::expected<void, TransferFailure> TransferEngine::run(std::span<const TransferJob> jobs,
                                                         RateBudget& budget,
                                                         const std::function<bool()>& stop,
                                                         const TransferEvents& events) {
  fetched_ = 0;
  if (jobs.empty()) return {};
  using Stage = TransferFailure::Stage;
  if (!setup_error_.empty())
    return std::unexpected(TransferFailure{Stage::request, 0, setup_error_});
  if (sources_.empty()) {
    return std::unexpected(TransferFailure{Stage::request, 0, "aucune source disponible"});
  }
  if (network_refused_on_this_thread()) {
    return std::unexpected(
        TransferFailure{Stage::request, 0, network_refused_text(sources_.front() + jobs[0].path)});
  }
  if (!platform::curl_available())
    return std::unexpected(TransferFailure{Stage::request, 0, platform::curl_missing_text()});
  Impl impl(*this, jobs, budget, stop, events);
  return impl.run();
}

}  // namespace net
