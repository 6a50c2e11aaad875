/*
 * Keeps a map of watched paths in step with the commands the monitor has answered, and turns event
 * messages into handler calls. A watch or unwatch packs a payload, sends it over the channel and
 * touches the map only after a reply. An event is verified, its records are matched to keys by
 * text prefix under a shared lock, and the matches are delivered once that lock is released. The
 * map and its table of key lengths must change together under the exclusive lock, since matching
 * finds its candidates through the lengths.
 */
#include "fswatch-client/monitor/monitor_client.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <vector>

#include "fswatch-client/message/fmonitor_generated.h"
#include "fswatch-client/message/message.h"
#include "hubfmt/printf.h"

namespace fswatch {
namespace {

void Print(const std::string& line) {
  std::fputs(line.c_str(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

std::string_view WithoutTrailingSlash(std::string_view path) {
  // Removes one slash at most: "/a//" becomes "/a/", and "/" becomes the empty key, which is a
  // prefix of every path.
  if (!path.empty() && path.back() == '/') path.remove_suffix(1);
  return path;
}

using Texts = flatbuffers::Vector<flatbuffers::Offset<flatbuffers::String>>;

// Element `index` of `texts`, where `index` is at most `count`; the count
// itself names no element and reads as "".
std::string_view TextAt(const Texts* texts, uint16_t count, uint16_t index) {
  // Tested before Get, so a null vector, whose count is 0, is never dereferenced.
  if (index == count) return {};
  return texts->Get(index)->string_view();
}

// Whether CleanPath gives `path` back because no element is empty, "." or
// ".." (a leading "/" aside): the usual event path, spared CleanPath's work.
bool IsClean(std::string_view path) {
  if (path.empty()) return false;
  size_t start = path.front() == '/' ? 1 : 0;
  if (start == path.size()) return true;
  while (true) {
    const size_t end = path.find('/', start);
    const std::string_view part = path.substr(start, end == std::string_view::npos ? end : end - start);
    // A trailing "/" ends here too: after the last slash of "/a/" the remaining part is empty.
    if (part.empty() || part == "." || part == "..") return false;
    if (end == std::string_view::npos) return true;
    start = end + 1;
  }
}

// The folder and the file text joined with "/" and cleaned.
std::string Joined(std::string_view folder, std::string_view file) {
  std::string path;
  path.reserve(folder.size() + 1 + file.size());
  path.append(folder);
  // An empty folder adds no "/", which would turn a relative file text into a rooted path.
  if (!folder.empty()) path += '/';
  path.append(file);
  if (IsClean(path)) return path;
  return CleanPath(path);
}

// One matched record, held until the map lock is released. It owns its texts because a joined path
// exists nowhere in the message.
struct Delivery {
  std::string path;
  std::string second;
  uint32_t mask;
  int32_t pid;
};

}  // namespace

std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  bool rooted = path.front() == '/';
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view part = path.substr(start, end - start);
    start = end + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // A ".." cancels a named element but not a kept "..": "a/../../b" drops a, keeps the second
      // ".." and gives "../b". With nothing to cancel under a root it vanishes, so "/../a" gives
      // "/a".
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
      continue;
    }
    parts.push_back(part);
  }
  std::string out = rooted ? "/" : "";
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += '/';
    out += parts[i];
  }
  return out.empty() ? "." : out;
}

MonitorClient::MonitorClient(EventHandler handler, std::string endpointPrefix)
    : eventHandler_(std::move(handler)),
      subChannel_("file.monitor", [this](std::string_view message) { return HandleEvent(message); },
                  std::move(endpointPrefix)) {
  // Starts the loop thread, whose callback uses this object's map and lock, so it must wait until
  // every member is built.
  subChannel_.Initialize("");
}

std::unique_ptr<MonitorClient> NewMonitorClient(EventHandler handler) {
  return std::make_unique<MonitorClient>(std::move(handler), channel::kEndpointPrefix);
}

int MonitorClient::WatchDirectory(const std::string& path, uint32_t mask) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return kNotADirectory;
  std::string payload = message::PackCommandData(message::kWatchDirectory, mask, 0, 0, path);
  int result = subChannel_.SendCommand({kCommandCode, payload});
  if (result != channel::kReplied) {
    Print(hubfmt::Sprintf("Add directory (%v) watching failed, result:%v", path, result));
    return kCommandFailed;
  }
  // Until the key is in the map, events below this path are not matched through it.
  AddToWatchedMap(path, mask);
  Print(hubfmt::Sprintf("Add directory (%v) watching succeed", path));
  return kOk;
}

int MonitorClient::Unwatch(const std::string& path) {
  // The lookup uses the text as given, while keys have lost one trailing slash: after "/a/" is
  // watched with 0x100, unwatching "/a" sends 0x100 and unwatching "/a/" sends the default 0x7C0.
  // Both remove the same key.
  std::string payload = message::PackCommandData(message::kUnwatch, GetWatchMask(path), 0, 0, path);
  int result = subChannel_.SendCommand({kCommandCode, payload});
  if (result != channel::kReplied) {
    Print(hubfmt::Sprintf("Remove file (%v) watching failed, result:%v", path, result));
    return kCommandFailed;
  }
  RemoveFromWatchMap(path);
  Print(hubfmt::Sprintf("Removed file (%v) watching succeed", path));
  return kOk;
}

uint32_t MonitorClient::GetWatchMask(const std::string& path) const {
  std::shared_lock lock(mapMutex_);
  auto it = watchedMap_.find(path);
  return it == watchedMap_.end() ? kDefaultWatchMask : it->second;
}

void MonitorClient::AddToWatchedMap(std::string_view path, uint32_t mask) {
  const std::string_view key = WithoutTrailingSlash(path);
  std::unique_lock lock(mapMutex_);
  // Only a new key raises the count of its length; a replaced mask must not, since removal lowers
  // the count just once.
  if (watchedMap_.insert_or_assign(std::string(key), mask).second) ++keyLengths_[key.size()];
}

void MonitorClient::RemoveFromWatchMap(std::string_view path) {
  const std::string_view key = WithoutTrailingSlash(path);
  std::unique_lock lock(mapMutex_);
  auto it = watchedMap_.find(key);
  if (it == watchedMap_.end()) return;
  watchedMap_.erase(it);
  if (--keyLengths_[key.size()] == 0) keyLengths_.erase(key.size());
}

uint32_t MonitorClient::KeyMaskFor(std::string_view path, std::string_view second, uint32_t mask) const {
  const size_t longest = std::max(path.size(), second.size());
  // Lengths ascend, so shorter keys are tried first and the loop can stop at the first length
  // beyond both texts. With keys "/a" (0x100) and "/a/b" (0x40), path "/a/b/c" and mask 0x40,
  // length 2 finds "/a" but shares no bit, and length 4 then returns 0x40.
  for (const auto& [length, count] : keyLengths_) {
    if (length > longest) break;
    for (std::string_view text : {path, second}) {
      if (length > text.size()) continue;
      auto it = watchedMap_.find(text.substr(0, length));
      if (it != watchedMap_.end() && (it->second & mask) != 0) return it->second;
    }
  }
  return 0;
}

bool MonitorClient::HandleEvent(std::string_view message) const {
  // FlatBuffers reads its fields in place, so the buffer must be aligned; a
  // ZeroMQ message's bytes need not be.
  std::vector<uint8_t> aligned;
  const auto* data = reinterpret_cast<const uint8_t*>(message.data());
  if (reinterpret_cast<uintptr_t>(data) % alignof(std::max_align_t) != 0) {
    aligned.assign(data, data + message.size());
    data = aligned.data();
  }
  flatbuffers::Verifier verifier(data, message.size());
  // The size test comes first, as a shorter message cannot even hold the root offset. The
  // accessors below rely on the verifier having checked that offsets stay inside the buffer.
  if (message.size() < sizeof(flatbuffers::uoffset_t) || !verifier.VerifyBuffer<message::Event>(nullptr)) {
    Print(hubfmt::Sprintf("[Monitor]Dropped a malformed event of %v bytes", message.size()));
    return true;
  }
  const message::Event* event = flatbuffers::GetRoot<message::Event>(data);
  const auto* records = event->Records();
  if (records == nullptr) return true;
  const Texts* folders = event->Folders();
  const Texts* files = event->Files();
  auto folderCount = static_cast<uint16_t>(folders ? folders->size() : 0);
  auto fileCount = static_cast<uint16_t>(files ? files->size() : 0);

  std::vector<Delivery> deliveries;
  deliveries.reserve(records->size());
  {
    std::shared_lock lock(mapMutex_);
    for (const message::MaskRecord* record : *records) {
      // An index equal to the count passes and reads as empty text. With two folders, 0 and 1 name
      // one, 2 names none, and 3 skips this record alone.
      if (record->FolderIdx() > folderCount || record->FileIdx() > fileCount) continue;
      const std::string_view folder = TextAt(folders, folderCount, record->FolderIdx());
      const std::string_view file = TextAt(files, fileCount, record->FileIdx());
      const uint32_t mask = record->Mask();
      // Both bits are required; 0x40 alone takes the joined path below. Here the texts are the two
      // sides of a rename, so they stay separate and a key matching either side takes the record.
      if ((mask & kRenameBoth) == kRenameBoth) {
        // Texts are built only for what a key takes.
        if (uint32_t keyMask = KeyMaskFor(folder, file, mask)) {
          deliveries.push_back({std::string(folder), std::string(file), mask & keyMask, record->Pid()});
        }
        continue;
      }
      // Without a file text the folder text is used as it stands, not cleaned.
      std::string path = file.empty() ? std::string(folder) : Joined(folder, file);
      if (uint32_t keyMask = KeyMaskFor(path, {}, mask)) {
        // The narrowed mask is never 0, since the key shares a bit with the record: 0x300 against
        // a key mask of 0x100 delivers 0x100.
        deliveries.push_back({std::move(path), {}, mask & keyMask, record->Pid()});
      }
    }
  }
  // Outside the lock: the handler may watch or unwatch.
  if (eventHandler_) {
    for (const Delivery& d : deliveries) eventHandler_(d.path, d.second, d.mask, d.pid);
  }
  return true;
}

}  // namespace fswatch
