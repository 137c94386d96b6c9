/*
 * Program entry: forwards argc and argv to harbolite::run unchanged.
 */
#include "shell/run.hpp"

int main(int argc, char** argv) { harbolite::run(argc, argv); }
