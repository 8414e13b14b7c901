// melvarin-hold-file FILE: holds FILE open for reading the way a streaming program's text source
// or a virus scanner does (sharing reading and writing, not deletion, so that no one can rename
// over it or delete it meanwhile), prints "held" once it has it, and lets it go when its standard
// input ends. Exit status: 0, or 2 on a usage error, 3 when FILE cannot be opened.
#include <windows.h>

#include <cstdio>
#include <cwchar>

int wmain(int argc, wchar_t** argv) {
  if (argc != 2) {
    std::fputs("usage: melvarin-hold-file FILE\n", stderr);
    return 2;
  }
  const HANDLE file = CreateFileW(argv[1], GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                  nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    std::fprintf(stderr, "melvarin-hold-file: cannot open the file (error %lu)\n",
                 static_cast<unsigned long>(GetLastError()));
    return 3;
  }
  std::fputs("held\n", stdout);
  std::fflush(stdout);
  while (std::fgetc(stdin) != EOF) {
  }
  CloseHandle(file);
  return 0;
}
