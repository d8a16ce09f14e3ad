// A read-only view of parsed JSON for the body binding of the record codec.
//
// The parser's header is large, so it stays inside json_view.cpp: the binding
// templates see only JsonView, a handle to one value that is valid for the duration
// of the callback it is passed to. withParsedJson parses a text and hands its root
// value to a callback; it never throws, and reports malformed text, a failing
// callback and any library exception alike as false.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>
#include <type_traits>
#include <utility>

namespace models::detail {

// A non-owning reference to a callable, cheap to pass by value. The callable must
// outlive the call it is used for.
template <class Sig>
class FunctionRef;

template <class Ret, class... Args>
class FunctionRef<Ret(Args...)> {
 public:
  template <class F, class = std::enable_if_t<!std::is_same_v<std::decay_t<F>, FunctionRef>>>
  FunctionRef(F&& f)  // NOLINT: implicit by design, like std::function
      : obj_(const_cast<void*>(static_cast<const void*>(std::addressof(f)))),
        call_([](void* obj, Args... args) -> Ret {
          return (*static_cast<std::remove_reference_t<F>*>(obj))(std::forward<Args>(args)...);
        }) {}

  Ret operator()(Args... args) const { return call_(obj_, std::forward<Args>(args)...); }

 private:
  void* obj_;
  Ret (*call_)(void*, Args...);
};

class JsonView {
 public:
  // kUint64 is an integer above the int64 range; kDouble any number with a fraction
  // or an exponent.
  enum class Kind { kNull, kBool, kInt64, kUint64, kDouble, kString, kArray, kObject };

  explicit JsonView(const void* element) : el_(element) {}

  Kind kind() const;
  bool isNull() const { return kind() == Kind::kNull; }
  // Each accessor requires the matching kind.
  bool boolean() const;
  int64_t int64() const;
  // Any number as a double (kInt64, kUint64 or kDouble), rounded to the nearest.
  double number() const;
  std::string_view string() const;

  // Calls fn for each element of an array, or each member of an object, in order;
  // stops with false as soon as fn returns false. False when the kind differs.
  bool forEachElement(FunctionRef<bool(const JsonView&)> fn) const;
  bool forEachMember(FunctionRef<bool(std::string_view key, const JsonView&)> fn) const;
  // Like forEachMember, in ascending byte order of the keys; of a key given more
  // than once only its last member.
  bool forEachMemberByKey(FunctionRef<bool(std::string_view key, const JsonView&)> fn) const;

 private:
  const void* el_;  // a parser element that lives while the callback runs
};

// Parses text and calls fn with its root value; returns fn's result, or false when
// the text is empty or not valid JSON. Integers past the 64-bit range read as
// doubles, and escaped surrogates that are not half of a pair as U+FFFD. Minus zero
// reads as the integer 0, or as the double -0 when minusZeroAsDouble.
bool withParsedJson(std::string_view text, FunctionRef<bool(const JsonView&)> fn,
                    bool minusZeroAsDouble = false);

}  // namespace models::detail
