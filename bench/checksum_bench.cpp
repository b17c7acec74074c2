// MD5 throughput of the checksum path against md5sum, and the scaling of the
// checksum pool, in one warm run:
//  1. one file of <GiB> GiB (default 2): calc_hash_md5 against `md5sum`;
//  2. N files (default 4) of 256 MiB: one file on a pool of one worker against
//     N files on a pool of N workers.
//
//   checksum_bench [folder] [GiB] [N]
#include "agents/file_worker/checksum_pool.h"
#include "core/files.h"

#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

void make_file(const fs::path& path, long long bytes) {
  if (fs::exists(path) && static_cast<long long>(fs::file_size(path)) == bytes) return;
  std::mt19937_64 rng(42);
  std::vector<uint64_t> block(1 << 17);  // 1 MiB
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  for (long long done = 0; done < bytes; done += 1 << 20) {
    for (auto& w : block) w = rng();
    out.write(reinterpret_cast<const char*>(block.data()), 1 << 20);
  }
}

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

std::string run_md5sum(const fs::path& path, double& seconds) {
  auto start = Clock::now();
  std::string cmd = "md5sum '" + path.string() + "'";
  FILE* p = popen(cmd.c_str(), "r");
  char buf[256] = {0};
  std::string out = fgets(buf, sizeof buf, p) ? buf : "";
  pclose(p);
  seconds = seconds_since(start);
  return out.substr(0, 32);
}

}  // namespace

int main(int argc, char** argv) {
  fs::path folder = argc > 1 ? argv[1] : fs::temp_directory_path() / "checksum_bench";
  long long gib = argc > 2 ? std::stoll(argv[2]) : 2;
  int n = argc > 3 ? std::stoi(argv[3]) : 4;
  fs::create_directories(folder);

  // 1. One large file, warm (read once before timing).
  fs::path big = folder / "big.bin";
  make_file(big, gib << 30);
  double warm = 0;
  run_md5sum(big, warm);
  double t_md5sum = 0;
  std::string ref = run_md5sum(big, t_md5sum);
  auto start = Clock::now();
  std::string ours = tsg::utils::calc_hash_md5(big.string());
  double t_ours = seconds_since(start);
  double mib = static_cast<double>(gib << 30) / (1 << 20);
  fmt::print("md5 {} GiB: calc_hash_md5 {:.2f} s ({:.0f} MiB/s), md5sum {:.2f} s ({:.0f} MiB/s), speed ratio {:.3f}{}\n",
             gib, t_ours, mib / t_ours, t_md5sum, mib / t_md5sum, t_md5sum / t_ours,
             ours == ref ? "" : "  DIGESTS DIFFER");

  // 2. Pool scaling.
  std::vector<fs::path> files;
  for (int i = 0; i < n; ++i) {
    files.push_back(folder / fmt::format("part{}.bin", i));
    make_file(files.back(), 256LL << 20);
    tsg::utils::calc_hash_md5(files.back().string());  // warm
  }
  auto timed_pool = [&](int workers, int count) {
    tsg::agent::ChecksumPool pool(workers);
    std::vector<std::future<tsg::agent::ChecksumResult>> results;
    auto t0 = Clock::now();
    for (int i = 0; i < count; ++i) {
      std::string path = files[static_cast<size_t>(i)].string();
      results.push_back(pool.submit([path] { return tsg::agent::ChecksumResult{path, tsg::utils::calc_hash_md5(path)}; }));
    }
    for (auto& r : results) r.get();
    return seconds_since(t0);
  };
  double t_one = timed_pool(1, 1);
  double t_n = timed_pool(n, n);
  double speedup = n * t_one / t_n;
  fmt::print("pool: 1 file on 1 worker {:.2f} s; {} files on {} workers {:.2f} s; throughput {:.2f} x one ({:.2f} of {})\n",
             t_one, n, n, t_n, speedup, speedup / n, n);
  return 0;
}
