/*
 * Checks how a byte stream is cut into chunks and how the resulting index is written and read
 * back. index_of feeds a string through reader into index_stream, and the tests compare the
 * indexes this gives for related inputs. The central property is that cuts follow the content: an
 * edit changes the chunks near it, and the others keep their digests, so they need not be fetched
 * again.
 */
#include "sync/chunk_index.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <set>

#include "support/random_bytes.hpp"

namespace {

// Reads `text` in pieces of at most `piece` bytes.
auto reader(const std::string& text, std::size_t piece) {
  // Holds the text by reference, so the string must outlive the reader. The position lives in the
  // closure, which is why the lambda is mutable.
  return [&text, piece, at = std::size_t{0}](std::span<char> buffer) mutable {
    // At the end of the text this is 0, which tells the consumer that the stream is over. "abc"
    // with a large piece gives 3, then 0.
    const std::size_t n = std::min({buffer.size(), piece, text.size() - at});
    std::memcpy(buffer.data(), text.data() + at, n);
    at += n;
    return Outcome<std::size_t>(n);
  };
}

chunks::ChunkIndex index_of(const std::string& text, std::size_t piece = 1 << 20) {
  auto index = chunks::index_stream(reader(text, piece));
  EXPECT_TRUE(index) << index.error();
  // A failure is already recorded above; the empty index avoids reading a result that holds no
  // value.
  return index ? *index : chunks::ChunkIndex{};
}

std::set<crypto::Sha256Digest> digests(const chunks::ChunkIndex& index) {
  std::set<crypto::Sha256Digest> out;
  for (const auto& c : index.chunks) out.insert(c.digest);
  return out;
}

// Bytes of `changed` in chunks that `original` does not have.
std::uint64_t bytes_to_fetch(const chunks::ChunkIndex& original, const chunks::ChunkIndex& changed) {
  const auto known = digests(original);
  std::uint64_t bytes = 0;
  // Chunks are matched by digest and not by offset, so one that only moved costs nothing.
  for (const auto& c : changed.chunks) bytes += known.contains(c.digest) ? 0 : c.length;
  return bytes;
}

TEST(ChunkIndex, CutsAreBoundedNearTheAverageAndDoNotDependOnHowTheStreamIsRead) {
  const std::string data = random_bytes(8 << 20, 1);
  const auto index = index_of(data);
  ASSERT_GT(index.chunks.size(), 1u);
  EXPECT_EQ(index.file_size, data.size());
  // The last chunk is left out because the end of the data may cut it below min_chunk.
  for (std::size_t i = 0; i + 1 < index.chunks.size(); ++i) {
    EXPECT_GE(index.chunks[i].length, chunks::min_chunk);
    EXPECT_LE(index.chunks[i].length, chunks::max_chunk);
  }
  const double average = static_cast<double>(data.size()) / index.chunks.size();
  EXPECT_GT(average, 0.75 * chunks::average_chunk);
  EXPECT_LT(average, 1.5 * chunks::average_chunk);
  // Reads of any size give the same chunks, and each digest is of its bytes.
  EXPECT_EQ(index_of(data, 4093), index);
  const auto& c = index.chunks[3];
  EXPECT_EQ(c.digest, crypto::sha256(std::string_view(data).substr(c.offset, c.length)));
}

TEST(ChunkIndex, AChangeCostsOnlyTheChunksAroundIt) {
  const std::string original = random_bytes(4 << 20, 2);
  const auto before = index_of(original);
  struct Case {
    const char* name;
    std::string changed;
    std::uint64_t changed_bytes;
  };
  std::string overwritten = original;
  std::memset(overwritten.data() + (1 << 20), 0x5a, 1000);
  const std::string inserted = original.substr(0, 2 << 20) + random_bytes(5000, 3) +
                               original.substr(2 << 20);
  // Removing bytes adds no new content, so this case allows only for the chunks cut anew around
  // the gap.
  const std::string removed = original.substr(0, 3 << 20) + original.substr((3 << 20) + 7000);
  const std::string appended = original + random_bytes(100000, 4);
  for (const auto& [name, changed, changed_bytes] :
       {Case{"overwritten", overwritten, 1000}, Case{"inserted", inserted, 5000},
        Case{"removed", removed, 0}, Case{"appended", appended, 100000}}) {
    SCOPED_TRACE(name);
    const auto after = index_of(changed);
    // The chunk that holds the change and at most its neighbours on either side.
    EXPECT_LE(bytes_to_fetch(before, after), changed_bytes + 3 * chunks::max_chunk);
    // Also limits the cost relative to the file, so the test keeps its meaning if max_chunk grows.
    EXPECT_LT(bytes_to_fetch(before, after), changed.size() / 4);
  }
}

TEST(ChunkIndex, AnIndexRoundTripsAndAMalformedOneIsRefused) {
  const std::string data = random_bytes((1 << 20) + 123, 5);
  const auto index = index_of(data);
  const std::string bytes = chunks::encode_index(index);
  EXPECT_LE(bytes.size(), chunks::max_index_size(data.size()));
  auto read = chunks::decode_index(bytes, data.size());
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(*read, index);

  // Overwrites bytes in place without changing the length, so a case breaks one field and not the
  // overall size.
  const auto with = [&](std::size_t at, std::string_view patch) {
    std::string out = bytes;
    out.replace(at, patch.size(), patch);
    return out;
  };
  // Records follow a 40-byte header and are 44 bytes apart, with the chunk length in the four
  // bytes at 8. So 40 + 44 = 84 is where the second record's offset starts; changing it leaves a
  // gap after the first chunk.
  const std::size_t first_record = 40;
  struct Case {
    const char* name;
    std::string bytes;
    std::uint64_t file_size;
  };
  for (const auto& [name, broken, size] : {
           Case{"another magic", with(0, "X"), data.size()},
           Case{"another version", with(8, std::string("\x02", 1)), data.size()},
           Case{"other chunk sizes", with(12, std::string("\x01", 1)), data.size()},
           Case{"another file's size", bytes, data.size() + 1},
           Case{"cut short", bytes.substr(0, bytes.size() - 1), data.size()},
           Case{"a gap between chunks", with(first_record + 44, std::string("\x01", 1)),
                data.size()},
           Case{"an empty chunk", with(first_record + 8, std::string(4, '\0')), data.size()},
           Case{"no header", "", 0},
       }) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(chunks::decode_index(broken, size));
  }
}

TEST(ChunkIndex, SmallAndEmptyStreamsAreOneOrNoChunk) {
  EXPECT_TRUE(index_of("").chunks.empty());
  // The end of the stream closes a chunk however short it is.
  const auto one = index_of("abc");
  ASSERT_EQ(one.chunks.size(), 1u);
  EXPECT_EQ(one.chunks[0].length, 3u);
  auto read = chunks::decode_index(chunks::encode_index(one), 3);
  ASSERT_TRUE(read);
  EXPECT_EQ(*read, one);
}

}  // namespace
