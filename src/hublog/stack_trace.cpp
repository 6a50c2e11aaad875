#include "hublog/stack_trace.h"

#include <cxxabi.h>
#include <dlfcn.h>
#include <elf.h>
#include <execinfo.h>
#include <fcntl.h>
#include <link.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

#include <fmt/format.h>

namespace hublog {
namespace {

constexpr int kMaxFrames = 64;

// The function symbols of one ELF file, local ones included: functions in
// anonymous namespaces never reach the dynamic symbol table that dladdr
// reads, even with -rdynamic.
class SymbolTable {
 public:
  static std::unique_ptr<SymbolTable> Load(const char* file) {
    int fd = ::open(file, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return nullptr;
    struct stat st {};
    void* map = MAP_FAILED;
    if (::fstat(fd, &st) == 0 && st.st_size > 0) {
      map = ::mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
    }
    ::close(fd);
    if (map == MAP_FAILED) return nullptr;
    // The names point into the mapping, which stays for the life of the process.
    auto table = std::unique_ptr<SymbolTable>(new SymbolTable);
    table->Parse(static_cast<const char*>(map), static_cast<size_t>(st.st_size));
    return table;
  }

  // The name of the function holding `address` (an address of the file's own
  // layout, before relocation), or "" when none is known.
  std::string_view Find(uintptr_t address) const {
    auto it = std::upper_bound(symbols_.begin(), symbols_.end(), address,
                               [](uintptr_t a, const Symbol& s) { return a < s.start; });
    if (it == symbols_.begin()) return {};
    --it;
    return address < it->start + std::max<uintptr_t>(it->size, 1) ? it->name : std::string_view();
  }

 private:
  struct Symbol {
    uintptr_t start;
    uintptr_t size;
    std::string_view name;
  };

  void Parse(const char* data, size_t size) {
    if (size < sizeof(ElfW(Ehdr)) || std::memcmp(data, ELFMAG, SELFMAG) != 0) return;
    ElfW(Ehdr) eh;
    std::memcpy(&eh, data, sizeof eh);
    if (eh.e_ident[EI_CLASS] != (sizeof(void*) == 8 ? ELFCLASS64 : ELFCLASS32) || eh.e_shentsize != sizeof(ElfW(Shdr)) ||
        eh.e_shoff > size || eh.e_shnum > (size - eh.e_shoff) / sizeof(ElfW(Shdr))) {
      return;
    }
    std::vector<ElfW(Shdr)> sections(eh.e_shnum);
    std::memcpy(sections.data(), data + eh.e_shoff, eh.e_shnum * sizeof(ElfW(Shdr)));
    const auto inside = [size](const ElfW(Shdr)& s) { return s.sh_offset <= size && s.sh_size <= size - s.sh_offset; };
    for (const auto& sec : sections) {
      if ((sec.sh_type != SHT_SYMTAB && sec.sh_type != SHT_DYNSYM) || sec.sh_link >= sections.size() ||
          sec.sh_entsize != sizeof(ElfW(Sym)) || !inside(sec) || !inside(sections[sec.sh_link])) {
        continue;
      }
      const ElfW(Shdr)& strtab = sections[sec.sh_link];
      const char* names = data + strtab.sh_offset;
      for (size_t off = 0; off + sizeof(ElfW(Sym)) <= sec.sh_size; off += sizeof(ElfW(Sym))) {
        ElfW(Sym) sym;
        std::memcpy(&sym, data + sec.sh_offset + off, sizeof sym);
        int type = ELF64_ST_TYPE(sym.st_info);
        if ((type != STT_FUNC && type != STT_GNU_IFUNC) || sym.st_shndx == SHN_UNDEF || sym.st_value == 0 ||
            sym.st_name >= strtab.sh_size) {
          continue;
        }
        const char* name = names + sym.st_name;
        symbols_.push_back({sym.st_value, sym.st_size, {name, strnlen(name, strtab.sh_size - sym.st_name)}});
      }
    }
    std::sort(symbols_.begin(), symbols_.end(), [](const Symbol& a, const Symbol& b) { return a.start < b.start; });
  }

  std::vector<Symbol> symbols_;
};

// Symbol tables by module, loaded on first use and kept.
const SymbolTable* TableFor(const link_map* module) {
  static std::mutex* mu = new std::mutex;
  static auto* tables = new std::map<const link_map*, std::unique_ptr<SymbolTable>>;
  std::lock_guard lock(*mu);
  auto [it, inserted] = tables->try_emplace(module);
  if (inserted) {
    // The main program has an empty name in the link map.
    const char* file = module->l_name != nullptr && module->l_name[0] != '\0' ? module->l_name : "/proc/self/exe";
    it->second = SymbolTable::Load(file);
  }
  return it->second.get();
}

std::string Demangle(std::string_view name) {
  std::string mangled(name);
  int status = 0;
  std::unique_ptr<char, decltype(&std::free)> demangled(abi::__cxa_demangle(mangled.c_str(), nullptr, nullptr, &status),
                                                        &std::free);
  return status == 0 && demangled ? std::string(demangled.get()) : mangled;
}

struct Frame {
  std::string function;
  std::string location;
};

Frame Describe(void* address) {
  // A return address points after the call; one byte back stays inside it.
  auto pc = reinterpret_cast<uintptr_t>(address) - 1;
  Frame frame{"??", fmt::format("{:#x}", pc)};
  Dl_info info{};
  link_map* module = nullptr;
  if (dladdr1(reinterpret_cast<void*>(pc), &info, reinterpret_cast<void**>(&module), RTLD_DL_LINKMAP) == 0) {
    return frame;
  }
  std::string_view name;
  if (module != nullptr) {
    if (const SymbolTable* table = TableFor(module)) name = table->Find(pc - module->l_addr);
  }
  if (name.empty() && info.dli_sname != nullptr) name = info.dli_sname;
  if (!name.empty()) frame.function = Demangle(name);
  const char* file = info.dli_fname != nullptr && info.dli_fname[0] != '\0' ? info.dli_fname : "??";
  frame.location = fmt::format("{}+{:#x}", file, pc - reinterpret_cast<uintptr_t>(info.dli_fbase));
  return frame;
}

}  // namespace

bool IsLoggingFrame(std::string_view function) {
  // The qualified name follows the return type that template functions carry
  // ("void hublog::Entry::Emit<int>(...)"); only a "hublog::" at template
  // depth 0 before the parameter list counts.
  int depth = 0;
  for (size_t i = 0; i < function.size(); ++i) {
    char c = function[i];
    if (c == '<') ++depth;
    if (c == '>') --depth;
    if (c == '(' && depth == 0) return false;
    if (depth == 0 && (i == 0 || function[i - 1] == ' ') && function.substr(i).starts_with("hublog::")) return true;
  }
  return false;
}

__attribute__((noinline)) std::string CurrentStackTrace() {
  void* addresses[kMaxFrames];
  int n = backtrace(addresses, kMaxFrames);
  std::vector<Frame> frames;
  frames.reserve(n);
  for (int i = 0; i < n; ++i) frames.push_back(Describe(addresses[i]));

  // Frames above ours (an interposed backtrace, say) go too: the trace starts
  // after the first run of logging frames.
  size_t first = 0;
  while (first < frames.size() && !IsLoggingFrame(frames[first].function)) ++first;
  while (first < frames.size() && IsLoggingFrame(frames[first].function)) ++first;
  if (first == frames.size()) first = 0;

  std::string out;
  for (size_t i = first; i < frames.size(); ++i) {
    out += frames[i].function;
    out += "\n\t";
    out += frames[i].location;
    out += '\n';
  }
  return out;
}

}  // namespace hublog
