// The Windows registry as the program uses it: the per-user Run value and link-scheme class
// (written) and the Uninstall keys of the user and the machine (read). On Windows the calls go
// to the real registry; on other hosts, and in tests on any host, a small file-backed store with
// the same keys, value types, sizes and errors stands in, so launch at login, the link scheme
// and the Uninstall reads behave alike and can be tested without touching a real machine.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"

namespace tl::platform::registry {

enum class Root { CurrentUser, LocalMachine };

// Read is KEY_READ; Read64 is KEY_READ with KEY_WOW64_64KEY (the 64-bit view of the machine
// keys); Write is KEY_READ | KEY_WRITE. The store has one view, so Read and Read64 see the same
// keys there.
enum class Access { Read, Read64, Write };

inline constexpr uint32_t kTypeSZ = 1;        // REG_SZ
inline constexpr uint32_t kTypeExpandSZ = 2;  // REG_EXPAND_SZ
inline constexpr uint32_t kTypeBinary = 3;    // REG_BINARY
inline constexpr uint32_t kTypeDWORD = 4;     // REG_DWORD

inline constexpr ErrorCode ErrKeyNotFound{"registry key not found"};
inline constexpr ErrorCode ErrValueNotFound{"registry value not found"};
// ERROR_NO_MORE_ITEMS (259): the sub-key enumeration has passed the last key.
inline constexpr ErrorCode ErrNoMoreItems{"no more data is available"};
// ERROR_MORE_DATA (234): a name or value does not fit the caller's buffer.
inline constexpr ErrorCode ErrMoreData{"more data is available"};

struct Value {
  uint32_t type = 0;
  // REG_SZ and REG_EXPAND_SZ: the text in UTF-8 up to its first NUL; REG_BINARY: the bytes.
  std::string text;
  uint32_t dword = 0;  // REG_DWORD
  // The size in bytes as the registry reports it: UTF-16 with the final NUL for texts.
  size_t size = 0;
};

class Key {
 public:
  struct Impl;

  Key();
  explicit Key(std::unique_ptr<Impl> impl);
  ~Key();
  Key(Key&&) noexcept;
  Key& operator=(Key&&) noexcept;
  Key(const Key&) = delete;
  Key& operator=(const Key&) = delete;

  bool IsOpen() const;
  // The name of the sub-key at index, in the registry's order. ErrNoMoreItems past the last one;
  // ErrMoreData when the name needs more than max_units UTF-16 units, its NUL included.
  Result<std::string> EnumSubKey(uint32_t index, size_t max_units = 256) const;
  // Opens a direct or deeper sub-key with this key's access.
  Result<Key> OpenSubKey(std::string_view name) const;
  // ErrValueNotFound when absent, ErrMoreData when it needs more than max_bytes. An empty name is
  // the key's default value.
  Result<Value> QueryValue(std::string_view name, size_t max_bytes = 2048) const;
  Status SetString(std::string_view name, std::string_view text, uint32_t type = kTypeSZ) const;
  Status SetDWORD(std::string_view name, uint32_t value) const;
  // Deleting an absent value is not an error.
  Status DeleteValue(std::string_view name) const;
  void Close();

 private:
  std::unique_ptr<Impl> impl_;
};

// Opens an existing key; ErrKeyNotFound when it does not exist.
Result<Key> OpenKey(Root root, std::string_view path, Access access);
// Opens the key for writing, creating it and its parents when missing.
Result<Key> CreateKey(Root root, std::string_view path);
// Removes the key with everything below it; an absent key is not an error.
Status DeleteKeyTree(Root root, std::string_view path);

// The file of the stand-in store in use: the test's own when one is set, else, on hosts without
// a registry, "registry.json" in ".config/trace-loom-gui" under the account's home folder;
// empty on Windows when the real registry is used.
std::string StorePath();
// Sends every call of this process to the file-backed store at `path` until the returned
// function runs (tests use a file in their own temporary folder).
std::function<void()> UseStoreFile(std::string path);

}  // namespace tl::platform::registry
