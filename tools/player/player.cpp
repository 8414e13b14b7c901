// melvarin-player: stands in for the media player. Publishes a remote-information block under
// the player's name, holds it until asked to stop, then removes it.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "block_writer.h"
#include "published_block.h"

namespace {

using melvarin::tools::BlockLengths;
using melvarin::tools::BlockStrings;
using melvarin::tools::Units;

constexpr const char* Usage =
    "usage: melvarin-player [options]\n"
    "Publishes a track as the media player does, under the name AIMP2_RemoteInfo, and removes\n"
    "it when it ends. Prints \"ready\" on standard output once the block is published.\n"
    "\n"
    "  --album TEXT, --artist TEXT, --title TEXT,\n"
    "  --date TEXT, --file TEXT, --genre TEXT   the track's strings (UTF-8)\n"
    "  --lengths A,B,D,F,G,T   write these six length fields instead of the strings' own\n"
    "  --size BYTES            size of the block (default and least 2048)\n"
    "  --too-small             publish a block of which no 2048-byte view can be mapped\n"
    "  --reserved              (Windows) publish a section (of 64 KiB at least) whose pages are\n"
    "                          reserved and none committed: it maps, but a read of it faults\n"
    "  --reserved-first-page   (Windows) the same, but commit its first page and write the\n"
    "                          track there\n"
    "  --churn                 rewrite lengths and text continuously, wild values included\n"
    "  --seconds N             end after N seconds (default: run until stopped)\n"
    "  --until-stdin-closes    end when standard input reaches its end\n"
    "  --help                  show this text\n"
    "It also ends on Ctrl+C or SIGTERM. Exit status: 0 when it ran, 2 on a usage error,\n"
    "3 when the block cannot be published.\n";

// What the command line asks for. An empty lengths means the strings' own lengths, and an empty
// seconds means no time limit.
struct Options {
  BlockStrings strings;
  std::optional<BlockLengths> lengths;
  std::size_t size = 2048;
  melvarin::tools::BlockKind kind = melvarin::tools::BlockKind::Readable;
  bool churn = false;
  std::optional<double> seconds;
  bool untilStdinCloses = false;
};

// Exits without unwinding the stack, which is acceptable only because options are parsed before a
// block is published.
[[noreturn]] void usageError(const std::string& message) {
  std::cerr << "melvarin-player: " << message << "\n" << Usage;
  std::exit(2);
}

// Accepts what strtoull reads in base 0, so "0x10" is 16 and "010" is 8. Trailing characters make
// it fail.
std::optional<std::uint32_t> parseU32(const std::string& text) {
  if (text.empty()) return std::nullopt;
  char* end = nullptr;
  const unsigned long long value = std::strtoull(text.c_str(), &end, 0);
  // strtoull accepts a leading minus and wraps the value, so the sign is checked separately. The
  // 64-bit result lets values above 32 bits be refused rather than cut.
  if (*end != '\0' || value > 0xFFFFFFFFull || text[0] == '-') return std::nullopt;
  return static_cast<std::uint32_t>(value);
}

BlockLengths parseLengths(const std::string& text) {
  BlockLengths lengths{};
  std::size_t start = 0;
  for (std::size_t i = 0; i < lengths.size(); ++i) {
    const std::size_t comma = text.find(',', start);
    const bool last = i + 1 == lengths.size();
    // A comma must follow each number except the sixth. "1,2,3" fails at the third, where no comma
    // is found, and a seventh number fails at the sixth, where one is.
    if ((comma == std::string::npos) != last) usageError("--lengths takes six numbers");
    const auto value = parseU32(text.substr(start, last ? std::string::npos : comma - start));
    if (!value) usageError("--lengths takes six numbers from 0 to 4294967295");
    lengths[i] = *value;
    // After the last number this wraps to 0, which is harmless because the loop ends there.
    start = comma + 1;
  }
  return lengths;
}

// Walks the arguments once. An option given twice keeps its later value, except the block kinds,
// which may be named only once in total.
Options parseOptions(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // Takes the next argument and moves i past it, so the loop does not read a value as an option.
    // It must be called once per option.
    const auto value = [&]() -> std::string {
      if (i + 1 >= argc) usageError(arg + " needs a value");
      return argv[++i];
    };
    // Converts the value to UTF-16 here, so malformed text ends the program as a usage error
    // before anything is published.
    const auto text = [&]() {
      const auto units = melvarin::tools::utf16FromUtf8(value());
      if (!units) usageError(arg + " takes UTF-8 text");
      return *units;
    };
    if (arg == "--album") {
      options.strings.album = text();
    } else if (arg == "--artist") {
      options.strings.artist = text();
    } else if (arg == "--date") {
      options.strings.date = text();
    } else if (arg == "--file") {
      options.strings.fileName = text();
    } else if (arg == "--genre") {
      options.strings.genre = text();
    } else if (arg == "--title") {
      options.strings.title = text();
    } else if (arg == "--lengths") {
      options.lengths = parseLengths(value());
    } else if (arg == "--size") {
      const auto size = parseU32(value());
      if (!size || *size < 2048) usageError("--size takes a number of bytes of at least 2048");
      options.size = *size;
    } else if (arg == "--too-small" || arg == "--reserved" || arg == "--reserved-first-page") {
      using melvarin::tools::BlockKind;
      // Any kind other than the default means that one of the three was already given, so
      // repeating the same one is refused too.
      if (options.kind != BlockKind::Readable) {
        usageError("--too-small, --reserved and --reserved-first-page exclude each other");
      }
      options.kind = arg == "--too-small"  ? BlockKind::TooSmall
                     : arg == "--reserved" ? BlockKind::Reserved
                                           : BlockKind::ReservedFirstPageCommitted;
    } else if (arg == "--churn") {
      options.churn = true;
    } else if (arg == "--seconds") {
      const std::string number = value();
      char* end = nullptr;
      const double seconds = std::strtod(number.c_str(), &end);
      // Written as a negation so that NaN, which strtod accepts and which compares false with
      // everything, is refused along with negative numbers.
      if (*end != '\0' || !(seconds >= 0)) usageError("--seconds takes a number of seconds");
      options.seconds = seconds;
    } else if (arg == "--until-stdin-closes") {
      options.untilStdinCloses = true;
    } else if (arg == "--help") {
      std::cout << Usage;
      std::exit(0);
    } else {
      usageError("unknown option " + arg);
    }
  }
  // Churning writes through the block's bytes. The kind with a committed first page is let
  // through, since it has memory to write to.
  if (options.churn && (options.kind == melvarin::tools::BlockKind::TooSmall ||
                        options.kind == melvarin::tools::BlockKind::Reserved)) {
    usageError("--churn needs a block that can be read");
  }
  return options;
}

// Lengths a hostile or broken player might leave, mixed with ordinary ones.
std::uint32_t wildLength(std::mt19937& random) {
  static constexpr std::uint32_t Wild[] = {
      0, 1, 254, 255, 256, 257, 980, 1024, 0x7FFFFFFF, 0x80000000, 0xFFFFFFFE, 0xFFFFFFFF};
  // About one length in three comes from the table; the others are from 0 to 299.
  if (random() % 3 == 0) return Wild[random() % (sizeof Wild / sizeof Wild[0])];
  return static_cast<std::uint32_t>(random() % 300);
}

// One rewrite of the whole block: new lengths, including sums that wrap 32 bits, and new text,
// including surrogates at every position.
void churnOnce(unsigned char* block, std::size_t size, std::mt19937& random) {
  // Covers the six length fields, at 40 to 60. The fields and the text are written one after
  // another without a lock, so a concurrent reader can see a mixture of two rewrites.
  for (std::size_t offset = 40; offset < 64; offset += 4) {
    melvarin::tools::writeLength(block, offset, wildLength(random));
  }
  const std::uint16_t base = static_cast<std::uint16_t>(random());
  for (std::size_t at = 88; at + 1 < size; at += 2) {
    // The sum is cut to 16 bits. Neighbouring units differ by 15470 modulo 65536, and a fresh base
    // shifts them all on each rewrite. With base 0, the unit at byte 88 is 0x62E8, stored as E8
    // 62.
    const auto unit = static_cast<std::uint16_t>(base + at * 40503u);
    block[at] = static_cast<unsigned char>(unit);
    block[at + 1] = static_cast<unsigned char>(unit >> 8);
  }
}

}  // namespace

// Parses, publishes, fills the block and then announces it, in that order. The block is a local
// object, so the loop must be left by returning, not by exiting the process, for its destructor to
// run.
int run(int argc, char** argv) {
  const Options options = parseOptions(argc, argv);
  melvarin::tools::watchForStopRequests();

  std::string error;
  melvarin::tools::PublishedBlock block =
      melvarin::tools::PublishedBlock::publish(options.size, options.kind, error);
  if (!block) {
    std::cerr << "melvarin-player: " << error << "\n";
    return 3;
  }
  // A block without writable bytes is still announced, but the track is not written to it.
  if (block.bytes() != nullptr) {
    melvarin::tools::writeBlock(block.bytes(), block.size(), options.strings, options.lengths);
  }
  // Comes after the write, so whoever waits for this line finds the track in place. std::endl
  // flushes; into a pipe, the line could otherwise stay in the buffer while the reader waits for
  // it.
  std::cout << "ready" << std::endl;

  if (options.untilStdinCloses) {
    // Detached: it may still be blocked in a read when main returns.
    std::thread([] {
      // What arrives on the input is discarded; only its end matters.
      while (std::cin.get() != EOF) {
      }
      melvarin::tools::stopRequested.store(true);
    }).detach();
  }

  using Clock = std::chrono::steady_clock;
  // The time limit counts from here, after publishing, on a clock that changes to the system time
  // do not move.
  const auto start = Clock::now();
  const auto expired = [&] {
    // Without a limit this is false. With --seconds 0 it is true at the first check, so the loop
    // body does not run.
    return options.seconds &&
           std::chrono::duration<double>(Clock::now() - start).count() >= *options.seconds;
  };
  // The fixed seed makes each run produce the same sequence of rewrites.
  std::mt19937 random(20261218);
  while (!melvarin::tools::stopRequested.load() && !expired()) {
    if (options.churn) {
      // Rewrites 64 times between checks of the stop conditions, without sleeping, so the block
      // changes almost constantly while a stop is still noticed soon.
      for (int i = 0; i < 64; ++i) churnOnce(block.bytes(), block.size(), random);
    } else {
      // Bounds how long a stop request or the time limit goes unnoticed to about 10 ms.
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  return 0;
}

#ifdef _WIN32
// The arguments as Windows gives them, in UTF-16: the narrow ones of main are in the ANSI code
// page, which cannot hold every title a test gives.
int wmain(int argc, wchar_t** argv) {
  std::vector<std::string> arguments;
  for (int i = 0; i < argc; ++i) {
    const std::wstring_view wide(argv[i]);
    arguments.push_back(melvarin::tools::utf8FromUtf16(Units(wide.begin(), wide.end())));
  }
  std::vector<char*> pointers;
  // Pointers are taken only once the vector is complete: growing it moves the strings and could
  // leave earlier pointers dangling. The vector must also outlive the call to run.
  for (std::string& argument : arguments) pointers.push_back(argument.data());
  // Ends the array with a null pointer, as main's argv does.
  pointers.push_back(nullptr);
  return run(argc, pointers.data());
}
#else
int main(int argc, char** argv) { return run(argc, argv); }
#endif
