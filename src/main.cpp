#include "lib/run.hpp"

int main() { harbolite::run(); }
