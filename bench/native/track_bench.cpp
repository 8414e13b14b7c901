// Native measures beside their floors:
// - readTrackStrings on a typical and on a worst-case block, beside a plain copy of the same
//   bytes from the same places;
// - openRemoteInfo and the owner's release, beside the bare kernel calls, against a block that
//   the stand-in player publishes for the whole run, and what those calls cost one by one.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <exception>
#include <string>
#include <thread>
#include <vector>

#include "block_writer.h"
#include "kernel_floor.h"
#include "player_process.h"
#include "remote_info.h"
#include "track_strings.h"

namespace {

using melvarin::tools::BlockStrings;
using melvarin::tools::Units;

Units repeated(const char16_t* pattern, std::size_t count) {
  const Units unit(pattern);
  Units text;
  while (text.size() < count) text += unit;
  text.resize(count);
  return text;
}

// A track as the player commonly publishes it.
BlockStrings typicalStrings() {
  return BlockStrings{u"Best of 2019", u"Band",
                      u"2019",         u"C:\\Music\\Band\\Best of 2019\\07 - Song of the Night.mp3",
                      u"Rock",         u"Song of the Night"};
}

// The most the reader copies: three strings of 255 units, with 215 units of skipped strings
// between artist and title, so that the title ends on the block's last byte.
BlockStrings worstStrings() {
  return BlockStrings{repeated(u"Album \u00e9\u4e2d ", 255),
                      repeated(u"Artist \u00fc ", 255),
                      repeated(u"2019", 15),
                      repeated(u"C:\\Music\\", 190),
                      repeated(u"Rock", 10),
                      repeated(u"Title \u00e0\u4e16 ", 255)};
}

// One block in memory, and where its three strings lie.
struct Block {
  alignas(64) unsigned char bytes[melvarin::RemoteInfoBlockSize];
  std::size_t albumStart, albumBytes, artistStart, artistBytes, titleStart, titleBytes;

  explicit Block(const BlockStrings& strings) {
    melvarin::tools::writeBlock(bytes, sizeof bytes, strings);
    albumStart = 88;
    albumBytes = 2 * strings.album.size();
    artistStart = albumStart + albumBytes;
    artistBytes = 2 * strings.artist.size();
    titleStart = artistStart + artistBytes +
                 2 * (strings.date.size() + strings.fileName.size() + strings.genre.size());
    titleBytes = 2 * strings.title.size();
  }
  std::size_t copiedBytes() const { return albumBytes + artistBytes + titleBytes; }
};

void readStrings(benchmark::State& state, const Block* block) {
  for (auto _ : state) {
    melvarin::TrackStrings strings = melvarin::readTrackStrings({block->bytes});
    benchmark::DoNotOptimize(strings);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(block->copiedBytes()));
}

// The floor of readTrackStrings: the same bytes copied from the same places into the same
// result, with every place and length known in advance.
void copyFloor(benchmark::State& state, const Block* block) {
  for (auto _ : state) {
    melvarin::TrackStrings strings;
    std::memcpy(strings.album.units, block->bytes + block->albumStart, block->albumBytes);
    std::memcpy(strings.artist.units, block->bytes + block->artistStart, block->artistBytes);
    std::memcpy(strings.title.units, block->bytes + block->titleStart, block->titleBytes);
    benchmark::DoNotOptimize(strings);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(block->copiedBytes()));
}

void openAndRelease(benchmark::State& state) {
  if (melvarin::openRemoteInfo().state() != melvarin::RemoteInfoState::Mapped) {
    state.SkipWithError("the stand-in player's block is not mapped");
    return;
  }
  for (auto _ : state) {
    const melvarin::RemoteInfoView view = melvarin::openRemoteInfo();
    benchmark::DoNotOptimize(view.state());
  }
}

void kernelFloor(benchmark::State& state) {
  if (!melvarin::bench::openMapUnmapClose()) {
    state.SkipWithError("the stand-in player's block is not mapped");
    return;
  }
  for (auto _ : state) {
    bool mapped = melvarin::bench::openMapUnmapClose();
    benchmark::DoNotOptimize(mapped);
  }
}

// What the floor's calls cost one by one: opening and closing the block alone, and mapping and
// unmapping a view of an open block, without and with a read of the view (the reader reads it,
// so the kernel must then also flush the view from every processor the process ran on).
void openAndClose(benchmark::State& state) {
  for (auto _ : state) {
    const melvarin::bench::BlockHandle handle = melvarin::bench::openBlock();
    if (handle == melvarin::bench::NoBlockHandle) {
      state.SkipWithError("the stand-in player's block does not open");
      return;
    }
    melvarin::bench::closeBlock(handle);
  }
}

// Threads that wake up every 50 µs on other processors, as a Java VM's threads do.
class BusyNeighbours {
 public:
  explicit BusyNeighbours(int count) {
    for (int i = 0; i < count; ++i) {
      threads_.emplace_back([this] {
        while (!stop_.load()) std::this_thread::sleep_for(std::chrono::microseconds(50));
      });
    }
  }
  BusyNeighbours(const BusyNeighbours&) = delete;
  BusyNeighbours& operator=(const BusyNeighbours&) = delete;
  ~BusyNeighbours() {
    stop_.store(true);
    for (std::thread& thread : threads_) thread.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::vector<std::thread> threads_;
};

void mapAndUnmap(benchmark::State& state, bool touch, int neighbours) {
  const melvarin::bench::BlockHandle handle = melvarin::bench::openBlock();
  if (handle == melvarin::bench::NoBlockHandle) {
    state.SkipWithError("the stand-in player's block does not open");
    return;
  }
  {
    const BusyNeighbours others(neighbours);
    for (auto _ : state) {
      if (!melvarin::bench::mapAndUnmap(handle, touch)) {
        state.SkipWithError("the stand-in player's block does not map");
        break;
      }
    }
  }
  melvarin::bench::closeBlock(handle);
}

// The POSIX stand-in's view is a copy of the block, read with pread into the owner's buffer; the
// Windows view is the section itself.
#ifdef _WIN32
constexpr bool ViewIsReadIntoABuffer = false;
#else
constexpr bool ViewIsReadIntoABuffer = true;
#endif

// The calls the POSIX stand-in makes for its view, bare: open, pread, close.
void openReadCloseFloor(benchmark::State& state) {
  if (!melvarin::bench::openReadClose()) {
    state.SkipWithError("the stand-in player's block is not read");
    return;
  }
  for (auto _ : state) {
    bool read = melvarin::bench::openReadClose();
    benchmark::DoNotOptimize(read);
  }
}

// The library's calls without its check of the block: the check's share of the floor.
void uncheckedFloor(benchmark::State& state) {
  if (!melvarin::bench::openReleaseUnchecked()) {
    state.SkipWithError("the stand-in player's block is not mapped");
    return;
  }
  for (auto _ : state) {
    bool done = melvarin::bench::openReleaseUnchecked();
    benchmark::DoNotOptimize(done);
  }
}

// The check alone, on a block that stays open and mapped.
void checkPiece(benchmark::State& state) {
  const melvarin::bench::BlockHandle handle = melvarin::bench::openBlock();
  if (handle == melvarin::bench::NoBlockHandle) {
    state.SkipWithError("the stand-in player's block does not open");
    return;
  }
  const void* view = melvarin::bench::mapView(handle);
  for (auto _ : state) {
    if (view == nullptr || !melvarin::bench::checkBlock(handle, view)) {
      state.SkipWithError("the stand-in player's block fails the check");
      break;
    }
  }
  if (view != nullptr) melvarin::bench::unmapView(view);
  melvarin::bench::closeBlock(handle);
}

// The read alone, of a block that stays open.
void readPiece(benchmark::State& state) {
  const melvarin::bench::BlockHandle handle = melvarin::bench::openBlock();
  if (handle == melvarin::bench::NoBlockHandle) {
    state.SkipWithError("the stand-in player's block does not open");
    return;
  }
  alignas(64) unsigned char buffer[2048];
  for (auto _ : state) {
    if (!melvarin::bench::readInto(handle, buffer)) {
      state.SkipWithError("the stand-in player's block is not read");
      break;
    }
    benchmark::DoNotOptimize(buffer);
  }
  melvarin::bench::closeBlock(handle);
}

std::string utf8(const Units& units) { return melvarin::tools::utf8FromUtf16(units); }

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;

  static const Block typical(typicalStrings());
  static const Block worst(worstStrings());
  benchmark::RegisterBenchmark("read/typical", readStrings, &typical);
  benchmark::RegisterBenchmark("read-floor/typical", copyFloor, &typical);
  benchmark::RegisterBenchmark("read/worst", readStrings, &worst);
  benchmark::RegisterBenchmark("read-floor/worst", copyFloor, &worst);
  benchmark::RegisterBenchmark("open-release", openAndRelease);
  benchmark::RegisterBenchmark("open-release-floor", kernelFloor);
  if (ViewIsReadIntoABuffer) {
    benchmark::RegisterBenchmark("open-release-read-floor", openReadCloseFloor);
    benchmark::RegisterBenchmark("kernel/read-into-buffer", readPiece);
  }
  benchmark::RegisterBenchmark("open-release-unchecked-floor", uncheckedFloor);
  benchmark::RegisterBenchmark("kernel/check", checkPiece);
  benchmark::RegisterBenchmark("kernel/open-close", openAndClose);
  benchmark::RegisterBenchmark("kernel/map-unmap", mapAndUnmap, false, 0);
  benchmark::RegisterBenchmark("kernel/map-read-unmap", mapAndUnmap, true, 0);
  benchmark::RegisterBenchmark("kernel/map-read-unmap-16-threads", mapAndUnmap, true, 16);

  try {
    const BlockStrings track = typicalStrings();
    melvarin::testing::PlayerProcess player(
        {"--album", utf8(track.album), "--artist", utf8(track.artist), "--date", utf8(track.date),
         "--file", utf8(track.fileName), "--genre", utf8(track.genre), "--title", utf8(track.title),
         "--until-stdin-closes"});
    benchmark::RunSpecifiedBenchmarks();
    player.stop();
  } catch (const std::exception& error) {
    std::fprintf(stderr, "melvarin-bench: %s\n", error.what());
    return 1;
  }
  benchmark::Shutdown();
  return 0;
}
