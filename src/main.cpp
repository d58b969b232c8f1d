/*
 * Entry point: hands control to halvenor::run; main itself then returns zero.
 */
#include "lib/run.h"

int main() { halvenor::run(); }
