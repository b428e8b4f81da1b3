// HKEY_LOCAL_MACHINE in its two views, read-only for the programs: only the
// hooks of WinSim.h change its content.
#include "platform/posix/Kernel.h"
#include "platform/posix/WinSim.h"

#include <cstring>
#include <map>

namespace {

using winsim::RegistryView;

// Only ASCII A to Z are lowered; every other character is compared as it stands.
std::u16string Folded(const std::u16string& s) {
  std::u16string out = s;
  for (char16_t& c : out)
    if (c >= u'A' && c <= u'Z') c = char16_t(c - u'A' + u'a');
  return out;
}

// Joins two paths below the root, dropping empty parts and stray
// separators at the ends.
std::u16string Joined(const std::u16string& base, const std::u16string& sub) {
  // Only the ends are trimmed. Joined(u"\\Software\\", u"X") gives "Software\\X".
  auto trimmed = [](std::u16string s) {
    while (!s.empty() && s.front() == u'\\') s.erase(s.begin());
    while (!s.empty() && s.back() == u'\\') s.pop_back();
    return s;
  };
  const std::u16string b = trimmed(base);
  const std::u16string s = trimmed(sub);
  // An empty base gives the sub path alone, which is how paths directly below HKEY_LOCAL_MACHINE
  // are formed.
  if (b.empty()) return s;
  if (s.empty()) return b;
  return b + u'\\' + s;
}

struct Value {
  // The data is kept as raw bytes; the type is only stored and handed back, never checked against
  // the data.
  DWORD type = REG_NONE;
  std::vector<uint8_t> data;
};

struct Key {
  std::map<std::u16string, Value> values;  // by folded name
};

// A key a program has opened. It names its key by path, so a key removed
// and made again is not the one the handle opened: `generation` tells.
struct OpenKey {
  RegistryView view;
  std::u16string path;  // folded
  REGSAM rights;
  // The key's Made value at open time; Find compares it to detect a key that was removed and made
  // again.
  uint64_t generation;
};

struct Registry {
  std::mutex lock;
  // Index 0 is the 64-bit view and index 1 the 32-bit view, as Keys picks them.
  std::map<std::u16string, Key> keys[2];  // by folded path; the root is ""
  std::map<std::u16string, uint64_t> made[2];  // generation of each key's making
  // One counter for both views, raised for each key made, so a key made again never gets its old
  // number.
  uint64_t generation = 0;
  std::map<uintptr_t, OpenKey> open;
  // Advanced by 4 for each open and never reset, so a closed handle's value is not handed out
  // again.
  uintptr_t nextHandle = 0x1000;
  // Every RegOpenKeyExW call that got past the hKey check, in call order.
  std::vector<winsim::RegistryOpen> opens;

  std::map<std::u16string, Key>& Keys(RegistryView v) { return keys[v == RegistryView::Bits32]; }
  std::map<std::u16string, uint64_t>& Made(RegistryView v) { return made[v == RegistryView::Bits32]; }

  // Makes the key and every key above it.
  Key& Make(RegistryView view, const std::u16string& folded) {
    // For "a\\b\\c" this makes "a", "a\\b" and "a\\b\\c". Keys that already exist keep their
    // generation; an empty path makes the root "".
    std::u16string path;
    size_t at = 0;
    while (true) {
      const size_t next = folded.find(u'\\', at);
      path = folded.substr(0, next);
      if (Keys(view).emplace(path, Key{}).second) Made(view)[path] = ++generation;
      if (next == std::u16string::npos) break;
      at = next + 1;
    }
    return Keys(view)[folded];
  }

  Key* Find(const OpenKey& k) {
    auto& keysOfView = Keys(k.view);
    const auto it = keysOfView.find(k.path);
    // Returns null both for a removed key and for one made again since the handle was opened.
    if (it == keysOfView.end() || Made(k.view)[k.path] != k.generation) return nullptr;
    return &it->second;
  }
};

Registry& Reg() {
  static auto* registry = new Registry;
  return *registry;
}

RegistryView ProgramView() { return sizeof(void*) == 4 ? RegistryView::Bits32 : RegistryView::Bits64; }

}  // namespace

namespace winsim {

// Makes any missing keys and replaces a value whose folded name matches. Joining with "" trims
// stray separators from keyPath.
void SetRegistryValue(RegistryView view, const std::u16string& keyPath, const std::u16string& name, DWORD type,
                      const std::vector<uint8_t>& data) {
  Registry& r = Reg();
  std::lock_guard<std::mutex> g(r.lock);
  r.Make(view, Folded(Joined(u"", keyPath))).values[Folded(name)] = Value{type, data};
}

void SetRegistryText(RegistryView view, const std::u16string& keyPath, const std::u16string& name,
                     const std::u16string& text, DWORD type) {
  // Adds one zero char16_t, so "ab" is stored as 6 bytes.
  std::vector<uint8_t> data((text.size() + 1) * sizeof(char16_t), 0);
  std::memcpy(data.data(), text.data(), text.size() * sizeof(char16_t));
  SetRegistryValue(view, keyPath, name, type, data);
}

// Writes to the 64-bit view only.
void InstallRegistryText(const std::u16string& keyPath, const std::u16string& name, const std::u16string& text) {
  SetRegistryText(RegistryView::Bits64, keyPath, name, text);
}

void DeleteRegistryKey(RegistryView view, const std::u16string& keyPath) {
  Registry& r = Reg();
  std::lock_guard<std::mutex> g(r.lock);
  const std::u16string folded = Folded(Joined(u"", keyPath));
  auto& keys = r.Keys(view);
  for (auto it = keys.begin(); it != keys.end();) {
    // The separator test keeps deleting "a\\b" from also removing "a\\bc".
    const bool below = it->first.size() > folded.size() && it->first.compare(0, folded.size(), folded) == 0 &&
                       it->first[folded.size()] == u'\\';
    if (it->first == folded || below) {
      // Handles still open on removed keys stay in `open`; their later queries fail with
      // ERROR_KEY_DELETED.
      r.Made(view).erase(it->first);
      it = keys.erase(it);
    } else {
      ++it;
    }
  }
}

// Leaves open handles and the generation counter alone, so handles opened before the clear then
// find no key.
void ClearRegistry() {
  Registry& r = Reg();
  std::lock_guard<std::mutex> g(r.lock);
  for (int v = 0; v < 2; ++v) {
    r.keys[v].clear();
    r.made[v].clear();
  }
  r.opens.clear();
}

std::vector<RegistryOpen> RegistryOpens() {
  Registry& r = Reg();
  std::lock_guard<std::mutex> g(r.lock);
  // Returns a copy taken under the lock.
  return r.opens;
}

void ClearRegistryOpens() {
  Registry& r = Reg();
  std::lock_guard<std::mutex> g(r.lock);
  r.opens.clear();
}

size_t OpenRegistryKeys() {
  Registry& r = Reg();
  std::lock_guard<std::mutex> g(r.lock);
  return r.open.size();
}

}  // namespace winsim

LSTATUS RegOpenKeyExW(HKEY hKey, LPCWSTR lpSubKey, DWORD ulOptions, REGSAM samDesired, PHKEY phkResult) {
  Registry& r = Reg();
  std::lock_guard<std::mutex> g(r.lock);
  // A null lpSubKey is treated like an empty one.
  const std::u16string sub = lpSubKey ? std::u16string(lpSubKey) : std::u16string();
  std::u16string base;
  RegistryView view = ProgramView();
  if (hKey != HKEY_LOCAL_MACHINE) {
    const auto it = r.open.find(reinterpret_cast<uintptr_t>(hKey));
    // Returned before logging, so an unknown hKey leaves no trace in opens.
    if (it == r.open.end()) return ERROR_INVALID_HANDLE;
    base = it->second.path;
    view = it->second.view;
  }
  const bool wants64 = (samDesired & KEY_WOW64_64KEY) != 0;
  const bool wants32 = (samDesired & KEY_WOW64_32KEY) != 0;
  if (wants64) view = RegistryView::Bits64;
  // When both flags are given, the 32-bit view is the one logged; the call then fails below.
  if (wants32) view = RegistryView::Bits32;
  const std::u16string path = Joined(base, sub);
  auto logged = [&](LSTATUS result) {
    r.opens.push_back({path, samDesired, view, result});
    return result;
  };
  if (phkResult == nullptr) return logged(ERROR_INVALID_PARAMETER);
  *phkResult = nullptr;  // on every failure
  if (ulOptions != 0 || (wants64 && wants32)) return logged(ERROR_INVALID_PARAMETER);
  const std::u16string folded = Folded(path);
  // The root always counts as existing in either view.
  if (r.Keys(view).count(folded) == 0 && !folded.empty()) return logged(ERROR_FILE_NOT_FOUND);
  // The root is added on first open, so Find can later see it.
  if (folded.empty()) r.Keys(view).emplace(folded, Key{});
  const uintptr_t handle = r.nextHandle;
  r.nextHandle += 4;
  // Made has no entry for a root that was never made, so operator[] stores 0 there, and the
  // handle's generation matches it.
  r.open[handle] = OpenKey{view, folded, samDesired, r.Made(view)[folded]};
  *phkResult = reinterpret_cast<HKEY>(handle);
  return logged(ERROR_SUCCESS);
}

LSTATUS RegQueryValueExW(HKEY hKey, LPCWSTR lpValueName, LPDWORD lpReserved, LPDWORD lpType, LPBYTE lpData,
                         LPDWORD lpcbData) {
  Registry& r = Reg();
  std::lock_guard<std::mutex> g(r.lock);
  const auto it = r.open.find(reinterpret_cast<uintptr_t>(hKey));
  if (it == r.open.end()) return ERROR_INVALID_HANDLE;
  // These checks run before the rights check, so a bad argument wins over a missing
  // KEY_QUERY_VALUE.
  if (lpReserved != nullptr || (lpData != nullptr && lpcbData == nullptr)) return ERROR_INVALID_PARAMETER;
  if ((it->second.rights & KEY_QUERY_VALUE) == 0) return ERROR_ACCESS_DENIED;
  Key* key = r.Find(it->second);
  if (key == nullptr) return ERROR_KEY_DELETED;
  const auto value = key->values.find(Folded(lpValueName ? std::u16string(lpValueName) : std::u16string()));
  if (value == key->values.end()) return ERROR_FILE_NOT_FOUND;
  // Set before the size check, so *lpType is filled even when ERROR_MORE_DATA follows.
  if (lpType != nullptr) *lpType = value->second.type;
  const DWORD size = DWORD(value->second.data.size());
  // Data of 6 bytes with *lpcbData 4 gives ERROR_MORE_DATA and sets *lpcbData to 6.
  if (lpData != nullptr && *lpcbData < size) {
    *lpcbData = size;
    return ERROR_MORE_DATA;
  }
  if (lpData != nullptr && size > 0) std::memcpy(lpData, value->second.data.data(), size);
  // With lpData null this is the size query: it succeeds and reports the size.
  if (lpcbData != nullptr) *lpcbData = size;
  return ERROR_SUCCESS;
}

LSTATUS RegCloseKey(HKEY hKey) {
  if (hKey == HKEY_LOCAL_MACHINE) return ERROR_SUCCESS;
  Registry& r = Reg();
  std::lock_guard<std::mutex> g(r.lock);
  // The handle is removed from `open`, so a second close of it fails with ERROR_INVALID_HANDLE.
  return r.open.erase(reinterpret_cast<uintptr_t>(hKey)) == 1 ? ERROR_SUCCESS : ERROR_INVALID_HANDLE;
}
