// The stand-in registry: one JSON file holding, per root, the keys (paths with "\" between
// elements, compared ignoring case as the registry does) and their typed values:
//   {"HKEY_CURRENT_USER": {"Software\\Classes\\traceloom": {"": {"type": 1, "data": "URL:..."}}}}
// A key exists when it is stored or lies above a stored key. Reads never create the file; a
// file that does not parse reads as empty but is never overwritten.
#include <algorithm>
#include <mutex>

#include "base/json.h"
#include "base/strings.h"
#include "platform/fs.h"
#include "platform/registry_store.h"

namespace tl::platform::registry {

Key::Key() = default;
Key::Key(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Key::~Key() { Close(); }
Key::Key(Key&& o) noexcept : impl_(std::move(o.impl_)) {}
Key& Key::operator=(Key&& o) noexcept {
  if (this != &o) {
    Close();
    impl_ = std::move(o.impl_);
  }
  return *this;
}
bool Key::IsOpen() const { return impl_ != nullptr; }

namespace {

std::mutex g_mu;
std::string g_test_store;  // guarded by g_mu

const char* RootName(Root r) { return r == Root::LocalMachine ? "HKEY_LOCAL_MACHINE" : "HKEY_CURRENT_USER"; }

std::vector<std::string> Elements(std::string_view path) {
  std::vector<std::string> out;
  for (auto part : str::Split(path, "\\")) {
    if (!part.empty()) out.emplace_back(part);
  }
  return out;
}

std::string JoinElements(const std::vector<std::string>& el) { return str::Join(el, "\\"); }

// Whether `prefix` is the start of `full`, element by element, ignoring case.
bool HasElementPrefix(const std::vector<std::string>& full, const std::vector<std::string>& prefix) {
  if (prefix.size() > full.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    if (!str::EqualFold(full[i], prefix[i])) return false;
  }
  return true;
}

Error NotFound(Root root, std::string_view path) {
  return Error(fmt::format("open registry key {}: {}", internal::Describe(root, path), ErrKeyNotFound.message),
               &ErrKeyNotFound);
}

struct Loaded {
  json::Value doc = json::Value::object();
  bool broken = false;
};

Result<Loaded> Load(const std::string& store) {
  Loaded out;
  auto text = ReadFile(store);
  if (!text) {
    if (text.error().Is(ErrNotExist)) return out;
    return Fail(Wrap(text.error(), "read registry store"));
  }
  if (str::TrimSpace(*text).empty()) return out;
  auto v = json::Parse(*text);
  if (!v || !v->is_object()) {
    out.broken = true;
    return out;
  }
  out.doc = std::move(*v);
  return out;
}

Status Save(const std::string& store, const Loaded& l) {
  if (l.broken) return Fail(Errorf("registry store {} is not valid JSON; not overwritten", store));
  return WriteFileAtomic(store, json::MarshalIndent(l.doc) + "\n");
}

// The stored key object of exactly this path, or nullptr.
json::Value* FindKey(json::Value& doc, Root root, const std::vector<std::string>& el) {
  auto rit = doc.find(RootName(root));
  if (rit == doc.end() || !rit->is_object()) return nullptr;
  for (auto it = rit->begin(); it != rit->end(); ++it) {
    auto stored = Elements(it.key());
    if (stored.size() == el.size() && HasElementPrefix(stored, el) && it->is_object()) return &*it;
  }
  return nullptr;
}

bool KeyExists(json::Value& doc, Root root, const std::vector<std::string>& el) {
  if (el.empty()) return true;
  auto rit = doc.find(RootName(root));
  if (rit == doc.end() || !rit->is_object()) return false;
  for (auto it = rit->begin(); it != rit->end(); ++it) {
    if (HasElementPrefix(Elements(it.key()), el)) return true;
  }
  return false;
}

json::Value& RootObject(json::Value& doc, Root root) {
  auto& r = doc[RootName(root)];
  if (!r.is_object()) r = json::Value::object();
  return r;
}

// Stores the key and every parent of it that is not stored yet.
json::Value& EnsureKey(json::Value& doc, Root root, const std::vector<std::string>& el) {
  json::Value* found = nullptr;
  for (size_t n = 1; n <= el.size(); ++n) {
    std::vector<std::string> part(el.begin(), el.begin() + static_cast<std::ptrdiff_t>(n));
    found = FindKey(doc, root, part);
    if (found == nullptr) {
      RootObject(doc, root)[JoinElements(part)] = json::Value::object();
      found = FindKey(doc, root, part);
    }
  }
  return *found;
}

json::Value::iterator FindValue(json::Value& key, std::string_view name) {
  for (auto it = key.begin(); it != key.end(); ++it) {
    if (str::EqualFold(it.key(), name)) return it;
  }
  return key.end();
}

std::unique_ptr<Key::Impl> MakeImpl(const std::string& store, Root root, std::vector<std::string> el, Access access) {
  auto impl = std::make_unique<Key::Impl>();
  impl->store = store;
  impl->root = root;
  impl->path = JoinElements(el);
  impl->access = access;
  return impl;
}

}  // namespace

namespace internal {

std::string TestStorePath() {
  std::lock_guard lock(g_mu);
  return g_test_store;
}

std::string Describe(Root root, std::string_view path) {
  std::string out = RootName(root);
  if (!path.empty()) out.append("\\").append(path);
  return out;
}

size_t Utf16Units(std::string_view s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size();) {
    auto r = str::DecodeRune(s, i);
    n += r.cp > 0xFFFF ? 2 : 1;
    i += r.size;
  }
  return n;
}

Result<Key> StoreOpen(const std::string& store, Root root, std::string_view path, Access access) {
  auto l = Load(store);
  if (!l) return Fail(l.error());
  auto el = Elements(path);
  if (!KeyExists(l->doc, root, el)) return Fail(NotFound(root, path));
  return Key(MakeImpl(store, root, std::move(el), access));
}

Result<Key> StoreCreate(const std::string& store, Root root, std::string_view path) {
  auto l = Load(store);
  if (!l) return Fail(l.error());
  auto el = Elements(path);
  if (el.empty()) return Fail(Errorf("create registry key {}: empty path", Describe(root, path)));
  if (FindKey(l->doc, root, el) == nullptr) {
    EnsureKey(l->doc, root, el);
    if (auto st = Save(store, *l); !st) return Fail(st.error());
  }
  return Key(MakeImpl(store, root, std::move(el), Access::Write));
}

Status StoreDeleteTree(const std::string& store, Root root, std::string_view path) {
  auto l = Load(store);
  if (!l) return Fail(l.error());
  auto el = Elements(path);
  if (el.empty()) return Fail(Errorf("delete registry key {}: empty path", Describe(root, path)));
  auto rit = l->doc.find(RootName(root));
  if (rit == l->doc.end() || !rit->is_object()) return {};
  std::vector<std::string> doomed;
  for (auto it = rit->begin(); it != rit->end(); ++it) {
    if (HasElementPrefix(Elements(it.key()), el)) doomed.push_back(it.key());
  }
  if (doomed.empty()) return {};
  for (const auto& name : doomed) rit->erase(name);
  return Save(store, *l);
}

Result<std::string> StoreEnumSubKey(const Key::Impl& k, uint32_t index, size_t max_units) {
  auto l = Load(k.store);
  if (!l) return Fail(l.error());
  auto el = Elements(k.path);
  std::vector<std::string> children;
  auto rit = l->doc.find(RootName(k.root));
  if (rit != l->doc.end() && rit->is_object()) {
    for (auto it = rit->begin(); it != rit->end(); ++it) {
      auto stored = Elements(it.key());
      if (stored.size() <= el.size() || !HasElementPrefix(stored, el)) continue;
      const std::string& child = stored[el.size()];
      bool seen = std::any_of(children.begin(), children.end(),
                              [&](const std::string& c) { return str::EqualFold(c, child); });
      if (!seen) children.push_back(child);
    }
  }
  // The registry lists sub-keys in case-insensitive name order.
  std::stable_sort(children.begin(), children.end(),
                   [](const std::string& a, const std::string& b) { return str::ToLower(a) < str::ToLower(b); });
  if (index >= children.size()) return Fail(ErrNoMoreItems);
  const std::string& name = children[index];
  if (Utf16Units(name) + 1 > max_units) return Fail(ErrMoreData);
  return name;
}

Result<Value> StoreQueryValue(const Key::Impl& k, std::string_view name, size_t max_bytes) {
  auto l = Load(k.store);
  if (!l) return Fail(l.error());
  json::Value* key = FindKey(l->doc, k.root, Elements(k.path));
  if (key == nullptr) return Fail(ErrValueNotFound);
  auto it = FindValue(*key, name);
  if (it == key->end() || !it->is_object()) return Fail(ErrValueNotFound);
  Value v;
  v.type = static_cast<uint32_t>(json::GetInt64(*it, "type"));
  const json::Value* data = json::Find(*it, "data");
  if (v.type == kTypeDWORD) {
    v.dword = data != nullptr && data->is_number_unsigned() ? data->get<uint32_t>() : 0;
    v.size = 4;
  } else {
    std::string text = data != nullptr && data->is_string() ? data->get<std::string>() : "";
    if (v.type == kTypeSZ || v.type == kTypeExpandSZ) {
      v.size = (Utf16Units(text) + 1) * 2;
      if (auto nul = text.find('\0'); nul != std::string::npos) text.resize(nul);
    } else {
      v.size = text.size();
    }
    v.text = std::move(text);
  }
  if (v.size > max_bytes) return Fail(ErrMoreData);
  return v;
}

Status StoreSetValue(const Key::Impl& k, std::string_view name, const Value& v) {
  if (k.access != Access::Write) return Fail(Errorf("set registry value {}: key not opened for writing", name));
  auto l = Load(k.store);
  if (!l) return Fail(l.error());
  json::Value& key = EnsureKey(l->doc, k.root, Elements(k.path));
  json::Value entry = json::Value::object();
  entry["type"] = v.type;
  if (v.type == kTypeDWORD) {
    entry["data"] = v.dword;
  } else {
    entry["data"] = v.text;
  }
  auto it = FindValue(key, name);
  if (it != key.end()) {
    *it = std::move(entry);
  } else {
    key[std::string(name)] = std::move(entry);
  }
  return Save(k.store, *l);
}

Status StoreDeleteValue(const Key::Impl& k, std::string_view name) {
  if (k.access != Access::Write) return Fail(Errorf("delete registry value {}: key not opened for writing", name));
  auto l = Load(k.store);
  if (!l) return Fail(l.error());
  json::Value* key = FindKey(l->doc, k.root, Elements(k.path));
  if (key == nullptr) return {};
  auto it = FindValue(*key, name);
  if (it == key->end()) return {};
  key->erase(it);
  return Save(k.store, *l);
}

}  // namespace internal

std::function<void()> UseStoreFile(std::string path) {
  std::lock_guard lock(g_mu);
  std::string previous = std::exchange(g_test_store, std::move(path));
  return [previous] {
    std::lock_guard relock(g_mu);
    g_test_store = previous;
  };
}

}  // namespace tl::platform::registry
