// One encoder and one decoder for the reporting server's wire records. Each record lists its
// members once, in wire order, in a static `Fields(self, visitor)` template:
//
//   template <class S, class V> static void Fields(S& s, V& v) {
//     v("session_id", s.SessionID);
//     v("employee_email", s.EmployeeEmail, kOmitEmpty);
//   }
//
// Encoding writes the members in that order (lists are never null: an empty list is []);
// kOmitEmpty leaves a member out when it is empty, zero, false or null. Decoding ignores unknown
// members, leaves a field as it is for an absent or null member, and fails on a member of
// another kind, as a typed JSON decode does.
#pragma once

#include <concepts>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace tl::remote {

enum FieldRule { kKeep, kOmitEmpty };

namespace codec {

struct Probe {
  template <class T>
  void operator()(std::string_view, T&, FieldRule = kKeep) {}
};

template <class T>
concept Record = requires(T& t, Probe& p) { T::Fields(t, p); };

template <class T>
struct IsVector : std::false_type {};
template <class T>
struct IsVector<std::vector<T>> : std::true_type {};
template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

template <class T>
json::Value encodeValue(const T& value);

template <class T>
bool isEmptyValue(const T& value) {
  if constexpr (std::is_same_v<T, std::string>) {
    return value.empty();
  } else if constexpr (std::is_same_v<T, bool>) {
    return !value;
  } else if constexpr (std::is_arithmetic_v<T>) {
    return value == T{};
  } else if constexpr (IsVector<T>::value) {
    return value.empty();
  } else if constexpr (IsOptional<T>::value) {
    return !value.has_value();
  } else if constexpr (std::is_same_v<T, json::Value>) {
    return value.is_null() || (value.is_structured() && value.empty());
  } else {
    return false;  // a nested record is never left out
  }
}

struct Encoder {
  json::Value* out;
  template <class T>
  void operator()(std::string_view key, const T& value, FieldRule rule = kKeep) {
    if (rule == kOmitEmpty && isEmptyValue(value)) return;
    (*out)[std::string(key)] = encodeValue(value);
  }
};

template <class T>
json::Value encodeValue(const T& value) {
  if constexpr (Record<T>) {
    json::Value obj = json::Value::object();
    Encoder enc{&obj};
    T::Fields(value, enc);
    return obj;
  } else if constexpr (IsVector<T>::value) {
    json::Value arr = json::Value::array();
    for (const auto& item : value) arr.push_back(encodeValue(item));
    return arr;
  } else if constexpr (IsOptional<T>::value) {
    return value ? encodeValue(*value) : json::Value(nullptr);
  } else {
    return json::Value(value);
  }
}

template <class T>
Status decodeValue(const json::Value& v, std::string_view key, T& out);

struct Decoder {
  const json::Value* in;
  Status status{};
  template <class T>
  void operator()(std::string_view key, T& field, FieldRule = kKeep) {
    if (!status) return;
    const json::Value* m = json::Find(*in, key);
    if (m == nullptr || m->is_null()) return;
    status = decodeValue(*m, key, field);
  }
};

inline Status kindError(std::string_view key, std::string_view kind) {
  return Fail(Errorf("json: cannot decode {} into {}", key, kind));
}

template <class T>
Status decodeValue(const json::Value& v, std::string_view key, T& out) {
  if constexpr (Record<T>) {
    if (!v.is_object()) return kindError(key, "an object");
    Decoder dec{&v};
    T::Fields(out, dec);
    return dec.status;
  } else if constexpr (IsVector<T>::value) {
    if (!v.is_array()) return kindError(key, "a list");
    T list;
    list.reserve(v.size());
    for (const auto& item : v) {
      typename T::value_type x{};
      if (!item.is_null()) {
        if (Status st = decodeValue(item, key, x); !st) return st;
      }
      list.push_back(std::move(x));
    }
    out = std::move(list);
    return {};
  } else if constexpr (IsOptional<T>::value) {
    typename T::value_type x{};
    if (Status st = decodeValue(v, key, x); !st) return st;
    out = std::move(x);
    return {};
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (!v.is_string()) return kindError(key, "a string");
    out = v.get<std::string>();
    return {};
  } else if constexpr (std::is_same_v<T, bool>) {
    if (!v.is_boolean()) return kindError(key, "a bool");
    out = v.get<bool>();
    return {};
  } else if constexpr (std::is_same_v<T, int64_t>) {
    if (!v.is_number_integer() || (v.is_number_unsigned() && v.get<uint64_t>() > uint64_t{INT64_MAX})) {
      return kindError(key, "an int64");
    }
    out = v.get<int64_t>();
    return {};
  } else if constexpr (std::is_same_v<T, double>) {
    if (!v.is_number()) return kindError(key, "a float64");
    out = v.get<double>();
    return {};
  } else {
    static_assert(std::is_same_v<T, json::Value>, "unsupported wire member type");
    out = v;
    return {};
  }
}

}  // namespace codec

// The record in wire order (see the top of this file).
template <codec::Record T>
json::Value ToJSON(const T& record) {
  return codec::encodeValue(record);
}

// The record from a JSON object; a non-object or a member of another kind is an error.
template <codec::Record T>
Result<T> FromJSON(const json::Value& v) {
  T out{};
  if (Status st = codec::decodeValue(v, "reply", out); !st) return Fail(st.error());
  return out;
}

}  // namespace tl::remote
