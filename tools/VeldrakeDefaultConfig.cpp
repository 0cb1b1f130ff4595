// VeldrakeDefaultConfig <path>: writes a config.xml that holds every setting
// at its built-in value, so that a first start finds every attribute. The
// secrets are enciphered with the installation of $QUILLMARK_APPDATA, which
// the agent must then run with.
#include <cstdio>

#include "Veldrake/Config/VeldrakeConfig.h"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: VeldrakeDefaultConfig <path of config.xml>\n");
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
