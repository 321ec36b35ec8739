// A stand-in for a game: a small program that just stays running for two minutes, copied under
// a blocked program's name ("steam.exe") by the end-to-end test, which expects Keldrin to close
// it within seconds.
#include <windows.h>

int main() {
  Sleep(120000);
  return 0;
}
