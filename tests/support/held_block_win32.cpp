#include <windows.h>

#include <stdexcept>
#include <string>

#include "child_process.h"
#include "held_block.h"

namespace melvarin::testing {
namespace {

// Handle values are multiples of 4; a test process holds few, so its values stay far below this.
constexpr std::intptr_t HandleValuesTried = 0x10000;

HANDLE handleOf(std::intptr_t value) { return reinterpret_cast<HANDLE>(value); }
std::intptr_t valueOf(HANDLE handle) { return reinterpret_cast<std::intptr_t>(handle); }

[[noreturn]] void fail(const char* what) {
  throw std::runtime_error(std::string(what) + " (error " + std::to_string(GetLastError()) + ")");
}

// Starts the probe with handle inheritance on, tells it `handle` and `marker`, and returns what
// it printed.
std::string probeInChild(std::intptr_t handle, const std::string& marker) {
  wchar_t self[MAX_PATH];
  const DWORD n = GetModuleFileNameW(nullptr, self, MAX_PATH);
  if (n == 0 || n == MAX_PATH) fail("GetModuleFileNameW");
  std::wstring program(self, n);
  program = program.substr(0, program.find_last_of(L"\\/")) + L"\\melvarin-handle-probe.exe";
  std::wstring commandLine = L"\"" + program + L"\" " + std::to_wstring(handle) + L" " +
                             std::wstring(marker.begin(), marker.end());

  SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE outRead = nullptr, outWrite = nullptr;
  if (!CreatePipe(&outRead, &outWrite, &inheritable, 0)) fail("CreatePipe");
  SetHandleInformation(outRead, HANDLE_FLAG_INHERIT, 0);
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdOutput = outWrite;
  startup.hStdError = outWrite;
  PROCESS_INFORMATION child{};
  const BOOL started =
      CreateProcessW(program.c_str(), commandLine.data(), nullptr, nullptr,
                     TRUE /* inherit handles */, 0, nullptr, nullptr, &startup, &child);
  CloseHandle(outWrite);
  if (!started) {
    CloseHandle(outRead);
    fail("cannot start melvarin-handle-probe.exe");
  }
  CloseHandle(child.hThread);
  std::string said = detail::readAll(valueOf(outRead));
  CloseHandle(outRead);
  if (detail::waitFor(valueOf(child.hProcess)) != 0) {
    throw std::runtime_error("the probe failed: " + said);
  }
  while (!said.empty() && (said.back() == '\n' || said.back() == '\r')) said.pop_back();
  return said;
}

}  // namespace

bool detail::viewShowsMarker(std::intptr_t handle, const std::string& marker) {
  const void* view = MapViewOfFile(handleOf(handle), FILE_MAP_READ, 0, 0, 2048);
  if (view == nullptr) return false;
  const auto* bytes = static_cast<const unsigned char*>(view);
  std::u16string text(1024, u'\0');
  for (std::size_t i = 0; i < text.size(); ++i) {
    text[i] = static_cast<char16_t>(bytes[2 * i] | bytes[2 * i + 1] << 8);
  }
  UnmapViewOfFile(view);
  return text.find(std::u16string(marker.begin(), marker.end())) != std::u16string::npos;
}

std::vector<std::intptr_t> heldBlockHandles(const std::string& marker) {
  std::vector<std::intptr_t> found;
  for (std::intptr_t value = 4; value < HandleValuesTried; value += 4) {
    DWORD flags = 0;
    if (GetHandleInformation(handleOf(value), &flags) && detail::viewShowsMarker(value, marker)) {
      found.push_back(value);
    }
  }
  return found;
}

HandleFacts factsOf(std::intptr_t handle, const std::string& marker) {
  DWORD flags = 0;
  if (!GetHandleInformation(handleOf(handle), &flags)) fail("GetHandleInformation");
  HandleFacts facts;
  void* writable = MapViewOfFile(handleOf(handle), FILE_MAP_WRITE, 0, 0, 2048);
  facts.readOnly = writable == nullptr;
  if (writable != nullptr) UnmapViewOfFile(writable);
  facts.inheritable = (flags & HANDLE_FLAG_INHERIT) != 0;
  facts.reachesAChild = probeInChild(handle, marker) == ProbeFoundTheBlock;
  return facts;
}

std::intptr_t inheritableCopy(std::intptr_t handle) {
  HANDLE copy = nullptr;
  if (!DuplicateHandle(GetCurrentProcess(), handleOf(handle), GetCurrentProcess(), &copy, 0, TRUE,
                       DUPLICATE_SAME_ACCESS)) {
    fail("DuplicateHandle");
  }
  return valueOf(copy);
}

void closeCopy(std::intptr_t handle) { CloseHandle(handleOf(handle)); }

}  // namespace melvarin::testing
