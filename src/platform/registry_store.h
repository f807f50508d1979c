// The file-backed stand-in of the registry, shared by both hosts: the only store on POSIX, and
// the store of tests on Windows. Internal to the platform package.
#pragma once

#include <string>
#include <string_view>

#include "platform/registry.h"

namespace tl::platform::registry {

struct Key::Impl {
  bool native = false;     // a key of the real registry (Windows only)
  void* hkey = nullptr;    // its HKEY
  std::string store;       // otherwise: the store file
  Root root = Root::CurrentUser;
  std::string path;        // key path, elements joined by "\"
  Access access = Access::Read;
};

namespace internal {

// The store a test has set with UseStoreFile, or empty.
std::string TestStorePath();
// "HKEY_CURRENT_USER\Software\..." for messages.
std::string Describe(Root root, std::string_view path);

Result<Key> StoreOpen(const std::string& store, Root root, std::string_view path, Access access);
Result<Key> StoreCreate(const std::string& store, Root root, std::string_view path);
Status StoreDeleteTree(const std::string& store, Root root, std::string_view path);
Result<std::string> StoreEnumSubKey(const Key::Impl& k, uint32_t index, size_t max_units);
Result<Value> StoreQueryValue(const Key::Impl& k, std::string_view name, size_t max_bytes);
Status StoreSetValue(const Key::Impl& k, std::string_view name, const Value& v);
Status StoreDeleteValue(const Key::Impl& k, std::string_view name);

// UTF-16 units of a UTF-8 text (invalid bytes count one each).
size_t Utf16Units(std::string_view s);

}  // namespace internal
}  // namespace tl::platform::registry
