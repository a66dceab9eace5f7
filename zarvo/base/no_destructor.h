// NoDestructor<T>: a process-wide object that is built on first use and never
// destroyed, for tables and slots that code running during static
// destruction (a store closed by another static, a late log line) may still
// touch. Use it as a function-local static:
//
//   Table& Handles() { static NoDestructor<Table> t; return *t; }
#pragma once

#include <new>
#include <utility>

namespace zarvo::base {

template <class T>
class NoDestructor {
 public:
  template <class... Args>
  explicit NoDestructor(Args&&... args) {
    new (storage_) T(std::forward<Args>(args)...);
  }
  NoDestructor(const NoDestructor&) = delete;
  NoDestructor& operator=(const NoDestructor&) = delete;
  ~NoDestructor() = default;  // deliberately leaves the T alive

  T* get() { return std::launder(reinterpret_cast<T*>(storage_)); }
  T& operator*() { return *get(); }
  T* operator->() { return get(); }

 private:
  alignas(T) unsigned char storage_[sizeof(T)];
};

}  // namespace zarvo::base
