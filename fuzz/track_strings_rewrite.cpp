// The block reader against a block that changes while it is read, as the player's does. One
// thread rewrites a heap buffer of exactly 2048 bytes as fast as it can: every pass flips each of
// the six length fields between a small value and a wild one (256 or more, past the view, or
// large enough that the sums wrap 32 bits), and every few passes the string area changes too.
// Meanwhile other threads call readTrackStrings on it, each result constructed in a heap block
// of exactly sizeof(TrackStrings). Under AddressSanitizer any read past the buffer and any write
// past the result is reported. A length loaded twice, once for a bound and once for the copy,
// shows as such a report as soon as the two loads fall on either side of a flip to a wild value
// (and, where both are small, as a string out of its place: below).
//
// Every unit of the string area holds its own place in the area (its index, in the low 10 bits)
// under a generation that changes (the high 6 bits, surrogates included), so each result can be
// checked against the place it was taken from even though its text is of no fixed moment: a
// string is a run of consecutive places, the album's begins at the area's start, the artist's
// right after a whole album, and none reaches past the view.
//
// Runs for MELVARIN_REWRITE_SECONDS seconds (3 unless set); aborts on the first fault.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <thread>
#include <vector>

#include "string_checks.h"
#include "track_strings.h"

namespace melvarin {
namespace {

using checks::fail;
using checks::MaxUnits;

constexpr int Readers = 2;

constexpr std::size_t LengthsOffset = 40;  // album, artist, date, file name, genre, title
constexpr std::size_t LengthFields = 6;
constexpr std::size_t AreaOffset = 88;
constexpr std::size_t AreaUnits = (RemoteInfoBlockSize - AreaOffset) / 2;  // 980
constexpr std::uint16_t PlaceBits = 0x3FF;  // room for every place of the area
constexpr int GenerationShift = 10;
constexpr std::uint32_t PassesPerText = 16;  // the string area is rewritten this often

// What a length field flips between. Each wild value is 256 or more, so the string is cut, or
// starts or runs past the view; several of them together wrap a 32-bit sum (0x80000000 twice,
// 0xFFFFFFFF with anything).
constexpr std::uint32_t SmallLengths[] = {0, 1, 2, 3, 17, 100, 200, 253};
constexpr std::uint32_t WildLengths[] = {256,        257,        980,        1024,
                                         0x7FFFFFFF, 0x80000000, 0xFFFFFFFE, 0xFFFFFFFF};

// The block is bytes; the fields are written whole, through volatile stores so that each one
// happens when the loop says.
#if defined(__GNUC__)
typedef std::uint32_t Word __attribute__((may_alias));
typedef std::uint16_t Unit __attribute__((may_alias));
#else
typedef std::uint32_t Word;
typedef std::uint16_t Unit;
#endif

double rewriteSeconds() {
  const char* text = std::getenv("MELVARIN_REWRITE_SECONDS");
  const double seconds = text != nullptr ? std::atof(text) : 0;
  return seconds > 0 ? seconds : 3;
}

std::uint64_t nextRandom(std::uint64_t& state) {  // xorshift64
  state ^= state << 13;
  state ^= state >> 7;
  state ^= state << 17;
  return state;
}

void writeText(unsigned char* block, std::uint32_t generation) {
  volatile Unit* area = reinterpret_cast<volatile Unit*>(block + AreaOffset);
  for (std::size_t place = 0; place < AreaUnits; ++place) {
    area[place] = static_cast<std::uint16_t>(generation << GenerationShift | place);
  }
}

// Rewrites the block until `stop`; counts its passes.
void rewrite(unsigned char* block, const std::atomic<bool>& stop, std::uint64_t& passes) {
  volatile Word* lengths = reinterpret_cast<volatile Word*>(block + LengthsOffset);
  std::uint64_t random = 0x9E3779B97F4A7C15u;
  std::uint64_t wild = 0;  // which fields are wild on even passes
  std::uint32_t pass = 0;
  for (; !stop.load(std::memory_order_relaxed); ++pass) {
    if (pass % PassesPerText == 0) {
      writeText(block, pass / PassesPerText % 64);
      wild = nextRandom(random);
    }
    const std::uint64_t choice = nextRandom(random);
    for (std::size_t field = 0; field < LengthFields; ++field) {
      const std::uint32_t* values = ((wild >> field ^ pass) & 1) != 0 ? WildLengths : SmallLengths;
      lengths[field] = values[choice >> (3 * field) & 7];
    }
  }
  passes = pass;
}

// What the readers saw, for the summary and to show that the rewrites reached every case.
struct Tally {
  std::uint64_t calls = 0;
  std::uint64_t empty = 0, full = 0, between = 0;  // strings of 0 units, 255, others
  std::uint64_t artistsPlaced = 0;  // artists checked to start right after a whole album

  Tally& operator+=(const Tally& other) {
    calls += other.calls;
    empty += other.empty;
    full += other.full;
    between += other.between;
    artistsPlaced += other.artistsPlaced;
    return *this;
  }
};

void count(const TrackString& text, Tally& tally) {
  ++(text.length == 0 ? tally.empty : text.length == MaxUnits ? tally.full : tally.between);
}

std::uint64_t placeOf(std::uint16_t unit) { return unit & PlaceBits; }

// The units of `text` are consecutive places of the area, none past its end; returns the first
// one's place (0 for an empty string).
std::uint64_t checkPlaces(const char* name, const TrackString& text) {
  checks::checkWellFormed(name, text);
  if (text.length == 0) return 0;
  const std::uint64_t first = placeOf(text.units[0]);
  for (std::size_t i = 1; i < text.length; ++i) {
    if (placeOf(text.units[i]) != first + i) fail(name, "unit from the wrong place", i, first);
  }
  if (first + text.length > AreaUnits) fail(name, "units from past the view", first, text.length);
  return first;
}

void check(const TrackStrings& strings, Tally& tally) {
  if (checkPlaces("album", strings.album) != 0) {
    fail("album", "does not start the string area", placeOf(strings.album.units[0]), 0);
  }
  const std::uint64_t artist = checkPlaces("artist", strings.artist);
  checkPlaces("title", strings.title);
  // An album of 253 units or fewer was not cut, so it is as long as the length it was read with,
  // and the artist's start follows from that same length.
  if (strings.album.length < MaxUnits - 1 && strings.artist.length > 0) {
    if (artist != strings.album.length)
      fail("artist", "not right after the album", artist, strings.album.length);
    ++tally.artistsPlaced;
  }
  count(strings.album, tally);
  count(strings.artist, tally);
  count(strings.title, tally);
}

void readUntilStopped(const unsigned char* block, const std::atomic<bool>& stop, Tally& tally) {
  // Exactly one result's room, constructed in place by each call (no copy on the way), so any
  // write past it lands outside the allocation.
  void* const room = ::operator new(sizeof(TrackStrings));
  while (!stop.load(std::memory_order_relaxed)) {
    std::memset(room, 0xA5, sizeof(TrackStrings));  // no zero unit left from the last call
    const TrackStrings* strings =
        ::new (room) TrackStrings(readTrackStrings(RemoteInfoBlock{block}));
    check(*strings, tally);
    ++tally.calls;
  }
  ::operator delete(room);
}

// Rewrites and reads for the time asked; returns the exit status.
int rewriteAndRead() {
  const double seconds = rewriteSeconds();
  unsigned char* const block = new unsigned char[RemoteInfoBlockSize];
  std::memset(block, 0xFF, RemoteInfoBlockSize);  // bytes never read: no place of the area
  writeText(block, 0);
  std::memset(block + LengthsOffset, 0, LengthFields * 4);

  std::atomic<bool> stop{false};
  std::uint64_t passes = 0;
  std::vector<Tally> tallies(Readers);
  std::vector<std::thread> threads;
  threads.emplace_back(rewrite, block, std::cref(stop), std::ref(passes));
  for (Tally& tally : tallies) {
    threads.emplace_back(readUntilStopped, block, std::cref(stop), std::ref(tally));
  }
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  stop = true;
  for (std::thread& thread : threads) thread.join();
  delete[] block;

  Tally total;
  for (const Tally& tally : tallies) total += tally;
  std::printf(
      "rewrite: %llu calls from %d threads in %.1f s against %llu rewrites; strings of 0 units: "
      "%llu, of 255: %llu, between: %llu; artists placed after the album: %llu\n",
      static_cast<unsigned long long>(total.calls), Readers, seconds,
      static_cast<unsigned long long>(passes), static_cast<unsigned long long>(total.empty),
      static_cast<unsigned long long>(total.full), static_cast<unsigned long long>(total.between),
      static_cast<unsigned long long>(total.artistsPlaced));
  // The rewrites reached the cases that matter, so a run that saw nothing wrong means something.
  if (passes == 0 || total.empty == 0 || total.full == 0 || total.between == 0 ||
      total.artistsPlaced == 0) {
    std::fprintf(stderr, "rewrite: the rewrites did not reach every case\n");
    return 1;
  }
  return 0;
}

}  // namespace
}  // namespace melvarin

int main() { return melvarin::rewriteAndRead(); }
