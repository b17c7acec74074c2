// brennick: the gateway in the foreground, with the full command line and Unix signals.
#include "utils/child_entry.h"

#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
  if (auto rc = tsg::utils::run_child_entry_if_requested(argc, argv)) return *rc;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--version") == 0) {
      std::printf("tarnel Storage Gateway, version %s\n", TSG_VERSION);
      return 0;
    }
  }
  return 0;
}
