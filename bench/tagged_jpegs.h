#pragma once
// Generated JPEGs with chosen tags, for the benchmarks of metadata work: one
// small picture per tag set (vips), tagged with exiftool, then copied under
// distinct names. Header-only, for bench/ alone.

#include <filesystem>
#include <string>
#include <vector>

#include "bench_kit.h"
#include "hubutils/process/child.h"

namespace benchgen {

// Runs a tool of the set-up; its failure ends the benchmark.
inline void RunOrDie(const std::vector<std::string>& argv) {
  namespace proc = hubutils::process;
  auto r = proc::Run(argv);
  if (!r || !proc::Succeeded(r->status)) benchkit::Fail(argv[0] + " failed: " + (r ? r->out : r.error().Text()));
}

// `n` copies <dir>/files/photo-<i>.jpg of pictures <dir>/src/base<k>.jpg,
// one per tag set (exiftool arguments such as "-ISO=200"), taken in turn;
// picture k is (320 + 16 k) x 240. The copies' paths, in order.
inline std::vector<std::string> TaggedJpegCopies(const std::filesystem::path& dir, int n,
                                                 const std::vector<std::vector<std::string>>& tagSets) {
  namespace fs = std::filesystem;
  fs::create_directories(dir / "src");
  std::vector<std::string> bases;
  for (size_t i = 0; i < tagSets.size(); ++i) {
    std::string path = (dir / "src" / ("base" + std::to_string(i) + ".jpg")).string();
    RunOrDie({"vips", "xyz", path, std::to_string(320 + 16 * i), "240"});
    std::vector<std::string> argv = {"exiftool", "-q", "-overwrite_original"};
    argv.insert(argv.end(), tagSets[i].begin(), tagSets[i].end());
    argv.push_back(path);
    RunOrDie(argv);
    bases.push_back(path);
  }
  fs::create_directories(dir / "files");
  std::vector<std::string> files;
  for (int i = 0; i < n; ++i) {
    fs::path f = dir / "files" / ("photo-" + std::to_string(i) + ".jpg");
    fs::copy_file(bases[i % bases.size()], f, fs::copy_options::overwrite_existing);
    files.push_back(f.string());
  }
  return files;
}

}  // namespace benchgen
