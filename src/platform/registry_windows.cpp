// The real registry through advapi32, unless a test has set a store file (UseStoreFile): then
// every call goes to the same file-backed store the other hosts use.
#include <cstring>
#include <vector>

#include "platform/registry_store.h"
#include "platform/win_util_windows.h"

namespace tl::platform::registry {

namespace {

HKEY RootHandle(Root r) { return r == Root::LocalMachine ? HKEY_LOCAL_MACHINE : HKEY_CURRENT_USER; }

REGSAM Sam(Access a) {
  switch (a) {
    case Access::Read64:
      return KEY_READ | KEY_WOW64_64KEY;
    case Access::Write:
      return KEY_READ | KEY_WRITE;
    case Access::Read:
    default:
      return KEY_READ;
  }
}

Error RegError(std::string_view op, Root root, std::string_view path, LSTATUS rc) {
  const ErrorCode* code = nullptr;
  if (rc == ERROR_FILE_NOT_FOUND || rc == ERROR_PATH_NOT_FOUND) code = &ErrKeyNotFound;
  if (rc == ERROR_NO_MORE_ITEMS) code = &ErrNoMoreItems;
  if (rc == ERROR_MORE_DATA) code = &ErrMoreData;
  return Error(fmt::format("{} {}: {}", op, internal::Describe(root, path), platform::internal::WinErrorText(DWORD(rc))), code);
}

Key NativeKey(HKEY h, Root root, std::string path, Access access) {
  auto impl = std::make_unique<Key::Impl>();
  impl->native = true;
  impl->hkey = h;
  impl->root = root;
  impl->path = std::move(path);
  impl->access = access;
  return Key(std::move(impl));
}

HKEY H(const Key::Impl& k) { return static_cast<HKEY>(k.hkey); }

}  // namespace

std::string StorePath() { return internal::TestStorePath(); }

Result<Key> OpenKey(Root root, std::string_view path, Access access) {
  if (auto s = internal::TestStorePath(); !s.empty()) return internal::StoreOpen(s, root, path, access);
  HKEY h = nullptr;
  std::wstring w = platform::internal::Widen(path);
  LSTATUS rc = ::RegOpenKeyExW(RootHandle(root), w.c_str(), 0, Sam(access), &h);
  if (rc != ERROR_SUCCESS) return Fail(RegError("open registry key", root, path, rc));
  return NativeKey(h, root, std::string(path), access);
}

Result<Key> CreateKey(Root root, std::string_view path) {
  if (auto s = internal::TestStorePath(); !s.empty()) return internal::StoreCreate(s, root, path);
  HKEY h = nullptr;
  std::wstring w = platform::internal::Widen(path);
  LSTATUS rc = ::RegCreateKeyExW(RootHandle(root), w.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                                 Sam(Access::Write), nullptr, &h, nullptr);
  if (rc != ERROR_SUCCESS) return Fail(RegError("create registry key", root, path, rc));
  return NativeKey(h, root, std::string(path), Access::Write);
}

Status DeleteKeyTree(Root root, std::string_view path) {
  if (auto s = internal::TestStorePath(); !s.empty()) return internal::StoreDeleteTree(s, root, path);
  std::wstring w = platform::internal::Widen(path);
  LSTATUS rc = ::RegDeleteTreeW(RootHandle(root), w.c_str());
  if (rc == ERROR_FILE_NOT_FOUND || rc == ERROR_PATH_NOT_FOUND) rc = ERROR_SUCCESS;
  if (rc == ERROR_SUCCESS) {
    rc = ::RegDeleteKeyW(RootHandle(root), w.c_str());
    if (rc == ERROR_FILE_NOT_FOUND || rc == ERROR_PATH_NOT_FOUND) rc = ERROR_SUCCESS;
  }
  if (rc != ERROR_SUCCESS) return Fail(RegError("delete registry key", root, path, rc));
  return {};
}

Result<std::string> Key::EnumSubKey(uint32_t index, size_t max_units) const {
  if (!impl_) return Fail(Error("registry key is closed"));
  if (!impl_->native) return internal::StoreEnumSubKey(*impl_, index, max_units);
  std::vector<wchar_t> buf(max_units == 0 ? 1 : max_units);
  DWORD n = DWORD(buf.size());
  LSTATUS rc = ::RegEnumKeyExW(H(*impl_), DWORD(index), buf.data(), &n, nullptr, nullptr, nullptr, nullptr);
  if (rc != ERROR_SUCCESS) return Fail(RegError("enumerate registry key", impl_->root, impl_->path, rc));
  return platform::internal::Narrow(std::wstring_view(buf.data(), n));
}

Result<Key> Key::OpenSubKey(std::string_view name) const {
  if (!impl_) return Fail(Error("registry key is closed"));
  std::string path = impl_->path.empty() ? std::string(name) : impl_->path + "\\" + std::string(name);
  if (!impl_->native) return internal::StoreOpen(impl_->store, impl_->root, path, impl_->access);
  HKEY h = nullptr;
  std::wstring w = platform::internal::Widen(name);
  LSTATUS rc = ::RegOpenKeyExW(H(*impl_), w.c_str(), 0, Sam(impl_->access), &h);
  if (rc != ERROR_SUCCESS) return Fail(RegError("open registry key", impl_->root, path, rc));
  return NativeKey(h, impl_->root, path, impl_->access);
}

Result<Value> Key::QueryValue(std::string_view name, size_t max_bytes) const {
  if (!impl_) return Fail(Error("registry key is closed"));
  if (!impl_->native) return internal::StoreQueryValue(*impl_, name, max_bytes);
  std::vector<BYTE> buf(max_bytes);
  DWORD size = DWORD(buf.size());
  DWORD type = 0;
  std::wstring w = platform::internal::Widen(name);
  LSTATUS rc = ::RegQueryValueExW(H(*impl_), w.c_str(), nullptr, &type, buf.data(), &size);
  if (rc == ERROR_FILE_NOT_FOUND) return Fail(ErrValueNotFound);
  if (rc != ERROR_SUCCESS) return Fail(RegError("query registry value", impl_->root, impl_->path, rc));
  Value v;
  v.type = type;
  v.size = size;
  if (type == REG_SZ || type == REG_EXPAND_SZ) {
    std::wstring_view text(reinterpret_cast<const wchar_t*>(buf.data()), size / sizeof(wchar_t));
    if (auto nul = text.find(L'\0'); nul != std::wstring_view::npos) text = text.substr(0, nul);
    v.text = platform::internal::Narrow(text);
  } else if (type == REG_DWORD && size >= 4) {
    std::memcpy(&v.dword, buf.data(), 4);
  } else {
    v.text.assign(reinterpret_cast<const char*>(buf.data()), size);
  }
  return v;
}

Status Key::SetString(std::string_view name, std::string_view text, uint32_t type) const {
  if (!impl_) return Fail(Error("registry key is closed"));
  if (!impl_->native) {
    Value v;
    v.type = type;
    v.text = std::string(text);
    return internal::StoreSetValue(*impl_, name, v);
  }
  std::wstring w = platform::internal::Widen(name);
  std::wstring data = platform::internal::Widen(text);
  LSTATUS rc = ::RegSetValueExW(H(*impl_), w.c_str(), 0, type, reinterpret_cast<const BYTE*>(data.c_str()),
                                DWORD((data.size() + 1) * sizeof(wchar_t)));
  if (rc != ERROR_SUCCESS) return Fail(RegError("set registry value", impl_->root, impl_->path, rc));
  return {};
}

Status Key::SetDWORD(std::string_view name, uint32_t value) const {
  if (!impl_) return Fail(Error("registry key is closed"));
  if (!impl_->native) {
    Value v;
    v.type = kTypeDWORD;
    v.dword = value;
    return internal::StoreSetValue(*impl_, name, v);
  }
  std::wstring w = platform::internal::Widen(name);
  DWORD d = value;
  LSTATUS rc = ::RegSetValueExW(H(*impl_), w.c_str(), 0, REG_DWORD, reinterpret_cast<const BYTE*>(&d), sizeof d);
  if (rc != ERROR_SUCCESS) return Fail(RegError("set registry value", impl_->root, impl_->path, rc));
  return {};
}

Status Key::DeleteValue(std::string_view name) const {
  if (!impl_) return Fail(Error("registry key is closed"));
  if (!impl_->native) return internal::StoreDeleteValue(*impl_, name);
  std::wstring w = platform::internal::Widen(name);
  LSTATUS rc = ::RegDeleteValueW(H(*impl_), w.c_str());
  if (rc == ERROR_FILE_NOT_FOUND) return {};
  if (rc != ERROR_SUCCESS) return Fail(RegError("delete registry value", impl_->root, impl_->path, rc));
  return {};
}

void Key::Close() {
  if (impl_ && impl_->native && impl_->hkey != nullptr) ::RegCloseKey(H(*impl_));
  impl_.reset();
}

}  // namespace tl::platform::registry
