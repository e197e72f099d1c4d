// A change the FUSE front hands to dispatch_both, built so that it owns what it reads by its
// type: image 2's part of a change may run after the handler returned (answering early,
// mirror/dispatch.h), when the path and buffers libfuse gave the handler are gone.  A change is
// a plain function (it captures nothing) and the arguments it is called with, held by value;
// only types that own their bytes are taken (owns_its_bytes).
#pragma once

#include <array>
#include <cstddef>
#include <memory>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "ops/ops.h"

// Bytes a write hands on: either a view of the serving loop's receive buffer, which lasts until
// the change's image 2 part has run (server_buffer_lasts, fuse/serve.h), or a copy of its own.
// Made only by kept_bytes_of.
class kept_bytes {
 public:
  const char* data() const { return at_; }
  size_t size() const { return size_; }
  friend kept_bytes kept_bytes_of(const char* p, size_t n, bool lasts);

 private:
  std::shared_ptr<const std::vector<char>> copy_;
  const char* at_ = nullptr;
  size_t size_ = 0;
};
// lasts: whether the bytes stay where they are until the change has run on both images.
inline kept_bytes kept_bytes_of(const char* p, size_t n, bool lasts) {
  kept_bytes k;
  k.size_ = n;
  k.at_ = p;
  if (!lasts) {
    k.copy_ = std::make_shared<const std::vector<char>>(p, p + n);
    k.at_ = k.copy_->data();
  }
  return k;
}

// The types a change's arguments may have: numbers, enums, plain functions, strings, arrays of
// such, kept bytes, and a shared slot for what the operation gives back (an inode number).
template <class T>
struct owns_its_bytes
    : std::bool_constant<std::is_arithmetic_v<T> || std::is_enum_v<T> ||
                         (std::is_pointer_v<T> && std::is_function_v<std::remove_pointer_t<T>>)> {
};
template <> struct owns_its_bytes<std::string> : std::true_type {};
template <> struct owns_its_bytes<kept_bytes> : std::true_type {};
template <> struct owns_its_bytes<timespec> : std::true_type {};
template <class T, size_t N> struct owns_its_bytes<std::array<T, N>> : owns_its_bytes<T> {};
template <class T> struct owns_its_bytes<std::shared_ptr<T>> : owns_its_bytes<T> {};

template <class... A>
struct owned_change {
  static_assert((owns_its_bytes<A>::value && ...),
                "a change's arguments own their bytes: no pointers, references or views");
  int (*run)(const replica& r, const A&... args);
  std::tuple<A...> args;
  int operator()(const replica& r) const {
    return std::apply([&](const A&... a) { return run(r, a...); }, args);
  }
};

// A change of fn over args, each decayed to its value type.
template <class... A>
owned_change<A...> change_of(std::type_identity_t<int (*)(const replica&, const A&...)> fn,
                             A... args) {
  return owned_change<A...>{fn, std::tuple<A...>(std::move(args)...)};
}
