// Hosts without a registry: every key lives in the file-backed store (registry_store.cpp).
#include "platform/env.h"
#include "platform/fs.h"
#include "platform/registry_store.h"

namespace tl::platform::registry {

std::string StorePath() {
  std::string test = internal::TestStorePath();
  if (!test.empty()) return test;
  auto home = UserHomeDir();
  if (!home || home->empty()) return "";
  return JoinPath(JoinPath(*home, ".config/trace-loom-gui"), "registry.json");
}

namespace {

Result<std::string> Store() {
  std::string s = StorePath();
  if (s.empty()) return Fail(Error("registry store: the home folder is unknown"));
  return s;
}

}  // namespace

Result<Key> OpenKey(Root root, std::string_view path, Access access) {
  auto s = Store();
  if (!s) return Fail(s.error());
  return internal::StoreOpen(*s, root, path, access);
}

Result<Key> CreateKey(Root root, std::string_view path) {
  auto s = Store();
  if (!s) return Fail(s.error());
  return internal::StoreCreate(*s, root, path);
}

Status DeleteKeyTree(Root root, std::string_view path) {
  auto s = Store();
  if (!s) return Fail(s.error());
  return internal::StoreDeleteTree(*s, root, path);
}

Result<std::string> Key::EnumSubKey(uint32_t index, size_t max_units) const {
  if (!impl_) return Fail(Error("registry key is closed"));
  return internal::StoreEnumSubKey(*impl_, index, max_units);
}

Result<Key> Key::OpenSubKey(std::string_view name) const {
  if (!impl_) return Fail(Error("registry key is closed"));
  std::string path = impl_->path.empty() ? std::string(name) : impl_->path + "\\" + std::string(name);
  return internal::StoreOpen(impl_->store, impl_->root, path, impl_->access);
}

Result<Value> Key::QueryValue(std::string_view name, size_t max_bytes) const {
  if (!impl_) return Fail(Error("registry key is closed"));
  return internal::StoreQueryValue(*impl_, name, max_bytes);
}

Status Key::SetString(std::string_view name, std::string_view text, uint32_t type) const {
  if (!impl_) return Fail(Error("registry key is closed"));
  Value v;
  v.type = type;
  v.text = std::string(text);
  return internal::StoreSetValue(*impl_, name, v);
}

Status Key::SetDWORD(std::string_view name, uint32_t value) const {
  if (!impl_) return Fail(Error("registry key is closed"));
  Value v;
  v.type = kTypeDWORD;
  v.dword = value;
  return internal::StoreSetValue(*impl_, name, v);
}

Status Key::DeleteValue(std::string_view name) const {
  if (!impl_) return Fail(Error("registry key is closed"));
  return internal::StoreDeleteValue(*impl_, name);
}

void Key::Close() { impl_.reset(); }

}  // namespace tl::platform::registry
