// Reading a few members of a large JSON text without decoding it: the value of a member is
// found as its span of bytes, and whatever lies between is stepped over (a string by its
// closing quote, a container by its depth). Meant for deciding whether a line needs a decode at
// all: every answer says when the bytes leave a doubt (an escaped key or string, a shape that is
// not JSON), and the caller then decodes the text as usual. On a text that is not valid JSON the
// answers mean nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <type_traits>
#include <utility>

namespace tl::parser::skim {

// A callable passed down for the length of one call, by reference: unlike a std::function, it
// never copies the caller's lambda to the heap (a walk runs for every tool record of a scan).
template <typename Sig>
class callback;
template <typename R, typename... Args>
class callback<R(Args...)> {
 public:
  template <typename F, typename = std::enable_if_t<!std::is_same_v<std::decay_t<F>, callback>>>
  callback(F&& f)  // implicit, as a lambda converts to a std::function
      : obj_(const_cast<void*>(static_cast<const void*>(std::addressof(f)))),
        call_([](void* obj, Args... args) -> R {
          return (*static_cast<std::remove_reference_t<F>*>(obj))(std::forward<Args>(args)...);
        }) {}
  R operator()(Args... args) const { return call_(obj_, std::forward<Args>(args)...); }

 private:
  void* obj_;
  R (*call_)(void*, Args...);
};

// Calls fn(key, value) for the members of the object text in order, value being the bytes of
// the member's value; fn returns false to stop. False when the text is no object or a key holds
// an escape (it would compare as its decoded form).
bool Members(std::string_view object, callback<bool(std::string_view key, std::string_view value)> fn);

// Calls fn(element) for the elements of the array text in order; fn returns false to stop.
// False when the text is no array.
bool Elements(std::string_view array, callback<bool(std::string_view element)> fn);

// As Members and Elements, for texts with large values of which only the first members
// matter: fn gets the bytes from the value's (or element's) first byte to the end of the text
// and answers kStop to end the walk there (the rest of the text is left unread), kStep to have
// the value stepped over, or the value's length when it read the value itself. The answer only
// covers the bytes read: a text that goes wrong after a stop is not seen to. With `span`, a
// walk that reached the closing bracket sets it to the container's length.
inline constexpr int64_t kStop = -1;
inline constexpr int64_t kStep = 0;
bool MembersAhead(std::string_view object, callback<int64_t(std::string_view key, std::string_view rest)> fn,
                  size_t* span = nullptr);
bool ElementsAhead(std::string_view array, callback<int64_t(std::string_view rest)> fn,
                   size_t* span = nullptr);

// The span of the value the text begins with; empty when it begins with none.
std::string_view Value(std::string_view text);

// A value's string, when it is one that decodes to its own bytes.
enum class StringKind { NotString, Plain, Escaped };
StringKind StringValue(std::string_view value, std::string_view& text);

}  // namespace tl::parser::skim
