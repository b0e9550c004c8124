#pragma once
// A value kept on the heap with the value's own semantics, so that a large
// alternative seldom taken does not set the size of every value of a
// std::variant (or of a record) that may hold it:
//
//   struct Part {
//     std::variant<Text, json::Box<Tool>> value;   // 72 bytes, not 680
//   };
//   Part p{Tool{.id = "t1"}};                       // a Tool converts to its box
//   if (const Tool* t = json::get_unboxed_if<Tool>(&p.value)) ...
//
// A copy copies the value, == compares the values, and a move hands the
// heap block over (cheap, noexcept: vectors of such variants move their
// elements when they grow). A box moved from holds nothing
// (valueless_after_move()); it may only be assigned to, destroyed or read
// again by the JSON facility, which fills it afresh.
//
// The helpers below see a variant's boxed alternatives as the values they
// hold: get_unboxed_if<T>, get_unboxed<T>, holds_unboxed<T> accept T itself
// or an alternative json::Box<T>, and visit_unboxed calls its visitor with
// the boxed value. The record facility reads and writes a box as its value
// (json/record.hpp: a field, or a union variant declared
// struct_variant<json::Box<T>>).
#include <compare>
#include <concepts>
#include <cstddef>
#include <memory>
#include <type_traits>
#include <utility>
#include <variant>

namespace tavik::json {

template <class T>
class Box {
 public:
  using value_type = T;

  Box()
    requires std::default_initializable<T>
      : p_(std::make_unique<T>()) {}
  Box(const T& value) : p_(std::make_unique<T>(value)) {}
  Box(T&& value) : p_(std::make_unique<T>(std::move(value))) {}
  template <class... A>
  explicit Box(std::in_place_t, A&&... args) : p_(std::make_unique<T>(std::forward<A>(args)...)) {}

  Box(const Box& other) : p_(other.p_ ? std::make_unique<T>(*other.p_) : nullptr) {}
  Box(Box&& other) noexcept = default;
  Box& operator=(const Box& other) {
    if (this == &other) return *this;
    if (!other.p_)
      p_.reset();
    else if (p_)
      *p_ = *other.p_;  // the block already held is reused
    else
      p_ = std::make_unique<T>(*other.p_);
    return *this;
  }
  Box& operator=(Box&& other) noexcept = default;
  Box& operator=(const T& value) {
    if (p_)
      *p_ = value;
    else
      p_ = std::make_unique<T>(value);
    return *this;
  }
  Box& operator=(T&& value) {
    if (p_)
      *p_ = std::move(value);
    else
      p_ = std::make_unique<T>(std::move(value));
    return *this;
  }
  ~Box() = default;

  // Require a value (anything but a box moved from).
  T& operator*() & noexcept { return *p_; }
  const T& operator*() const& noexcept { return *p_; }
  T&& operator*() && noexcept { return std::move(*p_); }
  T* operator->() noexcept { return p_.get(); }
  const T* operator->() const noexcept { return p_.get(); }

  bool valueless_after_move() const noexcept { return !p_; }

  void swap(Box& other) noexcept { p_.swap(other.p_); }
  friend void swap(Box& a, Box& b) noexcept { a.swap(b); }

  // Equal when both hold equal values, or both hold nothing.
  friend bool operator==(const Box& a, const Box& b)
    requires std::equality_comparable<T>
  {
    if (!a.p_ || !b.p_) return a.p_ == b.p_;
    return *a.p_ == *b.p_;
  }
  friend bool operator==(const Box& a, const T& b)
    requires std::equality_comparable<T>
  {
    return a.p_ && *a.p_ == b;
  }

 private:
  std::unique_ptr<T> p_;
};

template <class T>
struct IsBox : std::false_type {};
template <class T>
struct IsBox<Box<T>> : std::true_type {};

// T for a Box<T>, else the type itself.
template <class T>
struct Unboxed {
  using type = T;
};
template <class T>
struct Unboxed<Box<T>> {
  using type = T;
};
template <class T>
using unboxed_t = typename Unboxed<std::remove_cvref_t<T>>::type;

// The value a box holds, or the value itself.
template <class T>
constexpr decltype(auto) unbox(T&& x) noexcept {
  if constexpr (IsBox<std::remove_cvref_t<T>>::value)
    return *std::forward<T>(x);
  else
    return std::forward<T>(x);
}

namespace detail {
// The alternative of V that is T or Box<T> (exactly one may be).
template <class T, class V>
struct BoxedAlternative;
template <class T, class... A>
struct BoxedAlternative<T, std::variant<A...>> {
  static constexpr std::size_t plain = (std::size_t{std::is_same_v<A, T>} + ...);
  static constexpr std::size_t boxed = (std::size_t{std::is_same_v<A, Box<T>>} + ...);
  static_assert(plain + boxed == 1, "the variant holds T or Box<T> exactly once");
  using type = std::conditional_t<boxed == 1, Box<T>, T>;
};
}  // namespace detail

template <class T, class... A>
T* get_unboxed_if(std::variant<A...>* v) noexcept {
  auto* alt = std::get_if<typename detail::BoxedAlternative<T, std::variant<A...>>::type>(v);
  return alt ? &unbox(*alt) : nullptr;
}
template <class T, class... A>
const T* get_unboxed_if(const std::variant<A...>* v) noexcept {
  auto* alt = std::get_if<typename detail::BoxedAlternative<T, std::variant<A...>>::type>(v);
  return alt ? &unbox(*alt) : nullptr;
}
// As std::get: throws std::bad_variant_access when another alternative is held.
template <class T, class... A>
T& get_unboxed(std::variant<A...>& v) {
  return unbox(std::get<typename detail::BoxedAlternative<T, std::variant<A...>>::type>(v));
}
template <class T, class... A>
const T& get_unboxed(const std::variant<A...>& v) {
  return unbox(std::get<typename detail::BoxedAlternative<T, std::variant<A...>>::type>(v));
}
template <class T, class... A>
bool holds_unboxed(const std::variant<A...>& v) noexcept {
  return std::holds_alternative<typename detail::BoxedAlternative<T, std::variant<A...>>::type>(v);
}
// std::visit with the boxed alternatives given as the values they hold.
template <class F, class V>
decltype(auto) visit_unboxed(F&& f, V&& v) {
  return std::visit([&](auto&& alt) -> decltype(auto) { return f(unbox(std::forward<decltype(alt)>(alt))); },
                    std::forward<V>(v));
}

}  // namespace tavik::json
