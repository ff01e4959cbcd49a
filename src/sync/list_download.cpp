#include "sync/list_download.hpp"

#include <algorithm>
#include <memory>
#include <optional>
#include <system_error>
#include <unordered_set>

#include "core/path_text.hpp"
#include "core/unicode_case.hpp"
#include "net/client_url.hpp"
#include "net/http_client.hpp"
#include "platform/download_files.hpp"
#include "platform/no_links.hpp"
#include "platform/system.hpp"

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

// What an earlier run left of one file: the open temporary file, positioned at its end, and the
// digest state and length of its bytes.
struct Leftover {
  platform::OutputFile file;
  crypto::Sha256 hash;
  std::uint64_t length = 0;
};

// Receives one file's body into its temporary file, reporting progress on the way. With a
// leftover, a 206 answer from the leftover's length on is appended to it; a 200 answer starts
// the file over; a 206 answer from any other byte is refused (range_refused) and the caller asks
// again for the whole file.
class FileReceiver final : public net::BodySink {
 public:
  FileReceiver(ProgressReporter& progress, std::size_t index, const DownloadItem& item,
               const std::filesystem::path& launcher_folder, std::filesystem::path temporary,
               std::optional<Leftover> leftover)
      : progress_(progress),
        index_(index),
        item_(item),
        launcher_folder_(launcher_folder),
        temporary_(std::move(temporary)),
        leftover_(std::move(leftover)) {}

  Outcome<void> head(const net::ResponseHead& head) override {
    if (leftover_) {
      Leftover leftover = std::move(*leftover_);
      leftover_.reset();
      if (head.status == 206) {
        if (head.range_first != leftover.length) {
          range_refused_ = true;
          return failure(std::string("range"));
        }
        file_ = std::move(leftover.file);
        hash_.emplace(std::move(leftover.hash));
        file_bytes_ = leftover.length;
        return {};
      }
      // The server sends the whole file: the old bytes go, the new ones take their place.
      if (auto closed = leftover.file.close(); !closed) {
        return failure(write_failed(item_.path.text(), closed.error()));
      }
    }
    auto file = platform::OutputFile::create_new_below(launcher_folder_, temporary_);
    if (!file) return failure(temporary_failed(item_.path.text(), file.error()));
    file_ = std::move(*file);
    if (item_.digest) hash_.emplace();
    return {};
  }

  Outcome<void> data(std::string_view piece) override {
    // Nothing past the announced size is kept: a server that never stops would fill the disk.
    if (piece.size() > item_.size - file_bytes_) {
      return failure(
          size_mismatch(item_.path.text(), item_.size, saturating_add(file_bytes_, piece.size())));
    }
    if (hash_) hash_->update(piece);
    if (auto written = file_->write_all(piece); !written) {
      return failure(write_failed(item_.path.text(), written.error()));
    }
    file_bytes_ = saturating_add(file_bytes_, piece.size());
    // A file started over is shown at the length it had reached: the reporter keeps the most.
    return progress_.advance(index_, file_bytes_);
  }

  Outcome<void> close() {
    if (!file_) return {};
    auto closed = file_->close();
    if (!closed) return failure(write_failed(item_.path.text(), closed.error()));
    return {};
  }

  std::uint64_t file_bytes() const { return file_bytes_; }
  bool range_refused() const { return range_refused_; }
  // True when no digest is expected or the bytes received have it.
  bool digest_matches() { return !item_.digest || (hash_ && hash_->finish() == *item_.digest); }

 private:
  ProgressReporter& progress_;
  std::size_t index_;
  const DownloadItem& item_;
  const std::filesystem::path& launcher_folder_;
  std::filesystem::path temporary_;
  std::optional<Leftover> leftover_;
  std::optional<platform::OutputFile> file_;
  std::optional<crypto::Sha256> hash_;
  std::uint64_t file_bytes_ = 0;
  bool range_refused_ = false;
};

// The temporary file an earlier run left for `item`, hashed and ready to be continued; none
// when there is nothing worth continuing (no file, an empty one, one that is not shorter than
// the item, one that cannot be read). Progress reports the hashing as work on this file.
Outcome<std::optional<Leftover>> find_leftover(ProgressReporter& progress, std::size_t index,
                                               const DownloadItem& item,
                                               const std::filesystem::path& launcher_folder,
                                               const std::filesystem::path& temporary) {
  if (!item.digest) return std::optional<Leftover>();
  const auto present = platform::metadata(temporary);
  if (!present || !present->is_regular || present->size == 0 || present->size >= item.size) {
    return std::optional<Leftover>();
  }
  auto file = platform::OutputFile::open_existing_below(launcher_folder, temporary);
  if (!file) return std::optional<Leftover>();
  Leftover leftover{std::move(*file), crypto::Sha256(), 0};
  bool emission_refused = false;
  const auto hashed = hash_stream(
      [&](std::span<char> buffer) { return leftover.file.read_some(buffer); }, leftover.hash,
      [&](std::uint64_t bytes) -> Outcome<void> {
        auto sent = progress.advance(index, std::min(bytes, item.size));
        emission_refused = !sent;
        return sent;
      });
  if (!hashed) {
    // A refused emission stops the list; a file that cannot be read is simply started over.
    if (emission_refused) return failure(hashed.error());
    return std::optional<Leftover>();
  }
  // It may have grown meanwhile; only a shorter file is continued.
  if (*hashed == 0 || *hashed >= item.size) return std::optional<Leftover>();
  leftover.length = *hashed;
  return std::optional<Leftover>(std::move(leftover));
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

bool could_be_a_temporary_name(const NormalisedPath& path) {
  // Every temporary name ends in ".part"; no character outside ASCII lowers to one of these.
  const std::string_view text = path.text();
  return text.size() >= 5 && ascii_iequal(text.substr(text.size() - 5), ".part");
}

std::filesystem::path download_temporary_path(const std::filesystem::path& destination,
                                              const std::unordered_set<std::string>& listed) {
  std::filesystem::path temporary = download_temporary_path(destination);
  while (listed.contains(unicode_lower(path_text(temporary)))) temporary += ".part";
  return temporary;
}

Outcome<void> download_list(const Deployment& deployment,
                            const std::filesystem::path& launcher_folder,
                            std::span<const DownloadItem> items, ProgressSink& progress,
                            const MonotonicClock& clock,
                            std::span<const NormalisedPath> other_client_files) {
  if (items.empty()) return {};
  net::HttpClient client(deployment);
  std::vector<ProgressReporter::File> files;
  files.reserve(items.size());
  for (const auto& item : items) files.push_back({item.path.text(), item.size});
  ProgressReporter reporter(progress, std::move(files), clock);

  const auto base = net::client_base_url(deployment.server_url);
  if (!base) return failure(base.error());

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
  for (const auto& path : other_client_files) list_name(path);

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

    const auto temporary = download_temporary_path(local, listed);
    auto leftover = find_leftover(reporter, index, item, launcher_folder, temporary);
    if (!leftover) return failure(leftover.error());
    const std::uint64_t present = *leftover ? (*leftover)->length : 0;
    auto receiver = std::make_unique<FileReceiver>(reporter, index, item, launcher_folder,
                                                   temporary, std::move(*leftover));
    auto streamed = client.stream(url->href(), *receiver,
                                  {.range_from = present ? std::optional(present) : std::nullopt});
    // A server that answers the range with another part, or refuses it, is asked for the whole
    // file; the leftover goes then.
    if (present && !streamed && (receiver->range_refused() || streamed.error().status == 416)) {
      receiver.reset();
      receiver = std::make_unique<FileReceiver>(reporter, index, item, launcher_folder, temporary,
                                                std::nullopt);
      streamed = client.stream(url->href(), *receiver);
    }
    if (!streamed) {
      const auto& stage = streamed.error().stage;
      const auto& text = streamed.error().text;
      switch (stage) {
        case net::StreamFailure::Stage::response:
          return failure(request_failed(item.path.text(), text));
        case net::StreamFailure::Stage::body:
          return failure(read_failed(item.path.text(), text));
        case net::StreamFailure::Stage::sink:
          return failure(text);
      }
    }
    if (auto closed = receiver->close(); !closed) return closed;

    const std::uint64_t received = receiver->file_bytes();
    if (received != item.size) return failure(size_mismatch(item.path.text(), item.size, received));
    if (!receiver->digest_matches()) {
      // Bytes that are known to be wrong are not kept, not even under the temporary name.
      (void)platform::remove_below(launcher_folder, temporary);
      return failure(digest_mismatch(item.path.text()));
    }

    if (auto renamed = platform::rename_below(launcher_folder, temporary, local); !renamed) {
      return failure(rename_failed(item.path.text(), renamed.error()));
    }

    if (auto sent = reporter.complete(index, received); !sent) return sent;
  }
  return {};
}
