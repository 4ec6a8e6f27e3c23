#include "zarn_books/program.hpp"

int main(int argc, char** argv) { return zarn_books::run_program(argc, argv, zarn_books::Settings{}); }
