// The assistant's side of tests/bench/jump-table.sh (figures, not a check):
// a server reached through one jump host, as root with the bench's ed25519
// key on both, the host keys pinned from the bench's records.
//
//   jump_bench upload JUMP.json TARGET.json LOCAL REMOTE
//                       one whole upload command, as scp -J is one: both
//                       logins, the upload, close
//   jump_bench run JUMP.json TARGET.json N
//                       N run("true") on one open connection through the
//                       jump host; prints the time of each, in ms
#include <cstdio>
#include <fstream>
#include <string>

#include "core/clock.h"
#include "core/json.h"
#include "remote/remote.h"

using namespace ondrix;

namespace {

Remote remote_of(const std::string& jump_json, const std::string& target_json) {
  Json j = Json::parse(std::ifstream(jump_json));
  Json t = Json::parse(std::ifstream(target_json));
  const std::string key = t["keys"]["ed25519"].get<std::string>();
  HostRecord cfg{.host = t["behind"][j["name"].get<std::string>()].get<std::string>(),
                 .port = t["port"].get<int>(),
                 .user = "root",
                 .auth = AuthMethod::key,
                 .key_file = key,
                 .host_key = t["host_key"].get<std::string>(),
                 .host_key_fp = t["host_key_fp"].get<std::string>()};
  cfg.jump = std::vector<JumpHop>{JumpHop{.host = j["host"].get<std::string>(),
                                          .port = j["port"].get<int>(),
                                          .user = "root",
                                          .auth = AuthMethod::key,
                                          .key_file = key,
                                          .host_key = j["host_key"].get<std::string>(),
                                          .host_key_fp = j["host_key_fp"].get<std::string>()}};
  return Remote("", cfg, {});
}

}  // namespace

int main(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "";
  try {
    if (mode == "upload" && argc == 6) {
      Remote r = remote_of(argv[2], argv[3]);
      r.connect(false);
      r.upload(argv[4], argv[5], "bench");
      r.close();
      return 0;
    }
    if (mode == "run" && argc == 5) {
      Remote r = remote_of(argv[2], argv[3]);
      r.connect(false);
      r.run("true");
      for (int i = 0, n = std::stoi(argv[4]); i < n; ++i) {
        double t0 = mono_now();
        r.run("true");
        printf("%.3f\n", (mono_now() - t0) * 1000);
      }
      r.close();
      return 0;
    }
  } catch (const std::exception& e) {
    fprintf(stderr, "jump_bench: %s\n", e.what());
    return 1;
  }
  fprintf(stderr,
          "usage: jump_bench upload JUMP.json TARGET.json LOCAL REMOTE | run JUMP.json TARGET.json "
          "N\n");
  return 2;
}
