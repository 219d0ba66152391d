#include "src/lib_parts/app/run.h"

int main() {
  vexa::deploy::app::run();
  return 0;
}
