// as136: k-means clustering by the Hartigan-Wong method, from standard input to a report file.
// The program has no options and ignores its arguments.
#include "driver/run_driver.h"
#include "runtime/start_up.h"

int main() {
  as136::runtime::start_up();
  as136::run_driver();
}
