#include "sync/list_download.hpp"

#include <algorithm>
#include <memory>
#include <optional>
#include <system_error>
#include <unordered_set>

#include "core/path_text.hpp"
#include "core/unicode_case.hpp"
#include "net/client_url.hpp"
#include "platform/download_files.hpp"
#include "platform/no_links.hpp"
#include "platform/system.hpp"
#include "sync/chunk_copy.hpp"
#include "sync/chunk_index.hpp"
#include "sync/disk_space.hpp"

namespace {

// The failure texts of the list download (the URL ones come with net/client_url).
std::string folder_failed(const std::filesystem::path& folder, std::string_view error) {
  return "Création dossier échouée pour " + path_text(folder) + ": " + std::string(error);
}
std::string request_failed(std::string_view path, std::string_view error) {
  return "Téléchargement échoué (" + std::string(path) + "): " + std::string(error);
}
std::string temporary_failed(std::string_view path, std::string_view error) {
  return "Création fichier temporaire échouée (" + std::string(path) + "): " + std::string(error);
}
std::string read_failed(std::string_view path, std::string_view error) {
  return "Lecture réseau échouée (" + std::string(path) + "): " + std::string(error);
}
std::string write_failed(std::string_view path, std::string_view error) {
  return "Écriture disque échouée (" + std::string(path) + "): " + std::string(error);
}
std::string size_mismatch(std::string_view path, std::uint64_t size, std::uint64_t received) {
  return "Taille incohérente pour " + std::string(path) + " (attendu " + std::to_string(size) +
         ", reçu " + std::to_string(received) + ")";
}
std::string digest_mismatch(std::string_view path) {
  return "Empreinte SHA-256 incorrecte pour " + std::string(path) +
         ": le fichier reçu n'est pas celui du manifest signé, il est refusé";
}
std::string rename_failed(std::string_view path, std::string_view error) {
  return "Renommage fichier temporaire échoué (" + std::string(path) + "): " + std::string(error);
}

std::filesystem::path with_suffix(std::filesystem::path path, const char* suffix) {
  path += suffix;
  return path;
}

// One file's temporary file and the record of the ranges it holds, as the transfer engine fills
// them. A file whose bytes an earlier run left is opened when they are judged; any other is
// created anew at the first byte (a stale file of that name goes first).
class PartFile final : public net::TransferTarget {
 public:
  PartFile(const std::filesystem::path& root, const DownloadItem& item,
           std::filesystem::path temporary, std::uint64_t range_size)
      : root_(root),
        item_(item),
        split_(item.size > range_size),
        temporary_(std::move(temporary)),
        record_path_(range_record_path(temporary_)) {
    if (item_.digest) {
      identity_ = crypto::to_hex(*item_.digest);
      hash_.emplace();
    }
  }

  const std::string& identity() const { return identity_; }
  const std::filesystem::path& temporary() const { return temporary_; }

  // Reads what an earlier run left and gives the bytes it proves. Only a digest can tell that
  // the bytes belong to this version of the file, so without one nothing is reused. A temporary
  // file without a record (one fetched whole, or left by an earlier launcher) counts as one
  // range from its start.
  std::uint64_t prepare() {
    record_.reset();
    if (!item_.digest || item_.size == 0) return 0;
    const auto present = platform::metadata(temporary_);
    if (!present || !present->is_regular || present->size == 0) return 0;
    std::optional<net::RangeSet> done;
    if (auto text = read_record()) {
      done = net::decode_range_record(*text, item_.size, identity_);
    } else if (present->size < item_.size) {
      done.emplace();
      done->add({0, present->size});
    }
    // A record that claims more than the file holds was not written with it.
    if (!done || done->ranges().empty() || done->ranges().back().end > present->size) return 0;
    // A file that cannot be continued safely (a link, a second name) starts over.
    auto file = platform::OutputFile::open_existing_below(root_, temporary_);
    if (!file) return 0;
    file_.emplace(std::move(*file));
    record_ = net::encode_range_record(item_.size, identity_, *done);
    return done->bytes();
  }

  // Copies the chunks that an older copy of the file shares with it (chunk_copy.hpp) into the
  // temporary file, besides what an earlier run left there, and records the whole as done, so
  // the transfers fetch only the rest. `go_on` is told the bytes held so far; false stops the
  // copy, keeping and recording what it copied. Gives whether it went to its end. An older copy
  // that cannot be read counts as one that shares nothing.
  Outcome<bool> copy_from(const std::filesystem::path& older, const chunks::ChunkIndex& index,
                          const std::function<bool(std::uint64_t)>& go_on) {
    net::RangeSet done;
    if (record_) {
      if (auto held = net::decode_range_record(*record_, item_.size, identity_)) done = *held;
    }
    // Filled out of order from here on: only a record may tell what the file holds.
    split_ = true;
    if (auto opened = open(); !opened) return failure(opened.error());
    auto old = platform::InputFile::open(older);
    if (!old) return true;
    const std::uint64_t held = done.bytes();
    auto copy = copy_known_chunks(
        index,
        [&](std::span<char> buffer) -> Outcome<std::size_t> {
          auto got = old->read_some(buffer);
          return got ? *got : 0;
        },
        [&](std::uint64_t offset, std::string_view bytes) { return write_at(offset, bytes); },
        done, [&](std::uint64_t copied) { return go_on(held + copied); });
    if (!copy) return failure(copy.error());
    for (const auto& range : copy->copied.ranges()) done.add(range);
    auto text = net::encode_range_record(item_.size, identity_, done);
    if (auto saved = save_record(text); !saved) return failure(saved.error());
    record_ = std::move(text);
    return !copy->stopped;
  }

  Outcome<void> write_at(std::uint64_t offset, std::string_view bytes) override {
    if (auto opened = open(); !opened) return opened;
    // Bytes that arrive in order are hashed on the way; the others are read back at the end.
    if (hash_ && offset == hashed_) {
      hash_->update(bytes);
      hashed_ += bytes.size();
    }
    if (auto written = file_->write_at(offset, bytes); !written) {
      return failure(write_failed(item_.path.text(), written.error()));
    }
    return {};
  }

  // Nothing is forced to the disk: what a killed process wrote is in the system's cache all the
  // same, and after a power cut a record may name bytes that never reached the disk, which the
  // digest then refuses (a record is only believed with a digest). Waiting for the disk at
  // every range and file stalled every transfer, since they all run on one thread.
  Outcome<void> sync() override { return {}; }

  std::optional<std::string> load_record() override { return record_; }

  Outcome<void> save_record(std::string_view text) override {
    // Written aside, then renamed over the old one: a kill leaves one or the other, and a record
    // cut short by a power cut fails its checksum.
    const auto aside = with_suffix(record_path_, ".new");
    const auto fail = [&](const std::string& error) {
      return failure(write_failed(item_.path.text(), error));
    };
    auto file = platform::OutputFile::create_new_below(root_, aside);
    if (!file) return fail(file.error());
    if (auto written = file->write_all(text); !written) return fail(written.error());
    if (auto closed = file->close(); !closed) return fail(closed.error());
    if (auto renamed = platform::rename_below(root_, aside, record_path_); !renamed) {
      return fail(renamed.error());
    }
    return {};
  }

  void remove_record() override {
    if (platform::metadata(record_path_)) (void)platform::remove_below(root_, record_path_);
  }

  // The bytes counted so far are to come again from the start.
  void start_over() {
    hashed_ = 0;
    if (hash_) hash_.emplace();
  }

  // Whether the complete temporary file is the file: its size, and its digest when one is
  // expected. Fails only when the file cannot be read back.
  Outcome<bool> check() {
    if (auto opened = open(); !opened) return failure(opened.error());
    const auto present = platform::metadata(temporary_);
    if (!present || present->size != item_.size) return false;
    if (!hash_) return true;
    constexpr std::size_t kPiece = 1 << 20;
    const auto buffer = std::make_unique<char[]>(kPiece);
    while (hashed_ < item_.size) {
      auto got = file_->read_at(hashed_, std::span<char>(buffer.get(), kPiece));
      if (!got) return failure(write_failed(item_.path.text(), got.error()));
      if (*got == 0) return false;
      hash_->update(std::string_view(buffer.get(), *got));
      hashed_ += *got;
    }
    return hash_->finish() == *item_.digest;
  }

  Outcome<void> close() {
    if (!file_) return {};
    auto closed = file_->close();
    file_.reset();
    if (!closed) return failure(write_failed(item_.path.text(), closed.error()));
    return {};
  }

  // Removes the temporary file: its bytes are known to be wrong. The next byte makes a new one.
  void discard() {
    file_.reset();
    start_over();
    (void)platform::remove_below(root_, temporary_);
    remove_record();
  }

 private:
  Outcome<void> open() {
    if (file_) return {};
    // A file filled in ranges has holes until the end: its length proves nothing, so an empty
    // record says from its first byte on that only a record may be believed. A file fetched
    // whole grows from its start, and its length is what it holds.
    if (split_ && item_.digest) {
      if (auto saved = save_record(net::encode_range_record(item_.size, identity_, {})); !saved)
        return saved;
    }
    auto file = platform::OutputFile::create_new_below(root_, temporary_);
    if (!file) return failure(temporary_failed(item_.path.text(), file.error()));
    file_.emplace(std::move(*file));
    return {};
  }

  std::optional<std::string> read_record() const {
    const auto present = platform::metadata(record_path_);
    // A record is a few lines; anything larger is not one.
    if (!present || !present->is_regular || present->size > (1u << 20)) return std::nullopt;
    auto file = platform::OutputFile::open_existing_below(root_, record_path_);
    if (!file) return std::nullopt;
    std::string text;
    char buffer[4096];
    for (;;) {
      auto got = file->read_some(buffer);
      if (!got) return std::nullopt;
      if (*got == 0) return text;
      text.append(buffer, *got);
      if (text.size() > (1u << 20)) return std::nullopt;
    }
  }

  const std::filesystem::path& root_;
  const DownloadItem& item_;
  bool split_;
  std::filesystem::path temporary_;
  std::filesystem::path record_path_;
  std::string identity_;
  std::optional<std::string> record_;
  std::optional<platform::OutputFile> file_;
  std::optional<crypto::Sha256> hash_;
  std::uint64_t hashed_ = 0;
};

// A chunk index on its way, held in memory: it is small and bounded by its signed size.
class IndexBytes final : public net::TransferTarget {
 public:
  explicit IndexBytes(std::uint64_t size) : bytes_(size, '\0') {}
  const std::string& bytes() const { return bytes_; }

  Outcome<void> write_at(std::uint64_t offset, std::string_view bytes) override {
    if (offset > bytes_.size() || bytes.size() > bytes_.size() - offset) {
      return failure(std::string("index longer than announced"));
    }
    bytes_.replace(offset, bytes.size(), bytes);
    return {};
  }
  Outcome<void> sync() override { return {}; }
  std::optional<std::string> load_record() override { return std::nullopt; }
  Outcome<void> save_record(std::string_view) override { return {}; }
  void remove_record() override {}

 private:
  std::string bytes_;
};

// A file whose chunk index is fetched: the path of the file below the sources, its size, the
// index's signed digest and size.
struct IndexWanted {
  std::string file_path;
  std::uint64_t file_size = 0;
  DownloadItem::ChunkIndexRef ref;
};

// Fetches the chunk indexes, all at once through the engine. An index that cannot be had or that
// is not the signed one is simply missing from the answer (its file then comes whole); only a
// stop ends the fetch with a failure (download_paused_text).
Outcome<std::vector<std::optional<chunks::ChunkIndex>>> fetch_indexes(
    const Deployment& deployment, const std::vector<std::string>& sources,
    const net::TransferSettings& settings, net::RateBudget& budget,
    const std::function<bool()>& stop, std::span<const IndexWanted> wanted) {
  std::vector<std::optional<chunks::ChunkIndex>> found(wanted.size());
  std::vector<std::size_t> pending(wanted.size());
  for (std::size_t i = 0; i < wanted.size(); ++i) pending[i] = i;
  while (!pending.empty()) {
    std::vector<std::unique_ptr<IndexBytes>> targets;
    std::vector<net::TransferJob> jobs;
    for (const std::size_t i : pending) {
      targets.push_back(std::make_unique<IndexBytes>(wanted[i].ref.size));
      jobs.push_back({.path = wanted[i].file_path + std::string(chunks::index_suffix),
                      .size = wanted[i].ref.size,
                      .target = targets.back().get()});
    }
    std::vector<bool> arrived(jobs.size(), false);
    net::TransferEvents events;
    events.finished = [&](std::size_t job) {
      const auto& want = wanted[pending[job]];
      if (crypto::sha256(targets[job]->bytes()) != want.ref.digest) return false;
      arrived[job] = true;
      if (auto index = chunks::decode_index(targets[job]->bytes(), want.file_size)) {
        found[pending[job]] = std::move(*index);
      }
      return true;
    };
    net::TransferEngine engine(deployment, sources, settings);
    auto fetched = engine.run(jobs, budget, stop, events);
    if (fetched) break;
    if (fetched.error().stage == net::TransferFailure::Stage::stopped) {
      return failure(std::string(download_paused_text));
    }
    // The index that failed is left out; the others are asked again.
    std::vector<std::size_t> rest;
    for (std::size_t job = 0; job < jobs.size(); ++job) {
      if (!arrived[job] && job != fetched.error().job) rest.push_back(pending[job]);
    }
    pending = std::move(rest);
  }
  return found;
}

}  // namespace

Outcome<std::uint64_t> hash_stream(const std::function<Outcome<std::size_t>(std::span<char>)>& read,
                                   crypto::Sha256& hash,
                                   const std::function<Outcome<void>(std::uint64_t)>& on_bytes) {
  // Large reads keep the system calls few; the digest is the slower part anyway.
  constexpr std::size_t kPiece = 1 << 20;
  const auto buffer = std::make_unique<char[]>(kPiece);
  std::uint64_t count = 0;
  for (;;) {
    auto got = read(std::span<char>(buffer.get(), kPiece));
    if (!got) return failure(got.error());
    if (*got == 0) return count;
    hash.update(std::string_view(buffer.get(), *got));
    count = saturating_add(count, *got);
    if (auto told = on_bytes(count); !told) return failure(told.error());
  }
}

std::filesystem::path download_temporary_path(const std::filesystem::path& destination) {
  std::filesystem::path temporary = destination;
  temporary.replace_extension(".part");
  return temporary;
}

std::filesystem::path range_record_path(const std::filesystem::path& temporary) {
  return with_suffix(temporary, ".ranges");
}

bool could_be_a_temporary_name(const NormalisedPath& path) {
  // Every temporary name ends in ".part", every record in ".ranges" or ".ranges.new"; no
  // character outside ASCII lowers to one of these.
  const std::string_view text = path.text();
  const auto ends_with = [&](std::string_view suffix) {
    return text.size() >= suffix.size() &&
           ascii_iequal(text.substr(text.size() - suffix.size()), suffix);
  };
  return ends_with(".part") || ends_with(".ranges") || ends_with(".new");
}

std::filesystem::path download_temporary_path(const std::filesystem::path& destination,
                                              const std::unordered_set<std::string>& listed) {
  const auto taken = [&](const std::filesystem::path& path) {
    return listed.contains(unicode_lower(path_text(path)));
  };
  std::filesystem::path temporary = download_temporary_path(destination);
  while (taken(temporary) || taken(range_record_path(temporary)) ||
         taken(with_suffix(range_record_path(temporary), ".new"))) {
    temporary += ".part";
  }
  return temporary;
}

Outcome<void> download_list(const Deployment& deployment,
                            const std::filesystem::path& launcher_folder,
                            std::span<const DownloadItem> items, ProgressSink& progress,
                            const ListDownloadOptions& options) {
  if (items.empty()) return {};
  // A pause asked from here on stops this download.
  std::optional<DownloadControl::Running> running;
  if (options.control) running.emplace(*options.control);

  std::vector<ProgressReporter::File> files;
  files.reserve(items.size());
  for (const auto& item : items) files.push_back({item.path.text(), item.size});
  ProgressReporter reporter(progress, std::move(files), options.clock);

  // The server first, then its mirrors: the same tree at each.
  const auto base = net::client_base_url(deployment.server_url);
  if (!base) return failure(base.error());
  std::vector<std::string> sources = {base->href()};
  for (const auto& mirror : deployment.mirror_urls) {
    auto mirror_base = net::client_base_url(mirror);
    if (!mirror_base) return failure(mirror_base.error());
    sources.push_back(mirror_base->href());
  }

  // A temporary file must never be a file of the client: downloading Data/x.MPQ through
  // Data/x.part would overwrite a client file Data/x.part and then rename it away, and Data/x.part
  // would stream straight into its own final name. Compared without letter case, so the same
  // names are avoided on every file system.
  std::unordered_set<std::string> listed;
  const auto list_name = [&](const NormalisedPath& path) {
    if (could_be_a_temporary_name(path)) {
      listed.insert(unicode_lower(path_text(local_path(launcher_folder, path))));
    }
  };
  for (const auto& item : items) list_name(item.path);
  for (const auto& path : options.other_client_files) list_name(path);

  // What is to be fetched, and what earlier runs left of it.
  std::vector<std::unique_ptr<PartFile>> parts;
  std::vector<net::TransferJob> jobs;
  std::vector<std::size_t> item_of;  // job -> item
  std::uint64_t needed = 0;
  for (std::size_t index = 0; index < items.size(); ++index) {
    const DownloadItem& item = items[index];
    const auto local = local_path(launcher_folder, item.path);
    const auto folder = local.parent_path();
    if (auto made = platform::create_folders_below(launcher_folder, folder); !made) {
      return failure(folder_failed(folder, made.error()));
    }
    if (const auto present = platform::metadata(local);
        !item.replace && present && present->size == item.size) {
      if (auto sent = reporter.complete(index, item.size); !sent) return sent;
      continue;
    }
    const auto url = net::client_file_url(*base, item.path.text());
    if (!url) return failure(url.error());

    auto part = std::make_unique<PartFile>(
        launcher_folder, item, download_temporary_path(local, listed), options.transfer.range_size);
    // Files of the list stream at the same time: no two may share a temporary file or record.
    const auto record = range_record_path(part->temporary());
    for (const auto& name : {part->temporary(), record, with_suffix(record, ".new")}) {
      listed.insert(unicode_lower(path_text(name)));
    }
    needed += item.size - std::min(item.size, part->prepare());
    jobs.push_back({.path = url->href().substr(base->href().size()),
                    .size = item.size,
                    .identity = part->identity(),
                    .target = part.get()});
    parts.push_back(std::move(part));
    item_of.push_back(index);
  }
  if (jobs.empty()) return {};
  if (auto room = check_disk_space(launcher_folder, needed); !room) return room;
  for (const std::size_t index : item_of) reporter.begin(index);

  // The first failure found by a callback stops the run; the engine's own come back from run().
  std::optional<std::string> stopped_by;
  const auto stop_with = [&](std::string text) {
    if (!stopped_by) stopped_by = std::move(text);
  };
  net::RateBudget no_cap;
  net::RateBudget& budget = options.control ? options.control->budget() : no_cap;
  const auto stop = [&] {
    return stopped_by.has_value() || (options.control && options.control->pause_requested());
  };
  const auto close_all = [&] {
    for (auto& part : parts) (void)part->close();
  };

  // Delta: a file with a signed chunk index and an older copy on disk (the file a new version
  // replaces, or a damaged one) gets the chunks that copy shares with it before any transfer.
  std::vector<bool> copied(jobs.size(), false);
  std::vector<IndexWanted> wanted;
  std::vector<std::size_t> wanted_job;
  for (std::size_t job = 0; job < jobs.size(); ++job) {
    const DownloadItem& item = items[item_of[job]];
    if (!item.chunks || !item.digest || item.chunks->size > chunks::max_index_size(item.size)) {
      continue;
    }
    const auto older = platform::metadata(local_path(launcher_folder, item.path));
    if (!older || !older->is_regular || older->size == 0) continue;
    wanted.push_back({jobs[job].path, item.size, *item.chunks});
    wanted_job.push_back(job);
  }
  if (!wanted.empty()) {
    auto indexes = fetch_indexes(deployment, sources, options.transfer, budget, stop, wanted);
    if (!indexes) return failure(indexes.error());
    for (std::size_t i = 0; i < wanted.size() && !stop(); ++i) {
      if (!(*indexes)[i]) continue;
      const std::size_t job = wanted_job[i];
      const DownloadItem& item = items[item_of[job]];
      auto done = parts[job]->copy_from(
          local_path(launcher_folder, item.path), *(*indexes)[i], [&](std::uint64_t held) {
            if (auto sent = reporter.keep(item_of[job], held); !sent) stop_with(sent.error());
            return !stop();
          });
      if (!done) stop_with(done.error());
      copied[job] = true;
    }
    if (stop()) {
      close_all();
      return failure(stopped_by ? *stopped_by : std::string(download_paused_text));
    }
  }

  std::vector<std::uint64_t> counted(jobs.size(), 0);
  std::vector<bool> complete(jobs.size(), false);
  // Jobs whose copied chunks and fetched ones did not make the signed file: fetched whole again.
  std::vector<bool> doubted(jobs.size(), false);
  // The transfers of one run: round[r] is the job of the engine's r-th.
  std::vector<std::size_t> round;
  const auto show = [&](std::size_t job) {
    if (auto sent = reporter.advance(item_of[job], std::min(counted[job], jobs[job].size)); !sent)
      stop_with(sent.error());
  };
  net::TransferEvents events;
  events.kept = [&](std::size_t r, std::uint64_t bytes) {
    counted[round[r]] = bytes;
    if (copied[round[r]]) return;  // already shown as copied
    show(round[r]);
  };
  events.received = [&](std::size_t r, std::uint64_t bytes) {
    const std::size_t job = round[r];
    counted[job] = saturating_add(counted[job], bytes);
    show(job);
  };
  events.dropped = [&](std::size_t r, std::uint64_t bytes) {
    const std::size_t job = round[r];
    // The bar keeps what it showed; the reporter never moves back.
    counted[job] -= std::min(counted[job], bytes);
    parts[job]->start_over();
  };
  events.finished = [&](std::size_t r) {
    const std::size_t job = round[r];
    PartFile& part = *parts[job];
    const DownloadItem& item = items[item_of[job]];
    auto right = part.check();
    if (!right) {
      stop_with(right.error());
      return true;
    }
    if (!*right) {
      // Bytes that are known to be wrong are not kept, not even under the temporary name.
      part.discard();
      doubted[job] = copied[job];
      return false;
    }
    if (auto closed = part.close(); !closed) {
      stop_with(closed.error());
      return true;
    }
    const auto local = local_path(launcher_folder, item.path);
    if (auto renamed = platform::rename_below(launcher_folder, part.temporary(), local);
        !renamed) {
      stop_with(rename_failed(item.path.text(), renamed.error()));
      return true;
    }
    complete[job] = true;
    if (auto sent = reporter.complete(item_of[job], item.size); !sent) stop_with(sent.error());
    return true;
  };

  std::expected<void, net::TransferFailure> fetched;
  std::vector<net::TransferJob> this_round;
  for (;;) {
    round.clear();
    this_round.clear();
    for (std::size_t job = 0; job < jobs.size(); ++job) {
      if (complete[job]) continue;
      round.push_back(job);
      this_round.push_back(jobs[job]);
    }
    net::TransferEngine engine(deployment, sources, options.transfer);
    fetched = engine.run(this_round, budget, stop, events);
    close_all();
    if (stopped_by || fetched) break;
    // A copy from an older file that does not end as the signed file is not the server's fault:
    // that file comes whole, from every source, once more.
    const std::size_t job = round[std::min(fetched.error().job, round.size() - 1)];
    if (fetched.error().stage != net::TransferFailure::Stage::wrong_bytes || !doubted[job]) break;
    copied[job] = doubted[job] = false;
    for (const std::size_t other : round) {
      if (!complete[other]) (void)parts[other]->prepare();
    }
  }
  if (stopped_by) return failure(*stopped_by);
  if (fetched) return {};

  const auto& failed = fetched.error();
  const std::size_t job = round[std::min(failed.job, round.size() - 1)];
  const std::string_view path = items[item_of[job]].path.text();
  using Stage = net::TransferFailure::Stage;
  switch (failed.stage) {
    case Stage::request:
      return failure(request_failed(path, failed.text));
    case Stage::body:
      if (failed.received_size) {
        return failure(size_mismatch(path, jobs[job].size, *failed.received_size));
      }
      return failure(read_failed(path, failed.text));
    case Stage::target:
      return failure(failed.text);
    case Stage::wrong_bytes:
      return failure(digest_mismatch(path));
    case Stage::stopped:
      return failure(download_paused_text);
  }
  return failure(failed.text);
}
