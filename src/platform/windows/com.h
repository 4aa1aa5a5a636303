// What the Windows files that use the shell's COM objects share: the calling thread's apartment
// for the length of a call, and interface pointers that release themselves. Windows only.
#pragma once

#include <objbase.h>

namespace quarvel::platform {

// Enters a single-threaded apartment on this thread for the object's lifetime, as the shell's
// objects expect. A thread that already has an apartment (of either kind) keeps it.
class ComApartment {
 public:
  ComApartment() : entered_(SUCCEEDED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE))) {}
  ~ComApartment() {
    if (entered_) CoUninitialize();
  }
  ComApartment(const ComApartment&) = delete;
  ComApartment& operator=(const ComApartment&) = delete;

 private:
  bool entered_;
};

// An interface pointer released when it goes.
template <typename T>
class ComRef {
 public:
  ComRef() = default;
  ~ComRef() { reset(); }
  ComRef(const ComRef&) = delete;
  ComRef& operator=(const ComRef&) = delete;
  T* operator->() const { return p_; }
  T* get() const { return p_; }
  explicit operator bool() const { return p_ != nullptr; }
  // The place a creating call writes the new pointer to; whatever was held is released first.
  T** out() {
    reset();
    return &p_;
  }
  void reset() {
    if (p_) p_->Release();
    p_ = nullptr;
  }

 private:
  T* p_ = nullptr;
};

}  // namespace quarvel::platform
