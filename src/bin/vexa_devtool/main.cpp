#include <cstdio>

int main(int argc, char** argv) {
  std::fputs("Usage:\n", stderr);
  return 2;
}
