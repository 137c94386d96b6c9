#include "shell/run.hpp"

int main() { harbolite::run(); }
