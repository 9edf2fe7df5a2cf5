// Orrinvex driver: command line, the launch pipeline and exit statuses.
#include <cstdio>

int main() { return 0; }
