#ifndef TARNWICK_BASE_REF_COUNTED_H_
#define TARNWICK_BASE_REF_COUNTED_H_

#include <atomic>
#include <cassert>
#include <cstddef>
#include <utility>

namespace tarnwick {

// Intrusive reference count shared by every counted object. The count is
// atomic because blocks, proxies and transports change threads. The object
// is destroyed exactly when the last reference goes.
class RefCounted {
 public:
  RefCounted(const RefCounted&) = delete;
  RefCounted& operator=(const RefCounted&) = delete;

  void AddRef() const noexcept { refs_.fetch_add(1, std::memory_order_relaxed); }
  void Release() const noexcept {
    const int before = refs_.fetch_sub(1, std::memory_order_acq_rel);
    assert(before > 0 && "released more often than referenced");
    if (before == 1) delete this;
  }
  // Only meaningful to the sole owner (e.g. to decide whether storage is shared).
  int RefCount() const noexcept { return refs_.load(std::memory_order_acquire); }

 protected:
  RefCounted() = default;
  virtual ~RefCounted() = default;

 private:
  mutable std::atomic<int> refs_{0};
};

// Smart pointer holding one counted reference.
template <class T>
class RefPtr {
 public:
  RefPtr() noexcept = default;
  RefPtr(std::nullptr_t) noexcept {}
  // Takes a new reference to `p` (which may be null).
  explicit RefPtr(T* p) noexcept : p_(p) {
    if (p_) p_->AddRef();
  }
  RefPtr(const RefPtr& o) noexcept : RefPtr(o.p_) {}
  RefPtr(RefPtr&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  template <class U>
  RefPtr(const RefPtr<U>& o) noexcept : RefPtr(o.get()) {}
  template <class U>
  RefPtr(RefPtr<U>&& o) noexcept : p_(o.Detach()) {}
  ~RefPtr() { reset(); }

  RefPtr& operator=(RefPtr o) noexcept {
    std::swap(p_, o.p_);
    return *this;
  }

  void reset() noexcept {
    if (T* p = std::exchange(p_, nullptr)) p->Release();
  }
  // Gives up the reference without releasing it; internal to RefPtr moves.
  T* Detach() noexcept { return std::exchange(p_, nullptr); }

  T* get() const noexcept { return p_; }
  T* operator->() const noexcept { return p_; }
  T& operator*() const noexcept { return *p_; }
  explicit operator bool() const noexcept { return p_ != nullptr; }

  friend bool operator==(const RefPtr& a, const RefPtr& b) { return a.p_ == b.p_; }

 private:
  T* p_ = nullptr;
};

template <class T, class... Args>
RefPtr<T> MakeRef(Args&&... args) {
  return RefPtr<T>(new T(std::forward<Args>(args)...));
}

}  // namespace tarnwick

#endif  // TARNWICK_BASE_REF_COUNTED_H_
