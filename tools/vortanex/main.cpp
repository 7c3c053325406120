// Placeholder for the vortanex command while the stack is being built.
#include <cstdio>

int main() {
    std::puts("vortanex: the reader stack is being built; nothing to run yet.");
    return 0;
}
