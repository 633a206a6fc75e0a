// Leaks one block on purpose: the sanitizer build expects LeakSanitizer to report it, which
// shows that leak checking really runs at the exit of every test process.
#include <cstdio>
#include <cstdlib>

int main() {
  void* volatile block = std::malloc(4242);
  std::printf("leaking %p\n", block);
  block = nullptr;
  return 0;
}
