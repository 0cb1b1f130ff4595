// VeldrakeDefaultConfig <path> (--help: its usage): writes a config.xml that holds every setting
// at its built-in value, so that a first start finds every attribute. The
// secrets are enciphered with the installation of $QUILLMARK_APPDATA, which
// the agent must then run with.
#include <cstdio>
#include <cstring>

#include "Veldrake/Config/VeldrakeConfig.h"

namespace {

void Usage(std::FILE* to) {
    std::fprintf(to,
                 "usage: VeldrakeDefaultConfig <path of config.xml>\n"
                 "       VeldrakeDefaultConfig --help\n"
                 "Writes config.xml with every setting at its built-in value.\n");
}

}  // namespace

int main(int argc, char** argv) {
    // An argument starting with "-" is an option, never a file name (a file
    // of such a name is reached as ./-name).
    for (int i = 1; i < argc; ++i) {
        if (argv[i][0] != '-') continue;
        if (std::strcmp(argv[i], "--help") == 0) {
            Usage(stdout);
            return 0;
        }
        std::fprintf(stderr, "VeldrakeDefaultConfig: unknown option %s\n", argv[i]);
        Usage(stderr);
        return 2;
    }
    if (argc != 2) {
        Usage(stderr);
        return 2;
    }
    VeldrakeConfig defaults;
    if (!defaults.save(Utilities::DualString(argv[1]))) {
        std::fprintf(stderr, "VeldrakeDefaultConfig: could not write %s (is $QUILLMARK_APPDATA writable?)\n",
                     argv[1]);
        return 1;
    }
    return 0;
}
