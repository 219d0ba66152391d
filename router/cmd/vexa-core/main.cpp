#include <cstdio>

int main(int argc, char** argv) {
  std::fputs("usage: vexa-core <version|daemon|lifecycle|firewall|api>\n", stderr);
  return 1;
}
