// Built as the programs are, but calls library code that can throw: the
// exception machinery check must find that this object needs it.
#include <string>

int main(int argc, char** argv) { return static_cast<int>(std::string(argv[argc - 1]).size()); }
