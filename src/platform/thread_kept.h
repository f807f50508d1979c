#pragma once

// One object per thread, made on the thread's first use and destroyed when the thread ends.
//
// MinGW's runtime hands a thread's `thread_local` storage back before it runs the C++
// destructors of the objects in it: a destructor there reads memory that may already hold
// another allocation, and frees what it finds (a kept buffer's pointer, read from a block that
// now holds a time stamp's text). On Windows the object lives on the heap instead, its address
// in a fiber-local slot whose callback deletes it as the thread ends; elsewhere it is a plain
// `thread_local`.

namespace tl::platform {

#ifdef _WIN32
// A fiber-local slot whose callback runs, with the slot's value, as each thread ends.
class ThreadSlot {
 public:
  explicit ThreadSlot(void (*destroy)(void*));
  void* Get() const;
  void Set(void* value) const;

 private:
  unsigned long index_;
};
#endif

template <class T>
T& ThreadKept() {
#ifdef _WIN32
  static const ThreadSlot slot([](void* p) { delete static_cast<T*>(p); });
  void* p = slot.Get();
  if (p == nullptr) {
    p = new T();
    slot.Set(p);
  }
  return *static_cast<T*>(p);
#else
  thread_local T kept;
  return kept;
#endif
}

}  // namespace tl::platform
