#include <string>
#include <vector>

#include "app/entry.h"

int main(int argc, char** argv) {
    std::vector<std::string> args(argv, argv + argc);
    return vardok::RunEntry(std::move(args));
}
