// `corvane-map`: prints the memory, section and module tables of a GNU ld map file.
#include <iostream>
#include <string>
#include <vector>

#include "utilities/map_file/map_file.hpp"

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    return corvane::mapfile::map_reader_main(args, std::cout, std::cerr);
}
