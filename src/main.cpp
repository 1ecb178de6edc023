/*
 * Prints one line with ORVANE_VERSION and exits with status 0.
 */
#include <iostream>

int main() {
  std::cout << "orvane " << ORVANE_VERSION << std::endl;
  return 0;
}
