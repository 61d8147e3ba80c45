// A stand-in for the game program under Wine: it leaves "started.txt" in its
// working folder and ends.
#include <cstdio>

int main() {
  if (FILE *f = std::fopen("started.txt", "wb")) {
    std::fputs("started\n", f);
    std::fclose(f);
  }
  return 0;
}
