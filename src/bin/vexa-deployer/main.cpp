#include "src/app/run.h"

int main() {
  vexa::deploy::app::run();
  return 0;
}
