// The deleter for a C library's object that its own function frees, for
// std::unique_ptr: std::unique_ptr<zip_t, FreeWith<zip_discard>>.
#pragma once

namespace ondrix {

template <auto Free>
struct FreeWith {
  template <class T>
  void operator()(T* p) const {
    Free(p);
  }
};

}  // namespace ondrix
