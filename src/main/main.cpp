#include <cstdio>

#include "main/version.h"

int main() {
  std::printf("skerry version %s\n", main_entry::kVersion);
  return 0;
}
