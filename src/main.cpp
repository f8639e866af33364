/*
 * Runs the application; the exit status is 0 once `run` returns.
 */
#include "app/host.hpp"

int main() { lib::run(); }
