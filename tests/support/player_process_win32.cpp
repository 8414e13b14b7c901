/*
 * Implements the child-process helpers with Win32 pipes and CreateProcessW, carrying handles as
 * integers so that callers need no Windows types. spawnPlayer gives the caller the process handle
 * and the parent's pipe ends. waitFor and waitOrEnd close the process handle, so each child can be
 * waited for once; closePipe releases the pipes.
 */
#include <windows.h>

#include <stdexcept>

#include "block_writer.h"
#include "child_process.h"
#include "player_process.h"

namespace melvarin::testing {
namespace {

HANDLE handleOf(std::intptr_t value) { return reinterpret_cast<HANDLE>(value); }
std::intptr_t valueOf(HANDLE handle) { return reinterpret_cast<std::intptr_t>(handle); }

std::wstring widen(const std::string& text) {
  const auto units = tools::utf16FromUtf8(text);
  if (!units) throw std::runtime_error("not UTF-8: " + text);
  return std::wstring(units->begin(), units->end());
}

// Quotes one argument the way the C runtime splits a command line.
std::wstring quote(const std::wstring& argument) {
  // Backslashes are special only before a quotation mark, so they are counted and written once the
  // next character is known.
  std::wstring quoted = L"\"";
  std::size_t backslashes = 0;
  for (wchar_t c : argument) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    // Before a quotation mark each pending backslash is doubled and one more escapes the mark: one
    // backslash and a mark become three backslashes and a mark. Before other characters they stay
    // as they are.
    quoted.append(c == L'"' ? 2 * backslashes + 1 : backslashes, L'\\');
    backslashes = 0;
    quoted += c;
  }
  quoted.append(2 * backslashes, L'\\');
  return quoted + L"\"";
}

[[noreturn]] void fail(const char* what) {
  throw std::runtime_error(std::string(what) + " (error " + std::to_string(GetLastError()) + ")");
}

}  // namespace

detail::Child detail::spawnPlayer(const std::vector<std::string>& arguments, bool withInput,
                                  const std::vector<std::string>& launcher) {
  if (!launcher.empty()) throw std::runtime_error("a launcher for the player is POSIX only");
  const std::wstring program = widen(programDirectory() + "\\melvarin-player.exe");
  std::wstring commandLine = quote(program);
  for (const std::string& argument : arguments) commandLine += L" " + quote(widen(argument));

  SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE inRead = nullptr, inWrite = nullptr, outRead = nullptr, outWrite = nullptr;
  if (!CreatePipe(&outRead, &outWrite, &inheritable, 0)) fail("CreatePipe");
  // The parent's ends must not be inherited. A player holding the write end of its own input would
  // never see that input close.
  SetHandleInformation(outRead, HANDLE_FLAG_INHERIT, 0);
  if (withInput) {
    if (!CreatePipe(&inRead, &inWrite, &inheritable, 0)) fail("CreatePipe");
    SetHandleInformation(inWrite, HANDLE_FLAG_INHERIT, 0);
  } else {
    // Without an input pipe the player reads from NUL and meets the end of input at once.
    inRead = CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inheritable,
                         OPEN_EXISTING, 0, nullptr);
  }

  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = inRead;
  startup.hStdOutput = outWrite;
  startup.hStdError = outWrite;
  PROCESS_INFORMATION info{};
  // Under Wine, starting a process now and then fails at once with ERROR_INTERNAL_ERROR (seen
  // once in a run of the whole suite); a few more tries get past it.
  BOOL started = FALSE;
  for (int attempt = 1; attempt <= 5; ++attempt) {
    // CreateProcessW may write to the command line, hence the mutable buffer. Inheritance is on so
    // that the standard handles reach the player.
    started = CreateProcessW(program.c_str(), commandLine.data(), nullptr, nullptr, TRUE, 0,
                             nullptr, nullptr, &startup, &info);
    if (started || GetLastError() != ERROR_INTERNAL_ERROR) break;
    Sleep(100);
  }
  CloseHandle(inRead);
  // The player has its own copy by now; with this one open, reads of the output would never end.
  CloseHandle(outWrite);
  if (!started) {
    if (inWrite != nullptr) CloseHandle(inWrite);
    CloseHandle(outRead);
    fail("cannot start melvarin-player.exe");
  }
  CloseHandle(info.hThread);
  return {valueOf(info.hProcess), inWrite == nullptr ? -1 : valueOf(inWrite), valueOf(outRead)};
}

std::string detail::readLine(std::intptr_t value) {
  const HANDLE pipe = handleOf(value);
  std::string line;
  char c;
  DWORD n = 0;
  while (ReadFile(pipe, &c, 1, &n, nullptr) && n == 1) {
    // Dropping the carriage return turns "ready\r\n" into the "ready\n" that PlayerProcess
    // compares with.
    if (c == '\r') continue;
    line += c;
    if (c == '\n') break;
  }
  return line;
}

std::string detail::readAll(std::intptr_t value) {
  const HANDLE pipe = handleOf(value);
  std::string text;
  char buffer[4096];
  DWORD n = 0;
  while (ReadFile(pipe, buffer, sizeof buffer, &n, nullptr) && n > 0) text.append(buffer, n);
  return text;
}

void detail::closePipe(std::intptr_t pipe) { CloseHandle(handleOf(pipe)); }

int detail::waitFor(std::intptr_t value) {
  const HANDLE process = handleOf(value);
  WaitForSingleObject(process, INFINITE);
  DWORD status = 0;
  GetExitCodeProcess(process, &status);
  CloseHandle(process);
  return static_cast<int>(status);
}

std::optional<int> detail::waitOrEnd(std::intptr_t value, int seconds) {
  const HANDLE process = handleOf(value);
  if (WaitForSingleObject(process, static_cast<DWORD>(seconds) * 1000) == WAIT_OBJECT_0) {
    // The process has already ended, so this returns at once, fetching the status and closing the
    // handle.
    return waitFor(value);
  }
  TerminateProcess(process, 1);
  // Termination is asynchronous: this waits until the process is really gone, then closes the
  // handle.
  waitFor(value);
  return std::nullopt;
}

// Nothing to unlink here: a named section disappears with its last handle and view.
void detail::removeLeftBlock() {}

std::string programDirectory() {
  wchar_t path[MAX_PATH];
  const DWORD n = GetModuleFileNameW(nullptr, path, MAX_PATH);
  // A result equal to the buffer size means that the path was cut short.
  if (n == 0 || n == MAX_PATH) fail("GetModuleFileNameW");
  const std::u16string units(path, path + n);
  const std::string self = tools::utf8FromUtf16(units);
  return self.substr(0, self.find_last_of("\\/"));
}

}  // namespace melvarin::testing
