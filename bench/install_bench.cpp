// Installs a large runtime archive from a loopback HTTP peer and compares the
// time with the same work done by standard tools in the same run:
//   curl -o  +  sha256sum  +  unzip
//
//   install_bench [size in MB, default 200] [rounds, default 3]
//
// The archive holds incompressible files (so its size is the download size)
// plus a PHP runtime's marker, in one folder. Prints the median of each.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "config/store.h"
#include "platform/process.h"
#include "runtimes/archive.h"
#include "runtimes/catalog.h"
#include "runtimes/install.h"
#include "runtimes/registry.h"
#include "testing/http_peer.h"
#include "testing/test_support.h"
#include "testing/zip_builder.h"

namespace fs = std::filesystem;
using namespace zentrova;
using Clock = std::chrono::steady_clock;

namespace {

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// The vector is taken by value, so sorting leaves the caller's order alone. It must hold at least
// one value. An even count gives the upper of the two middle values: with 4 rounds index 2, the
// third smallest.
double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Runs a tool to its end and leaves the whole bench with 1 when it cannot be run or returns
// non-zero, because the time of a failed tool would spoil the ratio.
void Run(const std::string& program, const std::vector<std::string>& args) {
  platform::SpawnOptions o;
  o.program = program;
  o.args = args;
  auto r = platform::RunCommand(o, std::chrono::minutes(10));
  if (!r || r->status.code != 0) {
    std::fprintf(stderr, "%s failed: %s\n", program.c_str(),
                 r ? r->err.c_str() : r.error().message().c_str());
    std::exit(1);
  }
}

}  // namespace

int main(int argc, char** argv) {
  const int size_mb = argc > 1 ? std::atoi(argv[1]) : 200;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 3;

  testing::TempDir work;
  fs::path src = work.path() / "src" / "php-9.9.9";
  fs::create_directories(src);
  {
    // A fixed seed writes the same bytes in every run, so results of separate runs can be
    // compared.
    std::mt19937_64 rng(42);
    std::vector<uint64_t> block(1 << 17);  // 1 MiB
    // One file for every 10 MB, at least one, and both divisions round down: 200 gives 20 files of
    // 10 MiB, 25 gives 2 files of 12 MiB.
    const int files = std::max(1, size_mb / 10);
    for (int f = 0; f < files; ++f) {
      std::ofstream out(src / ("data-" + std::to_string(f) + ".bin"), std::ios::binary);
      for (int mb = 0; mb < size_mb / files; ++mb) {
        for (auto& w : block) w = rng();
        out.write(reinterpret_cast<const char*>(block.data()), block.size() * sizeof(uint64_t));
      }
    }
    std::ofstream(src / "php") << "#!/bin/sh\necho 9.9.9\n";
    fs::permissions(src / "php", fs::perms(0755));
  }
  fs::path zip = work.path() / "runtime.zip";
  // The parent folder is zipped, so that php-9.9.9 becomes the one top folder in the archive.
  testing::ZipFolder(work.path() / "src", zip);
  // Taken once the archive is complete; the catalogue entry below carries this sum.
  std::string sum = *runtimes::Sha256File(zip);

  testing::HttpPeer peer;
  peer.ServeFile("/runtime.zip", zip);
  peer.Serve("/binaries-remote.json", 200,
             R"([{"id":"php-9.9.9","kind":"php","engine":"php","version":"9.9.9","sourceUrl":")" +
                 peer.Url("/runtime.zip") + R"(","checksum":")" + sum + R"("}])");
  ::setenv("ZENTROVA_SITE_URL", peer.Url("").c_str(), 1);

  fs::path root = work.path() / "root";
  testing::WriteText(root / "Zentrova.yaml", "preferences:\n    theme: dark\n");
  config::Store store(std::filesystem::path(root / "agent"));
  if (!store.Load()) return 1;

  std::vector<double> install, tools;
  for (int i = 0; i < rounds; ++i) {
    // Each round starts with nothing installed and no registry file, and the clock starts only
    // after this cleanup.
    fs::remove_all(root / "bin");
    fs::remove(runtimes::BinariesPath(store.AppRoot()));
    auto t0 = Clock::now();
    auto r = runtimes::InstallBinary(store.AppRoot(), "php-9.9.9", {}, [](std::string_view) {});
    install.push_back(Seconds(Clock::now() - t0));
    if (!r) {
      std::fprintf(stderr, "install failed: %s\n", r.error().error.message().c_str());
      return 1;
    }

    fs::path out = work.path() / "tools";
    fs::remove_all(out);
    fs::create_directories(out);
    t0 = Clock::now();
    // With -f curl returns non-zero on an HTTP error, so Run stops instead of timing an error
    // page.
    Run("/usr/bin/curl", {"-sSf", "-o", (out / "a.zip").string(), peer.Url("/runtime.zip")});
    Run("/usr/bin/sha256sum", {(out / "a.zip").string()});
    Run("/usr/bin/unzip", {"-q", (out / "a.zip").string(), "-d", (out / "x").string()});
    tools.push_back(Seconds(Clock::now() - t0));
  }

  double a = Median(install), b = Median(tools);
  std::printf("archive %.1f MB, %d rounds (median)\n", fs::file_size(zip) / 1e6, rounds);
  std::printf("%-36s %8.2f s\n", "install (download+verify+unzip+detect)", a);
  std::printf("%-36s %8.2f s\n", "curl -o + sha256sum + unzip", b);
  // Above 1 the installer is the slower one: 1.10 means it took 10% longer. The target is only
  // printed and does not change the exit code.
  std::printf("%-36s %8.2fx  (target <= 1.20x)\n", "ratio", a / b);
  return 0;
}
