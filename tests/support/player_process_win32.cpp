#include <windows.h>

#include <stdexcept>

#include "block_writer.h"
#include "player_process.h"

namespace melvarin::testing {
namespace {

struct Spawned {
  HANDLE process;
  HANDLE input;   // write end of the child's stdin, or null
  HANDLE output;  // read end of the child's stdout and stderr
};

std::wstring widen(const std::string& text) {
  const auto units = tools::utf16FromUtf8(text);
  if (!units) throw std::runtime_error("not UTF-8: " + text);
  return std::wstring(units->begin(), units->end());
}

// Quotes one argument the way the C runtime splits a command line.
std::wstring quote(const std::wstring& argument) {
  std::wstring quoted = L"\"";
  std::size_t backslashes = 0;
  for (wchar_t c : argument) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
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

Spawned spawnPlayer(const std::vector<std::string>& arguments, bool withInput) {
  const std::wstring program = widen(programDirectory() + "\\melvarin-player.exe");
  std::wstring commandLine = quote(program);
  for (const std::string& argument : arguments) commandLine += L" " + quote(widen(argument));

  SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE inRead = nullptr, inWrite = nullptr, outRead = nullptr, outWrite = nullptr;
  if (!CreatePipe(&outRead, &outWrite, &inheritable, 0)) fail("CreatePipe");
  SetHandleInformation(outRead, HANDLE_FLAG_INHERIT, 0);
  if (withInput) {
    if (!CreatePipe(&inRead, &inWrite, &inheritable, 0)) fail("CreatePipe");
    SetHandleInformation(inWrite, HANDLE_FLAG_INHERIT, 0);
  } else {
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
  const BOOL started = CreateProcessW(program.c_str(), commandLine.data(), nullptr, nullptr, TRUE,
                                      0, nullptr, nullptr, &startup, &info);
  CloseHandle(inRead);
  CloseHandle(outWrite);
  if (!started) {
    if (inWrite != nullptr) CloseHandle(inWrite);
    CloseHandle(outRead);
    fail("cannot start melvarin-player.exe");
  }
  CloseHandle(info.hThread);
  return {info.hProcess, inWrite, outRead};
}

std::string readLine(HANDLE pipe) {
  std::string line;
  char c;
  DWORD n = 0;
  while (ReadFile(pipe, &c, 1, &n, nullptr) && n == 1) {
    if (c == '\r') continue;
    line += c;
    if (c == '\n') break;
  }
  return line;
}

std::string readAll(HANDLE pipe) {
  std::string text;
  char buffer[4096];
  DWORD n = 0;
  while (ReadFile(pipe, buffer, sizeof buffer, &n, nullptr) && n > 0) text.append(buffer, n);
  return text;
}

int waitFor(HANDLE process) {
  WaitForSingleObject(process, INFINITE);
  DWORD status = 0;
  GetExitCodeProcess(process, &status);
  CloseHandle(process);
  return static_cast<int>(status);
}

}  // namespace

std::string programDirectory() {
  wchar_t path[MAX_PATH];
  const DWORD n = GetModuleFileNameW(nullptr, path, MAX_PATH);
  if (n == 0 || n == MAX_PATH) fail("GetModuleFileNameW");
  const std::u16string units(path, path + n);
  const std::string self = tools::utf8FromUtf16(units);
  return self.substr(0, self.find_last_of("\\/"));
}

PlayerProcess::PlayerProcess(const std::vector<std::string>& arguments) {
  std::vector<std::string> words = arguments;
  words.emplace_back("--until-stdin-closes");
  const Spawned child = spawnPlayer(words, true);
  const std::string line = readLine(child.output);
  if (line != "ready\n") {
    CloseHandle(child.input);
    const std::string rest = line + readAll(child.output);
    CloseHandle(child.output);
    const int status = waitFor(child.process);
    throw std::runtime_error("the player did not start (status " + std::to_string(status) +
                             "): " + rest);
  }
  CloseHandle(child.output);
  process_ = reinterpret_cast<std::intptr_t>(child.process);
  input_ = reinterpret_cast<std::intptr_t>(child.input);
}

int PlayerProcess::stop() {
  if (process_ != -1) {
    CloseHandle(reinterpret_cast<HANDLE>(input_));
    status_ = waitFor(reinterpret_cast<HANDLE>(process_));
    process_ = -1;
    input_ = -1;
  }
  return status_;
}

PlayerProcess::~PlayerProcess() { stop(); }

PlayerRun runPlayer(const std::vector<std::string>& arguments) {
  const Spawned child = spawnPlayer(arguments, false);
  std::string output = readAll(child.output);
  CloseHandle(child.output);
  return {waitFor(child.process), std::move(output)};
}

}  // namespace melvarin::testing
