#include <cstdio>

int main() {
  std::fputs("vexa-deployer: the desktop shell is not built yet\n", stderr);
  return 1;
}
