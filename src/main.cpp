#include "lib/host.hpp"

int main() { lib::run(); }
