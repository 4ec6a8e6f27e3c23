#include "zarn_books/program.hpp"
#include "zarn_books/runtime.hpp"
#include "zarn_books/settings.hpp"

int main(int argc, char** argv) {
  zarn_books::end_process(zarn_books::run_program(argc, argv, zarn_books::Settings{}));
}
