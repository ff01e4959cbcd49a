#include <cstdio>

int main() {
  std::fprintf(stderr, "La fenêtre du launcher n'est pas encore disponible dans cette version.\n");
  return 101;
}
