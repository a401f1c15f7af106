#pragma once
// Helpers shared by the Windows implementation files of the platform layer:
// UTF-8 <-> UTF-16 conversion, error texts and an owning HANDLE.
#ifdef _WIN32

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace zv::platform::win {

std::wstring widen(std::string_view utf8);
std::string narrow(std::wstring_view wide);

// The system's description of an error code, first letter lower case and
// without the final full stop; common codes read like their POSIX
// counterparts ("no such file or directory").
std::string errorText(DWORD code);
// "op path: text" for a Windows error code; missing files give Kind::NotExist.
Error systemError(std::string_view op, std::string_view path, DWORD code);
inline Error lastError(std::string_view op, std::string_view path = "") {
  return systemError(op, path, ::GetLastError());
}

// One entry of a snapshot of the system's processes.
struct ProcessEntry {
  DWORD pid = 0;
  DWORD parentPid = 0;
  std::wstring exeName;  // file name only, such as L"explorer.exe"
};
// Every running process; empty when the snapshot cannot be taken.
std::vector<ProcessEntry> processSnapshot();

// Closes the handle when it goes out of scope.
class OwnedHandle {
 public:
  OwnedHandle() = default;
  explicit OwnedHandle(HANDLE h) : h_(h) {}
  ~OwnedHandle() { reset(); }
  OwnedHandle(OwnedHandle&& o) noexcept : h_(o.release()) {}
  OwnedHandle& operator=(OwnedHandle&& o) noexcept {
    if (this != &o) {
      reset();
      h_ = o.release();
    }
    return *this;
  }
  OwnedHandle(const OwnedHandle&) = delete;
  OwnedHandle& operator=(const OwnedHandle&) = delete;

  HANDLE get() const { return h_; }
  bool valid() const { return h_ != nullptr && h_ != INVALID_HANDLE_VALUE; }
  HANDLE release() {
    HANDLE h = h_;
    h_ = nullptr;
    return h;
  }
  void reset() {
    if (valid()) ::CloseHandle(h_);
    h_ = nullptr;
  }

 private:
  HANDLE h_ = nullptr;
};

// Inherits exactly the listed handles into a child, so a tool started at
// the same time from another thread cannot keep our pipe open.
class InheritList {
 public:
  explicit InheritList(std::vector<HANDLE> handles) : handles_(std::move(handles)) {
    SIZE_T size = 0;
    ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    storage_.resize(size);
    list_ = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage_.data());
    ok_ = ::InitializeProcThreadAttributeList(list_, 1, 0, &size) &&
          ::UpdateProcThreadAttribute(list_, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles_.data(),
                                      handles_.size() * sizeof(HANDLE), nullptr, nullptr);
  }
  ~InheritList() {
    if (list_ != nullptr) ::DeleteProcThreadAttributeList(list_);
  }
  InheritList(const InheritList&) = delete;
  InheritList& operator=(const InheritList&) = delete;
  bool ok() const { return ok_; }
  LPPROC_THREAD_ATTRIBUTE_LIST get() const { return list_; }

 private:
  std::vector<HANDLE> handles_;
  std::vector<unsigned char> storage_;
  LPPROC_THREAD_ATTRIBUTE_LIST list_ = nullptr;
  bool ok_ = false;
};

}  // namespace zv::platform::win

#endif
