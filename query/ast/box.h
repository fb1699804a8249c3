// Box<T>: a heap-allocated T with value semantics (deep copy, deep equality).
//
// Syntax trees own their children exclusively; Box gives a recursive tree plain value semantics
// while keeping each node small. T may be incomplete where Box<T> is declared; it must be
// complete wherever a Box<T> is created, copied, compared or destroyed.
#pragma once

#include <memory>
#include <utility>

namespace velkor::query {

template <class T>
class Box {
 public:
  // Always holds a value, except after being moved from (then it may only be assigned to or
  // destroyed).
  Box(T value) : p_(std::make_unique<T>(std::move(value))) {}  // NOLINT: implicit by design
  Box(const Box& o) : p_(o.p_ ? std::make_unique<T>(*o.p_) : nullptr) {}
  Box(Box&&) noexcept = default;
  Box& operator=(const Box& o) {
    if (this != &o) p_ = o.p_ ? std::make_unique<T>(*o.p_) : nullptr;
    return *this;
  }
  Box& operator=(Box&&) noexcept = default;
  ~Box() = default;

  T& operator*() { return *p_; }
  const T& operator*() const { return *p_; }
  T* operator->() { return p_.get(); }
  const T* operator->() const { return p_.get(); }
  T* get() { return p_.get(); }
  const T* get() const { return p_.get(); }

  friend bool operator==(const Box& a, const Box& b) {
    if (!a.p_ || !b.p_) return a.p_ == b.p_;
    return *a.p_ == *b.p_;
  }

 private:
  std::unique_ptr<T> p_;
};

}  // namespace velkor::query
